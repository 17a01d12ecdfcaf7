// Toolbars of a device: the settings model that the toolbar entry points
// (Hxapi_toolbars.cpp) and the toolbar file (Hxapi_toolbarfile.cpp) share,
// and the toolbar file's buffer-level writer and reader, which tests and the
// fuzz target call without files.
//
// Library-internal; everything here runs under the caller's API lock.
#ifndef VEXOIP_HXAPI_TOOLBARS_H
#define VEXOIP_HXAPI_TOOLBARS_H

#include <stddef.h>
#include <stdint.h>

#include "Store.h"

#include <map>
#include <string>
#include <vector>

// ---- The settings model ----------------------------------------------------

// More toolbars or more cells than this are not a device's own settings but
// a damaged count: operations refuse them before writing anything.
const int kMaxToolbars = 1024;
const int kMaxToolbarCells = 1024;
// The same for a device's calibration styles ("Number Of Calibration
// Styles"). Styles are made one at a time by a calibration program, so a
// device never comes near this many; every style slot below a count is
// visited by the searches and rewritten by a removal, so at this bound a
// damaged count still costs a search some milliseconds and a removal some
// 6,000 pending changes, where an unbounded one held the API lock for hours.
const int kMaxCalibrationStyles = 1024;
// A toolbar name the add accepts has fewer characters than this.
const size_t kToolbarNameLimit = 20;
// The enable request carries the name in a field of this size, terminator
// included.
const size_t kEnableNameField = 256;

// The device-level count and the four calibration values of toolbar t
// (the prefixes end in a blank; t follows in decimal).
extern const char* const kToolbarCountName;            // "Number Of Toolbars"
extern const char* const kToolbarCalibrationPrefix[4]; // "CalX0 Toolbar " ...

// One of a toolbar's five head values, in the order HxApiAddToolbar writes
// them, with what it writes: the caller's name for "Toolbar", then "None",
// "*", 1 and 1.
struct ToolbarHeadKey {
    const char* key;
    bool isString;        // "Toolbar", "Edge", "Styles"; else a DWORD
    const char* text;     // the string it is made with (null for the name)
    uint32_t number;      // the DWORD it is made with
};
const int kToolbarHeadKeyCount = 5;
extern const ToolbarHeadKey kToolbarHeadKeys[kToolbarHeadKeyCount];

// One key of a button cell, named key + ":row:column".
struct ToolbarCellKey {
    const char* key;
    bool isString;  // a string cell value (cleared to ""), else a DWORD (0)
};
const int kToolbarCellKeyCount = 20;
extern const ToolbarCellKey kToolbarCellKeys[kToolbarCellKeyCount];

// The most values one toolbar holds: its head values and every value of
// the largest grid. Its four calibration values lie at the device level.
const size_t kMaxToolbarValues =
    (size_t)kToolbarHeadKeyCount + (size_t)kToolbarCellKeyCount * (size_t)kMaxToolbarCells;
const size_t kToolbarCalibrationValues = 4;

// "Toolbars\t", the sub-key of toolbar t below its device.
std::string ToolbarSubKey(int toolbar);
// The name of a cell value: key + ":row:column".
std::string ToolbarCellName(const char* key, int row, int column);
// "CalX0 Toolbar " and the like followed by t.
std::string ToolbarCalibrationName(int which, int toolbar);

// A device that can carry toolbars: not the general level, and accepted by
// HxApiValidateDevice.
bool ToolbarDeviceUsable(uint8_t device);

// The device's toolbar count: 0 for none (missing, zero or negative), -1
// when the stored count is damaged (more than kMaxToolbars).
int ToolbarCount(uint8_t device);
// The number of cells of toolbar t (Rows x Columns, 0 when either is 0 or
// negative), -1 when the grid is damaged (more than kMaxToolbarCells).
// `rows` and `columns` get the grid when it is usable.
int ToolbarCells(uint8_t device, int toolbar, int* rows, int* columns);
// The first of toolbars 0 to count-1 whose name equals `name`, byte for
// byte (exactly) or without regard to case; -1 when there is none. A name
// that cannot be read whole matches nothing.
int FindToolbar(uint8_t device, int count, const char* name, bool exactCase);

// Writes the 20 values of one cell of toolbar t as cleared: "" and 0.
void ClearToolbarCell(uint8_t device, int toolbar, int row, int column);

// ---- The toolbar file --------------------------------------------------------

// Name -> value, in byte order of the name.
typedef std::map<std::string, std::string> ToolbarValues;

// The file image the export writes: the calibration section with the four
// calibration values, then, when the toolbar has values, the toolbar's own
// section with each (name, value) pair. Values are taken up to their first
// line feed, so that every pair stays one line.
std::string FormatToolbarFile(const ToolbarValues& toolbarValues, const uint32_t calibration[4]);

// What the reader takes from a file image for a new toolbar numbered
// `number`; names already carry that number where the file has its
// placeholder, and every value is as the file wrote it.
struct ToolbarFileContent {
    bool sawHeader = false;     // a section header made the toolbar
    ToolbarValues early;        // the calibration lines before the first header
    ToolbarValues device;       // device-level values after it
    ToolbarValues toolbar;      // the toolbar's own values
    // A line that would be written is too long to read whole: written
    // without it, the toolbar would lose that value.
    bool lineTooLong = false;
    // The file names more values than the largest toolbar holds (more than
    // kMaxToolbarValues of its own, or more device-level ones than its
    // kToolbarCalibrationValues): reading stopped there.
    bool tooManyValues = false;
};

// Parses a toolbar file image. Lines end at a line feed (the last one need
// not); a line longer than kToolbarLineLimit bytes is never split into
// pieces. Lines whose names the settings could not take (empty, with a
// backslash, a line break or a zero byte, too long for a settings-change
// record) are skipped, and so are headers too long to read whole. A name
// given again replaces the earlier value; blank lines and lines without
// "=" are skipped.
void ParseToolbarFile(const char* data, size_t length, int number, ToolbarFileContent* content);
const size_t kToolbarLineLimit = 65534;

// The name the new toolbar will carry, as the file holds it: of the values
// that name it ("toolbar" in any case, which the store does not tell apart)
// the one written last, the last in byte order of name. False when the file
// names none.
bool ToolbarFileName(const ToolbarFileContent& content, std::string* name);

// The toolbar's string-typed keys: "Toolbar", "Edge", "Styles" and the
// string cell keys followed by ":row:column" (decimal), in any letter case.
// The import writes their values as strings whatever their text, so that
// a name such as "0x41" stays the name the file gave.
bool ToolbarKeyIsString(const std::string& name);

// A value the import writes as a DWORD: under a key that is not
// string-typed, "0x" (lower-case x) and 1 to 8 hexadecimal digits, as the
// settings hold a DWORD; "0x1F" is 31. Every other value is written as a
// string, so the text comes back as it was ("0x123456789", "0x20 then
// Enter", "0X1F", "0x").
bool ToolbarValueIsDword(const std::string& name, const std::string& value, uint32_t* number);

// One settings write of an import, its type decided.
struct ToolbarWrite {
    bool deviceLevel = false;  // a value of the device, else of the new toolbar
    std::string name;
    bool isDword = false;
    uint32_t number = 0;       // the DWORD
    std::string text;          // the string
};

// Every write an import makes, in order: the values read before the first
// header, the device-level values after it, then the toolbar's own values,
// each group in byte order of name; a head value the file lacks takes what
// HxApiAddToolbar writes, so that nothing a removed toolbar left in the
// slot passes for the new one's. Each write passes ToolbarWriteTakeable;
// false (and no write is to be made) when one does not.
bool PlanToolbarImport(ToolbarFileContent content, uint8_t device, int number,
                       std::vector<ToolbarWrite>* writes);

// The one check each write of an import passes before any write is made:
// the settings take its key, and a string fits a settings-change record
// whole (fewer than HxRegValueSize bytes, no zero byte). A write the
// setters would refuse or cut refuses the whole import.
bool ToolbarWriteTakeable(uint8_t device, int number, const ToolbarWrite& write);

// The largest toolbar file the import reads: the export's lines for the
// largest toolbar (the two section headers, the four calibration lines and
// the empty line between them, then kMaxToolbarValues lines), each value
// line as long as a settings-change record's name field (1,024 bytes), "=",
// its longest value (4,095 bytes) and a line feed make it. A larger file
// holds no toolbar the import would take: it is refused before it is read.
const size_t kToolbarFileHeadBytes = 232;
const size_t kMaxToolbarFileBytes =
    kToolbarFileHeadBytes + kMaxToolbarValues * (HxRegNameSize + 1 + (HxRegValueSize - 1) + 1);
static_assert(kMaxToolbarFileBytes == 104903917, "the bound Hxapi.h states");

// ---- Export and import -------------------------------------------------------

// Writes toolbar t of the device, whose settings section is `section`, to
// `path`: a fresh file beside it, synced and renamed over it. False when
// anything fails; the target is then untouched and nothing is left behind.
bool WriteIniSectionToFile(uint8_t device, int toolbar, const char* section, const char* path);

// How an import ended.
enum class ToolbarImport {
    Made,        // a new toolbar was made; the result is its number
    CannotOpen,  // the file could not be read: nothing changed (result 0)
    Duplicate,   // a "toolbar" value names an existing toolbar (result -1)
    NoHeader,    // no section header: nothing written (result 0)
    Unnamed,     // the file names no toolbar: nothing written (result 0)
    ValueRefused,  // a value the store cannot take: nothing written (result 0)
    TooManyValues, // more values than the largest toolbar holds (result 0)
    TooLarge,    // larger than kMaxToolbarFileBytes: not read (result 0)
    NoMemory,    // an allocation failed (result 0)
    Refused,     // the device cannot take a toolbar (result 0)
};

// Imports the toolbar file at `path` as a new toolbar of the device: the
// new toolbar's number, 0 when nothing was made, -1 on a duplicate name.
// `outcome`, when given, tells apart a first toolbar (0) from a failure.
int ImportToolbarFromFile(uint8_t device, const char* path, ToolbarImport* outcome = nullptr);
// The same over a file image already read.
int ImportToolbarFromBuffer(uint8_t device, const char* data, size_t length,
                            ToolbarImport* outcome = nullptr);

#endif // VEXOIP_HXAPI_TOOLBARS_H
