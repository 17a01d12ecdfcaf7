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
#include <unistd.h>

#include <atomic>
#include <string>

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

// A pair whose name the settings cannot take is skipped; one whose value
// the store cannot take spoils the whole file, as it would be lost.
void Keep(ToolbarFileContent* content, ToolbarValues* values, const std::string& name,
          const std::string& value, bool readWhole)
{
    if (!NameTakeable(name))
        return;
    if (!readWhole || !ValueTakeable(value)) {
        content->valueRefused = true;
        return;
    }
    (*values)[name] = value;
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
        return;
    }
    if (name.find(kDeviceLevelMark) != std::string::npos) {
        Keep(content, &content->device, numbered, value, readWhole);
        return;
    }
    Keep(content, &content->toolbar, name, value, readWhole);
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

// ---- Import ----

// Every text handed to the store stays parked until the next idle call, and
// the parked list grows by a fixed step: a long file frees its texts as it
// goes. Holds no text of its own across the call.
void ReleaseSpentTexts(size_t written)
{
    if (written % 64 == 0)
        String::OnIdle();
}

// Device-level values through the device accessors, toolbar values
// (`toolbar` 0 or above) through the sub-key accessors at "Toolbars\t".
void WriteValues(uint8_t device, int toolbar, const ToolbarValues& values)
{
    const std::string subKey = toolbar < 0 ? std::string() : ToolbarSubKey(toolbar);
    size_t written = 0;
    for (const auto& pair : values) {
        const char* name = pair.first.c_str();
        uint32_t number = 0;
        const bool dword = ToolbarValueIsDword(pair.second, &number);
        if (toolbar < 0 && dword)
            HxApiSetSettingDWORD(device, name, (int)number);
        else if (toolbar < 0)
            HxApiSetSettingSZ(device, name, pair.second.c_str());
        else if (dword)
            HxApiSetSettingDWORDEx(device, subKey.c_str(), name, number);
        else
            HxApiSetSettingSZEx(device, subKey.c_str(), name, pair.second.c_str());
        ReleaseSpentTexts(++written);
    }
}

int Ended(ToolbarImport* outcome, ToolbarImport how, int result)
{
    if (outcome)
        *outcome = how;
    return result;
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
    while (start < length) {
        const void* feed = memchr(data + start, '\n', length - start);
        size_t end = feed ? (size_t)((const char*)feed - data) : length;
        // A line too long to read in one piece is never split: a piece of it
        // must not pass for a line of its own.
        TakeLine(std::string(data + start, end - start), number, end - start <= kToolbarLineLimit,
                 content);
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

bool ToolbarValueIsDword(const std::string& value, uint32_t* number)
{
    unsigned long decoded = 0;
    if (!DecodeDword(value, &decoded))
        return false;
    *number = (uint32_t)decoded;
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
    if (!path || !ReadWholeFile(path, &bytes))
        return Ended(outcome, ToolbarImport::CannotOpen, 0);
    return ImportToolbarFromBuffer(device, bytes.data(), bytes.size(), outcome);
}

int ImportToolbarFromBuffer(uint8_t device, const char* data, size_t length,
                            ToolbarImport* outcome)
{
    if (!ToolbarDeviceUsable(device))
        return Ended(outcome, ToolbarImport::Refused, 0);
    const int count = ToolbarCount(device);
    ToolbarFileContent content;
    ParseToolbarFile(data, length, count < 0 ? 0 : count, &content);
    if (!content.sawHeader)
        return Ended(outcome, ToolbarImport::NoHeader, 0);
    if (count < 0 || count >= kMaxToolbars)
        return Ended(outcome, ToolbarImport::Refused, 0);
    if (content.valueRefused)
        return Ended(outcome, ToolbarImport::ValueRefused, 0);
    // Without a name of its own the new toolbar would carry the one a
    // removed toolbar left in its slot, which may be another's name.
    std::string name;
    if (!ToolbarFileName(content, &name))
        return Ended(outcome, ToolbarImport::Unnamed, 0);

    HxApiSetSettingDWORD(device, kToolbarCountName, count + 1);
    // The file holds the name as the settings file does; the existing names
    // are compared as the accessors read them.
    if (FindToolbar(device, count, UnescapeFirstLineFeed(name).c_str(), true) >= 0) {
        snprintf(gDuplicateToolbarName, sizeof gDuplicateToolbarName, "%s", name.c_str());
        HxApiSetSettingDWORD(device, kToolbarCountName, count);
        return Ended(outcome, ToolbarImport::Duplicate, -1);
    }
    // Three groups, each in byte order of name: a device-level name given
    // both before and after the first header ends with the later value.
    WriteValues(device, -1, content.early);
    WriteValues(device, -1, content.device);
    WriteValues(device, count, content.toolbar);
    String::OnIdle();
    return Ended(outcome, ToolbarImport::Made, count);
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
    const int result = ImportToolbarFromFile(device, path, &outcome);
    // Applied in every case, also what was pending before the import; the
    // apply's answer does not change the result.
    HxApiApply();
    if (number)
        *number = result;
    return outcome == ToolbarImport::Made ? 1 : 0;
}
