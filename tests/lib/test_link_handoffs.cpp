// The hand-offs between an API caller and the reactor thread: the caller's
// spin for its reply, the reactor's watch for the next request, wake-ups
// that come while it watches, and signals, which never reach the reactor
// thread. Against the stand-in daemon over real TCP on loopback.
#include "link_fixture.h"

#include <signal.h>

using namespace linktest;

namespace {

uint64_t Caught() { return gRequestPathCounts.wakeUpsSeenWatching.load(); }
uint64_t Expired() { return gRequestPathCounts.watchesExpired.load(); }
uint64_t SeenSpinning() { return gRequestPathCounts.repliesSeenSpinning.load(); }
uint64_t Slept() { return gRequestPathCounts.repliesSlept.load(); }

}  // namespace

TEST_F(LinkTest, WakeUpsThatComeWhileTheReactorWatchesAreNeverLost)
{
    struct Case {
        const char* name;
        long long watchUs;   // how long the reactor watches after a reply
        bool caught;         // the next request is caught by the watch
    };
    // A watch far longer than the bounds below: a wake-up it lost would hold
    // the next request, or the close, until the watch ran out.
    const Case cases[] = {
        {"next request at once, inside the watch", 5000000, true},
        {"next request after the watch ran out", 20000, false},
    };
    auto sendNotAwaited = [this] {
        const size_t before = daemon.requestsWithCode(kCodeSetReadDataType).size();
        auto request = std::make_unique<_IoctlRequest>();
        std::memset(request.get(), 0, sizeof(_IoctlRequest));
        request->code = kCodeSetReadDataType;
        request->inLength = 4;
        EXPECT_TRUE(CIOCtl::IoControl(*request, dummy));
        EXPECT_TRUE(daemon.waitUntil(
            [&] { return daemon.requestsWithCode(kCodeSetReadDataType).size() > before; }, 1000));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gLinkTiming.reactorSpinUs = c.watchUs;
        gLinkTiming.replySpinUs = 0;
        // In the second case the next step waits until the watch after the
        // last reply has run out, however late the reactor thread runs.
        auto afterTheWatch = [&](uint64_t expiredBefore) {
            if (!c.caught) {
                EXPECT_TRUE(WaitUntil([&] { return Expired() > expiredBefore; }, 10000));
            }
        };
        Open();
        uint64_t expiredBefore = Expired();
        ASSERT_TRUE(Ask(kCodeA).ok);
        afterTheWatch(expiredBefore);
        const uint64_t caught = Caught(), expired = Expired();
        // After each reply the reactor watches: the next request, a request
        // that is not awaited, and the close each come during a watch in
        // the first case, and after it in the second.
        auto start = Clock::now();
        Answer b = Ask(kCodeB);
        EXPECT_LT(MsSince(start), 1000);
        EXPECT_TRUE(b.ok);
        EXPECT_EQ(b.code(), kCodeB);
        EXPECT_EQ(b.index(), daemon.requestsWithCode(kCodeB).back().index);
        afterTheWatch(expired);
        start = Clock::now();
        sendNotAwaited();
        EXPECT_LT(MsSince(start), 1000);
        expiredBefore = Expired();
        EXPECT_TRUE(Ask(kCodeC).ok);
        afterTheWatch(expiredBefore);
        start = Clock::now();
        CIOCtl::CloseDriver();
        EXPECT_LT(MsSince(start), 1000);
        EXPECT_FALSE(CIOCtl::IsReactorThreadAlive());
        if (c.caught)
            EXPECT_EQ(Caught() - caught, 3u);   // B, the request not awaited, the close
        else
            EXPECT_GE(Expired() - expired, 2u);   // after B's reply, after C's
        ASSERT_TRUE(daemon.waitForDisconnect(2000));
    }
}

TEST_F(LinkTest, TheCallerSpinSeesALateReplyAndNeverOutlastsTheDeadline)
{
    struct Case {
        const char* name;
        long long spinUs;
        long long deadlineUs;
        Fault fault;
        uint32_t delayMs;
        bool ok;
        bool seenSpinning;   // else the caller slept for its reply
        long long atLeastMs, lessThanMs;
    };
    // A delay of kHeldMs: the reply is held until the caller has given up
    // spinning and sleeps, however slowly its thread runs.
    const uint32_t kHeldMs = 60000;
    const Case cases[] = {
        {"reply inside the spin", 5000000, 3000000, Fault::DelayReply, 100, true, true, 100, 1000},
        {"reply after the spin", 20000, 3000000, Fault::DelayReply, kHeldMs, true, false, 20, 1000},
        {"no reply: the deadline ends the spin", 5000000, 300000, Fault::NoReply, 0, false,
         false, 300, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gLinkTiming.replySpinUs = c.spinUs;
        gLinkTiming.replyDeadlineUs = c.deadlineUs;
        Open();
        daemon.injectFault(c.fault, kCodeA, c.delayMs);
        const uint64_t seen = SeenSpinning(), slept = Slept();
        auto start = Clock::now();
        Answer a;
        long long took = 0;
        std::thread asker([&] {
            a = Ask(kCodeA);
            took = MsSince(start);
        });
        if (c.delayMs == kHeldMs) {
            EXPECT_TRUE(WaitUntil([&] { return Slept() > slept; }, 10000));
            daemon.releaseDelayedReplies();
        }
        asker.join();
        EXPECT_EQ(a.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(a.code(), kCodeA);
        }
        EXPECT_GE(took, c.atLeastMs);
        EXPECT_LT(took, c.lessThanMs);
        EXPECT_EQ(SeenSpinning() - seen, c.seenSpinning ? 1u : 0u);
        EXPECT_EQ(Slept() - slept, c.seenSpinning ? 0u : 1u);
        daemon.clearFaults();
        ExpectHealthy(c.name);
        CIOCtl::CloseDriver();
        ASSERT_TRUE(daemon.waitForDisconnect(2000));
    }
}

namespace {

std::atomic<int> gSignalsOnReactorThread{0};
std::atomic<int> gSignalsHandled{0};

void CountSignal(int)
{
    gSignalsHandled.fetch_add(1);
    if (CIOCtl::OnReactorThread())
        gSignalsOnReactorThread.fetch_add(1);
}

// SIGUSR1 caught by CountSignal and blocked on this thread, and so on every
// thread started from it from now on. At the end a signal still pending is
// taken away, and the mask and the handler are put back.
struct Usr1Blocked {
    sigset_t usr1;
    sigset_t oldMask;
    struct sigaction oldAction;

    Usr1Blocked()
    {
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        struct sigaction action {};
        action.sa_handler = CountSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &oldAction);
        pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);
    }
    ~Usr1Blocked()
    {
        const timespec none{0, 0};
        while (sigtimedwait(&usr1, nullptr, &none) == SIGUSR1) {
        }
        pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
        sigaction(SIGUSR1, &oldAction, nullptr);
    }
};

}  // namespace

TEST_F(LinkTest, ASignalToTheProcessNeverStallsTheLink)
{
    // A signal that broke the reactor's select would end its event loop and
    // leave the link unserved for this rest, longer than the reply deadline.
    gLinkTiming.runRestUs = 5000000;
    gLinkTiming.replyDeadlineUs = 2000000;
    Usr1Blocked blocked;
    // The daemon's thread started again, now blocking the signal too.
    daemon.stop();
    ASSERT_TRUE(daemon.start(0));
    gIOCtlPort = daemon.port();
    // The reactor thread is started from a thread that takes the signal: it
    // is the one thread of the process that could.
    std::thread opener([&] {
        pthread_sigmask(SIG_UNBLOCK, &blocked.usr1, nullptr);
        CIOCtl::OpenDriver();
    });
    opener.join();
    ASSERT_TRUE(CIOCtl::IsDriverOpen());
    ASSERT_TRUE(daemon.waitForCode(kCodeOpen, 2000));
    gSignalsOnReactorThread = 0;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto start = Clock::now();
        Answer a = Ask(kCodeA);
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(a.code(), kCodeA);
        EXPECT_LT(MsSince(start), 1000);
    }
    EXPECT_EQ(gSignalsOnReactorThread.load(), 0);
}
