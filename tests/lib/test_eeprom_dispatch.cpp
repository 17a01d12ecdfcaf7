// EEPROM read and write by a device's protocol, against the stand-in's
// models of every protocol: which model a setting reaches, the texts of
// names not recognised, the record start addresses, verification by
// repetition counted in the models' step logs, the protocols' failures as a
// caller sees them, and two threads at once.
#include "controller_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using vexosim::AnswerOrder;
using vexosim::Bytes;
using vexosim::ControllerKind;
using vexosim::ControllerSpec;
using vexosim::FaultAction;
using vexosim::FaultRule;

namespace {

// Unit numbers 1 to 11 are the devices of this fixture. kTrsCapitals and kTsharcCapitals store
// their protocol names in capitals, and kUnset never has "EEPROM Protocol" written.
constexpr uint8_t kTsharc = 1;
constexpr uint8_t kAr1xxx = 2;
constexpr uint8_t kZxyUsb = 3;
constexpr uint8_t kZxySerial = 4;
constexpr uint8_t kZytronicUsb = 5;
constexpr uint8_t kZytronicSerial = 6;
constexpr uint8_t kTrs = 7;
constexpr uint8_t kTrsCapitals = 8;
constexpr uint8_t kUnset = 9;
// Its protocol lowers to "tsharc-usb", yet StartAddressForProtocol gives it 0 rather than 0x71.
// The lowering is shown by GetEEPROMProtocolForDevice, and the start address is shown by
// StartAddressForProtocolsAndTheProtocolTest.
constexpr uint8_t kTsharcCapitals = 10;
// Devices whose protocol a case sets as a pending change (the settings file
// trims trailing blanks).
constexpr uint8_t kOther = 11;

// A device that EachProtocolReachesItsModel writes and reads through the dispatch, with the model
// kind SetUp attaches to it.
struct Named {
    uint8_t device;
    ControllerKind kind;
    uint32_t start;  // where the protocol accepts a transfer
};

// Eight rows: kUnset, kTsharcCapitals and kOther are left out, because their names give no model
// or no start address the dispatch accepts. The TSHARC start of 0x71 lies above the 0x70 floor
// that the TSHARC operation enforces.
const Named kNamed[] = {
    {kTsharc, ControllerKind::Tsharc, 0x71},
    {kAr1xxx, ControllerKind::Ar1xxx, 0x80},
    {kZxyUsb, ControllerKind::Zxy100Hid, 0},
    {kZxySerial, ControllerKind::Zxy100Serial, 0},
    {kZytronicUsb, ControllerKind::ZytronicUsb, 0},
    {kZytronicSerial, ControllerKind::ZytronicSerial, 0},
    {kTrs, ControllerKind::Trs, 0x20},
    {kTrsCapitals, ControllerKind::Trs, 0x20},
};

// Builds a model description with optional fault rules and an optional memory image.
ControllerSpec Model(ControllerKind kind, std::vector<FaultRule> faults = {}, Bytes memory = {})
{
    ControllerSpec setup;
    setup.kind = kind;
    setup.faults = std::move(faults);
    setup.memory = std::move(memory);
    return setup;
}

}  // namespace

class DispatchTest : public ControllerTest {
protected:
    // Each row gives the unit, its descriptor, the value stored as "EEPROM Protocol" (nullptr
    // writes none) and a last field that is 1 on every serial row and 3 on every usb row.
    std::vector<ControllerDevice> Devices() const override
    {
        return {
            {kTsharc, "TSHARC,usb", "tsharc-usb", 3},
            {kAr1xxx, "AR1xxx,serial", "ar1xxx-serial", 1},
            {kZxyUsb, "ZXY100,usb", "zxy100-usb", 3},
            {kZxySerial, "ZXY100,serial", "zxy100-serial", 1},
            {kZytronicUsb, "Zytronic,usb", "zytronic-usb", 3},
            {kZytronicSerial, "Zytronic,serial", "zytronic-serial", 1},
            {kTrs, "TRS,serial", "trs", 1},
            {kTrsCapitals, "TRS,usb", "TRS", 3},
            {kUnset, "TRS,serial", nullptr, 1},
            {kTsharcCapitals, "TSHARC,usb", "TSHARC-USB", 3},
            {kOther, "TRS,serial", "trs", 1},
        };
    }

    // Gives every device a fault-free model of the kind its protocol names. Tests that need faults
    // or preset memory call Attach again to replace that model.
    void SetUp() override
    {
        ControllerTest::SetUp();
        ShortenProtocolWaits();
        for (const Named& n : kNamed)
            Attach(n.device, Model(n.kind));
        // kUnset and kOther get TRS models, so a protocol name that is refused, rather than a
        // missing model, explains why nothing is sent.
        for (uint8_t device : {kUnset, kOther})
            Attach(device, Model(ControllerKind::Trs));
        Attach(kTsharcCapitals, Model(ControllerKind::Tsharc));
    }

    // Counts the entries in the device's step log whose name equals `name`, since each comparison
    // adds 0 or 1.
    size_t Steps(uint8_t device, const char* name) const
    {
        size_t n = 0;
        for (const auto& s : daemon.controllerSteps(device))
            n += s.step == name;
        return n;
    }
    // Copies `count` bytes from `at` in the model's memory. The caller must keep at + count within
    // that memory.
    Bytes Memory(uint8_t device, size_t at, size_t count) const
    {
        const Bytes m = daemon.controllerMemory(device);
        return Bytes(m.begin() + at, m.begin() + at + count);
    }
};

// Every name of the table, and one in capitals, reaches its model: the data
// written are in its memory and read back.
TEST_F(DispatchTest, EachProtocolReachesItsModel)
{
    // Four distinct bytes, so a read that returned stale or shifted data would not compare equal.
    const Bytes data = {0x12, 0x34, 0x56, 0x78};
    for (const Named& n : kNamed) {
        SCOPED_TRACE(testing::Message() << "device " << int(n.device) << ", "
                                        << vexosim::controllerKindName(n.kind));
        SetLastErrorText(kSentinel);
        EXPECT_EQ(HxApiWriteEEPROM(n.device, n.start, 4, data.data(), 0), 1) << LastError();
        // Prefilled with 0xA5 so a read that leaves the buffer untouched cannot pass.
        Bytes back(4, 0xA5);
        EXPECT_EQ(HxApiReadEEPROM(n.device, n.start, 4, back.data(), 0), 1) << LastError();
        EXPECT_EQ(back, data);
        // Looks at the model's memory directly, so a write that never reached the model fails even
        // if the read-back agrees.
        EXPECT_EQ(Memory(n.device, n.start, 4), data);
        EXPECT_FALSE(daemon.controllerSteps(n.device).empty());
        EXPECT_TRUE(CleanedUp(n.device));
    }
}

// Names no row matches: 0 from both, the lower-cased name in the text
// (joined, never a format), nothing sent.
TEST_F(DispatchTest, NamesNotRecognised)
{
    struct Case {
        const char* stored;  // nullptr: the setting is missing
        std::string text;
    };
    const Case cases[] = {
        {nullptr, "protocol \"\" not recognised"},
        {"", "protocol \"\" not recognised"},
        {"foo", "protocol \"foo\" not recognised"},
        {"FOO", "protocol \"foo\" not recognised"},
        {"datamodul", "protocol \"datamodul\" not recognised"},
        {"trs ", "protocol \"trs \" not recognised"},
        {"%s%n", "protocol \"%s%n\" not recognised"},
        {"TSHARC\xC4-USB", "protocol \"tsharc\xC4-usb\" not recognised"},
    };
    const Bytes data(4, 0x11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(unset)");
        // A stored name is set on kOther, which already has a model; the missing case uses kUnset,
        // whose setting was never written.
        const uint8_t device = c.stored ? kOther : kUnset;
        if (c.stored) {
            ASSERT_EQ(HxApiSetSettingSZ(device, "EEPROM Protocol", c.stored), 1);
        }
        const uint64_t before = LastIndex();
        SetLastErrorText(kSentinel);
        Bytes back(4, 0xA5);
        // Even with 3 tries, an unknown protocol gives 0 at once, and the expected text is the
        // lower-cased name joined in plainly; "%s%n" comes back verbatim.
        EXPECT_EQ(HxApiReadEEPROM(device, 0, 4, back.data(), 3), 0);
        EXPECT_EQ(LastError(), c.text);
        // The caller's 0xA5 bytes are overwritten with zeros although the read was refused.
        EXPECT_EQ(back, Bytes(4, 0)) << "zero-filled all the same";
        SetLastErrorText(kSentinel);
        EXPECT_EQ(HxApiWriteEEPROM(device, 0, 4, data.data(), 3), 0);
        EXPECT_EQ(LastError(), c.text);
        // Nothing went to the daemon after `before`, for either call.
        EXPECT_TRUE(Wire(before, false).empty());
    }
    // A name too long for the setting's buffer reads as none.
    ASSERT_EQ(HxApiSetSettingSZ(kOther, "EEPROM Protocol", std::string(1024, 't').c_str()), 1);
    // A 1024-character value reads back as the empty protocol name.
    EXPECT_EQ(GetEEPROMProtocolForDevice(kOther), "");
    const uint64_t before = LastIndex();
    SetLastErrorText(kSentinel);
    // Null data with a nonzero length returns 0 before the protocol is looked up, so the sentinel
    // text survives both calls.
    EXPECT_EQ(HxApiReadEEPROM(kOther, 0, 4, nullptr, 0), 0) << "no buffer for 4 bytes";
    EXPECT_EQ(HxApiWriteEEPROM(kOther, 0, 4, nullptr, 2), 0) << "no data for 4 bytes";
    EXPECT_EQ(LastError(), kSentinel);
    EXPECT_TRUE(Wire(before, false).empty());
    uint8_t none = 0;
    // A zero length with a buffer passes that check and reaches the protocol lookup, which sets
    // the "not recognised" text.
    EXPECT_EQ(HxApiReadEEPROM(kOther, 0, 0, &none, 0), 0);
    EXPECT_EQ(LastError(), "protocol \"\" not recognised");
}

TEST_F(DispatchTest, StartAddressesAndTheProtocolTest)
{
    // Only TSHARC (0x71) and AR1xxx (0x80) have nonzero record starts; every other row, including
    // the capitalised names and the unset one, starts at 0.
    const struct {
        uint8_t device;
        unsigned start;
        const char* lowered;
    } devices[] = {
        {kTsharc, 0x71, "tsharc-usb"},     {kAr1xxx, 0x80, "ar1xxx-serial"},
        {kZxyUsb, 0, "zxy100-usb"},        {kZxySerial, 0, "zxy100-serial"},
        {kZytronicUsb, 0, "zytronic-usb"}, {kZytronicSerial, 0, "zytronic-serial"},
        {kTrs, 0, "trs"},                  {kTrsCapitals, 0, "trs"},
        {kUnset, 0, ""},                   {kTsharcCapitals, 0, "tsharc-usb"},
    };
    for (const auto& d : devices) {
        SCOPED_TRACE(int(d.device));
        EXPECT_EQ(StartAddressForProtocol(d.device), d.start);
        EXPECT_EQ(GetEEPROMProtocolForDevice(d.device), d.lowered);
    }
    const struct {
        const char* name;
        bool framework;
    } names[] = {
        {"tsharc-usb", true}, {"zytronic-usb", true}, {"zytronic-serial", true}, {"zxy100-usb", true},
        {"ar1xxx-serial", true}, {"trs", true}, {"zxy100-serial", true}, {"TRS", false},
        {"Tsharc-usb", false}, {"", false}, {"trs ", false}, {"datamodul", false},
    };
    // IsFrameworkBased matches exact lower-case names only: "TRS", "Tsharc-usb" and "trs " are all
    // false.
    for (const auto& n : names)
        EXPECT_EQ(IsFrameworkBased(n.name), n.framework) << n.name;

    // The record of a protocol stored in capitals is asked for at 0, which
    // the TSHARC operation refuses.
    SetLastErrorText(kSentinel);
    Bytes record(26, 0);
    // Asks for the record at the start address the capitalised name yields, which is 0.
    EXPECT_EQ(HxApiReadEEPROM(kTsharcCapitals, StartAddressForProtocol(kTsharcCapitals), 26, record.data(), 0), 0);
    EXPECT_EQ(LastError(), "start address out of range, must be >= 0x70");
}

// Verification by repetition on the Zytronic serial model, whose reads and
// writes are its "D6" and "D5" steps: reads R, writes W.
TEST_F(DispatchTest, VerificationByRepetition)
{
    // A model given no memory image reads as 0xFF here, which the cases expect as `blank`.
    const Bytes blank(4, 0xFF);
    const Bytes data = {1, 2, 3, 4};
    const FaultRule silentRead = {"D6", 1, 1, FaultAction::Silent, 0, {}};
    // Each helper makes a one-shot fault on the given occurrence of the "D6" read step.
    auto flaky = [](uint32_t occurrence) { return FaultRule{"D6", occurrence, 1, FaultAction::FlakyRead, 0, {}}; };
    auto silent = [](uint32_t occurrence) { return FaultRule{"D6", occurrence, 1, FaultAction::Silent, 0, {}}; };
    struct Case {
        const char* name;
        bool write;
        int tries;
        std::vector<FaultRule> faults;
        Bytes memory;  // the model's first bytes before the call
        int result;
        size_t reads, writes;
        Bytes buffer;  // after a read
    };
    // A read with tries N agrees only if consecutive reads match; a mismatch (A B) gives 0 and a
    // zero-filled buffer. In the never-taken write with tries 2, three writes are interleaved with
    // two checking reads. A negative tries value reads once and returns 0, while a write with a
    // negative tries value returns the write's own result.
    const Case cases[] = {
        {"read, tries 0", false, 0, {}, {}, 1, 1, 0, blank},
        {"read, tries 0, failed: zero-filled", false, 0, {silentRead}, {}, 0, 1, 0, Bytes(4, 0)},
        {"read, tries 1, A A", false, 1, {}, {}, 1, 2, 0, blank},
        {"read, tries 1, A B", false, 1, {flaky(2)}, {}, 0, 2, 0, Bytes(4, 0x00)},
        {"read, tries 1, failed then A: no third read", false, 1, {silent(1)}, {}, 0, 2, 0, blank},
        {"read, tries 2, A, failed, A", false, 2, {silent(2)}, {}, 1, 3, 0, blank},
        {"read, tries 2, A B C", false, 2, {flaky(2), {"D6", 3, 1, FaultAction::FlakyRead, 0x0F, {}}}, {}, 0, 3, 0,
         Bytes(4, 0xF0)},
        {"read, tries -1: one read, 0", false, -1, {}, {}, 0, 1, 0, blank},
        {"write, tries 0", true, 0, {}, {}, 1, 0, 1, {}},
        {"write, tries 2, never taken", true, 2, {{"D5", 1, vexosim::kForever, FaultAction::NotTaken, 0, {}}}, {}, 0, 2,
         3, {}},
        {"write, tries 2, taken the second time", true, 2, {{"D5", 1, 1, FaultAction::NotTaken, 0, {}}}, {}, 1, 2, 2,
         {}},
        {"write, tries 1, failed first write, memory already equal", true, 1,
         {{"D5", 1, 1, FaultAction::Silent, 0, {}}}, data, 1, 1, 1, {}},
        {"write, tries 0, failed", true, 0, {{"D5", 1, 1, FaultAction::Silent, 0, {}}}, data, 0, 0, 1, {}},
        {"write, tries -3: its own result", true, -3, {}, {}, 1, 0, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only a preset image is padded to 64 KiB of 0xFF; an empty one is passed on unchanged.
        Bytes memory = c.memory;
        if (!memory.empty())
            memory.resize(64 * 1024, 0xFF);
        Attach(kZytronicSerial, Model(ControllerKind::ZytronicSerial, c.faults, memory));
        Bytes buffer(4, 0xA5);
        // Every case reads or writes 4 bytes at address 0 of the Zytronic serial model.
        const int result = c.write ? HxApiWriteEEPROM(kZytronicSerial, 0, 4, data.data(), c.tries)
                                   : HxApiReadEEPROM(kZytronicSerial, 0, 4, buffer.data(), c.tries);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(Steps(kZytronicSerial, "D6"), c.reads);
        EXPECT_EQ(Steps(kZytronicSerial, "D5"), c.writes);
        if (!c.write) {
            EXPECT_EQ(buffer, c.buffer);
        }
        EXPECT_TRUE(CleanedUp(kZytronicSerial));
    }
}

// The protocols' failures reach the caller as their texts; a mismatch and a
// TRS failure leave the text as it was.
TEST_F(DispatchTest, FailuresThroughTheDispatch)
{
    struct Case {
        const char* name;
        uint8_t device;
        ControllerKind kind;
        std::vector<FaultRule> faults;
        int tries;
        std::string text;
    };
    // Silence on every occurrence from the first; rule() copies it and overrides the step, the
    // action and the parameter.
    const FaultRule always = {"", 1, vexosim::kForever, FaultAction::Silent, 0, {}};
    auto rule = [&](const char* step, FaultAction action, uint32_t param = 0) {
        FaultRule r = always;
        r.step = step;
        r.action = action;
        r.param = param;
        return r;
    };
    // A reply cut short gives the same timeout text as silence. The mismatch and the short TRS
    // answer return 0 but leave the sentinel text in place.
    const Case cases[] = {
        {"silence", kZytronicSerial, ControllerKind::ZytronicSerial, {rule("D6", FaultAction::Silent)}, 0,
         "Timed out waiting for response"},
        {"a short reply", kZytronicSerial, ControllerKind::ZytronicSerial, {rule("D6", FaultAction::ShortBy, 2)}, 0,
         "Timed out waiting for response"},
        {"a refusal", kZytronicSerial, ControllerKind::ZytronicSerial, {rule("CB", FaultAction::Nak)}, 0,
         "Incorrect response"},
        {"refusals", kZxySerial, ControllerKind::Zxy100Serial, {rule("44", FaultAction::Nak)}, 0,
         "Received too many NAKS"},
        {"a mismatch", kZytronicSerial, ControllerKind::ZytronicSerial, {{"D6", 2, 1, FaultAction::FlakyRead, 0, {}}},
         1, kSentinel},
        {"a short TRS answer", kTrs, ControllerKind::Trs, {rule("52", FaultAction::ShortBy, 1)}, 0, kSentinel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Attach(c.device, Model(c.kind, c.faults));
        SetLastErrorText(kSentinel);
        Bytes buffer(4, 0);
        // Captures stdout so the test can check that no failure prints anything.
        testing::internal::CaptureStdout();
        EXPECT_EQ(HxApiReadEEPROM(c.device, 0, 4, buffer.data(), c.tries), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(LastError(), c.text);
        EXPECT_TRUE(CleanedUp(c.device));
    }
}

// A dispatched read and a TRS read on two threads: the exchange lock runs
// them one after the other, and each gets its own data.
TEST_F(DispatchTest, TwoThreadsAreSerialised)
{
    const Bytes a = {0xA1, 0xA2, 0xA3, 0xA4}, b = {0xB1, 0xB2};
    // Seeds both models: `a` through the dispatch at 0, `b` through the TRS entry point at 0x40.
    ASSERT_EQ(HxApiWriteEEPROM(kZytronicSerial, 0, 4, a.data(), 0), 1);
    ASSERT_EQ(HxApiWriteTRSEEPROM(kTrsCapitals, b.data(), 0x40, 2), 1);
    std::atomic<int> wrong{0};
    const uint64_t before = LastIndex();
    std::thread dispatched([&] {
        for (int i = 0; i < 4; ++i) {
            Bytes back(4, 0);
            // Each read uses 1 try, so it makes two exchanges. A wrong result or wrong bytes add 1
            // to `wrong`.
            wrong += HxApiReadEEPROM(kZytronicSerial, 0, 4, back.data(), 1) != 1 || back != a;
        }
    });
    std::thread trs([&] {
        for (int i = 0; i < 4; ++i) {
            Bytes back(2, 0);
            wrong += HxApiReadTRSEEPROM(kTrsCapitals, back.data(), 0x40, 2) != 1 || back != b;
        }
    });
    dispatched.join();
    trs.join();
    EXPECT_EQ(wrong, 0);
    // Eight operations: the device changes at most seven times in the log.
    int runs = 0;
    uint32_t last = 0;
    for (const auto& r : daemon.requests())
        if (r.index > before && r.code != vexosim::kCodeSetReadDataType && r.device != last) {
            ++runs;
            last = r.device;
        }
    EXPECT_LE(runs, 8);
    EXPECT_TRUE(CleanedUp(kZytronicSerial));
    EXPECT_TRUE(CleanedUp(kTrsCapitals));
}

namespace {

// The public EEPROM entry points, each on a device whose model would answer.
struct EntryPoint {
    // The name is only printed when an expectation fails. `call` is a captureless lambda stored as
    // a plain function pointer, so its arguments live in globals.
    const char* name;
    int (*call)();
};

// One shared buffer serves every call in the table.
unsigned char gEntryBuffer[64];
uint16_t gEntryOption;

// Eleven entry points on devices whose models would answer, so a 0 result can only come from the
// refusal.
const EntryPoint kEntryPoints[] = {
    {"HxApiReadEEPROM", [] { return HxApiReadEEPROM(kZytronicSerial, 0, 4, gEntryBuffer, 1); }},
    {"HxApiWriteEEPROM", [] { return HxApiWriteEEPROM(kZytronicSerial, 0, 4, gEntryBuffer, 1); }},
    {"HxApiReadEEPROMCalibrationData", [] { return HxApiReadEEPROMCalibrationData(kZytronicSerial); }},
    {"HxApiWriteEEPROMCalibrationData", [] { return HxApiWriteEEPROMCalibrationData(kZytronicSerial); }},
    {"HxApiReadTRSEEPROM", [] { return HxApiReadTRSEEPROM(kTrs, gEntryBuffer, 0x20, 2); }},
    {"HxApiWriteTRSEEPROM", [] { return HxApiWriteTRSEEPROM(kTrs, gEntryBuffer, 0x20, 2); }},
    {"HxApiGetTRSControllerOption", [] { return HxApiGetTRSControllerOption(kTrs, 264, &gEntryOption); }},
    {"HxApiSetTRSControllerOption", [] { return HxApiSetTRSControllerOption(kTrs, 264, 1); }},
    {"HxApiReadDataModulEEPROM", [] { return HxApiReadDataModulEEPROM(kOther, gEntryBuffer, 0, 2); }},
    {"HxApiWriteDataModulEEPROM", [] { return HxApiWriteDataModulEEPROM(kOther, gEntryBuffer, 0, 2); }},
    {"HxApiCustomControllerAction",
     [] { return HxApiCustomControllerAction(kZxySerial, "zxy100:forceequalisation", gEntryBuffer, 4); }},
};
// Element count of kEntryPoints, used to check both result vectors.
const size_t kEntryPointCount = sizeof kEntryPoints / sizeof kEntryPoints[0];

// Generous: a refusal sends nothing and waits for nothing.
constexpr long long kRefusalMs = 500;

// Set after the callback's first full pass; later callbacks return at once so the recorded results
// stay from that pass. It is atomic because the test thread polls it.
std::atomic<bool> gEntryCalled{false};
std::vector<int> gEntryResults;
std::vector<long long> gEntryMs;

// Runs every entry in order, storing each result and its elapsed milliseconds by steady_clock.
void CallEntryPoints(std::vector<int>& results, std::vector<long long>& ms)
{
    results.clear();
    ms.clear();
    for (const EntryPoint& e : kEntryPoints) {
        const auto start = std::chrono::steady_clock::now();
        results.push_back(e.call());
        ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                         .count());
    }
}

// Runs on the thread that delivers pointer data, which is where the refusal is being tested.
void CallEntryPointsFromACallback(unsigned long, _PointerData*)
{
    if (gEntryCalled)
        return;
    CallEntryPoints(gEntryResults, gEntryMs);
    gEntryCalled = true;
}

}  // namespace

// With the API lock held, and on the reactor thread (inside a data
// callback), every public EEPROM entry point returns 0 at once and sends
// nothing; gLastError stays as it was.
TEST_F(DispatchTest, EntryPointsRefusedUnderTheApiLockAndOnTheReactorThread)
{
    // A DataModul model on kOther, so the DataModul entry points also have a device that would
    // answer.
    Attach(kOther, Model(ControllerKind::DataModul));
    // Every result must be 0 and take less than kRefusalMs. Nothing may go to the daemon after
    // `before`, and the last error must still be the sentinel.
    auto judge = [&](const char* where, const std::vector<int>& results, const std::vector<long long>& ms,
                     uint64_t before) {
        SCOPED_TRACE(where);
        ASSERT_EQ(results.size(), kEntryPointCount);
        for (size_t i = 0; i < kEntryPointCount; ++i) {
            EXPECT_EQ(results[i], 0) << kEntryPoints[i].name;
            EXPECT_LT(ms[i], kRefusalMs) << kEntryPoints[i].name;
        }
        EXPECT_TRUE(Wire(before, false).empty());
        EXPECT_EQ(LastError(), kSentinel);
    };

    uint64_t before = LastIndex();
    std::vector<int> results;
    std::vector<long long> ms;
    testing::internal::CaptureStdout();
    {
        // Holds the API lock for the whole pass; it is released at the closing brace, before
        // stdout is checked.
        HxApiLock lock;
        CallEntryPoints(results, ms);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    judge("the API lock held", results, ms, before);

    ASSERT_EQ(HxApiRegisterDataCallback(0, 0, PointerDataXY, CallEntryPointsFromACallback), 1);
    // Waits until the daemon has seen the XY bit in the type mask, so the record sent below is
    // delivered to the callback.
    ASSERT_TRUE(daemon.waitUntil(
        [this] { return (daemon.lastTypeMask().value_or(0) & PointerDataXY) != 0; }, kWaitMs));
    // Taken after registration, so the registration's own requests are not counted as sent by the
    // entry points.
    before = LastIndex();
    daemon.sendPointerRecords({vexosim::makeXY(1, 0, 100, 100)});
    // The callback sets gEntryCalled only after all eleven calls, so this wait also covers their
    // results.
    ASSERT_TRUE(daemon.waitUntil([] { return gEntryCalled.load(); }, kWaitMs));
    judge("on the reactor thread", gEntryResults, gEntryMs, before);
    HxApiUnregisterDataCallback(CallEntryPointsFromACallback);
}

// HxApiCustomControllerAction on a device without "EEPROM Protocol": 0,
// nothing sent, its model untouched.
TEST_F(DispatchTest, CustomControllerActionWithoutAProtocol)
{
    // kUnset has no protocol setting, yet it is given a ZXY100 model that would answer the action.
    Attach(kUnset, Model(ControllerKind::Zxy100Serial));
    unsigned char reply[8] = {};
    const uint64_t before = LastIndex();
    EXPECT_EQ(HxApiCustomControllerAction(kUnset, "zxy100:forceequalisation", reply, 4), 0);
    EXPECT_TRUE(Wire(before).empty());
    EXPECT_TRUE(daemon.controllerSteps(kUnset).empty());
    // The reply buffer is still all zeros, so the refused call wrote nothing into it.
    EXPECT_EQ(Bytes(reply, reply + 8), Bytes(8, 0));
    EXPECT_EQ(LastError(), kSentinel);
}
