// Library-internal helpers of the device family that other families share.
#ifndef VEXOIP_HXAPI_DEVICES_H
#define VEXOIP_HXAPI_DEVICES_H

#include "strings.h"

// A device name as the searches compare it: two leading backslashes (the
// escaped form the settings tool writes) are dropped when more follows, so
// "\\Panel" and "Panel" name one device; "\\" alone stays as it is. A null
// text gives "".
String NonEscaped(char const* text);

#endif // VEXOIP_HXAPI_DEVICES_H
