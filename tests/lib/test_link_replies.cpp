// Which request a reply belongs to. Replies carry no id, and the stand-in,
// as a daemon may, keeps a reply it owes across the reconnection a give-up
// may force. Whatever the daemon does late or never, every request either
// fails or gets its own reply (the stand-in's default reply data names the
// request's log entry); a request never sends its frame while a reply is
// owed, and a reply never paid costs the requests of the forget time their
// hold, and no more.
#include "link_fixture.h"

#include "vexoip/ReadData.h"

using namespace linktest;

namespace {

// The stand-in holds these replies back until the test releases them.
const uint32_t kHeldBackMs = 60000;
// What a thread may run late on a loaded machine (sanitizer builds).
const long long kSlackMs = 400;
// What a new connection and its handshake may take there.
const long long kConnectSlackMs = 1500;

class LateReplyTest : public LinkTest {
protected:
    // A succeeded with the reply to the last request the stand-in logged
    // with its code.
    bool Own(const Answer& a, uint32_t code)
    {
        auto logged = Requests(code);
        return a.ok && a.length == 8 && a.code() == code && !logged.empty() &&
               a.index() == logged.back().index;
    }

    // Failed, or succeeded with its own reply.
    bool OwnOrFailed(const Answer& a, uint32_t code) { return !a.ok || Own(a, code); }

    void UseTiming(long long deadlineMs, long long holdMs)
    {
        // The timing record changes only while no link runs.
        CIOCtl::CloseDriver();
        gLinkTiming.replyDeadlineUs = deadlineMs * 1000;
        gLinkTiming.owedReplyWaitUs = holdMs * 1000;
        // Frames the stand-in answers late stay unacknowledged past the
        // deadline without the ack time-out dropping the link.
        gLinkTiming.ackTimeoutTicks = 1000;
    }

    // Opens the link and gives request A up under `fault`: it owes a reply
    // from then on (as the fault decides whether one ever comes).
    void OpenAndGiveUpA(Fault fault, uint32_t param)
    {
        Open();
        ASSERT_TRUE(daemon.waitForOutgoingIdle(3000));
        daemon.injectFault(fault, kCodeA, param);
        EXPECT_FALSE(Ask(kCodeA).ok);
    }

    // Sends a frame nobody waits for (pointer data) and waits until the
    // stand-in has logged it.
    void PostNotAwaited()
    {
        auto post = std::make_unique<_IoctlRequest>();
        std::memset(post.get(), 0, sizeof(_IoctlRequest));
        post->code = kCodePostPointerData;
        post->inLength = 4;
        EXPECT_TRUE(CIOCtl::IoControl(*post, dummy));
        ASSERT_TRUE(daemon.waitForCode(kCodePostPointerData, 3000));
    }

    long long ForgetMs() const { return OwedReplyForgetUs(gLinkTiming) / 1000; }
    long long HoldMs() const { return gLinkTiming.owedReplyWaitUs / 1000; }
    long long DeadlineMs() const { return gLinkTiming.replyDeadlineUs / 1000; }
};

struct Timed {
    Answer answer;
    long long ms = 0;
};

Timed AskTimed(uint32_t code)
{
    auto start = Clock::now();
    Timed t;
    t.answer = Ask(code);
    t.ms = MsSince(start);
    return t;
}

const uint32_t kCycle[3] = {kCodeA, kCodeB, kCodeC};

// Whether the link counted as up as the last request returned (-1: not
// looked at): taken on the request's own thread, before any reconnection
// can have brought a dropped link back.
std::atomic<int> gLinkUpAtReturn{-1};
void NoteLinkAtReturn() { gLinkUpAtReturn = CIOCtl::IsDriverOpen() ? 1 : 0; }

}  // namespace

TEST_F(LateReplyTest, AReplyToARequestGivenUpNeverCompletesAnother)
{
    enum class Then {
        ReplyFirst,   // the late reply arrives before the next request is made
        NextFirst,    // the next request is held when the late reply arrives
        HoldRunsOut,  // the late reply comes after the next request's hold ran out
        Forgotten,    // the daemon forgets the reply it owes (a restart, say)
        Never,        // the daemon never answers the request
    };
    struct Case {
        const char* name;
        Fault fault;
        uint32_t param;
        bool acknowledged;   // the frame given up was acknowledged
        Then then;
    } cases[] = {
        {"acknowledged, late reply before the next request", Fault::DelayReply, kHeldBackMs, true,
         Then::ReplyFirst},
        {"acknowledged, late reply while the next request is held", Fault::DelayReply,
         kHeldBackMs, true, Then::NextFirst},
        {"not acknowledged, late reply before the next request", Fault::Stall, kHeldBackMs, false,
         Then::ReplyFirst},
        {"not acknowledged, late reply while the next request is held", Fault::Stall,
         kHeldBackMs, false, Then::NextFirst},
        {"acknowledged, late reply after the next request's hold", Fault::DelayReply,
         kHeldBackMs, true, Then::HoldRunsOut},
        {"not acknowledged, late reply after the next request's hold", Fault::Stall, kHeldBackMs,
         false, Then::HoldRunsOut},
        {"acknowledged, the owed reply forgotten", Fault::DelayReply, kHeldBackMs, true,
         Then::Forgotten},
        {"acknowledged, never answered", Fault::NoReply, 0, true, Then::Never},
        {"never acknowledged nor answered", Fault::LoseRequest, 0, false, Then::Never},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Forget time 1 s; the hold outlasts it, but in the HoldRunsOut cases.
        UseTiming(500, c.then == Then::HoldRunsOut ? 150 : 1500);
        Open();
        ASSERT_TRUE(daemon.waitForOutgoingIdle(3000));
        size_t sentBefore = Requests(kCodeA).size();
        const size_t sentB = Requests(kCodeB).size();

        daemon.injectFault(c.fault, kCodeA, c.param);
        gLinkUpAtReturn = -1;
        SetReplyRecordedHookForTest(NoteLinkAtReturn);
        auto start = Clock::now();
        Answer late = Ask(kCodeA);
        auto took = Clock::now() - start;
        SetReplyRecordedHookForTest(nullptr);
        EXPECT_FALSE(late.ok);
        EXPECT_EQ(late.length, 0u);
        EXPECT_GE(took, std::chrono::milliseconds(450));
        EXPECT_LT(took, std::chrono::milliseconds(1400));
        EXPECT_EQ(OwedRepliesForTest(), 1u);
        // A frame the daemon acknowledged keeps its connection (its reply may
        // come there); one it did not is dropped with it, at once.
        EXPECT_EQ(gLinkUpAtReturn.load(), c.acknowledged ? 1 : 0);
        ASSERT_TRUE(WaitLinkUp());

        int failed = 0;
        Answer next;
        switch (c.then) {
        case Then::ReplyFirst:
            daemon.releaseDelayedReplies();
            ASSERT_TRUE(daemon.waitForOutgoingIdle(3000));
            next = Ask(kCodeB);
            EXPECT_TRUE(Own(next, kCodeB));
            break;
        case Then::NextFirst: {
            std::thread asker([&] { next = Ask(kCodeB); });
            EXPECT_TRUE(WaitUntil(
                [] { return AwaitedRequestStateForTest() == AwaitStateForTest::Holding; }, 3000));
            EXPECT_EQ(Requests(kCodeB).size(), sentB) << "a held frame went out";
            daemon.releaseDelayedReplies();
            asker.join();
            EXPECT_TRUE(Own(next, kCodeB));
            break;
        }
        case Then::HoldRunsOut: {
            Timed held = AskTimed(kCodeB);
            EXPECT_FALSE(held.answer.ok);
            EXPECT_GE(held.ms, HoldMs() - 20);
            EXPECT_LT(held.ms, HoldMs() + kSlackMs);
            EXPECT_EQ(Requests(kCodeB).size(), sentB) << "a held frame went out";
            EXPECT_TRUE(CIOCtl::IsDriverOpen()) << "failing unsent dropped the link";
            daemon.releaseDelayedReplies();
            ASSERT_TRUE(daemon.waitForOutgoingIdle(3000));
            break;
        }
        case Then::Forgotten:
        case Then::Never:
            if (c.then == Then::Forgotten)
                daemon.resetSession();
            // Held until the forget time, then sent.
            next = Ask(kCodeB);
            EXPECT_TRUE(Own(next, kCodeB));
            EXPECT_GE(MsSince(start), ForgetMs() - 20);
            break;
        }
        // From then on every request gets its own reply.
        for (uint32_t code : {kCodeC, kCodeB, kCodeC, kCodeB}) {
            ASSERT_TRUE(WaitLinkUp());
            Answer a = Ask(code);
            EXPECT_TRUE(Own(a, code)) << "code " << std::hex << code;
            failed += a.ok ? 0 : 1;
        }
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(OwedRepliesForTest(), 0u);
        // The request given up never went out again.
        EXPECT_EQ(Requests(kCodeA).size(), sentBefore + 1);
    }
}

// Late replies in a row, each later than the deadline, while requests follow
// each other without a pause: each request fails or gets its own reply, and
// once the daemon answers in time again the next request succeeds.
TEST_F(LateReplyTest, LateRepliesInARowNeverShiftTheReplies)
{
    struct Case {
        const char* name;
        long long deadlineMs, holdMs;
        std::vector<uint32_t> delaysMs;   // of the replies to the next requests sent
        long long pauseMs;                // between one request's return and the next
    } cases[] = {
        // The first late reply comes while the next request waits for its own.
        {"two, the first arriving after the next request went out", 500, 100, {900, 700}, 0},
        {"two, the first arriving during the next request's hold", 500, 300, {600, 700}, 0},
        {"two, the first arriving before the next request", 500, 300, {520, 700}, 60},
        {"three, each after the next request's hold", 500, 100, {900, 800, 700}, 0},
        {"three, each during the next request's hold", 400, 300, {550, 600, 500}, 0},
        {"a slow daemon for a while, then a prompt one", 300, 200,
         {450, 450, 450, 450, 450, 450}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseTiming(c.deadlineMs, c.holdMs);
        Open();
        ASSERT_TRUE(daemon.waitForOutgoingIdle(3000));
        const size_t logged = daemon.requestCount();
        for (uint32_t ms : c.delaysMs)
            daemon.injectFault(Fault::DelayReply, 0, ms);

        int asked = 0, sent = 0;
        bool recovered = false;
        const long long boundMs = c.holdMs + c.deadlineMs + kSlackMs;
        while (!recovered && asked < 60) {
            const uint32_t code = kCycle[asked++ % 3];
            // As a caller that tries again once the link is back.
            ASSERT_TRUE(WaitLinkUp());
            // Every fault used and every late reply paid: the daemon answers
            // promptly from now on.
            const bool healed = daemon.requestCount() >= logged + c.delaysMs.size() &&
                                OwedRepliesForTest() == 0;
            const size_t before = Requests(code).size();
            Timed t = AskTimed(code);
            const bool wentOut = Requests(code).size() > before;
            sent += wentOut ? 1 : 0;
            EXPECT_TRUE(OwnOrFailed(t.answer, code))
                << "request " << asked << ", code " << std::hex << code << " -> ok="
                << t.answer.ok << " reply names code " << t.answer.code();
            EXPECT_LT(t.ms, boundMs) << "request " << asked;
            if (!wentOut) {
                EXPECT_FALSE(t.answer.ok);
                EXPECT_LT(t.ms, c.holdMs + kSlackMs) << "held longer than the hold";
            }
            if (healed) {
                EXPECT_TRUE(Own(t.answer, code)) << "the first request after the recovery";
                recovered = true;
            }
            if (c.pauseMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
        }
        EXPECT_TRUE(recovered);
        EXPECT_GE(sent, static_cast<int>(c.delaysMs.size()));
    }
}

TEST_F(LateReplyTest, ReplyBeforeItsRequestWentOutIsDropped)
{
    // Only the test ends the wait for the lost frame's ack, and the request
    // waits for as long as the test takes to get there.
    gLinkTiming.ackTimeoutTicks = 1000000;
    gLinkTiming.replyDeadlineUs = 60000000;
    Open();
    ASSERT_TRUE(daemon.waitForOutgoingIdle(3000));
    // A not-awaited frame the daemon loses keeps the awaited one queued
    // behind it (one frame in flight at a time) until the connection drops
    // and it goes again.
    daemon.injectFault(Fault::LoseRequest, kCodePostPointerData);
    ASSERT_NO_FATAL_FAILURE(PostNotAwaited());

    Answer a;
    std::thread asker([&] { a = Ask(kCodeA); });
    EXPECT_TRUE(WaitUntil(
        [] { return AwaitedRequestStateForTest() == AwaitStateForTest::Waiting; }, 3000));
    // A reply that cannot be the awaited request's: its frame is not out yet.
    daemon.sendPayload(vexosim::encodeReply(
        1, Bytes{0xAB, 0xAB, 0xAB, 0xAB, 0xCD, 0xCD, 0xCD, 0xCD}));
    ASSERT_TRUE(daemon.waitForOutgoingIdle(3000));   // delivered and acknowledged
    EXPECT_TRUE(Requests(kCodeA).empty()) << "the test's premise failed: the frame went out";
    daemon.dropConnection();
    asker.join();
    EXPECT_TRUE(Own(a, kCodeA));
}

// A reply owed and never paid: the daemon never sends it, or loses it with
// the connection its give-up dropped. Each request of the forget time fails
// after its hold without its frame going out; then requests succeed. A
// reply that does come on the same connection pays at once.
TEST_F(LateReplyTest, AnUnpaidDebtCostsTheHoldsOfItsForgetTimeAndNoMore)
{
    struct Case {
        const char* name;
        Fault fault;
        bool keepSession;   // the stand-in keeps owed replies across connections
        bool paid;          // the owed reply comes, released while B is held
    } cases[] = {
        {"acknowledged, never answered", Fault::NoReply, true, false},
        {"not acknowledged, the reply lost with the connection", Fault::Stall, false, false},
        {"acknowledged, the reply late on the same connection", Fault::DelayReply, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Forget time 1 s; where the reply comes, a hold far longer than the
        // test takes to release it (and a forget time beyond the hold).
        if (c.paid)
            UseTiming(2000, 3000);
        else
            UseTiming(500, 300);
        daemon.setKeepSessionAcrossConnections(c.keepSession);
        ASSERT_NO_FATAL_FAILURE(OpenAndGiveUpA(c.fault, kHeldBackMs));
        const auto gaveUp = Clock::now();
        ASSERT_TRUE(WaitLinkUp());
        std::thread releaser;
        if (c.paid)
            releaser = std::thread([this] {
                EXPECT_TRUE(WaitUntil(
                    [] { return AwaitedRequestStateForTest() == AwaitStateForTest::Holding; }, 10000));
                daemon.releaseDelayedReplies();
            });

        int heldAndFailed = 0;
        Timed t;
        for (int i = 0; i < 20; ++i) {
            const size_t before = Requests(kCodeB).size();
            t = AskTimed(kCodeB);
            if (t.answer.ok)
                break;
            ++heldAndFailed;
            EXPECT_EQ(Requests(kCodeB).size(), before) << "a held frame went out";
            EXPECT_LT(t.ms, HoldMs() + kSlackMs);
            EXPECT_LT(MsSince(gaveUp), ForgetMs() + kSlackMs) << "failed after the forget time";
        }
        if (releaser.joinable())
            releaser.join();
        EXPECT_TRUE(Own(t.answer, kCodeB));
        if (c.paid) {
            EXPECT_EQ(heldAndFailed, 0);
            EXPECT_LT(t.ms, HoldMs()) << "its own reply came at once";
        } else {
            EXPECT_GE(MsSince(gaveUp), ForgetMs() - 20);
            // A hold of 300 ms each over a forget time of 1 s (less what
            // the give-up's own return took).
            EXPECT_LE(heldAndFailed, 4);
        }
        EXPECT_TRUE(Own(Ask(kCodeC), kCodeC));
        daemon.setKeepSessionAcrossConnections(true);
    }
}

// A reply just before, and just after, its request's deadline, on the same
// connection: it completes its request, or pays the debt at once; the next
// request is not held for long and gets its own.
TEST_F(LateReplyTest, AReplyAroundTheGiveUpPaysAtOnce)
{
    struct Case {
        const char* name;
        Fault fault;
        uint32_t delayMs;
    } cases[] = {
        {"acknowledged, just before", Fault::DelayReply, 470},
        {"acknowledged, just after", Fault::DelayReply, 530},
        {"not acknowledged, just before", Fault::Stall, 470},
        {"not acknowledged, just after", Fault::Stall, 530},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseTiming(500, 1000);
        Open();
        ASSERT_TRUE(daemon.waitForOutgoingIdle(3000));
        daemon.injectFault(c.fault, kCodeA, c.delayMs);
        Answer a = Ask(kCodeA);
        EXPECT_TRUE(OwnOrFailed(a, kCodeA));
        ASSERT_TRUE(WaitLinkUp());
        Timed b = AskTimed(kCodeB);
        EXPECT_TRUE(Own(b.answer, kCodeB));
        EXPECT_LT(b.ms, HoldMs() / 2);
        EXPECT_EQ(OwedRepliesForTest(), 0u);
    }
}

// A daemon that takes a frame and never acknowledges it: an awaited request
// queued behind it ends at its deadline, counted from its queueing, and owes
// nothing, since its frame never went out.
TEST_F(LateReplyTest, ARequestQueuedBehindAnUnacknowledgedFrameEndsAtItsDeadline)
{
    UseTiming(500, 1000);
    Open();
    ASSERT_TRUE(daemon.waitForOutgoingIdle(3000));
    daemon.injectFault(Fault::LoseRequest, kCodePostPointerData);
    ASSERT_NO_FATAL_FAILURE(PostNotAwaited());

    const size_t sentA = Requests(kCodeA).size();
    Timed a = AskTimed(kCodeA);
    EXPECT_FALSE(a.answer.ok);
    EXPECT_GE(a.ms, DeadlineMs() - 20);
    EXPECT_LT(a.ms, DeadlineMs() + kSlackMs);
    EXPECT_EQ(OwedRepliesForTest(), 0u);
    EXPECT_TRUE(CIOCtl::IsDriverOpen());
    // The daemon comes to: the lost frame goes again on the next connection,
    // the request given up does not.
    daemon.dropConnection();
    ASSERT_TRUE(daemon.waitForCode(kCodePostPointerData, 3000, Requests(kCodePostPointerData).back().index));
    ASSERT_TRUE(WaitLinkUp());
    EXPECT_TRUE(Own(Ask(kCodeB), kCodeB));
    EXPECT_EQ(Requests(kCodeA).size(), sentA);
}

// The link drops while a request is held: the hold goes on, and the owed
// reply on the next connection pays the debt; if none comes the request
// fails at the end of its hold, unsent, and the debt stays.
TEST_F(LateReplyTest, ALinkDroppedDuringTheHoldNeitherEndsItNorPaysTheDebt)
{
    for (bool replyComes : {true, false}) {
        SCOPED_TRACE(replyComes ? "the owed reply on the next connection" : "no owed reply");
        UseTiming(800, 1200);   // the forget time (1.6 s) outlasts the hold
        ASSERT_NO_FATAL_FAILURE(OpenAndGiveUpA(Fault::DelayReply, kHeldBackMs));
        const size_t sentB = Requests(kCodeB).size();
        const size_t handshakes = daemon.handshakes().size();

        Timed b;
        std::thread asker([&] { b = AskTimed(kCodeB); });
        EXPECT_TRUE(WaitUntil(
            [] { return AwaitedRequestStateForTest() == AwaitStateForTest::Holding; }, 3000));
        daemon.dropConnection();
        EXPECT_TRUE(daemon.waitForHandshakes(handshakes + 1, 3000));
        EXPECT_TRUE(WaitLinkUp());
        EXPECT_EQ(AwaitedRequestStateForTest(), AwaitStateForTest::Holding);
        EXPECT_EQ(OwedRepliesForTest(), 1u);
        if (replyComes)
            daemon.releaseDelayedReplies();
        asker.join();
        if (replyComes) {
            EXPECT_TRUE(Own(b.answer, kCodeB));
            EXPECT_LT(b.ms, HoldMs());
            EXPECT_EQ(OwedRepliesForTest(), 0u);
        } else {
            EXPECT_FALSE(b.answer.ok);
            EXPECT_GE(b.ms, HoldMs() - 20);
            EXPECT_LT(b.ms, HoldMs() + kSlackMs);
            EXPECT_EQ(Requests(kCodeB).size(), sentB) << "a held frame went out";
            EXPECT_EQ(OwedRepliesForTest(), 1u);
            EXPECT_TRUE(CIOCtl::IsDriverOpen());
            daemon.releaseDelayedReplies();
            EXPECT_TRUE(WaitUntil([] { return OwedRepliesForTest() == 0; }, 3000));
        }
        EXPECT_TRUE(Own(Ask(kCodeC), kCodeC));
    }
}

// A close and a new open after a give-up: the debt survives the close (the
// daemon cannot tell a close from a dropped link). An owed reply that comes
// on the new connection is discarded and the open request gets its own; one
// that never comes costs the open request its hold, unsent, and the open
// still finds the link up (what HxApiOpen returns).
TEST_F(LateReplyTest, TheDebtOutlivesACloseAndTheNextOpenStillSucceeds)
{
    for (bool replyComes : {true, false}) {
        SCOPED_TRACE(replyComes ? "the owed reply on the new connection" : "no owed reply");
        // The forget time (4 s) outlasts the hold, and the open (a connection,
        // a handshake and a hold, on a loaded machine) by far. Where the debt
        // is paid, a long hold tells an open that was not held from one that was.
        UseTiming(2000, replyComes ? 1800 : 600);
        ASSERT_NO_FATAL_FAILURE(OpenAndGiveUpA(replyComes ? Fault::DelayReply : Fault::NoReply, kHeldBackMs));
        CIOCtl::CloseDriver();
        EXPECT_EQ(OwedRepliesForTest(), 1u);
        if (replyComes)
            daemon.releaseDelayedReplies();   // goes out on the next connection
        const size_t opens = Requests(kCodeOpen).size();

        auto start = Clock::now();
        CIOCtl::OpenDriver();
        const long long took = MsSince(start);
        EXPECT_TRUE(CIOCtl::IsDriverOpen());
        EXPECT_EQ(OwedRepliesForTest(), 0u + (replyComes ? 0 : 1));
        if (replyComes) {
            EXPECT_EQ(Requests(kCodeOpen).size(), opens + 1);
            EXPECT_LT(took, HoldMs());
        } else {
            EXPECT_EQ(Requests(kCodeOpen).size(), opens) << "a held open request went out";
            // One hold, not the forget time: besides the hold, the open makes
            // a connection and its handshake.
            EXPECT_GE(took, HoldMs() - 20);
            EXPECT_LT(took, HoldMs() + kSlackMs + kConnectSlackMs);
        }
        ASSERT_TRUE(daemon.waitForOutgoingIdle(3000));
        // Unpaid, the debt is forgotten 4 s after the give-up.
        if (!replyComes)
            std::this_thread::sleep_for(std::chrono::milliseconds(ForgetMs() - took));
        Answer a = Ask(kCodeB);
        EXPECT_TRUE(Own(a, kCodeB));
        EXPECT_EQ(OwedRepliesForTest(), 0u);
    }
}

// A reply later than the forget time after its give-up is what the protocol
// cannot tell apart: it completes the request awaited when it comes. That
// much, and no more: the reply of that request then finds none awaited and
// is dropped, and the next request gets its own.
TEST_F(LateReplyTest, AReplyLaterThanTheForgetTimeIsTakenForTheAwaitedRequest)
{
    UseTiming(400, 300);   // forget time 800 ms
    Open();
    ASSERT_TRUE(daemon.waitForOutgoingIdle(3000));
    daemon.injectFault(Fault::DelayReply, kCodeA, kHeldBackMs);
    EXPECT_FALSE(Ask(kCodeA).ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(ForgetMs() + 100));
    EXPECT_EQ(OwedRepliesForTest(), 0u);

    // B's own reply waits behind A's in the stand-in until A's is released.
    daemon.injectFault(Fault::DelayReply, kCodeB, kHeldBackMs);
    Timed b;
    std::thread asker([&] { b = AskTimed(kCodeB); });
    ASSERT_TRUE(daemon.waitForCode(kCodeB, 3000));
    daemon.releaseDelayedReplies();
    asker.join();
    EXPECT_TRUE(b.answer.ok);
    EXPECT_EQ(b.answer.code(), kCodeA) << "the protocol has no id to tell the late reply by";
    EXPECT_LT(b.ms, HoldMs()) << "a forgotten debt held the request";
    ASSERT_TRUE(daemon.waitForOutgoingIdle(3000));
    EXPECT_TRUE(Own(Ask(kCodeC), kCodeC));
}

namespace {
Daemon* gStrayDaemon = nullptr;

// A second reply, status 0 and other data, reaches the engine after the
// request completed and before its caller has taken the result.
void SendStrayReply()
{
    gStrayDaemon->sendPayload(
        vexosim::encodeReply(0, Bytes{0xAB, 0xAB, 0xAB, 0xAB, 0xCD, 0xCD, 0xCD, 0xCD}));
    gStrayDaemon->waitForOutgoingIdle(3000);   // delivered and acknowledged
}
}  // namespace

TEST_F(LateReplyTest, AStraySecondReplyNeverCompletesARequestAgain)
{
    Open();
    ASSERT_TRUE(daemon.waitForOutgoingIdle(3000));
    gStrayDaemon = &daemon;
    SetReplyRecordedHookForTest(SendStrayReply);
    Answer a = Ask(kCodeA);
    SetReplyRecordedHookForTest(nullptr);
    EXPECT_TRUE(Own(a, kCodeA));
    // Nothing awaited when it came, nothing owed: it was dropped.
    EXPECT_EQ(OwedRepliesForTest(), 0u);
    EXPECT_TRUE(Own(Ask(kCodeB), kCodeB));
}

// Only the last type mask counts: pushes queued behind a frame the daemon
// has not acknowledged yet collapse into the last one, in its place.
TEST_F(LateReplyTest, AQueuedTypeMaskPushIsSupersededByTheNextOne)
{
    // The frame in flight stays unacknowledged until every push is queued,
    // however long queueing takes; a held ack must not drop the link.
    gLinkTiming.ackTimeoutTicks = 1000;
    Open();
    ASSERT_TRUE(daemon.waitForOutgoingIdle(3000));
    const size_t masksBefore = Requests(kCodeSetReadDataType).size();
    daemon.injectFault(Fault::HoldAck, kCodePostPointerData);
    auto post = std::make_unique<_IoctlRequest>();
    std::memset(post.get(), 0, sizeof(_IoctlRequest));
    post->code = kCodePostPointerData;
    EXPECT_TRUE(CIOCtl::IoControl(*post, dummy));
    ASSERT_TRUE(daemon.waitForCode(kCodePostPointerData, 3000));
    for (uint32_t mask = 1; mask <= 1000; ++mask)
        EXPECT_EQ(SetReadDataType(mask), 1);
    EXPECT_TRUE(CIOCtl::IoControl(*post, dummy));   // behind the masks
    daemon.releaseHeldAcks();
    ASSERT_TRUE(daemon.waitForOutgoingIdle(3000));
    ASSERT_TRUE(WaitUntil([&] { return Requests(kCodePostPointerData).size() == 2; }, 3000));
    auto masks = Requests(kCodeSetReadDataType);
    ASSERT_EQ(masks.size(), masksBefore + 1);
    EXPECT_EQ(daemon.lastTypeMask(), std::optional<uint32_t>(1000));
    // Nothing else was merged or reordered.
    EXPECT_LT(masks.back().index, Requests(kCodePostPointerData).back().index);
}
