// Crash safety of the settings file: a child keeps changing settings and
// flushing them, and is killed with SIGKILL at random moments (seeded, so a
// failing run can be repeated). After every kill the file must pass TestFile
// and hold exactly the settings of the last flush the child reported or of
// the one it was in the middle of, and any temporary file left behind must be
// one that the next flush replaces.
#include "vexoip/settings.h"
#include "vexoip/settings2.h"

#include <gtest/gtest.h>

#include "settings_validator.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>

namespace {

const char kGenerationKey[] = "vexo\\crash test\\generation";
const int kPayloadKeys = 4;
const size_t kPayloadSize = 40000;   // a file of about 160 KB: kills land mid-write

std::string PayloadKey(int i) { return "vexo\\crash test\\payload " + std::to_string(i); }

// What every payload key holds in generation `generation`.
std::string PayloadFor(unsigned long generation, int i)
{
    std::string text = std::to_string(generation) + ":" + std::to_string(i) + ":";
    return text + std::string(kPayloadSize - text.size(), char('a' + (generation + i) % 26));
}

std::string ImageOf(unsigned long generation)
{
    SettingsMap map;
    map[kGenerationKey] = std::to_string(generation);
    for (int i = 0; i < kPayloadKeys; ++i)
        map[PayloadKey(i)] = PayloadFor(generation, i);
    return FormatSettingsFile(map);
}

void NoPause() {}

// The child: starts from whatever the file holds, then flushes generation
// after generation, reporting each one on `report` once Flush has returned.
// Ends by itself after a few seconds in case nobody kills it.
[[noreturn]] void FlushForever(const std::string& folder, int report, int flushes)
{
    ResetSettingsStoreForTest();
    SetSettingsFoldersForTest(folder + "/", folder + "/");
    SetSettingsPauseForTest(&NoPause);
    Settings::SetSettingPath(folder);
    gAllowFlushHack = true;
    unsigned long generation =
        strtoul(Settings::GetSettingSZ(kGenerationKey, "0", false).c_str(), nullptr, 10);
    time_t stop = time(nullptr) + 10;
    for (int done = 0; flushes < 0 || done < flushes; ++done) {
        if (time(nullptr) > stop)
            _exit(3);
        ++generation;
        for (int i = 0; i < kPayloadKeys; ++i)
            Settings::SetSettingSZ(PayloadKey(i), PayloadFor(generation, i));
        Settings::SetSettingSZ(kGenerationKey, std::to_string(generation));
        Settings::Flush();
        uint32_t word = static_cast<uint32_t>(generation);
        if (write(report, &word, sizeof word) != sizeof word)
            _exit(4);
    }
    _exit(0);
}

bool ReadFile(const std::string& path, std::string* bytes)
{
    return ReadWholeFile(path, bytes);
}

class CrashSafetyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vexo-crash-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        path = folder + "/hxvexo.ini";
        std::string image = ImageOf(0);
        FILE* file = fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(fwrite(image.data(), 1, image.size(), file), image.size());
        ASSERT_EQ(fclose(file), 0);
    }

    void TearDown() override
    {
        std::string command = "rm -rf '" + folder + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }

    // Runs one child; with `killAfterUs` >= 0 kills it then. Returns the last
    // generation it reported (or `start` when none) and its wait status.
    void RunChild(long killAfterUs, int flushes, unsigned long start, unsigned long* last,
                  int* status)
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            FlushForever(folder, fds[1], flushes);
        }
        close(fds[1]);
        if (killAfterUs >= 0) {
            usleep(static_cast<useconds_t>(killAfterUs));
            kill(pid, SIGKILL);
        }
        ASSERT_EQ(waitpid(pid, status, 0), pid);
        *last = start;
        uint32_t word;
        while (read(fds[0], &word, sizeof word) == sizeof word)
            *last = word;
        close(fds[0]);
    }

    std::string folder;
    std::string path;
};

TEST_F(CrashSafetyTest, KilledFlushLeavesOldOrNewValidFile)
{
    const int kKills = 200;
    const unsigned seed = 20261216;
    std::mt19937 random(seed);
    // Child start-up plus a few flushes; the moments fall anywhere in it.
    std::uniform_int_distribution<long> delayUs(0, 60000);

    unsigned long onDisk = 0;
    int sawNew = 0, sawOld = 0, leftTemp = 0, midFlushKills = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        unsigned long reported = 0;
        int status = 0;
        RunChild(delayUs(random), -1, onDisk, &reported, &status);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "kill " << kill << ": the child ended on its own, status " << status;

        SCOPED_TRACE("kill " + std::to_string(kill) + " (seed " + std::to_string(seed) + ")");
        ASSERT_TRUE(TestFile(path)) << "the settings file is not valid";
        std::string bytes;
        ASSERT_TRUE(ReadFile(path, &bytes));
        ASSERT_TRUE(validator::ValidByFirstOccurrence(bytes)) << "a file the other programs reject";
        SettingsMap map;
        ParseSettingsBuffer(bytes.data(), bytes.size(), &map);
        unsigned long found = strtoul(map[kGenerationKey].c_str(), nullptr, 10);
        ASSERT_TRUE(found == reported || found == reported + 1)
            << "file holds generation " << found << ", last flush reported " << reported;
        for (int i = 0; i < kPayloadKeys; ++i)
            ASSERT_EQ(map[PayloadKey(i)], PayloadFor(found, i)) << "payload " << i << " is mixed";
        ASSERT_EQ(bytes, ImageOf(found)) << "the file is not the image of one generation";
        if (found == reported + 1)
            ++sawNew;
        else
            ++sawOld;

        struct stat temp;
        if (lstat((path + "~~~").c_str(), &temp) == 0) {
            ++leftTemp;
            EXPECT_TRUE(S_ISREG(temp.st_mode)) << "a temporary that is no plain file";
        }
        if (found != reported || lstat((path + "~~~").c_str(), &temp) == 0)
            ++midFlushKills;
        onDisk = found;
    }

    // The next flush replaces whatever temporary the last kill left.
    unsigned long reported = 0;
    int status = 0;
    RunChild(-1, 1, onDisk, &reported, &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    ASSERT_EQ(reported, onDisk + 1);
    ASSERT_TRUE(TestFile(path));
    std::string bytes;
    ASSERT_TRUE(ReadFile(path, &bytes));
    EXPECT_TRUE(validator::ValidByFirstOccurrence(bytes));
    EXPECT_EQ(bytes, ImageOf(onDisk + 1));
    struct stat temp;
    EXPECT_NE(lstat((path + "~~~").c_str(), &temp), 0) << "a finished flush left its temporary";

    printf("crash safety: %d kills (seed %u), %lu flushes reached the file; after a kill the "
           "file held the last reported flush %d times and the one in progress %d times; "
           "%d kills left a temporary file; %d kills fell inside a flush\n",
           kKills, seed, onDisk + 1, sawOld, sawNew, leftTemp, midFlushKills);
}

} // namespace
