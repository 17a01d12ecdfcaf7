// The public header compiles on its own, in C++ and with C linkage.
#include "vexoip/Hxapi.h"
#include <gtest/gtest.h>

TEST(PublicHeader, IncludesOnItsOwn) { SUCCEED(); }
