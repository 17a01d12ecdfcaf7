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
        // Long enough that the link cannot be back before it is looked at,
        // however late this thread runs after its call returned.
        gLinkTiming.reconnectFirstUs = 300000;
        gLinkTiming.reconnectCapUs = 3000000;
        Open();
        ASSERT_TRUE(daemon.waitForOutgoingIdle(3000));
        size_t sentBefore = Requests(kCodeA).size();
        const size_t sentB = Requests(kCodeB).size();

        daemon.injectFault(c.fault, kCodeA, c.param);
        auto start = Clock::now();
        Answer late = Ask(kCodeA);
        auto took = Clock::now() - start;
        EXPECT_FALSE(late.ok);
        EXPECT_EQ(late.length, 0u);
        EXPECT_GE(took, std::chrono::milliseconds(450));
        EXPECT_LT(took, std::chrono::milliseconds(1400));
        EXPECT_EQ(OwedRepliesForTest(), 1u);
        // A frame the daemon acknowledged keeps its connection (its reply may
        // come there); one it did not is dropped with it, at once.
        EXPECT_EQ(CIOCtl::IsDriverOpen() != 0, c.acknowledged);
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
    gLinkTiming.ackTimeoutTicks = 1000;   // the late ack must not drop the link
    Open();
    ASSERT_TRUE(daemon.waitForOutgoingIdle(3000));
    // A not-awaited frame whose ack comes late keeps the awaited one queued
    // behind it (one frame in flight at a time).
    daemon.injectFault(Fault::DelayAck, kCodePostPointerData, 1500);
    auto post = std::make_unique<_IoctlRequest>();
    std::memset(post.get(), 0, sizeof(_IoctlRequest));
    post->code = kCodePostPointerData;
    post->inLength = 4;
    EXPECT_TRUE(CIOCtl::IoControl(*post, dummy));
    ASSERT_TRUE(daemon.waitForCode(kCodePostPointerData, 3000));

    Answer a;
    std::thread asker([&] { a = Ask(kCodeA); });
    EXPECT_TRUE(WaitUntil(
        [] { return AwaitedRequestStateForTest() == AwaitStateForTest::Waiting; }, 3000));
    // A reply that cannot be the awaited request's: its frame is not out yet.
    daemon.sendPayload(vexosim::encodeReply(
        1, Bytes{0xAB, 0xAB, 0xAB, 0xAB, 0xCD, 0xCD, 0xCD, 0xCD}));
    ASSERT_TRUE(daemon.waitForOutgoingIdle(3000));   // delivered and acknowledged
    EXPECT_TRUE(Requests(kCodeA).empty()) << "the test's premise failed: the frame went out";
    asker.join();
    EXPECT_TRUE(Own(a, kCodeA));
}
