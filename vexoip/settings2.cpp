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
// An in-memory apply flushes at most this many times when another program
// keeps replacing the file under it, reloading and writing its changes again
// (one pause apart) before each new try.
const int kFlushAttempts = 3;

bool first = true;
bool initialLoadOk = false;

// Which file the map holds: the one whose bytes were last loaded (or last
// written by a flush). The reload compares whole seconds of the
// modification time, which misses a rewrite within the same second; a
// flush may only replace this very file, so it compares all of these.
struct FileIdentity {
    bool exists;
    dev_t device;
    ino_t inode;
    off_t size;
    time_t seconds;
    long nanoseconds;
};

const FileIdentity kNoFile = {false, 0, 0, 0, 0, 0};
FileIdentity theLoadedFile = kNoFile;

FileIdentity IdentityOf(const struct stat& status)
{
    return FileIdentity{true, status.st_dev, status.st_ino, status.st_size,
                        status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
}

bool SameFile(const FileIdentity& a, const FileIdentity& b)
{
    if (!a.exists || !b.exists)
        return a.exists == b.exists;
    return a.device == b.device && a.inode == b.inode && a.size == b.size
        && a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}

FileIdentity CurrentIdentity(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? IdentityOf(status) : kNoFile;
}

std::string theSettingsFolderForTest;
std::string theTempFolderForTest;
void (*thePauseForTest)() = nullptr;
void (*theBeforeRenameHookForTest)() = nullptr;
void (*theFlushObserverForTest)(const std::string&) = nullptr;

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

// One read of the settings file: its bytes, what the validity test found
// in them, and the stamp and identity of the file they came from.
struct SettingsImage {
    std::string bytes;
    SettingsImageCheck check;
    std::string stamp;
    FileIdentity identity;
};

// Reads the file once; true when those bytes are a valid settings file.
bool ReadValidImage(const std::string& path, SettingsImage* image)
{
    struct stat status;
    image->check = SettingsImageCheck{false, false, 0};
    if (!ReadWholeFileWithStatus(path, &image->bytes, &status))
        return false;
    image->stamp = StampText(status.st_mtime);
    image->identity = IdentityOf(status);
    image->check = CheckSettingsBuffer(image->bytes.data(), image->bytes.size());
    return image->check.valid;
}

// The settings of a valid image, parsed into `*map` from the bytes its
// checksum covers; true when they hold the end marker line.
bool LoadImage(const SettingsImage& image, SettingsMap* map)
{
    return ParseCoveredSettings(image.bytes.data(), image.check, map);
}

// The map now holds `image`.
void TakeLoadedImage(const SettingsImage& image, SettingsMap* fresh)
{
    settings.swap(*fresh);
    lastReadTime = image.stamp;
    theLoadedFile = image.identity;
    NoteSettingsChange();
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

enum ReplaceOutcome {
    kReplaced,
    kReplaceFailed,  // the old file stays as it was
    kFileChanged     // the file is no longer the one expected: left alone
};

// Writes `image` into a fresh "~~~" file beside `path` (never through a
// link or a file someone else created), synced, with the old file's mode.
// `written` gets the new file's identity, which the rename keeps.
bool WriteTemporaryFile(const std::string& path, const std::string& temp,
                        const std::string& image, FileIdentity* written)
{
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
    bool ok = WriteAll(fd, image) && fchmod(fd, mode) == 0 && fsync(fd) == 0
           && fstat(fd, &status) == 0;
    if (close(fd) != 0 || !ok)
        return false;
    *written = IdentityOf(status);
    return true;
}

// Replaces the file at `path` with `image` so that the folder never lacks a
// valid settings file: the image goes into a temporary file beside it, must
// pass the validity test, and is then renamed over the old file. With
// `expected`, only that very file is replaced: the check comes last before
// the rename (the programs sharing the file take no lock, so a rewrite in
// between is still lost). A failure leaves the old file as it was.
ReplaceOutcome ReplaceSettingsFile(const std::string& path, const std::string& image,
                                   const FileIdentity* expected, FileIdentity* written)
{
    LockGuard fileGuard(myglobs::instance()->fileLock);
    const std::string temp = path + kTempSuffix;
    if (!SettingsFoldersTrusted(path))
        return kReplaceFailed; // someone else could swap the file once it is there
    if (!WriteTemporaryFile(path, temp, image, written) || !TestFile(temp))
        return kReplaceFailed;
    if (theFlushObserverForTest)
        theFlushObserverForTest(temp);
    if (theBeforeRenameHookForTest)
        theBeforeRenameHookForTest();
    if (expected && !SameFile(*expected, CurrentIdentity(path))) {
        unlink(temp.c_str());
        return kFileChanged;
    }
    if (rename(temp.c_str(), path.c_str()) != 0)
        return kReplaceFailed;
    SyncFolderOf(path);
    return kReplaced;
}

// Copies a settings file only when a load would take its bytes: valid, with
// the end marker line among the bytes its checksum covers. A copy that only
// passes the file test would leave a file that no load can use.
bool InstallLoadableCopy(const std::string& source, const std::string& target)
{
    std::string bytes;
    SettingsMap ignored;
    if (!ReadWholeFile(source, &bytes) || !LoadSettingsImage(bytes.data(), bytes.size(), &ignored))
        return false;
    FileIdentity written;
    return ReplaceSettingsFile(target, bytes, nullptr, &written) == kReplaced;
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
    // Newest first: the names carry their date, and the latest valid backup
    // loses the least.
    std::sort(names.begin(), names.end(), std::greater<std::string>());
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
    SettingsImage image;
    SettingsMap fresh;
    if (!ReadValidImage(path, &image) || !LoadImage(image, &fresh))
        return false;
    TakeLoadedImage(image, &fresh);
    initialLoadOk = true;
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
    SettingsImage image;
    for (int tests = 0; !ReadValidImage(path, &image); ++tests) {
        if (gRunnningAsDriver) {
            RecoverSettings();
            if (ReadValidImage(path, &image))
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
        if (LoadImage(image, &fresh)) {
            TakeLoadedImage(image, &fresh);
            initialLoadOk = true;
            return;
        }
        if (initialLoadOk)
            return; // being rewritten: never wait in a client that has a map
        if (attempts > kMaxRetries)
            EndProcess("***  abort, no valid settings found");
        PauseOneSecond();
        if (!ReadValidImage(path, &image))
            image.bytes.clear();
    }
}

void Settings::RecoverSettings()
{
    LockGuard fileGuard(myglobs::instance()->fileLock);
    const std::string folder = GetSettingsFolder();
    if (InstallLoadableCopy(folder + "/" + kMasterName, folder + "/" + kFileName))
        return;
    const std::string path = SettingsPath();
    const std::string pathFolder = path.size() >= sizeof(kFileName) - 1
                                       ? path.substr(0, path.size() - (sizeof(kFileName) - 1))
                                       : std::string();
    for (const std::string& name : BackupNames(folder)) {
        std::string candidate = pathFolder + name;
        if (TestFile(candidate) && InstallLoadableCopy(candidate, path))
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

bool Settings::WriteAccepted(const std::string& key, const std::string& value)
{
    const size_t slash = key.rfind('\\');
    const std::string path = slash == std::string::npos ? std::string() : key.substr(0, slash);
    const std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
    return SettingKeepsFileValid(path, name, value);
}

// Caller holds the map lock and has checked the write.
static void StoreInMap(const std::string& key, const std::string& value)
{
    settings[LowerAscii(key)] = EscapeFirstLineFeed(value);
    NoteSettingsChange();
}

bool Settings::SetSettingSZ(const std::string& key, const std::string& value)
{
    LockGuard mapGuard(myglobs::instance()->mapLock);
    if (!noreadhack)
        ReadSettings();
    if (SettingsPath().empty() || !WriteAccepted(key, value))
        return false;
    StoreInMap(key, value);
    return true;
}

std::string SettingsDwordText(unsigned long value)
{
    // A DWORD is 32 bits: the file holds exactly eight digits.
    char text[32];
    snprintf(text, sizeof text, "0x%8.8X", static_cast<unsigned>(value));
    return text;
}

bool Settings::SetSettingDWORD(const std::string& key, unsigned long value)
{
    return SetSettingSZ(key, SettingsDwordText(value));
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

namespace {

enum FlushOutcome { kFlushed, kFlushRefused, kFlushFileChanged };

// Writes the map over the file it came from. An image that the format's own
// (first-occurrence) reading would reject is not written at all: every
// other program sharing the file applies that reading, and the driver
// would restore such a file from its master copy. Caller holds the map lock.
FlushOutcome FlushMap()
{
    const std::string path = SettingsPath();
    if (path.empty())
        return kFlushRefused;
    const std::string image = FormatSettingsFile(settings);
    if (!CheckSettingsBuffer(image.data(), image.size()).firstOccurrence)
        return kFlushRefused;
    FileIdentity written;
    switch (ReplaceSettingsFile(path, image, &theLoadedFile, &written)) {
    case kReplaced:
        theLoadedFile = written; // the map now stands for the file just written
        return kFlushed;
    case kFileChanged:
        return kFlushFileChanged;
    default:
        return kFlushRefused;
    }
}

} // namespace

bool Settings::Flush()
{
    if (!gAllowFlushHack)
        return false;
    LockGuard mapGuard(myglobs::instance()->mapLock);
    return FlushMap() == kFlushed;
}

void FlushSettings() { Settings::Flush(); }

bool Settings::WriteAndFlush(const SettingWrites& writes)
{
    LockGuard mapGuard(myglobs::instance()->mapLock);
    for (int attempt = 1;; ++attempt) {
        // Up to date once, to the very file (a rewrite within the second of
        // the last load is missed by the stamp): no reload comes between the
        // writes below and their flush.
        if (!SameFile(theLoadedFile, CurrentIdentity(SettingsPath())))
            lastReadTime.clear();
        ReadSettings();
        if (SettingsPath().empty())
            return false;
        for (const SettingWrite& write : writes)
            if (!WriteAccepted(write.first, write.second))
                return false;
        for (const SettingWrite& write : writes)
            StoreInMap(write.first, write.second);
        if (!gAllowFlushHack)
            return true;
        const FlushOutcome outcome = FlushMap();
        if (outcome != kFlushFileChanged)
            return outcome == kFlushed;
        if (attempt >= kFlushAttempts)
            return false;
        PauseOneSecond(); // another program is writing the file: let it finish
    }
}

void Settings::Upgrade(const std::string& folder)
{
    LockGuard mapGuard(myglobs::instance()->mapLock);
    // The other file is loaded on its own: if it is missing or invalid,
    // nothing here changes (no wait, no exit, no emptied map).
    const std::string otherPath = folder + "/" + kFileName;
    SettingsImage other;
    SettingsMap loaded;
    {
        LockGuard fileGuard(myglobs::instance()->fileLock);
        if (!ReadValidImage(otherPath, &other) || !LoadImage(other, &loaded))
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
    lastReadTime = other.stamp;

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

void SetSettingsFlushObserverForTest(void (*observer)(const std::string& writtenPath))
{
    theFlushObserverForTest = observer;
}

void ResetSettingsStoreForTest()
{
    LockGuard mapGuard(myglobs::instance()->mapLock);
    SettingsPath().clear();
    settings.clear();
    saveNewSettings.clear();
    lastReadTime.clear();
    theLoadedFile = kNoFile;
    first = true;
    initialLoadOk = false;
    gRunnningAsDriver = gUnixInstalling = gAllowFlushHack = noreadhack = false;
}
