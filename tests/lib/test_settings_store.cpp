// The settings store: locating, reloading, waiting and giving up, recovery,
// getters and setters, the atomic flush and the upgrade merge. The fixed
// folders and the one-second pause go through the store's test seams; paths
// that end the process run in a child.
#include "vexoip/settings2.h"

#include <ace/Guard_T.h>
#include <gtest/gtest.h>

#include "file_bytes.h"
#include "flush_judge.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A valid settings file for `map` (padded past the 2048-byte minimum).
std::string ImageOf(SettingsMap map)
{
    map["zz\\padding"] = std::string(2048, 'p');
    return FormatSettingsFile(map);
}

void WriteSettings(const std::string& path, const SettingsMap& map, time_t mtime)
{
    WriteBytes(path, ImageOf(map));
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

void SetMtime(const std::string& path, time_t mtime)
{
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

// Pauses are counted, and a test may act at a given pause.
std::atomic<int> thePauses{0};
int thePauseReportFd = -1;
std::function<void(int)> theOnPause;

void CountingPause()
{
    int pause = ++thePauses;
    if (thePauseReportFd >= 0)
        (void)!write(thePauseReportFd, "p", 1);
    if (theOnPause)
        theOnPause(pause);
}

struct ChildResult {
    int exitStatus = -1; // -1: did not exit normally
    std::string out;     // everything the child wrote to standard output
    int pauses = 0;
};

// Runs `body` in a child process with its standard output captured. The
// child ends with status 99 if `body` returns. Bounded: a child that runs
// longer than 20 s is killed.
ChildResult RunInChild(const std::function<void()>& body)
{
    ChildResult result;
    int outPipe[2], pausePipe[2];
    if (pipe(outPipe) != 0 || pipe(pausePipe) != 0)
        return result;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        close(outPipe[0]);
        close(pausePipe[0]);
        thePauseReportFd = pausePipe[1];
        body();
        fflush(stdout);
        _exit(99);
    }
    close(outPipe[1]);
    close(pausePipe[1]);
    fcntl(pausePipe[0], F_SETFL, O_NONBLOCK);
    auto drainPauses = [&]() {
        char buf[256];
        ssize_t got;
        while ((got = read(pausePipe[0], buf, sizeof buf)) > 0)
            result.pauses += static_cast<int>(got);
    };
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        struct pollfd pfd = {outPipe[0], POLLIN, 0};
        int ready = poll(&pfd, 1, 100);
        drainPauses();
        if (ready > 0) {
            char buf[4096];
            ssize_t got = read(outPipe[0], buf, sizeof buf);
            if (got <= 0)
                break;
            result.out.append(buf, static_cast<size_t>(got));
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > 20) {
            kill(pid, SIGKILL);
            break;
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    drainPauses();
    close(outPipe[0]);
    close(pausePipe[0]);
    if (WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    return result;
}

class SettingsStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vexo-settings-store-XXXXXX";
        root_ = mkdtemp(pattern);
        optDir_ = root_ + "/opt/";
        tmpDir_ = root_ + "/tmp/";
        ASSERT_EQ(0, mkdir(optDir_.c_str(), 0755));
        ASSERT_EQ(0, mkdir(tmpDir_.c_str(), 0755));
        cwd_ = getcwd(nullptr, 0);
        ASSERT_EQ(0, chdir(root_.c_str())); // so that "./hxvexo.ini" is ours
        ResetSettingsStoreForTest();
        SetSettingsFoldersForTest(optDir_, tmpDir_);
        SetSettingsPauseForTest(CountingPause);
        SetSettingsBeforeRenameHookForTest(nullptr);
        JudgeEveryFlushedFile();
        thePauses = 0;
        theOnPause = nullptr;
        path_ = optDir_ + "hxvexo.ini";
    }

    void TearDown() override
    {
        ResetSettingsStoreForTest();
        SetSettingsFoldersForTest("", "");
        SetSettingsPauseForTest(nullptr);
        SetSettingsBeforeRenameHookForTest(nullptr);
        SetSettingsFlushObserverForTest(nullptr);
        theOnPause = nullptr;
        if (chdir(cwd_) != 0)
            ADD_FAILURE() << "cannot return to " << cwd_;
        free(cwd_);
        (void)!system(("rm -rf '" + root_ + "'").c_str());
    }

    static std::string Path() { return myglobs::instance()->settingsPath; }

    std::string root_, optDir_, tmpDir_, path_;
    char* cwd_ = nullptr;
};

} // namespace

TEST_F(SettingsStore, LocateSettingsCandidates)
{
    const std::string hxtemp = tmpDir_ + "hxtemp/";
    ASSERT_EQ(0, mkdir(hxtemp.c_str(), 0755));
    const std::string tempFile = hxtemp + "hxvexo.ini";
    auto locate = []() {
        ForceSettings("");
        Settings::LocateSettings();
        return Path();
    };

    EXPECT_EQ("./hxvexo.ini", locate()) << "nothing present";

    WriteBytes(tempFile, "x");
    chmod(tempFile.c_str(), 0644);
    EXPECT_EQ(tempFile, locate()) << "only the temporary-folder copy";

    chmod(tempFile.c_str(), 0666);
    EXPECT_EQ("./hxvexo.ini", locate()) << "writable by others";
    chmod(tempFile.c_str(), 0644);

    if (geteuid() == 0) {
        ASSERT_EQ(0, chown(tempFile.c_str(), 4242, 4242));
        EXPECT_EQ("./hxvexo.ini", locate()) << "owned by another user";
        ASSERT_EQ(0, chown(tempFile.c_str(), 0, 0));
    }

    unlink(tempFile.c_str());
    WriteBytes(root_ + "/elsewhere.ini", "x");
    ASSERT_EQ(0, symlink((root_ + "/elsewhere.ini").c_str(), tempFile.c_str()));
    EXPECT_EQ("./hxvexo.ini", locate()) << "a link in the temporary folder";

    WriteBytes(root_ + "/hxvexo.ini", "x");
    EXPECT_EQ("./hxvexo.ini", locate()) << "the working folder's copy";
    WriteBytes(path_, "x");
    EXPECT_EQ(path_, locate()) << "the settings folder comes first";

    ForceSettings("/already/set.ini");
    Settings::LocateSettings();
    EXPECT_EQ("/already/set.ini", Path());
}

TEST_F(SettingsStore, InstallerLooksOnlyForItsOwnCopy)
{
    gUnixInstalling = true;
    const std::string folder = tmpDir_ + "hxtemp/opt/hxvexolx/";
    ASSERT_EQ(0, system(("mkdir -p '" + folder + "'").c_str()));
    WriteBytes(path_, "x"); // the standard file does not count
    Settings::LocateSettings();
    EXPECT_EQ("", Path());

    ASSERT_EQ(0, symlink(path_.c_str(), (folder + "hxvexo.ini").c_str()));
    Settings::LocateSettings();
    EXPECT_EQ("", Path()) << "a link is not trusted";

    unlink((folder + "hxvexo.ini").c_str());
    WriteBytes(folder + "hxvexo.ini", "x");
    chmod((folder + "hxvexo.ini").c_str(), 0644);
    Settings::LocateSettings();
    EXPECT_EQ(folder + "hxvexo.ini", Path());
}

// The temporary folder is anyone's: a settings file below it is trusted at
// every open, not only when it is located, and so are its folders.
TEST_F(SettingsStore, TemporaryTreeIsCheckedAtEveryRead)
{
    const std::string hxtemp = tmpDir_ + "hxtemp";
    const std::string file = hxtemp + "/hxvexo.ini";
    ASSERT_EQ(0, mkdir(hxtemp.c_str(), 0755));
    ASSERT_EQ(0, chmod(hxtemp.c_str(), 0755));
    time_t stamp = 11000000;
    // A new valid file in place, as someone who can write the folder would.
    auto replace = [&](const std::string& value, mode_t mode) {
        const std::string fresh = root_ + "/fresh.ini";
        WriteSettings(fresh, {{"vexo\\k", value}}, ++stamp);
        ASSERT_EQ(0, chmod(fresh.c_str(), mode));
        ASSERT_EQ(0, rename(fresh.c_str(), file.c_str()));
    };
    auto read = []() { return Settings::GetSettingSZ("vexo\\k", "none", false); };

    replace("located", 0644);
    ASSERT_EQ("located", read());
    ASSERT_EQ(file, Path());

    replace("writable by others", 0666);
    EXPECT_EQ("located", read()) << "the file is checked again at the reload";
    EXPECT_FALSE(Settings::Healthy());
    replace("trusted again", 0644);
    EXPECT_EQ("trusted again", read());

    ASSERT_EQ(0, chmod(hxtemp.c_str(), 0777));
    replace("open folder", 0644);
    EXPECT_EQ("trusted again", read()) << "a folder others may write to";
    ASSERT_EQ(0, chmod(hxtemp.c_str(), 01777));
    EXPECT_EQ("open folder", read()) << "a sticky folder is trusted";
    ASSERT_EQ(0, chmod(hxtemp.c_str(), 0755));

    // The folder swapped for a link to a trusted folder holding a valid file.
    const std::string elsewhere = root_ + "/elsewhere";
    ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0755));
    WriteSettings(elsewhere + "/hxvexo.ini", {{"vexo\\k", "linked folder"}}, ++stamp);
    ASSERT_EQ(0, rename(hxtemp.c_str(), (root_ + "/old-hxtemp").c_str()));
    ASSERT_EQ(0, symlink(elsewhere.c_str(), hxtemp.c_str()));
    EXPECT_EQ("open folder", read());
    ASSERT_EQ(0, unlink(hxtemp.c_str()));
    ASSERT_EQ(0, rename((root_ + "/old-hxtemp").c_str(), hxtemp.c_str()));

    // The file swapped for a link to a trusted file.
    ASSERT_EQ(0, unlink(file.c_str()));
    ASSERT_EQ(0, symlink((elsewhere + "/hxvexo.ini").c_str(), file.c_str()));
    EXPECT_EQ("open folder", read());
    ASSERT_EQ(0, unlink(file.c_str()));

    if (geteuid() == 0) {
        replace("another user's file", 0644);
        ASSERT_EQ(0, chown(file.c_str(), 4242, 4242));
        EXPECT_EQ("open folder", read());
        ASSERT_EQ(0, chown(file.c_str(), 0, 0));
        ASSERT_EQ(0, chown(hxtemp.c_str(), 4242, 4242));
        Settings::SetDriverUpdateDone();
        EXPECT_EQ("open folder", read()) << "another user's folder";
        ASSERT_EQ(0, chown(hxtemp.c_str(), 0, 0));
        Settings::SetDriverUpdateDone();
        EXPECT_EQ("another user's file", read());
    }
    EXPECT_EQ(0, thePauses.load()) << "a refused read in a loaded client never waits";
}

// The installer's copy lies three folders down: each is checked, and a
// flush never writes into a folder that is not trusted.
TEST_F(SettingsStore, InstallerCopyIsCheckedAllTheWayDown)
{
    gUnixInstalling = true;
    gAllowFlushHack = true;
    const std::string tree = tmpDir_ + "hxtemp/";
    ASSERT_EQ(0, system(("mkdir -p -m 0755 '" + tree + "opt/hxvexolx'").c_str()));
    const std::string file = tree + "opt/hxvexolx/hxvexo.ini";
    WriteSettings(file, {{"vexo\\k", "installer"}}, 12000000);
    ASSERT_EQ(0, chmod(file.c_str(), 0644));
    ASSERT_EQ("installer", Settings::GetSettingSZ("vexo\\k", "", false));
    ASSERT_EQ(file, Path());

    ASSERT_EQ(0, chmod((tree + "opt").c_str(), 0777));
    WriteSettings(file, {{"vexo\\k", "under an open folder"}}, 12000001);
    ASSERT_EQ(0, chmod(file.c_str(), 0644));
    EXPECT_EQ("installer", Settings::GetSettingSZ("vexo\\k", "", false));
    ASSERT_TRUE(Settings::SetSettingSZ("vexo\\k", "flushed"));
    const std::string before = ReadBytes(file);
    Settings::Flush();
    EXPECT_EQ(before, ReadBytes(file)) << "no flush into an untrusted folder";
    EXPECT_NE(0, access((file + "~~~").c_str(), F_OK));

    // Trusted again: the rewritten file is the one to load and to replace
    // (the map no longer stands for the file on disk, so no flush over it).
    ASSERT_EQ(0, chmod((tree + "opt").c_str(), 0755));
    EXPECT_FALSE(Settings::Flush());
    EXPECT_EQ("under an open folder", Settings::GetSettingSZ("vexo\\k", "", false));
    ASSERT_TRUE(Settings::SetSettingSZ("vexo\\k", "flushed"));
    EXPECT_TRUE(Settings::Flush());
    EXPECT_EQ("flushed", Settings::GetSettingSZ("vexo\\k", "", false));
    std::string bytes = ReadBytes(file);
    SettingsMap flushed;
    ASSERT_TRUE(TestSettingsBuffer(bytes.data(), bytes.size()));
    ParseSettingsBuffer(bytes.data(), bytes.size(), &flushed);
    EXPECT_EQ("flushed", flushed["vexo\\k"]);
}

TEST_F(SettingsStore, SettingPathForms)
{
    Settings::SetSettingPath("/opt/hxvexolx/");
    EXPECT_EQ("/opt/hxvexolx//hxvexo.ini", Path());
    Settings::SetSettingPath(root_);
    EXPECT_EQ(root_ + "/hxvexo.ini", Path());
    ForceSettings("/some/where");
    EXPECT_EQ("/some/where", Path());
}

TEST_F(SettingsStore, ReloadsOnNewStampOnly)
{
    WriteSettings(path_, {{"vexo\\k", "0x00000001"}}, 1000000);
    Settings::SetSettingPath(optDir_.substr(0, optDir_.size() - 1));
    EXPECT_EQ(1UL, Settings::GetSettingDWORD("vexo\\k", 7, false));
    EXPECT_EQ("1000000", lastReadTime);
    EXPECT_TRUE(Settings::Healthy());

    WriteSettings(path_, {{"vexo\\k", "0x00000002"}}, 1000000);
    EXPECT_EQ(1UL, Settings::GetSettingDWORD("vexo\\k", 7, false)) << "same stamp: no reload";

    SetMtime(path_, 1000010);
    EXPECT_EQ(2UL, Settings::GetSettingDWORD("VEXO\\K", 7, false)) << "new stamp";

    WriteSettings(path_, {{"vexo\\k", "0x00000003"}}, 1000010);
    EXPECT_EQ(2UL, Settings::GetSettingDWORD("vexo\\k", 7, false));
    Settings::SetDriverUpdateDone();
    EXPECT_EQ(3UL, Settings::GetSettingDWORD("vexo\\k", 7, false)) << "forced reload";
    EXPECT_EQ(0, thePauses.load());
}

TEST_F(SettingsStore, SetThenGetUntilReload)
{
    WriteSettings(path_, {{"vexo\\parameters\\name", "from file"}}, 2000000);
    ForceSettings(path_);

    EXPECT_TRUE(Settings::SetSettingSZ("VEXO\\Parameters\\Name", "two\nlines"));
    EXPECT_EQ("two\nlines", Settings::GetSettingSZ("vexo\\PARAMETERS\\name", "", false));
    {
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(myglobs::instance()->mapLock);
        EXPECT_EQ("two\\nlines", settings["vexo\\parameters\\name"]);
    }
    EXPECT_TRUE(Settings::SetSettingDWORD("vexo\\parameters\\count", 10));
    EXPECT_EQ("0x0000000A", Settings::GetSettingSZ("vexo\\parameters\\count", "", false));
    EXPECT_EQ(10UL, Settings::GetSettingDWORD("vexo\\parameters\\count", 0, false));
    EXPECT_TRUE(Settings::SetSettingDWORD("vexo\\parameters\\wide", 0x123456789AUL));
    EXPECT_EQ("0x3456789A", Settings::GetSettingSZ("vexo\\parameters\\wide", "", false));

    // The backstop key check: nothing that could add a line is stored.
    EXPECT_FALSE(Settings::SetSettingSZ("vexo\\bad\nkey", "x"));
    EXPECT_FALSE(Settings::SetSettingSZ("vexo\\a=b", "x"));
    EXPECT_FALSE(Settings::SetSettingSZ("vexo\\[s]", "x"));
    // ... nor anything that would hide the end marker from the other programs.
    EXPECT_FALSE(Settings::SetSettingSZ("vexo\\lastcrc", "x"));
    EXPECT_FALSE(Settings::SetSettingSZ("vexo\\x", "a<eof>"));
    EXPECT_FALSE(Settings::SetSettingDWORD("vexo\\<eof>\\x", 1));
    EXPECT_EQ("none", Settings::GetSettingSZ("vexo\\a=b", "none", false));

    // The file was not written; a reload brings its value back.
    EXPECT_EQ(ImageOf({{"vexo\\parameters\\name", "from file"}}), ReadBytes(path_));
    Settings::SetDriverUpdateDone();
    EXPECT_EQ("from file", Settings::GetSettingSZ("vexo\\parameters\\name", "", false));
    EXPECT_EQ(0UL, Settings::GetSettingDWORD("vexo\\parameters\\count", 0, false));
}

TEST_F(SettingsStore, SetWithoutPathIsRefused)
{
    noreadhack = true;
    EXPECT_FALSE(Settings::SetSettingSZ("vexo\\k", "v"));
    EXPECT_TRUE(settings.empty());
}

TEST_F(SettingsStore, DwordDecoding)
{
    struct Case {
        const char* value;
        unsigned long expected;
    } cases[] = {
        {"0x0000000A", 10}, {"0x", 99}, {"0X0000000A", 99}, {"10", 99},
        {"0xzz", 99},       {"0x1g", 1}, {"0xFFFFFFFF", 0xFFFFFFFFUL}, {"", 99},
    };
    auto key = [&cases](const Case& c) { return "vexo\\v" + std::to_string(&c - cases); };
    SettingsMap map;
    for (const Case& c : cases)
        map[key(c)] = c.value;
    WriteSettings(path_, map, 3000000);
    ForceSettings(path_);
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Settings::GetSettingDWORD(key(c), 99, false)) << c.value;
    EXPECT_EQ(99UL, Settings::GetSettingDWORD("vexo\\absent", 99, false));
}

TEST_F(SettingsStore, SnapshotKeepsTheMapAsSaved)
{
    WriteSettings(path_, {{"vexo\\k", "old"}}, 3000000);
    ForceSettings(path_);
    ASSERT_EQ("old", Settings::GetSettingSZ("vexo\\k", "", false)); // the snapshot copies what is loaded
    Settings::SaveNewSettings();
    EXPECT_TRUE(Settings::SetSettingSZ("vexo\\k", "new"));
    EXPECT_EQ("new", Settings::GetSettingSZ("vexo\\k", "", false));
    EXPECT_EQ("old", Settings::GetSettingSZ("vexo\\k", "", true));
}

TEST_F(SettingsStore, NeverLoadedClientGivesUpAfter22Tests)
{
    const std::string missing = root_ + "/missing.ini";
    const std::string truncated = root_ + "/truncated.ini";
    WriteBytes(truncated, ImageOf({{"vexo\\k", "1"}}).substr(0, 2100));
    for (const std::string& path : {missing, truncated}) {
        ChildResult child = RunInChild([&]() {
            // The process ends without exit handlers or static destructors.
            atexit([]() { fputs(" exit handler ran", stdout); });
            ForceSettings(path);
            Settings::GetSettingDWORD("vexo\\k", 0, false);
        });
        EXPECT_EQ(0, child.exitStatus) << path;
        EXPECT_EQ("*** api abort, no valid settings found", child.out) << path;
        EXPECT_EQ(21, child.pauses) << path;
    }
}

TEST_F(SettingsStore, NeverLoadedClientWaitsForTheFile)
{
    ForceSettings(path_);
    theOnPause = [&](int pause) {
        if (pause == 5)
            WriteSettings(path_, {{"vexo\\k", "arrived"}}, 4000000);
    };
    EXPECT_EQ("arrived", Settings::GetSettingSZ("vexo\\k", "", false));
    EXPECT_EQ(5, thePauses.load());
}

TEST_F(SettingsStore, LoadedClientKeepsItsMapWhileTheFileIsBad)
{
    WriteSettings(path_, {{"vexo\\k", "good"}}, 5000000);
    ForceSettings(path_);
    ASSERT_EQ("good", Settings::GetSettingSZ("vexo\\k", "", false));

    // Truncated mid-rewrite: no pause, the last map answers, the stamp stays.
    WriteBytes(path_, ImageOf({{"vexo\\k", "half"}}).substr(0, 1000));
    SetMtime(path_, 5000001);
    EXPECT_EQ("good", Settings::GetSettingSZ("vexo\\k", "", false));
    EXPECT_EQ("5000000", lastReadTime);
    EXPECT_FALSE(Settings::Healthy());

    // The next access tries again and picks up a valid file.
    WriteSettings(path_, {{"vexo\\k", "new"}}, 5000001);
    EXPECT_EQ("new", Settings::GetSettingSZ("vexo\\k", "", false));
    EXPECT_EQ(0, thePauses.load());
}

// A file that passes the checksum test but whose end marker is not a line of
// its own: the parse does not see it.
static std::string ImageWithHiddenMarker()
{
    std::string image = ImageOf({{"vexo\\k", "hidden"}});
    size_t marker = image.rfind("<eof>");
    image.resize(marker);
    image += "x<eof>";
    char line[16];
    snprintf(line, sizeof line, "\ncrc=%8.8X", static_cast<unsigned>(SettingsCrc32(image.data(), image.size())));
    return image + line;
}

TEST_F(SettingsStore, MapIsReplacedOnlyWhenTheEndMarkerWasSeen)
{
    const std::string hidden = ImageWithHiddenMarker();
    ASSERT_TRUE(TestSettingsBuffer(hidden.data(), hidden.size()));

    WriteSettings(path_, {{"vexo\\k", "good"}}, 6000000);
    ForceSettings(path_);
    ASSERT_EQ("good", Settings::GetSettingSZ("vexo\\k", "", false));
    WriteBytes(path_, hidden);
    SetMtime(path_, 6000001);
    EXPECT_EQ("good", Settings::GetSettingSZ("vexo\\k", "", false));
    EXPECT_EQ("6000000", lastReadTime);
    EXPECT_EQ(0, thePauses.load());

    // A client that never loaded retries, then gives up with the load message.
    ResetSettingsStoreForTest();
    ChildResult child = RunInChild([&]() {
        ForceSettings(path_);
        Settings::GetSettingSZ("vexo\\k", "", false);
    });
    EXPECT_EQ(0, child.exitStatus);
    EXPECT_EQ("***  abort, no valid settings found", child.out);
    EXPECT_EQ(21, child.pauses);
}

// The newest valid backup loses the least: names are tried in descending
// byte order, and an invalid one is passed over.
TEST_F(SettingsStore, DriverRecoversFromTheNewestValidBackup)
{
    gRunnningAsDriver = true;
    WriteBytes(optDir_ + "hxvexo.ini.bak.20120101", ImageOf({{"vexo\\k", "first"}}).substr(0, 2100));
    WriteSettings(optDir_ + "hxvexo.ini.bak.20120202", {{"vexo\\k", "second"}}, 7000000);
    WriteSettings(optDir_ + "hxvexo.ini.bak.20130303", {{"vexo\\k", "third"}}, 7000000);
    WriteBytes(optDir_ + "hxvexo.ini.bak.20140404", ImageOf({{"vexo\\k", "fourth"}}).substr(0, 2100));
    ASSERT_EQ(0, mkdir((optDir_ + "hxvexo.ini.bak.2099dir").c_str(), 0755));
    WriteBytes(path_, "damaged");
    chmod(path_.c_str(), 0640);
    ForceSettings(path_);

    EXPECT_EQ("third", Settings::GetSettingSZ("vexo\\k", "", false));
    EXPECT_EQ(ReadBytes(optDir_ + "hxvexo.ini.bak.20130303"), ReadBytes(path_));
    struct stat status;
    ASSERT_EQ(0, stat(path_.c_str(), &status));
    EXPECT_EQ(0640u, status.st_mode & 07777) << "the old file's mode is kept";
    EXPECT_NE(0, access((path_ + "~~~").c_str(), F_OK));
}

TEST_F(SettingsStore, DriverTestsTheMasterCopyBeforeUsingIt)
{
    gRunnningAsDriver = true;
    const std::string master = optDir_ + "hxvexo.ini.master";
    WriteBytes(master, "not a settings file");
    WriteSettings(optDir_ + "hxvexo.ini.bak.2014", {{"vexo\\k", "backup"}}, 7000000);
    ForceSettings(path_);
    EXPECT_EQ("backup", Settings::GetSettingSZ("vexo\\k", "", false)) << "invalid master skipped";

    WriteSettings(master, {{"vexo\\k", "master"}}, 7000000);
    WriteBytes(path_, "damaged again");
    Settings::SetDriverUpdateDone();
    EXPECT_EQ("master", Settings::GetSettingSZ("vexo\\k", "", false));
}

// A master copy that passes the file test but holds no end marker line is a
// file no load can use: installing it would end the driver after 22 loads.
// The backups are tried instead.
TEST_F(SettingsStore, DriverPassesOverAMasterCopyNoLoadCanUse)
{
    const std::string hidden = ImageWithHiddenMarker();
    ASSERT_TRUE(TestSettingsBuffer(hidden.data(), hidden.size()));
    WriteBytes(optDir_ + "hxvexo.ini.master", hidden);
    WriteSettings(optDir_ + "hxvexo.ini.bak.2016", {{"vexo\\k", "backup"}}, 7000000);
    WriteBytes(path_, "damaged");
    ChildResult child = RunInChild([&]() {
        gRunnningAsDriver = true;
        ForceSettings(path_);
        fputs(Settings::GetSettingSZ("vexo\\k", "", false).c_str(), stdout);
    });
    EXPECT_EQ(99, child.exitStatus);
    EXPECT_EQ("backup", child.out);
    EXPECT_EQ(0, child.pauses);
    EXPECT_EQ(ReadBytes(optDir_ + "hxvexo.ini.bak.2016"), ReadBytes(path_));
}

TEST_F(SettingsStore, DriverWithNothingToRecoverEnds)
{
    WriteBytes(optDir_ + "hxvexo.ini.bak.2015", "invalid");
    ChildResult child = RunInChild([&]() {
        gRunnningAsDriver = true;
        ForceSettings(path_);
        Settings::GetSettingSZ("vexo\\k", "", false);
    });
    EXPECT_EQ(0, child.exitStatus);
    EXPECT_EQ("*** hxvexowu abort, recover settings failed", child.out);
    EXPECT_EQ(0, child.pauses);
}

TEST_F(SettingsStore, FlushWritesOnlyWhenAllowed)
{
    WriteSettings(path_, {{"vexo\\k", "file"}}, 8000000);
    chmod(path_.c_str(), 0600);
    ForceSettings(path_);
    ASSERT_TRUE(Settings::SetSettingSZ("vexo\\k", "memory"));
    const std::string before = ReadBytes(path_);

    FlushSettings();
    EXPECT_EQ(before, ReadBytes(path_)) << "flush not allowed";

    gAllowFlushHack = true;
    FlushSettings();
    EXPECT_TRUE(TestFile(path_));
    EXPECT_EQ(ImageOf({{"vexo\\k", "memory"}}), ReadBytes(path_));
    struct stat status;
    ASSERT_EQ(0, stat(path_.c_str(), &status));
    EXPECT_EQ(0600u, status.st_mode & 07777);
    EXPECT_NE(0, access((path_ + "~~~").c_str(), F_OK));
}

void CrashNow() { _exit(7); }

TEST_F(SettingsStore, FlushCrashBeforeRenameLeavesTheOldFile)
{
    WriteSettings(path_, {{"vexo\\k", "old"}}, 8000000);
    const std::string old = ReadBytes(path_);
    ChildResult child = RunInChild([&]() {
        gAllowFlushHack = true;
        ForceSettings(path_);
        Settings::SetSettingSZ("vexo\\k", "new");
        SetSettingsBeforeRenameHookForTest(CrashNow);
        Settings::Flush();
    });
    EXPECT_EQ(7, child.exitStatus);
    EXPECT_EQ(old, ReadBytes(path_));
    EXPECT_TRUE(TestFile(path_));
    EXPECT_TRUE(TestFile(path_ + "~~~")) << "the crash came after the temporary was written";

    // The next flush replaces the leftover temporary file.
    gAllowFlushHack = true;
    ForceSettings(path_);
    ASSERT_TRUE(Settings::SetSettingSZ("vexo\\k", "newer"));
    Settings::Flush();
    EXPECT_EQ(ImageOf({{"vexo\\k", "newer"}}), ReadBytes(path_));
}

TEST_F(SettingsStore, FlushNeverFollowsALinkedTemporaryFile)
{
    WriteSettings(path_, {{"vexo\\k", "old"}}, 8000000);
    const std::string old = ReadBytes(path_);
    const std::string victim = root_ + "/victim";
    WriteBytes(victim, "precious");
    ASSERT_EQ(0, symlink(victim.c_str(), (path_ + "~~~").c_str()));
    gAllowFlushHack = true;
    ForceSettings(path_);
    ASSERT_TRUE(Settings::SetSettingSZ("vexo\\k", "new"));
    Settings::Flush();
    EXPECT_EQ("precious", ReadBytes(victim));
    EXPECT_EQ(old, ReadBytes(path_));
}

TEST_F(SettingsStore, UpgradeWithOneDevice)
{
    const SettingsMap current = {
        {"vexo\\global", "mine"},
        {"vexo\\primary monitor width", "0x00000400"},
        {"vexo\\parameters\\number of devices", "0x00000000"},
        {"vexo\\parameters\\1\\kept", "mine"},
    };
    WriteSettings(path_, current, 9000000);
    const std::string otherDir = root_ + "/other";
    ASSERT_EQ(0, mkdir(otherDir.c_str(), 0755));
    WriteSettings(otherDir + "/hxvexo.ini",
                  {
                      {"vexo\\global", "theirs"},
                      {"vexo\\only theirs", "global"},
                      {"vexo\\primary monitor width", "0x00000780"},
                      {"vexo\\parameters\\number of devices", "0x00000001"},
                      {"vexo\\parameters\\1\\kept", "theirs"},
                      {"vexo\\parameters\\1\\added", "theirs"},
                      {"vexo\\parameters\\1\\controllerbindkey", "usb:1"},
                      {"vexo\\parameters\\1\\rotate", "0x00000002"},
                      {"vexo\\parameters\\1\\toolbars\\1\\edge", "0x00000003"},
                      {"vexo\\parameters\\controller\\ts001\\id", "0x0000ABCD"},
                  },
                  9000050);
    ForceSettings(path_);
    gAllowFlushHack = true;
    ASSERT_EQ("mine", Settings::GetSettingSZ("vexo\\global", "", false));

    Settings::Upgrade(otherDir);
    EXPECT_EQ(path_, Path());
    EXPECT_FALSE(noreadhack);
    bool sawEnd = false;
    SettingsMap flushed;
    std::string bytes = ReadBytes(path_);
    ASSERT_TRUE(TestSettingsBuffer(bytes.data(), bytes.size()));
    sawEnd = ParseSettingsBuffer(bytes.data(), bytes.size(), &flushed);
    EXPECT_TRUE(sawEnd);
    const SettingsMap expected = {
        {"vexo\\global", "mine"},
        {"vexo\\primary monitor width", "0x00000780"},
        {"vexo\\parameters\\number of devices", "0x00000001"},
        {"vexo\\parameters\\1\\kept", "mine"},
        {"vexo\\parameters\\1\\added", "theirs"},
        {"vexo\\parameters\\1\\controllerbindkey", ""},
        {"vexo\\parameters\\1\\rotate", "0x00000000"},
        {"vexo\\parameters\\1\\toolbars\\1\\edge", "0x00000003"},
        {"zz\\padding", std::string(2048, 'p')},
    };
    EXPECT_EQ(expected, flushed);
    EXPECT_EQ("", Settings::GetSettingSZ("vexo\\parameters\\1\\controllerbindkey", "x", false));
    EXPECT_EQ("0x00000000", Settings::GetSettingSZ("vexo\\parameters\\1\\rotate", "", false));
}

TEST_F(SettingsStore, UpgradeFromAFolderWithoutValidFileChangesNothing)
{
    WriteSettings(path_, {{"vexo\\k", "mine"}}, 9000000);
    ForceSettings(path_);
    gAllowFlushHack = true;
    ASSERT_EQ("mine", Settings::GetSettingSZ("vexo\\k", "", false));
    const SettingsMap mapBefore = settings;
    const std::string fileBefore = ReadBytes(path_);

    const std::string otherDir = root_ + "/other";
    ASSERT_EQ(0, mkdir(otherDir.c_str(), 0755));
    Settings::Upgrade(otherDir); // no file at all
    WriteBytes(otherDir + "/hxvexo.ini", ImageOf({{"vexo\\parameters\\1\\x", "1"}}).substr(0, 2100));
    Settings::Upgrade(otherDir); // a truncated one

    EXPECT_EQ(mapBefore, settings);
    EXPECT_EQ(fileBefore, ReadBytes(path_));
    EXPECT_EQ("9000000", lastReadTime);
    EXPECT_EQ(path_, Path());
    EXPECT_EQ(0, thePauses.load());
}

// Upgrade in a client that has not read its own file yet: the merge goes
// into the current file's settings, not into an empty map; a current file
// that cannot be loaded changes nothing.
TEST_F(SettingsStore, UpgradeLoadsTheCurrentFileFirst)
{
    const std::string otherDir = root_ + "/other";
    ASSERT_EQ(0, mkdir(otherDir.c_str(), 0755));
    WriteSettings(otherDir + "/hxvexo.ini",
                  {{"vexo\\global", "theirs"},
                   {"vexo\\parameters\\number of devices", "0x00000002"},
                   {"vexo\\parameters\\2\\added", "theirs"}},
                  9100000);
    const SettingsMap current = {
        {"vexo\\global", "mine"},
        {"vexo\\parameters\\general", "mine"},
        {"vexo\\parameters\\number of devices", "0x00000000"},
    };
    gAllowFlushHack = true;
    ForceSettings(path_);

    WriteBytes(path_, ImageOf(current).substr(0, 2100));
    const std::string truncated = ReadBytes(path_);
    Settings::Upgrade(otherDir);
    EXPECT_EQ(truncated, ReadBytes(path_)) << "a current file that cannot be loaded";
    EXPECT_TRUE(settings.empty());
    unlink(path_.c_str());
    Settings::Upgrade(otherDir);
    EXPECT_NE(0, access(path_.c_str(), F_OK)) << "no current file at all";
    EXPECT_TRUE(settings.empty());
    EXPECT_EQ(0, thePauses.load());

    WriteSettings(path_, current, 9000000);
    Settings::Upgrade(otherDir);
    std::string bytes = ReadBytes(path_);
    ASSERT_TRUE(TestSettingsBuffer(bytes.data(), bytes.size()));
    SettingsMap flushed;
    ParseSettingsBuffer(bytes.data(), bytes.size(), &flushed);
    const SettingsMap expected = {
        {"vexo\\global", "mine"},
        {"vexo\\parameters\\general", "mine"},
        {"vexo\\parameters\\number of devices", "0x00000002"},
        {"vexo\\parameters\\2\\added", "theirs"},
        {"zz\\padding", std::string(2048, 'p')},
    };
    EXPECT_EQ(expected, flushed);
}

// Readers, writers and reloads on several threads at once (the sanitizer
// builds check the locking).
TEST_F(SettingsStore, ConcurrentAccessWhileTheFileChanges)
{
    WriteSettings(path_, {{"vexo\\k", "0x00000001"}}, 10000000);
    ForceSettings(path_);
    ASSERT_EQ(1UL, Settings::GetSettingDWORD("vexo\\k", 0, false));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t]() {
            while (!stop) {
                unsigned long v = Settings::GetSettingDWORD("vexo\\k", 0, false);
                EXPECT_TRUE(v >= 1 && v <= 100) << v;
                Settings::SetSettingDWORD("vexo\\parameters\\" + std::to_string(t) + "\\n", v);
            }
        });
    }
    for (int i = 2; i <= 30; ++i) {
        char value[16];
        snprintf(value, sizeof value, "0x%8.8X", i);
        WriteSettings(path_, {{"vexo\\k", value}}, 10000000 + i);
    }
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    Settings::SetDriverUpdateDone();
    EXPECT_EQ(30UL, Settings::GetSettingDWORD("vexo\\k", 0, false));
}

namespace {

// The file at `path` as another program writes it: replaced in place (same
// inode), its modification time set to `seconds` and `nanoseconds`.
void RewriteInPlace(const std::string& path, const SettingsMap& map, time_t seconds, long nanoseconds)
{
    WriteBytes(path, ImageOf(map));
    struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

const SettingsMap kPeerSettings = {{"vexo\\k", "theirs"}, {"vexo\\tool", "important"}};

std::string thePeerPath;
void PeerRewritesAtTheLastMoment()
{
    static int calls = 0;
    if (++calls == 1)
        RewriteInPlace(thePeerPath, kPeerSettings, 13000000, 500);
}

} // namespace

// A flush replaces only the very file the map was loaded from. Another
// program's rewrite within the same second, which the reload's stamp does
// not see, or at the last moment before the rename, is left in place (and
// the flush says so), never renamed over with settings that lack its own.
TEST_F(SettingsStore, FlushReplacesOnlyTheFileTheMapCameFrom)
{
    gAllowFlushHack = true;
    ForceSettings(path_);
    RewriteInPlace(path_, {{"vexo\\k", "old"}}, 13000000, 100);
    ASSERT_EQ("old", Settings::GetSettingSZ("vexo\\k", "", false));

    RewriteInPlace(path_, kPeerSettings, 13000000, 200);
    ASSERT_TRUE(Settings::SetSettingSZ("vexo\\k", "mine"));
    ASSERT_EQ("mine", Settings::GetSettingSZ("vexo\\k", "", false)) << "same second: no reload";
    EXPECT_FALSE(Settings::Flush());
    EXPECT_EQ(ImageOf(kPeerSettings), ReadBytes(path_));
    EXPECT_NE(0, access((path_ + "~~~").c_str(), F_OK));

    // Loaded again, the map stands for the file and replaces it; so does
    // every later flush of its own files.
    Settings::SetDriverUpdateDone();
    ASSERT_EQ("important", Settings::GetSettingSZ("vexo\\tool", "", false));
    ASSERT_TRUE(Settings::SetSettingSZ("vexo\\k", "mine"));
    EXPECT_TRUE(Settings::Flush());
    ASSERT_TRUE(Settings::SetSettingSZ("vexo\\k", "mine again"));
    EXPECT_TRUE(Settings::Flush());
    EXPECT_EQ(ImageOf({{"vexo\\k", "mine again"}, {"vexo\\tool", "important"}}), ReadBytes(path_));

    // The other program writes between the last test and the rename.
    thePeerPath = path_;
    SetSettingsBeforeRenameHookForTest(PeerRewritesAtTheLastMoment);
    ASSERT_TRUE(Settings::SetSettingSZ("vexo\\k", "late"));
    EXPECT_FALSE(Settings::Flush());
    EXPECT_EQ(ImageOf(kPeerSettings), ReadBytes(path_));
    EXPECT_NE(0, access((path_ + "~~~").c_str(), F_OK));
}

// A map loaded from a file that only the writer's own reading accepts (a
// name ending in "crc", a value holding "<eof>", as files written before
// the setters refused such settings may hold) is not flushed: the file
// would fail the reading every other program applies. The file stays as it
// is, and the flush says so.
TEST_F(SettingsStore, FlushNeverWritesAFileThePeersReject)
{
    const SettingsMap lookalikes[] = {
        {{"vexo\\lastcrc", "0x00000001"}},
        {{"vexo\\a", "x<eof>y"}},
        {{"vexo\\a", "crc=00000000"}},
        {{"vexo\\crc=x\\a", "1"}},
    };
    gAllowFlushHack = true;
    ForceSettings(path_);
    time_t stamp = 14000000;
    for (const SettingsMap& map : lookalikes) {
        SCOPED_TRACE(map.begin()->first + "=" + map.begin()->second);
        WriteSettings(path_, map, ++stamp);
        const std::string before = ReadBytes(path_);
        ASSERT_TRUE(TestSettingsBuffer(before.data(), before.size()));
        ASSERT_FALSE(validator::ValidByFirstOccurrence(before));
        ASSERT_EQ(map.begin()->second, Settings::GetSettingSZ(map.begin()->first, "", false));
        ASSERT_TRUE(Settings::SetSettingSZ("vexo\\other", "changed"));
        EXPECT_FALSE(Settings::Flush());
        EXPECT_EQ(before, ReadBytes(path_));
    }
    EXPECT_EQ(0, FlushedFileCount());
}

// Only the bytes the validity test covered, up to the end marker it used,
// are settings. A file rewritten in place without being cut short keeps the
// old file's tail after its checksum line; lines between "<eof>" and
// "crc=", or after the checksum line, lie outside the checksum as well.
TEST_F(SettingsStore, OnlyTheChecksummedBytesAreSettings)
{
    const SettingsMap oldMap = {
        {"vexo\\parameters\\number of devices", "0x00000003"},
        {"vexo\\parameters\\1\\controller type", "Serial"},
        {"vexo\\parameters\\2\\controller type", "Serial"},
        {"vexo\\parameters\\3\\controller type", "USB"},
        {"vexo\\parameters\\3\\rotate", "0x00000002"},
    };
    const SettingsMap newMap = {
        {"vexo\\parameters\\number of devices", "0x00000001"},
        {"vexo\\parameters\\1\\controller type", "Serial"},
    };
    const std::string oldImage = ImageOf(oldMap) + std::string(200, 'x') + "\n[vexo\\parameters]\n"
                                 "number of devices=0x00000003\n";
    const std::string newImage = ImageOf(newMap);
    ASSERT_LT(newImage.size(), oldImage.size());
    const std::string inPlace = newImage + oldImage.substr(newImage.size());
    const size_t marker = newImage.rfind("<eof>") + 5;
    const std::string between = newImage.substr(0, marker) +
                                "\n[vexo\\parameters\\3]\ncontroller type=USB\n" + newImage.substr(marker);
    struct Case {
        const char* what;
        std::string file;
    } cases[] = {
        {"rewritten in place without truncation", inPlace},
        {"lines between the end marker and the checksum line", between},
        {"a line end after the checksum line", newImage + "\n"},
        {"a setting line after the checksum line", newImage + "\n[vexo\\parameters]\nrotate=1\n"},
    };
    ForceSettings(path_);
    time_t stamp = 15000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(validator::ValidByFirstOccurrence(c.file));
        WriteBytes(path_, c.file);
        SetMtime(path_, ++stamp);
        EXPECT_EQ(1UL, Settings::GetSettingDWORD("vexo\\parameters\\number of devices", 0, false));
        EXPECT_EQ("none", Settings::GetSettingSZ("vexo\\parameters\\3\\controller type", "none", false));
        EXPECT_EQ("none", Settings::GetSettingSZ("vexo\\parameters\\crc", "none", false));
        EXPECT_EQ("none", Settings::GetSettingSZ("vexo\\parameters\\rotate", "none", false));
        EXPECT_EQ("none", Settings::GetSettingSZ("zz\\crc", "none", false));
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(myglobs::instance()->mapLock);
        SettingsMap expected = newMap;
        expected["zz\\padding"] = std::string(2048, 'p');
        EXPECT_EQ(expected, settings);
    }
}
