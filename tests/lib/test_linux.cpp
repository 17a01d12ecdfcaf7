// Platform shims: recursive critical sections, ASCII string folding, file
// copy, temporary folder, threads and sleep.
#include "linux.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/vexo-linux-test-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { (void)!system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

TEST(CriticalSection, IsRecursive)
{
    CRITICAL_SECTION cs;
    ASSERT_EQ(0, InitializeCriticalSection(&cs));
    EXPECT_EQ(0, EnterCriticalSection(&cs));
    EXPECT_EQ(0, EnterCriticalSection(&cs));
    EXPECT_EQ(0, LeaveCriticalSection(&cs));
    EXPECT_EQ(0, LeaveCriticalSection(&cs));
    EXPECT_EQ(0, DeleteCriticalSection(&cs));
}

TEST(Strings, FoldOnlyAsciiLetters)
{
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"ABC", "abc", 0}, {"a", "B", -1}, {"B", "a", 1},   {"", "", 0},
        {"ab", "abc", -1}, {"abc", "ab", 1}, {"z", "\x80", -1}, {"\xC0", "\xE0", -1},
        {"[", "a", -1},    {"@", "A", -1},
    };
    for (auto& c : cases) {
        int r = stricmp(c.a, c.b);
        EXPECT_EQ(c.sign, (r > 0) - (r < 0)) << c.a << " vs " << c.b;
    }
    char lower[] = "MiXeD 1-Z\xC0";
    EXPECT_EQ(lower, strlwr(lower));
    EXPECT_STREQ("mixed 1-z\xC0", lower);
    char upper[] = "MiXeD 1-z\xE0{";
    EXPECT_EQ(upper, strupr(upper));
    EXPECT_STREQ("MIXED 1-Z\xE0{", upper);

    const uint32_t empty[] = {0};
    const uint32_t three[] = {0x41, 0x10000, 0xFFFFFFFF, 0};
    EXPECT_EQ(0u, wcslen(empty));
    EXPECT_EQ(3u, wcslen(three));
}

TEST(TempPath, IsABoundedCopyOfTmp)
{
    char big[64];
    memset(big, 'x', sizeof big);
    EXPECT_EQ(1, GetTempPathA(sizeof big, big));
    EXPECT_STREQ("/tmp", big);
    for (size_t i = 4; i < sizeof big; i++)
        EXPECT_EQ(0, big[i]) << i;

    char exact[6];
    memset(exact, 'x', sizeof exact);
    GetTempPathA(4, exact);
    EXPECT_EQ(0, memcmp(exact, "/tmpxx", 6));
    memset(exact, 'x', sizeof exact);
    GetTempPathA(2, exact);
    EXPECT_EQ(0, memcmp(exact, "/txxxx", 6));
}

TEST(CopyFile, TargetEndsWithExactlyTheSourceBytes)
{
    TempDir dir;
    std::string source = dir.path + "/source", target = dir.path + "/target";
    std::string small(100, 's'), large(1000, 'L');
    // Crosses the 512-byte chunk boundary and holds NUL bytes.
    std::string odd(1537, '\0');
    for (size_t i = 0; i < odd.size(); i++)
        odd[i] = (char)(i * 7);

    WriteFile(source, small);
    WriteFile(target, large);
    EXPECT_EQ(1, CopyFileA(source.c_str(), target.c_str(), 0));
    EXPECT_EQ(small, ReadFile(target));

    WriteFile(source, odd);
    EXPECT_EQ(1, CopyFileA(source.c_str(), target.c_str(), 1));
    EXPECT_EQ(odd, ReadFile(target));

    std::string fresh = dir.path + "/fresh";
    EXPECT_EQ(1, CopyFileA(source.c_str(), fresh.c_str(), 0));
    struct stat st;
    ASSERT_EQ(0, stat(fresh.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777 & ~0022u);
    EXPECT_EQ(odd, ReadFile(fresh));
}

TEST(CopyFile, FailuresLoseNothing)
{
    TempDir dir;
    std::string source = dir.path + "/source";
    WriteFile(source, "keep me");

    // Onto itself (directly and through a second name): still intact.
    EXPECT_EQ(1, CopyFileA(source.c_str(), source.c_str(), 0));
    EXPECT_EQ("keep me", ReadFile(source));
    std::string hard = dir.path + "/hard";
    ASSERT_EQ(0, link(source.c_str(), hard.c_str()));
    EXPECT_EQ(1, CopyFileA(hard.c_str(), source.c_str(), 0));
    EXPECT_EQ("keep me", ReadFile(source));

    // A missing source creates nothing.
    std::string none = dir.path + "/none", target = dir.path + "/target";
    EXPECT_EQ(0, CopyFileA(none.c_str(), target.c_str(), 0));
    EXPECT_NE(0, access(target.c_str(), F_OK));

    // A target that cannot be opened is reported.
    EXPECT_EQ(0, CopyFileA(source.c_str(), (dir.path + "/no/such/dir").c_str(), 0));

    // Short writes are failures, not successes: a full device, and a file
    // size limit that stops the copy part way (in a child process).
    EXPECT_EQ(0, CopyFileA(source.c_str(), "/dev/full", 0));
    std::string big = dir.path + "/big";
    WriteFile(big, std::string(3000, 'b'));
    pid_t child = fork();
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(CopyFileA(big.c_str(), target.c_str(), 0) == 0 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

void* SetFlag(void* arg)
{
    *(int*)arg = 1;
    return arg;
}

TEST(Threads, CreateThreadRunsTheRoutine)
{
    int flag = 0;
    unsigned long id = HxApi_CreateThread(nullptr, 0, SetFlag, &flag);
    ASSERT_NE(0ul, id);
    void* result = nullptr;
    ASSERT_EQ(0, pthread_join((pthread_t)id, &result));
    EXPECT_EQ(1, flag);
    EXPECT_EQ(&flag, result);
    EXPECT_EQ(0ul, HxApi_CreateThread(nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(1, SetThreadPriority(0));
}

TEST(Threads, SetupModeAndSleep)
{
    EXPECT_FALSE(theSetupMode);
    SetSetupMode();
    EXPECT_TRUE(theSetupMode);
    theSetupMode = false;

    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    EXPECT_EQ(0, OurSleep(20000));
    clock_gettime(CLOCK_MONOTONIC, &b);
    long long us = (b.tv_sec - a.tv_sec) * 1000000LL + (b.tv_nsec - a.tv_nsec) / 1000;
    EXPECT_GE(us, 20000);
    EXPECT_EQ(0, OurSleep(0));
}

} // namespace
