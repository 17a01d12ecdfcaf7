// The daemon link and the request engine against the stand-in daemon over
// real TCP on loopback, with the link's timing scaled down (10 ms ticks).
#include "link_fixture.h"

#include "vexoip/Store.h"

#include <ace/INET_Addr.h>

#include <sys/wait.h>

#include <mutex>

using namespace linktest;

TEST(LinkHandshake, TwelveBytesOfDataInitWithTheUpstreamId)
{
    gLinkTiming = FastTiming();
    gLinkTiming.openWaitUs = 300000;
    gLinkTiming.keepAliveTicks = 1000000;
    RawListener listener;
    gIOCtlPort = listener.port;
    std::thread opener([] { CIOCtl::OpenDriver(); });
    Bytes got = listener.AcceptAndRead(64, 600);
    opener.join();
    CIOCtl::CloseDriver();
    gIOCtlPort = 4141;
    gLinkTiming = LinkTimingDefaults();
    const Bytes expected{0, 0, 0, 5, 0, 0, 0, 'v', 'e', 'x', 'o', 0};
    EXPECT_EQ(got, expected);
}

TEST(LinkPeerCheck, ListenerOfAnotherUserIsNeverTalkedTo)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    int ready[2], report[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(report), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setuid(65534) != 0)
            _exit(2);
        RawListener listener;
        ::write(ready[1], &listener.port, sizeof listener.port);
        Bytes got = listener.AcceptAndRead(64, 3000);
        uint32_t n = static_cast<uint32_t>(got.size());
        ::write(report[1], &n, sizeof n);
        _exit(0);
    }
    uint16_t port = 0;
    ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    gLinkTiming = FastTiming();
    gLinkTiming.openWaitUs = 500000;
    gIOCtlPort = port;
    CIOCtl::OpenDriver();
    EXPECT_FALSE(CIOCtl::IsDriverOpen());
    CIOCtl::CloseDriver();
    uint32_t received = 999;
    ASSERT_EQ(::read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
    EXPECT_EQ(received, 0u) << "the library sent bytes to an untrusted listener";
    int status = 0;
    ::waitpid(child, &status, 0);
    gIOCtlPort = 4141;
    gLinkTiming = LinkTimingDefaults();
    for (int fd : {ready[0], ready[1], report[0], report[1]})
        ::close(fd);
}

TEST_F(LinkTest, AwaitedRequestGetsItsReplyData)
{
    Open();
    Bytes in{1, 2, 3};
    Answer a = Ask(kCodeA, 8, in, 3);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.length, 8u);
    EXPECT_EQ(a.code(), kCodeA);
    auto logged = Requests(kCodeA);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].device, 3u);
    EXPECT_EQ(logged[0].inLength, 3u);
    EXPECT_EQ(logged[0].outLength, 8u);
    EXPECT_EQ(logged[0].data, in);
    EXPECT_EQ(a.index(), logged[0].index);

    // A failed status fails the call and still copies the data.
    daemon.queueReply(kCodeB, 0, Bytes{9, 8, 7});
    Answer b = Ask(kCodeB, 8);
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.data, (Bytes{9, 8, 7}));
    // No reply data wanted: none copied.
    Answer c = Ask(kCodeC, 0);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.length, 0u);
}

TEST_F(LinkTest, RepliesMatchByOrderWithANotAwaitedRequestInBetween)
{
    Open();
    daemon.injectFault(Fault::DelayReply, kCodeA, 300);
    Answer first;
    std::thread waiter([&] { first = Ask(kCodeA); });
    ASSERT_TRUE(daemon.waitForCode(kCodeA, 2000));
    _IoctlRequest* post = new _IoctlRequest();
    std::memset(post, 0, sizeof *post);
    post->code = kCodePostPointerData;
    post->inLength = 4;
    EXPECT_TRUE(CIOCtl::IoControl(*post, dummy));
    delete post;
    ASSERT_TRUE(daemon.waitForCode(kCodePostPointerData, 2000));
    waiter.join();
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.code(), kCodeA);
    Answer second = Ask(kCodeB);
    EXPECT_EQ(second.code(), kCodeB);
}

TEST_F(LinkTest, SettingsRecordsGoInBatchesOfTenAndAFailureStopsTheRest)
{
    Open();
    std::vector<_HxVEXOReg> records(25);
    std::memset(records.data(), 0, records.size() * sizeof(_HxVEXOReg));
    for (size_t i = 0; i < records.size(); ++i) {
        records[i].unit = static_cast<uint32_t>(i);
        std::snprintf(records[i].name, sizeof records[i].name, "entry%zu", i);
    }
    EXPECT_TRUE(CIOCtl::IoControl(kSettingsCode, records.data(), 25));
    auto batches = daemon.settingsBatches();
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].records.size(), 10u);
    EXPECT_EQ(batches[1].records.size(), 10u);
    EXPECT_EQ(batches[2].records.size(), 5u);
    EXPECT_EQ(batches[2].records[4].name, "entry24");
    EXPECT_EQ(batches[1].records[0].unit, 10u);

    daemon.queueReply(kSettingsCode, 0);
    EXPECT_FALSE(CIOCtl::IoControl(kSettingsCode, records.data(), 25));
    EXPECT_EQ(daemon.settingsBatches().size(), 4u);
    EXPECT_TRUE(CIOCtl::IoControl(kSettingsCode, records.data(), 0));
    EXPECT_EQ(daemon.settingsBatches().size(), 4u);
}

TEST_F(LinkTest, TransactionIdsWrapFrom65535ToZero)
{
    Open();
    ASSERT_TRUE(daemon.waitForOutgoingIdle(2000));
    {
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(theSyncSockMutex);
        ASSERT_NE(gClientSocket, nullptr);
        gClientSocket->m_NextTransactionId = 65534;
    }
    for (uint32_t code : {kCodeA, kCodeB, kCodeC})
        EXPECT_TRUE(Ask(code).ok);
    EXPECT_EQ(Requests(kCodeA).at(0).frameId, 65534);
    EXPECT_EQ(Requests(kCodeB).at(0).frameId, 65535);
    EXPECT_EQ(Requests(kCodeC).at(0).frameId, 0);
}

TEST_F(LinkTest, DaemonFramesThatMustNotBeDeliveredAreAckedAndDropped)
{
    gLinkTiming.replyDeadlineUs = 600000;
    Open();
    ASSERT_TRUE(daemon.waitForOutgoingIdle(2000));
    // A reply frame that repeats the previous id is not delivered: the call
    // runs into its deadline.
    EXPECT_TRUE(Ask(kCodeA).ok);
    daemon.repeatNextOwnId();
    EXPECT_FALSE(Ask(kCodeB).ok);
    ExpectHealthy("after a repeated id");

    // A frame of type 3 carrying what looks like a reply is not delivered.
    daemon.injectFault(Fault::DelayReply, kCodeA, 300);
    Answer a;
    std::thread waiter([&] { a = Ask(kCodeA); });
    ASSERT_TRUE(daemon.waitForCode(kCodeA, 2000));
    daemon.sendPayload(vexosim::encodeReply(1, Bytes{0xAB, 0xAB, 0xAB, 0xAB, 0xCD, 0xCD, 0xCD, 0xCD}),
                       3);
    waiter.join();
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.code(), kCodeA);
}

TEST_F(LinkTest, AckForTheWrongIdIsIgnoredAndAnAnsweredFrameIsNotResent)
{
    Open();
    ASSERT_TRUE(daemon.waitForOutgoingIdle(2000));
    // kCodeA is answered but never acknowledged: it stays in flight.
    daemon.injectFault(Fault::DropAck, kCodeA);
    EXPECT_TRUE(Ask(kCodeA).ok);
    uint16_t inFlightId = Requests(kCodeA).at(0).frameId;
    // A not-awaited frame waits behind it; an ack for another id frees nothing.
    _IoctlRequest* post = new _IoctlRequest();
    std::memset(post, 0, sizeof *post);
    post->code = kCodePostPointerData;
    EXPECT_TRUE(CIOCtl::IoControl(*post, dummy));
    delete post;
    daemon.sendRaw(vexosim::encodeAck(static_cast<uint16_t>(inFlightId + 7)));
    // The 21-tick ack time-out drops the link; the answered frame is not sent
    // again, the waiting one goes out on the new connection.
    ASSERT_TRUE(daemon.waitForCode(kCodePostPointerData, 3000));
    auto posted = Requests(kCodePostPointerData);
    EXPECT_EQ(posted.at(0).connection, 2);
    EXPECT_EQ(Requests(kCodeA).size(), 1u);
    ExpectHealthy("after the ack time-out");
}

TEST_F(LinkTest, UnackedFrameIsResentByteForByteAfterTheNewHandshake)
{
    Open();
    ASSERT_TRUE(daemon.waitForOutgoingIdle(2000));
    daemon.injectFault(Fault::LoseRequest, kCodeA);
    Bytes in{0x10, 0x20, 0x30, 0x40};
    auto start = Clock::now();
    Answer a = Ask(kCodeA, 8, in, 2);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.code(), kCodeA);
    // No earlier than the 21st tick.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
    auto logged = Requests(kCodeA);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].disposition, vexosim::Disposition::Lost);
    EXPECT_EQ(logged[1].disposition, vexosim::Disposition::Taken);
    EXPECT_EQ(logged[0].frameId, logged[1].frameId);
    EXPECT_EQ(logged[0].data, logged[1].data);
    EXPECT_EQ(logged[0].frame, logged[1].frame);
    EXPECT_EQ(logged[1].device, 2u);
    EXPECT_EQ(logged[1].connection, logged[0].connection + 1);
    // Right after the new DATA_INIT: the first request on that connection.
    for (const auto& entry : daemon.requests())
        if (entry.connection == logged[1].connection) {
            EXPECT_EQ(entry.index, logged[1].index);
            break;
        }
    EXPECT_EQ(daemon.handshakes().size(), 2u);
}

TEST_F(LinkTest, ReconnectDelaysRunOneTwoFourEightTenTen)
{
    static std::mutex lock;
    static std::vector<long long> delays;
    delays.clear();
    gReconnectScheduledHook = [](long long us) {
        std::lock_guard<std::mutex> guard(lock);
        delays.push_back(us);
    };
    daemon.closeListener();
    gLinkTiming.openWaitUs = 100000;
    CIOCtl::OpenDriver();
    EXPECT_FALSE(CIOCtl::IsDriverOpen());
    ASSERT_TRUE(WaitUntil([] {
        std::lock_guard<std::mutex> guard(lock);
        return delays.size() >= 6;
    }, 5000));
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(std::vector<long long>(delays.begin(), delays.begin() + 6),
                  (std::vector<long long>{20000, 40000, 80000, 160000, 200000, 200000}));
    }
    // The link comes up by itself once the daemon listens again, and the
    // series starts over.
    ASSERT_TRUE(daemon.reopenListener());
    ASSERT_TRUE(WaitLinkUp());
    daemon.dropConnection();
    ASSERT_TRUE(WaitUntil([] {
        std::lock_guard<std::mutex> guard(lock);
        return delays.back() == 20000;
    }, 3000));
}

TEST_F(LinkTest, KeepAliveAfterHundredTwentyIdleTicks)
{
    auto start = Clock::now();
    Open();
    ASSERT_TRUE(daemon.waitForKeepAlives(1, 5000));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1100));
    EXPECT_EQ(daemon.keepAliveCount(), 1u);
}

TEST_F(LinkTest, EveryStandInFaultLeavesTheLinkWorking)
{
    struct Case {
        const char* name;
        std::function<void(Daemon&)> inject;
    };
    auto fault = [](Fault f, uint32_t param = 0) {
        return [f, param](Daemon& d) { d.injectFault(f, kCodeA, param); };
    };
    std::vector<Case> cases{
        {"delayed ack", fault(Fault::DelayAck, 100)},
        {"missing ack", fault(Fault::DropAck)},
        {"lost request", fault(Fault::LoseRequest)},
        {"wrong-id ack", fault(Fault::WrongIdAck)},
        {"duplicate ack", fault(Fault::DuplicateAck)},
        {"delayed reply", fault(Fault::DelayReply, 100)},
        {"missing reply", fault(Fault::NoReply)},
        {"one-byte reply", fault(Fault::OneByteReply)},
        {"reply longer than asked", fault(Fault::LongReply, 8)},
        {"drop before ack", fault(Fault::DropBeforeAck)},
        {"drop between ack and reply", fault(Fault::DropAfterAck)},
        {"own repeated id", [](Daemon& d) { d.repeatNextOwnId(); }},
        {"own frame twice", [](Daemon& d) { d.repeatNextOwnFrame(); }},
        {"empty frame", [](Daemon& d) { d.sendEmptyFrame(); }},
        {"huge announced length", [](Daemon& d) { d.sendHugeLength(); }},
        {"half a frame then silence", [](Daemon& d) { d.sendHalfFrame(); }},
        {"connection dropped", [](Daemon& d) { d.dropConnection(); }},
        {"listener closed and reopened",
         [](Daemon& d) {
             d.closeListener();
             d.dropConnection();
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             d.reopenListener();
         }},
    };
    gLinkTiming.replyDeadlineUs = 1000000;
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WaitLinkUp());
        ASSERT_TRUE(daemon.waitForOutgoingIdle(3000));
        c.inject(daemon);
        auto start = Clock::now();
        Answer a = Ask(kCodeA);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
        if (a.ok) {
            EXPECT_EQ(a.code(), kCodeA);
        }
        EXPECT_LE(a.length, 8u);
        daemon.clearFaults();
        ExpectHealthy(c.name);
    }
}

TEST_F(LinkTest, ReplyOfOneByteFailsAndLongerReplyIsCut)
{
    Open();
    daemon.injectFault(Fault::OneByteReply, kCodeA);
    Answer a = Ask(kCodeA);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.length, 0u);
    daemon.injectFault(Fault::LongReply, kCodeB, 8);
    Answer b = Ask(kCodeB, 4);
    EXPECT_TRUE(b.ok);
    EXPECT_EQ(b.length, 4u);
}

namespace {
std::atomic<int> gPointerCalls{0};
void CountPointerRecord(unsigned long, _PointerData*)
{
    ++gPointerCalls;
}
}  // namespace

TEST_F(LinkTest, PointerPayloadsDeliverWholeRecordsOnly)
{
    Open();
    ASSERT_EQ(HxApiRegisterDataCallback(0, 0, PointerDataXY, CountPointerRecord), 1);
    struct Case {
        size_t records;
        size_t extraBytes;   // after the last whole record
    } cases[] = {{3, 0}, {3, 10}, {0, 0}, {1, 79}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.records << " records + " << c.extraBytes);
        std::vector<vexosim::PointerRecord> records;
        for (size_t i = 0; i < c.records; ++i)
            records.push_back(vexosim::makeXY(1, uint8_t(i), 100, 200));
        Bytes payload = vexosim::encodePointerPayload(records);
        payload.insert(payload.end(), c.extraBytes, 0x11);
        gPointerCalls = 0;
        daemon.sendPayload(payload);
        // The record is handed on before the frame is acknowledged.
        ASSERT_TRUE(daemon.waitForOutgoingIdle(3000));
        EXPECT_EQ(gPointerCalls.load(), int(c.records));
    }
    HxApiUnregisterDataCallback(CountPointerRecord);
    ExpectHealthy("after pointer payloads");
}

TEST_F(LinkTest, InstallerModeSendsNothingAndLinkDownFailsAtOnce)
{
    EXPECT_FALSE(Ask(kCodeA).ok);  // no link at all
    Open();
    size_t before = daemon.requestCount();
    gUnixInstalling = true;
    EXPECT_TRUE(Ask(kCodeA).ok);
    std::vector<_HxVEXOReg> one(1);
    EXPECT_TRUE(CIOCtl::IoControl(kSettingsCode, one.data(), 1));
    gUnixInstalling = false;
    EXPECT_EQ(daemon.requestCount(), before);
}

TEST_F(LinkTest, DisabledDevicesAreSentAgainAtEveryConnection)
{
    DisabledDevicesChange(5, true);
    DisabledDevicesChange(2, true);
    DisabledDevicesChange(2, true);
    DisabledDevicesChange(7, true);
    DisabledDevicesChange(7, false);
    Open();
    ASSERT_TRUE(daemon.waitUntil([&] { return Requests(kCodeMousePortOff).size() >= 2; }, 2000));
    auto sent = Requests(kCodeMousePortOff);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].device, 2u);
    EXPECT_EQ(sent[1].device, 5u);
    EXPECT_EQ(sent[0].data, Bytes{0});
    daemon.dropConnection();
    ASSERT_TRUE(daemon.waitUntil([&] { return Requests(kCodeMousePortOff).size() >= 4; }, 3000));
    EXPECT_EQ(Requests(kCodeMousePortOff)[3].connection, 2);
}

TEST_F(LinkTest, CloseWhileTheDaemonIsUnreachableStopsTheThread)
{
    daemon.closeListener();
    gLinkTiming.openWaitUs = 200000;
    CIOCtl::OpenDriver();
    EXPECT_FALSE(CIOCtl::IsDriverOpen());
    EXPECT_TRUE(CIOCtl::IsReactorThreadAlive());
    // A second open starts no second thread and still fails.
    CIOCtl::OpenDriver();
    auto start = Clock::now();
    CIOCtl::CloseDriver();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_FALSE(CIOCtl::IsReactorThreadAlive());
    EXPECT_TRUE(theAceThreadEnded);
}

TEST_F(LinkTest, OpenCloseCyclesAndCloseRightAfterOpen)
{
    for (int round = 0; round < 3; ++round) {
        Open();
        EXPECT_TRUE(Ask(kCodeA).ok);
        CIOCtl::CloseDriver();
        EXPECT_FALSE(CIOCtl::IsDriverOpen());
        EXPECT_FALSE(Ask(kCodeA).ok);
    }
    // A stop that comes before the thread got going is not lost.
    daemon.closeListener();
    gLinkTiming.openWaitUs = 1000;
    CIOCtl::OpenDriver();
    CIOCtl::CloseDriver();
    EXPECT_FALSE(CIOCtl::IsReactorThreadAlive());
}

TEST_F(LinkTest, CallsOnTheReactorThreadThatWouldWaitReturnAtOnce)
{
    Open();
    ASSERT_TRUE(daemon.waitForOutgoingIdle(2000));
    static std::atomic<int> calls{0};
    static std::atomic<bool> askOk{true};
    static std::atomic<long long> tookMs{-1};
    calls = 0;
    // The reconnect hook runs on the reactor thread: stand in for a data
    // callback that calls the API.
    gReconnectScheduledHook = [](long long) {
        if (calls++ != 0)
            return;
        auto start = Clock::now();
        CIOCtl::OpenDriver();
        CIOCtl::CloseDriver();
        bool was = theDriverConnected.exchange(true);  // as if the link were up
        askOk = Ask(kCodeA).ok;
        theDriverConnected = was;
        tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };
    daemon.dropConnection();
    ASSERT_TRUE(WaitUntil([] { return tookMs >= 0; }, 3000));
    EXPECT_FALSE(askOk);
    EXPECT_LT(tookMs, 500);
    EXPECT_TRUE(Requests(kCodeA).empty());
    ExpectHealthy("after calls from the reactor thread");
}

TEST_F(LinkTest, TracePointsPrintWithDetailTrace)
{
    Open();
    ASSERT_TRUE(daemon.waitForOutgoingIdle(2000));
    detailtrace = 1;
    testing::internal::CaptureStdout();
    Answer a = Ask(kCodeA);
    std::fflush(stdout);
    std::string printed = testing::internal::GetCapturedStdout();
    detailtrace = 0;
    EXPECT_TRUE(a.ok);
    for (const char* line : {"IOCtl, 275\n", "IOCtl, 385\n", "IOCtl, 388\n", "IOCtl, 393\n",
                             "IOCtl, 284\n"})
        EXPECT_NE(printed.find(line), std::string::npos) << line;
}

TEST_F(LinkTest, DaemonSideMembersReachTheSocketOfANode)
{
    Open();
    short node = 0;
    {
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(theSyncSockMutex);
        ASSERT_EQ(theClientSockets.size(), 1u);
        node = theClientSockets.begin()->first;
        EXPECT_EQ(theClientSockets.begin()->second, gClientSocket);
        EXPECT_EQ(gClientSocket->GetServerNode(), node);
    }
    uint8_t request[16] = {0};
    request[0] = kCodePostPointerData & 0xFF;
    request[1] = (kCodePostPointerData >> 8) & 0xFF;
    request[2] = (kCodePostPointerData >> 16) & 0xFF;
    int tag = 0;
    ClientSocket::Send(node, 16, request, tag);
    const short unknown = static_cast<short>(node + 1);
    ClientSocket::Send(unknown, 16, request, tag);  // no such node: nothing sent
    ASSERT_TRUE(daemon.waitForCode(kCodePostPointerData, 2000));
    EXPECT_TRUE(WaitUntil([] {
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(theSyncSockMutex);
        return gClientSocket && gClientSocket->IsSendQueueEmpty();
    }, 2000));
    EXPECT_EQ(Requests(kCodePostPointerData).size(), 1u);

    ACE_INET_Addr loopback(static_cast<u_short>(4141), "127.0.0.1");
    std::string name = CommonSocket_GetHostName(loopback);
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(ip2name.count("127.0.0.1"), 1u);
    EXPECT_EQ(CommonSocket_GetHostName(loopback), name);
}

TEST(LinkCloseBound, ExpiredCloseWaitLeavesTheThreadAndTheObjectsAlive)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.start(0));
    gLinkTiming = FastTiming();
    gLinkTiming.closeWaitUs = 200000;
    gIOCtlPort = daemon.port();
    CIOCtl::OpenDriver();
    ASSERT_TRUE(CIOCtl::IsDriverOpen());
    static std::atomic<int> calls{0};
    static std::atomic<bool> busy{false};
    gReconnectScheduledHook = [](long long) {
        if (calls++ != 0)
            return;
        busy = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        busy = false;
    };
    daemon.dropConnection();
    ASSERT_TRUE(WaitUntil([] { return busy.load(); }, 3000));
    auto start = Clock::now();
    CIOCtl::CloseDriver();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_TRUE(CIOCtl::IsReactorThreadAlive());
    EXPECT_FALSE(CIOCtl::IsDriverOpen());
    // No second thread while the first still runs.
    CIOCtl::OpenDriver();
    EXPECT_FALSE(CIOCtl::IsDriverOpen());
    // Once it is free again, a close ends it for good.
    ASSERT_TRUE(WaitUntil([] { return !busy.load(); }, 3000));
    gReconnectScheduledHook = nullptr;
    CIOCtl::CloseDriver();
    EXPECT_FALSE(CIOCtl::IsReactorThreadAlive());
    daemon.stop();
    gLinkTiming = LinkTimingDefaults();
    gIOCtlPort = 4141;
}

TEST_F(LinkTest, BusySendLockHoldsTheQueueUntilItIsFree)
{
    Open();
    ASSERT_TRUE(daemon.waitForOutgoingIdle(2000));
    uint8_t request[16] = {0};
    request[0] = kCodePostPointerData & 0xFF;
    request[1] = (kCodePostPointerData >> 8) & 0xFF;
    request[2] = (kCodePostPointerData >> 16) & 0xFF;
    {
        // While another thread holds the send lock, the reactor thread only
        // tries it and retries later: nothing leaves the queue.
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(theSyncSockMutex);
        int tag = 0;
        gClientSocket->Send(16, request, tag);
        EXPECT_FALSE(daemon.waitForCode(kCodePostPointerData, 150));
    }
    EXPECT_TRUE(daemon.waitForCode(kCodePostPointerData, 2000));
    ExpectHealthy("after the lock was free again");
}
