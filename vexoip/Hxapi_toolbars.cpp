// The HxApi toolbar entry points: create, find and remove a device's
// toolbars in its settings, switch a toolbar on or off in the daemon, and
// ask the daemon which button of a toolbar was pressed most recently. The
// toolbar file lives in Hxapi_toolbarfile.cpp.
//
// A toolbar t of device d is the sub-key "Toolbars\t" below the device
// (name, edge, styles, grid and one group of 20 values per button cell),
// four calibration values at the device level, and the device's count.
// Every read and write goes through the settings accessors; writes are
// pending changes that the caller applies.
#include "Hxapi_toolbars.h"

#include "Hxapi.h"
#include "Hxapi_command.h"
#include "Hxapi_internal.h"
#include "IOCtl.h"
#include "Store.h"

#include <stdio.h>
#include <string.h>

#include <string>

// ==== The settings model =====================================================

const char* const kToolbarCountName = "Number Of Toolbars";
const char* const kToolbarCalibrationPrefix[4] = {"CalX0 Toolbar ", "CalX1 Toolbar ",
                                                  "CalY0 Toolbar ", "CalY1 Toolbar "};

const ToolbarHeadKey kToolbarHeadKeys[kToolbarHeadKeyCount] = {
    {"Toolbar", true, nullptr, 0}, {"Edge", true, "None", 0}, {"Styles", true, "*", 0},
    {"Columns", false, nullptr, 1}, {"Rows", false, nullptr, 1},
};

// In the order a cell is copied and cleared. "ReleaseSound" (a string) and
// "SoundRelease" (a DWORD) are two keys; both exist in every cell.
const ToolbarCellKey kToolbarCellKeys[kToolbarCellKeyCount] = {
    {"ActionData", true},    {"ActionData2", true},   {"ActionType", true},
    {"ImageNormal", true},   {"ImagePressed", true},  {"ImageToggled", true},
    {"Press", true},         {"Sound", true},         {"ReleaseSound", true},
    {"toggleitem", true},    {"togglevalue", true},   {"toggle", false},
    {"SoundRelease", false}, {"Enabled", false},      {"Confirm", false},
    {"OSK", false},          {"Rotate0", false},      {"Rotate180", false},
    {"Rotate270", false},    {"Rotate90", false},
};

namespace {

const char* const kNameKey = "Toolbar";
const char* const kEdgeKey = "Edge";
const char* const kStylesKey = "Styles";
const char* const kColumnsKey = "Columns";
const char* const kRowsKey = "Rows";

String ToolbarPath(uint8_t device, int toolbar)
{
    return KeyForDeviceEx(device, ToolbarSubKey(toolbar).c_str());
}

// Every text handed to the store stays parked until the next idle call, and
// the parked list grows by a fixed step: a toolbar's thousands of values
// free theirs cell by cell. Holds no text of its own across the call.
void ReleaseSpentTexts() { String::OnIdle(); }

} // namespace

std::string ToolbarSubKey(int toolbar)
{
    char subKey[32];
    snprintf(subKey, sizeof subKey, "Toolbars\\%d", toolbar);
    return subKey;
}

std::string ToolbarCellName(const char* key, int row, int column)
{
    char suffix[32];
    snprintf(suffix, sizeof suffix, ":%d:%d", row, column);
    return std::string(key) + suffix;
}

std::string ToolbarCalibrationName(int which, int toolbar)
{
    return std::string(kToolbarCalibrationPrefix[which]) + std::to_string(toolbar);
}

bool ToolbarDeviceUsable(uint8_t device) { return device != 0 && HxApiValidateDevice(device); }

int ToolbarCount(uint8_t device)
{
    // Stored as a DWORD; a count that reads negative is no toolbar at all.
    int count = (int)ReadDWORD(DevicePath(device), kToolbarCountName);
    if (count <= 0)
        return 0;
    return count > kMaxToolbars ? -1 : count;
}

int ToolbarCells(uint8_t device, int toolbar, int* rows, int* columns)
{
    String path = ToolbarPath(device, toolbar);
    int r = (int)ReadDWORD(path, kRowsKey);
    int c = (int)ReadDWORD(path, kColumnsKey);
    *rows = 0;
    *columns = 0;
    if (r <= 0 || c <= 0)
        return 0;
    long long cells = (long long)r * c;
    if (cells > kMaxToolbarCells)
        return -1;
    *rows = r;
    *columns = c;
    return (int)cells;
}

int FindToolbar(uint8_t device, int count, const char* name, bool exactCase)
{
    for (int t = 0; t < count; ++t) {
        // A name that cannot be read whole is no name, not an empty one.
        String stored;
        if (!ReadWholeSZ(ToolbarPath(device, t), kNameKey, &stored))
            continue;
        bool same = exactCase ? strcmp(stored, name) == 0 : SameText(stored, name);
        if (same)
            return t;
    }
    return -1;
}

void ClearToolbarCell(uint8_t device, int toolbar, int row, int column)
{
    const std::string subKey = ToolbarSubKey(toolbar);
    for (const ToolbarCellKey& cell : kToolbarCellKeys) {
        const std::string name = ToolbarCellName(cell.key, row, column);
        if (cell.isString)
            HxApiSetSettingSZEx(device, subKey.c_str(), name.c_str(), "");
        else
            HxApiSetSettingDWORDEx(device, subKey.c_str(), name.c_str(), 0);
    }
}

// ==== Removal ================================================================

namespace {

bool Copyable(const String& path, const char* name)
{
    String value;
    return ReadCopyableSZ(path, name, &value);
}

// A string of a toolbar that ToolbarMovable found copyable.
String MovedSZ(const String& path, const char* name)
{
    String value;
    ReadCopyableSZ(path, name, &value);
    return value;
}

// True when toolbar `from` can move whole: its grid is not damaged and every
// string it carries reads whole and is taken by the setters. Reads only.
bool ToolbarMovable(uint8_t device, int from)
{
    int rows = 0, columns = 0;
    if (ToolbarCells(device, from, &rows, &columns) < 0)
        return false;
    String path = ToolbarPath(device, from);
    for (const char* key : {kNameKey, kEdgeKey, kStylesKey})
        if (!Copyable(path, key))
            return false;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            for (const ToolbarCellKey& cell : kToolbarCellKeys)
                if (cell.isString && !Copyable(path, ToolbarCellName(cell.key, r, c).c_str()))
                    return false;
            ReleaseSpentTexts();
        }
    return true;
}

// Copies toolbar `from` into slot `to`: name, edge, styles, grid, the four
// calibration values, then every cell of the moved grid, each value whole
// (ToolbarMovable has checked every string). Cells of `to` outside that grid
// keep their values.
void MoveToolbar(uint8_t device, int from, int to)
{
    const String source = ToolbarPath(device, from);
    const std::string target = ToolbarSubKey(to);
    for (const char* key : {kNameKey, kEdgeKey, kStylesKey})
        HxApiSetSettingSZEx(device, target.c_str(), key, MovedSZ(source, key));
    for (const char* key : {kColumnsKey, kRowsKey})
        HxApiSetSettingDWORDEx(device, target.c_str(), key, ReadDWORD(source, key));
    const String devicePath = DevicePath(device);
    for (int which = 0; which < 4; ++which) {
        unsigned int value = ReadDWORD(devicePath, ToolbarCalibrationName(which, from).c_str());
        HxApiSetSettingDWORD(device, ToolbarCalibrationName(which, to).c_str(), (int)value);
    }
    int rows = 0, columns = 0;
    ToolbarCells(device, from, &rows, &columns);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            for (const ToolbarCellKey& cell : kToolbarCellKeys) {
                const std::string name = ToolbarCellName(cell.key, r, c);
                if (cell.isString)
                    HxApiSetSettingSZEx(device, target.c_str(), name.c_str(),
                                        MovedSZ(source, name.c_str()));
                else
                    HxApiSetSettingDWORDEx(device, target.c_str(), name.c_str(),
                                           ReadDWORD(source, name.c_str()));
            }
            ReleaseSpentTexts();
        }
}

} // namespace

// ==== Entry points ===========================================================

extern "C" int HxApiAddToolbar(uint8_t device, const char* name)
{
    ApiEntry entry("HxApiAddToolbar called\n");
    if (entry.Refused())
        return 0;
    if (!name || strlen(name) >= kToolbarNameLimit || !ToolbarDeviceUsable(device))
        return 0;
    const int count = ToolbarCount(device);
    if (count < 0 || count >= kMaxToolbars)
        return 0;
    if (FindToolbar(device, count, name, true) >= 0)
        return 0;
    // The setters' results are not looked at below: a name they would
    // refuse must stop the add before any of its values is written.
    if (!CStore::Accepts(ToolbarPath(device, count), kNameKey, name))
        return 0;
    const std::string subKey = ToolbarSubKey(count);
    for (const ToolbarHeadKey& head : kToolbarHeadKeys) {
        if (!head.isString)
            HxApiSetSettingDWORDEx(device, subKey.c_str(), head.key, head.number);
        else
            HxApiSetSettingSZEx(device, subKey.c_str(), head.key, head.text ? head.text : name);
    }
    HxApiSetSettingDWORD(device, kToolbarCountName, count + 1);
    return 1;
}

extern "C" int HxApiGetNamedToolbar(uint8_t device, const char* name)
{
    ApiEntry entry("HxApiGetNamedToolbar called\n");
    if (entry.Refused())
        return -1;
    if (!name || !ToolbarDeviceUsable(device))
        return -1;
    const int count = ToolbarCount(device);
    if (count <= 0)
        return -1;
    return FindToolbar(device, count, name, true);
}

extern "C" int HxApiRemoveToolbar(uint8_t device, const char* name)
{
    ApiEntry entry("HxApiRemoveToolbar called\n");
    if (entry.Refused())
        return 0;
    if (!name || !ToolbarDeviceUsable(device))
        return 0;
    const int count = ToolbarCount(device);
    if (count <= 0)
        return 0;
    const int removed = FindToolbar(device, count, name, true);
    if (removed < 0)
        return 0;
    const int last = count - 1;
    int lastRows = 0, lastColumns = 0;
    if (ToolbarCells(device, last, &lastRows, &lastColumns) < 0)
        return 0;
    // Everything that moves is read before anything is written, so that a
    // value the setters would refuse leaves the toolbars as they were.
    for (int from = removed + 1; from <= last; ++from)
        if (!ToolbarMovable(device, from))
            return 0;
    for (int to = removed; to < last; ++to)
        MoveToolbar(device, to + 1, to);
    HxApiSetSettingDWORD(device, kToolbarCountName, last);
    for (int r = 0; r < lastRows; ++r)
        for (int c = 0; c < lastColumns; ++c) {
            ClearToolbarCell(device, last, r, c);
            ReleaseSpentTexts();
        }
    return 1;
}

namespace {

// clang-format off
//                                    trace    code      link     device  reply    len  link down
constexpr DriverCommand kEnableToolbar {nullptr, 0x1C2584, kNoLink, kAny,   kStatus, 0,   kKeep};
constexpr DriverCommand kRecentButton  {nullptr, 0x1B2480, kNoLink, kAny,   kInto,   8,   kKeep};
// clang-format on

const uint32_t kRecentReplyLength = 8;

void RecentButtonFailed(const char* why)
{
    TraceText("HxApiGetRecentToolbarButton failed ");
    TraceText(why);
    TraceText("\n");
}

} // namespace

extern "C" int HxApiEnableToolbar(uint8_t device, const char* name, int enable)
{
    ApiEntry entry("HxApiEnableToolbar - called\n");
    if (entry.Refused())
        return 0;
    // A longer name would arrive cut short and name another toolbar.
    if (!name || strnlen(name, kEnableNameField) >= kEnableNameField)
        return 0;
    unsigned char data[4 + kEnableNameField] = {};
    data[0] = enable == 0 ? 1 : 0;
    memcpy(data + 4, name, strlen(name));
    return SendDriverCommand(kEnableToolbar, device, data, sizeof data) & 0xFF;
}

extern "C" int HxApiGetRecentToolbarButton(uint8_t device, const char* name, uint16_t first,
                                           uint16_t last, uint16_t* button, uint32_t* value)
{
    ApiEntry entry("HxApiGetRecentToolbarButton called\n");
    if (entry.Refused())
        return 0;
    if (!button || !value)
        return 0;
    if (!HxApiValidateDevice(device)) {
        RecentButtonFailed("HxApiValidateDevice");
        return 0;
    }
    if (!CIOCtl::IsDriverOpen()) {
        RecentButtonFailed("IsDriverOpen");
        return 0;
    }
    const int count = ToolbarCount(device);
    const int toolbar = count > 0 && name ? FindToolbar(device, count, name, false) : -1;
    if (toolbar < 0) {
        RecentButtonFailed("toolbar == 0xffffffff");
        return 0;
    }
    *button = 0;
    uint32_t best = 0;
    // Counted in int: a last button of 0xFFFF still ends the loop.
    for (int b = first; b <= (int)last; ++b) {
        const Words request{(uint32_t)toolbar, (uint32_t)b, 0};
        unsigned char reply[kRecentReplyLength] = {};
        if (!SendDriverCommand(kRecentButton, device, request.data(), request.length(), reply)) {
            RecentButtonFailed("CIOCtl::IoControl = false");
            return 0;
        }
        uint32_t v = reply[0] | (reply[1] << 8) | (reply[2] << 16) | ((uint32_t)reply[3] << 24);
        if (v > best) {
            best = v;
            *button = (uint16_t)b;
        }
    }
    *value = best;
    return 1;
}
