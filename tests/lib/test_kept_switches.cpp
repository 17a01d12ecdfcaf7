// The clean-up switches a dropped link refused, kept and sent once it is
// back, against the stand-in daemon: their sender lives with the open link
// and ends with the close; it never holds the API lock while a reply is owed
// and never tries a switch again before something changed for it; a
// caller's own switch supersedes a kept one; a Listen that fails drops
// nothing its EndListen does not redo; and what happens to kept switches
// across a close and the next open.
#include "controller_fixture.h"
#include "store_fixture.h"

#include "vexoip/Commonsocket.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

using Clock = std::chrono::steady_clock;

namespace {

constexpr uint8_t kDevice = 1;
constexpr uint32_t kCodeGetMaxX = 0x1B24C0;

long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int ThreadCount()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

// Holds the exchange lock on a thread of its own, as a controller exchange
// running elsewhere would, until Release.
class ExchangeElsewhere {
public:
    ExchangeElsewhere()
        : thread_([this] {
              EepromExchange exchange;
              std::unique_lock<std::mutex> lock(mutex_);
              held_ = true;
              changed_.notify_all();
              changed_.wait(lock, [this] { return released_; });
          })
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return held_; });
    }
    ~ExchangeElsewhere() { Release(); }
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    std::thread thread_;
};

}  // namespace

class KeptSwitchTest : public ControllerTest {
protected:
    void SetUp() override
    {
        linkTimingBefore_ = gLinkTiming;
        ControllerTest::SetUp();
        // The link back 10 ms after the stand-in listens again.
        gLinkTiming.reconnectFirstUs = 10000;
        gLinkTiming.reconnectCapUs = 10000;
    }
    void TearDown() override
    {
        SetSenderThreadStarterForTest(nullptr);
        daemon.releaseDelayedReplies();
        ControllerTest::TearDown();
        gLinkTiming = linkTimingBefore_;
        ForgetOwedRepliesForTest();
    }

    void DropTheLink()
    {
        daemon.closeListener();
        daemon.dropConnection();
        ASSERT_TRUE(daemon.waitUntil([] { return !CIOCtl::IsDriverOpen(); }, kWaitMs));
    }
    void BringTheLinkBack()
    {
        ASSERT_TRUE(daemon.reopenListener());
        ASSERT_TRUE(daemon.waitUntil([] { return CIOCtl::IsDriverOpen() != 0; }, kWaitMs));
    }

    // The pointer output's switch back on kept: the device listened (pointer
    // output off at the daemon), and its EndListen met the link down.
    void KeepThePointerOutputsSwitch(bool capture = false)
    {
        ASSERT_TRUE(Listen(kDevice, capture));
        DropTheLink();
        EndListen(kDevice);
        ASSERT_EQ(KeptSwitchCountForTest(), capture ? 2u : 1u);
    }

    // A request given up after its frame went out, its reply held by the
    // stand-in until ReleaseTheOwedReply: every awaited request holds back
    // meanwhile, at most `holdUs` each. Forgotten only after a minute.
    void OweAReply(long long holdUs)
    {
        gLinkTiming.replyDeadlineUs = 300000;
        gLinkTiming.owedReplyWaitUs = holdUs;
        daemon.injectFault(vexosim::Fault::DelayReply, kCodeGetMaxX, 600000);
        uint32_t value = 0;
        ASSERT_EQ(HxApiGetMaxX(kDevice, &value), 0);
        ASSERT_EQ(OwedRepliesForTest(), 1u);
        gLinkTiming.replyDeadlineUs = 30000000;
    }
    void ReleaseTheOwedReply()
    {
        daemon.releaseDelayedReplies();
        ASSERT_TRUE(daemon.waitUntil([] { return OwedRepliesForTest() == 0; }, kWaitMs));
    }

    // Nothing kept any more, and the sender out of its round.
    bool AllSent() const
    {
        return daemon.waitUntil(
            [] { return KeptSwitchCountForTest() == 0 && !KeptSwitchSenderBusyForTest(); }, kWaitMs);
    }
    bool SenderAtRest() const
    {
        return daemon.waitUntil([] { return !KeptSwitchSenderBusyForTest(); }, kWaitMs);
    }
    // As HxApiOpen opens it, with the API lock held: the open request goes
    // out before anything that waits for the lock.
    static void Open()
    {
        HxApiLock lock;
        CIOCtl::OpenDriver();
    }

    LinkTiming linkTimingBefore_;
};

// ---- the sender lives with the open link -------------------------------------

class KeptSwitchShutdown : public SettingsFileTest {};

// A switch kept while a reply is owed, the link back, then HxApiClose,
// HxApiTerminate and exit(0), in a child process so that the exit is a real
// one with every static object destroyed. After the close no thread of the
// library is left (status 3 otherwise), and nothing runs on into the exit
// (under the sanitizers a use of what the exit destroyed ends the child
// with their status). Half the runs pay the debt first, so that the close
// meets the switch on its way (the stand-in answers it late).
TEST_F(KeptSwitchShutdown, TheSenderEndsWithTheCloseAndNothingRunsIntoTheExit)
{
    WriteSettings(ControllerSettings({{kDevice, "Zytronic,serial", "zytronic-serial", 1}}));
    for (int run = 0; run < 12; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        fflush(stdout);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            vexosim::Daemon daemon;
            if (!daemon.start(0))
                _exit(10);
            gIOCtlPort = daemon.port();
            gLinkTiming.reconnectFirstUs = 10000;
            gLinkTiming.reconnectCapUs = 10000;
            gLinkTiming.owedReplyWaitUs = 100000;
            const int threads = ThreadCount();
            if (HxApiInit(folder.c_str()) != 1 || HxApiOpen() != 1 || !Listen(kDevice, false))
                _exit(11);
            gLinkTiming.replyDeadlineUs = 300000;
            daemon.injectFault(vexosim::Fault::DelayReply, kCodeGetMaxX, 600000);
            uint32_t value = 0;
            HxApiGetMaxX(kDevice, &value);
            gLinkTiming.replyDeadlineUs = 30000000;
            daemon.closeListener();
            daemon.dropConnection();
            if (!daemon.waitUntil([] { return !CIOCtl::IsDriverOpen(); }, 5000))
                _exit(12);
            EndListen(kDevice);
            if (run % 2)
                daemon.injectFault(vexosim::Fault::DelayReply, vexosim::kCodeMousePortEnable, 50 + 10 * run);
            if (!daemon.reopenListener() || !daemon.waitUntil([] { return CIOCtl::IsDriverOpen() != 0; }, 5000))
                _exit(13);
            if (run % 2) {
                daemon.releaseDelayedReplies();
                daemon.waitForCode(vexosim::kCodeMousePortEnable, 5000);
            }
            HxApiClose();
            if (ThreadCount() != threads)
                _exit(3);
            HxApiTerminate();
            daemon.stop();
            exit(0);
        }
        int status = 0;
        for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; ++waited) {
            // Far past the few seconds a run takes even under the sanitizers.
            if (waited == 120 * 100)
                kill(pid, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// An apply made while the link is closed opens it and closes it again, both
// with the API lock held, while a switch is kept: the close waits for the
// sender, which never waits for that lock. The switch could not go out
// during the apply (the apply held the lock throughout); it goes out at the
// next open.
TEST_F(KeptSwitchTest, AnApplyThatOpensAndClosesTheLinkWhileASwitchIsKeptEnds)
{
    ASSERT_EQ(HxApiInit(folder.c_str()), 1);   // the apply's open wants a healthy API
    KeepThePointerOutputsSwitch();
    CIOCtl::CloseDriver();
    EXPECT_FALSE(KeptSwitchSenderAliveForTest());
    EXPECT_EQ(KeptSwitchCountForTest(), 1u) << "kept across the close";
    ASSERT_TRUE(daemon.reopenListener());

    ASSERT_EQ(HxApiSetSettingDWORD(kDevice, "Rotate", 2), 1);
    auto applied = std::async(std::launch::async, [] { return HxApiApplyNoReload(); });
    // Generous: the apply's own waits are a connection and two replies.
    ASSERT_EQ(applied.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the apply never ended";
    applied.get();
    EXPECT_FALSE(CIOCtl::IsDriverOpen()) << "the apply closed what it opened";
    EXPECT_FALSE(KeptSwitchSenderAliveForTest());
    EXPECT_EQ(KeptSwitchCountForTest(), 1u);

    const uint64_t before = LastIndex();
    Open();
    ASSERT_TRUE(CIOCtl::IsDriverOpen());
    EXPECT_TRUE(AllSent());
    EXPECT_EQ(Wire(before, false), (std::vector<std::string>{"1C2550 []", "1B2524 [01]"}));
    EXPECT_TRUE(CleanedUp(kDevice));
}

// Kept switches outlive a close, which stops their sender and waits for it;
// nothing goes out while the link is closed, and the next open sends them.
TEST_F(KeptSwitchTest, KeptSwitchesOutliveACloseAndTheNextOpenSendsThem)
{
    KeepThePointerOutputsSwitch(true);
    CIOCtl::CloseDriver();
    EXPECT_FALSE(KeptSwitchSenderAliveForTest());
    ASSERT_EQ(KeptSwitchCountForTest(), 2u);
    ASSERT_TRUE(daemon.reopenListener());
    const uint64_t before = LastIndex();
    Open();
    ASSERT_TRUE(CIOCtl::IsDriverOpen());
    EXPECT_TRUE(AllSent());
    EXPECT_EQ(Wire(before, false),
              (std::vector<std::string>{"1C2550 []", "1B2524 [01]", "1B24AC [00 00 00 00]"}));
    EXPECT_TRUE(CleanedUp(kDevice));
}

// A thread that cannot be started leaves the switch kept and the sender not
// running, throwing nothing (not into the reactor thread either, which
// tries again at each connection); the next start sends it.
TEST_F(KeptSwitchTest, ASenderThatCannotStartLeavesTheSwitchKept)
{
    SetSenderThreadStarterForTest([](void (*)()) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    KeepThePointerOutputsSwitch();
    BringTheLinkBack();
    EXPECT_FALSE(KeptSwitchSenderAliveForTest());
    EXPECT_EQ(KeptSwitchCountForTest(), 1u);
    EXPECT_FALSE(daemon.deviceState(kDevice).mousePort);

    SetSenderThreadStarterForTest(nullptr);
    daemon.dropConnection();
    EXPECT_TRUE(daemon.waitUntil([] { return KeptSwitchSenderAliveForTest(); }, kWaitMs))
        << "the next connection starts it";
    EXPECT_TRUE(AllSent());
    EXPECT_TRUE(CleanedUp(kDevice));
}

// ---- never in the caller's way --------------------------------------------------

// While a reply is owed every awaited request holds back, at most the
// owed-reply wait. With a switch kept and the link back, ordinary calls
// wait no longer than their own hold: the sender does not send then, so it
// never holds the API lock for a hold of its own. The hold is 2 s; the
// margin, 1 s, is what a loaded machine may add to a call that waits for
// nothing else.
TEST_F(KeptSwitchTest, WhileAReplyIsOwedCallsWaitOnlyTheirOwnHold)
{
    const long long kHoldMs = 2000, kMarginMs = 1000;
    ASSERT_TRUE(Listen(kDevice, false));
    OweAReply(kHoldMs * 1000);
    DropTheLink();
    EndListen(kDevice);
    ASSERT_EQ(KeptSwitchCountForTest(), 1u);
    BringTheLinkBack();

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        auto start = Clock::now();
        EXPECT_EQ(HxApiIsApiActive(), 1);
        EXPECT_LE(MsSince(start), kMarginMs) << "HxApiIsApiActive waits for no reply";
        start = Clock::now();
        int value = 0;
        EXPECT_EQ(HxApiGetSettingDWORD(kDevice, "PortType", &value), 1);
        EXPECT_LE(MsSince(start), kMarginMs) << "a settings read waits for no reply";
        start = Clock::now();
        uint32_t maxX = 0;
        EXPECT_EQ(HxApiGetMaxX(kDevice, &maxX), 0) << "held back for the owed reply";
        EXPECT_LE(MsSince(start), kHoldMs + kMarginMs) << "HxApiGetMaxX waits its own hold";
    }
    EXPECT_EQ(KeptSwitchCountForTest(), 1u) << "not sent while the reply is owed";

    ReleaseTheOwedReply();
    EXPECT_TRUE(AllSent()) << "sent once the reply came";
    EXPECT_TRUE(CleanedUp(kDevice));
}

// A switch kept for a device that then no longer validates (removed, or a
// pending empty "Controller Type") is tried once when the owed reply that
// held it back comes, and not again while nothing changes for it, however
// many calls take and release the API lock meanwhile; it is kept, and the
// settings change that makes the device valid again lets it through.
TEST_F(KeptSwitchTest, ASwitchForADeviceThatDoesNotValidateIsTriedOnceUntilItsSettingsChange)
{
    struct Case {
        const char* name;
        std::function<int()> invalidate, restore;
    };
    const Case cases[] = {
        {"removed", [] { return HxApiRemoveDevice(kDevice); },
         [] { return HxApiSetSettingDWORD(kDevice, "Logically Deleted", 0); }},
        {"a pending empty Controller Type", [] { return HxApiSetSettingSZ(kDevice, "Controller Type", ""); },
         [] { return HxApiSetSettingSZ(kDevice, "Controller Type", "Zytronic,serial"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Listen(kDevice, false));
        OweAReply(200000);
        // Held back for the owed reply, unsent: kept.
        EndListen(kDevice);
        ASSERT_EQ(KeptSwitchCountForTest(), 1u);
        ASSERT_EQ(c.invalidate(), 1);
        const unsigned tries = KeptSwitchTriesForTest();
        ReleaseTheOwedReply();
        ASSERT_TRUE(daemon.waitUntil([&] { return KeptSwitchTriesForTest() > tries; }, kWaitMs));
        ASSERT_TRUE(SenderAtRest());
        for (int i = 0; i < 20; ++i) {
            uint32_t value = 0;
            EXPECT_EQ(HxApiIsApiActive(), 1);
            EXPECT_EQ(HxApiGetMaxX(2, &value), 1);
        }
        EXPECT_TRUE(SenderAtRest());
        EXPECT_EQ(KeptSwitchTriesForTest(), tries + 1) << "tried again with nothing changed";
        EXPECT_EQ(KeptSwitchCountForTest(), 1u) << "kept for when the device is back";

        ASSERT_EQ(c.restore(), 1);
        EXPECT_TRUE(AllSent());
        EXPECT_EQ(KeptSwitchTriesForTest(), tries + 2);
        EXPECT_TRUE(daemon.deviceState(kDevice).mousePort);
        CStore::ClearAndDestroy();
    }
}

// ---- the caller's own switches ----------------------------------------------------

// Both switches kept for a device while another exchange holds the exchange
// lock (so that neither can go out); the link back; the caller switches one
// kind itself. When the exchange ends only the other kind goes out: the
// caller's switch stands, and a device the caller switched off stays among
// the disabled devices.
TEST_F(KeptSwitchTest, TheCallersOwnSwitchSupersedesAKeptOneOfItsKind)
{
    struct Case {
        const char* name;
        std::function<int()> callersSwitch;
        bool pointerOutput, rawMode, disabled;
        std::vector<std::string> afterwards;
    };
    const Case cases[] = {
        {"pointer output off", [] { return HxApiMousePortInterfaceEnableEx(kDevice, 0); }, false, false, true,
         {"1B2524 [00]", "1B24AC [00 00 00 00]"}},
        {"raw-data mode on", [] { return HxApiRawDataMode(kDevice, 1); }, true, true, false,
         {"1B24AC [01 00 00 00]", "1B2524 [01]"}},
        {"the driver's pointer output off", [] { return HxApiMousePortInterfaceEnable(0); }, false, false, false,
         {"1B2454 [00]", "1B24AC [00 00 00 00]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeepThePointerOutputsSwitch(true);
        const uint64_t before = LastIndex();
        {
            ExchangeElsewhere exchange;
            BringTheLinkBack();
            EXPECT_EQ(c.callersSwitch(), 1);
        }
        EXPECT_TRUE(AllSent());
        const vexosim::DeviceState state = daemon.deviceState(kDevice);
        EXPECT_EQ(state.mousePort, c.pointerOutput);
        EXPECT_EQ(state.rawMode, c.rawMode);
        EXPECT_EQ(DisabledDevicesCopy().count(kDevice), c.disabled ? 1u : 0u);
        EXPECT_EQ(Wire(before, false), c.afterwards);
        ASSERT_EQ(HxApiMousePortInterfaceEnableEx(kDevice, 1), 1);
        ASSERT_EQ(HxApiRawDataMode(kDevice, 0), 1);
        ASSERT_EQ(HxApiMousePortInterfaceEnable(1), 1);
    }
}

// A Listen that fails with the link down drops no kept switch that its
// EndListen does not make again. Here the last Listen before did not
// capture, and an exchange's raw-data mode off was kept: the failed Listen
// leaves it, so that raw-data mode goes off once the link is back.
TEST_F(KeptSwitchTest, AListenThatFailsDropsNothingItsEndListenDoesNotRedo)
{
    ASSERT_TRUE(Listen(kDevice, false));
    EndListen(kDevice);
    // An exchange without Listen (as a TRS word exchange) switches raw-data
    // mode on; the link drops before it switches it off again.
    ExchangeBegins(kDevice, false, true);
    ASSERT_EQ(HxApiRawDataMode(kDevice, 1), 1);
    DropTheLink();
    RawDataModeOff(kDevice);
    ASSERT_EQ(KeptSwitchCountForTest(), 1u);

    EXPECT_FALSE(Listen(kDevice, true));
    EndListen(kDevice);
    EXPECT_EQ(KeptSwitchCountForTest(), 2u) << "raw-data mode off, then pointer output on";
    BringTheLinkBack();
    EXPECT_TRUE(AllSent());
    EXPECT_TRUE(CleanedUp(kDevice));
}
