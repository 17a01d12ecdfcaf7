// The TSHARC and AR1xxx protocols against the stand-in's models: the bytes
// of each command, the address limits, retries and their bound, the steps
// whose answers decide nothing, round trips and the real TSHARC pace; then
// every failure text of the ZXY100, TSHARC and AR1xxx protocols in one
// table. Every case ends with the controller fixture's clean-up check.
#include "protocol_fixture.h"

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Each TSHARC command byte is sent as this text, followed by exactly seven more characters; the
// first two of those are the byte in hex, which TsharcBytes reads back.
const char kTsharcHead[] = "[USB type=CLASS_INTERFACE flags=0 bits=22 req=09 val=0300 idx=0 len=1]";
// The complete text of a fetch that follows a command byte. It differs from the head in flags=1
// and req=01, and Fetches counts exact matches of it.
const char kTsharcFetch[] = "[USB type=CLASS_INTERFACE flags=1 bits=22 req=01 val=0300 idx=0 len=1][END]";
// These are the first and last wire texts of a TSHARC operation that gets past the start-address
// check: the pointer output switched off, then on again.
const char kMouseOff[] = "1B2524 [00]";
const char kMouseOn[] = "1B2524 [01]";

// Each AR1xxx block is framed by this open command before and the close command below after.
const char kOpen[] = "55 01 13";
const char kClose[] = "55 01 12";

// Builds the expected AR1xxx write request: 0x55, then a length that counts the four bytes 29 00
// address count plus the data, then the data. Example: 8 bytes at 0x80 give "55 0C 29 00 80 08"
// and then the eight data bytes.
std::string WriteBlock(uint8_t address, const Bytes& data)
{
    Bytes command{0x55, uint8_t(data.size() + 4), 0x29, 0x00, address, uint8_t(data.size())};
    command.insert(command.end(), data.begin(), data.end());
    return HexPairs(command);
}

// A read request has no payload, so its length byte is always 4, covering 28 00 address count.
std::string ReadBlock(uint8_t address, uint8_t count) { return HexPairs({0x55, 0x04, 0x28, 0x00, address, count}); }

}  // namespace

class TsharcTest : public ProtocolTest {
protected:
    // The model's starting EEPROM contents. Tests compare against it to show which bytes a call
    // left untouched.
    const Bytes memory_ = Pattern(256, 21);

    void AttachTsharc(std::vector<FaultRule> faults = {})
    {
        // Each call attaches a new TSHARC model with the given faults, starting from memory_.
        Attach(kTsharc, Model(ControllerKind::Tsharc, std::move(faults), AnswerOrder::BeforeReply, memory_));
    }
    // The command bytes of the byte texts after `after` ("01 FA 70 ..."); a
    // text of any other form shows as "?", a fetch as nothing.
    std::string TsharcBytes(uint64_t after) const
    {
        Bytes bytes;
        for (const std::string& text : SyncTexts(after)) {
            if (text == kTsharcFetch)
                continue;
            const std::string head = kTsharcHead;
            // A text that does not begin with the head, or is not exactly head plus seven
            // characters, makes the whole result "?". This way no unexpected transfer is silently
            // dropped.
            if (text.size() != head.size() + 7 || text.compare(0, head.size(), head) != 0)
                return "?";
            bytes.push_back(uint8_t(strtoul(text.substr(head.size(), 2).c_str(), nullptr, 16)));
        }
        return HexPairs(bytes);
    }
    size_t Fetches(uint64_t after) const
    {
        // The bool converts to 0 or 1, so n counts exact fetch texts only.
        size_t n = 0;
        for (const std::string& text : SyncTexts(after))
            n += text == kTsharcFetch;
        return n;
    }
};

TEST_F(TsharcTest, AddressLimits)
{
    AttachTsharc();
    const Bytes data{0x11, 0x22, 0x33};

    // A write of 3 at 0xFB writes 0xFB and 0xFC, then stops.
    uint64_t before = LastIndex();
    EXPECT_FALSE(WriteTSHARCEEPROM(kTsharc, 0xFB, 3, data.data()));
    EXPECT_EQ(LastError(), "end address out of range, must be <= 0xfd");
    // A write command is 01 FA, then address, data and 0D, five bytes per EEPROM byte.
    EXPECT_EQ(TsharcBytes(before), "01 FA FB 11 0D 01 FA FC 22 0D");
    // 0xFD keeps its original value because its command was never sent.
    EXPECT_EQ(Memory(kTsharc, 0xFB, 3), (Bytes{0x11, 0x22, memory_[0xFD]}));
    std::vector<std::string> wire = Wire(before);
    EXPECT_EQ(wire.front(), kMouseOff);
    EXPECT_EQ(wire.back(), kMouseOn);
    EXPECT_TRUE(CleanedUp(kTsharc));

    // A read of 1 at 0xFD succeeds; of 2 it reads one, then stops.
    Bytes buffer(2, 0xA5);
    // The sentinel shows that a successful read leaves the last error text as it was.
    SetLastErrorText(kSentinel);
    before = LastIndex();
    // A read command is 01 F9, then address and 0D. A read may end at 0xFE, one past the write
    // limit.
    ASSERT_TRUE(ReadTSHARCEEPROM(kTsharc, 0xFD, 1, buffer.data()));
    EXPECT_EQ(TsharcBytes(before), "01 F9 FD 0D");
    EXPECT_EQ(buffer[0], memory_[0xFD]);
    EXPECT_EQ(LastError(), kSentinel);
    buffer.assign(2, 0xA5);
    EXPECT_FALSE(ReadTSHARCEEPROM(kTsharc, 0xFD, 2, buffer.data()));
    EXPECT_EQ(LastError(), "end address out of range, must be <= 0xfe");
    // The failed second byte leaves its buffer slot at the 0xA5 filler.
    EXPECT_EQ(buffer, (Bytes{memory_[0xFD], 0xA5}));
    EXPECT_TRUE(CleanedUp(kTsharc));

    // Below 0x70 nothing is sent, the pointer output not even switched.
    for (bool write : {true, false}) {
        SCOPED_TRACE(write ? "write" : "read");
        before = LastIndex();
        // The start check comes before the pointer output is switched off, so the wire stays
        // empty.
        EXPECT_FALSE(write ? WriteTSHARCEEPROM(kTsharc, 0x6F, 1, data.data())
                           : ReadTSHARCEEPROM(kTsharc, 0x6F, 1, buffer.data()));
        EXPECT_EQ(LastError(), "start address out of range, must be >= 0x70");
        EXPECT_TRUE(Wire(before).empty());
    }

    // No bytes: the pointer output off and on, nothing else.
    for (bool write : {true, false}) {
        SCOPED_TRACE(write ? "write" : "read");
        before = LastIndex();
        // A length of zero succeeds with a null buffer and still toggles the pointer output.
        EXPECT_TRUE(write ? WriteTSHARCEEPROM(kTsharc, 0x70, 0, nullptr)
                          : ReadTSHARCEEPROM(kTsharc, 0x70, 0, nullptr));
        EXPECT_EQ(Wire(before), (std::vector<std::string>{kMouseOff, kMouseOn}));
        EXPECT_TRUE(CleanedUp(kTsharc));
    }

    // Addresses far past the end fail at the first byte, without wrapping.
    before = LastIndex();
    // 0xFFFFFFFF + 1 would wrap to 0 in 32 bits, yet the end check is expected to reject the first
    // byte before any command byte is sent.
    EXPECT_FALSE(ReadTSHARCEEPROM(kTsharc, 0xFFFFFFFF, 2, buffer.data()));
    EXPECT_EQ(LastError(), "end address out of range, must be <= 0xfe");
    EXPECT_EQ(TsharcBytes(before), "");
    EXPECT_TRUE(CleanedUp(kTsharc));
}

// A command not acknowledged starts again from its first byte; a refused
// report transfer does so at once. The text it left stays behind a success.
TEST_F(TsharcTest, CommandsStartAgainFromTheirFirstByte)
{
    const Bytes data{0x41, 0x42, 0x43};
    // One command is made to fail once: sent is the command bytes expected in order, and fetches
    // counts the fetch transfers.
    struct Case {
        const char* name;
        bool write;
        FaultRule rule;
        const char* sent;
        size_t fetches;
        const char* text;
    };
    // In the first case the second command's third byte is refused, so "01 FA 71" is resent whole:
    // 5+3+5+5 = 18 bytes with a fetch each. In the second, a byte transfer refused with status 0
    // gets no fetch, giving 17 bytes but 16 fetches. In the third, fetch 7 is byte 2 of command 2,
    // and all 17 bytes are fetched.
    const Case cases[] = {
        {"NAK at byte 3 of command 2", true, {"byte 3", 2, 1, FaultAction::Nak, 0, {}},
         "01 FA 70 41 0D 01 FA 71 01 FA 71 42 0D 01 FA 72 43 0D", 18, kSentinel},
        {"status 0 on a byte", true, {"byte 2", 2, 1, FaultAction::Status0, 0, {}},
         "01 FA 70 41 0D 01 FA 01 FA 71 42 0D 01 FA 72 43 0D", 16, "HxApiSendMacroSynchronous returned false"},
        {"status 0 on a fetch of the write", true, {"fetch", 7, 1, FaultAction::Status0, 0, {}},
         "01 FA 70 41 0D 01 FA 01 FA 71 42 0D 01 FA 72 43 0D", 17, "HxApiSendMacroSynchronous returned false"},
        {"NAK at byte 2 of the read", false, {"byte 2", 1, 1, FaultAction::Nak, 0, {}},
         "01 F9 01 F9 70 0D 01 F9 71 0D 01 F9 72 0D", 14, kSentinel},
        {"status 0 on a fetch of the read", false, {"fetch", 2, 1, FaultAction::Status0, 0, {}},
         "01 F9 01 F9 70 0D 01 F9 71 0D 01 F9 72 0D", 14, "HxApiSendMacroSynchronous returned false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case attaches a new model so that its fault rule counts from the start.
        AttachTsharc({c.rule});
        SetLastErrorText(kSentinel);
        Bytes buffer(3, 0);
        const uint64_t before = LastIndex();
        // Every case still succeeds, because the command starts again within its attempts.
        ASSERT_TRUE(c.write ? WriteTSHARCEEPROM(kTsharc, 0x70, 3, data.data())
                            : ReadTSHARCEEPROM(kTsharc, 0x70, 3, buffer.data()));
        EXPECT_EQ(TsharcBytes(before), c.sent);
        EXPECT_EQ(Fetches(before), c.fetches);
        // For a write the model's memory must hold the data; for a read the buffer must hold the
        // model's original bytes.
        EXPECT_EQ(c.write ? Memory(kTsharc, 0x70, 3) : buffer, c.write ? data : Slice(memory_, 0x70, 3));
        // A NAK leaves the sentinel; a status-0 refusal leaves its text even though the call
        // returns true.
        EXPECT_EQ(LastError(), c.text);
        EXPECT_TRUE(CleanedUp(kTsharc));
    }
}

// Ten attempts at one command, then the text and the pointer output on:
// a controller that refuses for ever, or port types that never bring an
// acknowledgement (0: nothing sent; 1: every transfer refused).
TEST_F(TsharcTest, UnacknowledgedCommandsAreBounded)
{
    // Every command's first byte is refused for ever, so each attempt sends only 01 and its fetch.
    AttachTsharc({{"byte 1", 1, vexosim::kForever, FaultAction::Nak, 0, {}}});
    const Bytes data{0x41};
    Bytes buffer(1, 0xA5);
    for (bool write : {true, false}) {
        SCOPED_TRACE(write ? "write" : "read");
        const uint64_t before = LastIndex();
        EXPECT_FALSE(write ? WriteTSHARCEEPROM(kTsharc, 0x70, 1, data.data())
                           : ReadTSHARCEEPROM(kTsharc, 0x70, 1, buffer.data()));
        EXPECT_EQ(LastError(), "TSHARC command not acknowledged");
        // Ten attempts give ten 01 bytes and ten fetches, and then the call gives up.
        EXPECT_EQ(TsharcBytes(before), HexPairs(Bytes(10, 0x01)));
        EXPECT_EQ(Fetches(before), 10u);
        EXPECT_TRUE(CleanedUp(kTsharc));
    }
    // The refused write never reached the memory.
    EXPECT_EQ(Memory(kTsharc, 0x70, 1), Slice(memory_, 0x70, 1));

    for (uint8_t device : {kTsharcPort0, kTsharcSerial}) {
        for (bool write : {true, false}) {
            SCOPED_TRACE(testing::Message() << "device " << int(device) << (write ? " write" : " read"));
            SetLastErrorText(kSentinel);
            const uint64_t before = LastIndex();
            EXPECT_FALSE(write ? WriteTSHARCEEPROM(device, 0x70, 1, data.data())
                               : ReadTSHARCEEPROM(device, 0x70, 1, buffer.data()));
            EXPECT_EQ(LastError(), "TSHARC command not acknowledged");
            // On these port types only the pointer output switch is seen on the wire, yet the
            // result is the same unacknowledged text.
            EXPECT_EQ(Wire(before), (std::vector<std::string>{kMouseOff, kMouseOn}));
            EXPECT_TRUE(CleanedUp(device));
        }
    }
}

// A value is what the last fetch of a read brought back: a fetch that brings
// no byte holds none, and the command starts again as after a refused fetch
// (at once, within the ten attempts).
TEST_F(TsharcTest, AReadValueNeedsAFetchThatBroughtAByte)
{
    const struct {
        const char* name;
        // The rule, the expected return value, and the text left behind.
        FaultRule rule;
        int result;
        const char* text;
        const char* sent;  // of the first read
    } cases[] = {
        {"the first value's fetch brings nothing once", {"fetch", 4, 1, FaultAction::Silent, 0, {}}, 1, kSentinel,
         "01 F9 80 0D 01 F9 80 0D 01 F9 81 0D 01 F9 82 0D 01 F9 83 0D"},
        {"the last byte never answered", {"byte 4", 1, vexosim::kForever, FaultAction::Silent, 0, {}}, 0,
         "TSHARC command not acknowledged", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AttachTsharc({c.rule});
        SetLastErrorText(kSentinel);
        Bytes buffer(4, 0xA5);
        const uint64_t before = LastIndex();
        // HxApiReadEEPROM returns an int here, 1 or 0, rather than a bool.
        EXPECT_EQ(HxApiReadEEPROM(kTsharc, 0x80, 4, buffer.data(), 1), c.result);
        EXPECT_EQ(LastError(), c.text);
        if (c.result == 1) {
            EXPECT_EQ(buffer, Slice(memory_, 0x80, 4));
            // Only the start of the sent bytes is compared, since that part shows the command
            // starting again.
            EXPECT_EQ(TsharcBytes(before).substr(0, strlen(c.sent)), c.sent);
        } else {
            // Each of the two reads gives up on its first byte after ten
            // attempts of four fetches.
            EXPECT_EQ(Fetches(before), 2u * 10u * 4u);
        }
        EXPECT_TRUE(CleanedUp(kTsharc));
    }
}

TEST_F(TsharcTest, RoundTripOf126Bytes)
{
    AttachTsharc();
    // 126 bytes at 0x71 end at 0xEE, leaving 0x70 and 0xEF as guards on either side.
    const Bytes data = Pattern(126, 90);
    Bytes back(126, 0);
    uint64_t before = LastIndex();
    ASSERT_TRUE(WriteTSHARCEEPROM(kTsharc, 0x71, 126, data.data()));
    // Five command bytes per EEPROM byte, each with one fetch, and no retries: 126 × 5 = 630.
    EXPECT_EQ(Fetches(before), 126u * 5u);
    ASSERT_TRUE(ReadTSHARCEEPROM(kTsharc, 0x71, 126, back.data()));
    EXPECT_EQ(back, data);
    EXPECT_EQ(Memory(kTsharc, 0x71, 126), data);
    EXPECT_EQ(Memory(kTsharc, 0x70, 1), Slice(memory_, 0x70, 1));
    EXPECT_EQ(Memory(kTsharc, 0xEF, 1), Slice(memory_, 0xEF, 1));
    EXPECT_EQ(LastError(), kSentinel);
    EXPECT_TRUE(CleanedUp(kTsharc));
}

// At the real 10 ms every report transfer is followed by its pause.
TEST_F(TsharcTest, RealPausesBetweenTransfers)
{
    // The pause is set back to its default, so the real pace is what gets measured.
    gEepromTiming.tsharcPauseMs = EepromTimingDefaults().tsharcPauseMs;
    AttachTsharc();
    const Bytes data{0x5A, 0x6B};
    const uint64_t before = LastIndex();
    ASSERT_TRUE(WriteTSHARCEEPROM(kTsharc, 0x80, 2, data.data()));
    Bytes back(2, 0);
    ASSERT_TRUE(ReadTSHARCEEPROM(kTsharc, 0x80, 2, back.data()));
    EXPECT_EQ(back, data);
    const auto texts = RequestsWithCode(vexosim::kCodeSendMacroSync, before);
    // Two writes of 5 bytes and two reads of 4 bytes, each byte a transfer plus a fetch: 20 + 16 =
    // 36.
    ASSERT_EQ(texts.size(), 2u * 10u + 2u * 8u);
    for (size_t i = 1; i < texts.size(); ++i) {
        // Index 20 is the first transfer of the read, so the gap before it spans the two calls.
        if (i == 20)
            continue;  // between the write and the read
        // 9 ms rather than 10 leaves room for timer rounding.
        EXPECT_GE(MsBetween(texts[i - 1].time, texts[i].time), 9) << "transfer " << i;
    }
    // The upper bound only checks that the pauses do not grow far beyond their sum.
    EXPECT_LT(MsBetween(texts.front().time, texts.back().time), 3000);
    EXPECT_TRUE(CleanedUp(kTsharc));
}

class Ar1xxxTest : public ProtocolTest {
protected:
    // The AR1xxx model's starting EEPROM, with a different pattern from the TSHARC one.
    const Bytes memory_ = Pattern(256, 33);

    // The order sets whether the model's answer comes before or after the transfer's reply. The
    // round trip runs under both.
    void AttachAr1xxx(std::vector<FaultRule> faults = {}, AnswerOrder order = AnswerOrder::BeforeReply)
    {
        Attach(kAr1xxx, Model(ControllerKind::Ar1xxx, std::move(faults), order, memory_));
    }
};

TEST_F(Ar1xxxTest, BlocksOfEight)
{
    AttachAr1xxx();
    const Bytes data = Pattern(16, 50);
    uint64_t before = LastIndex();
    // 16 bytes at 0x80 are split into two blocks of 8, each framed by open and close.
    ASSERT_TRUE(WriteAR1XXXSerialEEPROM(kAr1xxx, 0x80, 16, data.data()));
    EXPECT_EQ(SentBytes(before), (std::vector<std::string>{kOpen, WriteBlock(0x80, Slice(data, 0, 8)), kClose, kOpen,
                                                           WriteBlock(0x88, Slice(data, 8, 8)), kClose}));
    EXPECT_EQ(Memory(kAr1xxx, 0x80, 16), data);
    EXPECT_EQ(Memory(kAr1xxx, 0x90, 1), Slice(memory_, 0x90, 1));
    // Six steps (open, write and close for each of two blocks) give twelve mouse-port-enable
    // requests.
    EXPECT_EQ(CountCode(vexosim::kCodeMousePortEnable, before), 12u) << "one capture per step";
    EXPECT_TRUE(CleanedUp(kAr1xxx));

    // 126 bytes at 0x80: fifteen blocks of 8, then 6 ending at 0xFE.
    Bytes buffer(126, 0);
    before = LastIndex();
    ASSERT_TRUE(ReadAR1XXXSerialEEPROM(kAr1xxx, 0x80, 126, buffer.data()));
    std::vector<std::string> reads;
    for (const std::string& line : SentBytes(before))
        if (line.compare(0, 8, "55 04 28") == 0)
            reads.push_back(line);
    std::vector<std::string> expected;
    for (uint8_t block = 0; block < 15; ++block)
        expected.push_back(ReadBlock(uint8_t(0x80 + 8 * block), 8));
    expected.push_back(ReadBlock(0xF8, 6));
    EXPECT_EQ(reads, expected);
    // Sixteen blocks of open, read and close give 48 requests.
    EXPECT_EQ(SentBytes(before).size(), 16u * 3u);
    // The first 16 bytes read back are those written just above; the rest are the original
    // contents.
    EXPECT_EQ(Slice(buffer, 0, 16), data);
    EXPECT_EQ(Slice(buffer, 16, 110), Slice(memory_, 0x90, 110));
    EXPECT_TRUE(CleanedUp(kAr1xxx));

    // Up to 0x100 is taken.
    before = LastIndex();
    // 0xF8 + 8 = 0x100 is accepted as the end, so the last block may reach 0xFF.
    ASSERT_TRUE(WriteAR1XXXSerialEEPROM(kAr1xxx, 0xF8, 8, data.data()));
    EXPECT_EQ(SentBytes(before), (std::vector<std::string>{kOpen, WriteBlock(0xF8, Slice(data, 0, 8)), kClose}));
    EXPECT_EQ(Memory(kAr1xxx, 0xF8, 8), Slice(data, 0, 8));
    EXPECT_TRUE(CleanedUp(kAr1xxx));
}

// Each block checks its own addresses; a refused one sends nothing.
TEST_F(Ar1xxxTest, AddressChecks)
{
    AttachAr1xxx();
    // 64 bytes cover every case but the huge-length one, which switches to a 256-byte buffer.
    static Bytes buffer(64, 0x5A);
    const struct {
        bool write;
        uint32_t start, length;
        const char* text;
        // 0xFC + 8 = 0x104 is above 0x100. 0xFFFFFFFC + 8 would wrap to 4 in 32 bits, yet is still
        // refused. 0x101 fails even with nothing to send. A length of 0xFFFFFFFF sends 16 blocks
        // covering 0x80 to 0xFF, and is refused at the block starting at 0x100. 0xF8 with 16
        // writes its first block (3 requests) and is refused at the second.
        size_t sent;  // requests of blocks written before the refusal
    } cases[] = {
        {true, 0xFC, 8, "End address out of range", 0},
        {false, 0xFC, 8, "End address out of range", 0},
        {true, 0x7F, 8, "AX1XXX does not support start address < 0x80", 0},
        {false, 0x7F, 1, "AX1XXX does not support start address < 0x80", 0},
        {true, 0xFFFFFFFC, 8, "End address out of range", 0},
        {false, 0xFFFFFFFC, 8, "End address out of range", 0},
        {true, 0x101, 0, "End address out of range", 0},
        {false, 0x80, 0xFFFFFFFF, "End address out of range", 16 * 3},
        {true, 0xF8, 16, "End address out of range", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.write ? "write " : "read ") << std::hex << c.start << " " << c.length);
        SetLastErrorText(kSentinel);
        const uint64_t before = LastIndex();
        static Bytes huge;
        void* target = buffer.data();
        // Only the unbounded read can touch past 64 bytes; it reaches at most the 128 bytes from
        // 0x80 to 0xFF.
        if (c.length > buffer.size()) {
            huge.assign(256, 0);
            target = huge.data();
        }
        EXPECT_FALSE(c.write ? WriteAR1XXXSerialEEPROM(kAr1xxx, c.start, c.length, target)
                             : ReadAR1XXXSerialEEPROM(kAr1xxx, c.start, c.length, target));
        EXPECT_EQ(LastError(), c.text);
        EXPECT_EQ(SentBytes(before).size(), c.sent);
        // A refusal before any block means not even the pointer output is touched.
        if (c.sent == 0)
            EXPECT_TRUE(Wire(before).empty());
        EXPECT_TRUE(CleanedUp(kAr1xxx));
    }
}

// Only the close decides a block (and for a read, the read's answer); the
// open's and the write's acknowledgements may fail and leave their text.
TEST_F(Ar1xxxTest, WhichAnswersDecide)
{
    const char* timedOut = "Timed out waiting for response";
    struct Case {
        const char* name;
        bool write;
        FaultRule rule;
        bool ok;
        const char* text;
    };
    // A silent or refused open or write still lets the block succeed, leaving its text behind. A
    // silent close fails the block, and so does a read answer that is wrong or short. Extra
    // trailing bytes are accepted without any text.
    const Case cases[] = {
        {"silent open, write", true, {"open", 1, 1, FaultAction::Silent, 0, {}}, true, timedOut},
        {"silent write", true, {"write", 1, 1, FaultAction::Silent, 0, {}}, true, timedOut},
        {"refused write", true, {"write", 1, 1, FaultAction::Nak, 0, {}}, true, "Incorrect response"},
        {"silent close, write", true, {"close", 1, 1, FaultAction::Silent, 0, {}}, false, timedOut},
        {"silent open, read", false, {"open", 1, 1, FaultAction::Silent, 0, {}}, true, timedOut},
        {"silent close, read", false, {"close", 1, 1, FaultAction::Silent, 0, {}}, false, timedOut},
        {"a wrong read header", false, {"read", 1, 1, FaultAction::WrongByte, 3, {0x29}}, false,
         "Incorrect response"},
        {"a short read", false, {"read", 1, 1, FaultAction::ShortBy, 1, {}}, false, timedOut},
        {"extra trailing bytes", false, {"read", 1, 1, FaultAction::ExtraBytes, 2, {}}, true, kSentinel},
    };
    const Bytes data = Pattern(8, 70);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AttachAr1xxx({c.rule});
        SetLastErrorText(kSentinel);
        Bytes buffer(8 + 16, 0xA5);
        const uint64_t before = LastIndex();
        EXPECT_EQ(c.write ? WriteAR1XXXSerialEEPROM(kAr1xxx, 0x80, 8, data.data())
                          : ReadAR1XXXSerialEEPROM(kAr1xxx, 0x80, 8, buffer.data()),
                  c.ok);
        EXPECT_EQ(LastError(), c.text);
        if (c.write)  // the model carries out a silent step, not a refused one
            EXPECT_EQ(Memory(kAr1xxx, 0x80, 8), c.rule.action == FaultAction::Nak ? Slice(memory_, 0x80, 8) : data);
        else if (c.ok || c.rule.step == "close")
            EXPECT_EQ(Slice(buffer, 0, 8), Slice(memory_, 0x80, 8));
        // Even with two extra trailing bytes, nothing lands past the 8-byte block.
        EXPECT_EQ(Slice(buffer, 8, 16), Bytes(16, 0xA5)) << "nothing past the block";
        // A read whose answer fails stops before the close, leaving open and read as the last
        // request. Every other case sends open, its command and close.
        const size_t closes = c.rule.step == "read" && !c.ok ? 0 : 1;
        std::vector<std::string> sent = SentBytes(before);
        EXPECT_EQ(sent.size(), 2 + closes);
        EXPECT_EQ(sent.back(), closes ? kClose : ReadBlock(0x80, 8));
        EXPECT_TRUE(CleanedUp(kAr1xxx));
    }
}

TEST_F(Ar1xxxTest, RoundTripOf126Bytes)
{
    // The same round trip must pass whichever way round the answer and the reply arrive.
    for (AnswerOrder order : {AnswerOrder::BeforeReply, AnswerOrder::AfterReply}) {
        SCOPED_TRACE(order == AnswerOrder::BeforeReply ? "answer before the reply" : "answer after the reply");
        AttachAr1xxx({}, order);
        const Bytes data = Pattern(126, 7);
        Bytes back(126, 0);
        ASSERT_TRUE(WriteAR1XXXSerialEEPROM(kAr1xxx, 0x80, 126, data.data()));
        ASSERT_TRUE(ReadAR1XXXSerialEEPROM(kAr1xxx, 0x80, 126, back.data()));
        EXPECT_EQ(back, data);
        EXPECT_EQ(Memory(kAr1xxx, 0x80, 126), data);
        // 0x80 + 126 = 0xFE, so 0xFE and 0xFF keep their original contents.
        EXPECT_EQ(Memory(kAr1xxx, 0xFE, 2), Slice(memory_, 0xFE, 2));
        EXPECT_EQ(LastError(), kSentinel);
        EXPECT_TRUE(CleanedUp(kAr1xxx));
    }
}

// Every failure text of the ZXY100, TSHARC and AR1xxx protocols, with a
// case that leaves it, read back exactly after a sentinel text.
TEST_F(ProtocolTest, FailureTexts)
{
    const uint32_t ever = vexosim::kForever;
    // The buffer is static so that the capture-less run lambdas can name it.
    static unsigned char buffer[4096];
    auto zxySerial = [this](std::vector<FaultRule> faults) {
        Attach(kZxySerial, Model(ControllerKind::Zxy100Serial, std::move(faults)));
    };
    auto zxyHid = [this](std::vector<FaultRule> faults) {
        Attach(kZxyHid, Model(ControllerKind::Zxy100Hid, std::move(faults)));
    };
    // The inserted reply is 5 leading bytes, 32 bytes of 0x11 and 3 trailing bytes: 40 in all.
    Bytes intruder{0x02, 0x26, 0x66, 0x06, 0x44};
    intruder.resize(5 + 32, 0x11);
    intruder.insert(intruder.end(), {0x00, 0x00, 0x03});
    struct Case {
        const char* text;
        std::function<void()> setUp;
        std::function<bool()> run;
        uint8_t device;
    };
    // An empty set-up attaches nothing new for its case.
    const Case cases[] = {
        {"ZXY100 does not support start address != 0", [] {},
         [] { return ReadZXY100EEPROM(kZxyHid, 1, 4, buffer); }, kZxyHid},
        {"ZXY100 does not support start address != 0", [] {},
         [] { return WriteZXY100EEPROM(kZxySerial, 1, 4, buffer); }, kZxySerial},
        {"Timed out waiting for response from controller",
         [&] { zxySerial({{"44", 1, ever, FaultAction::Silent, 0, {}}}); },
         [] { return ReadZXY100EEPROM(kZxySerial, 0, 32, buffer); }, kZxySerial},
        {"Received too many NAKS", [&] { zxySerial({{"43", 1, ever, FaultAction::Nak, 0, {}}}); },
         [] { return WriteZXY100EEPROM(kZxySerial, 0, 32, buffer); }, kZxySerial},
        {"Return buffer too small", [&] { zxySerial({{"44", 1, 1, FaultAction::InsertBytes, 0, intruder}}); },
         [] { return ReadZXY100EEPROM(kZxySerial, 0, 100, buffer); }, kZxySerial},
        // A reply that fails the first check empties the text.
        {"", [&] { zxySerial({{"44", 1, 1, FaultAction::WrongByte, 3, {0x99}}}); },
         [] { return ReadZXY100EEPROM(kZxySerial, 0, 32, buffer); }, kZxySerial},
        {"Length out of range", [] {}, [] { return ReadZXY100EEPROM(kZxyHid, 0, 2049, buffer); }, kZxyHid},
        {"Length out of range", [] {}, [] { return WriteZXY100EEPROM(kZxyHid, 0, 8193, buffer); }, kZxyHid},
        {"HxApiSendMacroSynchronous returned false",
         [&] { zxyHid({{"hid fetch", 1, 1, FaultAction::Status0, 0, {}}}); },
         [] { return ReadZXY100EEPROM(kZxyHid, 0, 4, buffer); }, kZxyHid},
        {"HxApiSendMacroSynchronous returned false",
         [&] { zxyHid({{"hid 43", 1, 1, FaultAction::Status0, 0, {}}}); },
         [] { return WriteZXY100EEPROM(kZxyHid, 0, 32, buffer); }, kZxyHid},
        {"start address out of range, must be >= 0x70", [] {},
         [] { return WriteTSHARCEEPROM(kTsharc, 0x6F, 1, buffer); }, kTsharc},
        {"end address out of range, must be <= 0xfd", [this] { Attach(kTsharc, Model(ControllerKind::Tsharc)); },
         [] { return WriteTSHARCEEPROM(kTsharc, 0xFC, 2, buffer); }, kTsharc},
        {"end address out of range, must be <= 0xfe", [this] { Attach(kTsharc, Model(ControllerKind::Tsharc)); },
         [] { return ReadTSHARCEEPROM(kTsharc, 0xFE, 1, buffer); }, kTsharc},
        {"TSHARC command not acknowledged", [] {}, [] { return ReadTSHARCEEPROM(kTsharcPort0, 0x70, 1, buffer); },
         kTsharcPort0},
        {"AX1XXX does not support start address < 0x80", [] {},
         [] { return ReadAR1XXXSerialEEPROM(kAr1xxx, 0x00, 8, buffer); }, kAr1xxx},
        {"End address out of range", [] {}, [] { return WriteAR1XXXSerialEEPROM(kAr1xxx, 0xFF, 2, buffer); },
         kAr1xxx},
        {"Timed out waiting for response",
         [this] { Attach(kAr1xxx, Model(ControllerKind::Ar1xxx, {{"close", 1, 1, FaultAction::Silent, 0, {}}})); },
         [] { return WriteAR1XXXSerialEEPROM(kAr1xxx, 0x80, 8, buffer); }, kAr1xxx},
        {"Incorrect response",
         [this] {
             // A wrong byte at offset 0 of the read answer gives "Incorrect response", not a
             // timeout.
             Attach(kAr1xxx, Model(ControllerKind::Ar1xxx, {{"read", 1, 1, FaultAction::WrongByte, 0, {0x54}}}));
         },
         [] { return ReadAR1XXXSerialEEPROM(kAr1xxx, 0x80, 8, buffer); }, kAr1xxx},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        c.setUp();
        SetLastErrorText(kSentinel);
        EXPECT_FALSE(c.run());
        char text[128];
        // Filling with 0x5A makes sure any zero found was written by HxApiGetLastError.
        memset(text, 0x5A, sizeof text);
        HxApiGetLastError(text, sizeof text);
        EXPECT_STREQ(text, c.text);
        // The byte after the terminator must be zero as well, so the text is zero-padded rather
        // than merely terminated. For the empty text this checks text[1].
        EXPECT_EQ(text[strlen(c.text) + 1], 0) << "zero-padded";
        EXPECT_TRUE(CleanedUp(c.device));
    }
}
