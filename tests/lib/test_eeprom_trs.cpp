// TRS and DataModul EEPROM and the TRS option words against the stand-in
// daemon's TRS and DataModul models: the exact requests and printed lines of
// every refusal and exchange, the waits and their counts against silence,
// round trips through the models' memory, the trace points, and stray bytes
// that reach the read callbacks outside an operation.
#include "controller_fixture.h"
#include "vexoip/apinotsetup.h"
#include "vexoip/frameworkbasedeeprom_answers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using vexosim::AnswerOrder;
using vexosim::Bytes;
using vexosim::ControllerKind;
using vexosim::ControllerSpec;
using vexosim::FaultAction;
using vexosim::FaultRule;
using Clock = std::chrono::steady_clock;

namespace {

// The switches that frame every TRS and DataModul exchange on the wire: raw mode on and block one
// before the words, raw mode off after them. An exchange that sends no word still shows these
// three.
const char kRawOn[] = "1B24AC [01 00 00 00]";
const char kRawOff[] = "1B24AC [00 00 00 00]";
const char kBlockOne[] = "1B24B0 [01 00 00 00]";
// The start of a text request's description, up to its length field. Each case appends "len=N]"
// and the bytes, so one prefix serves reads and writes of any length.
const std::string kClassDevice = "1B24DC [USB type=CLASS_DEVICE flags=0 bits=0 req=00 val=0000 idx=0 ";

// Each failure line printed to standard output, with its newline. Observe's captured text is
// compared with these exactly, so a changed word or a missing newline fails the test.
const char kTrsWriteAlignment[] = "HxApiWriteTRSEEPROM failed - buffer size alignment error\n";
const char kTrsWriteTooLarge[] = "HxApiWriteTRSEEPROM failed - buffer size too large\n";
const char kTrsWriteTimeout[] = "HxApiWriteTRSEEPROM failed - timeout\n";
const char kTrsReadAlignment[] = "HxApiReadTRSEEPROM failed - buffer size alignment error\n";
const char kTrsReadTooLarge[] = "HxApiReadTRSEEPROM failed - buffer size too large\n";
const char kDmWriteAlignment[] = "HxApiWriteDataModulEEPROM failed - buffer size alignment error\n";
const char kDmWriteTooLarge[] = "HxApiWriteDataModulEEPROM failed - buffer size too large\n";
const char kDmWriteTimeout[] = "HxApiWriteDataModulEEPROM failed - timeout\n";
const char kDmReadAlignment[] = "HxApiReadDataModulEEPROM failed - buffer size alignment error\n";
const char kDmReadTooLarge[] = "HxApiReadDataModulEEPROM failed - buffer size too large\n";
const char kDmReadTimeout[] = "HxApiReadDataModulEEPROM failed - timeout\n";

// Deterministic filler bytes from a linear congruential step, each byte taken from bits 16 to 23
// of the state. A seed always gives the same bytes, so a test can compare a model's memory or a
// read buffer against a pattern built the same way. Different seeds give different contents, e.g.
// devices 6 and 7.
Bytes Pattern(size_t count, unsigned seed)
{
    Bytes bytes(count);
    unsigned state = seed;
    for (uint8_t& b : bytes) {
        // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every platform
        // with a 32-bit unsigned.
        state = state * 1103515245u + 12345u;
        b = uint8_t(state >> 16);
    }
    return bytes;
}

// A fault rule for a step that starts with its first match and has no end (kForever). Example:
// Always("57", Silent) keeps every TRS write answer away, so each write uses up all of its sends.
FaultRule Always(const char* step, FaultAction action, uint32_t param = 0, Bytes bytes = {})
{
    return {step, 1, vexosim::kForever, action, param, std::move(bytes)};
}

// Floating seconds, so the time bounds below can be written as 1.5 or 0.8.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

class TrsTest : public ControllerTest {
protected:
    // Device numbers used only by this fixture, kept apart from the transport tests' devices.
    static constexpr uint8_t kTrsSerial = 6;
    static constexpr uint8_t kTrsUsb = 7;
    static constexpr uint8_t kDataModul = 8;

    // Replaces the fixture's device list. The last field is the port type: one TRS device on 1 and
    // one on 3, so each TRS exchange is seen both as raw bytes and as text requests.
    std::vector<ControllerDevice> Devices() const override
    {
        return {
            {kTrsSerial, "TRS,serial", "trs", 1},
            {kTrsUsb, "TRS,usb", "trs", 3},
            {kDataModul, "DataModul,usb", nullptr, 3},
        };
    }

    void SetUp() override
    {
        ControllerTest::SetUp();
        // The failure lines are printed at every trace level: the lowest shows it.
        gTraceLevel = 0;
        // Each test starts with the three models attached in answer-before-reply order and with no
        // faults. A test that needs faults attaches them again.
        AttachModels();
    }

    // Re-attaches all three devices with the same order and faults, which also gives each model
    // fresh memory. Each rule names the step it applies to, so one list can silence, say, only TRS
    // reads while DataModul exchanges still work.
    void AttachModels(AnswerOrder order = AnswerOrder::BeforeReply, std::vector<FaultRule> faults = {})
    {
        for (uint8_t device : {kTrsSerial, kTrsUsb})
            Attach(device, Model(ControllerKind::Trs, order, faults));
        Attach(kDataModul, Model(ControllerKind::DataModul, order, faults));
    }

    // No memory is given here, so the model starts blank. The tests read 0xFFFF where nothing was
    // written.
    static ControllerSpec Model(ControllerKind kind, AnswerOrder order = AnswerOrder::BeforeReply,
                                std::vector<FaultRule> faults = {})
    {
        ControllerSpec setup;
        setup.kind = kind;
        setup.order = order;
        setup.faults = std::move(faults);
        return setup;
    }

    struct Outcome {
        // -1 until the call returns, which no call in these tests returns.
        int result = -1;
        std::string printed;              // standard output during the call
        std::vector<std::string> wire;    // requests, mask pushes left out
        std::vector<vexosim::RequestLogEntry> requests;
        double seconds = 0;
    };

    // Takes the log index before the call and starts the clock, then captures standard output only
    // around the call. The wire and the request log are read after the call and cover only its own
    // requests. The request entries keep their times, which the resend test needs.
    template <typename Call>
    Outcome Observe(Call call)
    {
        Outcome o;
        const uint64_t before = LastIndex();
        const Clock::time_point start = Clock::now();
        testing::internal::CaptureStdout();
        // The call runs on this thread. Callback lines printed on the reactor thread while capture
        // is on land in the same text.
        o.result = call();
        o.printed = testing::internal::GetCapturedStdout();
        o.seconds = Seconds(Clock::now() - start);
        o.wire = Wire(before, false);
        o.requests = RequestsAfter(before);
        return o;
    }

    // Only the requests of one kind: raw bytes (code 1B2460) or texts (1B24DC).
    static std::vector<std::string> Sends(const Outcome& o)
    {
        // rfind with position 0 matches only at the start, so this is a prefix test. The framing
        // switches drop out, and a count of Sends is the number of words sent, resends included.
        std::vector<std::string> out;
        for (const std::string& line : o.wire)
            if (line.rfind("1B2460", 0) == 0 || line.rfind("1B24DC", 0) == 0)
                out.push_back(line);
        return out;
    }

    // The family's clean-up, and the pointer output never touched.
    testing::AssertionResult CleanedUpUnswitched(uint8_t device, const Outcome& o) const
    {
        // TRS and DataModul exchanges must never switch the pointer output (1B2524), unlike a
        // Zytronic Listen. Any such line fails at once, before the fixture's own clean-up check.
        for (const std::string& line : o.wire)
            if (line.rfind("1B2524", 0) == 0)
                return testing::AssertionFailure() << "pointer output switched: " << line;
        return CleanedUp(device);
    }

    Bytes Memory(uint8_t device, size_t at, size_t count) const
    {
        // A copy of the model's whole memory. The slice is not bounds-checked, so at + count must
        // lie within it, e.g. 0x1FFFE + 2 needs a memory of at least 128 KiB.
        const Bytes m = daemon.controllerMemory(device);
        return Bytes(m.begin() + at, m.begin() + at + count);
    }
};

// Refusals and single exchanges: the result, the printed line, the exact
// requests and what the controller's memory holds afterwards.
TEST_F(TrsTest, RefusalsAndSingleWords)
{
    gEepromTiming.trsWriteWaitMs = EepromTimingDefaults().trsWriteWaitMs;
    // Static, so the lambdas that capture nothing can still reach buffer and option. 2048 bytes
    // covers the 1022-byte read.
    static unsigned char buffer[2048];
    static uint16_t option;
    const unsigned char word[] = {0x34, 0x12};
    const unsigned char* w = word;
    unsigned char* b = buffer;
    // A TRS write over port type 3 carries the same seven bytes as the raw send over port type 1,
    // e.g. 0A 05 57 10 00 34 12, wrapped in a text request of length 7.
    const std::string trsWrite = kClassDevice + "len=7]0A 05 57 ";
    const std::string dmWrite = kClassDevice + "len=6]0A 04 ";
    struct Case {
        const char* name;
        std::function<int()> call;
        uint8_t device;
        int result;
        const char* printed;
        // `none` is an empty list and means no request at all, as for every refusal. nullopt skips
        // the check, as for the 1022-byte read with its 511 words.
        std::optional<std::vector<std::string>> wire;  // none: not compared
        size_t at;                                     // memory checked from here...
        Bytes memory;                                  // ...when given
    };
    const std::vector<std::string> none;
    // The word address is the byte address halved, low byte first: 0x20 gives 10 00, 0x1FFFE gives
    // FF FF, and option 258 gives 02 01 and stores at 0x204. Refusals print their line and send
    // nothing, while a null buffer fails without a line. The cases run in order on the same
    // memory, so "get option 264" reads the 0x2345 an earlier case stored from 0x12345.
    const Case cases[] = {
        {"write of 3 bytes", [w] { return HxApiWriteTRSEEPROM(kTrsSerial, w, 0x20, 3); }, kTrsSerial, 0,
         kTrsWriteAlignment, none, 0, {}},
        {"write of 0 bytes: the frame's switching only", [w] { return HxApiWriteTRSEEPROM(kTrsSerial, w, 0x20, 0); },
         kTrsSerial, 1, "", std::vector<std::string>{kRawOn, kBlockOne, kRawOff}, 0, {}},
        {"write over PortType 1", [w] { return HxApiWriteTRSEEPROM(kTrsSerial, w, 0x20, 2); }, kTrsSerial, 1, "",
         std::vector<std::string>{kRawOn, kBlockOne, "1B2460 [0A 05 57 10 00 34 12]", kRawOff}, 0x20,
         {0x34, 0x12}},
        {"write over PortType 3", [w] { return HxApiWriteTRSEEPROM(kTrsUsb, w, 0x20, 2); }, kTrsUsb, 1, "",
         std::vector<std::string>{kRawOn, kBlockOne, trsWrite + "10 00 34 12 [END]", kRawOff}, 0x20,
         {0x34, 0x12}},
        {"write at an odd start", [w] { return HxApiWriteTRSEEPROM(kTrsSerial, w, 0x21, 2); }, kTrsSerial, 0,
         kTrsWriteAlignment, none, 0, {}},
        {"write past word FFFF", [b] { return HxApiWriteTRSEEPROM(kTrsSerial, b, 0x1FFFE, 4); }, kTrsSerial, 0,
         kTrsWriteTooLarge, none, 0, {}},
        {"write whose end wraps in 32 bits", [b] { return HxApiWriteTRSEEPROM(kTrsSerial, b, 0xFFFFFFFE, 4); },
         kTrsSerial, 0, kTrsWriteTooLarge, none, 0, {}},
        {"write of the last word", [w] { return HxApiWriteTRSEEPROM(kTrsSerial, w, 0x1FFFE, 2); }, kTrsSerial, 1,
         "", std::vector<std::string>{kRawOn, kBlockOne, "1B2460 [0A 05 57 FF FF 34 12]", kRawOff}, 0x1FFFE,
         {0x34, 0x12}},
        {"write without data", [] { return HxApiWriteTRSEEPROM(kTrsSerial, nullptr, 0x20, 2); }, kTrsSerial, 0, "",
         none, 0, {}},
        {"read of 1024 bytes", [b] { return HxApiReadTRSEEPROM(kTrsSerial, b, 0, 1024); }, kTrsSerial, 0,
         kTrsReadTooLarge, none, 0, {}},
        {"read of 1022 bytes", [b] { return HxApiReadTRSEEPROM(kTrsSerial, b, 0, 1022); }, kTrsSerial, 1, "",
         std::nullopt, 0, {}},
        {"read of 3 bytes", [b] { return HxApiReadTRSEEPROM(kTrsSerial, b, 0, 3); }, kTrsSerial, 0,
         kTrsReadAlignment, none, 0, {}},
        {"read at an odd start", [b] { return HxApiReadTRSEEPROM(kTrsSerial, b, 1, 2); }, kTrsSerial, 0,
         kTrsReadAlignment, none, 0, {}},
        {"read past word FFFF", [b] { return HxApiReadTRSEEPROM(kTrsSerial, b, 0x1FFFE, 4); }, kTrsSerial, 0,
         kTrsReadTooLarge, none, 0, {}},
        {"read without a buffer", [] { return HxApiReadTRSEEPROM(kTrsSerial, nullptr, 0, 2); }, kTrsSerial, 0, "",
         none, 0, {}},
        {"option 258 with 0: its word, no answer awaited", [] { return HxApiSetTRSControllerOption(kTrsSerial, 258, 0); },
         kTrsSerial, 1, "", std::vector<std::string>{kRawOn, kBlockOne, "1B2460 [0A 05 57 02 01 11 B0]", kRawOff},
         0x204, {0x11, 0xB0}},
        {"option 260: every word of the write unawaited", [] { return HxApiSetTRSControllerOption(kTrsUsb, 260, 0); },
         kTrsUsb, 1, "", std::vector<std::string>{kRawOn, kBlockOne, trsWrite + "04 01 0f d0 [END]", kRawOff},
         0x208, {0x0F, 0xD0}},
        {"option 258 with 1", [] { return HxApiSetTRSControllerOption(kTrsSerial, 258, 1); }, kTrsSerial, 0,
         "HxApiSetTRSControllerOption failed - option does not take argument\n", none, 0, {}},
        {"option 257 with 0x10000: only the low 16 bits count", [] { return HxApiSetTRSControllerOption(kTrsSerial, 257, 0x10000); },
         kTrsSerial, 1, "", std::vector<std::string>{kRawOn, kBlockOne, "1B2460 [0A 05 57 01 01 11 D0]", kRawOff},
         0x202, {0x11, 0xD0}},
        {"option 300", [] { return HxApiSetTRSControllerOption(kTrsSerial, 300, 5); }, kTrsSerial, 0,
         "HxApiSetTRSControllerOption failed - bad option for set\n", none, 0, {}},
        {"option 256 is not set", [] { return HxApiSetTRSControllerOption(kTrsSerial, 256, 0); }, kTrsSerial, 0,
         "HxApiSetTRSControllerOption failed - bad option for set\n", none, 0, {}},
        {"option 264 takes the low 16 bits of its value", [] { return HxApiSetTRSControllerOption(kTrsSerial, 264, 0x12345); },
         kTrsSerial, 1, "", std::vector<std::string>{kRawOn, kBlockOne, "1B2460 [0A 05 57 08 01 45 23]", kRawOff},
         0x210, {0x45, 0x23}},
        {"get option 264", [] { option = 0; return HxApiGetTRSControllerOption(kTrsSerial, 264, &option) && option == 0x2345; },
         kTrsSerial, 1, "", std::vector<std::string>{kRawOn, kBlockOne, "1B2460 [0A 03 52 08 01]", kRawOff}, 0, {}},
        {"get option 257", [] { return HxApiGetTRSControllerOption(kTrsSerial, 257, &option); }, kTrsSerial, 0,
         "HxApiGetTRSControllerOption failed - bad option for get\n", none, 0, {}},
        {"get option 266", [] { return HxApiGetTRSControllerOption(kTrsSerial, 266, &option); }, kTrsSerial, 0,
         "HxApiGetTRSControllerOption failed - bad option for get\n", none, 0, {}},
        {"get into nothing", [] { return HxApiGetTRSControllerOption(kTrsSerial, 256, nullptr); }, kTrsSerial, 0, "",
         none, 0, {}},
        {"DataModul write from 508 for 8", [] {
             // Eight bytes from 508 cross the banks at byte 512. Words 508 and 510 go out lower as
             // 42 fe and 42 ff, that is 254 and 255. Words 512 and 514 go out upper as 7a 00 and
             // 7a 01, counted from 512.
             const unsigned char d[] = {1, 2, 3, 4, 5, 6, 7, 8};
             return HxApiWriteDataModulEEPROM(kDataModul, d, 508, 8);
         },
         kDataModul, 1, "",
         std::vector<std::string>{kRawOn, kBlockOne, dmWrite + "42 fe 01 02 [END]", dmWrite + "42 ff 03 04 [END]",
                                  dmWrite + "7a 00 05 06 [END]", dmWrite + "7a 01 07 08 [END]", kRawOff},
         508, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"DataModul read from 510 for 4", [b] { return HxApiReadDataModulEEPROM(kDataModul, b, 510, 4) && b[0] == 3 && b[3] == 6; },
         kDataModul, 1, "",
         std::vector<std::string>{kRawOn, kBlockOne, kClassDevice + "len=4]0A 02 43 ff[END]",
                                  kClassDevice + "len=6]0A 02 78 00[END]", kRawOff},
         0, {}},
        {"DataModul write of the last word", [] {
             // Byte 1020 is upper-bank word (1020 - 512) / 2 = 254, hence 7a fe. This is the last
             // word a 1022-byte memory has.
             const unsigned char d[] = {0xAB, 0xCD};
             return HxApiWriteDataModulEEPROM(kDataModul, d, 1020, 2);
         },
         kDataModul, 1, "", std::vector<std::string>{kRawOn, kBlockOne, dmWrite + "7a fe ab cd [END]", kRawOff},
         1020, {0xAB, 0xCD}},
        {"DataModul write from 1000 for 100", [b] { return HxApiWriteDataModulEEPROM(kDataModul, b, 1000, 100); },
         kDataModul, 0, kDmWriteTooLarge, none, 0, {}},
        {"DataModul write whose end wraps", [b] { return HxApiWriteDataModulEEPROM(kDataModul, b, 0xFFFFFFFE, 4); },
         kDataModul, 0, kDmWriteTooLarge, none, 0, {}},
        {"DataModul write of 3", [b] { return HxApiWriteDataModulEEPROM(kDataModul, b, 0, 3); }, kDataModul, 0,
         kDmWriteAlignment, none, 0, {}},
        {"DataModul write without data", [] { return HxApiWriteDataModulEEPROM(kDataModul, nullptr, 0, 2); },
         kDataModul, 0, "", none, 0, {}},
        {"DataModul read from 1000 for 100", [b] { return HxApiReadDataModulEEPROM(kDataModul, b, 1000, 100); },
         kDataModul, 0, kDmReadTooLarge, none, 0, {}},
        {"DataModul read of 1024", [b] { return HxApiReadDataModulEEPROM(kDataModul, b, 0, 1024); }, kDataModul, 0,
         kDmReadTooLarge, none, 0, {}},
        {"DataModul read at an odd start", [b] { return HxApiReadDataModulEEPROM(kDataModul, b, 1, 2); }, kDataModul,
         0, kDmReadAlignment, none, 0, {}},
        {"DataModul read without a buffer", [] { return HxApiReadDataModulEEPROM(kDataModul, nullptr, 0, 2); },
         kDataModul, 0, "", none, 0, {}},
    };
    // Every case runs against the models as earlier cases left them. Only the printed text, the
    // wire and the memory slice are compared per case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = Observe(c.call);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.printed, c.printed);
        if (c.wire) {
            EXPECT_EQ(o.wire, *c.wire);
            // Checked only where the wire is compared. There a single unanswered wait at the
            // production write wait would exceed 1.5 s.
            EXPECT_LT(o.seconds, 1.5) << "an awaited answer came at once, or none was awaited";
        }
        if (!c.memory.empty()) {
            EXPECT_EQ(Memory(c.device, c.at, c.memory.size()), c.memory);
        }
        // This runs for refusals too: a refused call must leave the device as clean as a finished
        // one.
        EXPECT_TRUE(CleanedUpUnswitched(c.device, o));
    }
    // Failures here are reported on standard output. LastError still holding the sentinel shows
    // that none of these calls set the error text.
    EXPECT_EQ(LastError(), kSentinel) << "these operations leave no text";
}

// The answer's third byte wrong once: not accepted, and the word goes out
// again after the full two-second wait.
TEST_F(TrsTest, WrongAnswerIsSentAgainAfterTheWait)
{
    // At the production wait the gap between the two sends shows whether the full wait, about two
    // seconds, passed before the resend.
    gEepromTiming.trsWriteWaitMs = EepromTimingDefaults().trsWriteWaitMs;
    // One rule for the first TRS write answer only (step 57, from the first, once): the byte at
    // index 2 becomes 0x11.
    AttachModels(AnswerOrder::BeforeReply, {{"57", 1, 1, FaultAction::WrongByte, 2, {0x11}}});
    const unsigned char data[] = {0x34, 0x12};
    const Outcome o = Observe([&] { return HxApiWriteTRSEEPROM(kTrsSerial, data, 0x20, 2); });
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.printed, "");
    // Exactly two identical sends: the wrong answer is refused and the retry is accepted.
    ASSERT_EQ(Sends(o), (std::vector<std::string>(2, "1B2460 [0A 05 57 10 00 34 12]")));
    std::vector<Clock::time_point> sent;
    for (const auto& r : o.requests)
        if (r.code == vexosim::kCodeSendData)
            sent.push_back(r.time);
    // The time between the first two send-data requests. At least 1.9 s means the wrong answer did
    // not end the wait early.
    const double gap = Seconds(sent[1] - sent[0]);
    EXPECT_GE(gap, 1.9);
    EXPECT_LT(gap, 4.0);
    // The controller holds the data: the second send wrote the same word again.
    EXPECT_EQ(Memory(kTrsSerial, 0x20, 2), (Bytes{0x34, 0x12}));
    EXPECT_TRUE(CleanedUpUnswitched(kTrsSerial, o));
}

// Silent controllers: how often each operation sends, what it prints, how
// long it takes. The waits are shortened but for the DataModul write, whose
// one answer, owed after its time-out, is waited for until its forget time
// has passed since the send.
TEST_F(TrsTest, SilenceUsesUpTheTimeOuts)
{
    static unsigned char buffer[4];
    const unsigned char data[] = {1, 2, 3, 4};
    // Production DataModul write wait, kept in that case so its timing can be checked against
    // OwedAnswerForgetUs.
    const unsigned dmWriteWait = EepromTimingDefaults().dataModulWriteWaitMs;
    auto times = [](size_t n, const std::string& line) { return std::vector<std::string>(n, line); };
    // Word 0 is sent four times: three silent, the fourth answered. Word 1 is sent four times, all
    // silent. That gives seven silent 200 ms waits, the 7 * 0.2 s below.
    std::vector<std::string> dmReads = times(4, kClassDevice + "len=4]0A 02 43 00[END]");
    for (const std::string& line : times(4, kClassDevice + "len=4]0A 02 43 01[END]"))
        dmReads.push_back(line);
    struct Case {
        const char* name;
        uint8_t device;
        std::vector<FaultRule> faults;
        unsigned dataModulWriteWaitMs;
        std::function<int()> call;
        std::vector<std::string> sends;
        const char* printed;
        double atLeastSeconds;
    };
    // Eleven TRS write sends but twelve TRS read sends against silence, and the TRS read prints no
    // failure line. The DataModul write sends once and then waits until the owed answer's forget
    // time, less 0.1 s of margin.
    const Case cases[] = {
        {"TRS write: eleven sends of its first word", kTrsSerial, {Always("57", FaultAction::Silent)}, 200,
         [&] { return HxApiWriteTRSEEPROM(kTrsSerial, data, 0x20, 4); },
         times(11, "1B2460 [0A 05 57 10 00 01 02]"), kTrsWriteTimeout, 11 * 0.2},
        {"TRS read: twelve sends, nothing printed", kTrsUsb, {Always("52", FaultAction::Silent)}, 200,
         [&] { return HxApiReadTRSEEPROM(kTrsUsb, buffer, 0x20, 4); },
         times(12, kClassDevice + "len=5]0A 03 52 10 00[END]"), "", 12 * 0.2},
        {"DataModul write: one send, the full wait, then the forget time", kDataModul,
         {Always("42", FaultAction::Silent)}, dmWriteWait, [&] { return HxApiWriteDataModulEEPROM(kDataModul, data, 0, 4); },
         times(1, kClassDevice + "len=6]0A 04 42 00 01 02 [END]"), kDmWriteTimeout,
         OwedAnswerForgetUs(dmWriteWait) / 1e6 - 0.1},
        {"DataModul read: word 0 answered at the fourth send, word 1 never", kDataModul,
         {{"43", 1, 3, FaultAction::Silent, 0, {}}, {"43", 5, vexosim::kForever, FaultAction::Silent, 0, {}}}, 200,
         [&] { return HxApiReadDataModulEEPROM(kDataModul, buffer, 0, 4); }, dmReads, kDmReadTimeout, 7 * 0.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AttachModels(AnswerOrder::BeforeReply, c.faults);
        // Set after attaching and before the call. Only the DataModul write case uses the long
        // wait.
        gEepromTiming.dataModulWriteWaitMs = c.dataModulWriteWaitMs;
        const Outcome o = Observe(c.call);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.printed, c.printed);
        EXPECT_EQ(Sends(o), c.sends);
        EXPECT_GE(o.seconds, c.atLeastSeconds);
        // An upper bound 5 s above the lower one catches extra waits without being tight on a
        // loaded machine.
        EXPECT_LT(o.seconds, c.atLeastSeconds + 5);
        EXPECT_TRUE(CleanedUpUnswitched(c.device, o));
    }
    // The word answered before the read gave up is in the buffer.
    EXPECT_EQ(Bytes(buffer, buffer + 2), Memory(kDataModul, 0, 2));
}

// The option writes stored without an answer: the test is made once, on the
// whole write's start and first bytes, so every word of it goes out without
// a wait, even against a controller that answers none of them. The waits are
// the production ones, so a wait for any word shows in the time.
TEST_F(TrsTest, OptionWritesWaitForNoWordOfTheWrite)
{
    // Production write wait: one awaited word against this silent controller would take about two
    // seconds, over the 1.5 s bound.
    gEepromTiming.trsWriteWaitMs = EepromTimingDefaults().trsWriteWaitMs;
    AttachModels(AnswerOrder::BeforeReply, {Always("57", FaultAction::Silent)});
    struct Case {
        const char* name;
        uint32_t start;
        Bytes data;
        std::vector<std::string> sends;
    };
    // 0x208 is word 0x104, sent as 04 01 and then 05 01, and needs no particular data. At 0x204
    // the first word must be 11 B0, the same word option 258 writes.
    const Case cases[] = {
        {"from 0x208, any data", 0x208, {0x01, 0x02, 0x03, 0x04},
         {"1B2460 [0A 05 57 04 01 01 02]", "1B2460 [0A 05 57 05 01 03 04]"}},
        {"from 0x204 with 11 B0 first", 0x204, {0x11, 0xB0, 0x22, 0x33, 0x44, 0x55},
         {"1B2460 [0A 05 57 02 01 11 B0]", "1B2460 [0A 05 57 03 01 22 33]", "1B2460 [0A 05 57 04 01 44 55]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = Observe([&] {
            return HxApiWriteTRSEEPROM(kTrsSerial, c.data.data(), c.start, (uint32_t)c.data.size());
        });
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.printed, "");
        EXPECT_EQ(Sends(o), c.sends);
        EXPECT_LT(o.seconds, 1.5);
        EXPECT_TRUE(CleanedUpUnswitched(kTrsSerial, o));
    }
    // Another first word at 0x204 is awaited like any write.
    gEepromTiming.trsWriteWaitMs = 200;
    const unsigned char other[] = {0x11, 0xB1};
    const Outcome o = Observe([&] { return HxApiWriteTRSEEPROM(kTrsSerial, other, 0x204, 2); });
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.printed, kTrsWriteTimeout);
    EXPECT_EQ(Sends(o).size(), 11u);
}

// The option table at its edges: which numbers each call takes, and the word
// a settable one writes at byte address 2n.
TEST_F(TrsTest, OptionNumbersAtTheEdgesOfTheTable)
{
    const char kBadSet[] = "HxApiSetTRSControllerOption failed - bad option for set\n";
    const char kBadGet[] = "HxApiGetTRSControllerOption failed - bad option for get\n";
    struct Case {
        uint32_t option;
        bool settable, readable;
    };
    // Edges of the table: 255 and 266 to 267 take neither call, 256 is read-only, 268 to 275 are
    // set-only, 512 to 524 take both, and 0x80000100 checks that a high bit is not ignored.
    const Case cases[] = {
        {255, false, false}, {256, false, true},  {259, true, true},   {260, true, false},
        {261, false, true},  {263, false, true},  {264, true, true},   {265, false, true},
        {266, false, false}, {267, false, false}, {268, true, false},  {275, true, false},
        {276, false, false}, {511, false, false}, {512, true, true},   {524, true, true},
        {525, false, false}, {0x80000100, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "option " << c.option);
        // Options 257 to 260 take only 0. Any other option gets 0x4321 + n, e.g. 264 gets 0x4429,
        // so each option writes a different word.
        const bool fixed = c.option >= 257 && c.option <= 260;
        const int value = fixed ? 0 : 0x4321 + (int)c.option;
        Outcome o = Observe([&] { return HxApiSetTRSControllerOption(kTrsSerial, c.option, value); });
        EXPECT_EQ(o.result, c.settable ? 1 : 0);
        EXPECT_EQ(o.printed, c.settable ? "" : kBadSet);
        EXPECT_EQ(Sends(o).size(), c.settable ? 1u : 0u);
        // Blank memory where nothing was set.
        const uint16_t word = !c.settable ? 0xFFFF
                              : c.option == 259 ? 0x1E51
                              : c.option == 260 ? 0xD00F
                                                : (uint16_t)value;
        if (c.settable) {
            // Stored low byte first at byte address 2n, e.g. option 260 at 0x208 as 0F D0.
            EXPECT_EQ(Memory(kTrsSerial, 2 * c.option, 2), (Bytes{uint8_t(word), uint8_t(word >> 8)}));
        }
        // Starts at 0, not 255, so option 256 is read plainly here and not as the quick probe.
        uint16_t got = 0;
        o = Observe([&] { return HxApiGetTRSControllerOption(kTrsSerial, c.option, &got); });
        EXPECT_EQ(o.result, c.readable ? 1 : 0);
        EXPECT_EQ(o.printed, c.readable ? "" : kBadGet);
        EXPECT_EQ(Sends(o).size(), c.readable ? 1u : 0u);
        if (c.readable) {
            EXPECT_EQ(got, word);
        }
    }
}

// Option 256 with 255 in *value: four sends against silence, *value 0, and
// the next read has all twelve again.
TEST_F(TrsTest, QuickProbeGivesUpEarlyOnce)
{
    AttachModels(AnswerOrder::BeforeReply, {Always("52", FaultAction::Silent)});
    // 255 on entry turns the read of option 256 into the quick probe.
    uint16_t value = 255;
    Outcome o = Observe([&] { return HxApiGetTRSControllerOption(kTrsSerial, 256, &value); });
    EXPECT_EQ(o.result, 0);
    // The probe sets *value to 0 when it gives up, and prints nothing.
    EXPECT_EQ(value, 0);
    EXPECT_EQ(o.printed, "");
    // Four sends instead of a read's twelve. 0.8 s is four silent waits of 200 ms.
    EXPECT_EQ(Sends(o), (std::vector<std::string>(4, "1B2460 [0A 03 52 00 01]")));
    EXPECT_GE(o.seconds, 0.8);
    EXPECT_LT(o.seconds, 3.0);
    // The early give-up leaves no flag behind, which the next read's twelve sends confirm.
    EXPECT_FALSE(gNoTRSRetry);
    EXPECT_TRUE(CleanedUpUnswitched(kTrsSerial, o));

    unsigned char word[2];
    o = Observe([&] { return HxApiReadTRSEEPROM(kTrsSerial, word, 0x200, 2); });
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(Sends(o).size(), 12u);

    // Any other value on entry is a plain read.
    AttachModels();
    value = 254;
    o = Observe([&] { return HxApiGetTRSControllerOption(kTrsSerial, 256, &value); });
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(value, 0xFFFF) << "blank memory";
}

TEST_F(TrsTest, RoundTripsThroughTheModels)
{
    // Both answer orders: the controller's bytes arrive before or after the daemon's reply to the
    // send.
    for (AnswerOrder order : {AnswerOrder::BeforeReply, AnswerOrder::AfterReply}) {
        SCOPED_TRACE(order == AnswerOrder::BeforeReply ? "answers before the reply" : "answers after the reply");
        AttachModels(order);
        for (uint8_t device : {kTrsSerial, kTrsUsb}) {
            SCOPED_TRACE(device == kTrsSerial ? "TRS over PortType 1" : "TRS over PortType 3");
            // Seeded with the device number, so the two TRS devices hold different data.
            const Bytes data = Pattern(64, device);
            Bytes back(64, 0);
            Outcome o = Observe([&] { return HxApiWriteTRSEEPROM(device, data.data(), 0x300, 64); });
            EXPECT_EQ(o.result, 1);
            // 64 bytes are 32 words, one send each when every answer is accepted at once.
            EXPECT_EQ(Sends(o).size(), 32u);
            o = Observe([&] { return HxApiReadTRSEEPROM(device, back.data(), 0x300, 64); });
            EXPECT_EQ(o.result, 1);
            EXPECT_EQ(back, data);
            EXPECT_EQ(Memory(device, 0x300, 64), data);
            EXPECT_TRUE(CleanedUpUnswitched(device, o));
        }
        SCOPED_TRACE("DataModul, both banks whole");
        // 1022 bytes are the DataModul's whole memory across both banks, 511 words. The
        // whole-memory comparison below shows every byte was written.
        const Bytes data = Pattern(1022, 9);
        Bytes back(1022, 0);
        Outcome o = Observe([&] { return HxApiWriteDataModulEEPROM(kDataModul, data.data(), 0, 1022); });
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(Sends(o).size(), 511u);
        o = Observe([&] { return HxApiReadDataModulEEPROM(kDataModul, back.data(), 0, 1022); });
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(back, data);
        EXPECT_EQ(daemon.controllerMemory(kDataModul), data);
        EXPECT_TRUE(CleanedUpUnswitched(kDataModul, o));
    }
}

// Filler between the expected bytes of a DataModul write answer is skipped;
// bytes inside a TRS write answer make it another answer.
TEST_F(TrsTest, AnswersWithBytesInside)
{
    const unsigned char data[] = {0x55, 0x66};
    // One 0xFF put into the first DataModul write answer (step 42), once.
    AttachModels(AnswerOrder::BeforeReply, {{"42", 1, 1, FaultAction::InsertBytes, 1, {0xFF}}});
    Outcome o = Observe([&] { return HxApiWriteDataModulEEPROM(kDataModul, data, 2, 2); });
    EXPECT_EQ(o.result, 1);
    // One send: the filler was skipped and the answer accepted.
    EXPECT_EQ(Sends(o).size(), 1u);
    EXPECT_LT(o.seconds, 1.0);

    // Now an 0xAA put into the first TRS write answer (step 57).
    AttachModels(AnswerOrder::BeforeReply, {{"57", 1, 1, FaultAction::InsertBytes, 3, {0xAA}}});
    o = Observe([&] { return HxApiWriteTRSEEPROM(kTrsSerial, data, 2, 2); });
    EXPECT_EQ(o.result, 1);
    // Two sends: the altered answer was not accepted and the word went out again.
    EXPECT_EQ(Sends(o).size(), 2u);
    EXPECT_TRUE(CleanedUpUnswitched(kTrsSerial, o));
}

TEST_F(TrsTest, OptionsWithTheApiClosed)
{
    // With the driver closed both option calls fail and print "api not active".
    CIOCtl::CloseDriver();
    uint16_t value = 0;
    const uint64_t before = LastIndex();
    testing::internal::CaptureStdout();
    EXPECT_EQ(HxApiSetTRSControllerOption(kTrsSerial, 264, 1), 0);
    EXPECT_EQ(HxApiGetTRSControllerOption(kTrsSerial, 264, &value), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "HxApiSetTRSControllerOption failed - api not active\n"
              "HxApiGetTRSControllerOption failed - api not active\n");
    // The log index is unchanged, so neither call reached the daemon.
    EXPECT_EQ(LastIndex(), before);
}

// With detail trace on, the read prints its trace points and its callback
// prints its own on the reactor thread (the two interleave, so each is
// compared on its own).
TEST_F(TrsTest, TracePoints)
{
    // The trace point numbers printed after "apinotsetup, ", split by the thread they come from.
    struct Trace {
        std::vector<int> caller, callback;
    };
    // Numbers below 260 are taken as the callback's, the rest as the caller's. Each thread's order
    // is kept, though the two interleave in the captured text.
    auto split = [](const std::string& printed) {
        Trace t;
        size_t at = 0;
        const std::string prefix = "apinotsetup, ";
        while ((at = printed.find(prefix, at)) != std::string::npos) {
            const int line = std::stoi(printed.substr(at + prefix.size()));
            (line < 260 ? t.callback : t.caller).push_back(line);
            // Moves past the prefix so the next find starts after this match.
            at += prefix.size();
        }
        return t;
    };
    // Detail trace on for this test only. It is turned off at the end, or every later test would
    // print trace lines.
    detailtrace = 1;
    unsigned char word[2];
    Outcome o = Observe([&] { return HxApiReadTRSEEPROM(kTrsUsb, word, 0x20, 2); });
    EXPECT_EQ(o.result, 1);
    Trace t = split(o.printed);
    // One answered word over port type 3. The callback sees the answer's bytes one by one, and its
    // closing points follow the last one.
    EXPECT_EQ(t.caller, (std::vector<int>{262, 276, 290, 294, 311, 316, 319, 321, 327, 348, 354, 357}));
    EXPECT_EQ(t.callback, (std::vector<int>{241, 241, 241, 241, 241, 244, 241, 249, 255}));

    AttachModels(AnswerOrder::BeforeReply, {Always("52", FaultAction::Silent)});
    uint16_t value = 255;
    o = Observe([&] { return HxApiGetTRSControllerOption(kTrsSerial, 256, &value); });
    EXPECT_EQ(o.result, 0);
    t = split(o.printed);
    // The probe's entry points, then the read's opening ones, then eight points per silent send
    // repeated four times, then the give-up points and the probe's exit.
    std::vector<int> probe = {627, 634, 726, 730, 262, 276, 290};
    for (int i = 0; i < 4; ++i)
        probe.insert(probe.end(), {294, 311, 316, 319, 321, 327, 331, 337});
    probe.insert(probe.end(), {340, 354, 357, 735});
    EXPECT_EQ(t.caller, probe);
    // Against silence no byte reached the callback.
    EXPECT_TRUE(t.callback.empty());

    // A refusal and the closed API.
    o = Observe([&] { return HxApiReadTRSEEPROM(kTrsSerial, word, 0, 1024); });
    // A refused read stops early: the too-large length at 271, the odd length at 265.
    EXPECT_EQ(split(o.printed).caller, (std::vector<int>{262, 271}));
    o = Observe([&] { return HxApiReadTRSEEPROM(kTrsSerial, word, 0, 1); });
    EXPECT_EQ(split(o.printed).caller, (std::vector<int>{262, 265}));
    CIOCtl::CloseDriver();
    o = Observe([&] { return HxApiGetTRSControllerOption(kTrsSerial, 256, &value); });
    // The closed API stops the option read at its second trace point.
    EXPECT_EQ(split(o.printed).caller, (std::vector<int>{627, 630}));
    detailtrace = 0;
}

// Raw-byte records reaching the read callbacks outside an operation store
// nothing: neither before any operation nor after a read that gave up with
// its pointer aimed into a buffer since freed (AddressSanitizer watches).
TEST_F(TrsTest, StrayBytesOutsideAnOperationStoreNothing)
{
    // Hands six raw-byte records, values 0 to 5, straight to a read callback, as the reactor would
    // pass controller bytes.
    auto feed = [](DataCallback callback) {
        _PointerData record = {};
        record.type = PointerDataRawByte;
        for (uint8_t b = 0; b < 6; ++b) {
            record._pd.rawByte = b;
            callback(0, &record);
        }
    };
    // Before any operation: nothing must be stored.
    feed(_PointerDataCallbackReadTRS);
    feed(_PointerDataCallbackReadDataModul);

    // Five of the six answer bytes, each time: the first data byte lands,
    // the word never completes.
    AttachModels(AnswerOrder::BeforeReply, {Always("52", FaultAction::ShortBy, 1), Always("43", FaultAction::ShortBy, 1)});
    // Heap buffers: after reset, a store through a pointer left aimed at them would be a use after
    // free that AddressSanitizer reports.
    std::unique_ptr<unsigned char[]> trs(new unsigned char[2]{0, 0});
    EXPECT_EQ(HxApiReadTRSEEPROM(kTrsSerial, trs.get(), 0, 2), 0);
    // Blank memory, so the data byte stored is 0xFF.
    EXPECT_EQ(trs[0], 0xFF) << "the fifth byte was stored";
    std::unique_ptr<unsigned char[]> dm(new unsigned char[2]{0, 0});
    testing::internal::CaptureStdout();
    EXPECT_EQ(HxApiReadDataModulEEPROM(kDataModul, dm.get(), 0, 2), 0);
    // The DataModul read prints its time-out, while a failing TRS read prints nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kDmReadTimeout);
    EXPECT_EQ(dm[0], 0xFF);
    // Both buffers freed before the stray bytes are fed again.
    trs.reset();
    dm.reset();
    feed(_PointerDataCallbackReadTRS);
    feed(_PointerDataCallbackReadDataModul);
    EXPECT_TRUE(CleanedUp(kTrsSerial));
    EXPECT_TRUE(CleanedUp(kDataModul));
}

// A word sent again after a time-out may still get the first send's answer,
// late. Such answers are waited for (at most one more read wait) and
// dropped, after a resend and after giving up, so that no word of this call
// or of the calls right after it gets another word's data. The reads that
// follow run back to back for a while, so that a stray answer meets one.
TEST_F(TrsTest, LateAnswersAfterAResendLandNowhere)
{
    // Static, so the captureless lambdas can read into it.
    static unsigned char buffer[1022];
    static uint16_t option;
    struct Case {
        const char* name;
        uint8_t device;
        std::vector<FaultRule> faults;
        std::function<int()> call;
        int result;
        const char* printed;
        uint32_t at, length;  // what the call reads, compared when it succeeds
        const unsigned char* into;
    };
    // Delays a step's first answer by ms, once.
    auto late = [](const char* step, uint32_t ms) { return FaultRule{step, 1, 1, FaultAction::Delay, ms, {}}; };
    // The last answer of a call giving up comes in the middle of the one
    // more read wait after it (200 to 400 ms after its send), as far from
    // both ends as it can be on a loaded machine.
    const std::vector<FaultRule> lastOfFourLate = {{"52", 1, 3, FaultAction::Silent, 0, {}},
                                                   {"52", 4, 1, FaultAction::Delay, 300, {}}};
    const std::vector<FaultRule> lastOfFourLateDm = {{"43", 1, 3, FaultAction::Silent, 0, {}},
                                                     {"43", 4, 1, FaultAction::Delay, 300, {}}};
    const Case cases[] = {
        {"TRS read of 1022 bytes, word 0 answered late", kTrsSerial, {late("52", 300)},
         [] { return HxApiReadTRSEEPROM(kTrsSerial, buffer, 0, 1022); }, 1, "", 0, 1022, buffer},
        {"TRS option 259 answered late", kTrsUsb, {late("52", 300)},
         [] { return HxApiGetTRSControllerOption(kTrsUsb, 259, &option); }, 1, "", 518, 2,
         reinterpret_cast<unsigned char*>(&option)},
        {"TRS quick probe giving up, its last answer late", kTrsSerial, lastOfFourLate,
         [] { option = 255; return HxApiGetTRSControllerOption(kTrsSerial, 256, &option); }, 0, "", 0, 0, nullptr},
        {"DataModul read of both banks, word 0 answered late", kDataModul, {late("43", 300)},
         [] { return HxApiReadDataModulEEPROM(kDataModul, buffer, 0, 1022); }, 1, "", 0, 1022, buffer},
        {"DataModul upper-bank read answered late", kDataModul, {late("78", 300)},
         [] { return HxApiReadDataModulEEPROM(kDataModul, buffer, 600, 20); }, 1, "", 600, 20, buffer},
        {"DataModul read giving up, its last answer late", kDataModul, lastOfFourLateDm,
         [] { return HxApiReadDataModulEEPROM(kDataModul, buffer, 0, 2); }, 0, kDmReadTimeout, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool dataModul = c.device == kDataModul;
        ControllerSpec setup = Model(dataModul ? ControllerKind::DataModul : ControllerKind::Trs,
                                     AnswerOrder::BeforeReply, c.faults);
        // Patterned memory, so a word's data landing at another word shows as a mismatch. TRS gets
        // 128 KiB, DataModul its 1022 bytes.
        setup.memory = Pattern(dataModul ? 1022 : 128 * 1024, c.device);
        Attach(c.device, setup);
        const Outcome o = Observe(c.call);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.printed, c.printed);
        // Only a successful call's data is compared, against the model's memory at the read's own
        // address.
        if (c.result == 1) {
            EXPECT_EQ(Bytes(c.into, c.into + c.length), Memory(c.device, c.at, c.length));
        }
        // For 500 ms, whole reads run back to back so that a late answer still on its way meets
        // one of them. TRS reads from 4000, away from the call's own words.
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(500);
        int reads = 0;
        while (Clock::now() < until) {
            Bytes next(1022, 0);
            const int read = dataModul ? HxApiReadDataModulEEPROM(c.device, next.data(), 0, 1022)
                                       : HxApiReadTRSEEPROM(c.device, next.data(), 4000, 1022);
            // A failed read or wrong data ends the loop on its first occurrence, so one stray
            // answer gives one failure.
            if (read != 1 || next != Memory(c.device, dataModul ? 0 : 4000, 1022)) {
                ADD_FAILURE() << "read " << reads << " after the call: result " << read << " or its data wrong";
                break;
            }
            ++reads;
        }
        EXPECT_TRUE(CleanedUpUnswitched(c.device, o));
    }
}

// The DataModul read ends each word as its answer completes: with the read
// wait at its real ten seconds, a read of a few words across both banks ends
// well inside one wait.
TEST_F(TrsTest, DataModulReadEndsAsItsAnswersComplete)
{
    // Far below the ten-second read wait: a read that waited out any word would exceed it.
    const double kWellInsideOneWait = 2.0;
    gEepromTiming.dataModulReadWaitMs = EepromTimingDefaults().dataModulReadWaitMs;
    ControllerSpec setup = Model(ControllerKind::DataModul);
    setup.memory = Pattern(1022, 5);
    for (AnswerOrder order : {AnswerOrder::BeforeReply, AnswerOrder::AfterReply}) {
        SCOPED_TRACE(order == AnswerOrder::BeforeReply ? "answers before the reply" : "answers after the reply");
        setup.order = order;
        Attach(kDataModul, setup);
        Bytes back(8, 0);
        // Bytes 508 to 515 are four words, 508 and 510 lower and 512 and 514 upper, so four sends
        // cover both banks.
        const Outcome o = Observe([&] { return HxApiReadDataModulEEPROM(kDataModul, back.data(), 508, 8); });
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.printed, "");
        EXPECT_EQ(back, Bytes(setup.memory.begin() + 508, setup.memory.begin() + 516));
        EXPECT_EQ(Sends(o).size(), 4u);
        EXPECT_LT(o.seconds, kWellInsideOneWait);
        EXPECT_TRUE(CleanedUpUnswitched(kDataModul, o));
    }
}

// A DataModul transfer that fails in the upper bank: the lower-bank words
// went through first, the upper one fails as a lower one would.
TEST_F(TrsTest, DataModulFailureInTheUpperBank)
{
    const Bytes memory = Pattern(1022, 6);
    const Bytes data = {0x11, 0x22, 0x33, 0x44};
    Bytes back(4, 0);
    struct Case {
        const char* name;
        const char* step;
        std::function<int()> call;
        std::vector<std::string> sends;
        const char* printed;
    };
    // Word 512 is upper-bank word 0, sent four times against silence, as often as a lower word
    // would be.
    const std::vector<std::string> upperRead(4, kClassDevice + "len=6]0A 02 78 00[END]");
    std::vector<std::string> reads = {kClassDevice + "len=4]0A 02 43 ff[END]"};
    reads.insert(reads.end(), upperRead.begin(), upperRead.end());
    // A silent upper bank fails a read after the lower word 510 (43 ff) and four upper sends. It
    // fails a write after one upper send, as a silent lower write does.
    const Case cases[] = {
        {"read", "78", [&] { return HxApiReadDataModulEEPROM(kDataModul, back.data(), 510, 4); }, reads,
         kDmReadTimeout},
        {"write", "7A", [&] { return HxApiWriteDataModulEEPROM(kDataModul, data.data(), 510, 4); },
         {kClassDevice + "len=6]0A 04 42 ff 11 22 [END]", kClassDevice + "len=6]0A 04 7a 00 33 44 [END]"},
         kDmWriteTimeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerSpec setup =
            Model(ControllerKind::DataModul, AnswerOrder::BeforeReply, {Always(c.step, FaultAction::Silent)});
        setup.memory = memory;
        Attach(kDataModul, setup);
        const Outcome o = Observe(c.call);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.printed, c.printed);
        EXPECT_EQ(Sends(o), c.sends);
        EXPECT_TRUE(CleanedUpUnswitched(kDataModul, o));
    }
    // The lower word read before the failure is in the buffer.
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 2), Bytes(memory.begin() + 510, memory.begin() + 512))
        << "the lower word read";
    // The lower word written before the failure is in the model's memory.
    EXPECT_EQ(Memory(kDataModul, 510, 2), Bytes(data.begin(), data.begin() + 2)) << "the lower word written";
}
