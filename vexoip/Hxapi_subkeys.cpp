// The HxApi device sub-key settings: the plain device accessors with one
// more path component below the device, such as a toolbar's sub-key.
#include "Hxapi.h"
#include "Hxapi_internal.h"
#include "Store.h"

#include <string.h>

#include <string>

String KeyForDeviceEx(unsigned char device, const char* subKey)
{
    String path = DevicePath(device);
    if (device == 0 || subKey == nullptr || subKey[0] == '\0')
        return path;
    return path + String("\\") + String(subKey);
}

namespace {

// The sub-keys below a device that a settings-change record can name: it
// carries their kind as its category and their number as its entry index,
// never their text, so the daemon can write nowhere else.
const char* const kNumberedSubKeys[] = {"Toolbars\\", "Calibration Styles\\", "Macros\\"};

// A number as a record's unit or entry index reads back: decimal digits
// only, no leading zero but for 0 itself, within 32 bits. "01", "-1" or
// "4294967296" would reach the daemon as another number than they spell.
bool PlainNumber32(const char* text, size_t length)
{
    if (length == 0 || length > 10 || (text[0] == '0' && length > 1))
        return false;
    unsigned long long value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (unsigned long long)(text[i] - '0');
    }
    return value <= 0xFFFFFFFFull;
}

bool StartsWithText(const char* text, const char* prefix)
{
    const size_t length = strlen(prefix);
    return strlen(text) >= length && SameText(std::string(text, length).c_str(), prefix);
}

// The path of a device and sub-key, when it fits a String whole: cut, two
// different sub-keys would name one setting.
bool SubKeyPath(uint8_t device, const char* subKey, String* path)
{
    const bool dropped = device == 0 || subKey == nullptr || subKey[0] == '\0';
    if (!dropped && (size_t)DevicePath(device).GetLength() + 1 + strlen(subKey) >
                        (size_t)String::MaxLength)
        return false;
    *path = KeyForDeviceEx(device, subKey);
    return true;
}

// The DWORD accessors refuse a device that is not configured or has been
// removed; the general level is always there.
bool DeviceAccepted(uint8_t device) { return device == 0 || HxApiValidateDevice(device) != 0; }

// The setters write only where a record would: the general level drops
// the sub-key.
bool SubKeyWritable(uint8_t device, const char* subKey)
{
    return device == 0 || RecordAddressesSubKey(subKey);
}

} // namespace

bool RecordAddressesSubKey(const char* subKey)
{
    if (subKey == nullptr || subKey[0] == '\0')
        return true;
    for (const char* kind : kNumberedSubKeys)
        if (StartsWithText(subKey, kind))
            return PlainNumber32(subKey + strlen(kind), strlen(subKey) - strlen(kind));
    return false;
}

bool RecordAddressesPath(const char* path)
{
    const String general = CStore::GetGeneralParmPath();
    const size_t length = (size_t)general.GetLength();
    if (!StartsWithText(path, general) || path[length] != '\\' || path[length + 1] < '0' ||
        path[length + 1] > '9')
        return true;
    const char* device = path + length + 1;
    const char* slash = strchr(device, '\\');
    if (!slash)
        return PlainNumber32(device, strlen(device));
    return PlainNumber32(device, (size_t)(slash - device)) && slash[1] != '\0' &&
           RecordAddressesSubKey(slash + 1);
}

extern "C" int HxApiGetSettingSZEx(uint8_t device, const char* subKey, const char* name,
                                   char* buffer, int32_t length)
{
    ApiEntry entry;
    if (entry.Refused())
        return 0;
    String path;
    if (name == nullptr || !SubKeyPath(device, subKey, &path))
        return 0;
    String value;
    if (!ReadWholeSZ(path, name, &value) || !CopyWhole(value, buffer, length))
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
    String path;
    if (name == nullptr || result == nullptr || !SubKeyPath(device, subKey, &path) ||
        !DeviceAccepted(device))
        return 0;
    *result = ReadDWORD(path, name);
    return 1;
}

extern "C" int HxApiSetSettingDWORDEx(uint8_t device, const char* subKey, const char* name,
                                      uint32_t value)
{
    ApiEntry entry("HxApiSetSettingDWORDEx called\n");
    if (entry.Refused())
        return 0;
    String path;
    if (name == nullptr || !SubKeyWritable(device, subKey) || !SubKeyPath(device, subKey, &path) ||
        !DeviceAccepted(device))
        return 0;
    return CStore::Set(HxMachineRoot, path, name, value) ? 1 : 0;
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
    String path;
    if (!SubKeyWritable(device, subKey) || !SubKeyPath(device, subKey, &path))
        return 0;
    return CStore::Set(HxMachineRoot, path, name, value) ? 1 : 0;
}
