// The per-device mouse-port switch against the stand-in daemon: what it
// sends, how it keeps the set of disabled devices, and that the daemon sees
// every disabled device again after a reconnection.
#include "store_fixture.h"

#include "vexoip/Hxapi.h"
#include "vexoip/Hxapi_internal.h"
#include "vexoip/IOCtl.h"
#include "vexosim.h"

#include <string.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace {

const uint32_t kMousePortSwitch = 0x1B2524;
const int kWaitMs = 5000;

class MousePortSwitchTest : public SettingsFileTest {
protected:
    void SetUp() override
    {
        SettingsFileTest::SetUp();
        WriteSettings(
            "[vexo\\parameters\\3]\n"
            "Controller Type=Usb\n"
            "[vexo\\parameters\\4]\n"
            "Controller Type=Usb\n"
            "[vexo\\parameters\\5]\n"
            "Controller Type=Serial\n"
            "[vexo\\parameters\\6]\n"
            "Controller Type=Serial\n"
            "Logically Deleted=0x00000001\n");
        DisabledDevicesClear();
        ASSERT_TRUE(daemon.start(0));
        gIOCtlPort = daemon.port();
        HxApiLock lock;
        CIOCtl::OpenDriver();
        ASSERT_TRUE(CIOCtl::IsDriverOpen());
    }

    void TearDown() override
    {
        {
            HxApiLock lock;
            CIOCtl::CloseDriver();
        }
        daemon.stop();
        DisabledDevicesClear();
        SettingsFileTest::TearDown();
    }

    // The switch requests the daemon has seen so far, as (device, flag).
    std::vector<std::pair<uint32_t, int>> Switches() const
    {
        std::vector<std::pair<uint32_t, int>> seen;
        for (const vexosim::RequestLogEntry& r : daemon.requests())
            if (r.code == kMousePortSwitch)
                seen.push_back({r.device, r.data.empty() ? -1 : r.data[0]});
        return seen;
    }

    vexosim::Daemon daemon;
};

using Set = std::set<unsigned char>;

TEST_F(MousePortSwitchTest, KeepsTheSetOfDisabledDevices)
{
    EXPECT_EQ(HxApiMousePortInterfaceEnableEx(3, 0), 1);
    EXPECT_EQ(HxApiMousePortInterfaceEnableEx(0x103, 0), 1) << "low byte: device 3 again";
    EXPECT_EQ(DisabledDevicesCopy(), Set({3}));
    EXPECT_EQ(HxApiMousePortInterfaceEnableEx(4, 1), 1);
    EXPECT_EQ(DisabledDevicesCopy(), Set({3})) << "enabling a device not in the set";
    EXPECT_EQ(HxApiMousePortInterfaceEnableEx(5, 0), 1);
    EXPECT_EQ(DisabledDevicesCopy(), Set({3, 5}));
    EXPECT_EQ(HxApiMousePortInterfaceEnableEx(3, 2), 1);
    EXPECT_EQ(DisabledDevicesCopy(), Set({5}));

    const std::vector<std::pair<uint32_t, int>> expected = {{3, 0}, {3, 0}, {4, 1}, {5, 0}, {3, 2}};
    EXPECT_EQ(Switches(), expected);
    for (const vexosim::RequestLogEntry& r : daemon.requests())
        if (r.code == kMousePortSwitch) {
            EXPECT_EQ(r.inLength, 1u);
            EXPECT_EQ(r.outLength, 0u);
        }
}

// Only the low byte of `enable` travels, and that same byte decides whether
// the device counts as disabled: a value whose low byte is 0 switches the
// device off at the daemon, so a reconnection switches it off again.
TEST_F(MousePortSwitchTest, TheLowByteDecidesBothTheSwitchAndTheSet)
{
    struct Case {
        int enable;
        int sent;
        bool disabled;
    };
    const Case cases[] = {
        {0x100, 0x00, true}, {0x201, 0x01, false}, {-256, 0x00, true},
        {0x1FF, 0xFF, false}, {-1, 0xFF, false},  {0x10000, 0x00, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "enable 0x" << std::hex << c.enable);
        ASSERT_EQ(HxApiMousePortInterfaceEnableEx(3, c.enable), 1);
        EXPECT_EQ(Switches().back(), std::make_pair(uint32_t(3), c.sent));
        EXPECT_EQ(DisabledDevicesCopy().count(3), c.disabled ? 1u : 0u);
    }

    ASSERT_EQ(HxApiMousePortInterfaceEnableEx(3, 0x100), 1);
    const uint64_t last = daemon.requests().back().index;
    daemon.dropConnection();
    ASSERT_TRUE(daemon.waitForConnections(2, 20000));
    EXPECT_TRUE(daemon.waitForCode(kCodeMousePortOff, kWaitMs, last)) << "device 3 not switched off again";
}

TEST_F(MousePortSwitchTest, RefusedOrInvalidLeavesTheSetUnchanged)
{
    ASSERT_EQ(HxApiMousePortInterfaceEnableEx(3, 0), 1);

    daemon.queueReply(kMousePortSwitch, 0);
    EXPECT_EQ(HxApiMousePortInterfaceEnableEx(3, 1), 0);
    EXPECT_EQ(DisabledDevicesCopy(), Set({3}));
    daemon.queueReply(kMousePortSwitch, 0);
    EXPECT_EQ(HxApiMousePortInterfaceEnableEx(4, 0), 0);
    EXPECT_EQ(DisabledDevicesCopy(), Set({3}));

    // Devices that are not valid are not asked about at all.
    size_t before = Switches().size();
    EXPECT_EQ(HxApiMousePortInterfaceEnableEx(6, 0), 0) << "logically deleted";
    EXPECT_EQ(HxApiMousePortInterfaceEnableEx(7, 0), 0) << "no controller type";
    EXPECT_EQ(Switches().size(), before);
    EXPECT_EQ(DisabledDevicesCopy(), Set({3}));

    // With the link down the call fails at once.
    {
        HxApiLock lock;
        CIOCtl::CloseDriver();
    }
    EXPECT_EQ(HxApiMousePortInterfaceEnableEx(4, 0), 0);
    EXPECT_EQ(DisabledDevicesCopy(), Set({3}));
}

TEST_F(MousePortSwitchTest, DisabledDevicesAreSentAgainAfterAReconnection)
{
    ASSERT_EQ(HxApiMousePortInterfaceEnableEx(5, 0), 1);
    ASSERT_EQ(HxApiMousePortInterfaceEnableEx(3, 0), 1);
    ASSERT_EQ(HxApiMousePortInterfaceEnableEx(4, 0), 1);
    ASSERT_EQ(HxApiMousePortInterfaceEnableEx(4, 1), 1);
    uint64_t last = daemon.requests().back().index;

    daemon.dropConnection();
    ASSERT_TRUE(daemon.waitForConnections(2, 20000));
    ASSERT_TRUE(daemon.waitUntil(
        [&] {
            int n = 0;
            for (const vexosim::RequestLogEntry& r : daemon.requestsAfter(last))
                n += r.code == kCodeMousePortOff;
            return n >= 2;
        },
        kWaitMs));

    std::vector<uint32_t> resent;
    for (const vexosim::RequestLogEntry& r : daemon.requests())
        if (r.index > last && r.code == kCodeMousePortOff) {
            resent.push_back(r.device);
            EXPECT_EQ(r.connection, 2);
            EXPECT_EQ(r.inLength, 1u);
            ASSERT_EQ(r.data.size(), 1u);
            EXPECT_EQ(r.data[0], 0);
        }
    EXPECT_EQ(resent, std::vector<uint32_t>({3, 5})) << "each disabled device, ascending";
}

// Inside a data callback, on the reactor thread, the API lock may be held by
// a caller waiting for a reply only that thread delivers: the switch and the
// settings accessors return at once there, sending and recording nothing.
TEST_F(MousePortSwitchTest, InsideADataCallbackTheSwitchAndSettingsReturnZeroAtOnce)
{
    struct Seen {
        std::atomic<bool> done{false};
        std::vector<int> results;
    };
    const DataCallback callback = [](unsigned long context, _PointerData*) {
        Seen* seen = reinterpret_cast<Seen*>(context);
        if (seen->done)
            return;
        int value = 0x5A5A;
        char buffer[8] = "canary";
        seen->results = {
            HxApiMousePortInterfaceEnableEx(3, 0),
            HxApiValidateDevice(3),
            HxApiGetSettingDWORD(3, "Rotate", &value),
            HxApiGetSettingSZ(3, "Controller Type", buffer, sizeof buffer),
            HxApiSetSettingSZ(3, "Label", "x"),
            HxApiSetSettingDWORD(3, "Rotate", 1),
            HxApiSetGlobalSettingDWORD("Level", 1),
            HxApiGetDefaultDWORD(3, "Speed", &value),
            HxApiRegDeleteBranchCached((int)HxMachineRoot, "vexo\\parameters\\3"),
            value != 0x5A5A,
            strcmp(buffer, "canary") != 0,
        };
        HxApiSetSettingSiliconMotion("vexo\\parameters\\3", "Mode", 2);
        HxApiDeleteRegistryValueCached((int)HxMachineRoot, "vexo\\parameters\\3", "Rotate");
        seen->done = true;
    };
    Seen seen;
    ASSERT_EQ(HxApiRegisterDataCallback(0, reinterpret_cast<unsigned long>(&seen), PointerDataXY,
                                        callback),
              1);
    ASSERT_TRUE(daemon.waitUntil([&] { return daemon.lastTypeMask() == PointerDataXY; }, kWaitMs));
    const size_t switches = Switches().size();
    {
        // Held by this thread as a caller waiting for a reply would hold it.
        HxApiLock lock;
        daemon.sendPointerRecords({vexosim::makeXY(3, 0, 100, 200)});
        for (int i = 0; i < 500 && !seen.done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    HxApiUnregisterDataCallback(callback);
    ASSERT_TRUE(seen.done) << "a call inside the callback blocked";
    EXPECT_EQ(seen.results, std::vector<int>(11, 0));
    EXPECT_EQ(Switches().size(), switches);
    EXPECT_TRUE(DisabledDevicesCopy().empty());
    EXPECT_EQ(PendingCount(), 0);
}

} // namespace
