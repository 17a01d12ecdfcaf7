// The toolbar file: one toolbar of a device exported to INI-style text with
// the device and toolbar numbers replaced by placeholder words, and imported
// again, on the same device or another, as a new toolbar.
//
// The file, lines ended by a line feed:
//   [extra-CONTROLLER_NAME]
//   calx0 toolbar TOOLBAR_NUMBER=0x0000000A     (and calx1, caly0, caly1)
//
//   [extra-toolbar-CONTROLLER_NAME\TOOLBAR_NUMBER]
//   name=value                                  (every value of the toolbar)
// The second part is there only when the toolbar has values.
#include "Hxapi_toolbars.h"

#include "Hxapi.h"
#include "Hxapi_internal.h"
#include "Store.h"
#include "settings.h"
#include "settings2.h"

#include <ace/Guard_T.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <utility>
#include <vector>

char gDuplicateToolbarName[1024];

namespace {

// Sections in byte order of their names, as the export writes them: the
// calibration section sorts first ('C' before 't').
const char kCalibrationSection[] = "extra-CONTROLLER_NAME";
const char kToolbarSection[] = "extra-toolbar-CONTROLLER_NAME\\TOOLBAR_NUMBER";
const char* const kCalibrationLines[4] = {
    "calx0 toolbar TOOLBAR_NUMBER", "calx1 toolbar TOOLBAR_NUMBER",
    "caly0 toolbar TOOLBAR_NUMBER", "caly1 toolbar TOOLBAR_NUMBER"};
// The export reads the calibration values under these names.
const char* const kCalibrationReadPrefix[4] = {"calx0 toolbar ", "calx1 toolbar ",
                                               "caly0 toolbar ", "caly1 toolbar "};
// A name holding this is a device-level value: its first characters stay
// and the new toolbar's number replaces the rest.
const char kDeviceLevelMark[] = "toolbar TOOLBAR_NUMBER";
const size_t kDeviceLevelNameKeep = 14;
const char kTrimChars[] = "\r\n ";

std::string CalibrationValue(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%8.8X", value);
    return text;
}

std::string OneLine(const std::string& value) { return value.substr(0, value.find('\n')); }

// A name the settings can take below a device: not empty, one path
// component (no backslash), no line break or zero byte, and short enough
// for a settings-change record.
bool NameTakeable(const std::string& name)
{
    if (name.empty() || name.size() >= HxRegNameSize)
        return false;
    if (name.find_first_of(std::string("\\\r\n\0", 4)) != std::string::npos)
        return false;
    return SettingsKeyIsWritable("toolbar\\" + name);
}

bool ValueTakeable(const std::string& value)
{
    return value.size() < HxRegValueSize && value.find('\0') == std::string::npos;
}

// A pair whose name the settings cannot take is skipped; one that would be
// written but was too long to read whole spoils the file, as the toolbar
// would lose that value.
void Keep(ToolbarFileContent* content, ToolbarValues* values, const std::string& name,
          const std::string& value, bool readWhole)
{
    if (!NameTakeable(name))
        return;
    if (!readWhole) {
        content->lineTooLong = true;
        return;
    }
    (*values)[name] = value;
}

// The device-level values, a name given before and after the first header
// counted once.
size_t DeviceLevelNames(const ToolbarFileContent& content)
{
    size_t names = content.device.size();
    for (const auto& pair : content.early)
        names += content.device.count(pair.first) == 0 ? 1 : 0;
    return names;
}

// No toolbar holds more values than the largest one: a file that names
// more would only make pending changes and records without end.
void CheckBounds(ToolbarFileContent* content)
{
    if (content->toolbar.size() > kMaxToolbarValues ||
        DeviceLevelNames(*content) > kToolbarCalibrationValues)
        content->tooManyValues = true;
}

int CalibrationLine(const std::string& name)
{
    for (int which = 0; which < 4; ++which)
        if (name == kCalibrationLines[which])
            return which;
    return -1;
}

// One line without its line feed; `readWhole` is false for a line too long
// to read in one piece.
void TakeLine(std::string line, int number, bool readWhole, ToolbarFileContent* content)
{
    size_t keep = line.find_last_not_of(kTrimChars);
    if (keep == std::string::npos)
        return;
    line.erase(keep + 1);
    if (line[0] == '[') {
        // Only the first header counts; the text of a header is never used.
        if (readWhole)
            content->sawHeader = true;
        return;
    }
    size_t equals = line.find('=');
    if (equals == std::string::npos)
        return;
    std::string name = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    const std::string numbered = name.substr(0, kDeviceLevelNameKeep) + std::to_string(number);
    if (!content->sawHeader) {
        // Before the toolbar exists only its calibration lines mean anything.
        if (CalibrationLine(name) >= 0)
            Keep(content, &content->early, numbered, value, readWhole);
    } else if (name.find(kDeviceLevelMark) != std::string::npos) {
        Keep(content, &content->device, numbered, value, readWhole);
    } else {
        Keep(content, &content->toolbar, name, value, readWhole);
    }
    CheckBounds(content);
}

// ---- Files ----

bool WriteWhole(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += (size_t)wrote;
    }
    return true;
}

// A name beside the target that nobody else is using.
std::string TemporaryNameBeside(const std::string& path)
{
    static std::atomic<unsigned> counter(0);
    char suffix[64];
    snprintf(suffix, sizeof suffix, ".%d.%u.tmp", (int)getpid(), counter.fetch_add(1));
    return path + suffix;
}

// Writes `image` into a fresh file beside `path` (never through a link or
// into a file someone else made; mode 0666 less the umask), syncs it and
// renames it over `path`. On any failure the fresh file is removed and
// `path` stays as it was.
bool ReplaceFile(const std::string& path, const std::string& image)
{
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = TemporaryNameBeside(path);
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    bool ok = WriteWhole(fd, image) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok)
        unlink(temporary.c_str());
    return ok;
}

// The values of one settings section as the loaded settings hold them,
// without pending changes and without values of deeper sub-keys.
ToolbarValues CopySection(const std::string& section)
{
    ToolbarValues values;
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(myglobs::instance()->mapLock);
    const std::string prefix = section + "\\";
    for (SettingsMap::const_iterator it = settings.lower_bound(prefix);
         it != settings.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        // The names share the prefix, so they come in the copy's own order:
        // each one goes in at the end without a search.
        std::string name = it->first.substr(prefix.size());
        if (name.find('\\') == std::string::npos)
            values.emplace_hint(values.end(), std::move(name), it->second);
    }
    return values;
}

// The file's bytes, through one descriptor (OpenSettingsFile). A file larger
// than the largest toolbar file is refused by its size before anything is
// read, and reading stops soon past the bound should it grow meanwhile.
enum class FileRead { Whole, CannotOpen, TooLarge };

FileRead ReadToolbarFile(const char* path, std::string* bytes)
{
    struct stat status;
    const int fd = OpenSettingsFile(path, &status);
    if (fd < 0)
        return FileRead::CannotOpen;
    FileRead how =
        (uint64_t)status.st_size > kMaxToolbarFileBytes ? FileRead::TooLarge : FileRead::Whole;
    if (how == FileRead::Whole)
        bytes->reserve((size_t)status.st_size);
    char chunk[65536];
    while (how == FileRead::Whole) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            how = got < 0 ? FileRead::CannotOpen : how;
            break;
        }
        bytes->append(chunk, (size_t)got);
        if (bytes->size() > kMaxToolbarFileBytes)
            how = FileRead::TooLarge;
    }
    close(fd);
    return how;
}

// ---- Import ----

// Every text handed to the store stays parked until the next idle call, and
// the parked list grows by a fixed step: a long file frees its texts as it
// goes. Holds no text of its own across the call.
void ReleaseSpentTexts(size_t written)
{
    if (written % 64 == 0)
        String::OnIdle();
}

// "0x" (lower-case x) and 1 to 8 hexadecimal digits: a DWORD as the
// settings hold one, give or take leading zeros.
bool ShortHexDword(const std::string& value, uint32_t* number)
{
    if (value.size() < 3 || value.size() > 10 || value.compare(0, 2, "0x") != 0)
        return false;
    uint32_t decoded = 0;
    for (size_t i = 2; i < value.size(); ++i) {
        const char c = value[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0)
            return false;
        decoded = decoded << 4 | (uint32_t)digit;
    }
    *number = decoded;
    return true;
}

// ":row:column", both decimal.
bool CellSuffix(const std::string& suffix)
{
    const size_t second = suffix.find(':', 1);
    if (suffix.size() < 4 || suffix[0] != ':' || second == std::string::npos || second == 1 ||
        second + 1 == suffix.size())
        return false;
    for (size_t i = 1; i < suffix.size(); ++i)
        if (i != second && (suffix[i] < '0' || suffix[i] > '9'))
            return false;
    return true;
}

ToolbarWrite TypedWrite(bool deviceLevel, std::string name, std::string value)
{
    ToolbarWrite write;
    write.deviceLevel = deviceLevel;
    write.isDword = deviceLevel ? ShortHexDword(value, &write.number)
                                : ToolbarValueIsDword(name, value, &write.number);
    write.name = std::move(name);
    if (!write.isDword)
        write.text = std::move(value);
    return write;
}

// The head values the file does not give (in any letter case), under the
// names the export writes, as HxApiAddToolbar makes them.
std::map<std::string, ToolbarWrite> MissingHeadValues(const ToolbarValues& toolbar)
{
    std::map<std::string, ToolbarWrite> missing;
    for (const ToolbarHeadKey& head : kToolbarHeadKeys) {
        bool given = false;
        for (const auto& pair : toolbar)
            given = given || SameText(pair.first.c_str(), head.key);
        if (given || (head.isString && !head.text))
            continue;
        ToolbarWrite write;
        write.name = LowerAscii(head.key);
        write.isDword = !head.isString;
        write.number = head.number;
        write.text = head.isString ? head.text : "";
        missing[write.name] = write;
    }
    return missing;
}

// The planned writes, in order, through the setters.
void WritePlanned(uint8_t device, int toolbar, const std::vector<ToolbarWrite>& writes)
{
    const std::string subKey = ToolbarSubKey(toolbar);
    size_t written = 0;
    for (const ToolbarWrite& write : writes) {
        const char* name = write.name.c_str();
        if (write.deviceLevel && write.isDword)
            HxApiSetSettingDWORD(device, name, (int)write.number);
        else if (write.deviceLevel)
            HxApiSetSettingSZ(device, name, write.text.c_str());
        else if (write.isDword)
            HxApiSetSettingDWORDEx(device, subKey.c_str(), name, write.number);
        else
            HxApiSetSettingSZEx(device, subKey.c_str(), name, write.text.c_str());
        ReleaseSpentTexts(++written);
    }
}

int Ended(ToolbarImport* outcome, ToolbarImport how, int result)
{
    if (outcome)
        *outcome = how;
    return result;
}

// A file image parsed as the device's next toolbar; `count` gets the
// device's toolbar count (-1 when the stored count is damaged).
ToolbarFileContent ParseForDevice(uint8_t device, const char* data, size_t length, int* count)
{
    *count = ToolbarCount(device);
    ToolbarFileContent content;
    ParseToolbarFile(data, length, *count < 0 ? 0 : *count, &content);
    return content;
}

// The import of a parsed file as toolbar `count` of the device.
int ImportParsedToolbar(uint8_t device, int count, ToolbarFileContent content,
                        ToolbarImport* outcome)
{
    if (!content.sawHeader)
        return Ended(outcome, ToolbarImport::NoHeader, 0);
    if (count < 0 || count >= kMaxToolbars)
        return Ended(outcome, ToolbarImport::Refused, 0);
    if (content.tooManyValues)
        return Ended(outcome, ToolbarImport::TooManyValues, 0);
    // Without a name of its own the new toolbar would carry the one a
    // removed toolbar left in its slot, which may be another's name.
    std::string name;
    const bool named = ToolbarFileName(content, &name);
    const bool lineTooLong = content.lineTooLong;
    std::vector<ToolbarWrite> writes;
    if (lineTooLong || !PlanToolbarImport(std::move(content), device, count, &writes))
        return Ended(outcome, ToolbarImport::ValueRefused, 0);
    if (!named)
        return Ended(outcome, ToolbarImport::Unnamed, 0);

    HxApiSetSettingDWORD(device, kToolbarCountName, count + 1);
    // The file holds the name as the settings file does; the existing names
    // are compared as the accessors read them.
    if (FindToolbar(device, count, UnescapeFirstLineFeed(name).c_str(), true) >= 0) {
        snprintf(gDuplicateToolbarName, sizeof gDuplicateToolbarName, "%s", name.c_str());
        HxApiSetSettingDWORD(device, kToolbarCountName, count);
        return Ended(outcome, ToolbarImport::Duplicate, -1);
    }
    WritePlanned(device, count, writes);
    String::OnIdle();
    return Ended(outcome, ToolbarImport::Made, count);
}

} // namespace

// ==== The file format ========================================================

std::string FormatToolbarFile(const ToolbarValues& toolbarValues, const uint32_t calibration[4])
{
    std::string image = std::string("[") + kCalibrationSection + "]\n";
    for (int which = 0; which < 4; ++which)
        image += std::string(kCalibrationLines[which]) + "=" + CalibrationValue(calibration[which]) +
                 "\n";
    if (toolbarValues.empty())
        return image;
    image += std::string("\n[") + kToolbarSection + "]\n";
    for (const auto& pair : toolbarValues)
        image += pair.first + "=" + OneLine(pair.second) + "\n";
    return image;
}

void ParseToolbarFile(const char* data, size_t length, int number, ToolbarFileContent* content)
{
    *content = ToolbarFileContent();
    size_t start = 0;
    while (start < length && !content->tooManyValues) {
        const void* feed = memchr(data + start, '\n', length - start);
        size_t end = feed ? (size_t)((const char*)feed - data) : length;
        // A line too long to read in one piece is never split: a piece of it
        // must not pass for a line of its own.
        // Of a line too long to read whole only its first bytes count (a
        // name that could be taken ends well before them); they are all that
        // is copied.
        const size_t lineLength = end - start;
        TakeLine(std::string(data + start, std::min(lineLength, kToolbarLineLimit + 1)), number,
                 lineLength <= kToolbarLineLimit, content);
        start = end + 1;
    }
}

bool ToolbarFileName(const ToolbarFileContent& content, std::string* name)
{
    bool named = false;
    for (const auto& pair : content.toolbar) {
        if (SameText(pair.first.c_str(), "toolbar")) {
            *name = pair.second;
            named = true;
        }
    }
    return named;
}

bool ToolbarKeyIsString(const std::string& name)
{
    for (const ToolbarHeadKey& head : kToolbarHeadKeys)
        if (head.isString && SameText(name.c_str(), head.key))
            return true;
    const size_t colon = name.find(':');
    if (colon == std::string::npos)
        return false;
    const std::string key = name.substr(0, colon);
    for (const ToolbarCellKey& cell : kToolbarCellKeys)
        if (cell.isString && SameText(key.c_str(), cell.key))
            return CellSuffix(name.substr(colon));
    return false;
}

bool ToolbarValueIsDword(const std::string& name, const std::string& value, uint32_t* number)
{
    return !ToolbarKeyIsString(name) && ShortHexDword(value, number);
}

bool ToolbarWriteTakeable(uint8_t device, int number, const ToolbarWrite& write)
{
    const String path =
        write.deviceLevel ? DevicePath(device) : KeyForDeviceEx(device, ToolbarSubKey(number).c_str());
    if (!write.isDword && !ValueTakeable(write.text))
        return false;
    // The setters' own check, so that no write of the import is refused
    // after others were made: a DWORD's text never spoils the file, but its
    // path and name may.
    return CStore::Accepts(path, write.name.c_str(), write.isDword ? "0x00000000" : write.text.c_str());
}

bool PlanToolbarImport(ToolbarFileContent content, uint8_t device, int number,
                       std::vector<ToolbarWrite>* writes)
{
    writes->clear();
    writes->reserve(content.early.size() + content.device.size() + content.toolbar.size() +
                    kToolbarHeadKeyCount);
    for (ToolbarValues* group : {&content.early, &content.device})
        for (auto& pair : *group)
            writes->push_back(TypedWrite(true, pair.first, std::move(pair.second)));
    // The head values the file lacks go in among the toolbar's own, in byte
    // order of name as the rest.
    std::map<std::string, ToolbarWrite> missing = MissingHeadValues(content.toolbar);
    auto next = missing.begin();
    for (auto& pair : content.toolbar) {
        for (; next != missing.end() && next->first < pair.first; ++next)
            writes->push_back(next->second);
        writes->push_back(TypedWrite(false, pair.first, std::move(pair.second)));
    }
    for (; next != missing.end(); ++next)
        writes->push_back(next->second);
    for (const ToolbarWrite& write : *writes)
        if (!ToolbarWriteTakeable(device, number, write))
            return false;
    return true;
}

// ==== Export and import ======================================================

bool WriteIniSectionToFile(uint8_t device, int toolbar, const char* section, const char* path)
{
    if (!section || !path)
        return false;
    // Copied first: the calibration reads below may reload the settings.
    const ToolbarValues values = CopySection(section);
    uint32_t calibration[4];
    for (int which = 0; which < 4; ++which) {
        const std::string name = kCalibrationReadPrefix[which] + std::to_string(toolbar);
        int value = 0;
        HxApiGetSettingDWORD(device, name.c_str(), &value);
        calibration[which] = (uint32_t)value;
    }
    return ReplaceFile(path, FormatToolbarFile(values, calibration));
}

int ImportToolbarFromFile(uint8_t device, const char* path, ToolbarImport* outcome)
{
    if (!ToolbarDeviceUsable(device))
        return Ended(outcome, ToolbarImport::Refused, 0);
    std::string bytes;
    const FileRead read = path ? ReadToolbarFile(path, &bytes) : FileRead::CannotOpen;
    if (read != FileRead::Whole)
        return Ended(outcome,
                     read == FileRead::TooLarge ? ToolbarImport::TooLarge : ToolbarImport::CannotOpen, 0);
    int count = 0;
    ToolbarFileContent content = ParseForDevice(device, bytes.data(), bytes.size(), &count);
    // Given back before the values are planned: the file may be large.
    std::string().swap(bytes);
    return ImportParsedToolbar(device, count, std::move(content), outcome);
}

int ImportToolbarFromBuffer(uint8_t device, const char* data, size_t length,
                            ToolbarImport* outcome)
{
    if (!ToolbarDeviceUsable(device))
        return Ended(outcome, ToolbarImport::Refused, 0);
    if (length > kMaxToolbarFileBytes)
        return Ended(outcome, ToolbarImport::TooLarge, 0);
    int count = 0;
    ToolbarFileContent content = ParseForDevice(device, data, length, &count);
    return ImportParsedToolbar(device, count, std::move(content), outcome);
}

// ==== Entry points ===========================================================

extern "C" int HxApiSaveToolbar(uint8_t device, int toolbar, const char* path)
{
    ApiEntry entry("HxApiSaveToolbar - called\n");
    if (entry.Refused())
        return 0;
    char section[1024];
    snprintf(section, sizeof section, "vexo\\parameters\\%d\\toolbars\\%d", (int)device, toolbar);
    return WriteIniSectionToFile(device, toolbar, section, path) ? 1 : 0;
}

extern "C" int HxApiLoadToolbar(uint8_t device, const char* path, int* number)
{
    ApiEntry entry("HxApiLoadToolbar - called\n");
    if (entry.Refused())
        return 0;
    ToolbarImport outcome = ToolbarImport::CannotOpen;
    int result = 0;
    // The file decides how much is allocated, within its bounds: memory that
    // runs out is a failed load, never an exception out of this entry point.
    // What the import had recorded by then stays pending, as the store
    // cannot take back part of its list.
    try {
        result = ImportToolbarFromFile(device, path, &outcome);
    } catch (const std::bad_alloc&) {
        outcome = ToolbarImport::NoMemory;
        result = 0;
    }
    // Applied in every case, also what was pending before the import; the
    // apply's answer does not change the result.
    try {
        HxApiApply();
    } catch (const std::bad_alloc&) {
    }
    if (number)
        *number = result;
    return outcome == ToolbarImport::Made ? 1 : 0;
}
