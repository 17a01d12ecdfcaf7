// The driver commands against the stand-in daemon over real TCP: what each
// command sends, how it reads the reply, and what it does with the link down.
#include "vexoip/Hxapi.h"
#include "vexoip/Commonsocket.h"
#include "vexoip/Hxapi_internal.h"
#include "vexoip/IOCtl.h"
#include "vexoip/ReadData.h"
#include "daemon_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using vexosim::Bytes;
using vexosim::RequestLogEntry;

namespace {

// Raw bytes of a string, without a terminator.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Concatenation; a is taken by value, so the caller's copy is left unchanged.
Bytes Cat(Bytes a, const Bytes& b) { a.insert(a.end(), b.begin(), b.end()); return a; }

// A settings-change record as the daemon receives it: unit at 0, value at 1296.
Bytes Record(uint32_t unit, const Bytes& value)
{
    // Fixed 5396-byte record. The unit goes in little-endian, one byte at a time, so the layout
    // does not depend on the host's byte order.
    Bytes r(5396, 0);
    for (int i = 0; i < 4; ++i)
        r[i] = uint8_t(unit >> (8 * i));
    std::copy(value.begin(), value.end(), r.begin() + 1296);
    return r;
}

// Reads four bytes as little-endian. The top byte is widened to uint32_t before the 24-bit shift,
// so a high bit does not land in a signed int.
uint32_t ReadLE32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Devices of the settings file: 1 is valid, 2 has no controller type, 3 is
// logically deleted.
const char kDevices[] =
    "[vexo\\parameters\\1]\nController Type=serial\n"
    "[vexo\\parameters\\3]\nController Type=serial\nLogically Deleted=0x00000001\n";

// The devices above in the settings file of a daemon fixture.
class CommandsTest : public DaemonTest {
protected:
    void SetUp() override
    {
        // The base fixture's set-up runs first, and the devices are then written into the settings
        // file it prepared.
        DaemonTest::SetUp();
        WriteSettings(kDevices);
    }
};

// How a command hands back what the daemon answered.
enum class Reads {
    // Commands of this kind return 1 only for reply status 1.
    Status,       // 1 for status 1, else 0
    Variable,     // status; outLength reply bytes land in the caller's variable
    Value,        // the reply value whatever the status
    ValueIfDone,  // the reply value for status 1, else 0
    Nothing,      // no result (void members)
};

struct CommandCase {
    const char* name;
    const char* trace;  // what the call prints at trace level 1 with the link up
    // Calls the member; `out` is the caller's variable or buffer (20 bytes).
    std::function<int(unsigned char* out)> call;
    uint32_t code;
    uint32_t device;
    Bytes data;
    uint32_t outLength;
    Reads reads;
    // False for commands that are sent without waiting for a reply; no reply is queued for them
    // and they are run only once.
    bool awaited = true;
    bool linkDownZeroes = false;  // a getter clears its variable when the link is down
    const char* traceDown = nullptr;  // trace with the link down, when it differs
};

// The out buffer is declared alignas(uint32_t), which is what lets the getters receive it as a
// uint32_t pointer.
uint32_t* U32(unsigned char* out) { return reinterpret_cast<uint32_t*>(out); }

const _PointerData& SampleRecord()
{
    // Built once on first use, so the pointer passed to PostPointerData and the bytes it is
    // compared with come from the same record.
    static _PointerData record = [] {
        _PointerData r{};
        r.device = 2;
        r.stylus = 3;
        r.type = PointerDataXY;
        r._pd.xy.x = 0x1234;
        r._pd.xy.y = 0x5678;
        return r;
    }();
    return record;
}

Bytes SampleRecordBytes()
{
    // PostPointerData is expected to send exactly the first 80 bytes of the record's memory.
    const auto* p = reinterpret_cast<const uint8_t*>(&SampleRecord());
    return Bytes(p, p + 80);
}

// A zero at index 1 and bytes above 0x7F in the payload, so a payload cut at a NUL or altered by
// sign extension would fail the data check.
const unsigned char kPacket[] = {0x01, 0x00, 0xFE, 0x80, 0x7F};

std::vector<CommandCase> Cases()
{
    using R = Reads;
    // A few rows need reading: MousePortInterfaceEnable(0x100) sends the single byte 0x00.
    // ProgramConcurrency turns 1, 0, 2 into "|Y|N|Y", so any non-zero flag is Y. With the link
    // down, HIDParseEnable and RawDataMode stop before the device check, and ProgramConcurrency
    // stops after its active check.
    return {
        {"Reenumerate", "HxApiReenumerate called\n", [](unsigned char*) { return HxApiReenumerate(); }, 0x1B25A4, 0, {}, 0, R::Status},
        {"CustomCalibration", "HxApiCustomCalibration called\n", [](unsigned char*) { return HxApiCustomCalibration(4, -2); }, 0x1B2590, 4, LE32({0xFFFFFFFE}), 0, R::Status},
        {"ForceUSBRedetect", "1\nForceUSBRedetect\n", [](unsigned char*) { return int(HxApiForceUSBRedetect()); }, 0x1C2590, 0, {}, 0, R::Status, true, false, "1\n"},
        {"GetUSBDeviceAddress", "", [](unsigned char*) { return HxApiGetUSBDeviceAddress(7); }, 0x1C2580, 7, {}, 4, R::Value},
        {"GenerateEvent", "", [](unsigned char*) { return HxApiGenerateEvent(0x11, 0x22334455); }, 0x1C254C, 0, LE32({0x11, 0x22334455}), 0, R::Status},
        {"EnableZIgnore", "HxApiEnableZIgnore called\n", [](unsigned char*) { return HxApiEnableZIgnore(3); }, 0x1B2588, 0, LE32({3}), 0, R::Status},
        {"MousePortInterfaceEnable", "HxApiMousePortInterfaceEnable called\n", [](unsigned char*) { return HxApiMousePortInterfaceEnable(0x100); }, 0x1B2454, 0, {0x00}, 0, R::Status},
        {"SetStencilPos", "", [](unsigned char*) { return HxApiSetStencilPos(1, 2, 3, 4, 5); }, 0x1B251C, 0, LE32({1, 2, 3, 4, 5, 0}), 0, R::Status},
        {"SetStencilInverted", "", [](unsigned char*) { return HxApiSetStencilInverted(1); }, 0x1B2584, 0, LE32({1}), 0, R::Status},
        {"RemoveStencils", "", [](unsigned char*) { return HxApiRemoveStencils(); }, 0x1B2518, 0, {}, 0, R::Status},
        {"AddStencil", "", [](unsigned char*) { return HxApiAddStencil(); }, 0x1B2514, 0, {}, 4, R::ValueIfDone},
        {"EnableStencils", "", [](unsigned char*) { return HxApiEnableStencils(9); }, 0x1B2510, 0, LE32({9}), 0, R::Status},
        {"PostPacketBytes", "", [](unsigned char*) { return HxApiPostPacketBytes(3, kPacket, sizeof kPacket); }, 0x1B250C, 3, Bytes(kPacket, kPacket + 5), 0, R::Status},
        {"GetMorphState", "", [](unsigned char* o) { return HxApiGetMorphState(U32(o)); }, 0x1B2508, 0, {}, 4, R::Variable, true, true},
        {"SetMorphState", "", [](unsigned char*) { return HxApiSetMorphState(6); }, 0x1B2504, 0, LE32({6, 0, 0, 0}), 0, R::Status},
        {"RecordMousePosition", "", [](unsigned char*) { return HxApiRecordMousePosition(640, 480); }, 0x1B24E0, 0, LE32({640, 480, 0, 0}), 0, R::Status},
        {"GetDrawState", "", [](unsigned char* o) { return HxApiGetDrawState(U32(o)); }, 0x1B2500, 0, {}, 4, R::Variable, true, true},
        {"SetDrawState", "", [](unsigned char*) { return HxApiSetDrawState(2); }, 0x1B24E4, 0, LE32({2, 0, 0, 0}), 0, R::Status},
        {"PutMem", "HxApiPutMem called\n", [](unsigned char*) { return HxApiPutMem(0xC0DE, 0xAB); }, 0x1B24D0, 0, LE32({0xC0DE, 0xAB}), 0, R::Status},
        {"GetIProduct", "HxApiGetIProduct called\n", [](unsigned char* o) { return HxApiGetIProduct(5, U32(o)); }, 0x1B24CC, 5, {}, 4, R::Variable, true, true},
        {"SendUnloadMessage", "HxApiSendUnloadMessage called\n", [](unsigned char*) { return HxApiSendUnloadMessage(); }, 0x1B24C8, 0, {}, 0, R::Status},
        {"GetMaxY", "HxApiGetMaxY called\n", [](unsigned char* o) { return HxApiGetMaxY(2, U32(o)); }, 0x1B24C4, 2, {}, 4, R::Variable, true, true},
        {"GetMaxX", "HxApiGetMaxX called\n", [](unsigned char* o) { return HxApiGetMaxX(2, U32(o)); }, 0x1B24C0, 2, {}, 4, R::Variable, true, true},
        {"SetScreenSaverMode", "HxApiSetScreenSaverMode called\n", [](unsigned char*) { return HxApiSetScreenSaverMode(1); }, 0x1B24B8, 0, LE32({1}), 0, R::Status},
        {"SetVirtualDesktopMetrics", "HxApiSetVirtualDesktopMetrics called\n", [](unsigned char*) { return HxApiSetVirtualDesktopMetrics(10, 20, 30, 40); }, 0x1B24B4, 0, LE32({10, 20, 30, 40}), 0, R::Status},
        {"UnregisterKeyboard", "HxApiUnregisterKeyboard called\n", [](unsigned char*) { return HxApiUnregisterKeyboard(8); }, 0x1B24A4, 0, LE32({8}), 0, R::Status},
        {"IsTouchingKeyboard", "HxApiIsTouchingKeyboard called\n", [](unsigned char*) { return HxApiIsTouchingKeyboard(); }, 0x1B24A0, 0, {}, 4, R::Value},
        {"RegisterKeyboard", "HxApiRegisterKeyboard called\n", [](unsigned char*) { return HxApiRegisterKeyboard(1, 2, 3, 4, 5); }, 0x1B249C, 0, LE32({1, 2, 3, 4, 5}), 0, R::Status},
        {"SetDefaultDesktopActive", "", [](unsigned char*) { return HxApiSetDefaultDesktopActive(1); }, 0x1B259C, 0, LE32({1}), 0, R::Status},
        {"SetEventSelectorOneHitMode", "HxApiSetEventSelectorOneHitMode called\n", [](unsigned char*) { return HxApiSetEventSelectorOneHitMode(1); }, 0x1B248C, 0, LE32({1}), 0, R::Status},
        {"GetEventSelectorOneHitMode", "HxApiGetEventSelectorOneHitMode called\n", [](unsigned char* o) { return HxApiGetEventSelectorOneHitMode(U32(o)); }, 0x1B2488, 0, {}, 4, R::Variable},
        {"IgnoreToolbars", "HxApiIgnoreToolbars called\n", [](unsigned char*) { return HxApiIgnoreToolbars(1); }, 0x1B247C, 0, LE32({1}), 0, R::Status},
        {"StopDriver", "HxApiStopDriver called\n", [](unsigned char*) { HxApiStopDriver(); return 0; }, 0x1C2560, 0, {}, 0, R::Nothing, false},
        {"GetRotate", "HxApiGetRotate called\n", [](unsigned char* o) { return HxApiGetRotate(3, U32(o)); }, 0x1B2470, 3, {}, 4, R::Variable},
        {"GetADY", "HxApiGetADY called\n", [](unsigned char* o) { return HxApiGetADY(3, U32(o)); }, 0x1B245C, 3, {}, 4, R::Variable},
        {"GetADX", "HxApiGetADX called\n", [](unsigned char* o) { return HxApiGetADX(3, U32(o)); }, 0x1B2458, 3, {}, 4, R::Variable},
        {"ReloadNoApply", "HxApiReloadNoApply called\n", [](unsigned char*) { return HxApiReloadNoApply(); }, 0x1B2434, 0, {}, 0, R::Status},
        {"Reinit", "HxApiReinit called\n", [](unsigned char*) { return HxApiReinit(6); }, 0x1B244C, 6, {}, 0, R::Status},
        {"SetVEXOMode", "HxApiSetVEXOMode called\n", [](unsigned char*) { return HxApiSetVEXOMode(2); }, 0x1B2594, 0, LE32({2}), 0, R::Status},
        {"SetEventSelectorState", "HxApiSetEventSelectorState called\n", [](unsigned char*) { return HxApiSetEventSelectorState(4); }, 0x1B2444, 0, LE32({4}), 0, R::Status},
        {"GetEventSelectorState", "HxApiGetEventSelectorState called\n", [](unsigned char* o) { return HxApiGetEventSelectorState(U32(o)); }, 0x1B2440, 0, {}, 4, R::Variable},
        {"ResetErrorCounts", "HxApiResetErrorCounts called\n", [](unsigned char*) { return HxApiResetErrorCounts(); }, 0x1B2428, 0, {}, 0, R::Status},
        {"GetDriverVersion", "HxApiGetDriverVersion called\n", [](unsigned char* o) { return HxApiGetDriverVersion(reinterpret_cast<char*>(o)); }, 0x1B2400, 0, {}, 16, R::Variable},
        {"GetNonPagedHWM", "HxApiGetNonPagedHWM called\n", [](unsigned char* o) { return HxApiGetNonPagedHWM(U32(o)); }, 0x1B2420, 0, {}, 4, R::Variable, true, true},
        {"GetPagedHWM", "HxApiGetPagedHWM called\n", [](unsigned char* o) { return HxApiGetPagedHWM(U32(o)); }, 0x1B241C, 0, {}, 4, R::Variable, true, true},
        {"GetNonPagedAllocation", "HxApiGetNonPagedAllocation called\n", [](unsigned char* o) { return HxApiGetNonPagedAllocation(U32(o)); }, 0x1B2418, 0, {}, 4, R::Variable, true, true},
        {"GetPagedAllocation", "HxApiGetPagedAllocation called\n", [](unsigned char* o) { return HxApiGetPagedAllocation(U32(o)); }, 0x1B2414, 0, {}, 4, R::Variable, true, true},
        {"PlayVEXOSound", "HXAPIPlayVEXOSound called\n", [](unsigned char*) { return int(HxApiPlayVEXOSound(9, "/snd/ding.wav")); }, 0x1B2564, 0, Record(9, Cat(Text("/snd/ding.wav"), {0})), 0, R::Status},
        {"PostPointerData", "HxApiPostPointerData called\n", [](unsigned char*) { return HxApiPostPointerData(&SampleRecord()); }, 0x1B25C4, 0, SampleRecordBytes(), 0, R::Status, false},
        {"InjectPlayback", "HxApiInjectPlayback called\n", [](unsigned char*) { HxApiInjectPlayback(4, 1, -1, 3, 0x7FFFFFFF); return 0; }, 0x1B2580, 0, Record(4, LE32({1, 0xFFFFFFFF, 3, 0x7FFFFFFF})), 0, R::Nothing},
        {"SendData", "HxApiSendData called\n", [](unsigned char*) { return HxApiSendData(2, kPacket, sizeof kPacket, 0); }, 0x1B2460, 2, Bytes(kPacket, kPacket + 5), 0, R::Status},
        {"PostIPConnection", "", [](unsigned char*) { return HxApiPostIPConnection("10.0.0.1", "ab"); }, 0x1B2540, 0, {'1', '0', '.', '0', 'a', 'b', 0, 0}, 0, R::Status},
        {"HIDParseEnable", "HxApiHIDParseEnable called\nHxApiValidateDevice called\n", [](unsigned char*) { return HxApiHIDParseEnable(1, 7); }, 0x1B25A0, 1, LE32({7}), 0, R::Status, true, false,
         "HxApiHIDParseEnable called\n"},
        {"RawDataMode", "HxApiRawDataMode called\nHxApiValidateDevice called\n", [](unsigned char*) { return HxApiRawDataMode(1, 1); }, 0x1B24AC, 1, LE32({1}), 0, R::Status, true, false,
         "HxApiRawDataMode called\n"},
        {"ProgramConcurrency", "HxApiIsApiActive called\nHxApiIsApiActive - returns 0x1\nHxApiProgramConcurrency called\n", [](unsigned char*) { return HxApiProgramConcurrency("abc", 1, 0, 2); }, 0x1B258C, 0, Cat(Text("abc|Y|N|Y"), {0}), 4, R::Value, true, false,
         "HxApiIsApiActive called\nHxApiIsApiActive - returns 0x0\n"},
    };
}

// Reply data for a scripted reply: distinct bytes, as many as the command reads.
Bytes ScriptedData(uint32_t length, uint8_t seed)
{
    Bytes out;
    // Each byte is 0x11 above the one before. Seed 0x21 gives 21 32 43 54 and seed 0x52 gives 52
    // 63 74 85, so the status-1 and status-0 replies differ in every byte.
    for (uint32_t i = 0; i < length; ++i)
        out.push_back(uint8_t(seed + 0x11 * i));
    return out;
}

}  // namespace

TEST_F(CommandsTest, EveryCommandSendsItsRequestAndReadsItsReply)
{
    // Trace level 1 is what makes the "called" lines in each case's trace appear.
    HxApiSetApiTraceLevel(1);
    for (const CommandCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        // status 1, then status 0 with other reply data (awaited commands only)
        for (uint8_t status : {uint8_t(1), uint8_t(0)}) {
            // A command that is not awaited has no reply to vary, so it runs only with status 1.
            if (!c.awaited && status == 0)
                continue;
            SCOPED_TRACE(status == 1 ? "status 1" : "status 0");
            const Bytes reply = ScriptedData(c.outLength, status == 1 ? 0x21 : 0x52);
            if (c.awaited)
                daemon.queueReply(c.code, status, reply);
            // The 0xA5 fill shows which bytes a command writes.
            alignas(uint32_t) unsigned char out[20];
            memset(out, 0xA5, sizeof out);
            // Index of the last logged request; only requests after it count as this call's.
            const uint64_t before = LastIndex();

            testing::internal::CaptureStdout();
            const int result = c.call(out);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), c.trace);

            RequestLogEntry entry;
            if (!daemon.waitForCode(c.code, kWaitMs, before, &entry)) {
                ADD_FAILURE() << "the stand-in saw no request";
                continue;
            }
            EXPECT_EQ(entry.device, c.device);
            EXPECT_EQ(entry.inLength, c.data.size());
            EXPECT_EQ(entry.outLength, c.outLength);
            EXPECT_EQ(entry.data, c.data);
            // Exactly one request per call; a retry or an extra request fails here.
            EXPECT_EQ(RequestsAfter(before).size(), 1u) << "one request per command";

            // The first four reply bytes, little-endian. With seed 0x21 that is 0x54433221.
            const uint32_t value = c.outLength >= 4 ? ReadLE32(reply.data()) : 0;
            switch (c.reads) {
            case Reads::Status:
                EXPECT_EQ(result, status == 1 ? 1 : 0);
                break;
            case Reads::Variable:
                EXPECT_EQ(result, status == 1 ? 1 : 0);
                // The reply bytes reach the caller's variable even when the status is 0; the byte
                // just past them must stay 0xA5.
                EXPECT_EQ(Bytes(out, out + c.outLength), reply) << "copied whatever the status";
                EXPECT_EQ(out[c.outLength], 0xA5) << "nothing past the reply";
                break;
            case Reads::Value:
                EXPECT_EQ(uint32_t(result), value);
                break;
            case Reads::ValueIfDone:
                EXPECT_EQ(uint32_t(result), status == 1 ? value : 0u);
                break;
            case Reads::Nothing:
                break;
            }
        }
    }

    // A command that is not awaited must leave the order of replies intact:
    // the next awaited request still gets its own reply.
    daemon.queueReply(0x1B2440, 1, LE32({0xFEEDBEEF}));
    // This reply is queued after StopDriver and PostPointerData have run. If either had taken a
    // reply, GetEventSelectorState would read the wrong one.
    uint32_t state = 0;
    EXPECT_EQ(HxApiGetEventSelectorState(&state), 1);
    EXPECT_EQ(state, 0xFEEDBEEFu);

    // With the link down nothing is sent, every result is 0 and a getter's
    // variable is cleared or left as it was.
    CIOCtl::CloseDriver();
    // From here on every command meets a closed link.
    ASSERT_FALSE(CIOCtl::IsDriverOpen());
    const size_t sent = daemon.requestCount();
    for (const CommandCase& c : Cases()) {
        SCOPED_TRACE(std::string(c.name) + " link down");
        alignas(uint32_t) unsigned char out[20];
        memset(out, 0xA5, sizeof out);
        testing::internal::CaptureStdout();
        const int result = c.call(out);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.traceDown ? c.traceDown : c.trace);
        // A void command's lambda always returns 0, so its result says nothing and is not checked.
        if (c.reads != Reads::Nothing) {
            EXPECT_EQ(result, 0);
        }
        for (size_t i = 0; i < sizeof out; ++i) {
            // Only getters marked linkDownZeroes clear their variable, and only its first
            // outLength bytes; every other byte must still be 0xA5.
            const bool cleared = c.linkDownZeroes && i < c.outLength;
            EXPECT_EQ(out[i], cleared ? 0x00 : 0xA5) << "byte " << i;
        }
    }
    EXPECT_EQ(daemon.requestCount(), sent);
    // Puts the trace level back to 0 for whatever runs next.
    HxApiSetApiTraceLevel(0);
}

// The backlight is sent only when it changes; the mouse-port interface
// follows it and switching it on also wakes the screen.
TEST_F(CommandsTest, BacklightSendsChangesOnlyAndRetriesAfterAFailure)
{
    struct Step {
        int on;
        uint8_t status;  // the daemon's answer to the backlight request
        int result;
        std::vector<std::pair<uint32_t, Bytes>> sent;
    };
    // Steps in order: off is already the state, so 0 sends nothing. Turning on with status 0
    // returns 0 and is not remembered, so turning on with 5 sends all three requests again. 1 and
    // 0x100 are then already on. Turning off sends backlight and mouse port but not the screen
    // saver.
    const std::vector<Step> steps = {
        {0, 1, 1, {}},  // off is where it starts
        {1, 0, 0, {{0x1B24D4, LE32({1})}, {0x1B2454, {1}}, {0x1B24B8, LE32({0})}}},
        // refused, so not remembered: the same state is sent again
        {5, 1, 1, {{0x1B24D4, LE32({5})}, {0x1B2454, {5}}, {0x1B24B8, LE32({0})}}},
        {1, 1, 1, {}},
        {0x100, 1, 1, {}},  // any non-zero value is on: nothing changes
        {0, 1, 1, {{0x1B24D4, LE32({0})}, {0x1B2454, {0}}}},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& step = steps[i];
        daemon.setReply(0x1B24D4, step.status);
        const uint64_t before = LastIndex();
        EXPECT_EQ(HxApiZQFBacklight(step.on), step.result);
        const auto sent = RequestsAfter(before);
        ASSERT_EQ(sent.size(), step.sent.size());
        for (size_t k = 0; k < sent.size(); ++k) {
            EXPECT_EQ(sent[k].code, step.sent[k].first);
            EXPECT_EQ(sent[k].data, step.sent[k].second);
        }
    }
    // Removes the standing backlight status so it cannot affect the link-down call below.
    daemon.clearReply(0x1B24D4);

    CIOCtl::CloseDriver();
    const size_t sent = daemon.requestCount();
    // With the link down, a change of state returns 0 and sends nothing.
    EXPECT_EQ(HxApiZQFBacklight(1), 0);
    EXPECT_EQ(daemon.requestCount(), sent);
}

TEST_F(CommandsTest, SendDataByteByBytePacesEachByteAndStopsAtTheFirstRefusal)
{
    const unsigned char bytes[] = {0x10, 0x20, 0x30};
    // A pause of 1000 makes the call send one request per byte.
    uint64_t before = LastIndex();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(HxApiSendData(4, bytes, 3, 1000), 1);
    // the pause follows every byte, the last one included
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3));
    // The three per-byte requests carry one byte each, in order.
    auto sent = RequestsAfter(before);
    ASSERT_EQ(sent.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(sent[k].code, 0x1B2460u);
        EXPECT_EQ(sent[k].device, 4u);
        EXPECT_EQ(sent[k].data, Bytes{bytes[k]});
    }

    // The first byte gets status 1 and the second status 0. The call returns 0, and the third byte
    // is never sent.
    daemon.queueReply(0x1B2460, 1);
    daemon.queueReply(0x1B2460, 0);
    before = LastIndex();
    EXPECT_EQ(HxApiSendData(4, bytes, 3, 1), 0);
    EXPECT_EQ(RequestsAfter(before).size(), 2u) << "the byte after the refused one is not sent";

    before = LastIndex();
    // With a pause and no bytes nothing is sent, yet the result is 1.
    EXPECT_EQ(HxApiSendData(4, bytes, 0, 1000), 1);
    EXPECT_TRUE(RequestsAfter(before).empty());
    // With pause 0 the data goes in one request, so even zero bytes make one empty request.
    EXPECT_EQ(HxApiSendData(4, bytes, 0, 0), 1);
    sent = RequestsAfter(before);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].inLength, 0u);
}

// Data the request record cannot carry is refused whole, never cut short.
TEST_F(CommandsTest, DataTooLongForOneRequestIsRefusedUnsent)
{
    // One byte more than the largest payload tested, so longest + 1 can be taken from these
    // buffers.
    const std::vector<unsigned char> bytes(65536, 0x5A);
    const std::string path(65535, 'p');
    struct Limit {
        const char* name;
        std::function<int(size_t length)> call;  // length of the caller's data
        size_t longest;                          // the most that is sent
        uint32_t code;
        uint32_t inLength;                       // of the longest
    };
    // PlayVEXOSound always sends the 5396-byte record. A path of 4095 characters plus its
    // terminator fills 4096 bytes from offset 1296, reaching byte 5392. ProgramConcurrency's
    // longest name length, 65534, counts the six-character suffix; adding the terminator gives
    // 65535 bytes on the wire.
    const std::vector<Limit> limits = {
        {"PostPacketBytes", [&](size_t n) { return HxApiPostPacketBytes(1, bytes.data(), uint32_t(n)); }, 65535, 0x1B250C, 65535},
        {"SendData", [&](size_t n) { return HxApiSendData(1, bytes.data(), uint32_t(n), 0); }, 65535, 0x1B2460, 65535},
        {"PlayVEXOSound", [&](size_t n) { return int(HxApiPlayVEXOSound(1, path.substr(0, n).c_str())); }, 4095, 0x1B2564, 5396},
        // the text is the name and "|Y|N|Y", sent with its terminator
        {"ProgramConcurrency", [&](size_t n) { return int(HxApiProgramConcurrency(path.substr(0, n - 6).c_str(), 1, 0, 1) != 0); }, 65534, 0x1B258C, 65535},
    };
    for (const Limit& limit : limits) {
        SCOPED_TRACE(limit.name);
        uint64_t before = LastIndex();
        // One byte over the limit returns 0 and sends no request at all.
        EXPECT_EQ(limit.call(limit.longest + 1), 0);
        EXPECT_TRUE(RequestsAfter(before).empty());

        // At the limit, one request goes out whole, with the full input length.
        EXPECT_EQ(limit.call(limit.longest), 1);
        const auto sent = RequestsAfter(before);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].code, limit.code);
        EXPECT_EQ(sent[0].inLength, limit.inLength);
        EXPECT_EQ(sent[0].data.size(), limit.inLength);
    }
}

TEST_F(CommandsTest, StopDriverIsOnlySentAndTheNextRequestGetsItsOwnReply)
{
    const uint64_t before = LastIndex();
    HxApiStopDriver();
    // StopDriver leaves gStopDriverHack unset; it only sends its request.
    EXPECT_FALSE(gStopDriverHack);
    ASSERT_TRUE(daemon.waitForCode(0x1C2560, kWaitMs, before));

    // If StopDriver had taken a reply, GetMaxX would not read 1920 here.
    daemon.queueReply(0x1B24C0, 1, LE32({1920}));
    uint32_t maxX = 0;
    EXPECT_EQ(HxApiGetMaxX(1, &maxX), 1);
    EXPECT_EQ(maxX, 1920u);
}

TEST_F(CommandsTest, ReplyReadingEdgeCases)
{
    // A product of all ones names no product, whatever the status.
    daemon.queueReply(0x1B24CC, 1, LE32({0xFFFFFFFF}));
    // Status 1 with product 0xFFFFFFFF still returns 0, yet the variable receives the value.
    uint32_t product = 0;
    EXPECT_EQ(HxApiGetIProduct(1, &product), 0);
    EXPECT_EQ(product, 0xFFFFFFFFu);

    // A short reply overwrites only the bytes it carries.
    daemon.queueReply(0x1B2458, 1, {0x11, 0x22});
    // Only the two bytes carried are written into the variable. On a little-endian host 0xA5A5A5A5
    // becomes 0xA5A52211.
    uint32_t adx = 0xA5A5A5A5;
    EXPECT_EQ(HxApiGetADX(1, &adx), 1);
    EXPECT_EQ(adx, 0xA5A52211u);

    // No reply data: the returned value stays 0, the status is not returned.
    daemon.queueReply(0x1B24A0, 1, {});
    // Status 1 with no reply data returns 0, because the value is what is returned.
    EXPECT_EQ(HxApiIsTouchingKeyboard(), 0);
}

// Reloading without applying leaves pending settings changes where they are.
TEST_F(CommandsTest, ReloadNoApplySendsOnlyItsOwnRequest)
{
    // A settings change that stays pending until it is applied.
    ASSERT_EQ(HxApiSetSettingDWORD(1, "Rotation", 90), 1);
    ASSERT_EQ(PendingCount(), 1);
    const uint64_t before = LastIndex();
    EXPECT_EQ(HxApiReloadNoApply(), 1);
    const auto sent = RequestsAfter(before);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, 0x1B2434u);
    // The pending change survives the reload untouched.
    EXPECT_EQ(PendingCount(), 1);
}

TEST_F(CommandsTest, ForceUSBRedetectPrintsItsLinesAtEveryTraceLevel)
{
    // No trace level is set here, yet both lines are printed.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(HxApiForceUSBRedetect());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "1\nForceUSBRedetect\n");
}

// Inside a data callback, on the reactor thread, a command would wait for a
// reply that only this thread delivers, or for the API lock that a waiting
// caller holds: every command returns at once instead, sending nothing.
TEST_F(CommandsTest, CommandsInsideADataCallbackReturnZeroAtOnce)
{
    // Shared by the test thread and the callback through the context value. done is atomic because
    // the callback runs on the reactor thread.
    struct Seen {
        std::atomic<bool> done{false};
        std::vector<int> results;
    };
    static const unsigned char kByte = 0x42;
    const DataCallback callback = [](unsigned long context, _PointerData* record) {
        Seen* seen = reinterpret_cast<Seen*>(context);
        // Only the first record is handled, so a late second record cannot overwrite the results.
        if (seen->done)
            return;
        uint32_t value = 0xA5A5A5A5;
        // Nine results, each expected to be 0. The last is 1 only if GetMaxX wrote to value.
        seen->results = {
            HxApiGetMaxX(1, &value), HxApiReenumerate(), HxApiZQFBacklight(1),
            HxApiPostPointerData(record), int(HxApiPlayVEXOSound(1, "x")),
            HxApiSendData(1, &kByte, 1, 1000), HxApiProgramConcurrency("a", 1, 1, 1),
            HxApiIsTouchingKeyboard(), int(value != 0xA5A5A5A5),
        };
        // The void commands are called too; that done is then set shows they returned.
        HxApiStopDriver();
        HxApiInjectPlayback(1, 0, 0, 0, 0);
        seen->done = true;
    };
    Seen seen;
    ASSERT_EQ(HxApiRegisterDataCallback(0, reinterpret_cast<unsigned long>(&seen), PointerDataXY, callback), 1);
    ASSERT_TRUE(daemon.waitUntil([&] { return daemon.lastTypeMask() == PointerDataXY; }, kWaitMs));
    const uint64_t before = LastIndex();
    {
        // Held by this thread as a caller waiting for a reply would hold it.
        HxApiLock lock;
        // Sent while this thread holds the API lock, so any command inside the callback that
        // waited for the lock would never finish.
        daemon.sendPointerRecords({vexosim::makeXY(1, 0, 100, 200)});
        // Waits up to 500 × 10 ms = 5 s. The lock is released at the closing brace whether or not
        // the callback finished.
        for (int i = 0; i < 500 && !seen.done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    HxApiUnregisterDataCallback(callback);
    ASSERT_TRUE(seen.done) << "a command inside the callback blocked";
    // No command inside the callback sent a request.
    EXPECT_EQ(seen.results, std::vector<int>(9, 0));
    EXPECT_TRUE(RequestsAfter(before).empty());
}

TEST_F(CommandsTest, DeviceSwitchesRefuseAnInvalidDeviceUnsent)
{
    // Device 2 has no controller type, device 3 is logically deleted, and device 9 is absent from
    // the settings file.
    for (uint8_t device : {uint8_t(2), uint8_t(3), uint8_t(9)}) {
        SCOPED_TRACE(int(device));
        const uint64_t before = LastIndex();
        // Both switches return 0 and send nothing for each of these devices.
        EXPECT_EQ(HxApiHIDParseEnable(device, 1), 0);
        EXPECT_EQ(HxApiRawDataMode(device, 1), 0);
        EXPECT_TRUE(RequestsAfter(before).empty());
    }
}
