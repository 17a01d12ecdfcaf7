// Which request a reply belongs to. Replies carry no id, and the stand-in,
// as a daemon may, keeps a reply it owes across the reconnection that a
// request's deadline forces. Whatever the daemon does late or never, every
// request either fails or gets its own reply (the stand-in's default reply
// data names the request's log entry), and one lost reply costs at most one
// more failed request.
#include "link_fixture.h"

using namespace linktest;

namespace {

// The stand-in holds these replies back until the test releases them.
const uint32_t kHeldBackMs = 60000;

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
};

}  // namespace

TEST_F(LateReplyTest, AReplyToARequestGivenUpNeverCompletesAnother)
{
    enum class Then {
        ReplyFirst,   // the late reply arrives before the next request is made
        NextFirst,    // the next request is waiting when the late reply arrives
        AfterFrame,   // the late reply comes after the next request's frame went out
        Forgotten,    // the daemon forgets the reply it owes (a restart, say)
        Never,        // the daemon never answers the request
    };
    struct Case {
        const char* name;
        Fault fault;
        uint32_t param;
        int ackTimeoutTicks;   // large: the frame stays unacknowledged past the deadline
        Then then;
    } cases[] = {
        {"acknowledged, late reply before the next request", Fault::DelayReply, kHeldBackMs, 20,
         Then::ReplyFirst},
        {"acknowledged, late reply while the next request waits", Fault::DelayReply, kHeldBackMs,
         20, Then::NextFirst},
        {"not acknowledged, late reply before the next request", Fault::Stall, kHeldBackMs, 1000,
         Then::ReplyFirst},
        {"not acknowledged, late reply while the next request waits", Fault::Stall, kHeldBackMs,
         1000, Then::NextFirst},
        {"acknowledged, late reply after the next request's frame", Fault::DelayReply,
         kHeldBackMs, 20, Then::AfterFrame},
        {"not acknowledged, late reply after the next request's frame", Fault::Stall,
         kHeldBackMs, 1000, Then::AfterFrame},
        {"acknowledged, the owed reply forgotten", Fault::DelayReply, kHeldBackMs, 20,
         Then::Forgotten},
        {"acknowledged, never answered", Fault::NoReply, 0, 20, Then::Never},
        {"never acknowledged nor answered", Fault::LoseRequest, 0, 1000, Then::Never},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The timing record changes only while no link runs.
        CIOCtl::CloseDriver();
        ForgetOwedRepliesForTest();
        gLinkTiming.replyDeadlineUs = 500000;
        // The next request holds its frame back while the late reply is
        // owed; in the AfterFrame cases only briefly, so its frame goes first.
        gLinkTiming.owedReplyWaitUs = c.then == Then::AfterFrame ? 100000 : 1500000;
        gLinkTiming.ackTimeoutTicks = c.ackTimeoutTicks;
        // Long enough that the link cannot be back before it is looked at,
        // however late this thread runs after its call returned.
        gLinkTiming.reconnectFirstUs = 300000;
        gLinkTiming.reconnectCapUs = 3000000;
        Open();
        ASSERT_TRUE(daemon.waitForOutgoingIdle(3000));
        size_t sentBefore = Requests(kCodeA).size();

        daemon.injectFault(c.fault, kCodeA, c.param);
        auto start = Clock::now();
        Answer late = Ask(kCodeA);
        auto took = Clock::now() - start;
        EXPECT_FALSE(late.ok);
        EXPECT_EQ(late.length, 0u);
        EXPECT_GE(took, std::chrono::milliseconds(450));
        EXPECT_LT(took, std::chrono::milliseconds(1400));
        // The link counts as down at once, and comes back.
        EXPECT_FALSE(CIOCtl::IsDriverOpen());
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
                [] { return AwaitedRequestStateForTest() != AwaitStateForTest::None; }, 3000));
            daemon.releaseDelayedReplies();
            asker.join();
            EXPECT_TRUE(Own(next, kCodeB));
            break;
        }
        case Then::AfterFrame: {
            std::thread asker([&] { next = Ask(kCodeB); });
            EXPECT_TRUE(WaitUntil(
                [] { return AwaitedRequestStateForTest() == AwaitStateForTest::Waiting; }, 3000));
            EXPECT_TRUE(daemon.waitForCode(kCodeB, 3000)) << "the next frame did not go out";
            daemon.releaseDelayedReplies();
            asker.join();
            EXPECT_TRUE(Own(next, kCodeB));
            break;
        }
        case Then::Forgotten:
        case Then::Never:
            if (c.then == Then::Forgotten)
                daemon.resetSession();
            next = Ask(kCodeB);
            EXPECT_TRUE(OwnOrFailed(next, kCodeB));
            failed += next.ok ? 0 : 1;
            break;
        }
        // From then on every request gets its own reply.
        for (uint32_t code : {kCodeC, kCodeB, kCodeC, kCodeB}) {
            ASSERT_TRUE(WaitLinkUp());   // a request given up drops the link
            Answer a = Ask(code);
            EXPECT_TRUE(Own(a, code)) << "code " << std::hex << code;
            failed += a.ok ? 0 : 1;
        }
        EXPECT_LE(failed, 1) << "more than one request paid for the lost reply";
        EXPECT_EQ(OwedRepliesForTest(), 0u);
        // The request given up never went out again.
        EXPECT_EQ(Requests(kCodeA).size(), sentBefore + 1);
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
