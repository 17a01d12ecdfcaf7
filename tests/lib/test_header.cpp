// The public header compiles on its own, in C++ and with C linkage.
#include "Hxapi.h"
#include <gtest/gtest.h>

TEST(PublicHeader, IncludesOnItsOwn) { SUCCEED(); }
