// The daemon link and the request engine against the stand-in daemon over
// real TCP on loopback, with the link's timing scaled down (10 ms ticks).
#include "link_fixture.h"

#include "vexoip/Store.h"

#include <ace/INET_Addr.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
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
    const Bytes expected{0, 0, 0, 5, 0, 0, 0, 'v', 'e', 'x', 'o', 0};
    // However late the connection comes; then nothing more for 300 ms (the
    // link has no answer to go on with).
    Bytes got = listener.AcceptAndRead(expected.size(), 10000, 300);
    opener.join();
    CIOCtl::CloseDriver();
    gIOCtlPort = 4141;
    gLinkTiming = LinkTimingDefaults();
    EXPECT_EQ(got, expected);
}

namespace {

// A listener of another user, in a child process: it reports its port,
// counts every byte any client sends it until it is told to stop, and then
// reports the count.
struct StrangerListener {
    pid_t pid = -1;
    int control[2] = {-1, -1};
    int report[2] = {-1, -1};
    uint16_t port = 0;

    bool Start(uid_t uid, uint16_t wantedPort)
    {
        if (::pipe(control) != 0 || ::pipe(report) != 0)
            return false;
        std::fflush(nullptr);
        pid = ::fork();
        if (pid < 0)
            return false;
        if (pid == 0)
            Serve(uid, wantedPort);
        return ::read(report[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port) &&
               port != 0;
    }

    [[noreturn]] void Serve(uid_t uid, uint16_t wantedPort)
    {
        if (::setgid(uid) != 0 || ::setuid(uid) != 0)
            _exit(2);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(wantedPort);
        socklen_t length = sizeof address;
        uint16_t bound = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd, 8) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            bound = ntohs(address.sin_port);
        if (::write(report[1], &bound, sizeof bound) != static_cast<ssize_t>(sizeof bound) || !bound)
            _exit(3);
        uint32_t received = 0;
        for (;;) {
            pollfd watch[2] = {{fd, POLLIN, 0}, {control[0], POLLIN, 0}};
            ::poll(watch, 2, 50);
            if (watch[1].revents)
                break;
            if (!(watch[0].revents & POLLIN))
                continue;
            int peer = ::accept(fd, nullptr, nullptr);
            pollfd in{peer, POLLIN, 0};
            char buffer[256];
            while (::poll(&in, 1, 50) == 1) {
                ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                received += static_cast<uint32_t>(n);
            }
            ::close(peer);
        }
        ssize_t w = ::write(report[1], &received, sizeof received);
        (void)w;
        _exit(0);
    }

    // The bytes it received; 999 when it could not say.
    uint32_t Stop()
    {
        uint32_t received = 999;
        if (::write(control[1], "x", 1) == 1 &&
            ::read(report[0], &received, sizeof received) != static_cast<ssize_t>(sizeof received))
            received = 999;
        int status = 0;
        ::waitpid(pid, &status, 0);
        for (int fd : {control[0], control[1], report[0], report[1]})
            ::close(fd);
        return received;
    }
};

size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

}  // namespace

TEST(LinkPeerCheck, ListenerOfAnotherUserIsNeverTalkedToAndNamedOncePerOwner)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    StrangerListener first;
    ASSERT_TRUE(first.Start(65534, 0));
    gLinkTiming = FastTiming();
    gLinkTiming.openWaitUs = 500000;   // several tries, 20 to 200 ms apart
    gIOCtlPort = first.port;
    testing::internal::CaptureStderr();
    CIOCtl::OpenDriver();
    EXPECT_FALSE(CIOCtl::IsDriverOpen());
    EXPECT_EQ(first.Stop(), 0u) << "the library sent bytes to another user's listener";
    // Another owner on the same port is named again, once, however many
    // tries meet it. Each failed try schedules the next: of six scheduled
    // once this listener is up, at least the last five met it.
    static std::atomic<int> retries{0};
    gReconnectScheduledHook = [](long long) { retries.fetch_add(1); };
    StrangerListener second;
    bool started = second.Start(65533, first.port);
    retries = 0;
    EXPECT_TRUE(WaitUntil([] { return retries.load() > 5; }, 20000)) << "too few tries";
    EXPECT_FALSE(CIOCtl::IsDriverOpen());
    uint32_t received = started ? second.Stop() : 0;
    CIOCtl::CloseDriver();
    gReconnectScheduledHook = nullptr;
    std::string log = testing::internal::GetCapturedStderr();
    gIOCtlPort = 4141;
    gLinkTiming = LinkTimingDefaults();
    ASSERT_TRUE(started);
    EXPECT_EQ(received, 0u);
    const std::string refused = "refused the daemon port " + std::to_string(first.port) +
                                ": its listener belongs to uid ";
    EXPECT_EQ(Occurrences(log, refused + "65534, neither root nor this user\n"), 1u) << log;
    EXPECT_EQ(Occurrences(log, refused + "65533, neither root nor this user\n"), 1u) << log;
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

// A new socket numbers its frames from 1: a peer that starts its last-seen id
// at 0, as this library does, would take a first frame with id 0 for a
// repeat and drop it.
TEST_F(LinkTest, TransactionIdsStartAtOneAndGoUpByOne)
{
    Open();
    for (uint32_t code : {kCodeA, kCodeB, kCodeC})
        EXPECT_TRUE(Ask(code).ok);
    const auto logged = daemon.requests();
    ASSERT_GE(logged.size(), 4u) << "the open request and three more";
    for (size_t i = 0; i < logged.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(logged[i].connection, 1);
        EXPECT_EQ(logged[i].frameId, i + 1);
    }
    EXPECT_EQ(logged.back().code, kCodeC);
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
    EXPECT_EQ(logged[0].frame(), logged[1].frame());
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

TEST_F(LinkTest, SettingsChangedReplacesAPendingReconnectByTheFirstDelay)
{
    gLinkTiming.reconnectCapUs = 20000000;   // the series would grow to 20 s
    static std::mutex lock;
    static std::vector<long long> delays;
    static std::atomic<bool> changed{false};
    static std::atomic<bool> done{false};
    delays.clear();
    changed = false;
    done = false;
    gReconnectScheduledHook = [](long long us) {
        {
            std::lock_guard<std::mutex> guard(lock);
            delays.push_back(us);
        }
        // On the reactor thread, with a reconnect of 640 ms pending.
        if (us >= 640000 && !changed.exchange(true)) {
            gClientSocket->SettingsChanged();
            done = true;
        }
    };
    Open();
    daemon.closeListener();
    daemon.dropConnection();
    ASSERT_TRUE(WaitUntil([] { return done.load(); }, 5000));
    {
        std::lock_guard<std::mutex> guard(lock);
        size_t longOne = std::find(delays.begin(), delays.end(), 640000) - delays.begin();
        ASSERT_LT(longOne, delays.size());
        ASSERT_LT(longOne + 1, delays.size()) << "no reconnect was scheduled";
        EXPECT_EQ(delays[longOne + 1], 20000);
    }
    // The series starts over from the first delay, so the daemon is back
    // well before the old delay would have run out.
    ASSERT_TRUE(daemon.reopenListener());
    EXPECT_TRUE(WaitLinkUp(3000));
    gReconnectScheduledHook = nullptr;
}

TEST_F(LinkTest, KeepAliveAfterHundredTwentyIdleTicks)
{
    auto start = Clock::now();
    Open();
    ASSERT_TRUE(daemon.waitForKeepAlives(1, 5000));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1100));
    // One, not two: the next is a whole period away.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(daemon.keepAliveCount(), 1u);
}

TEST_F(LinkTest, KeepAlivesComeAPeriodApartAndNeverWhileAnAckIsAwaited)
{
    gLinkTiming.keepAliveTicks = 20;      // every 200 ms of idle ticks
    gLinkTiming.ackTimeoutTicks = 1000;   // a withheld ack does not drop the link
    Open();
    ASSERT_TRUE(daemon.waitForKeepAlives(4, 5000));
    auto times = daemon.keepAliveTimes();
    // Late ticks on a loaded machine stretch a gap; none may shrink to nothing.
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1])
                      .count(),
                  100)
            << "keep-alive " << i;

    // A frame the daemon never acknowledges: no keep-alive while it waits.
    daemon.injectFault(Fault::DropAck, kCodePostPointerData);
    auto post = std::make_unique<_IoctlRequest>();
    std::memset(post.get(), 0, sizeof(_IoctlRequest));
    post->code = kCodePostPointerData;
    EXPECT_TRUE(CIOCtl::IoControl(*post, dummy));
    ASSERT_TRUE(daemon.waitForCode(kCodePostPointerData, 3000));
    // Whatever keep-alive was written before the frame arrived before it.
    size_t before = daemon.keepAliveCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(daemon.keepAliveCount(), before) << "a keep-alive went out while an ack was awaited";
    // Acknowledged at last: they come again.
    daemon.sendRaw(vexosim::encodeAck(Requests(kCodePostPointerData).back().frameId));
    EXPECT_TRUE(daemon.waitForKeepAlives(before + 1, 3000));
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

namespace {

// A daemon that drops every connection soon after its handshake, for as
// long as it runs; then it listens no more. It drops the connection right
// after its DATA_INIT answer, or only once the first request arrives (so
// that the opener has seen the link up and sent the open request).
class FlappingPeer {
public:
    enum class Drop { AfterHandshake, OnFirstRequest };

    FlappingPeer(Drop drop, std::chrono::milliseconds period)
        : drop_(drop), end_(Clock::now() + period), thread_([this] { Serve(); })
    {
    }
    ~FlappingPeer() { thread_.join(); }
    uint16_t port() const { return listener_.port; }
    int handshakes() const { return handshakes_; }

private:
    void Serve()
    {
        while (Clock::now() < end_) {
            pollfd p{listener_.fd, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1)
                continue;
            int peer = ::accept(listener_.fd, nullptr, nullptr);
            if (peer < 0)
                continue;
            vexosim::FrameReader reader;
            if (Await(peer, reader, vexosim::kDataInit)) {
                const Bytes answer = vexosim::encodeFrame(vexosim::kDataInit, 0, Bytes{'1'});
                ::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
                ++handshakes_;
                if (drop_ == Drop::OnFirstRequest)
                    Await(peer, reader, vexosim::kDataMessage);
            }
            ::close(peer);
        }
        ::shutdown(listener_.fd, SHUT_RDWR);
    }
    // Reads frames until one of `type`; false when the connection ends or
    // stays silent for a second.
    static bool Await(int peer, vexosim::FrameReader& reader, uint8_t type)
    {
        vexosim::Frame frame;
        for (;;) {
            while (reader.next(frame) == vexosim::FrameReader::Status::Ready)
                if (frame.header.type == type)
                    return true;
            pollfd q{peer, POLLIN, 0};
            uint8_t buffer[256];
            ssize_t got = ::poll(&q, 1, 1000) == 1 ? ::recv(peer, buffer, sizeof buffer, 0) : 0;
            if (got <= 0)
                return false;
            reader.feed(buffer, size_t(got));
        }
    }

    const Drop drop_;
    RawListener listener_;
    const Clock::time_point end_;
    std::atomic<int> handshakes_{0};
    std::thread thread_;
};

}  // namespace

// The open waits one open wait in all, however often the link comes and
// goes meanwhile: against a daemon that drops every connection soon after
// its handshake, for four times the open wait, the opener is woken at every
// connection, and may send the open request between two drops (it does
// when the daemon drops only on that request), whose reply never comes.
// The margin, 2 s, is what a loaded machine may add to the 1 s open wait.
TEST_F(LinkTest, AFlappingDaemonHoldsTheOpenerOneOpenWaitAtMost)
{
    gLinkTiming.openWaitUs = 1000000;
    gLinkTiming.replyDeadlineUs = 20000000;
    for (FlappingPeer::Drop drop : {FlappingPeer::Drop::AfterHandshake, FlappingPeer::Drop::OnFirstRequest}) {
        SCOPED_TRACE(drop == FlappingPeer::Drop::AfterHandshake ? "dropped after the handshake"
                                                                : "dropped on the open request");
        FlappingPeer peer(drop, std::chrono::milliseconds(4000));
        gIOCtlPort = peer.port();
        const auto start = Clock::now();
        CIOCtl::OpenDriver();
        EXPECT_LE(MsSince(start), 1000 + 2000);
        CIOCtl::CloseDriver();
        EXPECT_GE(peer.handshakes(), 1) << "the peer was never reached";
        ForgetOwedRepliesForTest();
    }
}

// The open request's own reply wait is part of the open wait: a daemon that
// never answers it holds the opener no longer than that.
TEST_F(LinkTest, TheOpenRequestsReplyWaitEndsWithTheOpenWait)
{
    gLinkTiming.openWaitUs = 1000000;
    gLinkTiming.replyDeadlineUs = 20000000;
    daemon.injectFault(Fault::NoReply, kCodeOpen);
    const auto start = Clock::now();
    CIOCtl::OpenDriver();
    EXPECT_LE(MsSince(start), 1000 + 2000);
    EXPECT_TRUE(CIOCtl::IsDriverOpen());
    EXPECT_EQ(Requests(kCodeOpen).size(), 1u);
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

// A close whose wait (200 ms here) expires while the reactor thread is held
// up elsewhere.
class LinkCloseBound : public LinkTest {
protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        gLinkTiming.closeWaitUs = 200000;
    }
};

TEST_F(LinkCloseBound, ExpiredCloseWaitLeavesTheThreadAndTheObjectsAlive)
{
    Open();
    ASSERT_TRUE(HoldReactorThread(daemon));
    auto start = Clock::now();
    CIOCtl::CloseDriver();
    // The close waits 200 ms; 2 s is a margin for a loaded machine, and
    // the thread stays held however long it takes.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_TRUE(CIOCtl::IsReactorThreadAlive());
    EXPECT_FALSE(CIOCtl::IsDriverOpen());
    // No second thread while the first still runs.
    CIOCtl::OpenDriver();
    EXPECT_FALSE(CIOCtl::IsDriverOpen());
    // Once it is free again, a close ends it for good; this close waits
    // long enough for the freed thread to end, however slowly it runs.
    ASSERT_TRUE(ReleaseReactorThread());
    gReconnectScheduledHook = nullptr;
    gLinkTiming.closeWaitUs = 10000000;   // read when the close begins
    CIOCtl::CloseDriver();
    EXPECT_FALSE(CIOCtl::IsReactorThreadAlive());
}

TEST_F(LinkCloseBound, OpenJoinsTheThreadAnExpiredCloseLeftBehind)
{
    Open();
    ASSERT_TRUE(HoldReactorThread(daemon));
    CIOCtl::CloseDriver();
    ASSERT_TRUE(CIOCtl::IsReactorThreadAlive());
    ASSERT_TRUE(ReleaseReactorThread());
    // Free again, the thread ends by itself; nobody has joined it yet.
    ASSERT_TRUE(WaitUntil([] { return theAceThreadEnded.load(); }, 10000));
    EXPECT_TRUE(CIOCtl::IsReactorThreadAlive());
    gReconnectScheduledHook = nullptr;
    int connections = daemon.connectionCount();
    size_t opens = Requests(kCodeOpen).size();
    CIOCtl::OpenDriver();
    EXPECT_TRUE(CIOCtl::IsDriverOpen()) << "no new thread after the one left behind";
    EXPECT_GT(daemon.connectionCount(), connections);
    EXPECT_TRUE(daemon.waitUntil([&] { return Requests(kCodeOpen).size() > opens; }, 2000));
}

TEST_F(LinkTest, AFrameLargerThanTheSendBufferReachesASlowReaderWhole)
{
    gLinkTiming.ackTimeoutTicks = 1000;   // the slow reader acknowledges late
    daemon.setReceiveBuffer(4096);         // for the connection to come
    Open();
    ASSERT_TRUE(daemon.waitForOutgoingIdle(3000));
    int handle = -1;
    {
        // The kernel takes a few kilobytes of this link's output at a time.
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(theSyncSockMutex);
        ASSERT_NE(gClientSocket, nullptr);
        handle = gClientSocket->peer().get_handle();
        int small = 4096;
        ASSERT_EQ(::setsockopt(handle, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    }
    daemon.setReadPaused(true);
    Bytes in(kIoctlDataSize);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<uint8_t>(i * 7 + i / 251);
    Answer a;
    std::thread asker([&] { a = Ask(kCodeA, 8, in); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Most of the frame waits on the library's side; a frame of the daemon
    // that comes meanwhile is acknowledged behind it, never inside it.
    int queuedInKernel = -1;
    ::ioctl(handle, SIOCOUTQ, &queuedInKernel);
    EXPECT_LT(queuedInKernel, 32768) << "the kernel took the frame: nothing was left to buffer";
    daemon.sendPayload(vexosim::encodePointerPayload({vexosim::makeXY(1, 0, 5, 5)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    daemon.setReadPaused(false);
    asker.join();
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.code(), kCodeA);
    auto logged = Requests(kCodeA);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].disposition, vexosim::Disposition::Taken);
    EXPECT_EQ(logged[0].inLength, kIoctlDataSize);
    EXPECT_TRUE(logged[0].data == in) << "the frame did not arrive byte for byte";
    EXPECT_EQ(logged[0].frame().size(), 7u + 16u + kIoctlDataSize);
    EXPECT_TRUE(daemon.waitForOutgoingIdle(3000)) << "the daemon's frame was not acknowledged";
    ExpectHealthy("after the slow reader");
}

TEST_F(LinkTest, BusySendLockHoldsTheQueueUntilItIsFree)
{
    // No timer kicks the send path: only the retry the busy lock schedules
    // can send the frame once the lock is free.
    gLinkTiming.kickEvery = 0;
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
        const uint64_t busyBefore = gSendLockBusyCount.load();
        int tag = 0;
        gClientSocket->Send(16, request, tag);
        ASSERT_TRUE(WaitUntil([&] { return gSendLockBusyCount.load() > busyBefore; }, 10000))
            << "the send path never met the busy lock";
        EXPECT_FALSE(daemon.waitForCode(kCodePostPointerData, 150));
    }
    // The retry is 100 us away; 5 s is a margin for a loaded machine.
    EXPECT_TRUE(daemon.waitForCode(kCodePostPointerData, 5000));
    ExpectHealthy("after the lock was free again");
}
