// API lifecycle and the small accessors: open and close against the
// stand-in daemon, the unhealthy path, and the copy limits of the accessors.
#include "live_api.h"

#include <future>
#include <functional>

using live::Daemon;
using live::LastRequestIndex;

// Registering through a static initializer adds the environment before any test runs; gtest owns
// the pointer from then on.
static auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new live::Environment);

namespace {

// Runs `f` and returns what it printed on standard output.
std::string Printed(const std::function<void()>& f)
{
    // Flushing first keeps output buffered before the capture out of the captured text.
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    f();
    // Whatever `f` left in the stdio buffer must reach standard output before the capture is read,
    // or it would be missing from the result.
    fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Polls until the driver's open state equals `open`, for up to `ms` milliseconds, and returns
// whether that happened.
bool WaitOpen(bool open, int ms = 10000)
{
    return live::Eventually([&] { return (CIOCtl::IsDriverOpen() != 0) == open; }, ms);
}

}  // namespace

TEST(Lifecycle, OpenWhenAlreadyOpenSendsNothing)
{
    ASSERT_EQ(HxApiIsApiActive(), 1);
    // Waiting until the daemon has nothing outgoing keeps in-flight traffic from changing the
    // count taken next.
    ASSERT_TRUE(Daemon().waitForOutgoingIdle(5000));
    size_t before = Daemon().requestCount();
    EXPECT_EQ(HxApiOpen(), 1);
    EXPECT_EQ(HxApiOpen(), 1);
    // Gives any request sent by the two opens time to reach the daemon before the count is
    // compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Daemon().requestCount(), before);
}

TEST(Lifecycle, OpenCloseOpenLeavesNoThreadOrDescriptorBehind)
{
    HxApiClose();
    ASSERT_FALSE(CIOCtl::IsDriverOpen());
    ASSERT_TRUE(Daemon().waitUntil([] { return !Daemon().connected(); }, 5000));
    // Thread and descriptor counts are taken with the API closed and the daemon disconnected, so
    // each round must return to this baseline.
    int threads = live::CountEntries("/proc/self/task");
    int descriptors = live::CountEntries("/proc/self/fd");

    for (int round = 0; round < 3; ++round) {
        // The index before this round's open bounds the search in waitForCode, so only a request
        // from this round can match.
        uint64_t before = LastRequestIndex();
        ASSERT_EQ(HxApiOpen(), 1) << "round " << round;
        // Each open sends its open request once.
        vexosim::RequestLogEntry open;
        EXPECT_TRUE(Daemon().waitForCode(live::kOpenCode, 5000, before, &open));
        HxApiClose();
        EXPECT_FALSE(CIOCtl::IsDriverOpen());
        ASSERT_TRUE(Daemon().waitUntil([] { return !Daemon().connected(); }, 5000));
    }
    // Threads and descriptors may be released shortly after the close returns, so the counts are
    // polled rather than read once.
    EXPECT_TRUE(live::Eventually([&] { return live::CountEntries("/proc/self/task") == threads; }))
        << live::CountEntries("/proc/self/task") << " threads, " << threads << " before";
    EXPECT_TRUE(live::Eventually([&] { return live::CountEntries("/proc/self/fd") == descriptors; }))
        << live::CountEntries("/proc/self/fd") << " descriptors, " << descriptors << " before";

    // Later tests start from an open API.
    ASSERT_EQ(HxApiOpen(), 1);
}

TEST(Lifecycle, CloseWhileTheDaemonIsUnreachableReturnsPromptly)
{
    ASSERT_EQ(HxApiOpen(), 1);
    Daemon().closeListener();
    Daemon().dropConnection();
    ASSERT_TRUE(WaitOpen(false));

    // Running the close on its own thread lets a hang show as a missed 3 s wait instead of a stuck
    // test.
    auto closed = std::async(std::launch::async, [] { HxApiClose(); });
    EXPECT_EQ(closed.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    // The close must have finished before the driver state is checked.
    closed.wait();
    EXPECT_FALSE(CIOCtl::IsDriverOpen());

    // Restores the listener so the reopen, and later tests, can reach the daemon.
    ASSERT_TRUE(Daemon().reopenListener());
    ASSERT_EQ(HxApiOpen(), 1);
}

TEST(Lifecycle, AnUnhealthySettingsFileKeepsTheApiClosedAtEveryTraceLevel)
{
    HxApiClose();
    const std::string file = live::Environment::folder() + "/hxvexo.ini";
    live::WriteFile(file, "not a settings file\n");
    size_t requests = Daemon().requestCount();
    for (int level : {0, 1, 2}) {
        HxApiSetApiTraceLevel(level);
        // Init with the folder still returns 1 with the bad file; only InitEx and Open report it.
        EXPECT_EQ(HxApiInit(live::Environment::folder().c_str()), 1);
        std::string out = Printed([] { EXPECT_EQ(HxApiInitEx(nullptr), 0); });
        EXPECT_TRUE(Contains(out, "HxApiInitEx - !healthy\n")) << "level " << level << ": " << out;
        out = Printed([] { EXPECT_EQ(HxApiOpen(), 0); });
        EXPECT_TRUE(Contains(out, "HxApiOpen - !healthy\n")) << "level " << level << ": " << out;
        // The "called" line is traced only when the level is above 0; "!healthy" is printed at
        // every level.
        EXPECT_EQ(Contains(out, "HxApiOpen - called\n"), level > 0) << out;
    }
    HxApiSetApiTraceLevel(0);
    EXPECT_FALSE(CIOCtl::IsDriverOpen());
    EXPECT_EQ(Daemon().requestCount(), requests);

    // Puts back a valid settings file so InitEx and Open succeed again for later tests.
    live::WriteFile(file, FormatSettingsFile(live::TestSettings()));
    EXPECT_EQ(HxApiInitEx(nullptr), 1);
    ASSERT_EQ(HxApiOpen(), 1);
}

TEST(Lifecycle, OpenAndCloseTraceTheirSteps)
{
    HxApiSetApiTraceLevel(1);
    std::string out = Printed([] { HxApiClose(); });
    EXPECT_EQ(out, "HxApiClose called\nHxApiTerminate - Complete\n");
    out = Printed([] { EXPECT_EQ(HxApiOpen(), 1); });
    // Tracing is switched off before the checks, so a failing check does not leave it on.
    HxApiSetApiTraceLevel(0);
    EXPECT_TRUE(Contains(out, "HxApiIsApiActive - returns 0x0\n")) << out;
    EXPECT_TRUE(Contains(out, "HxApiOpen - called\n")) << out;
    EXPECT_TRUE(Contains(out, "HxApiOpen - OK\n")) << out;
}

TEST(Lifecycle, FlagsAndLinkState)
{
    ASSERT_EQ(HxApiOpen(), 1);
    EXPECT_EQ(HxApiIsDriverConnected(), 1);
    EXPECT_EQ(HxApiFlushPendingRequests(), 1);
    EXPECT_EQ(HxApiSettingsCacheDirty(), 0);
    EXPECT_EQ(HxApiGetShowBootLoaders(), 0);
    HxApiSetShowBootLoaders(7);
    // Any nonzero value reads back as 1: 7 gives 1.
    EXPECT_EQ(HxApiGetShowBootLoaders(), 1);
    HxApiSetShowBootLoaders(0);
    EXPECT_EQ(HxApiGetShowBootLoaders(), 0);
    for (auto answer : {IsNTRunning, IsW98Running, IsW95Running, IsW2KRunning, IsVistaRunning,
                        IsWin7Running, IsW2008Running, IsWin8Running, IsWDMRunning, IsWindows64Bit,
                        IsXPRunning, IsNT4Running})
        EXPECT_EQ(answer(), 0);
}

// ---- copy limits -----------------------------------------------------------

namespace {

// Each buffer is filled with this byte; finding it right after the expected bytes shows nothing
// was written past them.
constexpr char kCanary = '\x5A';

struct CopyCase {
    const char* what;
    std::function<void(char*)> call;
    std::string expected;  // the bytes written from the start of the buffer
};

}  // namespace

TEST(Lifecycle, SmallAccessorsWriteExactlyTheirBytes)
{
    const std::string ports = "COM1\nCOM2\nCOM3\nCOM4\nCOM5\nCOM6\nCOM7\nCOM8\nCOM9";
    // Sets the text the last-error cases copy; it is cleared again after the loop.
    SetLastErrorText("Timed out waiting for response");  // 30 characters
    const std::string error = "Timed out waiting for response";
    using std::string;
    // The nine names with eight newlines make 44 characters. A size of 44 writes nothing, while 45
    // fits the names and their terminator. The settings path likewise needs 15: 14 characters plus
    // NUL. The last error copies without a terminator up to its 30 characters, then pads: 40 gives
    // 30 characters and 10 NULs.
    CopyCase cases[] = {
        {"settings path, 14", [](char* b) { HxApiDefaultSettingsPath(b, 14); }, ""},
        {"settings path, 15", [](char* b) { HxApiDefaultSettingsPath(b, 15); },
         string("/opt/hxvexolx/\0", 15)},
        {"com ports, 44", [](char* b) { EXPECT_EQ(HxApiGetComPortNames(b, 44), 1); }, ""},
        {"com ports, 45", [](char* b) { EXPECT_EQ(HxApiGetComPortNames(b, 45), 1); },
         ports + string(1, '\0')},
        {"driver build", [](char* b) { EXPECT_EQ(HxApiGetDriverBuild(b), 1); },
         string("05.01.1417\0", 11)},
        {"api version", [](char* b) { EXPECT_EQ(HxApiGetApiVersion(b), 1); },
         string("05.01.1417\0", 11)},
        {"last error, 10", [](char* b) { EXPECT_EQ(HxApiGetLastError(b, 10), b); },
         error.substr(0, 10)},
        {"last error, 30", [](char* b) { HxApiGetLastError(b, 30); }, error},
        {"last error, 40", [](char* b) { HxApiGetLastError(b, 40); }, error + string(10, '\0')},
        {"last error, 0", [](char* b) { HxApiGetLastError(b, 0); }, ""},
        {"last error, -1", [](char* b) { HxApiGetLastError(b, -1); }, ""},
        {"wide to narrow",
         [](char* b) {
             // Each character keeps only its low byte: 0x141 becomes 'A' and 0x100 becomes 0,
             // which ends the copy before 'q'.
             const wchar_t wide[] = {L'a', 0x141, L'z', 0x100, L'q'};
             _W2T(b, wide);
         },
         string("aAz\0", 4)},
    };
    for (const CopyCase& c : cases) {
        // A fresh buffer per case, so one case's writes cannot hide another's.
        char buffer[128];
        memset(buffer, kCanary, sizeof buffer);
        c.call(buffer);
        EXPECT_EQ(string(buffer, c.expected.size()), c.expected) << c.what;
        EXPECT_EQ(buffer[c.expected.size()], kCanary) << c.what;
    }
    SetLastErrorText("");

    wchar_t wide[8];
    wmemset(wide, 0x5A5A, 8);
    // The byte 0xE9 goes through a signed char, so it widens to 0xFFFFFFE9. The terminator lands
    // in element 2, and element 3 keeps its fill value.
    _T2W(wide, "a\xE9");
    EXPECT_EQ((uint32_t)wide[0], 0x61u);
    EXPECT_EQ((uint32_t)wide[1], 0xFFFFFFE9u);  // sign-extended
    EXPECT_EQ((uint32_t)wide[2], 0u);
    EXPECT_EQ((uint32_t)wide[3], 0x5A5Au);
}
