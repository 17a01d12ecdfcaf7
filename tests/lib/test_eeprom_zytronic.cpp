// The Zytronic EEPROM protocols against the stand-in daemon's Zytronic
// serial and USB models: the exact requests, round trips through the model's
// memory, faults at every step, transfers the wire cannot carry, two
// exchanges at once, calls from inside a data callback, and every failure
// text as a caller reads it.
#include "controller_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using vexosim::AnswerOrder;
using vexosim::Bytes;
using vexosim::ControllerKind;
using vexosim::ControllerSpec;
using vexosim::FaultAction;
using vexosim::FaultRule;
using Clock = std::chrono::steady_clock;

namespace {

Bytes Pattern(size_t count, unsigned seed)
{
    Bytes bytes(count);
    unsigned state = seed;
    for (uint8_t& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = uint8_t(state >> 16);
    }
    return bytes;
}

std::string ChunkText(unsigned chunk, const Bytes& bytes)
{
    char head[64];
    snprintf(head, sizeof head, "[USB type=VENDOR_DEVICE req=%2.2X val=D5 len=%2.2X]", chunk,
             (unsigned)bytes.size());
    std::string text = head;
    for (uint8_t b : bytes) {
        char pair[4];
        snprintf(pair, sizeof pair, " %2.2X", b);
        text += pair;
    }
    return text + "[END]";
}

const char kEnter[] = "1B24A8 [USB type=VENDOR_DEVICE val=C8 len=0][END]";
const char kCommit[] = "1B24A8 [USB type=VENDOR_DEVICE req=10 val=D5][END]";
const char kRawOn[] = "1B24AC [01 00 00 00]";
const char kRawOff[] = "1B24AC [00 00 00 00]";
const char kBlockOne[] = "1B24B0 [01 00 00 00]";
const char kMaskRaw[] = "1B2464 [08 00 00 00]";
const char kMaskNone[] = "1B2464 [00 00 00 00]";

struct Operation {
    const char* name;
    uint8_t device;
    bool write;
    std::function<bool(uint32_t start, uint32_t length, void* buffer)> run;
};

std::vector<Operation> Operations()
{
    return {
        {"serial write", 1, true,
         [](uint32_t s, uint32_t n, void* b) { return WriteZXYEEPROMSerial(1, s, n, b); }},
        {"serial read", 1, false,
         [](uint32_t s, uint32_t n, void* b) { return ReadZXYEEPROMSerial(1, s, n, b); }},
        {"usb write", 2, true, [](uint32_t s, uint32_t n, void* b) { return WriteZXYEEPROM(2, s, n, b); }},
        {"usb read", 2, false, [](uint32_t s, uint32_t n, void* b) { return ReadZXYEEPROM(2, s, n, b); }},
    };
}

}  // namespace

class ZytronicTest : public ControllerTest {
protected:
    void AttachBoth(AnswerOrder order = AnswerOrder::BeforeReply)
    {
        Attach(kSerial, Zytronic(ControllerKind::ZytronicSerial, order));
        Attach(kUsb, Zytronic(ControllerKind::ZytronicUsb, order));
    }
    Bytes Memory(uint8_t device, size_t count) const
    {
        Bytes m = daemon.controllerMemory(device);
        m.resize(std::min(m.size(), count));
        return m;
    }
};

// A 300-byte read of a freshly attached USB model goes out as a single read request whose length
// field carries 300 as two bytes, low byte first: 300 is 0x012C, hence "2C 01". The steps around
// it switch raw mode and the mask on and then off again in reverse order.
TEST_F(ZytronicTest, UsbReadOnTheWire)
{
    AttachBoth();
    // The buffer starts at zero and must end up equal to the model's first 300 bytes, so the read
    // has to fill every byte.
    Bytes buffer(300, 0);
    const uint64_t before = LastIndex();
    ASSERT_TRUE(ReadZXYEEPROM(kUsb, 0, 300, buffer.data()));
    EXPECT_EQ(Wire(before), (std::vector<std::string>{
                                kEnter, kRawOn, kBlockOne, kMaskRaw,
                                "1B24A8 [USB type=VENDOR_DEVICE val=D6 len=2]2C 01[END]", kMaskNone,
                                kRawOff}));
    EXPECT_EQ(buffer, Memory(kUsb, 300));
    EXPECT_TRUE(CleanedUp(kUsb));
}

TEST_F(ZytronicTest, UsbWriteOnTheWire)
{
    AttachBoth();
    // 130 bytes split into 64-byte chunks gives three chunk texts numbered 0, 1 and 2, the last
    // holding the remaining 2 bytes. The commit text follows them.
    const Bytes data = Pattern(130, 1);
    uint64_t before = LastIndex();
    ASSERT_TRUE(WriteZXYEEPROM(kUsb, 0, 130, data.data()));
    EXPECT_EQ(Wire(before), (std::vector<std::string>{
                                kRawOn, kBlockOne,
                                "1B24DC " + ChunkText(0, Bytes(data.begin(), data.begin() + 64)),
                                "1B24DC " + ChunkText(1, Bytes(data.begin() + 64, data.begin() + 128)),
                                "1B24DC " + ChunkText(2, Bytes(data.begin() + 128, data.end())),
                                kCommit, kRawOff}));
    EXPECT_EQ(Memory(kUsb, 130), data);
    // Each chunk request must ask for no answer data back.
    for (const auto& r : RequestsWithCode(vexosim::kCodeSendMacroSync, before))
        EXPECT_EQ(r.outLength, 0u);
    EXPECT_TRUE(CleanedUp(kUsb));

    // No bytes: no chunk, the closing text all the same.
    before = LastIndex();
    ASSERT_TRUE(WriteZXYEEPROM(kUsb, 0, 0, nullptr));
    EXPECT_EQ(Wire(before), (std::vector<std::string>{kRawOn, kBlockOne, kCommit, kRawOff}));
    EXPECT_TRUE(CleanedUp(kUsb));
}

TEST_F(ZytronicTest, SerialOnTheWire)
{
    AttachBoth();
    const unsigned char data[] = {0x10, 0x20};
    uint64_t before = LastIndex();
    ASSERT_TRUE(WriteZXYEEPROMSerial(kSerial, 0, 2, data));
    // The fifth byte is the checksum: 0x10 + 0x20 = 0x30. The length 2 is sent low byte first as
    // "02 00".
    EXPECT_EQ(SentBytes(before), (std::vector<std::string>{"CB", "C8", "D5 02 00", "10 20", "30", "C9"}));
    EXPECT_EQ(RequestsWithCode(vexosim::kCodeMousePortEnable, before).size(), 8u) << "one capture per step";
    // Only the two written bytes change; the third byte keeps the model's untouched value 0xFF.
    EXPECT_EQ(Memory(kSerial, 3), (Bytes{0x10, 0x20, 0xFF}));
    EXPECT_TRUE(CleanedUp(kSerial));

    // No bytes: an empty data request and the checksum 0 all the same.
    before = LastIndex();
    ASSERT_TRUE(WriteZXYEEPROMSerial(kSerial, 0, 0, nullptr));
    EXPECT_EQ(SentBytes(before), (std::vector<std::string>{"CB", "C8", "D5 00 00", "", "00", "C9"}));
    EXPECT_TRUE(CleanedUp(kSerial));

    before = LastIndex();
    unsigned char two[2] = {0, 0};
    ASSERT_TRUE(ReadZXYEEPROMSerial(kSerial, 0, 2, two));
    EXPECT_EQ(SentBytes(before), (std::vector<std::string>{"CB", "C8", "D6 02 00", "C9"}));
    EXPECT_EQ(Bytes(two, two + 2), (Bytes{0x10, 0x20}));
    EXPECT_TRUE(CleanedUp(kSerial));

    before = LastIndex();
    ASSERT_TRUE(ReadZXYEEPROMSerial(kSerial, 0, 0, nullptr));
    EXPECT_EQ(SentBytes(before), (std::vector<std::string>{"CB", "C8", "D6 00 00", "C9"}));
    EXPECT_TRUE(CleanedUp(kSerial));
}

// Refused before anything is sent: a start address other than 0, a count the
// wire or the buffers cannot carry, no buffer for a count above 0. The
// largest counts that fit are taken.
TEST_F(ZytronicTest, TransfersOutOfRangeAreRefusedUnsent)
{
    AttachBoth();
    // Larger than any count tried below, and filled with 0x5A. Comparing it afterwards shows that
    // a refused read wrote nothing into it.
    static Bytes buffer(70000, 0x5A);
    struct Case {
        size_t operation;  // index into Operations()
        uint32_t start, length;
        bool nullBuffer;
        const char* text;
    };
    const Case cases[] = {
        {0, 1, 2, false, "ZXY does not support start address != 0"},
        {1, 1, 2, false, "ZXY does not support start address != 0"},
        {2, 1, 2, false, "ZXY does not support start address != 0"},
        {3, 1, 2, false, "ZXY does not support start address != 0"},
        {0, 0, 65536, false, "Length out of range"},
        {1, 0, 65536, false, "Length out of range"},
        {2, 0, 16385, false, "Length out of range"},
        {3, 0, 4093, false, "Length out of range"},
        {0, 0, 1, true, "Length out of range"},
        {1, 0, 1, true, "Length out of range"},
        {2, 0, 1, true, "Length out of range"},
        {3, 0, 1, true, "Length out of range"},
        {3, 0xFFFFFFFF, 0xFFFFFFFF, true, "ZXY does not support start address != 0"},
    };
    // Each case runs after setting the sentinel, so the expected text can only come from that one
    // refused call.
    const std::vector<Operation> operations = Operations();
    for (const Case& c : cases) {
        const Operation& op = operations[c.operation];
        SCOPED_TRACE(testing::Message() << op.name << " start " << c.start << " length " << c.length);
        SetLastErrorText(kSentinel);
        const uint64_t before = LastIndex();
        // The final case has both start and length at 0xFFFFFFFF and no buffer. It expects the
        // start-address text, so the start check runs before the length and buffer checks.
        EXPECT_FALSE(op.run(c.start, c.length, c.nullBuffer ? nullptr : buffer.data()));
        EXPECT_EQ(LastError(), c.text);
        EXPECT_TRUE(Wire(before).empty());
        EXPECT_EQ(buffer, Bytes(70000, 0x5A));
    }

    // The limits themselves.
    const Bytes big = Pattern(16384, 7);
    uint64_t before = LastIndex();
    ASSERT_TRUE(WriteZXYEEPROM(kUsb, 0, 16384, big.data()));
    const auto chunks = RequestsWithCode(vexosim::kCodeSendMacroSync, before);
    ASSERT_EQ(chunks.size(), 256u);
    EXPECT_EQ(chunks.back().text, ChunkText(255, Bytes(big.end() - 64, big.end())));
    EXPECT_EQ(Memory(kUsb, 16384), big);

    // 65535 is the largest serial count, since 65536 is refused. It is sent low byte first as "FF
    // FF".
    const Bytes most = Pattern(65535, 8);
    before = LastIndex();
    ASSERT_TRUE(WriteZXYEEPROMSerial(kSerial, 0, 65535, most.data()));
    EXPECT_EQ(SentBytes(before)[2], "D5 FF FF");
    EXPECT_EQ(Memory(kSerial, 65535), most);
    EXPECT_TRUE(CleanedUp(kSerial));
    EXPECT_TRUE(CleanedUp(kUsb));
}

TEST_F(ZytronicTest, RoundTripsThroughTheModelsMemory)
{
    // Both answer orders are tried. Attaching again for each order gives a fresh pair of models.
    for (AnswerOrder order : {AnswerOrder::BeforeReply, AnswerOrder::AfterReply}) {
        SCOPED_TRACE(order == AnswerOrder::BeforeReply ? "answer before the reply" : "answer after the reply");
        AttachBoth(order);
        for (const auto& [device, count] : {std::pair<uint8_t, size_t>{kSerial, 100}, {kUsb, 130}}) {
            SCOPED_TRACE(device == kSerial ? "serial" : "usb");
            // Seeding with the device number gives the two devices different data, so bytes
            // crossing between devices would show.
            const Bytes data = Pattern(count, device);
            Bytes back(count, 0);
            if (device == kSerial) {
                ASSERT_TRUE(WriteZXYEEPROMSerial(device, 0, (uint32_t)count, data.data()));
                ASSERT_TRUE(ReadZXYEEPROMSerial(device, 0, (uint32_t)count, back.data()));
            } else {
                ASSERT_TRUE(WriteZXYEEPROM(device, 0, (uint32_t)count, data.data()));
                ASSERT_TRUE(ReadZXYEEPROM(device, 0, (uint32_t)count, back.data()));
            }
            EXPECT_EQ(Memory(device, count), data);
            EXPECT_EQ(back, data);
            // Successful writes and reads do not replace the last error text.
            EXPECT_EQ(LastError(), kSentinel);
            EXPECT_TRUE(CleanedUp(device));
        }
    }
}

// Each of the four steps silent or refused, in a write and in a read: false,
// the failing step's text, then the closing byte to end the exchange.
TEST_F(ZytronicTest, SerialFaultsAtEveryStep)
{
    struct Case {
        bool write;
        const char* step;
        FaultAction action;
        const char* text;
        std::vector<std::string> sent;
    };
    const std::vector<std::string> writeSteps = {"CB", "C8", "D5 02 00", "10 20", "30", "C9"};
    const char* timedOut = "Timed out waiting for response";
    const char* incorrect = "Incorrect response";
    const Case cases[] = {
        {true, "CB", FaultAction::Silent, timedOut, {"CB", "C9"}},
        {true, "CB", FaultAction::Nak, incorrect, {"CB", "C9"}},
        {true, "C8", FaultAction::Silent, timedOut, {"CB", "C8", "C9"}},
        {true, "C8", FaultAction::Nak, incorrect, {"CB", "C8", "C9"}},
        {true, "D5", FaultAction::Silent, timedOut, {"CB", "C8", "D5 02 00", "10 20", "30", "C9"}},
        {true, "D5", FaultAction::Nak, incorrect, {"CB", "C8", "D5 02 00", "10 20", "30", "C9"}},
        {true, "C9", FaultAction::Silent, timedOut, {"CB", "C8", "D5 02 00", "10 20", "30", "C9", "C9"}},
        {true, "C9", FaultAction::Nak, incorrect, {"CB", "C8", "D5 02 00", "10 20", "30", "C9", "C9"}},
        {false, "CB", FaultAction::Silent, timedOut, {"CB", "C9"}},
        {false, "CB", FaultAction::Nak, incorrect, {"CB", "C9"}},
        {false, "C8", FaultAction::Silent, timedOut, {"CB", "C8", "C9"}},
        {false, "C8", FaultAction::Nak, incorrect, {"CB", "C8", "C9"}},
        {false, "D6", FaultAction::Silent, timedOut, {"CB", "C8", "D6 02 00", "C9"}},
        // A refusal is one byte where the read waits for the whole answer.
        {false, "D6", FaultAction::Nak, timedOut, {"CB", "C8", "D6 02 00", "C9"}},
        {false, "C9", FaultAction::Silent, timedOut, {"CB", "C8", "D6 02 00", "C9", "C9"}},
        {false, "C9", FaultAction::Nak, incorrect, {"CB", "C8", "D6 02 00", "C9", "C9"}},
    };
    const unsigned char data[] = {0x10, 0x20};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.write ? "write, " : "read, ") << c.step << " "
                                        << vexosim::faultActionName(c.action));
        Attach(kSerial, Zytronic(ControllerKind::ZytronicSerial, AnswerOrder::BeforeReply,
                                 {{c.step, 1, 1, c.action, 0, {}}}));
        SetLastErrorText(kSentinel);
        unsigned char back[2] = {0xA5, 0xA5};
        const uint64_t before = LastIndex();
        const bool ok = c.write ? WriteZXYEEPROMSerial(kSerial, 0, 2, data)
                                : ReadZXYEEPROMSerial(kSerial, 0, 2, back);
        EXPECT_FALSE(ok);
        EXPECT_EQ(LastError(), c.text);
        // A fault on D5 still shows the data and the checksum as sent. The answer to D5 is awaited
        // only after them. A fault on C9 shows C9 twice: the closing byte that failed, then the
        // one that ends the exchange.
        EXPECT_EQ(SentBytes(before), c.sent);
        EXPECT_TRUE(CleanedUp(kSerial));
    }

    // An abort nobody acknowledges leaves the failed step's text.
    Attach(kSerial, Zytronic(ControllerKind::ZytronicSerial, AnswerOrder::BeforeReply,
                             {{"CB", 1, 1, FaultAction::Nak, 0, {}}, {"C9", 1, 1, FaultAction::Silent, 0, {}}}));
    SetLastErrorText(kSentinel);
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(WriteZXYEEPROMSerial(kSerial, 0, 2, data));
    // The call takes at least one full serial wait, because the unanswered abort is waited for
    // before returning.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(gEepromTiming.zytronicSerialWaitMs));
    EXPECT_EQ(LastError(), "Incorrect response");
    EXPECT_TRUE(CleanedUp(kSerial));
}

// Two reads that both time out leave gLastError as it was; the second
// request goes out one wait after the first.
TEST_F(ZytronicTest, UsbReadUnansweredTwiceKeepsTheText)
{
    // The fixture's setting is replaced by the default read wait, because the gap bounds below
    // measure one whole wait between the two reads.
    gEepromTiming.zytronicUsbReadWaitMs = EepromTimingDefaults().zytronicUsbReadWaitMs;
    Attach(kUsb, Zytronic(ControllerKind::ZytronicUsb, AnswerOrder::BeforeReply,
                          {{"usb D6", 1, vexosim::kForever, FaultAction::Silent, 0, {}}}));
    Bytes buffer(16, 0xA5);
    const uint64_t before = LastIndex();
    EXPECT_FALSE(ReadZXYEEPROM(kUsb, 0, 16, buffer.data()));
    // Neither timed-out read sets a text of its own, so the sentinel survives.
    EXPECT_EQ(LastError(), kSentinel);
    std::vector<vexosim::RequestLogEntry> reads;
    // Only the read requests are kept, picked out by their D6 text among the other macro requests.
    for (const auto& r : RequestsWithCode(vexosim::kCodeSendMacro, before))
        if (r.text.find("val=D6") != std::string::npos)
            reads.push_back(r);
    ASSERT_EQ(reads.size(), 2u);
    const auto gap = reads[1].time - reads[0].time;
    EXPECT_GE(gap, std::chrono::milliseconds(4900));
    EXPECT_LT(gap, std::chrono::milliseconds(7000));
    const std::vector<std::string> wire = Wire(before);
    ASSERT_GE(wire.size(), 3u);
    // The request log ends with raw off, mask off, raw off: the cleanup after the second failed
    // read.
    EXPECT_EQ(std::vector<std::string>(wire.end() - 3, wire.end()),
              (std::vector<std::string>{kRawOff, kMaskNone, kRawOff}));
    EXPECT_TRUE(CleanedUp(kUsb));
}

TEST_F(ZytronicTest, UsbFaults)
{
    // The largest read receiveBuff holds.
    Attach(kUsb, Zytronic(ControllerKind::ZytronicUsb));
    // 4092 is the largest read accepted, since 4093 is refused. The data is written first so the
    // read has known bytes to return.
    const Bytes data = Pattern(4092, 3);
    ASSERT_TRUE(WriteZXYEEPROM(kUsb, 0, 4092, data.data()));
    Bytes back(4092, 0);
    ASSERT_TRUE(ReadZXYEEPROM(kUsb, 0, 4092, back.data()));
    EXPECT_EQ(back, data);
    EXPECT_TRUE(CleanedUp(kUsb));

    // A short answer never completes the capture: the second attempt does.
    Attach(kUsb, Zytronic(ControllerKind::ZytronicUsb, AnswerOrder::BeforeReply,
                          {{"usb D6", 1, 1, FaultAction::ShortBy, 1, {}}}));
    uint64_t before = LastIndex();
    Bytes ff(8, 0);
    // Only the first read answer is one byte short. The retry succeeds, and a fresh model returns
    // 0xFF in every byte.
    EXPECT_TRUE(ReadZXYEEPROM(kUsb, 0, 8, ff.data()));
    EXPECT_EQ(ff, Bytes(8, 0xFF));
    // Three macro requests: the enter text, the short read and the retried read.
    EXPECT_EQ(RequestsWithCode(vexosim::kCodeSendMacro, before).size(), 3u) << "enter and two reads";
    EXPECT_TRUE(CleanedUp(kUsb));
    // Short every time: false, and no text of its own.
    Attach(kUsb, Zytronic(ControllerKind::ZytronicUsb, AnswerOrder::BeforeReply,
                          {{"usb D6", 1, vexosim::kForever, FaultAction::ShortBy, 1, {}}}));
    EXPECT_FALSE(ReadZXYEEPROM(kUsb, 0, 8, ff.data()));
    EXPECT_EQ(LastError(), kSentinel);
    EXPECT_TRUE(CleanedUp(kUsb));

    // A refused chunk or closing text fails the write, after every text went out.
    struct Refusal {
        const char* step;
        uint32_t occurrence;
        const char* text;
    };
    for (const Refusal& r : {Refusal{"usb D5", 2, "HxApiSendMacroSynchronous returned false"},
                             Refusal{"usb commit", 1, "HxApiSendMacro returned false"}}) {
        SCOPED_TRACE(r.step);
        // The first refusal hits the second chunk and the second hits the commit. Either way the
        // write goes on and sends all seven texts.
        Attach(kUsb, Zytronic(ControllerKind::ZytronicUsb, AnswerOrder::BeforeReply,
                              {{r.step, r.occurrence, 1, FaultAction::Status0, 0, {}}}));
        SetLastErrorText(kSentinel);
        before = LastIndex();
        EXPECT_FALSE(WriteZXYEEPROM(kUsb, 0, 130, data.data()));
        EXPECT_EQ(LastError(), r.text);
        const std::vector<std::string> wire = Wire(before);
        // Raw on, block one, three chunks, commit, raw off: 7 texts. The later texts still go out
        // after a refused chunk.
        ASSERT_EQ(wire.size(), 7u);
        EXPECT_EQ(wire[5], kCommit);
        EXPECT_EQ(wire[6], kRawOff);
        EXPECT_TRUE(CleanedUp(kUsb));
    }
}

// The exchange lock keeps two operations from mixing their requests, and
// each gets its own bytes back.
TEST_F(ZytronicTest, TwoThreadsTwoDevices)
{
    AttachBoth(AnswerOrder::AfterReply);
    const Bytes serialData = Pattern(40, 11), usbData = Pattern(130, 12);
    Bytes serialBack(40, 0), usbBack(130, 0);
    // Failures are counted across both threads, so an atomic is used.
    std::atomic<int> failures{0};
    const uint64_t before = LastIndex();
    std::thread serial([&] {
        for (int i = 0; i < 2; ++i)
            if (!WriteZXYEEPROMSerial(kSerial, 0, 40, serialData.data()) ||
                !ReadZXYEEPROMSerial(kSerial, 0, 40, serialBack.data()))
                ++failures;
    });
    std::thread usb([&] {
        for (int i = 0; i < 2; ++i)
            if (!WriteZXYEEPROM(kUsb, 0, 130, usbData.data()) || !ReadZXYEEPROM(kUsb, 0, 130, usbBack.data()))
                ++failures;
    });
    // Both threads must finish before their buffers are compared.
    serial.join();
    usb.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(serialBack, serialData);
    EXPECT_EQ(usbBack, usbData);
    // Eight operations: the device changes at most seven times in the log.
    int runs = 0;
    // Starting at device 0 makes the first logged request count as a run. Set-read-data-type
    // requests are skipped, so they do not split a run.
    uint32_t last = 0;
    for (const auto& r : daemon.requests())
        if (r.index > before && r.code != vexosim::kCodeSetReadDataType && r.device != last) {
            ++runs;
            last = r.device;
        }
    // Each of the 8 operations forms at most one run when the lock keeps them apart. At least 2
    // runs show that both devices took part.
    EXPECT_LE(runs, 8);
    EXPECT_GE(runs, 2);
    EXPECT_TRUE(CleanedUp(kSerial));
    EXPECT_TRUE(CleanedUp(kUsb));
}

namespace {

// Each wait of an operation that was not refused: far longer than the
// bound on all of them together below.
constexpr unsigned kLongWaitMs = 5000;

// The callback is a plain function with no context pointer, so it reports through this global.
// Results holds one flag per call, in call order.
struct InsideCallback {
    std::atomic<bool> done{false};
    std::vector<bool> results;
    long long ms = 0;
};
InsideCallback gInside;

void CallEverythingFromACallback(unsigned long, _PointerData*)
{
    // Later pointer records may call back again; only the first call runs the operations.
    if (gInside.done)
        return;
    const Clock::time_point start = Clock::now();
    unsigned char buffer[8] = {};
    // Every EEPROM call, the listen and wait calls and a direct command are made from inside the
    // data callback. Each is expected to return false without waiting.
    gInside.results = {
        WriteZXYEEPROMSerial(1, 0, 2, buffer), ReadZXYEEPROMSerial(1, 0, 2, buffer),
        WriteZXYEEPROM(2, 0, 2, buffer),       ReadZXYEEPROM(2, 0, 2, buffer),
        Listen(1, true),                       WaitForNBytes(1, kLongWaitMs),
        WaitForExpected(buffer, 1, kLongWaitMs), SendCommand(2, "[USB][END]", buffer, 4),
    };
    // Ends the listen that Listen(1, true) above may have started, so the serial device is left as
    // it was.
    EndListen(1);
    gInside.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    gInside.done = true;
}

}  // namespace

TEST_F(ZytronicTest, InsideADataCallbackEveryOperationFailsAtOnce)
{
    // Both waits are raised to 5 s, so any operation that did wait would break the 2 s bound
    // below.
    gEepromTiming.zytronicSerialWaitMs = kLongWaitMs;
    gEepromTiming.zytronicUsbReadWaitMs = kLongWaitMs;
    AttachBoth();
    ASSERT_EQ(HxApiRegisterDataCallback(0, 0, PointerDataXY, CallEverythingFromACallback), 1);
    // Records are sent only once the daemon shows a type mask including PointerDataXY, that is,
    // once the registration has reached it.
    ASSERT_TRUE(daemon.waitUntil(
        [this] { return (daemon.lastTypeMask().value_or(0) & PointerDataXY) != 0; }, kWaitMs));
    const uint64_t before = LastIndex();
    daemon.sendPointerRecords({vexosim::makeXY(1, 0, 100, 100)});
    ASSERT_TRUE(daemon.waitUntil([] { return gInside.done.load(); }, kWaitMs));
    EXPECT_EQ(gInside.results, std::vector<bool>(8, false));
    // At once: 2 s is a margin for a loaded machine, well below one wait.
    EXPECT_LT(gInside.ms, 2000);
    // Nothing may reach the wire, and no failure text may be set, from inside the callback.
    EXPECT_TRUE(Wire(before).empty());
    EXPECT_EQ(LastError(), kSentinel);
    // The callback is unregistered before the cleanup check. CleanedUp(kSerial) checks the device
    // that Listen and EndListen touched.
    HxApiUnregisterDataCallback(CallEverythingFromACallback);
    EXPECT_TRUE(CleanedUp(kSerial));
}

// Every failure text of the transport and the Zytronic protocols, with a
// case that leaves it, read back exactly after a sentinel text.
TEST_F(ZytronicTest, FailureTexts)
{
    const unsigned char two[2] = {1, 2};
    unsigned char reply[4];
    struct Case {
        const char* text;
        std::function<void()> setUp;
        std::function<bool()> run;
        uint8_t device;
    };
    const Case cases[] = {
        {"HxApiMousePortInterfaceEnableEx returned false",
         [this] { daemon.queueDeviceReply(vexosim::kCodeMousePortEnable, 1, 0); },
         [] { return Listen(1, true); }, kSerial},
        {"Timed out waiting for response",
         [this] {
             // Attaching again replaces the model with one whose first CB goes unanswered.
             Attach(1, Zytronic(ControllerKind::ZytronicSerial, AnswerOrder::BeforeReply,
                                  {{"CB", 1, 1, FaultAction::Silent, 0, {}}}));
         },
         [&] { return WriteZXYEEPROMSerial(1, 0, 2, two); }, kSerial},
        {"Incorrect response",
         [this] {
             Attach(1, Zytronic(ControllerKind::ZytronicSerial, AnswerOrder::BeforeReply,
                                  {{"C8", 1, 1, FaultAction::Nak, 0, {}}}));
         },
         [&] { return ReadZXYEEPROMSerial(1, 0, 2, reply); }, kSerial},
        {"HxApiSendMacroSynchronous returned false",
         [this] { daemon.queueDeviceReply(vexosim::kCodeSendMacroSync, 2, 0); },
         [&] { return SendCommand(2, "[USB][END]", reply, 4); }, kUsb},
        {"HxApiSendMacroSynchronous returned false",
         [this] {
             Attach(2, Zytronic(ControllerKind::ZytronicUsb, AnswerOrder::BeforeReply,
                                  {{"usb D5", 1, 1, FaultAction::Status0, 0, {}}}));
         },
         [&] { return WriteZXYEEPROM(2, 0, 2, two); }, kUsb},
        {"SendCommand returns false (probably failed to get expected response)", [] {},
         [&] { return SendCommand(1, "[USB][END]", reply, 4); }, kSerial},
        {"HxApiSendMacro returned false",
         [this] {
             Attach(2, Zytronic(ControllerKind::ZytronicUsb, AnswerOrder::BeforeReply,
                                  {{"usb commit", 1, 1, FaultAction::Status0, 0, {}}}));
         },
         [&] { return WriteZXYEEPROM(2, 0, 2, two); }, kUsb},
        {"ZXY does not support start address != 0", [] {},
         [&] { return ReadZXYEEPROM(2, 1, 2, reply); }, kUsb},
        {"Length out of range", [] {}, [&] { return ReadZXYEEPROM(2, 0, 4093, reply); }, kUsb},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        c.setUp();
        SetLastErrorText(kSentinel);
        EXPECT_FALSE(c.run());
        char buffer[128];
        // The buffer is pre-filled with 0x5A. The zero after the terminator can then only come
        // from the copy padding with zeros, not from leftover bytes.
        memset(buffer, 0x5A, sizeof buffer);
        HxApiGetLastError(buffer, sizeof buffer);
        EXPECT_STREQ(buffer, c.text);
        // The byte after the terminator must be zero as well, so the text is padded and not only
        // terminated.
        EXPECT_EQ(buffer[strlen(c.text) + 1], 0) << "zero-padded";
        EXPECT_TRUE(CleanedUp(c.device));
    }
}

// A reader on another thread copies the text while exchanges replace it.
TEST_F(ZytronicTest, LastErrorReadWhileReplaced)
{
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop) {
            char buffer[128];
            HxApiGetLastError(buffer, sizeof buffer);
            // strnlen keeps the scan inside the 128-byte buffer even if no terminator was copied.
            const std::string text(buffer, strnlen(buffer, sizeof buffer));
            // Only whole texts are accepted. A copy taken while the text is being replaced would
            // show up as a mix of two texts.
            if (text != "ZXY does not support start address != 0" && text != "Length out of range" &&
                text != kSentinel)
                ++bad;
        }
    });
    unsigned char byte = 0;
    // Odd passes use start address 1 and get the start-address text. Even passes ask for 5000
    // bytes, more than the 4092-byte read limit, and get the length text. Both are refused before
    // anything is sent, so the one-byte buffer is never written.
    for (int i = 0; i < 2000; ++i)
        (i % 2 ? ReadZXYEEPROM(kUsb, 1, 1, &byte) : ReadZXYEEPROM(kUsb, 0, 5000, &byte));
    // Setting stop only after all 2000 calls means the reader overlaps the whole run.
    stop = true;
    reader.join();
    EXPECT_EQ(bad, 0);
}
