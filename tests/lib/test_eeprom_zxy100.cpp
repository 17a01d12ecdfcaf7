// The ZXY100 protocol against the stand-in's ZXY100 serial and HID models:
// the frames against a Python oracle, the requests on both transports, the
// serial retries and their counts, malformed replies, refused transfers,
// the length limits, the write's padding and the public force equalisation.
// Every case ends with the controller fixture's clean-up check.
#include "protocol_fixture.h"
#include "reference_script.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kDataDir = VEXO_TEST_DATA_DIR;
constexpr uint32_t kCodeResetErrorCounts = 0x1B2428;
const char kFetch[] = "[HEX][USB type=CLASS_INTERFACE flags=1 bits=0 req=1 val=305 idx=0 len=40][END]";
const char kRawOff[] = "1B24AC [00 00 00 00]";
const char kMaskNone[] = "1B2464 [00 00 00 00]";

Bytes Frame(uint8_t type, uint8_t command, const Bytes& payload)
{
    Zxy100Frame frame;
    EXPECT_TRUE(MakeZxy100Frame(type, command, payload.data(), (unsigned)payload.size(), &frame));
    return Bytes(frame.bytes, frame.bytes + frame.length);
}

Bytes ReadFrame(uint32_t count) { return Frame(0x66, 0x44, {uint8_t(count), uint8_t(count >> 8)}); }

Bytes ChunkPayload(uint8_t chunk, const Bytes& bytes)
{
    Bytes payload{chunk};
    payload.insert(payload.end(), bytes.begin(), bytes.end());
    return payload;
}

std::string ReportText(const Bytes& report)
{
    std::string text = "[HEX][USB type=CLASS_INTERFACE flags=0 bits=0 req=9 val=305 idx=0 len=40]";
    for (size_t i = 0; i < 64; ++i) {
        char pair[4];
        snprintf(pair, sizeof pair, "%2.2X ", i < report.size() ? report[i] : 0);
        text += pair;
    }
    return text + "[END]";
}

std::string CommandReportText(const Bytes& frame)
{
    Bytes report{0x05};
    report.insert(report.end(), frame.begin(), frame.end());
    return ReportText(report);
}

Bytes HexBytes(const std::string& text)
{
    Bytes bytes;
    std::istringstream pairs(text);
    std::string pair;
    while (pairs >> pair)
        bytes.push_back(uint8_t(strtoul(pair.c_str(), nullptr, 16)));
    return bytes;
}

std::map<std::string, std::string> GoldenItems(const std::string& file)
{
    std::map<std::string, std::string> items;
    std::istringstream lines(file);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t blank = line.find(' ');
        if (blank != std::string::npos)
            items[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return items;
}

// A read reply packet: 02 d+6 66 06 44 data crc crc 03.
Bytes ReadPacket(const Bytes& data)
{
    Bytes body{0x44};
    body.insert(body.end(), data.begin(), data.end());
    return Frame(0x66, 0x06, body);
}

}  // namespace

class Zxy100Test : public ProtocolTest {
protected:
    const Bytes memory_ = Pattern(65536, 11);

    void AttachSerial(std::vector<FaultRule> faults = {}, AnswerOrder order = AnswerOrder::BeforeReply,
                      uint8_t device = kZxySerial)
    {
        Attach(device, Model(ControllerKind::Zxy100Serial, std::move(faults), order, memory_));
    }
    void AttachHid(std::vector<FaultRule> faults = {}, uint8_t device = kZxyHid)
    {
        Attach(device, Model(ControllerKind::Zxy100Hid, std::move(faults), AnswerOrder::BeforeReply, memory_));
    }
    // The raw bytes sent after `after`, joined; each request must carry one.
    Bytes SentStream(uint64_t after) const
    {
        Bytes stream;
        for (const auto& r : RequestsWithCode(vexosim::kCodeSendData, after)) {
            EXPECT_EQ(r.data.size(), 1u) << "one byte per request";
            stream.insert(stream.end(), r.data.begin(), r.data.end());
        }
        return stream;
    }
    // How often `frame` went out after `after`, one byte per request.
    size_t Sends(uint64_t after, const Bytes& frame) const
    {
        const Bytes stream = SentStream(after);
        size_t count = 0;
        for (size_t at = 0; at + frame.size() <= stream.size(); at += frame.size())
            if (Slice(stream, at, frame.size()) == frame)
                ++count;
        return count;
    }
};

// The frames, the save report and the HID text as tests/data/make_eeprom_golden.py
// computes them with Python's own CRC, built by the library and seen on the wire.
TEST_F(Zxy100Test, FramesMatchThePythonOracle)
{
    std::map<std::string, std::string> golden = GoldenItems(ReadBytes(kDataDir + "/eeprom_golden.txt"));
    ASSERT_EQ(golden.size(), 6u);
    const Bytes chunk0 = ChunkPayload(0, Pattern(32));
    EXPECT_EQ(ReadFrame(100), HexBytes(golden["read100"]));
    EXPECT_EQ(ReadFrame(100), (Bytes{0x02, 0x07, 0x66, 0x44, 0x64, 0x00, 0x1C, 0x1F, 0x03}));
    EXPECT_EQ(ReadFrame(126), HexBytes(golden["read126"]));
    EXPECT_EQ(Frame(0x66, 0x3E, {0x00}), HexBytes(golden["equalise"]));
    EXPECT_EQ(Frame(0x66, 0x43, chunk0), HexBytes(golden["chunk0"]));
    unsigned char save[64];
    ASSERT_TRUE(MakeZxy100SaveReport(0x43, chunk0.data(), 33, save));
    EXPECT_EQ(Bytes(save, save + 64), HexBytes(golden["save0"]));
    EXPECT_EQ(golden["hidread100"].size(), 270u);

    // Serial read of 100: one byte per request, four reply packets.
    AttachSerial();
    Bytes buffer(100, 0);
    uint64_t before = LastIndex();
    ASSERT_TRUE(ReadZXY100EEPROM(kZxySerial, 0, 100, buffer.data()));
    EXPECT_EQ(SentStream(before), HexBytes(golden["read100"]));
    std::vector<std::string> wire = Wire(before);
    ASSERT_EQ(wire.size(), 3u + 9u + 2u);
    EXPECT_EQ(std::vector<std::string>(wire.begin(), wire.begin() + 3),
              (std::vector<std::string>{"1B2464 [08 00 00 00]", "1B24AC [01 00 00 00]", "1B24B0 [01 00 00 00]"}));
    EXPECT_EQ(std::vector<std::string>(wire.end() - 2, wire.end()), (std::vector<std::string>{kRawOff, kMaskNone}));
    EXPECT_EQ(buffer, Slice(memory_, 0, 100));
    EXPECT_TRUE(CleanedUp(kZxySerial));

    // HID read of 100: the command report, then four reply reports.
    AttachHid();
    std::fill(buffer.begin(), buffer.end(), 0);
    before = LastIndex();
    ASSERT_TRUE(ReadZXY100EEPROM(kZxyHid, 0, 100, buffer.data()));
    EXPECT_EQ(SyncTexts(before), (std::vector<std::string>{golden["hidread100"], kFetch, kFetch, kFetch, kFetch}));
    EXPECT_EQ(Wire(before).size(), 5u) << "no raw mode, no capture";
    EXPECT_EQ(buffer, Slice(memory_, 0, 100));
    EXPECT_TRUE(CleanedUp(kZxyHid));

    // Chunk 0 of the pattern: a frame on the serial road, a save report on HID.
    const Bytes pattern = Pattern(32);
    before = LastIndex();
    ASSERT_TRUE(WriteZXY100EEPROM(kZxySerial, 0, 32, pattern.data()));
    EXPECT_EQ(SentStream(before), HexBytes(golden["chunk0"]));
    EXPECT_EQ(Memory(kZxySerial, 0, 32), pattern);
    EXPECT_EQ(Memory(kZxySerial, 32, 1), Slice(memory_, 32, 1));
    EXPECT_TRUE(CleanedUp(kZxySerial));
    before = LastIndex();
    ASSERT_TRUE(WriteZXY100EEPROM(kZxyHid, 0, 32, pattern.data()));
    EXPECT_EQ(SyncTexts(before), (std::vector<std::string>{ReportText(HexBytes(golden["save0"])), kFetch}));
    EXPECT_EQ(Memory(kZxyHid, 0, 32), pattern);
    EXPECT_TRUE(CleanedUp(kZxyHid));

    if (!PythonAvailable())
        GTEST_SKIP() << "python3 not installed";
    std::string rerun;
    ASSERT_TRUE(RunReferenceScript(kDataDir + "/make_eeprom_golden.py", &rerun));
    EXPECT_EQ(rerun, ReadBytes(kDataDir + "/eeprom_golden.txt"));
}

// "PortType" chooses the transport: 1 is serial whatever the protocol is
// called, anything else HID.
TEST_F(Zxy100Test, PortTypeChoosesTheTransport)
{
    const struct {
        uint8_t device;
        bool serial;
    } cases[] = {{kZxySerial, true},
                 {kZxyNamedUsbOnSerial, true},
                 {kZxyHid, false},
                 {kZxyHidPort0, false},
                 {kZxyNoPortType, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.device));
        if (c.serial)
            AttachSerial({}, AnswerOrder::BeforeReply, c.device);
        else
            AttachHid({}, c.device);
        Bytes buffer(40, 0);
        const uint64_t before = LastIndex();
        ASSERT_TRUE(ReadZXY100EEPROM(c.device, 0, 40, buffer.data()));
        EXPECT_EQ(buffer, Slice(memory_, 0, 40));
        EXPECT_EQ(CountCode(vexosim::kCodeSendData, before), c.serial ? 9u : 0u);
        EXPECT_EQ(CountCode(vexosim::kCodeSendMacroSync, before), c.serial ? 0u : 3u);
        EXPECT_TRUE(CleanedUp(c.device));
    }
}

// The serial exchange resends after each NAK or time-out, counting both
// apart; a failure resets the daemon's error counters after raw mode is off.
// A NAK is one packet: where a read of more than 32 bytes waits for more,
// the wait times out as well, and the time-outs reach six first.
TEST_F(Zxy100Test, SerialRetriesAndVerdicts)
{
    // A packet of 32 bytes in front of the answer: five packets where four
    // are expected, more data than asked for.
    const Bytes intruder = ReadPacket(Pattern(32, 99));
    const char* naks = "Received too many NAKS";
    struct Case {
        const char* name;
        uint32_t length;
        std::vector<FaultRule> faults;
        bool ok;
        const char* text;
        size_t sends;
    };
    const Case cases[] = {
        {"five NAKs, then the answer", 32, {{"44", 1, 5, FaultAction::Nak, 0, {}}}, true, kSentinel, 6},
        {"six NAKs", 32, {{"44", 1, 6, FaultAction::Nak, 0, {}}}, false, naks, 6},
        // Five time-outs, each also counted as a NAK: the NAK's verdict stays.
        {"one NAK, then silence", 32,
         {{"44", 1, 1, FaultAction::Nak, 0, {}}, {"44", 2, vexosim::kForever, FaultAction::Silent, 0, {}}},
         false, naks, 6},
        {"six NAKs where four packets are due", 100, {{"44", 1, 6, FaultAction::Nak, 0, {}}}, false,
         "Timed out waiting for response from controller", 6},
        {"five NAKs where four packets are due, then the answer", 100, {{"44", 1, 5, FaultAction::Nak, 0, {}}},
         true, kSentinel, 6},
        {"a bad reply checksum", 100, {{"44", 1, 1, FaultAction::BadChecksum, 0, {}}}, true, kSentinel, 1},
        {"byte 3 neither the command nor 06", 100, {{"44", 1, 1, FaultAction::WrongByte, 3, {0x99}}}, false, "",
         1},
        {"more data than asked for", 100, {{"44", 1, 1, FaultAction::InsertBytes, 0, intruder}}, false,
         "Return buffer too small", 1},
        {"a truncated packet, then a whole answer", 100, {{"44", 1, 1, FaultAction::ShortBy, 3, {}}}, true,
         kSentinel, 2},
        {"silent once", 100, {{"44", 1, 1, FaultAction::Silent, 0, {}}}, true, kSentinel, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AttachSerial(c.faults);
        SetLastErrorText(kSentinel);
        Bytes buffer(c.length, 0xA5);
        const uint64_t before = LastIndex();
        EXPECT_EQ(ReadZXY100EEPROM(kZxySerial, 0, c.length, buffer.data()), c.ok);
        EXPECT_EQ(LastError(), c.text);
        EXPECT_EQ(Sends(before, ReadFrame(c.length)), c.sends);
        EXPECT_EQ(SentStream(before).size(), 9 * c.sends) << "nothing else sent";
        if (c.ok)
            EXPECT_EQ(buffer, Slice(memory_, 0, c.length));
        const std::vector<std::string> wire = Wire(before);
        ASSERT_GE(wire.size(), 3u);
        // Only the exchange's own failures reset the counters, not a reply
        // refused after it.
        const std::string text = c.text;
        if (text == naks || text == "Timed out waiting for response from controller")
            EXPECT_EQ(std::vector<std::string>(wire.end() - 3, wire.end()),
                      (std::vector<std::string>{kRawOff, kMaskNone, "1B2428 []"}));
        else
            EXPECT_EQ(CountCode(kCodeResetErrorCounts, before), 0u);
        EXPECT_TRUE(CleanedUp(kZxySerial));
    }

    // On the NAK path the pause comes before raw mode goes off: a pause long
    // enough that the requests after it, however slow, take less.
    gEepromTiming.zxy100FailurePauseMs = 2000;
    AttachSerial({{"44", 1, vexosim::kForever, FaultAction::Nak, 0, {}}});
    Bytes buffer(32);
    const uint64_t before = LastIndex();
    EXPECT_FALSE(ReadZXY100EEPROM(kZxySerial, 0, 32, buffer.data()));
    EXPECT_EQ(LastError(), naks);
    const auto bytes = RequestsWithCode(vexosim::kCodeSendData, before);
    const auto rawOff = RequestsWithCode(vexosim::kCodeRawDataMode, before);
    const auto reset = RequestsWithCode(kCodeResetErrorCounts, before);
    ASSERT_FALSE(bytes.empty());
    ASSERT_EQ(rawOff.size(), 2u);
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_GE(MsBetween(bytes.back().time, rawOff.back().time), 1950);
    EXPECT_LT(MsBetween(rawOff.back().time, reset.back().time), 1500);
    EXPECT_TRUE(CleanedUp(kZxySerial));
}

// Six sends about 2 s apart, the text, and the counters reset 500 ms after
// raw mode went off.
TEST_F(Zxy100Test, SilentControllerAtTheRealWaits)
{
    gEepromTiming = EepromTimingDefaults();
    AttachSerial({{"44", 1, vexosim::kForever, FaultAction::Silent, 0, {}}});
    Bytes buffer(100, 0xA5);
    const uint64_t before = LastIndex();
    EXPECT_FALSE(ReadZXY100EEPROM(kZxySerial, 0, 100, buffer.data()));
    EXPECT_EQ(LastError(), "Timed out waiting for response from controller");
    EXPECT_EQ(buffer, Bytes(100, 0xA5));
    const auto bytes = RequestsWithCode(vexosim::kCodeSendData, before);
    ASSERT_EQ(bytes.size(), 6u * 9u);
    for (size_t send = 1; send < 6; ++send) {
        const long long gap = MsBetween(bytes[9 * (send - 1) + 8].time, bytes[9 * send].time);
        EXPECT_GE(gap, 1950) << "send " << send;
        EXPECT_LT(gap, 3000) << "send " << send;
    }
    const auto rawOff = RequestsWithCode(vexosim::kCodeRawDataMode, before);
    const auto reset = RequestsWithCode(kCodeResetErrorCounts, before);
    ASSERT_EQ(rawOff.size(), 2u);
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_GE(MsBetween(rawOff.back().time, reset.back().time), 450);
    EXPECT_TRUE(CleanedUp(kZxySerial));
}

// Packets that lie about their length, run short, or come with bytes around
// them: false or a time-out, and nothing read or written past a buffer.
TEST_F(Zxy100Test, MalformedRepliesStayInsideTheBuffers)
{
    const uint32_t ever = vexosim::kForever;
    const char* timedOut = "Timed out waiting for response from controller";
    // The first packet of a read of 100 is 40 bytes: the second's L is byte
    // 41. A packet that completes early fails the walk over the packets ("");
    // one that never completes times out.
    const struct {
        const char* name;
        FaultRule rule;
        const char* text;
    } cases[] = {
        {"L 0 in the second packet", {"44", 1, ever, FaultAction::WrongByte, 41, {0x00}}, ""},
        {"L 5 in the second packet", {"44", 1, ever, FaultAction::WrongByte, 41, {0x05}}, ""},
        {"L 255 in the second packet", {"44", 1, ever, FaultAction::WrongByte, 41, {0xFF}}, timedOut},
        {"short by 3", {"44", 1, ever, FaultAction::ShortBy, 3, {}}, timedOut},
        {"bytes between packets", {"44", 1, ever, FaultAction::InsertBytes, 40, {0xAA, 0xBB}}, timedOut},
        {"3 bytes after the last packet", {"44", 1, ever, FaultAction::ExtraBytes, 3, {}}, ""},
        {"an end byte between packets", {"44", 1, ever, FaultAction::InsertBytes, 40, {0x03}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AttachSerial({c.rule});
        SetLastErrorText(kSentinel);
        Bytes buffer(100 + 64, 0x5A);
        EXPECT_FALSE(ReadZXY100EEPROM(kZxySerial, 0, 100, buffer.data()));
        EXPECT_EQ(LastError(), c.text);
        EXPECT_EQ(Slice(buffer, 100, 64), Bytes(64, 0x5A)) << "nothing past the 100 bytes";
        EXPECT_LE(zxy100ReceivingByte, kZxy100RcvbuffSize - 1);
        EXPECT_TRUE(CleanedUp(kZxySerial));
    }

    // The largest read's answer fills the receive buffer exactly; a packet
    // in front of it makes it longer than the buffer: its bytes past the end
    // are dropped and the packets never all complete.
    AttachSerial({{"44", 1, ever, FaultAction::InsertBytes, 0, ReadPacket(Pattern(32, 99))}});
    const uint32_t largest = kZxy100SerialReadLimit;
    Bytes buffer(largest + 64, 0x5A);
    EXPECT_FALSE(ReadZXY100EEPROM(kZxySerial, 0, largest, buffer.data()));
    EXPECT_EQ(LastError(), timedOut);
    EXPECT_EQ(Slice(buffer, largest, 64), Bytes(64, 0x5A));
    EXPECT_LE(zxy100ReceivingByte, kZxy100RcvbuffSize - 1);
    EXPECT_TRUE(CleanedUp(kZxySerial));
}

// A serial read succeeds only when its packets carry every byte asked for:
// an answer too short to be a packet of data, or packets that carry less,
// fail as a malformed reply does (no text). A command that expects no data
// still takes the short answer.
TEST_F(Zxy100Test, SerialReadsMustCarryEveryByteAsked)
{
    const Bytes tiny{0x02, 0x00, 0x03};  // a whole packet of 2 bytes
    Bytes twoShortPackets = ReadPacket(Pattern(8, 1));
    const Bytes second = ReadPacket(Pattern(8, 2));
    twoShortPackets.insert(twoShortPackets.end(), second.begin(), second.end());
    const struct {
        const char* name;
        uint32_t length;
        Bytes answer;
    } cases[] = {
        {"3 bytes answer a read of 16", 16, tiny},
        {"two packets of 8 answer a read of 40", 40, twoShortPackets},
        {"one packet of 8 answers a read of 32", 32, ReadPacket(Pattern(8, 3))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerSpec setup;
        setup.kind = ControllerKind::Scripted;
        setup.script = {vexosim::ScriptEntry{ReadFrame(c.length), "", c.answer, {}, "44"}};
        Attach(kZxySerial, setup);
        SetLastErrorText(kSentinel);
        Bytes buffer(c.length, 0xA5);
        const uint64_t before = LastIndex();
        EXPECT_FALSE(ReadZXY100EEPROM(kZxySerial, 0, c.length, buffer.data()));
        EXPECT_EQ(LastError(), "");
        EXPECT_EQ(Sends(before, ReadFrame(c.length)), 1u);
        EXPECT_EQ(CountCode(kCodeResetErrorCounts, before), 0u);
        EXPECT_TRUE(CleanedUp(kZxySerial));
    }

    ControllerSpec setup;
    setup.kind = ControllerKind::Scripted;
    setup.script = {vexosim::ScriptEntry{Frame(0x66, 0x3E, {0x00}), "", tiny, {}, "3E"}};
    Attach(kZxySerial, setup);
    unsigned char reply[4] = {0xA5, 0xA5, 0xA5, 0xA5};
    EXPECT_EQ(HxApiCustomControllerAction(kZxySerial, "zxy100:forceequalisation", reply, 4), 1);
    EXPECT_EQ(Bytes(reply, reply + 4), Bytes(4, 0xA5));
    EXPECT_TRUE(CleanedUp(kZxySerial));
}

// A refused report transfer or reply fetch fails the exchange with the
// transfer's text; every transfer is made all the same.
TEST_F(Zxy100Test, RefusedHidTransfers)
{
    const struct {
        const char* step;
        uint32_t occurrence;
    } cases[] = {{"hid 44", 1}, {"hid fetch", 2}, {"hid fetch", 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.step << " " << c.occurrence);
        AttachHid({{c.step, c.occurrence, 1, FaultAction::Status0, 0, {}}});
        SetLastErrorText(kSentinel);
        Bytes buffer(100);
        const uint64_t before = LastIndex();
        EXPECT_FALSE(ReadZXY100EEPROM(kZxyHid, 0, 100, buffer.data()));
        EXPECT_EQ(LastError(), "HxApiSendMacroSynchronous returned false");
        EXPECT_EQ(SyncTexts(before).size(), 5u);
        EXPECT_TRUE(CleanedUp(kZxyHid));
    }

    // A refused save report stops the write after that chunk.
    AttachHid({{"hid 43", 2, 1, FaultAction::Status0, 0, {}}});
    SetLastErrorText(kSentinel);
    const Bytes data = Pattern(96);
    const uint64_t before = LastIndex();
    EXPECT_FALSE(WriteZXY100EEPROM(kZxyHid, 0, 96, data.data()));
    EXPECT_EQ(LastError(), "HxApiSendMacroSynchronous returned false");
    EXPECT_EQ(SyncTexts(before).size(), 4u) << "chunks 0 and 1, each with its fetch";
    EXPECT_EQ(Memory(kZxyHid, 0, 32), Slice(data, 0, 32));
    EXPECT_TRUE(CleanedUp(kZxyHid));
}

// A HID reply report answers its command when it carries its whole packet
// (L + 2 bytes from byte 0), 02 at byte 0 and the command at byte 3 or 06
// there and the command at byte 4, and, for a read, its chunk. Every
// transfer is still made; the first report that fails decides, with the
// serial exchange's texts (a malformed one: none), and the caller's buffer
// is left as it was.
TEST_F(Zxy100Test, HidReplyReportsDecideTheExchange)
{
    const char* timedOut = "Timed out waiting for response from controller";
    const char* naks = "Received too many NAKS";
    const struct {
        const char* name;
        std::vector<FaultRule> faults;
        bool ok;
        const char* text;
    } reads[] = {
        {"a silent controller", {{"hid 44", 1, 1, FaultAction::Silent, 0, {}}}, false, timedOut},
        {"a NAK", {{"hid 44", 1, 1, FaultAction::Nak, 0, {}}}, false, naks},
        {"report 2 of 4 brings nothing", {{"hid fetch", 2, 1, FaultAction::Silent, 0, {}}}, false, timedOut},
        {"the first failure decides", {{"hid fetch", 2, 1, FaultAction::Silent, 0, {}},
                                       {"hid fetch", 3, 1, FaultAction::Status0, 0, {}}}, false, timedOut},
        {"report 1 ends before its packet", {{"hid fetch", 1, 1, FaultAction::ShortBy, 30, {}}}, false, ""},
        {"report 1 answers another command", {{"hid fetch", 1, 1, FaultAction::WrongByte, 4, {0x43}}}, false, ""},
        {"report 1 begins 03", {{"hid fetch", 1, 1, FaultAction::WrongByte, 0, {0x03}}}, false, ""},
        {"report 2 carries 10 of its 32 bytes", {{"hid fetch", 2, 1, FaultAction::WrongByte, 1, {0x10}}}, false,
         ""},
        {"the command at byte 3", {{"hid fetch", 1, 1, FaultAction::WrongByte, 3, {0x44}}}, true, kSentinel},
        {"a bad reply CRC", {{"hid fetch", 4, 1, FaultAction::BadChecksum, 0, {}}}, true, kSentinel},
    };
    for (const auto& c : reads) {
        SCOPED_TRACE(c.name);
        AttachHid(c.faults);
        SetLastErrorText(kSentinel);
        Bytes buffer(100, 0xA5);
        const uint64_t before = LastIndex();
        EXPECT_EQ(ReadZXY100EEPROM(kZxyHid, 0, 100, buffer.data()), c.ok);
        EXPECT_EQ(LastError(), c.text);
        EXPECT_EQ(SyncTexts(before).size(), 5u) << "the report and its four fetches, whatever they brought";
        EXPECT_EQ(buffer, c.ok ? Slice(memory_, 0, 100) : Bytes(100, 0xA5));
        EXPECT_TRUE(CleanedUp(kZxyHid));
    }

    // A save report's answer: the write stops at the chunk it failed.
    const struct {
        const char* name;
        FaultRule rule;
        const char* text;
    } writes[] = {
        {"a silent save", {"hid 43", 2, 1, FaultAction::Silent, 0, {}}, timedOut},
        {"a NAKed save", {"hid 43", 2, 1, FaultAction::Nak, 0, {}}, naks},
        {"a save answered for another command", {"hid fetch", 2, 1, FaultAction::WrongByte, 4, {0x44}}, ""},
    };
    const Bytes data = Pattern(96, 60);
    for (const auto& c : writes) {
        SCOPED_TRACE(c.name);
        AttachHid({c.rule});
        SetLastErrorText(kSentinel);
        const uint64_t before = LastIndex();
        EXPECT_FALSE(WriteZXY100EEPROM(kZxyHid, 0, 96, data.data()));
        EXPECT_EQ(LastError(), c.text);
        EXPECT_EQ(SyncTexts(before).size(), 4u) << "chunks 0 and 1, each with its fetch";
        EXPECT_EQ(Memory(kZxyHid, 0, 32), Slice(data, 0, 32));
        EXPECT_EQ(Memory(kZxyHid, 64, 32), Slice(memory_, 64, 32));
        EXPECT_TRUE(CleanedUp(kZxyHid));
    }

    // Through the public calls: nothing that did not answer passes for data,
    // a write or an equalisation.
    const std::vector<FaultRule> silent{{"*", 1, vexosim::kForever, FaultAction::Silent, 0, {}}};
    AttachHid(silent);
    Bytes buffer(16, 0xA5);
    EXPECT_EQ(HxApiReadEEPROM(kZxyHid, 0, 16, buffer.data(), 1), 0);
    EXPECT_EQ(LastError(), timedOut);
    SetLastErrorText(kSentinel);
    EXPECT_EQ(HxApiWriteEEPROM(kZxyHid, 0, 32, data.data(), 0), 0);
    EXPECT_EQ(LastError(), timedOut);
    unsigned char reply[4];
    EXPECT_EQ(HxApiCustomControllerAction(kZxyHid, "zxy100:forceequalisation", reply, 4), 0);
    gEEPROMFormatError = true;
    EXPECT_EQ(HxApiReadEEPROMCalibrationData(kZxyHid), 0);
    EXPECT_FALSE(gEEPROMFormatError) << "a failed exchange is no format error";
    EXPECT_TRUE(CleanedUp(kZxyHid));

    // A read past the end of a small controller's memory is refused by it.
    Attach(kZxyHid, Model(ControllerKind::Zxy100Hid, {}, AnswerOrder::BeforeReply, Slice(memory_, 0, 64)));
    SetLastErrorText(kSentinel);
    buffer.assign(100, 0xA5);
    EXPECT_FALSE(ReadZXY100EEPROM(kZxyHid, 0, 100, buffer.data()));
    EXPECT_EQ(LastError(), naks);
    ASSERT_TRUE(ReadZXY100EEPROM(kZxyHid, 0, 64, buffer.data()));
    EXPECT_EQ(Slice(buffer, 0, 64), Slice(memory_, 0, 64));
    EXPECT_TRUE(CleanedUp(kZxyHid));
}

// The largest transfers are taken; one byte more is refused unsent.
TEST_F(Zxy100Test, LengthLimits)
{
    AttachHid();
    Bytes buffer(65536 + 1, 0);
    uint64_t before = LastIndex();
    ASSERT_TRUE(ReadZXY100EEPROM(kZxyHid, 0, 2048, buffer.data()));
    EXPECT_EQ(SyncTexts(before).size(), 65u);
    EXPECT_EQ(Slice(buffer, 0, 2048), Slice(memory_, 0, 2048));

    const Bytes data = Pattern(8192, 5);
    before = LastIndex();
    ASSERT_TRUE(WriteZXY100EEPROM(kZxyHid, 0, 8192, data.data()));
    const std::vector<std::string> texts = SyncTexts(before);
    ASSERT_EQ(texts.size(), 512u) << "no read first: the chunks are whole";
    unsigned char last[64];
    const Bytes payload = ChunkPayload(255, Slice(data, 8160, 32));
    ASSERT_TRUE(MakeZxy100SaveReport(0x43, payload.data(), 33, last));
    EXPECT_EQ(texts[510], ReportText(Bytes(last, last + 64)));
    EXPECT_EQ(Memory(kZxyHid, 0, 8192), data);
    EXPECT_TRUE(CleanedUp(kZxyHid));

    // The serial read whose answer fills the receive buffer; writes that pad
    // their last chunk read the whole chunks first, so they reach as far as
    // a read does; whole chunks go beyond without a read.
    AttachSerial();
    before = LastIndex();
    ASSERT_TRUE(ReadZXY100EEPROM(kZxySerial, 0, 3271, buffer.data()));
    EXPECT_EQ(Sends(before, ReadFrame(3271)), 1u);
    EXPECT_EQ(Slice(buffer, 0, 3271), Slice(memory_, 0, 3271));
    const struct {
        const char* name;
        uint8_t device;
        uint32_t length;
        uint32_t padRead;  // 0: none
    } written[] = {
        {"HID 2047", kZxyHid, 2047, 2048},
        {"serial 3263", kZxySerial, 3263, 3264},
        {"serial 3296, whole chunks", kZxySerial, 3296, 0},
    };
    for (const auto& c : written) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = Pattern(c.length, 9);
        before = LastIndex();
        ASSERT_TRUE(WriteZXY100EEPROM(c.device, 0, c.length, bytes.data()));
        EXPECT_EQ(Memory(c.device, 0, c.length), bytes);
        EXPECT_EQ(Memory(c.device, c.length, 1), Slice(c.device == kZxyHid ? data : memory_, c.length, 1));
        if (c.device == kZxySerial)
            EXPECT_EQ(Sends(before, ReadFrame(c.padRead)), c.padRead ? 1u : 0u);
        else
            EXPECT_EQ(SyncTexts(before).size(), 1u + 64u + 2u * 64u);
        EXPECT_TRUE(CleanedUp(c.device));
    }

    const struct {
        const char* name;
        uint8_t device;
        bool write;
        uint32_t length;
    } refused[] = {
        {"HID read", kZxyHid, false, 2049},
        {"serial read", kZxySerial, false, 3272},
        {"HID write", kZxyHid, true, 8193},
        {"serial write", kZxySerial, true, 8193},
        {"HID write padded by a read of 2080", kZxyHid, true, 2049},
        {"HID write padded by a read of 8192", kZxyHid, true, 8191},
        {"serial write padded by a read of 3296", kZxySerial, true, 3265},
        {"serial write padded by a read of 8192", kZxySerial, true, 8191},
    };
    static Bytes big(70000, 0x77);
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        SetLastErrorText(kSentinel);
        before = LastIndex();
        EXPECT_FALSE(c.write ? WriteZXY100EEPROM(c.device, 0, c.length, big.data())
                             : ReadZXY100EEPROM(c.device, 0, c.length, big.data()));
        EXPECT_EQ(LastError(), "Length out of range");
        EXPECT_TRUE(Wire(before).empty());
        EXPECT_EQ(big, Bytes(70000, 0x77));
        EXPECT_TRUE(CleanedUp(c.device));
    }
}

// 0x63 and 0x40 are known to the exchange though nothing sends them: the
// first's time-out is a success, the second's last time-out leaves no text.
TEST_F(Zxy100Test, CommandsNothingSendsAgainstSilence)
{
    AttachSerial();
    unsigned char reply[4] = {0xA5, 0xA5, 0xA5, 0xA5};
    std::string text = "kept";
    uint64_t before = LastIndex();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(SendZXY100(kZxySerial, 0x63, nullptr, 0, reply, 4, text));
    EXPECT_GE(MsBetween(start, std::chrono::steady_clock::now()), gEepromTiming.zxy100ReplyWaitMs);
    EXPECT_EQ(Sends(before, Frame(0x66, 0x63, {})), 1u);
    EXPECT_EQ(Bytes(reply, reply + 4), Bytes(4, 0xA5));
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(CountCode(kCodeResetErrorCounts, before), 0u);
    EXPECT_TRUE(CleanedUp(kZxySerial));

    before = LastIndex();
    EXPECT_FALSE(SendZXY100(kZxySerial, 0x40, nullptr, 0, reply, 4, text));
    EXPECT_EQ(Sends(before, Frame(0x66, 0x40, {})), 6u);
    EXPECT_EQ(Bytes(reply, reply + 4), Bytes(4, 0xA5));
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(CountCode(kCodeResetErrorCounts, before), 1u);
    EXPECT_TRUE(CleanedUp(kZxySerial));
}

// 126 bytes: the 128 bytes of four chunks read first, the last chunk padded
// with the EEPROM's own bytes 126 and 127.
TEST_F(Zxy100Test, WriteOf126PadsTheLastChunkWithTheEepromsBytes)
{
    const Bytes data = Pattern(126, 40);
    AttachSerial();
    uint64_t before = LastIndex();
    ASSERT_TRUE(WriteZXY100EEPROM(kZxySerial, 0, 126, data.data()));
    Bytes expected = ReadFrame(128);
    for (uint8_t chunk = 0; chunk < 4; ++chunk) {
        Bytes bytes = chunk < 3 ? Slice(data, 32 * chunk, 32) : Slice(data, 96, 30);
        if (chunk == 3)
            bytes.insert(bytes.end(), {memory_[126], memory_[127]});
        const Bytes frame = Frame(0x66, 0x43, ChunkPayload(chunk, bytes));
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(SentStream(before), expected);
    EXPECT_EQ(Memory(kZxySerial, 0, 126), data);
    EXPECT_EQ(Memory(kZxySerial, 126, 2), Slice(memory_, 126, 2));
    EXPECT_TRUE(CleanedUp(kZxySerial));

    // A multiple of 32 is written without a read.
    before = LastIndex();
    ASSERT_TRUE(WriteZXY100EEPROM(kZxySerial, 0, 64, data.data()));
    EXPECT_EQ(SentStream(before).size(), 2u * 40u);
    EXPECT_TRUE(CleanedUp(kZxySerial));

    // The read fails: nothing is written, the read's text stays.
    AttachSerial({{"44", 1, vexosim::kForever, FaultAction::Nak, 0, {}}});
    before = LastIndex();
    EXPECT_FALSE(WriteZXY100EEPROM(kZxySerial, 0, 126, data.data()));
    EXPECT_EQ(LastError(), "Timed out waiting for response from controller");
    EXPECT_EQ(Sends(before, ReadFrame(128)), 6u);
    EXPECT_EQ(SentStream(before).size(), 6u * 9u) << "no chunk";
    EXPECT_EQ(Memory(kZxySerial, 0, 128), Slice(memory_, 0, 128));
    EXPECT_TRUE(CleanedUp(kZxySerial));

    // Over HID the same: the read's reports, then four save reports.
    AttachHid({{"hid 44", 1, 1, FaultAction::Status0, 0, {}}});
    before = LastIndex();
    EXPECT_FALSE(WriteZXY100EEPROM(kZxyHid, 0, 126, data.data()));
    EXPECT_EQ(SyncTexts(before).size(), 5u) << "the read of 128 only";
    EXPECT_EQ(Memory(kZxyHid, 0, 128), Slice(memory_, 0, 128));
    EXPECT_TRUE(CleanedUp(kZxyHid));
}

// The shortest writes and one just past a chunk, on both roads: the bytes
// asked for are written, and every other byte of the chunks they touch
// keeps its value (the padding is read first).
TEST_F(Zxy100Test, WritesOfOneAndThirtyThreeBytes)
{
    const Bytes data = Pattern(33, 90);
    struct Case {
        const char* name;
        uint8_t device;
        bool serial;
        uint32_t length;
        size_t chunks;
    };
    const Case cases[] = {
        {"serial, 1 byte", kZxySerial, true, 1, 1},
        {"serial, 33 bytes", kZxySerial, true, 33, 2},
        {"HID, 1 byte", kZxyHid, false, 1, 1},
        {"HID, 33 bytes", kZxyHid, false, 33, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.serial)
            AttachSerial({}, AnswerOrder::BeforeReply, c.device);
        else
            AttachHid({}, c.device);
        const uint64_t before = LastIndex();
        ASSERT_TRUE(WriteZXY100EEPROM(c.device, 0, c.length, data.data()));
        Bytes expected = Slice(memory_, 0, 128);
        std::copy(data.begin(), data.begin() + c.length, expected.begin());
        EXPECT_EQ(Memory(c.device, 0, 128), expected);
        const std::vector<vexosim::ControllerStep> steps = daemon.controllerSteps(c.device);
        const size_t writes = std::count_if(steps.begin(), steps.end(), [&](const vexosim::ControllerStep& s) {
            return s.step == (c.serial ? "43" : "hid 43");
        });
        EXPECT_EQ(writes, c.chunks);
        if (c.serial) {
            EXPECT_EQ(Sends(before, ReadFrame(32 * c.chunks)), 1u) << "the padding read first";
        }
        EXPECT_EQ(LastError(), kSentinel);
        EXPECT_TRUE(CleanedUp(c.device));
    }
}

// A write of no bytes succeeds on both roads and sends nothing.
TEST_F(Zxy100Test, WriteOfNoBytesSendsNothing)
{
    AttachSerial();
    AttachHid();
    for (uint8_t device : {kZxySerial, kZxyHid}) {
        SCOPED_TRACE(int(device));
        const uint64_t before = LastIndex();
        EXPECT_TRUE(WriteZXY100EEPROM(device, 0, 0, memory_.data()));
        EXPECT_TRUE(Wire(before).empty());
        EXPECT_EQ(LastError(), kSentinel);
        EXPECT_TRUE(CleanedUp(device));
    }
}

TEST_F(Zxy100Test, RoundTrips)
{
    const Bytes data = Pattern(126, 17);
    for (AnswerOrder order : {AnswerOrder::BeforeReply, AnswerOrder::AfterReply}) {
        SCOPED_TRACE(order == AnswerOrder::BeforeReply ? "answer before the reply" : "answer after the reply");
        AttachSerial({}, order);
        Bytes back(126, 0);
        ASSERT_TRUE(WriteZXY100EEPROM(kZxySerial, 0, 126, data.data()));
        ASSERT_TRUE(ReadZXY100EEPROM(kZxySerial, 0, 126, back.data()));
        EXPECT_EQ(back, data);
        EXPECT_EQ(LastError(), kSentinel);
        EXPECT_TRUE(CleanedUp(kZxySerial));
    }
    AttachHid();
    Bytes back(126, 0);
    const uint64_t before = LastIndex();
    ASSERT_TRUE(WriteZXY100EEPROM(kZxyHid, 0, 126, data.data()));
    EXPECT_EQ(SyncTexts(before).size(), 5u + 8u);
    ASSERT_TRUE(ReadZXY100EEPROM(kZxyHid, 0, 126, back.data()));
    EXPECT_EQ(back, data);
    EXPECT_EQ(Memory(kZxyHid, 126, 2), Slice(memory_, 126, 2));
    EXPECT_EQ(LastError(), kSentinel);
    EXPECT_TRUE(CleanedUp(kZxyHid));
}

TEST_F(Zxy100Test, CustomControllerActionForcesEqualisation)
{
    const Bytes equalise = Frame(0x66, 0x3E, {0x00});
    const Bytes ack = Frame(0x66, 0x06, {0x3E});  // 02 06 66 06 3E crc crc 03

    AttachSerial();
    unsigned char reply[8];
    memset(reply, 0xA5, sizeof reply);
    uint64_t before = LastIndex();
    EXPECT_EQ(HxApiCustomControllerAction(kZxySerial, "zxy100:forceequalisation", reply, 4), 1);
    EXPECT_EQ(SentBytes(before).size(), 8u);
    EXPECT_EQ(SentStream(before), equalise);
    EXPECT_EQ(Bytes(reply, reply + 8), (Bytes{ack[4], ack[5], ack[6], ack[7], 0xA5, 0xA5, 0xA5, 0xA5}));
    EXPECT_TRUE(CleanedUp(kZxySerial));

    AttachHid();
    memset(reply, 0xA5, sizeof reply);
    before = LastIndex();
    EXPECT_EQ(HxApiCustomControllerAction(kZxyHid, "zxy100:forceequalisation", reply, 8), 1);
    EXPECT_EQ(SyncTexts(before), (std::vector<std::string>{CommandReportText(equalise), kFetch}));
    EXPECT_EQ(Bytes(reply, reply + 8), (Bytes{ack[4], ack[5], ack[6], ack[7], 0, 0, 0, 0}));
    // No reply wanted: a null one with length 0, or a negative length.
    EXPECT_EQ(HxApiCustomControllerAction(kZxyHid, "zxy100:forceequalisation", nullptr, 0), 1);
    EXPECT_EQ(HxApiCustomControllerAction(kZxyHid, "zxy100:forceequalisation", nullptr, -5), 1);
    EXPECT_TRUE(CleanedUp(kZxyHid));

    // Refused, nothing sent.
    AttachHid({}, kZxyCapitals);
    const struct {
        const char* name;
        uint8_t device;
        const char* action;
        bool nullReply;
    } refused[] = {
        {"protocol in capitals", kZxyCapitals, "zxy100:forceequalisation", false},
        {"another action", kZxyHid, "zxy100:calibrate", false},
        {"the action in capitals", kZxyHid, "ZXY100:forceequalisation", false},
        {"the action with a blank", kZxySerial, "zxy100:forceequalisation ", false},
        {"a null action", kZxyHid, nullptr, false},
        {"a null reply of length 4", kZxyHid, "zxy100:forceequalisation", true},
        {"another protocol", kTsharc, "zxy100:forceequalisation", false},
        {"no such device", 42, "zxy100:forceequalisation", false},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        before = LastIndex();
        EXPECT_EQ(HxApiCustomControllerAction(c.device, c.action, c.nullReply ? nullptr : reply, 4), 0);
        EXPECT_TRUE(Wire(before).empty());
    }

    // A failure's text is dropped.
    AttachSerial({{"3E", 1, vexosim::kForever, FaultAction::Nak, 0, {}}});
    SetLastErrorText(kSentinel);
    before = LastIndex();
    EXPECT_EQ(HxApiCustomControllerAction(kZxySerial, "zxy100:forceequalisation", reply, 4), 0);
    EXPECT_EQ(LastError(), kSentinel);
    EXPECT_EQ(Sends(before, equalise), 6u);
    EXPECT_TRUE(CleanedUp(kZxySerial));
}

namespace {

std::atomic<bool> gCalled{false};
std::vector<bool> gResults;

void CallEveryProtocolFromACallback(unsigned long, _PointerData*)
{
    if (gCalled)
        return;
    unsigned char b[64] = {};
    std::string text = "kept";
    gResults = {
        ReadZXY100EEPROM(1, 0, 4, b),
        WriteZXY100EEPROM(1, 0, 4, b),
        SendZXY100(1, 0x3E, b, 1, b, 4, text),
        SendZXY100HID(2, b, b, 4),
        SendZXY100ForSave(2, 0x43, b, 33, b),
        SendZXY100RawForSave(2, b, b),
        HxApiCustomControllerAction(1, "zxy100:forceequalisation", b, 4) != 0,
        ReadTSHARCEEPROM(6, 0x70, 1, b),
        WriteTSHARCEEPROM(6, 0x70, 1, b),
        ReadAR1XXXSerialEEPROM(9, 0x80, 1, b),
        WriteAR1XXXSerialEEPROM(9, 0x80, 1, b),
    };
    gCalled = true;
}

}  // namespace

TEST_F(Zxy100Test, InsideADataCallbackEveryOperationFailsAtOnce)
{
    AttachSerial();
    ASSERT_EQ(HxApiRegisterDataCallback(0, 0, PointerDataXY, CallEveryProtocolFromACallback), 1);
    ASSERT_TRUE(daemon.waitUntil(
        [this] { return (daemon.lastTypeMask().value_or(0) & PointerDataXY) != 0; }, kWaitMs));
    const uint64_t before = LastIndex();
    const auto start = std::chrono::steady_clock::now();
    daemon.sendPointerRecords({vexosim::makeXY(1, 0, 100, 100)});
    ASSERT_TRUE(daemon.waitUntil([] { return gCalled.load(); }, kWaitMs));
    EXPECT_LT(MsBetween(start, std::chrono::steady_clock::now()), 1000);
    EXPECT_EQ(gResults, std::vector<bool>(11, false));
    EXPECT_TRUE(Wire(before).empty());
    EXPECT_EQ(LastError(), kSentinel);
    HxApiUnregisterDataCallback(CallEveryProtocolFromACallback);
    EXPECT_TRUE(CleanedUp(kZxySerial));
}
