// The controller-EEPROM transport against the stand-in daemon: the CRC, what
// Listen and EndListen send, the waits for controller bytes at their real
// durations, and SendCommand by port type.
#include "controller_fixture.h"
#include "file_bytes.h"
#include "reference_script.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

using vexosim::AnswerOrder;
using vexosim::Bytes;
using vexosim::ControllerKind;
using vexosim::ControllerSpec;
using vexosim::FaultAction;
using vexosim::FaultRule;
using vexosim::ScriptEntry;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kDataDir = VEXO_TEST_DATA_DIR;

unsigned short Crc(const std::string& text)
{
    return GetCRC16(reinterpret_cast<const unsigned char*>(text.data()), (unsigned short)text.size());
}

long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

TEST(EepromCrc, KnownValues)
{
    EXPECT_EQ(Crc(""), 0);
    EXPECT_EQ(GetCRC16(nullptr, 0), 0);
    EXPECT_EQ(Crc("123456789"), 0x31C3);
    EXPECT_EQ(Crc("abc"), 0x9DD6);
}

// The golden vectors come from tests/data/make_crc_golden.py, which computes
// them with Python's own binascii; rerun it and it must give the same file.
TEST(EepromCrc, GoldenVectors)
{
    std::istringstream lines(ReadBytes(kDataDir + "/crc16_golden.txt"));
    std::string line;
    int vectors = 0;
    while (std::getline(lines, line)) {
        const size_t blank = line.rfind(' ');
        ASSERT_NE(blank, std::string::npos) << line;
        const std::string input = line.substr(0, blank);
        Bytes bytes;
        if (input != "-") {
            std::istringstream pairs(input);
            std::string pair;
            while (pairs >> pair)
                bytes.push_back((unsigned char)strtoul(pair.c_str(), nullptr, 16));
        }
        const unsigned long expected = strtoul(line.c_str() + blank + 1, nullptr, 16);
        EXPECT_EQ(GetCRC16(bytes.data(), (unsigned short)bytes.size()), expected)
            << bytes.size() << " bytes";
        ++vectors;
    }
    EXPECT_EQ(vectors, 20);

    if (!PythonAvailable())
        GTEST_SKIP() << "python3 not installed";
    std::string rerun;
    ASSERT_TRUE(RunReferenceScript(kDataDir + "/make_crc_golden.py", &rerun));
    EXPECT_EQ(ReadBytes(kDataDir + "/crc16_golden.txt"), rerun);
}

TEST(EepromTiming, DefaultsAreTheProductionValues)
{
    const EepromTiming t = EepromTimingDefaults();
    EXPECT_EQ(t.zytronicSerialWaitMs, 500u);
    EXPECT_EQ(t.zytronicUsbEnterPauseMs, 500u);
    EXPECT_EQ(t.zytronicUsbReadWaitMs, 5000u);
    EXPECT_EQ(gEepromTiming.zytronicUsbReadWaitMs, 5000u);
}

class TransportTest : public ControllerTest {
protected:
    void SetUp() override
    {
        linkTimingBefore_ = gLinkTiming;
        ControllerTest::SetUp();
    }
    void TearDown() override
    {
        ControllerTest::TearDown();
        gLinkTiming = linkTimingBefore_;
    }

    // Short reply waits, and the link back after `reconnectUs`: after a
    // request the dropped link took is given up (600 ms), or while it still
    // waits (10 ms). The reply of a request given up after it went out is
    // owed, so the first one after the reconnection may be given up too.
    static void QuickReconnections(long long reconnectUs = 600000)
    {
        gLinkTiming.replyDeadlineUs = 300000;
        gLinkTiming.owedReplyWaitUs = 200000;
        gLinkTiming.reconnectFirstUs = reconnectUs;
        gLinkTiming.reconnectCapUs = reconnectUs;
    }

    LinkTiming linkTimingBefore_;
};

TEST_F(TransportTest, ListenAndEndListenOnTheWire)
{
    uint64_t before = LastIndex();
    ASSERT_TRUE(Listen(kSerial, true));
    EXPECT_TRUE(gListening);
    EXPECT_TRUE(gListeningToStream);
    EXPECT_EQ(ReadDataCallbackCount(), callbacksBefore_ + 1);
    EndListen(kSerial);
    EXPECT_EQ(Wire(before), (std::vector<std::string>{
                                "1B2524 [00]", "1B24AC [01 00 00 00]", "1B24B0 [01 00 00 00]",
                                "1B2464 [08 00 00 00]", "1B2524 [01]", "1B24AC [00 00 00 00]",
                                "1B2464 [00 00 00 00]"}));
    EXPECT_TRUE(CleanedUp(kSerial));
    EXPECT_EQ(LastError(), kSentinel);

    // Without capture only the pointer output is switched; an EndListen that
    // follows no Listen switches it on again.
    before = LastIndex();
    ASSERT_TRUE(Listen(kSerial, false));
    EXPECT_FALSE(gListeningToStream);
    EndListen(kSerial);
    EndListen(kSerial);
    EXPECT_EQ(Wire(before), (std::vector<std::string>{"1B2524 [00]", "1B2524 [01]", "1B2524 [01]"}));
    EXPECT_TRUE(CleanedUp(kSerial));

    // A refused switch: its text, and nothing else sent or changed.
    before = LastIndex();
    daemon.queueDeviceReply(vexosim::kCodeMousePortEnable, kSerial, 0);
    EXPECT_FALSE(Listen(kSerial, true));
    EXPECT_EQ(LastError(), "HxApiMousePortInterfaceEnableEx returned false");
    EXPECT_FALSE(gListening);
    EXPECT_EQ(Wire(before), (std::vector<std::string>{"1B2524 [00]"}));
    EXPECT_TRUE(CleanedUp(kSerial));
}

// One table at the production wait of 500 ms: the limit is the silence
// between bytes, counted afresh after each byte, and every wait computes its
// own deadline (an answer 300 ms late still counts).
TEST_F(TransportTest, WaitsForExpectedBytes)
{
    const Bytes expected{0x01, 0x02, 0x03, 0x04};
    struct Case {
        const char* name;
        Bytes answer;
        std::vector<FaultRule> faults;
        bool result;
        const char* text;  // nullptr: the sentinel stays
        long long atLeastMs, belowMs;
    };
    const Case cases[] = {
        {"four bytes exact", expected, {}, true, nullptr, 0, 400},
        {"two of four", {0x01, 0x02}, {}, false, "Timed out waiting for response", 500, 1500},
        {"differing", {0x01, 0x02, 0x03, 0x05}, {}, false, "Incorrect response", 0, 400},
        {"one extra byte before", {0x99, 0x01, 0x02, 0x03, 0x04}, {}, false, "Incorrect response", 0, 400},
        {"one extra byte after", {0x01, 0x02, 0x03, 0x04, 0x05}, {}, false, "Incorrect response", 0, 400},
        {"answer 300 ms late", expected, {{"AA", 1, 1, FaultAction::Delay, 300, {}}}, true, nullptr, 0, 1500},
        {"bytes 250 ms apart", expected, {{"AA", 1, 1, FaultAction::TrickleGap, 250, {}}}, true, nullptr, 0, 2500},
        {"a 900 ms gap", expected, {{"AA", 1, 1, FaultAction::TrickleGap, 900, {}}}, false,
         "Timed out waiting for response", 500, 1500},
    };
    const unsigned char command = 0xAA;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerSpec setup;
        setup.kind = ControllerKind::Scripted;
        setup.script = {ScriptEntry{{command}, "", c.answer, {}, "AA"}};
        setup.faults = c.faults;
        Attach(kSerial, setup);
        SetLastErrorText(kSentinel);
        ASSERT_TRUE(Listen(kSerial, true));
        ASSERT_EQ(HxApiSendData(kSerial, &command, 1, 0), 1);
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(WaitForExpected(expected.data(), (unsigned)expected.size(), 500), c.result);
        const long long ms = MsSince(start);
        EndListen(kSerial);
        EXPECT_EQ(LastError(), c.text ? c.text : kSentinel);
        EXPECT_GE(ms, c.atLeastMs);
        EXPECT_LT(ms, c.belowMs);
        EXPECT_TRUE(CleanedUp(kSerial));
        daemon.waitForOutgoingIdle(kWaitMs);  // the 900 ms gap's last byte goes nowhere
    }
}

TEST_F(TransportTest, WaitForNBytesCountsWhatCameAndTimesOutOnSilence)
{
    const unsigned char command = 0xAA;
    ControllerSpec setup;
    setup.kind = ControllerKind::Scripted;
    setup.script = {ScriptEntry{{command}, "", {1, 2, 3, 4, 5, 6}, {}, "AA"}};
    setup.order = AnswerOrder::AfterReply;
    setup.trickleGapMs = 20;
    Attach(kSerial, setup);
    ASSERT_TRUE(Listen(kSerial, true));
    HxApiSendData(kSerial, &command, 1, 0);
    EXPECT_TRUE(WaitForNBytes(4, 500));
    EXPECT_GE(CapturedLength(), 4u);
    EXPECT_TRUE(WaitForNBytes(6, 500));
    EXPECT_EQ(CapturedResponse(), (std::vector<unsigned char>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(LastError(), kSentinel);
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(WaitForNBytes(7, 300));
    EXPECT_GE(MsSince(start), 300);
    EXPECT_EQ(LastError(), "Timed out waiting for response");
    EndListen(kSerial);
    EXPECT_TRUE(CleanedUp(kSerial));

    // A new Listen starts an empty capture.
    ASSERT_TRUE(Listen(kSerial, true));
    EXPECT_EQ(CapturedLength(), 0u);
    EndListen(kSerial);
}

// Only a USB device sends the transfer; a serial one fails unsent, any other
// port type succeeds unsent with the caller's reply buffer untouched.
TEST_F(TransportTest, SendCommandByPortType)
{
    const char* macro = "[USB type=VENDOR_CLASS req=01 len=4][END]";
    struct Case {
        uint8_t device;
        int portType;
        bool refused;
        bool result;
        bool sent;
        const char* text;
    };
    const Case cases[] = {
        {3, 0, false, true, false, nullptr},
        {3, 0, true, true, false, nullptr},
        {kSerial, 1, false, false, false,
         "SendCommand returns false (probably failed to get expected response)"},
        {kSerial, 1, true, false, false,
         "SendCommand returns false (probably failed to get expected response)"},
        {4, 2, false, true, false, nullptr},
        {4, 2, true, true, false, nullptr},
        {5, -1, false, true, false, nullptr},
        {kUsb, 3, false, true, true, nullptr},
        {kUsb, 3, true, false, true, "HxApiSendMacroSynchronous returned false"},
    };
    const Bytes answer{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "PortType " << c.portType << (c.refused ? " refused" : " done"));
        daemon.queueDeviceReply(vexosim::kCodeSendMacroSync, c.device, c.refused ? 0 : 1, answer);
        SetLastErrorText(kSentinel);
        unsigned char reply[8];
        memset(reply, 0xA5, sizeof reply);
        const uint64_t before = LastIndex();
        EXPECT_EQ(SendCommand(c.device, macro, reply, 4), c.result);
        EXPECT_EQ(LastError(), c.text ? c.text : kSentinel);
        const auto sent = RequestsWithCode(vexosim::kCodeSendMacroSync, before);
        if (c.sent) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].text, macro);
            EXPECT_EQ(sent[0].device, c.device);
            EXPECT_EQ(sent[0].outLength, 4u);
            if (!c.refused)
                EXPECT_EQ(Bytes(reply, reply + 8), (Bytes{0x11, 0x22, 0x33, 0x44, 0xA5, 0xA5, 0xA5, 0xA5}));
        } else {
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(Bytes(reply, reply + 8), Bytes(8, 0xA5)) << "reply untouched";
            daemon.clearDeviceReply(vexosim::kCodeSendMacroSync, c.device);
        }
        EXPECT_TRUE(CleanedUp(c.device));
    }
}

// The link dropped during an exchange's clean-up (the stand-in closes it on
// the switch named, its second of the exchange): the switches it refused go
// out once the link is back, in clean-up order, and the device is not
// switched off on the reconnection as a disabled device. Each exchange that
// switches raw mode off itself is there, and Listen's clean-up.
TEST_F(TransportTest, CleanUpSwitchesTheLinkRefusedGoOutOnceItIsBack)
{
    static unsigned char buffer[64];
    const char kOn[] = "1B2524 [01]";
    const char kRawOff[] = "1B24AC [00 00 00 00]";
    struct Case {
        const char* name;
        uint8_t device;
        ControllerKind model;
        uint32_t dropAt;  // the code whose second request drops the link
        std::function<void()> call;
        std::vector<std::string> afterwards;  // the device's switches sent after the call
    };
    const Case cases[] = {
        {"Listen's clean-up: pointer output on, then raw mode off", kSerial, ControllerKind::ZytronicSerial,
         vexosim::kCodeMousePortEnable, [] { ReadZXYEEPROMSerial(kSerial, 0, 16, buffer); }, {kOn, kRawOff}},
        {"Listen's clean-up without capture", kSerial, ControllerKind::ZytronicSerial, vexosim::kCodeMousePortEnable,
         [] {
             Listen(kSerial, false);
             EndListen(kSerial);
         },
         {kOn}},
        {"the Zytronic USB read", kUsb, ControllerKind::ZytronicUsb, vexosim::kCodeRawDataMode,
         [] { ReadZXYEEPROM(kUsb, 0, 16, buffer); }, {kRawOff}},
        {"the Zytronic USB write", kUsb, ControllerKind::ZytronicUsb, vexosim::kCodeRawDataMode,
         [] { WriteZXYEEPROM(kUsb, 0, 64, buffer); }, {kRawOff}},
        {"a TRS word exchange", kSerial, ControllerKind::Trs, vexosim::kCodeRawDataMode,
         [] { HxApiReadTRSEEPROM(kSerial, buffer, 0, 4); }, {kRawOff}},
        {"the ZXY100 serial exchange", kSerial, ControllerKind::Zxy100Serial, vexosim::kCodeRawDataMode,
         [] { ReadZXY100EEPROM(kSerial, 0, 16, buffer); }, {kRawOff}},
    };
    const long long kReconnectUs[] = {600000, 10000};
    for (size_t run = 0; run < 2 * (sizeof cases / sizeof cases[0]); ++run) {
        const Case& c = cases[run / 2];
        const long long reconnectUs = kReconnectUs[run % 2];
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(testing::Message() << "the link back after " << reconnectUs / 1000 << " ms");
        QuickReconnections(reconnectUs);
        Attach(c.device, Zytronic(c.model));
        const int connections = daemon.connectionCount();
        daemon.clearFaults();
        daemon.injectFault(vexosim::Fault::DelayAck, c.dropAt, 0);
        daemon.injectFault(vexosim::Fault::DropBeforeAck, c.dropAt);
        const uint64_t before = LastIndex();
        c.call();
        EXPECT_TRUE(daemon.waitUntil(
            [&] {
                const vexosim::DeviceState s = daemon.deviceState(c.device);
                return daemon.connectionCount() > connections && CIOCtl::IsDriverOpen() &&
                       KeptSwitchCountForTest() == 0 && !KeptSwitchSenderBusyForTest() && s.mousePort &&
                       !s.rawMode;
            },
            kWaitMs));
        // The switches from the one the link dropped on: the last of them
        // are the clean-up's, in its order, whether the call made them once
        // the link was back or they were kept and sent after it; one sent on
        // a connection that dropped again was sent again.
        std::vector<std::string> switches;
        uint64_t dropped = 0;
        for (const auto& r : daemon.requests())
            if (r.index > before && r.disposition == vexosim::Disposition::Lost && dropped == 0)
                dropped = r.index;
        EXPECT_NE(dropped, 0u) << "the link was not dropped";
        for (const auto& r : daemon.requests())
            if (r.index >= dropped && r.device == c.device &&
                (r.code == vexosim::kCodeMousePortEnable || r.code == vexosim::kCodeRawDataMode ||
                 r.code == vexosim::kCodeMousePortDevice))
                switches.push_back(Describe(r));
        const size_t last = std::min(switches.size(), c.afterwards.size());
        EXPECT_EQ(std::vector<std::string>(switches.end() - last, switches.end()), c.afterwards);
        EXPECT_EQ(std::count(switches.begin(), switches.end(), "1B25C0 [00]"), 0);
        EXPECT_EQ(DisabledDevicesCopy().count(c.device), 0u);
        EXPECT_TRUE(CleanedUp(c.device));
    }
}

// With the link held down, the switches an exchange's clean-up could not
// make are kept; an exchange that begins with the device drops those its own
// clean-up makes again (a word exchange: raw mode only), so that once the
// link is back each goes out once, in order.
TEST_F(TransportTest, AnExchangeThatBeginsDropsTheKeptSwitchesItMakesAgain)
{
    QuickReconnections();
    Attach(kSerial, Zytronic(ControllerKind::Trs));
    ASSERT_TRUE(Listen(kSerial, true));
    daemon.closeListener();
    daemon.dropConnection();
    ASSERT_TRUE(daemon.waitUntil([] { return !CIOCtl::IsDriverOpen(); }, kWaitMs));
    EndListen(kSerial);
    EXPECT_EQ(KeptSwitchCountForTest(), 2u) << "pointer output on, raw mode off";
    EXPECT_EQ(DisabledDevicesCopy().count(kSerial), 0u);
    const unsigned char none[2] = {};
    EXPECT_EQ(HxApiWriteTRSEEPROM(kSerial, none, 0, 0), 1);
    EXPECT_EQ(KeptSwitchCountForTest(), 2u) << "its raw mode off kept in place of the first";
    const uint64_t before = LastIndex();
    ASSERT_TRUE(daemon.reopenListener());
    EXPECT_TRUE(daemon.waitUntil(
        [] { return CIOCtl::IsDriverOpen() && KeptSwitchCountForTest() == 0 && !KeptSwitchSenderBusyForTest(); },
        kWaitMs));
    std::vector<std::string> switches;
    for (const auto& r : daemon.requests())
        if (r.index > before && r.device == kSerial && r.code != vexosim::kCodeSetReadDataType)
            switches.push_back(Describe(r));
    EXPECT_EQ(switches, (std::vector<std::string>{"1B2524 [01]", "1B24AC [00 00 00 00]"}));
    EXPECT_TRUE(CleanedUp(kSerial));
}

