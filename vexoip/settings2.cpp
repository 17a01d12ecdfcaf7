// The settings store: loading, waiting, recovery, getters, setters, flush.
#include "settings2.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include <ace/Guard_T.h>

bool gRunnningAsDriver = false;
bool gUnixInstalling = false;
bool gAllowFlushHack = false;
bool noreadhack = false;

SettingsMap saveNewSettings;
std::string lastReadTime;

namespace {

typedef ACE_Guard<ACE_Recursive_Thread_Mutex> LockGuard;

const char kFileName[] = "hxvexo.ini";
const char kMasterName[] = "hxvexo.ini.master";
const char kBackupPrefix[] = "hxvexo.ini.bak.2";
const char kTempSuffix[] = "~~~";
// Waiting ends once a count passes this: 22 tests (or loads) with 21 pauses.
const int kMaxRetries = 20;

bool first = true;
bool initialLoadOk = false;

std::string theSettingsFolderForTest;
std::string theTempFolderForTest;
void (*thePauseForTest)() = nullptr;
void (*theBeforeRenameHookForTest)() = nullptr;

std::string GetSettingsFolder()
{
    return theSettingsFolderForTest.empty() ? kStandardSettingsFolder : theSettingsFolderForTest;
}

std::string GetTempFolder()
{
    return theTempFolderForTest.empty() ? "/tmp/" : theTempFolderForTest;
}

std::string& SettingsPath() { return myglobs::instance()->settingsPath; }

const char kTemporaryTree[] = "hxtemp/";

void PauseOneSecond()
{
    if (thePauseForTest)
        thePauseForTest();
    else
        sleep(1);
}

// Other threads may still be inside the library: end without running static
// destructors, after the message has left the buffer.
[[noreturn]] void EndProcess(const char* message)
{
    fputs(message, stdout);
    fflush(stdout);
    _exit(0);
}

std::string StampText(time_t modified)
{
    char text[32];
    snprintf(text, sizeof text, "%d", static_cast<int>(modified));
    return text;
}

bool CurrentStamp(const std::string& path, std::string* stamp)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return false;
    *stamp = StampText(status.st_mtime);
    return true;
}

bool Exists(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

// A candidate in the temporary tree exists only when it can be opened as a
// trusted file there: the same check every later read makes.
bool IsTrustedTempFile(const std::string& path)
{
    struct stat status;
    int fd = OpenSettingsFile(path, &status);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// Reads the file once; true when those bytes are a valid settings file.
bool ReadValidImage(const std::string& path, std::string* bytes, std::string* stamp)
{
    time_t modified = 0;
    if (!ReadWholeFile(path, bytes, &modified))
        return false;
    *stamp = StampText(modified);
    return TestSettingsBuffer(bytes->data(), bytes->size());
}

// A valid image whose parse saw the end marker, parsed into `*map`.
bool LoadImage(const std::string& bytes, SettingsMap* map)
{
    return ParseSettingsBuffer(bytes.data(), bytes.size(), map);
}

bool WriteAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote <= 0)
            return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

void SyncFolderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    fsync(fd);
    close(fd);
}

// Replaces the file at `path` with `image` so that the folder never lacks a
// valid settings file: the image goes into a fresh "~~~" file beside it
// (never through a link or a file someone else created), is synced, keeps
// the old file's mode, must pass the validity test, and is then renamed over
// the old file. A failure leaves the old file as it was.
bool ReplaceSettingsFile(const std::string& path, const std::string& image)
{
    LockGuard fileGuard(myglobs::instance()->fileLock);
    const std::string temp = path + kTempSuffix;
    if (!SettingsFoldersTrusted(path))
        return false; // someone else could swap the file once it is there
    struct stat status;
    if (lstat(temp.c_str(), &status) == 0) {
        if (!S_ISREG(status.st_mode) || unlink(temp.c_str()) != 0)
            return false;
    }
    mode_t mode = 0644;
    if (stat(path.c_str(), &status) == 0)
        mode = status.st_mode & 07777;
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool written = WriteAll(fd, image) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    if (close(fd) != 0 || !written)
        return false;
    if (!TestFile(temp))
        return false;
    if (theBeforeRenameHookForTest)
        theBeforeRenameHookForTest();
    if (rename(temp.c_str(), path.c_str()) != 0)
        return false;
    SyncFolderOf(path);
    return true;
}

// Copies a settings file only when its bytes are valid.
bool InstallValidCopy(const std::string& source, const std::string& target)
{
    std::string bytes;
    if (!ReadWholeFile(source, &bytes) || !TestSettingsBuffer(bytes.data(), bytes.size()))
        return false;
    return ReplaceSettingsFile(target, bytes);
}

std::vector<std::string> BackupNames(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return names;
    const size_t prefixLength = sizeof(kBackupPrefix) - 1;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || name.compare(0, prefixLength, kBackupPrefix) != 0)
            continue;
        struct stat status;
        if (stat((folder + "/" + name).c_str(), &status) != 0 || S_ISDIR(status.st_mode))
            continue;
        names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// Shared with the other families (Hxapi_internal.h).
bool DecodeDword(const std::string& value, unsigned long* number)
{
    if (value.size() <= 2 || value.compare(0, 2, "0x") != 0)
        return false;
    return sscanf(value.c_str() + 2, "%lx", number) == 1;
}

// Only the first line feed is escaped (and unescaped) by the file format.
// Shared (settings2.h): the toolbar file holds values as the file does.
std::string UnescapeFirstLineFeed(std::string value)
{
    size_t escape = value.find("\\n");
    if (escape != std::string::npos)
        value.replace(escape, 2, "\n");
    return value;
}

namespace {

std::string EscapeFirstLineFeed(std::string value)
{
    size_t lf = value.find('\n');
    if (lf != std::string::npos)
        value.replace(lf, 1, "\\n");
    return value;
}

std::string SectionOf(const std::string& key)
{
    size_t slash = key.rfind('\\');
    return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

// Entries another installation contributes: device-level and deeper
// settings and the primary-monitor sizes, but not its global settings nor
// its controller table.
bool IsUpgradeEntry(const std::string& key)
{
    if (key.find("primary monitor height") != std::string::npos
        || key.find("primary monitor width") != std::string::npos)
        return true;
    std::string section = SectionOf(key);
    return section.size() > 4 && section.find("vexo\\parameters\\controller\\ts") == std::string::npos;
}

} // namespace

std::string TemporarySettingsTree() { return GetTempFolder() + kTemporaryTree; }

void Settings::SetSettingPath(const std::string& folder)
{
    SettingsPath() = folder + "/" + kFileName;
}

void ForceSettings(const std::string& path) { SettingsPath() = path; }

void Settings::LocateSettings()
{
    std::string& path = SettingsPath();
    if (!path.empty())
        return;
    if (gUnixInstalling) {
        std::string installerCopy = TemporarySettingsTree() + "opt/hxvexolx/" + kFileName;
        if (IsTrustedTempFile(installerCopy))
            path = installerCopy;
        return;
    }
    const std::string standard = GetSettingsFolder() + kFileName;
    const std::string local = std::string("./") + kFileName;
    const std::string temporary = TemporarySettingsTree() + kFileName;
    if (Exists(standard))
        path = standard;
    else if (Exists(local))
        path = local;
    else if (IsTrustedTempFile(temporary))
        path = temporary;
    else
        path = local;
}

bool Settings::Healthy() { return TestFile(SettingsPath()); }

void Settings::HousekeepSettingsBackups() {}

void CopyIniSection(const std::string&, const std::string&) {}

// The first access of all chooses the path. Caller holds the map lock.
static void LocateOnFirstAccess()
{
    if (first) {
        first = false;
        Settings::LocateSettings();
        Settings::HousekeepSettingsBackups();
    }
}

// The map already holds the file at `path` as last loaded: its stamp has not
// changed. `stamp` gets the file's stamp when it can be read.
static bool MapIsCurrent(const std::string& path, std::string* stamp)
{
    return CurrentStamp(path, stamp) && *stamp == lastReadTime;
}

// Brings the map up to date as ReadSettings does, but never waits and never
// ends the process: true when the map now holds the current file (and the
// in-memory writes made since it was loaded). Caller holds the map lock.
static bool LoadCurrentWithoutWaiting()
{
    LocateOnFirstAccess();
    const std::string path = SettingsPath();
    std::string stamp;
    if (initialLoadOk && MapIsCurrent(path, &stamp))
        return true;
    LockGuard fileGuard(myglobs::instance()->fileLock);
    std::string bytes;
    SettingsMap fresh;
    if (!ReadValidImage(path, &bytes, &stamp) || !LoadImage(bytes, &fresh))
        return false;
    settings.swap(fresh);
    lastReadTime = stamp;
    initialLoadOk = true;
    NoteSettingsChange();
    return true;
}

void Settings::ReadSettings()
{
    LockGuard mapGuard(myglobs::instance()->mapLock);
    LocateOnFirstAccess();
    const std::string path = SettingsPath();
    std::string stamp;
    if (MapIsCurrent(path, &stamp))
        return;

    LockGuard fileGuard(myglobs::instance()->fileLock);
    // The bytes that are tested are the bytes that are parsed, so a file
    // replaced in between cannot slip an unchecked image into the map.
    std::string bytes;
    for (int tests = 0; !ReadValidImage(path, &bytes, &stamp); ++tests) {
        if (gRunnningAsDriver) {
            RecoverSettings();
            if (ReadValidImage(path, &bytes, &stamp))
                break;
            EndProcess("*** hxvexowu abort, recover settings failed");
        }
        if (initialLoadOk)
            return; // keep the last map and stamp; the next access tests again
        if (tests > kMaxRetries)
            EndProcess("*** api abort, no valid settings found");
        PauseOneSecond();
    }
    for (int attempts = 0;; ++attempts) {
        SettingsMap fresh;
        if (LoadImage(bytes, &fresh)) {
            settings.swap(fresh);
            lastReadTime = stamp;
            initialLoadOk = true;
            NoteSettingsChange();
            return;
        }
        if (initialLoadOk)
            return; // being rewritten: never wait in a client that has a map
        if (attempts > kMaxRetries)
            EndProcess("***  abort, no valid settings found");
        PauseOneSecond();
        if (!ReadValidImage(path, &bytes, &stamp))
            bytes.clear();
    }
}

void Settings::RecoverSettings()
{
    LockGuard fileGuard(myglobs::instance()->fileLock);
    const std::string folder = GetSettingsFolder();
    if (InstallValidCopy(folder + "/" + kMasterName, folder + "/" + kFileName))
        return;
    const std::string path = SettingsPath();
    const std::string pathFolder = path.size() >= sizeof(kFileName) - 1
                                       ? path.substr(0, path.size() - (sizeof(kFileName) - 1))
                                       : std::string();
    for (const std::string& name : BackupNames(folder)) {
        std::string candidate = pathFolder + name;
        if (TestFile(candidate) && InstallValidCopy(candidate, path))
            return;
    }
}

unsigned long Settings::GetSettingDWORD(const std::string& key, unsigned long defaultValue,
                                        bool fromSnapshot)
{
    LockGuard mapGuard(myglobs::instance()->mapLock);
    const std::string lowerKey = LowerAscii(key);
    ReadSettings();
    const SettingsMap& map = fromSnapshot ? saveNewSettings : settings;
    SettingsMap::const_iterator found = map.find(lowerKey);
    unsigned long number = 0;
    if (found == map.end() || !DecodeDword(found->second, &number))
        return defaultValue;
    return number;
}

std::string Settings::GetSettingSZ(const std::string& key, const std::string& defaultValue,
                                   bool fromSnapshot)
{
    LockGuard mapGuard(myglobs::instance()->mapLock);
    const std::string lowerKey = LowerAscii(key);
    ReadSettings();
    const SettingsMap& map = fromSnapshot ? saveNewSettings : settings;
    SettingsMap::const_iterator found = map.find(lowerKey);
    if (found == map.end())
        return defaultValue;
    return UnescapeFirstLineFeed(found->second);
}

bool Settings::SetSettingSZ(const std::string& key, const std::string& value)
{
    LockGuard mapGuard(myglobs::instance()->mapLock);
    const std::string lowerKey = LowerAscii(key);
    if (!noreadhack)
        ReadSettings();
    if (SettingsPath().empty() || !SettingsKeyIsWritable(lowerKey))
        return false;
    settings[lowerKey] = EscapeFirstLineFeed(value);
    NoteSettingsChange();
    return true;
}

bool Settings::SetSettingDWORD(const std::string& key, unsigned long value)
{
    // A DWORD is 32 bits: the file holds exactly eight digits.
    char text[32];
    snprintf(text, sizeof text, "0x%8.8X", static_cast<unsigned>(value));
    return SetSettingSZ(key, text);
}

static std::atomic<unsigned> theSettingsChanges{0};

unsigned SettingsChangeCount() { return theSettingsChanges.load(); }
void NoteSettingsChange() { ++theSettingsChanges; }

void Settings::SetDriverUpdateDone()
{
    LockGuard mapGuard(myglobs::instance()->mapLock);
    lastReadTime.clear();
}

void Settings::SaveNewSettings()
{
    LockGuard mapGuard(myglobs::instance()->mapLock);
    saveNewSettings = settings;
}

void Settings::Flush()
{
    if (!gAllowFlushHack)
        return;
    LockGuard mapGuard(myglobs::instance()->mapLock);
    const std::string path = SettingsPath();
    if (path.empty())
        return;
    ReplaceSettingsFile(path, FormatSettingsFile(settings));
}

void FlushSettings() { Settings::Flush(); }

void Settings::Upgrade(const std::string& folder)
{
    LockGuard mapGuard(myglobs::instance()->mapLock);
    // The other file is loaded on its own: if it is missing or invalid,
    // nothing here changes (no wait, no exit, no emptied map).
    const std::string otherPath = folder + "/" + kFileName;
    std::string bytes;
    std::string otherStamp;
    SettingsMap loaded;
    {
        LockGuard fileGuard(myglobs::instance()->fileLock);
        if (!ReadValidImage(otherPath, &bytes, &otherStamp) || !LoadImage(bytes, &loaded))
            return;
    }
    // What is merged into must be this installation's own settings, even in
    // a client that has not read them yet; without them nothing changes.
    if (!LoadCurrentWithoutWaiting())
        return;
    unsigned long devices = 0;
    SettingsMap::const_iterator count = loaded.find("vexo\\parameters\\number of devices");
    if (count == loaded.end() || !DecodeDword(count->second, &devices))
        devices = 0;

    SettingsMap merged(settings);
    merged.erase("vexo\\primary monitor height");
    merged.erase("vexo\\primary monitor width");
    for (const auto& entry : loaded)
        if (IsUpgradeEntry(entry.first))
            merged.insert(entry); // a key already present keeps its value
    settings.swap(merged);
    lastReadTime = otherStamp;

    noreadhack = true;
    Settings::SetSettingDWORD("vexo\\parameters\\number of devices", devices);
    if (devices == 1) {
        Settings::SetSettingSZ("vexo\\parameters\\1\\controllerbindkey", "");
        Settings::SetSettingDWORD("vexo\\parameters\\1\\rotate", 0);
    }
    noreadhack = false;
    Settings::Flush();
}

// ---- Test seams -----------------------------------------------------------

void SetSettingsFoldersForTest(const std::string& settingsFolder, const std::string& tempFolder)
{
    theSettingsFolderForTest = settingsFolder;
    theTempFolderForTest = tempFolder;
}

void SetSettingsPauseForTest(void (*pause)()) { thePauseForTest = pause; }

void SetSettingsBeforeRenameHookForTest(void (*hook)()) { theBeforeRenameHookForTest = hook; }

void ResetSettingsStoreForTest()
{
    LockGuard mapGuard(myglobs::instance()->mapLock);
    SettingsPath().clear();
    settings.clear();
    saveNewSettings.clear();
    lastReadTime.clear();
    first = true;
    initialLoadOk = false;
    gRunnningAsDriver = gUnixInstalling = gAllowFlushHack = noreadhack = false;
}
