// The HxApi device sub-key settings: the plain device accessors with one
// more path component below the device, such as a toolbar's sub-key.
#include "Hxapi.h"
#include "Hxapi_internal.h"
#include "Store.h"

#include <string.h>

String KeyForDeviceEx(unsigned char device, const char* subKey)
{
    String path = DevicePath(device);
    if (device == 0 || subKey == nullptr || subKey[0] == '\0')
        return path;
    return path + String("\\") + String(subKey);
}

namespace {

// The DWORD accessors refuse a device that is not configured or has been
// removed; the general level is always there.
bool DeviceAccepted(uint8_t device) { return device == 0 || HxApiValidateDevice(device) != 0; }

} // namespace

extern "C" int HxApiGetSettingSZEx(uint8_t device, const char* subKey, const char* name,
                                   char* buffer, int32_t length)
{
    ApiEntry entry;
    if (entry.Refused())
        return 0;
    if (name == nullptr)
        return 0;
    String value;
    if (!ReadWholeSZ(KeyForDeviceEx(device, subKey), name, &value) ||
        !CopyWhole(value, buffer, length))
        return 0;
    TraceSZReturned(value);
    return 1;
}

extern "C" int HxApiGetSettingDWORDEx(uint8_t device, const char* subKey, const char* name,
                                      uint32_t* result)
{
    ApiEntry entry("HxApiGetSettingDWORDEx called\n");
    if (entry.Refused())
        return 0;
    if (name == nullptr || result == nullptr || !DeviceAccepted(device))
        return 0;
    *result = ReadDWORD(KeyForDeviceEx(device, subKey), name);
    return 1;
}

extern "C" int HxApiSetSettingDWORDEx(uint8_t device, const char* subKey, const char* name,
                                      uint32_t value)
{
    ApiEntry entry("HxApiSetSettingDWORDEx called\n");
    if (entry.Refused())
        return 0;
    if (name == nullptr || !DeviceAccepted(device))
        return 0;
    return CStore::Set(HxMachineRoot, KeyForDeviceEx(device, subKey), name, value) ? 1 : 0;
}

// Setting the device's own "Calibration Style" means choosing that style:
// it is copied into the active calibration instead of only naming it.
extern "C" int HxApiSetSettingSZEx(uint8_t device, const char* subKey, const char* name,
                                   const char* value)
{
    ApiEntry entry("HxApiSetSettingSZEx called\n");
    if (entry.Refused())
        return 0;
    if (name == nullptr || value == nullptr)
        return 0;
    const bool noSubKey = subKey == nullptr || subKey[0] == '\0';
    if (noSubKey && strcmp(name, "Calibration Style") == 0)
        return HxApiActivateCalibrationStyle(device, value, 1) ? 1 : 0;
    return CStore::Set(HxMachineRoot, KeyForDeviceEx(device, subKey), name, value) ? 1 : 0;
}
