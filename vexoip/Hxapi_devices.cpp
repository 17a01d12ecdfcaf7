// The HxApi device operations: removal and registration, the searches over
// the device slots, the default name of a new device, and the per-device
// driver commands.
//
// A device is a numbered slot below "vexo\parameters"; "Number Of Devices"
// at the general level says how many slots there are. Slots are never
// deleted, only marked "Logically Deleted", so handles never change.
#include "Hxapi.h"
#include "Hxapi_command.h"
#include "Hxapi_devices.h"
#include "Hxapi_internal.h"
#include "Store.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>

namespace {

// Handles are one byte: a slot past 255 would wrap round to handle 0, the
// general level, so no scan goes beyond it whatever "Number Of Devices" says.
constexpr int kLastSlot = 255;
// "PortType" of a controller attached by USB.
constexpr unsigned kPortTypeUSB = 3;
// The product value of a device the daemon cannot name.
constexpr uint32_t kNoProduct = 0xFFFFFFFFu;
// "controllerbindkey" and "Device Name" are compared as they fit a 1024-byte
// buffer: a longer value matches nothing.
constexpr int kValueBufferSize = 1024;
// Binding keys of controllers in their boot loader.
const char* const kBootLoaderKeys[] = {"U:0:5320:10:", "U:0:2576:5:"};

// clang-format off
//                                       trace name                     code      link     device     reply    len  link down
constexpr DriverCommand kSetRotate        {"HxApiSetRotate",             0x1B246C, kLink,   kAny,      kStatus, 0, kKeep};
constexpr DriverCommand kAddDevice        {"HxApiAddDevice",             0x1B2550, kNoLink, kAny,      kStatus, 0, kKeep};
constexpr DriverCommand kSetMouseScaling  {"HxApiDeviceSetMouseScaling", 0x1B2484, kNoLink, kValidate, kStatus, 0, kKeep};
constexpr DriverCommand kRawBlockSize     {"HxApiRawDataModeBlockSize",  0x1B24B0, kLink,   kValidate, kStatus, 0, kKeep};
constexpr DriverCommand kGetRawEventState {"HxApiGetRawEventState",      0x1B24BC, kLink,   kValidate, kInto,   4, kKeep};
constexpr DriverCommand kGetDeviceIrq     {"HxApiGetDeviceIrq",          0x1B2494, kLink,   kValidate, kInto,   4, kKeep};
constexpr DriverCommand kGetDeviceAddress {"HxApiGetDeviceAddress",      0x1B2490, kLink,   kValidate, kInto,   4, kKeep};
// clang-format on

// ---- Slots ----

// The slots to scan: 1 to this number.
int SlotCount()
{
    const int count = (int)ReadDWORD(DevicePath(0), "Number Of Devices");
    return count <= 0 ? 0 : std::min(count, kLastSlot);
}

bool SlotRemoved(String const& path) { return ReadDWORD(path, "Logically Deleted") != 0; }

// A value that fits the 1024-byte buffer; false for one that does not, or
// that cannot be read whole, which then matches nothing.
bool ReadFitting(String const& path, char const* name, String* value)
{
    return ReadWholeSZ(path, name, value) && value->GetLength() < kValueBufferSize;
}

bool IsBootLoader(String const& path)
{
    String key;
    if (!ReadFitting(path, "controllerbindkey", &key))
        return false;
    const char* text = key;
    for (const char* loaderKey : kBootLoaderKeys)
        if (strstr(text, loaderKey) != nullptr)
            return true;
    return false;
}

// Which devices a search hides besides removed slots.
enum class Hidden { Nothing, BootLoaders, NoProduct };

struct ScanRule {
    bool askProduct;  // one product request for every slot passed, removed or not
    Hidden hidden;
};

// Whether a slot is the next visible device under the rule. While the link
// is down the product request writes 0, so no device lacks a product then.
bool SlotVisible(int slot, ScanRule rule)
{
    uint32_t product = kNoProduct;
    if (rule.askProduct)
        HxApiGetIProduct((uint8_t)slot, &product);
    const String path = DevicePath(slot);
    if (SlotRemoved(path))
        return false;
    if (rule.hidden == Hidden::Nothing || ReadDWORD(path, "PortType") != kPortTypeUSB)
        return true;
    if (rule.hidden == Hidden::NoProduct)
        return product != kNoProduct;
    return !IsBootLoader(path);
}

// The slot of the visible device with that ordinal (from 0), or 0.
uint8_t NthVisibleSlot(int ordinal, ScanRule rule)
{
    if (ordinal < 0)
        return 0;
    const int count = SlotCount();
    int seen = 0;
    for (int slot = 1; slot <= count; ++slot) {
        if (!SlotVisible(slot, rule))
            continue;
        if (seen++ == ordinal)
            return (uint8_t)slot;
    }
    return 0;
}

// The ordinal of a handle among the visible devices, or -1. Slots after the
// handle cannot change the answer and are not visited.
int OrdinalOfSlot(uint8_t handle, ScanRule rule)
{
    const int last = std::min((int)handle, SlotCount());
    int seen = 0;
    for (int slot = 1; slot <= last; ++slot) {
        const bool visible = SlotVisible(slot, rule);
        if (slot == handle)
            return visible ? seen : -1;
        if (visible)
            ++seen;
    }
    return -1;
}

// The relative family: under the API lock, with no trace line.
uint8_t RelativeDevice(int ordinal, ScanRule rule)
{
    ApiEntry entry;
    if (entry.Refused())
        return 0;
    return NthVisibleSlot(ordinal, rule);
}

// The first slot that is not removed and whose settings match, or 0.
uint8_t FirstSlotWhere(const std::function<bool(String const& path)>& matches)
{
    const int count = SlotCount();
    for (int slot = 1; slot <= count; ++slot) {
        const String path = DevicePath(slot);
        if (!SlotRemoved(path) && matches(path))
            return (uint8_t)slot;
    }
    return 0;
}

// ---- Default device name ----

// Reads under the API lock for this one read only: the default name holds
// no lock across its steps. False when the value cannot be read whole, or,
// when `fitting`, does not fit the 1024-byte buffer.
bool LockedReadSZ(String const& path, char const* name, bool fitting, std::string* value)
{
    HxApiLock lock;
    String text;
    const bool read = fitting ? ReadFitting(path, name, &text) : ReadWholeSZ(path, name, &text);
    *value = (char const*)text;
    return read;
}

// The part of a controller type that names the kind: everything before the
// last comma, trailing blanks dropped. A type without a comma stays whole.
std::string KindOfType(std::string type)
{
    const size_t comma = type.rfind(',');
    if (comma == std::string::npos)
        return type;
    type.erase(comma);
    const size_t keep = type.find_last_not_of(' ');
    type.erase(keep == std::string::npos ? 0 : keep + 1);
    return type;
}

// The device HxApiGetRelativeDeviceIncHidden would give after `slot`: the
// next slot that is not removed, or 0. Under the API lock for this one step.
uint8_t NextDeviceAfter(int slot)
{
    ApiEntry entry;
    if (entry.Refused())
        return 0;
    const int count = SlotCount();
    for (int next = slot + 1; next <= count; ++next)
        if (SlotVisible(next, {false, Hidden::Nothing}))
            return (uint8_t)next;
    return 0;
}

// How many existing devices carry the kind in their name (case-sensitive).
// The devices are those of HxApiGetRelativeDeviceIncHidden(0), (1), ...;
// asking it for each ordinal would scan from slot 1 every time, n * n / 2
// slots for n devices, so the walk goes on from the last device found.
int DevicesNamedAfter(std::string const& kind)
{
    int named = 0;
    for (uint8_t device = NextDeviceAfter(0); device != 0; device = NextDeviceAfter(device)) {
        std::string name;
        if (LockedReadSZ(DevicePath(device), "Device Name", true, &name) &&
            name.find(kind) != std::string::npos)
            ++named;
    }
    return named;
}

const char* OrEmpty(const char* text) { return text ? text : ""; }

} // namespace

// ==== Devices ================================================================

String NonEscaped(char const* text)
{
    if (!text)
        return String("");
    if (strlen(text) > 2 && text[0] == '\\' && text[1] == '\\')
        return String(text + 2);
    return String(text);
}

// Handle 0 is the general level, not a device: there is nothing to remove,
// and a removal mark there would land among the general settings.
int HxApiRemoveDevice(uint8_t device)
{
    ApiEntry entry("HxApiRemoveDevice called\n");
    if (entry.Refused() || device == 0)
        return 0;
    return HxApiSetSettingDWORD(device, "Logically Deleted", 1);
}

// The daemon creates the device from five lines of text; the fifth argument
// is not part of it. A text the request cannot carry with its terminator
// (more than 65,534 characters) is refused unsent, never cut short.
int HxApiAddDevice(int first, uint8_t second, const char* third, const char* fourth, int unused,
                   const char* sixth)
{
    (void)unused;
    std::string text = std::to_string(first);
    text += "\n" + std::to_string(second);
    text += "\n" + std::string(OrEmpty(third));
    text += "\n" + std::string(OrEmpty(fourth));
    text += "\n" + std::string(OrEmpty(sixth));
    return RunCommand(kAddDevice, 0, text.c_str(), text.size() + 1);
}

// "Rotate" follows the caller's wish, refused by the daemon or not; with the
// link down nothing is sent or recorded.
int HxApiSetRotate(uint8_t device, int rotation)
{
    CommandScope scope(kSetRotate);
    if (scope.Refused() || scope.LinkDown())
        return 0;
    const Words words{(uint32_t)rotation};
    const int result = SendDriverCommand(kSetRotate, device, words.data(), words.length());
    HxApiSetSettingDWORD(device, "Rotate", rotation);
    return result;
}

uint8_t HxApiGetDeviceFromSegment(const char* segment)
{
    ApiEntry entry("HxApiGetDeviceFromSegment called\n");
    if (entry.Refused() || !segment)
        return 0;
    const String wanted(segment);
    return FirstSlotWhere([&](String const& path) {
        String stored;
        return ReadWholeSZ(path, "Logical Desktop Segment", &stored) && stored == wanted;
    });
}

uint8_t HxApiGetNamedDevice(const char* name)
{
    ApiEntry entry("HxApiGetNamedDevice called\n");
    if (entry.Refused() || !name)
        return 0;
    const String wanted = NonEscaped(name);
    return FirstSlotWhere([&](String const& path) {
        String deviceName;
        return ReadFitting(path, "Device Name", &deviceName) &&
               NonEscaped(deviceName) == wanted;
    });
}

uint8_t HxApiGetRelativeDeviceIgnoreSlotUsed(int ordinal) { return RelativeDevice(ordinal, {false, Hidden::Nothing}); }
uint8_t HxApiGetRelativeDeviceIncHidden(int ordinal) { return RelativeDevice(ordinal, {false, Hidden::Nothing}); }
uint8_t HxApiGetRelativeDeviceNoHidden(int ordinal) { return RelativeDevice(ordinal, {true, Hidden::NoProduct}); }

uint8_t HxApiGetRelativeDevice(int ordinal)
{
    return RelativeDevice(ordinal, {false, gShowBootLoaders ? Hidden::Nothing : Hidden::BootLoaders});
}

// With "Show Hidden Devices" at its default of 1 the inverse of
// HxApiGetRelativeDeviceIncHidden, with 0 that of HxApiGetRelativeDeviceNoHidden.
int HxApiGetRelativeDeviceFromHandle(uint8_t device)
{
    ApiEntry entry;
    if (entry.Refused())
        return -1;
    const bool showHidden =
        CStore::Get(HxMachineRoot, DevicePath(0), "Show Hidden Devices", 1u, 1) != 0;
    return OrdinalOfSlot(device, {true, showHidden ? Hidden::Nothing : Hidden::NoProduct});
}

// Each read takes the API lock for itself, so devices added or removed
// meanwhile may or may not be counted. A proposal that does not fit the
// buffer with its terminator leaves "" (nothing at all for length 0), and so
// does a type that cannot be read whole: read as "" it would be a kind that
// every name holds.
void HxApiGetDefaultDeviceName(int controller, char* buffer, uint32_t length)
{
    if (ApiCallRefused() || !buffer)
        return;
    char table[32];
    snprintf(table, sizeof table, "\\TS%3.3d", controller);
    std::string type;
    std::string proposal;
    if (LockedReadSZ(CStore::GetControllerPath() + String(table), "Controller Type", false, &type)) {
        const std::string kind = KindOfType(type);
        proposal = kind;
        const int count = 1 + DevicesNamedAfter(kind);
        if (count != 1)
            proposal += "(" + std::to_string(count) + ")";
    }
    if (proposal.size() < length)
        memcpy(buffer, proposal.c_str(), proposal.size() + 1);
    else if (length > 0)
        buffer[0] = '\0';
}

int HxApiDeviceSetMouseScaling(uint8_t device, int a, int b, int c, int d)
{
    return RunWords(kSetMouseScaling, device, {(uint32_t)a, (uint32_t)b, (uint32_t)c, (uint32_t)d});
}

int HxApiDeviceStopMouseScaling(uint8_t device)
{
    ApiEntry entry("HxApiDeviceStopMouseScaling called\n");
    if (entry.Refused())
        return 0;
    return HxApiDeviceSetMouseScaling(device, -1, 0, 0, 0);
}

// The controller-EEPROM code sets a block size of 1 before its exchanges.
int HxApiRawDataModeBlockSize(uint8_t device, uint32_t size)
{
    CommandScope scope(kRawBlockSize);
    if (scope.Refused() || scope.LinkDown() || !HxApiValidateDevice(device))
        return 0;
    if (size < 1 || size > 64)
        return 0;
    const Words words{size};
    return SendDriverCommand(kRawBlockSize, device, words.data(), words.length());
}

// The answer is stored only when the daemon answered with status 1.
bool HxApiGetRawEventState(uint8_t device, int value, uint32_t* answer)
{
    CommandScope scope(kGetRawEventState);
    if (scope.Refused() || !answer || scope.LinkDown() || !HxApiValidateDevice(device))
        return false;
    uint32_t reply = 0;
    const Words words{(uint32_t)value};
    if (SendDriverCommand(kGetRawEventState, device, words.data(), words.length(), &reply) != 1)
        return false;
    *answer = reply;
    return true;
}

namespace {

// The caller's variable reads 0 unless the daemon's reply says otherwise.
int ReadDeviceWord(const DriverCommand& command, uint8_t device, uint32_t* variable)
{
    CommandScope scope(command);
    if (scope.Refused() || !variable)
        return 0;
    *variable = 0;
    if (scope.LinkDown() || !HxApiValidateDevice(device))
        return 0;
    return SendDriverCommand(command, device, nullptr, 0, variable);
}

} // namespace

int HxApiGetDeviceIrq(uint8_t device, uint32_t* irq) { return ReadDeviceWord(kGetDeviceIrq, device, irq); }
int HxApiGetDeviceAddress(uint8_t device, uint32_t* address) { return ReadDeviceWord(kGetDeviceAddress, device, address); }
