// Platform shims: recursive critical sections, ASCII string folding, file
// copy, temporary folder, threads and sleep.
#include "vexoip/linux.h"

#include <gtest/gtest.h>

#include "file_bytes.h"
#include "latin1_locale.h"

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
#include <utility>

namespace {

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
    Latin1Locale latin1;
    ASSERT_TRUE(latin1.Folds());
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

    WriteBytes(source, small);
    WriteBytes(target, large);
    EXPECT_EQ(1, CopyFileA(source.c_str(), target.c_str(), 0));
    EXPECT_EQ(small, ReadBytes(target));

    WriteBytes(source, odd);
    EXPECT_EQ(1, CopyFileA(source.c_str(), target.c_str(), 1));
    EXPECT_EQ(odd, ReadBytes(target));

    std::string fresh = dir.path + "/fresh";
    EXPECT_EQ(1, CopyFileA(source.c_str(), fresh.c_str(), 0));
    struct stat st;
    ASSERT_EQ(0, stat(fresh.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777 & ~0022u);
    EXPECT_EQ(odd, ReadBytes(fresh));
}

TEST(CopyFile, FailuresLoseNothing)
{
    TempDir dir;
    std::string source = dir.path + "/source";
    WriteBytes(source, "keep me");

    // Onto itself (directly and through a second name): still intact.
    EXPECT_EQ(1, CopyFileA(source.c_str(), source.c_str(), 0));
    EXPECT_EQ("keep me", ReadBytes(source));
    std::string hard = dir.path + "/hard";
    ASSERT_EQ(0, link(source.c_str(), hard.c_str()));
    EXPECT_EQ(1, CopyFileA(hard.c_str(), source.c_str(), 0));
    EXPECT_EQ("keep me", ReadBytes(source));

    // A missing source creates nothing.
    std::string none = dir.path + "/none", target = dir.path + "/target";
    EXPECT_EQ(0, CopyFileA(none.c_str(), target.c_str(), 0));
    EXPECT_NE(0, access(target.c_str(), F_OK));

    // A target that cannot be opened is reported.
    EXPECT_EQ(0, CopyFileA(source.c_str(), (dir.path + "/no/such/dir").c_str(), 0));

    // Named pipes in either place fail at once instead of waiting for a
    // peer, and a pipe as the source creates nothing.
    std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    EXPECT_EQ(0, CopyFileA(fifo.c_str(), target.c_str(), 0));
    EXPECT_NE(0, access(target.c_str(), F_OK));
    EXPECT_EQ(0, CopyFileA(source.c_str(), fifo.c_str(), 0));
    EXPECT_EQ(0, CopyFileA("/dev/zero", target.c_str(), 0));
    EXPECT_NE(0, access(target.c_str(), F_OK));

    // Short writes are failures, not successes: a full device, and a file
    // size limit that stops the copy part way (in a child process).
    EXPECT_EQ(0, CopyFileA(source.c_str(), "/dev/full", 0));
    std::string big = dir.path + "/big";
    WriteBytes(big, std::string(3000, 'b'));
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

// What lies in a folder others can write to is trusted by one rule; the
// owner rows need root, the rest run as anyone.
TEST(Trust, FoldersByLstat)
{
    TempDir dir;
    auto folder = [&](const char* name, mode_t mode) {
        std::string path = dir.path + "/" + name;
        EXPECT_EQ(0, mkdir(path.c_str(), 0700));
        EXPECT_EQ(0, chmod(path.c_str(), mode)); // not narrowed by the umask
        return path;
    };
    std::string plain = folder("plain", 0755), open = folder("open", 0777);
    std::string sticky = folder("sticky", 01777), group = folder("group", 0775);
    std::string link = dir.path + "/link";
    ASSERT_EQ(0, symlink(plain.c_str(), link.c_str()));
    std::string file = dir.path + "/file";
    WriteBytes(file, "x");

    // `private_`: the stricter rule of the lookups that take the first name
    // they find, where a sticky folder open to all will not do.
    struct Case { std::string path; bool trusted; bool private_; const char* what; };
    const Case cases[] = {
        {plain, true, true, "own folder, 0755"},
        {plain + "//", true, true, "trailing slashes"},
        {group, true, true, "writable by its group only"},
        {sticky, true, false, "writable by all but sticky"},
        {open, false, false, "writable by all, not sticky"},
        {link, false, false, "a link to a trusted folder"},
        {link + "/", false, false, "a link named with a trailing slash"},
        {file, false, false, "a file"},
        {dir.path + "/missing", false, false, "missing"},
        {"", false, false, "empty"},
        {"/", true, true, "the root folder"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.trusted, IsTrustedFolder(c.path.c_str())) << c.what;
        EXPECT_EQ(c.private_, IsPrivateFolder(c.path.c_str())) << c.what;
    }
    EXPECT_FALSE(IsTrustedFolder(nullptr));
    EXPECT_FALSE(IsPrivateFolder(nullptr));

    if (geteuid() == 0) {
        ASSERT_EQ(0, chown(plain.c_str(), 4242, 4242));
        EXPECT_FALSE(IsTrustedFolder(plain.c_str())) << "another user's folder";
        EXPECT_FALSE(IsPrivateFolder(plain.c_str())) << "another user's folder";
        ASSERT_EQ(0, chown(sticky.c_str(), 4242, 4242));
        EXPECT_FALSE(IsTrustedFolder(sticky.c_str())) << "another user's sticky folder";
    }
}

// The same rule for a folder opened by its name below an open folder: the
// opened folder is checked, a link is never followed.
TEST(Trust, PrivateFoldersOpenedBelowAnOpenFolder)
{
    TempDir dir;
    for (const auto& made : {std::make_pair("plain", 0755), std::make_pair("group", 0775),
                             std::make_pair("sticky", 01777), std::make_pair("open", 0777),
                             std::make_pair("others", 0757)}) {
        const std::string path = dir.path + "/" + made.first;
        ASSERT_EQ(0, mkdir(path.c_str(), 0700));
        ASSERT_EQ(0, chmod(path.c_str(), (mode_t)made.second));
    }
    ASSERT_EQ(0, symlink((dir.path + "/plain").c_str(), (dir.path + "/link").c_str()));
    WriteBytes(dir.path + "/file", "x");
    const int parent = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(parent, 0);
    struct Case { const char* name; bool opened; };
    const Case cases[] = {
        {"plain", true},   {"group", true},  {"sticky", false}, {"open", false},
        {"others", false}, {"link", false},  {"file", false},   {"missing", false},
        {"plain/", false}, {"", false},      {nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "null");
        const int fd = OpenPrivateFolderAt(parent, c.name);
        EXPECT_EQ(fd >= 0, c.opened);
        if (fd >= 0)
            close(fd);
    }
    if (geteuid() == 0) {
        ASSERT_EQ(0, chown((dir.path + "/plain").c_str(), 4242, 4242));
        EXPECT_EQ(OpenPrivateFolderAt(parent, "plain"), -1) << "another user's folder";
    }
    close(parent);
}

TEST(Trust, FilesByTheirDescriptor)
{
    TempDir dir;
    std::string file = dir.path + "/file";
    WriteBytes(file, "x");
    auto trustedWithMode = [&](mode_t mode) {
        EXPECT_EQ(0, chmod(file.c_str(), mode));
        int fd = open(file.c_str(), O_RDONLY);
        bool trusted = IsTrustedFile(fd);
        close(fd);
        return trusted;
    };
    EXPECT_TRUE(trustedWithMode(0644));
    EXPECT_TRUE(trustedWithMode(0664)) << "writable by its group only";
    EXPECT_FALSE(trustedWithMode(0666));
    EXPECT_FALSE(trustedWithMode(0602));

    // The descriptor decides, not the name: after the open, the name may
    // point elsewhere.
    EXPECT_EQ(0, chmod(file.c_str(), 0666));
    int fd = open(file.c_str(), O_RDONLY);
    std::string good = dir.path + "/good";
    WriteBytes(good, "y");
    ASSERT_EQ(0, rename(good.c_str(), file.c_str()));
    EXPECT_FALSE(IsTrustedFile(fd));
    close(fd);

    std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_FALSE(IsTrustedFile(fd)) << "a named pipe";
    close(fd);
    fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_FALSE(IsTrustedFile(fd)) << "a folder";
    close(fd);
    EXPECT_FALSE(IsTrustedFile(-1));

    if (geteuid() == 0) {
        ASSERT_EQ(0, chown(file.c_str(), 4242, 4242));
        EXPECT_FALSE(trustedWithMode(0644)) << "another user's file";
    }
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

// ---- named pipes ---------------------------------------------------------------

// The server side of pipe slots in a private folder: FIFOs made here, the
// request end read and the reply end written by the test itself. Replies are
// queued before the request is sent, so no server thread is needed.
class PipeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetPipeFolderForTest(dir.path.c_str());
        SetPipeTimeoutForTest(300);
    }
    void TearDown() override
    {
        for (int h = 0; h < PipeSlots; h++)
            CloseHandle(h);
        for (int& fd : serverFds)
            close(fd);
        SetPipeFolderForTest("/tmp");
        SetPipeTimeoutForTest(5000);
    }

    std::string Name(int n, const char* suffix = "") { return dir.path + "/vexopipe" + std::to_string(n) + suffix; }

    void MakeFifos(int n)
    {
        ASSERT_EQ(0, mkfifo(Name(n).c_str(), 0600));
        ASSERT_EQ(0, mkfifo(Name(n, "_B").c_str(), 0600));
    }

    // A server for slot n: reads requests from "_B" (opened before the
    // client, as a running server would be).
    int ServeRequests(int n)
    {
        int fd = open(Name(n, "_B").c_str(), O_RDONLY | O_NONBLOCK);
        serverFds.push_back(fd);
        return fd;
    }

    // After the client opened its read end, the server's reply end.
    int ReplyEnd(int n)
    {
        int fd = open(Name(n).c_str(), O_WRONLY | O_NONBLOCK);
        serverFds.push_back(fd);
        return fd;
    }

    static void QueueReply(int fd, const std::string& data, uint32_t count)
    {
        uint32_t header[3] = {0xAAAAAAAA, 0xBBBBBBBB, count};
        ASSERT_EQ(12, write(fd, header, 12));
        if (!data.empty()) {
            ASSERT_EQ((ssize_t)data.size(), write(fd, data.data(), data.size()));
        }
    }

    static std::string Drain(int fd)
    {
        std::string got;
        char chunk[256];
        for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
            got.append(chunk, (size_t)n);
        return got;
    }

    TempDir dir;
    std::vector<int> serverFds;
};

TEST_F(PipeTest, OpensTheFirstUsableSlot)
{
    EXPECT_EQ(-1, CreateFile()); // nothing there

    // Slot 0 is locked by another client; slot 1 is free.
    MakeFifos(0);
    MakeFifos(1);
    WriteBytes(Name(0, ".lck"), "");
    ServeRequests(0);
    ServeRequests(1);
    EXPECT_EQ(1, CreateFile());
    EXPECT_GE(inpipes[1], 0);
    EXPECT_LT(inpipes[0], 0);

    unlink(Name(0, ".lck").c_str());
    EXPECT_EQ(0, CreateFile());
    EXPECT_EQ(1, CloseHandle(1));
    EXPECT_LT(inpipes[1], 0);
    EXPECT_LT(outpipes[1], 0);
    EXPECT_EQ(1, CreateFile());
}

TEST_F(PipeTest, NeverMoreThanFiveSlots)
{
    for (int n = 0; n < 7; n++) {
        MakeFifos(n);
        ServeRequests(n);
    }
    for (int n = 0; n < PipeSlots; n++)
        EXPECT_EQ(n, CreateFile());
    EXPECT_EQ(-1, CreateFile());
    EXPECT_EQ(1, CloseHandle(-1));
    EXPECT_EQ(1, CloseHandle(5));
    EXPECT_EQ(1, CloseHandle(99));
    unsigned int got = 0;
    EXPECT_EQ(0, DeviceIoControl(5, 1, nullptr, 0, nullptr, 0, &got));
    EXPECT_EQ(0, DeviceIoControl(-1, 1, nullptr, 0, nullptr, 0, &got));
}

TEST_F(PipeTest, NoServerMeansNoHandleAndNoWait)
{
    MakeFifos(0); // nobody reads "_B"
    EXPECT_EQ(-1, CreateFile());
    EXPECT_LT(inpipes[0], 0);
    ServeRequests(0);
    EXPECT_EQ(0, CreateFile());
}

TEST_F(PipeTest, RefusesWhatIsNotOurOwnFifo)
{
    TempDir elsewhere;
    std::string real = elsewhere.path + "/fifo", realB = elsewhere.path + "/fifo_B";
    ASSERT_EQ(0, mkfifo(real.c_str(), 0600));
    ASSERT_EQ(0, mkfifo(realB.c_str(), 0600));
    int realServer = open(realB.c_str(), O_RDONLY | O_NONBLOCK);

    // A link planted where the read end should be.
    ASSERT_EQ(0, symlink(real.c_str(), Name(0).c_str()));
    ASSERT_EQ(0, symlink(realB.c_str(), Name(0, "_B").c_str()));
    // A plain file in slot 1.
    WriteBytes(Name(1), "");
    WriteBytes(Name(1, "_B"), "");
    // A FIFO of another user in slot 2 (only root can make one).
    MakeFifos(2);
    if (geteuid() == 0) {
        ASSERT_EQ(0, chown(Name(2).c_str(), 65534, 65534));
    } else {
        unlink(Name(2).c_str());
    }
    ServeRequests(2);
    EXPECT_EQ(-1, CreateFile());

    // A genuine read end whose write end is a planted link.
    MakeFifos(3);
    unlink(Name(3, "_B").c_str());
    ASSERT_EQ(0, symlink(realB.c_str(), Name(3, "_B").c_str()));
    EXPECT_EQ(-1, CreateFile());
    EXPECT_LT(inpipes[3], 0);
    close(realServer);
}

TEST_F(PipeTest, RequestAndReplyKeepInStep)
{
    MakeFifos(0);
    int requests = ServeRequests(0);
    ASSERT_EQ(0, CreateFile());
    int replies = ReplyEnd(0);
    ASSERT_GE(replies, 0);

    // Reply longer than the buffer: the rest is dropped.
    QueueReply(replies, "0123456789", 10);
    const char input[] = {1, 2, 3};
    char out[4] = {};
    unsigned int returned = 0;
    EXPECT_EQ(1, DeviceIoControl(0, 0x1B2400, input, 3, out, 4, &returned));
    EXPECT_EQ(10u, returned);
    EXPECT_EQ(std::string("0123"), std::string(out, 4));
    uint32_t header[3] = {0x1B2400, 3, 4};
    EXPECT_EQ(std::string((const char*)header, 12) + std::string(input, 3), Drain(requests));

    // No output buffer: every data byte is read and dropped.
    QueueReply(replies, "abc", 3);
    EXPECT_EQ(1, DeviceIoControl(0, 7, nullptr, 0, nullptr, 0, &returned));
    EXPECT_EQ(3u, returned);
    uint32_t bare[3] = {7, 0, 0};
    EXPECT_EQ(std::string((const char*)bare, 12), Drain(requests));

    // The next reply is read from its own start.
    QueueReply(replies, "xy", 2);
    char two[8] = {};
    EXPECT_EQ(1, DeviceIoControl(0, 8, nullptr, 0, two, sizeof two, &returned));
    EXPECT_EQ(2u, returned);
    EXPECT_STREQ("xy", two);

    // Input length without input bytes is refused before anything is sent.
    EXPECT_EQ(0, DeviceIoControl(0, 9, nullptr, 5, nullptr, 0, &returned));
    Drain(requests);
    EXPECT_EQ("", Drain(requests));
}

TEST_F(PipeTest, ShortOrMissingRepliesFailWithinTheLimit)
{
    MakeFifos(0);
    int requests = ServeRequests(0);
    ASSERT_EQ(0, CreateFile());
    int replies = ReplyEnd(0);
    unsigned int returned = 0;
    char out[16];

    // No reply at all: fails after the time limit, not never.
    EXPECT_EQ(0, DeviceIoControl(0, 1, nullptr, 0, out, sizeof out, &returned));
    // Header only, data promised but never sent.
    QueueReply(replies, "", 8);
    EXPECT_EQ(0, DeviceIoControl(0, 2, nullptr, 0, out, sizeof out, &returned));
    // A partial header, then the server goes away.
    ASSERT_EQ(5, write(replies, "12345", 5));
    close(replies);
    serverFds.pop_back();
    EXPECT_EQ(0, DeviceIoControl(0, 3, nullptr, 0, out, sizeof out, &returned));
    Drain(requests);

    // The server stops reading requests: the write fails, and SIGPIPE does
    // not end the process.
    close(requests);
    serverFds.erase(serverFds.begin());
    char big[100] = {};
    EXPECT_EQ(0, DeviceIoControl(0, 4, big, sizeof big, out, sizeof out, &returned));
}

// ---- registry tree --------------------------------------------------------------

TEST(Registry, ExportsTheTreeAsRegedit4)
{
    unsigned long soft = 0, k = 0, s1 = 0, s2 = 0, ab = 0, aB = 0, trailing = 0, empty = 0;
    ASSERT_EQ(0, MacXRegistryKey(&soft, "Soft"));
    EXPECT_EQ(0, AlRegSetValue(soft, "Count", 4, 26));
    ASSERT_EQ(0, AlRegCreateKey(soft, "K", &k, false));
    ASSERT_EQ(0, AlRegCreateKey(k, "S1", &s1, false));
    ASSERT_EQ(0, AlRegCreateKey(k, "S2", &s2, false));
    EXPECT_EQ(0, AlRegSetValue(k, "V1", 1, (unsigned long)"text"));
    EXPECT_EQ(0, AlRegSetValue(k, "V2", 4, 2));
    EXPECT_EQ(0, AlRegSetValue(s1, "inS1", 1, (unsigned long)"one"));
    EXPECT_EQ(0, AlRegSetValue(s2, "inS2", 4, 1));
    EXPECT_EQ(0, AlRegSetValue(s2, "INs2", 4, 2)); // same value, case ignored

    // Case-insensitive paths reach one node; a trailing backslash makes a
    // child with an empty name.
    ASSERT_EQ(0, AlRegCreateKey(0, "A\\b", &ab, false));
    ASSERT_EQ(0, AlRegCreateKey(0, "a\\B", &aB, false));
    EXPECT_EQ(ab, aB);
    EXPECT_EQ(0, AlRegSetValue(ab, "x", 1, (unsigned long)"y"));
    ASSERT_EQ(0, AlRegCreateKey(0, "A\\", &trailing, false));
    EXPECT_EQ("", std::string((const char*)((RegNode*)trailing)->m_Name));
    EXPECT_EQ(0, AlRegSetValue(trailing, "e", 4, 0));
    ASSERT_EQ(0, AlRegCreateKey(0, "Empty\\Key", &empty, false)); // no values: no lines

    TempDir dir;
    std::string path = dir.path + "/export.reg";
    EXPECT_EQ(0, SaveRegistry(path.c_str()));
    EXPECT_EQ("REGEDIT4\n"
              "[HKEY_LOCAL_MACHINE\\Soft]\n"
              "\"Count\"=dword:0000001a\n"
              "[HKEY_LOCAL_MACHINE\\Soft\\K\\S1]\n"
              "\"inS1\"=\"one\"\n"
              "[HKEY_LOCAL_MACHINE\\Soft\\K]\n"
              "\"V1\"=\"text\"\n"
              "\"V2\"=dword:00000002\n"
              "[HKEY_LOCAL_MACHINE\\Soft\\K\\S2]\n"
              "\"inS2\"=dword:00000002\n"
              "[A\\b]\n"
              "\"x\"=\"y\"\n"
              "[A\\]\n"
              "\"e\"=dword:00000000\n",
              ReadBytes(path));

    EXPECT_EQ(-1, SaveRegistry((dir.path + "/no/such/folder/x.reg").c_str()));
}

TEST(Registry, RefusesHandlesThatAreNotNodes)
{
    RegNode* root = &registry;
    RegNode* lastBefore = root->m_Child;
    while (lastBefore && lastBefore->m_Next)
        lastBefore = lastBefore->m_Next;

    int notANode = 0;
    RegNode lookalike; // right magic, but not part of the tree
    lookalike.m_Magic = 1;
    unsigned long out = 42;
    EXPECT_EQ(1, AlRegCreateKey((unsigned long)&notANode, "X", &out, false));
    EXPECT_EQ(1, AlRegCreateKey((unsigned long)&lookalike, "X", &out, false));
    EXPECT_EQ(1, AlRegSetValue((unsigned long)&notANode, "X", 4, 1));
    EXPECT_EQ(42ul, out);
    EXPECT_EQ(nullptr, lookalike.m_Child);

    RegNode* lastAfter = root->m_Child;
    while (lastAfter && lastAfter->m_Next)
        lastAfter = lastAfter->m_Next;
    EXPECT_EQ(lastBefore, lastAfter);

    // GetChild matches the value flag as well as the name.
    unsigned long key = 0, value = 0;
    ASSERT_EQ(0, AlRegCreateKey(0, "Flags", &key, false));
    EXPECT_EQ(0, AlRegSetValue(key, "n", 4, 5));
    RegNode* node = (RegNode*)key;
    EXPECT_NE(nullptr, GetChild(node, String("N"), true));
    EXPECT_EQ(nullptr, GetChild(node, String("N"), false));
    ASSERT_EQ(0, AlRegCreateKey(key, "n", &value, false)); // a key of the same name is another node
    EXPECT_NE((RegNode*)value, GetChild(node, String("n"), true));
}

} // namespace
