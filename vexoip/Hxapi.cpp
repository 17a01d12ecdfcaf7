// The HxApi entry points.
#include "Hxapi.h"
