// Macro texts, the macro status, the error counters and the Ziruvodo
// serial-number commands against the stand-in daemon over real TCP: the
// widened texts it decodes, what each getter makes of its reply, and the
// polls of a serial-number command against its controller model.
#include "vexoip/Hxapi.h"
#include "vexoip/Hxapi_internal.h"
#include "vexoip/Hxapi_macros.h"
#include "daemon_fixture.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using vexosim::Bytes;
using vexosim::RequestLogEntry;

namespace {

const std::string kDataDir = VEXO_TEST_DATA_DIR;

uint32_t ReadLE32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Device 1 is enabled and set up, 2 is not enabled, 3 is enabled but not
// initialised; 4 has no controller.
const char kDevices[] =
    "[vexo\\parameters\\1]\nController Type=usb\nEnabled=0x00000001\nInitialise=0x00000001\n"
    "[vexo\\parameters\\2]\nController Type=usb\n"
    "[vexo\\parameters\\3]\nController Type=usb\nEnabled=0x00000001\n";

// Fixture for every test here: the daemon fixture's own set-up runs first, then the device table
// above is written, so device 1 is the one that answers and devices 2 and 3 exercise the refusal
// paths.
class MacroTest : public DaemonTest {
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        WriteSettings(kDevices);
    }
    void TearDown() override
    {
        // Tests raise the trace level to 1 to check the printed trace; putting it back to 0 keeps
        // that output from reaching the next test's captured stdout.
        HxApiSetApiTraceLevel(0);
        DaemonTest::TearDown();
    }
};

// The text of the bytes 1 to 255, in order.
std::string AllBytes()
{
    // Starts at 1, not 0: the text goes out through c_str(), and a zero byte would end it early,
    // so 255 characters are sent.
    std::string text;
    for (int b = 1; b < 256; ++b)
        text += char(b);
    return text;
}

// The checked-in widened form of AllBytes: one unit a line, four hex bytes.
Bytes ReadGolden(const std::string& path)
{
    // Each whitespace-separated token is parsed as one hex byte, so a line such as "41 00 00 00"
    // gives four bytes; the file holds 255 units plus the closing zero unit.
    std::ifstream in(path);
    Bytes out;
    std::string hex;
    while (in >> hex)
        out.push_back(uint8_t(strtoul(hex.c_str(), nullptr, 16)));
    return out;
}

std::string ReadText(const std::string& path)
{
    // Read whole and in binary so the file compares byte for byte with the freshly made one.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(MacroWidening, EachByteSignExtendedThenOneZeroUnit)
{
    std::vector<wchar_t> wide;
    // 'A' widens to 0x41, while 0xE9 is sign-extended as a signed char to 0xFFFFFFE9; a zero unit
    // always closes the text, giving three units.
    ASSERT_TRUE(WidenMacroText("A\xE9", wide));
    ASSERT_EQ(wide.size(), 3u);
    EXPECT_EQ(uint32_t(wide[0]), 0x41u);
    EXPECT_EQ(uint32_t(wide[1]), 0xFFFFFFE9u);
    EXPECT_EQ(uint32_t(wide[2]), 0u);

    // A null text is refused and the output vector is emptied, not left holding the previous
    // result.
    EXPECT_FALSE(WidenMacroText(nullptr, wide));
    EXPECT_TRUE(wide.empty());
    // kMacroTextLimit characters plus the zero unit make 16383 units of 4 bytes, 65532 bytes in
    // all; one character more is refused and the vector is cleared again.
    EXPECT_TRUE(WidenMacroText(std::string(kMacroTextLimit, 'x').c_str(), wide));
    EXPECT_EQ(wide.size() * 4, 65532u);
    EXPECT_FALSE(WidenMacroText(std::string(kMacroTextLimit + 1, 'x').c_str(), wide));
    EXPECT_TRUE(wide.empty());
}

// The golden file comes from tests/data/make_macro_golden.py, a reference
// widening of its own; rerun it and it must give the same file.
TEST(MacroWidening, GoldenFileMatchesItsReferenceScript)
{
    // The check depends on the reference script, so without python3 the test is skipped rather
    // than failed.
    if (system("command -v python3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 not installed";
    // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array.
    char folder[] = "/tmp/vexo-macro-golden-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string target = std::string(folder) + "/golden.txt";
    const std::string command =
        "timeout 30 python3 '" + kDataDir + "/make_macro_golden.py' '" + target + "'";
    EXPECT_EQ(system(command.c_str()), 0);
    EXPECT_EQ(ReadText(kDataDir + "/macro_golden.txt"), ReadText(target));
    // Removes the temporary folder and the file made in it.
    EXPECT_EQ(system(("rm -rf '" + std::string(folder) + "'").c_str()), 0);
}

// One API entry point that sends a macro text, along with what the daemon must log for it: request
// code, device and the reply length asked for.
struct Sender {
    const char* name;
    // Empty for entry points that print nothing at that level.
    const char* trace;  // at trace level 1
    std::function<int(const char* text)> call;
    uint32_t code;
    uint32_t device;
    uint32_t outLength;
};

// Reply buffer for the synchronous sender; the lambda captures nothing, so it needs storage that
// outlives each call. Only its first 4 bytes are asked for.
unsigned char gSyncReply[16];

// SetCurrentDate takes no device, so the daemon logs device 0 for it.
std::vector<Sender> Senders()
{
    return {
        {"SendMacro", "HxApiSendMacro called\n", [](const char* t) { return HxApiSendMacro(5, t); }, 0x1B24A8, 5, 0},
        {"SendMacroSynchronous", "", [](const char* t) { return HxApiSendMacroSynchronous(6, t, gSyncReply, 4); }, 0x1B24DC, 6, 4},
        {"SetCurrentDate", "", [](const char* t) { return HxApiSetCurrentDate(t); }, 0x1B2520, 0, 0},
    };
}

TEST_F(MacroTest, SendersWidenTheirTextOnTheWire)
{
    const std::string all = AllBytes();
    const Bytes golden = ReadGolden(kDataDir + "/macro_golden.txt");
    // 255 byte units plus the zero unit, 4 bytes each: 1024 bytes.
    ASSERT_EQ(golden.size(), 4u * 256);
    struct TextCase {
        std::string text;
        Bytes wire;
    };
    // "AB" widens to three units, or 12 bytes, and the empty text to the zero unit alone, 4 bytes.
    const std::vector<TextCase> texts = {
        {"AB", {0x41, 0, 0, 0, 0x42, 0, 0, 0, 0, 0, 0, 0}},
        {"", {0, 0, 0, 0}},
        {all, golden},
    };
    HxApiSetApiTraceLevel(1);
    for (const Sender& sender : Senders()) {
        SCOPED_TRACE(sender.name);
        for (const TextCase& t : texts) {
            SCOPED_TRACE(t.text.size());
            // Taking the last index before the call lets RequestsAfter return only this call's
            // request.
            const uint64_t before = LastIndex();
            testing::internal::CaptureStdout();
            EXPECT_EQ(sender.call(t.text.c_str()), 1);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), sender.trace);
            const auto sent = RequestsAfter(before);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].code, sender.code);
            EXPECT_EQ(sent[0].device, sender.device);
            EXPECT_EQ(sent[0].outLength, sender.outLength);
            EXPECT_EQ(sent[0].inLength, t.wire.size());
            EXPECT_EQ(sent[0].data, t.wire);
            // The daemon decoded the widened units back into the exact text sent.
            EXPECT_FALSE(sent[0].textMalformed);
            EXPECT_EQ(sent[0].text, t.text);
        }

        // A queued status of 0 makes the next reply fail, and every sender passes that failure on
        // as 0.
        daemon.queueReply(sender.code, 0);
        EXPECT_EQ(sender.call("x"), 0) << "the daemon's status 0";

        // The longest text one request holds, and one character more.
        uint64_t before = LastIndex();
        // 16382 characters widen to 16383 units, or 65532 bytes, which is the most one request
        // carries.
        EXPECT_EQ(sender.call(std::string(16382, 'm').c_str()), 1);
        auto sent = RequestsAfter(before);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].inLength, 65532u);
        EXPECT_EQ(sent[0].text, std::string(16382, 'm'));

        before = LastIndex();
        testing::internal::CaptureStdout();
        // Refused before anything is sent, as is a null text; stdout is captured only to swallow
        // the trace.
        EXPECT_EQ(sender.call(std::string(16383, 'm').c_str()), 0);
        EXPECT_EQ(sender.call(nullptr), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(RequestsAfter(before).empty());
    }
}

TEST_F(MacroTest, SynchronousReplyFillsAtMostTheCallersLength)
{
    const Bytes eight = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    unsigned char reply[8];
    memset(reply, 0xA5, sizeof reply);
    // The daemon answers with 8 bytes but the caller allows 4, so only 11 22 33 44 land and the
    // last four canary bytes stay 0xA5.
    daemon.queueReply(0x1B24DC, 1, eight);
    EXPECT_EQ(HxApiSendMacroSynchronous(1, "get", reply, 4), 1);
    EXPECT_EQ(Bytes(reply, reply + 8), (Bytes{0x11, 0x22, 0x33, 0x44, 0xA5, 0xA5, 0xA5, 0xA5}));

    // Data that came with a failing status still arrive.
    memset(reply, 0xA5, sizeof reply);
    // A failing status still copies its two data bytes; the third byte keeps the canary, and the
    // call returns 0.
    daemon.queueReply(0x1B24DC, 0, {0x01, 0x02});
    EXPECT_EQ(HxApiSendMacroSynchronous(1, "get", reply, 8), 0);
    EXPECT_EQ(Bytes(reply, reply + 3), (Bytes{0x01, 0x02, 0xA5}));

    // A length of 0 asks for nothing; a length with nowhere to go is refused.
    memset(reply, 0xA5, sizeof reply);
    uint64_t before = LastIndex();
    daemon.queueReply(0x1B24DC, 1, eight);
    // Length 0 asks the daemon for 0 bytes and writes nothing, even though the reply carries 8.
    EXPECT_EQ(HxApiSendMacroSynchronous(1, "get", reply, 0), 1);
    auto sent = RequestsAfter(before);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].outLength, 0u);
    EXPECT_EQ(reply[0], 0xA5);
    EXPECT_EQ(HxApiSendMacroSynchronous(1, "get", nullptr, 0), 1);

    before = LastIndex();
    // A null buffer with a nonzero length is refused before any request goes out.
    EXPECT_EQ(HxApiSendMacroSynchronous(1, "get", nullptr, 4), 0);
    EXPECT_TRUE(RequestsAfter(before).empty());
}

// One value getter, with the request code it sends and the trace it prints at level 1.
struct Getter {
    const char* name;
    const char* trace;
    int (*call)(uint8_t device, uint32_t* value);
    uint32_t code;
    bool isStatus;  // the macro status rather than a counter
};

// GetMacroStatus is the only getter that prints no trace at level 1.
const Getter kGetters[] = {
    {"GetMacroStatus", "", HxApiGetMacroStatus, 0x1B2424, true},
    {"GetSyncErrors", "HxApiGetSyncErrors called\n", HxApiGetSyncErrors, 0x1B2410, false},
    {"GetOverflowErrors", "HxApiGetOverflowErrors called\n", HxApiGetOverflowErrors, 0x1B240C, false},
    {"GetCommsErrors", "HxApiGetCommsErrors called\n", HxApiGetCommsErrors, 0x1B2408, false},
};

// Written into each out-value before a call, so the test can tell whether the getter wrote it.
constexpr uint32_t kCanary = 0xA5A5A5A5;

TEST_F(MacroTest, CountersAndStatusFollowTheDeviceSettingsAndTheReply)
{
    struct Case {
        const char* what;
        uint8_t device;
        bool replied;  // the daemon is asked
        uint8_t status;
        Bytes reply;
        int counterResult;
        uint32_t counterValue;
        int statusResult;
        uint32_t statusValue;
    };
    // Device 2 is not enabled, so nothing is sent: counters return 1 with 0, while the status
    // returns 0 and leaves the canary. Reply bytes EF CD AB 89 read little-endian as 0x89ABCDEF.
    // With a failing status the counters give 0 and 0, but the status still stores 0x04030201.
    const std::vector<Case> cases = {
        {"not enabled", 2, false, 0, {}, 1, 0, 0, kCanary},
        {"done", 1, true, 1, {0xEF, 0xCD, 0xAB, 0x89}, 1, 0x89ABCDEF, 1, 0x89ABCDEF},
        {"failed with data", 1, true, 0, {0x01, 0x02, 0x03, 0x04}, 0, 0, 0, 0x04030201},
    };
    HxApiSetApiTraceLevel(1);
    for (const Getter& getter : kGetters) {
        SCOPED_TRACE(getter.name);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // A reply is queued only for cases in which the daemon is asked.
            if (c.replied)
                daemon.queueReply(getter.code, c.status, c.reply);
            const uint64_t before = LastIndex();
            uint32_t value = kCanary;
            testing::internal::CaptureStdout();
            const int result = getter.call(c.device, &value);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), getter.trace);
            EXPECT_EQ(result, getter.isStatus ? c.statusResult : c.counterResult);
            EXPECT_EQ(value, getter.isStatus ? c.statusValue : c.counterValue);
            const auto sent = RequestsAfter(before);
            ASSERT_EQ(sent.size(), c.replied ? 1u : 0u);
            if (c.replied) {
                EXPECT_EQ(sent[0].code, getter.code);
                EXPECT_EQ(sent[0].device, c.device);
                // Getters send no input and ask for a 4-byte value.
                EXPECT_EQ(sent[0].inLength, 0u);
                EXPECT_EQ(sent[0].outLength, 4u);
            }
        }
    }

    // Not initialised: the status is 7 without asking; the counters ask.
    uint64_t before = LastIndex();
    uint32_t status = kCanary;
    // Device 3 is enabled but not initialised: the status comes back as 7 without any request,
    // while a counter still asks the daemon.
    EXPECT_EQ(HxApiGetMacroStatus(3, &status), 1);
    EXPECT_EQ(status, 7u);
    EXPECT_TRUE(RequestsAfter(before).empty());
    daemon.queueReply(0x1B2410, 1, LE32({12}));
    uint32_t count = kCanary;
    EXPECT_EQ(HxApiGetSyncErrors(3, &count), 1);
    EXPECT_EQ(count, 12u);

    // Nowhere to put the value: refused unsent.
    before = LastIndex();
    testing::internal::CaptureStdout();
    for (const Getter& getter : kGetters)
        EXPECT_EQ(getter.call(1, nullptr), 0) << getter.name;
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(RequestsAfter(before).empty());
}

TEST_F(MacroTest, WithTheLinkDownNothingIsSent)
{
    // Closing the driver takes the link down for the rest of the test.
    CIOCtl::CloseDriver();
    ASSERT_FALSE(CIOCtl::IsDriverOpen());
    const size_t sent = daemon.requestCount();
    for (const Getter& getter : kGetters) {
        uint32_t value = kCanary;
        EXPECT_EQ(getter.call(1, &value), 0) << getter.name;
        // Getters fail here, yet each still writes 0 over the canary.
        EXPECT_EQ(value, 0u) << getter.name;
    }
    for (const Sender& sender : Senders())
        EXPECT_EQ(sender.call("AB"), 0) << sender.name;

    char serial[8];
    memset(serial, 'z', sizeof serial);
    EXPECT_EQ(HxApiReadZiruvodoUSBSerialNumber(1, serial, sizeof serial), 0);
    // A failed read leaves every byte of the caller's buffer untouched.
    EXPECT_EQ(std::string(serial, 8), "zzzzzzzz");
    EXPECT_EQ(HxApiWriteZiruvodoUSBSerialNumber(1, "ABC", 3), 0);
    EXPECT_EQ(daemon.requestCount(), sent);
}

// ---- Ziruvodo serial numbers ----

const char kCommandHead[] = "[USB type=VENDOR_DEVICE flags=0 bits=0 req=05 val=0000 idx=0 len=8]";
// The exact text of a poll; SentAfter tells polls from commands by matching it whole.
const char kPoll[] = "[USB type=VENDOR_DEVICE flags=1 bits=0 req=06 val=0000 idx=0 len=8][END]";

class ZiruvodoTest : public MacroTest {
protected:
    void Attach(const vexosim::ZiruvodoOptions& options, const Bytes& serial = {})
    {
        vexosim::ControllerSpec setup;
        setup.kind = vexosim::ControllerKind::Ziruvodo;
        setup.memory = serial;
        setup.ziruvodo = options;
        daemon.attachController(1, setup);
    }

    // The macro texts sent after `before`, and whether each was a poll.
    struct Sent {
        std::vector<std::string> commands;  // the blocks, "55 57 00 ... [END]"
        int polls = 0;
        int requests = 0;
    };
    // Sorts requests into polls and command blocks. Every one must be a synchronous macro for
    // device 1: a poll asks 10 bytes back and a command asks none.
    Sent SentAfter(uint64_t before) const
    {
        Sent out;
        for (const RequestLogEntry& r : RequestsAfter(before)) {
            ++out.requests;
            EXPECT_EQ(r.code, 0x1B24DCu);
            EXPECT_EQ(r.device, 1u);
            if (r.text == kPoll) {
                ++out.polls;
                EXPECT_EQ(r.outLength, 10u);
            } else {
                EXPECT_EQ(r.text.compare(0, strlen(kCommandHead), kCommandHead), 0) << r.text;
                EXPECT_EQ(r.outLength, 0u);
                // Keeps only the hex block after the command head, e.g. "55 57 00 00 00 00 00 00
                // [END]".
                out.commands.push_back(r.text.substr(strlen(kCommandHead)));
            }
        }
        return out;
    }
};

ZiruvodoData Block(char command, char subCommand)
{
    // Zero-initialised, so Block('U', 'W') reads 55 57 followed by six zero bytes.
    ZiruvodoData block{};
    block.command = uint8_t(command);
    block.subCommand = uint8_t(subCommand);
    return block;
}

Bytes BlockBytes(const ZiruvodoData& block)
{
    // Copies sizeof block bytes starting at the command byte; the tests expect 8 of them, with
    // command and sub-command first.
    const uint8_t* p = &block.command;
    return Bytes(p, p + sizeof block);
}

using Clock = std::chrono::steady_clock;
constexpr auto kElevenPauses = std::chrono::milliseconds(11 * 20);

TEST_F(ZiruvodoTest, CommandAnsweredAtTheFirstPollTakesTwoRequests)
{
    Attach({});
    const uint64_t before = LastIndex();
    ZiruvodoData block = Block('U', 'W');
    // The first poll's answer overwrites the block: 'U' becomes 'A' while the sub-command stays
    // 'W'.
    EXPECT_TRUE(ZiruvodoUSBCmd(1, block, false));
    EXPECT_EQ(BlockBytes(block), (Bytes{'A', 'W', 0, 0, 0, 0, 0, 0}));
    const Sent sent = SentAfter(before);
    // One command block and one poll make the two requests.
    EXPECT_EQ(sent.requests, 2);
    EXPECT_EQ(sent.polls, 1);
    EXPECT_EQ(sent.commands, std::vector<std::string>{"55 57 00 00 00 00 00 00 [END]"});
}

// Eleven polls a pass, a 20 ms pause after each unanswered one.
TEST_F(ZiruvodoTest, PassesEndAfterElevenUnansweredPolls)
{
    struct Case {
        const char* what;
        vexosim::ZiruvodoOptions options;
        bool waitSecond;
        bool result;
        int requests;
        int pauses;  // at least this many 20 ms pauses
    };
    vexosim::ZiruvodoOptions silent;
    silent.silent = true;
    vexosim::ZiruvodoOptions ten, eleven;
    ten.zeroPolls = 10;
    eleven.zeroPolls = 11;
    // Silent: the command plus 11 polls is 12 requests with 11 pauses, then failure. zeroPolls 10
    // answers at the eleventh poll, so two passes give 1 + 11 + 11 = 23 requests with 10 pauses
    // each. zeroPolls 11 would answer at a twelfth poll that never comes.
    const std::vector<Case> cases = {
        {"silent", silent, false, false, 12, 11},
        {"answers at the eleventh poll of each pass", ten, true, true, 23, 20},
        {"answers at the twelfth poll", eleven, false, false, 12, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Attach(c.options);
        const uint64_t before = LastIndex();
        ZiruvodoData block = Block('u', 'N');
        const auto start = Clock::now();
        EXPECT_EQ(ZiruvodoUSBCmd(1, block, c.waitSecond), c.result);
        // Only a lower bound, since a loaded machine may pause longer.
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20 * c.pauses));
        EXPECT_EQ(SentAfter(before).requests, c.requests);
    }
}

TEST_F(ZiruvodoTest, PollRepliesLongerOrShorterThanABlock)
{
    // Ten reply bytes fill the poll's buffer; the block keeps eight.
    vexosim::ZiruvodoOptions longPolls;
    // The poll asks for 10 bytes, so a 10-byte reply fits the poll buffer, yet the serial read
    // still yields the six stored bytes.
    longPolls.pollReplyBytes = 10;
    Attach(longPolls, {'Q', 'W', 'E', 'R', 'T', 'Y'});
    char serial[6] = {};
    EXPECT_EQ(HxApiReadZiruvodoUSBSerialNumber(1, serial, sizeof serial), 1);
    EXPECT_EQ(std::string(serial, 6), "QWERTY");

    // No reply data leave the block as it was: its command letter ends the
    // first pass at once, and no command letter is an acceptance.
    vexosim::ZiruvodoOptions empty;
    empty.pollReplyBytes = 0;
    Attach(empty);
    const uint64_t before = LastIndex();
    ZiruvodoData block = Block('U', 'W');
    // data[5] is block byte 7, which shows data starting at byte 2 of the block.
    block.data[5] = 0x5A;
    // An empty poll reply leaves 'U' in place, and that ends the pass at once without acceptance:
    // two requests, then false.
    EXPECT_FALSE(ZiruvodoUSBCmd(1, block, false));
    EXPECT_EQ(BlockBytes(block), (Bytes{'U', 'W', 0, 0, 0, 0, 0, 0x5A}));
    EXPECT_EQ(SentAfter(before).requests, 2);
}

TEST_F(ZiruvodoTest, WrittenSerialReadsBack)
{
    Attach({});
    uint64_t before = LastIndex();
    const auto start = Clock::now();
    EXPECT_EQ(HxApiWriteZiruvodoUSBSerialNumber(1, "ABC123", 6), 1);
    // after the start, after the data, and after the accepted read-back
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(600));
    // The daemon's model memory now holds the six written bytes.
    EXPECT_EQ(daemon.controllerMemory(1), (Bytes{'A', 'B', 'C', '1', '2', '3'}));
    const Sent written = SentAfter(before);
    // Start (UW), data (UN with 41 42 43 31 32 33, "ABC123"), commit (UR), then the uN read-back.
    EXPECT_EQ(written.commands, (std::vector<std::string>{
                                    "55 57 00 00 00 00 00 00 [END]",
                                    "55 4E 41 42 43 31 32 33 [END]",
                                    "55 52 00 00 00 00 00 00 [END]",
                                    "75 4E 00 00 00 00 00 00 [END]",
                                }));
    EXPECT_EQ(written.polls, 5) << "one per command, two for the read-back";

    before = LastIndex();
    char serial[10];
    memset(serial, '#', sizeof serial);
    EXPECT_EQ(HxApiReadZiruvodoUSBSerialNumber(1, serial, sizeof serial), 1);
    // The buffer holds 10 but only six bytes are copied; the rest keep '#'.
    EXPECT_EQ(std::string(serial, 10), "ABC123####") << "six bytes at most";
    const Sent read = SentAfter(before);
    EXPECT_EQ(read.commands, std::vector<std::string>{"75 4E 00 00 00 00 00 00 [END]"});
    EXPECT_EQ(read.polls, 2);

    memset(serial, '#', sizeof serial);
    // A length of 3 copies just "ABC".
    EXPECT_EQ(HxApiReadZiruvodoUSBSerialNumber(1, serial, 3), 1);
    EXPECT_EQ(std::string(serial, 10), "ABC#######");

    // A shorter serial is padded with zeros.
    EXPECT_EQ(HxApiWriteZiruvodoUSBSerialNumber(1, "XY", 2), 1);
    // "XY" is stored as X, Y and four zero bytes, six in all.
    EXPECT_EQ(daemon.controllerMemory(1), (Bytes{'X', 'Y', 0, 0, 0, 0}));
}

// Each of the three write blocks refused in turn: the write fails there,
// sends no later block and leaves the serial number as it was.
TEST_F(ZiruvodoTest, RefusedWriteBlockEndsTheWrite)
{
    const std::vector<std::string> blocks = {
        "55 57 00 00 00 00 00 00 [END]",
        "55 4E 41 42 43 31 32 33 [END]",
        "55 52 00 00 00 00 00 00 [END]",
    };
    const struct {
        const char* step;
        size_t blocksSent;
    } cases[] = {{"UW", 1}, {"UN", 2}, {"UR", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        vexosim::ControllerSpec setup;
        setup.kind = vexosim::ControllerKind::Ziruvodo;
        setup.memory = {'O', 'L', 'D', '0', '0', '1'};
        // A Nak fault on the block named by the step makes the model refuse that block.
        setup.faults.push_back({c.step, 1, 1, vexosim::FaultAction::Nak, 0, {}});
        daemon.attachController(1, setup);
        const uint64_t before = LastIndex();
        EXPECT_EQ(HxApiWriteZiruvodoUSBSerialNumber(1, "ABC123", 6), 0);
        const Sent sent = SentAfter(before);
        // Blocks up to and including the refused one, and none after it.
        EXPECT_EQ(sent.commands, std::vector<std::string>(blocks.begin(), blocks.begin() + c.blocksSent));
        // Each block sent got one poll, and no read-back follows a refusal.
        EXPECT_EQ(sent.polls, int(c.blocksSent));
        // The old serial survives every refused step.
        EXPECT_EQ(daemon.controllerMemory(1), (Bytes{'O', 'L', 'D', '0', '0', '1'}));
    }
}

TEST_F(ZiruvodoTest, RefusedCallsSendNothing)
{
    Attach({});
    const uint64_t before = LastIndex();
    char serial[8];
    memset(serial, 'z', sizeof serial);
    // Refused without sending: seven bytes is more than the six a serial holds, device 4 has no
    // controller, and the text or buffer is null.
    EXPECT_EQ(HxApiWriteZiruvodoUSBSerialNumber(1, "ABC1234", 7), 0);
    EXPECT_EQ(HxApiWriteZiruvodoUSBSerialNumber(4, "ABC", 3), 0);
    EXPECT_EQ(HxApiWriteZiruvodoUSBSerialNumber(1, nullptr, 0), 0);
    EXPECT_EQ(HxApiReadZiruvodoUSBSerialNumber(4, serial, sizeof serial), 0);
    EXPECT_EQ(HxApiReadZiruvodoUSBSerialNumber(1, nullptr, 6), 0);
    // None of the refused reads touched the buffer.
    EXPECT_EQ(std::string(serial, 8), "zzzzzzzz");
    EXPECT_TRUE(RequestsAfter(before).empty());
}

// A controller that refuses the read: its answer's bytes are still copied.
TEST_F(ZiruvodoTest, RefusedReadCopiesTheAnswerAndFails)
{
    vexosim::ControllerSpec setup;
    setup.kind = vexosim::ControllerKind::Ziruvodo;
    setup.faults.push_back({"uN", 1, 1, vexosim::FaultAction::Nak, 0, {}});
    daemon.attachController(1, setup);
    char serial[6];
    memset(serial, 'z', sizeof serial);
    EXPECT_EQ(HxApiReadZiruvodoUSBSerialNumber(1, serial, sizeof serial), 0);
    // The model had no memory set; the six bytes copied from its refused answer are zeros, yet the
    // read returns 0.
    EXPECT_EQ(std::string(serial, 6), std::string(6, '\0'));
}

// Each poll takes the API lock alone: another caller's request goes out
// between two polls instead of waiting for the whole command.
TEST_F(ZiruvodoTest, OtherCallsRunBetweenThePolls)
{
    vexosim::ZiruvodoOptions silent;
    silent.silent = true;
    // A silent model keeps the command polling for a whole pass, giving the other call time to
    // slip in.
    Attach(silent);
    const uint64_t before = LastIndex();
    std::atomic<bool> finished{false};
    std::thread command([&] {
        ZiruvodoData block = Block('u', 'N');
        ZiruvodoUSBCmd(1, block, false);
        finished = true;
    });
    // Waits for the first poll, so the command is known to be under way.
    ASSERT_TRUE(daemon.waitUntil(
        [&] {
            for (const auto& r : daemon.requestsAfter(before))
                if (r.text == kPoll)
                    return true;
            return false;
        },
        kWaitMs));
    uint32_t count = kCanary;
    // Goes out between two polls and returns while the command thread is still polling.
    EXPECT_EQ(HxApiGetCommsErrors(1, &count), 1);
    EXPECT_FALSE(finished) << "the counter waited for the whole command";
    // The command still finishes, failing after its pass.
    command.join();
    EXPECT_TRUE(finished);
}

}  // namespace
