// The link and the request engine when the platform misbehaves: the wall
// clock stepped by an hour, writes that fail, a socket number beyond what a
// select reactor can watch, a descriptor that refuses non-blocking mode.
//
// This executable replaces the C library's clock_gettime, gettimeofday and
// sendmsg with its own (every caller in the process, ACE's too, reaches
// these first). The clock functions shift this process's view of the wall
// clock by gWallShiftSec, which the kernel's own timed waits do not see: a
// wait on a wall-clock deadline then lasts the shift too long or ends at
// once, as after a real step of the system clock, while nothing outside the
// process is touched. sendmsg fails one chosen write of the link.
#include "link_fixture.h"

#include "vexoip/ReadData.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>

#include <atomic>
#include <regex>
#include <string>

using namespace linktest;

namespace {

std::atomic<long long> gWallShiftSec{0};

// -1: no write fails. Otherwise the write of the link that fails: 0 is the
// next DATA_INIT header, 1 the write after it, and so on (once).
std::atomic<int> gFailWriteAfterInit{-1};
std::atomic<int> gWritesSinceInit{-1};

bool IsDataInitHeader(const msghdr* message)
{
    return message->msg_iovlen == 1 && message->msg_iov[0].iov_len == 7 &&
           static_cast<const unsigned char*>(message->msg_iov[0].iov_base)[0] == DATA_INIT;
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec* time)
{
    int result = static_cast<int>(syscall(SYS_clock_gettime, clock, time));
    if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE))
        time->tv_sec += gWallShiftSec.load(std::memory_order_relaxed);
    return result;
}

extern "C" int gettimeofday(struct timeval* value, void*)
{
    timespec now;
    int result = clock_gettime(CLOCK_REALTIME, &now);
    if (result == 0) {
        value->tv_sec = now.tv_sec;
        value->tv_usec = now.tv_nsec / 1000;
    }
    return result;
}

extern "C" ssize_t sendmsg(int fd, const struct msghdr* message, int flags)
{
    int target = gFailWriteAfterInit.load();
    if (target >= 0) {
        int seen = gWritesSinceInit.load();
        if (seen >= 0)
            ++seen;
        else if (IsDataInitHeader(message))
            seen = 0;
        gWritesSinceInit = seen;
        if (seen == target) {
            gWritesSinceInit = -1;
            gFailWriteAfterInit = -1;
            errno = EPIPE;
            return -1;
        }
    }
    return syscall(SYS_sendmsg, fd, message, flags);
}

namespace {

class SteppedClockTest : public LinkTest {
protected:
    void TearDown() override
    {
        gWallShiftSec = 0;
        LinkTest::TearDown();
    }
};

TEST_F(SteppedClockTest, ReplyDeadlineRunsItsOwnLength)
{
    gLinkTiming.replyDeadlineUs = 500000;
    Open();
    ASSERT_TRUE(daemon.waitForOutgoingIdle(3000));

    // The wall clock an hour ahead of the kernel's, as right after it was
    // stepped back: a wall-clock deadline would lie an hour away.
    gWallShiftSec = 3600;
    daemon.injectFault(Fault::DelayReply, kCodeA, 2000);
    auto start = Clock::now();
    Answer late = Ask(kCodeA);
    EXPECT_FALSE(late.ok) << "the deadline waited for the reply two seconds later";
    EXPECT_LT(MsSince(start), 1500);
    ASSERT_TRUE(WaitLinkUp());
    ASSERT_TRUE(daemon.waitForOutgoingIdle(5000));   // the late reply, discarded

    // An hour behind, as right after it was stepped forward: a wall-clock
    // deadline would be over before the wait began.
    gWallShiftSec = -3600;
    daemon.injectFault(Fault::DelayReply, kCodeB, 150);
    Answer b = Ask(kCodeB);
    EXPECT_TRUE(b.ok) << "the deadline ended before the reply 150 ms later";
    EXPECT_EQ(b.code(), kCodeB);
}

TEST_F(SteppedClockTest, LinkTimersRunAfterTheWallClockWasSteppedBack)
{
    Open();
    ASSERT_TRUE(daemon.waitForOutgoingIdle(3000));
    // A link that is down, with its reconnect timer and its tick pending...
    daemon.closeListener();
    daemon.dropConnection();
    ASSERT_TRUE(WaitUntil([] { return !CIOCtl::IsDriverOpen(); }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // ...when the wall clock goes back an hour.
    gWallShiftSec = -3600;
    ASSERT_TRUE(daemon.reopenListener());
    EXPECT_TRUE(WaitLinkUp(3000)) << "the reconnect timer waits for the wall clock";

    // The tick still counts the ticks without an acknowledgement: after 21
    // the link is dropped and the lost frame sent again.
    ASSERT_TRUE(daemon.waitForOutgoingIdle(3000));
    daemon.injectFault(Fault::LoseRequest, kCodeA);
    auto start = Clock::now();
    Answer a = Ask(kCodeA);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.code(), kCodeA);
    EXPECT_LT(MsSince(start), 2000);
}

TEST_F(SteppedClockTest, OpenAndCloseWaitsRunTheirOwnLength)
{
    // Behind by an hour: the open wait still lasts until the link is up.
    gWallShiftSec = -3600;
    daemon.closeListener();
    std::thread reopener([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        daemon.reopenListener();
    });
    CIOCtl::OpenDriver();
    reopener.join();
    EXPECT_TRUE(CIOCtl::IsDriverOpen()) << "the open wait ended at once";
    CIOCtl::CloseDriver();
    EXPECT_FALSE(CIOCtl::IsReactorThreadAlive());

    // Ahead by an hour: the open wait ends after its own length.
    gWallShiftSec = 3600;
    gLinkTiming.openWaitUs = 300000;
    daemon.closeListener();
    std::thread later([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        daemon.reopenListener();
    });
    auto start = Clock::now();
    CIOCtl::OpenDriver();
    EXPECT_LT(MsSince(start), 1500) << "the open wait overran";
    later.join();
    ASSERT_TRUE(WaitLinkUp());

    // And so does the close wait, while the reactor thread is busy.
    gLinkTiming.closeWaitUs = 200000;   // read when the close begins
    ASSERT_TRUE(HoldReactorThread(daemon));
    start = Clock::now();
    CIOCtl::CloseDriver();
    // 200 ms, and 1.8 s of margin for a loaded machine; the thread stays
    // held however long the close takes.
    EXPECT_LT(MsSince(start), 2000) << "the close wait overran";
    EXPECT_TRUE(CIOCtl::IsReactorThreadAlive());
    ASSERT_TRUE(ReleaseReactorThread());
}

// ---- the failure branches of the link's open and their log lines ----------

// "(thread id) text", the form of every line open logs.
bool Logged(const std::string& log, const std::string& text)
{
    return std::regex_search(log, std::regex("\\(\\d+\\) " + text + "\n"));
}

std::string Escaped(const std::string& text)
{
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

class OpenFailureTest : public LinkTest {
protected:
    void TearDown() override
    {
        gFailWriteAfterInit = -1;
        gWritesSinceInit = -1;
        HxApiUnregisterDataCallback(CallOpen);
        LinkTest::TearDown();
    }

    // Runs open on the reactor thread, from inside a data callback, after
    // `prepare` has put the socket into the state to test.
    static std::function<void(ClientSocket*)> prepare;
    static std::atomic<bool> ran;
    static void CallOpen(unsigned long, _PointerData*)
    {
        if (ran.exchange(true))
            return;
        ClientSocket* socket = gClientSocket;   // set and cleared by this thread
        prepare(socket);
        socket->open(nullptr);
    }

    void OpenOnReactorThread(std::function<void(ClientSocket*)> how)
    {
        prepare = std::move(how);
        ran = false;
        ASSERT_EQ(HxApiRegisterDataCallback(0, 0, PointerDataXY, CallOpen), 1);
        ASSERT_TRUE(daemon.waitUntil(
            [this] { return daemon.lastTypeMask().value_or(0) & PointerDataXY; }, 3000));
        daemon.sendPointerRecords({vexosim::makeXY(1, 0, 1, 1)});
        ASSERT_TRUE(WaitUntil([] { return ran.load(); }, 3000));
        HxApiUnregisterDataCallback(CallOpen);
    }
};

std::function<void(ClientSocket*)> OpenFailureTest::prepare;
std::atomic<bool> OpenFailureTest::ran{false};

TEST_F(OpenFailureTest, EachFailedStepLogsItsLineAndTheLinkComesBack)
{
    const std::string brokenPipe = std::strerror(EPIPE);
    auto failWrite = [this](int write, bool frameInFlight) {
        return [this, write, frameInFlight] {
            if (!frameInFlight) {
                gFailWriteAfterInit = write;
                daemon.dropConnection();
                return;
            }
            // A frame the daemon loses is in flight when the ack time-out
            // drops the link; it must arrive after the failed resend.
            daemon.injectFault(Fault::LoseRequest, kCodeA);
            Answer a;
            std::thread asker([&] { a = Ask(kCodeA); });
            EXPECT_TRUE(daemon.waitForCode(kCodeA, 3000));
            gFailWriteAfterInit = write;
            asker.join();
            EXPECT_TRUE(a.ok);
            EXPECT_EQ(a.code(), kCodeA);
        };
    };
    struct Case {
        std::string line;
        std::function<void()> provoke;
    };
    std::vector<Case> cases{
        {"open - no peer connection yet",
         [this] { OpenOnReactorThread([](ClientSocket* s) { s->close(0); }); }},
        // A descriptor open for its path only refuses non-blocking mode.
        {"enable: " + std::string(std::strerror(EBADF)),
         [this] {
             OpenOnReactorThread([](ClientSocket* s) {
                 int path = ::open("/", O_PATH | O_CLOEXEC);
                 ::dup2(path, s->peer().get_handle());
                 ::close(path);
             });
         }},
        {"DATA_INIT failed 1: " + brokenPipe, failWrite(0, false)},
        {"DATA_INIT failed 2: " + brokenPipe, failWrite(1, false)},
        {"Resend of unacked message at reconnect failed: " + brokenPipe, failWrite(2, true)},
    };
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(WaitLinkUp());
        ASSERT_TRUE(daemon.waitForOutgoingIdle(3000));
        size_t handshakes = daemon.handshakes().size();
        testing::internal::CaptureStderr();
        c.provoke();
        // A later reconnection succeeds.
        bool back = daemon.waitForHandshakes(handshakes + 1, 5000) && WaitLinkUp();
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(back);
        EXPECT_TRUE(Logged(log, Escaped(c.line))) << log;
        ExpectHealthy(c.line.c_str());
    }
}

TEST_F(OpenFailureTest, ASocketBeyondTheReactorsReachIsRefusedWithALogLine)
{
    // Every descriptor below 1100 taken: the next connection's socket lies
    // beyond the select reactor's 1024.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 1200)
        GTEST_SKIP() << "the descriptor limit is below 1200";
    rlimit raised = limit;
    raised.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 1200);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

    Open();
    ASSERT_TRUE(daemon.waitForOutgoingIdle(3000));
    daemon.closeListener();
    daemon.dropConnection();
    ASSERT_TRUE(WaitUntil([] { return !CIOCtl::IsDriverOpen(); }, 3000));
    std::vector<int> fillers;
    for (;;) {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (fd >= 1100) {
            ::close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    int connections = daemon.connectionCount();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(daemon.reopenListener());
    bool tried = daemon.waitForConnections(connections + 1, 3000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bool up = CIOCtl::IsDriverOpen();
    for (int fd : fillers)
        ::close(fd);
    bool back = WaitLinkUp();
    std::string log = testing::internal::GetCapturedStderr();
    setrlimit(RLIMIT_NOFILE, &limit);
    EXPECT_TRUE(tried);
    EXPECT_FALSE(up) << "a socket the reactor cannot watch was taken into use";
    EXPECT_TRUE(back);
    EXPECT_TRUE(Logged(log, "register_handler: [^\n]+")) << log;
    ExpectHealthy("after the descriptors were freed");
}

}  // namespace
