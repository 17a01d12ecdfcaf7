// The HxApi driver commands: one request each to the driver daemon, and the
// command shape (Hxapi_command.h) that the other families share.
#include "Hxapi.h"
#include "Hxapi_command.h"
#include "Hxapi_internal.h"
#include "IOCtl.h"
#include "Store.h"

#include <stdio.h>
#include <string.h>

#include <string>

// ---- The shared command shape (Hxapi_command.h) ----

CommandScope::CommandScope(const DriverCommand& command) : command_(command)
{
    // The trace line is printed only when three things hold: the entry was not refused, the
    // command has a trace name, and the trace level is above zero. Rows with a null trace name
    // never print here.
    if (!entry_.Refused() && command.traceName != nullptr && gTraceLevel > 0)
        printf("%s called\n", command.traceName);
}

// Only rows built with the link check report the link as down. Rows with the check off (kNoLink)
// always go on to send, whether or not the driver is open.
bool CommandScope::LinkDown() const { return command_.linkCheck && !CIOCtl::IsDriverOpen(); }

// Builds one request from the row's code, the device and the payload, and sends it. The reply then
// becomes the result according to the row's reply shape. Status rows return 1 or 0, Value rows
// return the driver's word, and IntoCaller rows fill the caller's buffer and return 1 or 0.
int SendDriverCommand(const DriverCommand& command, uint32_t device, const void* data,
                      size_t length, void* reply, uint32_t* replied, RequestOutcome* outcome)
{
    // Both outputs are reset before any check, so an early return leaves the caller with 0 bytes
    // replied and the outcome Refused.
    if (replied != nullptr)
        *replied = 0;
    if (outcome != nullptr)
        *outcome = RequestOutcome::Refused;
    _IoctlRequest request{};
    // A payload larger than the request's fixed data area is refused unsent with 0 and is never
    // cut short. For example, the text of a very long concurrency name ends here.
    if (length > sizeof request.data)
        return 0;
    request.code = command.code;
    request.device = device;
    // The cast cannot lose bits, because the length was just bounded by the size of the data area.
    request.inLength = (uint32_t)length;
    if (length > 0)
        memcpy(request.data, data, length);
    uint32_t value = 0;
    // IntoCaller rows let the driver write replyLength bytes straight into the caller's reply, so
    // that buffer must hold at least that many. Value and ValueIfDone rows read one 4-byte word
    // into the local value. Status rows pass no output buffer at all.
    if (command.reply == CommandReply::IntoCaller) {
        request.outLength = command.replyLength;
        request.outBuffer = reply;
    } else if (command.reply != CommandReply::Status) {
        request.outLength = sizeof value;
        request.outBuffer = &value;
    }
    unsigned int copied = 0;
    const RequestOutcome sent = CIOCtl::Request(request, copied);
    const bool done = sent == RequestOutcome::Done;
    if (outcome != nullptr)
        *outcome = sent;
    if (replied != nullptr)
        *replied = copied;
    // A Value row returns the word even when the request failed, which is 0 unless the driver
    // wrote it. A ValueIfDone row returns 0 on any failure. For example, kAddStencil gives 0, not
    // a stale word, when the request was refused.
    switch (command.reply) {
    case CommandReply::Value: return (int)value;
    case CommandReply::ValueIfDone: return done ? (int)value : 0;
    default: return done ? 1 : 0;
    }
}

// The order is fixed: refusal, then link, then device check, then send. The device is validated
// only once the link is known to be up. A refused call leaves the reply untouched.
int RunCommand(const DriverCommand& command, uint32_t device, const void* data, size_t length,
               void* reply)
{
    CommandScope scope(command);
    if (scope.Refused())
        return 0;
    if (scope.LinkDown()) {
        // Only kZero rows clear the caller's variable while the link is down. For example,
        // HxApiGetMaxX then reads 0 and returns 0. HxApiGetRotate (kKeep) returns 0 and leaves its
        // variable as it was.
        if (reply != nullptr && command.linkDown == LinkDownVariable::Zeroed)
            memset(reply, 0, command.replyLength);
        return 0;
    }
    // Only kValidate rows check the device. All other rows pass any handle, including 0, straight
    // to the driver.
    if (command.validateDevice && !HxApiValidateDevice(device))
        return 0;
    return SendDriverCommand(command, device, data, length, reply);
}

// Only the row's code is used. The link, device, reply and length columns play no part, so callers
// do their own scope and link checks first.
bool SendRecord(const DriverCommand& command, const _HxVEXOReg& record)
{
    return CIOCtl::IoControl(command.code, const_cast<_HxVEXOReg*>(&record), 1);
}

// ---- The driver commands ----
//
// The shape of every plain command is one row below; the members that depart
// from it (backlight, stop, byte-by-byte sending, concurrency text,
// settings-change records) are written out after the table.

namespace {

// clang-format off
//                                       trace name                          code      link     device     reply        len  link down
constexpr DriverCommand kReenumerate          {"HxApiReenumerate",               0x1B25A4, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kCustomCalibration    {"HxApiCustomCalibration",         0x1B2590, kLink,   kAny,      kStatus,      0, kKeep};
// With no trace name, CommandScope prints nothing. HxApiForceUSBRedetect prints its own lines
// instead.
constexpr DriverCommand kForceUSBRedetect     {nullptr,                          0x1C2590, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kGetUSBDeviceAddress  {nullptr,                          0x1C2580, kLink,   kAny,      kValue,       4, kKeep};
constexpr DriverCommand kGenerateEvent        {nullptr,                          0x1C254C, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kEnableZIgnore        {"HxApiEnableZIgnore",             0x1B2588, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kMousePortEnable      {"HxApiMousePortInterfaceEnable",  0x1B2454, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kSetStencilPos        {nullptr,                          0x1B251C, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kSetStencilInverted   {nullptr,                          0x1B2584, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kRemoveStencils       {nullptr,                          0x1B2518, kLink,   kAny,      kStatus,      0, kKeep};
// ValueIfDone: the stencil word comes back only for a completed request, and 0 otherwise.
constexpr DriverCommand kAddStencil           {nullptr,                          0x1B2514, kLink,   kAny,      kValueIfDone, 4, kKeep};
constexpr DriverCommand kEnableStencils       {nullptr,                          0x1B2510, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kPostPacketBytes      {nullptr,                          0x1B250C, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kGetMorphState        {nullptr,                          0x1B2508, kLink,   kAny,      kInto,        4, kZero};
constexpr DriverCommand kSetMorphState        {nullptr,                          0x1B2504, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kRecordMousePosition  {nullptr,                          0x1B24E0, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kGetDrawState         {nullptr,                          0x1B2500, kLink,   kAny,      kInto,        4, kZero};
constexpr DriverCommand kSetDrawState         {nullptr,                          0x1B24E4, kLink,   kAny,      kStatus,      0, kKeep};
// kNoLink: sent even when the driver is not open, so the result comes from the request itself.
constexpr DriverCommand kPutMem               {"HxApiPutMem",                    0x1B24D0, kNoLink, kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kGetIProduct          {"HxApiGetIProduct",               0x1B24CC, kLink,   kAny,      kInto,        4, kZero};
constexpr DriverCommand kSendUnloadMessage    {"HxApiSendUnloadMessage",         0x1B24C8, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kGetMaxY              {"HxApiGetMaxY",                   0x1B24C4, kLink,   kAny,      kInto,        4, kZero};
constexpr DriverCommand kGetMaxX              {"HxApiGetMaxX",                   0x1B24C0, kLink,   kAny,      kInto,        4, kZero};
constexpr DriverCommand kSetScreenSaverMode   {"HxApiSetScreenSaverMode",        0x1B24B8, kLink,   kAny,      kStatus,      0, kKeep};
// kNoLink, so HxApiZQFBacklight sends to the daemon without a link check of its own.
constexpr DriverCommand kZQFBacklight         {"HxApiZQFBacklight",              0x1B24D4, kNoLink, kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kSetVirtualDesktop    {"HxApiSetVirtualDesktopMetrics",  0x1B24B4, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kUnregisterKeyboard   {"HxApiUnregisterKeyboard",        0x1B24A4, kNoLink, kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kIsTouchingKeyboard   {"HxApiIsTouchingKeyboard",        0x1B24A0, kNoLink, kAny,      kValue,       4, kKeep};
constexpr DriverCommand kRegisterKeyboard     {"HxApiRegisterKeyboard",          0x1B249C, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kSetDefaultDesktop    {nullptr,                          0x1B259C, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kSetOneHitMode        {"HxApiSetEventSelectorOneHitMode",0x1B248C, kLink,   kAny,      kStatus,      0, kKeep};
// kInto with kKeep: a link-down call returns 0 and leaves the caller's mode variable unchanged,
// unlike the kZero getters above.
constexpr DriverCommand kGetOneHitMode        {"HxApiGetEventSelectorOneHitMode",0x1B2488, kLink,   kAny,      kInto,        4, kKeep};
constexpr DriverCommand kIgnoreToolbars       {"HxApiIgnoreToolbars",            0x1B247C, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kStopDriver           {"HxApiStopDriver",                0x1C2560, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kGetRotate            {"HxApiGetRotate",                 0x1B2470, kLink,   kAny,      kInto,        4, kKeep};
constexpr DriverCommand kGetADY               {"HxApiGetADY",                    0x1B245C, kLink,   kAny,      kInto,        4, kKeep};
constexpr DriverCommand kGetADX               {"HxApiGetADX",                    0x1B2458, kLink,   kAny,      kInto,        4, kKeep};
constexpr DriverCommand kReloadNoApply        {"HxApiReloadNoApply",             0x1B2434, kNoLink, kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kReinit               {"HxApiReinit",                    0x1B244C, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kSetVEXOMode          {"HxApiSetVEXOMode",               0x1B2594, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kSetSelectorState     {"HxApiSetEventSelectorState",     0x1B2444, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kGetSelectorState     {"HxApiGetEventSelectorState",     0x1B2440, kLink,   kAny,      kInto,        4, kKeep};
constexpr DriverCommand kResetErrorCounts     {"HxApiResetErrorCounts",          0x1B2428, kLink,   kAny,      kStatus,      0, kKeep};
// The reply is 16 bytes written straight into the caller's buffer, so that buffer must hold 16
// bytes.
constexpr DriverCommand kGetDriverVersion     {"HxApiGetDriverVersion",          0x1B2400, kLink,   kAny,      kInto,       16, kKeep};
constexpr DriverCommand kGetNonPagedHWM       {"HxApiGetNonPagedHWM",            0x1B2420, kLink,   kAny,      kInto,        4, kZero};
constexpr DriverCommand kGetPagedHWM          {"HxApiGetPagedHWM",               0x1B241C, kLink,   kAny,      kInto,        4, kZero};
constexpr DriverCommand kGetNonPagedAlloc     {"HxApiGetNonPagedAllocation",     0x1B2418, kLink,   kAny,      kInto,        4, kZero};
constexpr DriverCommand kGetPagedAlloc        {"HxApiGetPagedAllocation",        0x1B2414, kLink,   kAny,      kInto,        4, kZero};
constexpr DriverCommand kPlayVEXOSound        {"HXAPIPlayVEXOSound",             0x1B2564, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kPostPointerData      {"HxApiPostPointerData",           0x1B25C4, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kInjectPlayback       {"HxApiInjectPlayback",            0x1B2580, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kSendData             {"HxApiSendData",                  0x1B2460, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kPostIPConnection     {nullptr,                          0x1B2540, kLink,   kAny,      kStatus,      0, kKeep};
// kValidate: RunCommand refuses an invalid handle with 0, but only after the link check.
constexpr DriverCommand kHIDParseEnable       {"HxApiHIDParseEnable",            0x1B25A0, kLink,   kValidate, kStatus,      0, kKeep};
constexpr DriverCommand kRawDataMode          {"HxApiRawDataMode",               0x1B24AC, kLink,   kValidate, kStatus,      0, kKeep};
// kValue under kNoLink: the daemon's word is returned as the result, even when the request failed.
constexpr DriverCommand kProgramConcurrency   {"HxApiProgramConcurrency",        0x1B258C, kNoLink, kAny,      kValue,       4, kKeep};
// clang-format on

}  // namespace

int HxApiReenumerate(void) { return RunBare(kReenumerate); }
// A negative value travels as its unsigned word. For example, -1 is sent as 0xFFFFFFFF.
int HxApiCustomCalibration(uint8_t device, int value) { return RunWords(kCustomCalibration, device, {(uint32_t)value}); }
// Two lines at every trace level: one before the lock, one once the link is
// known to be up.
bool HxApiForceUSBRedetect(void)
{
    // This line comes before the scope, so it is printed even when the call is then refused or the
    // link is down.
    fputs("1\n", stdout);
    CommandScope scope(kForceUSBRedetect);
    if (scope.Refused())
        return false;
    if (scope.LinkDown())
        return false;
    fputs("ForceUSBRedetect\n", stdout);
    // Only a status of exactly 1 counts as success.
    return SendDriverCommand(kForceUSBRedetect, 0, nullptr, 0) == 1;
}

int HxApiGetUSBDeviceAddress(uint8_t device) { return RunBare(kGetUSBDeviceAddress, device); }
int HxApiGenerateEvent(uint32_t first, uint32_t second) { return RunWords(kGenerateEvent, 0, {first, second}); }
int HxApiEnableZIgnore(uint32_t value) { return RunWords(kEnableZIgnore, 0, {value}); }

// Only the low byte of enable travels: 0 switches the driver's own pointer
// output off, anything else on.
int HxApiMousePortInterfaceEnable(int enable)
{
    // The cast keeps the low 8 bits. For example, 256 becomes byte 0 and switches the output off,
    // while 257 switches it on.
    const unsigned char byte = (unsigned char)enable;
    CommandScope scope(kMousePortEnable);
    if (scope.Refused())
        return 0;
    // The driver's whole pointer output: the caller's word on every device's.
    SupersedeKeptSwitches(CleanUpSwitch::PointerOutputOn, kEveryDevice);
    // The kept switches are superseded before this check, so a call made while the link is down
    // still replaces them, even though nothing is sent.
    if (scope.LinkDown())
        return 0;
    // The payload is that single byte, not a full word.
    return SendDriverCommand(kMousePortEnable, 0, &byte, 1);
}

// Five words plus a trailing zero make six words, 24 bytes of payload.
int HxApiSetStencilPos(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) { return RunWords(kSetStencilPos, 0, {a, b, c, d, e, 0}); }
int HxApiSetStencilInverted(uint32_t value) { return RunWords(kSetStencilInverted, 0, {value}); }
int HxApiRemoveStencils(void) { return RunBare(kRemoveStencils); }
int HxApiAddStencil(void) { return RunBare(kAddStencil); }
int HxApiEnableStencils(uint32_t value) { return RunWords(kEnableStencils, 0, {value}); }
int HxApiPostPacketBytes(uint8_t device, const unsigned char* bytes, uint32_t count) { return RunCommand(kPostPacketBytes, device, bytes, count); }
int HxApiGetMorphState(uint32_t* state) { return RunBare(kGetMorphState, 0, state); }
// The state is followed by three zero words, 16 bytes in all, as with the other set-state and
// record calls below.
int HxApiSetMorphState(uint32_t state) { return RunWords(kSetMorphState, 0, {state, 0, 0, 0}); }
int HxApiRecordMousePosition(uint32_t first, uint32_t second) { return RunWords(kRecordMousePosition, 0, {first, second, 0, 0}); }
int HxApiGetDrawState(uint32_t* state) { return RunBare(kGetDrawState, 0, state); }
int HxApiSetDrawState(uint32_t state) { return RunWords(kSetDrawState, 0, {state, 0, 0, 0}); }
// The byte value is widened to a full word after the address.
int HxApiPutMem(uint32_t address, uint8_t value) { return RunWords(kPutMem, 0, {address, value}); }

// The daemon answers 0xFFFFFFFF for a device it cannot name.
int HxApiGetIProduct(uint8_t device, uint32_t* product)
{
    // If the call is refused, the variable keeps what the caller put in it, and the check below
    // reads that value. With the link down, kZero writes 0, so the 0xFFFFFFFF case cannot arise.
    const int done = RunBare(kGetIProduct, device, product);
    return *product == 0xFFFFFFFFu ? 0 : done;
}

int HxApiSendUnloadMessage(void) { return RunBare(kSendUnloadMessage); }
int HxApiGetMaxY(uint8_t device, uint32_t* value) { return RunBare(kGetMaxY, device, value); }
int HxApiGetMaxX(uint8_t device, uint32_t* value) { return RunBare(kGetMaxX, device, value); }
int HxApiSetScreenSaverMode(uint32_t mode) { return RunWords(kSetScreenSaverMode, 0, {mode}); }

// The mouse-port interface follows the backlight, and switching it on also
// wakes the screen. A state equal to the last one sent is not sent again;
// the state is remembered only once the daemon took it, so a call after a
// failure (link down, refused) is sent again.
int HxApiZQFBacklight(int on)
{
    // Starts false, so a first call with on = 0 returns 1 unsent. It also skips the mouse-port and
    // screen-saver calls.
    static bool svState = false;
    CommandScope scope(kZQFBacklight);
    if (scope.Refused())
        return 0;
    const bool wanted = on != 0;
    // An unchanged state returns 1 without sending, and touches neither the mouse port nor the
    // screen saver.
    if (wanted == svState)
        return 1;
    const Words words{(uint32_t)on};
    // The row is kNoLink, so the backlight word is sent even while the driver is closed. Only
    // status 1 updates the remembered state.
    const int result = SendDriverCommand(kZQFBacklight, 0, words.data(), words.length());
    if (result == 1)
        svState = wanted;
    // Runs whether or not the backlight request succeeded. Its low-byte rule applies, so any
    // nonzero on with a low byte of 0 switches the port off.
    HxApiMousePortInterfaceEnable(on);
    if (wanted)
        HxApiSetScreenSaverMode(0);
    return result;
}

int HxApiSetVirtualDesktopMetrics(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return RunWords(kSetVirtualDesktop, 0, {a, b, c, d}); }
int HxApiUnregisterKeyboard(uint32_t value) { return RunWords(kUnregisterKeyboard, 0, {value}); }
int HxApiIsTouchingKeyboard(void) { return RunBare(kIsTouchingKeyboard); }
int HxApiRegisterKeyboard(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) { return RunWords(kRegisterKeyboard, 0, {a, b, c, d, e}); }
int HxApiSetDefaultDesktopActive(uint32_t active) { return RunWords(kSetDefaultDesktop, 0, {active}); }
int HxApiSetEventSelectorOneHitMode(uint32_t mode) { return RunWords(kSetOneHitMode, 0, {mode}); }
int HxApiGetEventSelectorOneHitMode(uint32_t* mode) { return RunBare(kGetOneHitMode, 0, mode); }
int HxApiIgnoreToolbars(uint32_t value) { return RunWords(kIgnoreToolbars, 0, {value}); }

// The daemon does not answer a stop request, so it is only sent: the engine
// waits for no reply while gStopDriverHack is set.
void HxApiStopDriver(void)
{
    CommandScope scope(kStopDriver);
    if (scope.Refused())
        return;
    if (scope.LinkDown())
        return;
    // The flag is set only around this one send and cleared right after, so no later request is
    // affected.
    gStopDriverHack = true;
    // The daemon gives no answer, so the result is ignored and the caller learns nothing.
    SendDriverCommand(kStopDriver, 0, nullptr, 0);
    gStopDriverHack = false;
}

int HxApiGetRotate(uint8_t device, uint32_t* rotation) { return RunBare(kGetRotate, device, rotation); }
int HxApiGetADY(uint8_t device, uint32_t* value) { return RunBare(kGetADY, device, value); }
int HxApiGetADX(uint8_t device, uint32_t* value) { return RunBare(kGetADX, device, value); }
int HxApiReloadNoApply(void) { return RunBare(kReloadNoApply); }
int HxApiReinit(uint8_t device) { return RunBare(kReinit, device); }
int HxApiSetVEXOMode(int mode) { return RunWords(kSetVEXOMode, 0, {(uint32_t)mode}); }
int HxApiSetEventSelectorState(uint32_t state) { return RunWords(kSetSelectorState, 0, {state}); }
int HxApiGetEventSelectorState(uint32_t* state) { return RunBare(kGetSelectorState, 0, state); }
int HxApiResetErrorCounts(void) { return RunBare(kResetErrorCounts); }
// The buffer must hold the 16 bytes the row declares. Nothing here guarantees a terminator within
// them.
int HxApiGetDriverVersion(char* version) { return RunBare(kGetDriverVersion, 0, version); }
int HxApiGetNonPagedHWM(uint32_t* value) { return RunBare(kGetNonPagedHWM, 0, value); }
int HxApiGetPagedHWM(uint32_t* value) { return RunBare(kGetPagedHWM, 0, value); }
int HxApiGetNonPagedAllocation(uint32_t* value) { return RunBare(kGetNonPagedAlloc, 0, value); }
int HxApiGetPagedAllocation(uint32_t* value) { return RunBare(kGetPagedAlloc, 0, value); }

// The path travels in the value field of one settings-change record; a path
// the field cannot hold with its terminator is refused, not cut short.
bool HxApiPlayVEXOSound(uint8_t device, const char* path)
{
    CommandScope scope(kPlayVEXOSound);
    if (scope.Refused())
        return false;
    if (scope.LinkDown())
        return false;
    // The record is zeroed first, so the unit's other bytes and everything after the path's
    // terminator are 0.
    _HxVEXOReg record{};
    const size_t length = strlen(path);
    // A path one character shorter than the field fits with its terminator. A path as long as the
    // field is refused with false.
    if (length >= sizeof record.value)
        return false;
    record.unit = device;
    memcpy(record.value, path, length + 1);
    // The path, including its terminator, goes as one record. The result of SendRecord is the
    // call's result.
    return SendRecord(kPlayVEXOSound, record);
}

// Not awaited by the engine: 1 whenever the link was up.
int HxApiPostPointerData(const _PointerData* record) { return RunCommand(kPostPointerData, 0, record, sizeof *record); }

void HxApiInjectPlayback(uint8_t device, int a, int b, int c, int d)
{
    CommandScope scope(kInjectPlayback);
    if (scope.Refused())
        return;
    if (scope.LinkDown())
        return;
    // A zeroed record leaves the value field's bytes after the four words at 0.
    _HxVEXOReg record{};
    const Words words{(uint32_t)a, (uint32_t)b, (uint32_t)c, (uint32_t)d};
    record.unit = device;
    memcpy(record.value, words.data(), words.length());
    // The outcome is dropped, so the caller cannot tell a refused playback from a sent one.
    SendRecord(kInjectPlayback, record);
}

// Pause 0 sends every byte in one request; any other pause sends one byte
// per request and sleeps that many microseconds after each, which paces slow
// serial controllers. The first refused byte ends the call.
int HxApiSendData(uint8_t device, const unsigned char* bytes, uint32_t count, uint32_t pause)
{
    CommandScope scope(kSendData);
    if (scope.Refused())
        return 0;
    if (scope.LinkDown())
        return 0;
    // One request carries all count bytes. A count larger than the request's data area is refused
    // whole with 0.
    if (pause == 0)
        return SendDriverCommand(kSendData, device, bytes, count);
    // With a nonzero pause and a count of 0, nothing is sent and 1 is returned. For example, count
    // 3 and pause 500 make three one-byte requests and three 500-microsecond sleeps, including one
    // after the last byte.
    for (uint32_t i = 0; i < count; ++i) {
        if (SendDriverCommand(kSendData, device, &bytes[i], 1) != 1)
            return 0;
        OurSleep(pause);
    }
    return 1;
}

// Each name is cut to its first four characters, zero-padded.
int HxApiPostIPConnection(const char* first, const char* second)
{
    // Exactly 8 bytes travel and no terminator is needed. For example, "abcdef" and "xy" give
    // "abcdxy" followed by two zero bytes.
    char data[8] = {};
    strncpy(data, first, 4);
    strncpy(data + 4, second, 4);
    return RunCommand(kPostIPConnection, 0, data, sizeof data);
}


int HxApiHIDParseEnable(uint8_t device, int enable) { return RunWords(kHIDParseEnable, device, {(uint32_t)enable}); }
// Validates the device itself, rather than through RunCommand, so that an invalid handle can be
// reported apart as DeviceNotValid.
SwitchOutcome SwitchRawDataMode(unsigned char device, uint32_t on, SwitchBy by)
{
    CommandScope scope(kRawDataMode);
    if (scope.Refused())
        return SwitchOutcome::NotSent;
    // Only a caller's switch supersedes the kept clean-up switch, and it does so before the link
    // check. Switches made by other paths leave it in place.
    if (by == SwitchBy::Caller)
        SupersedeKeptSwitches(CleanUpSwitch::RawDataModeOff, device);
    if (scope.LinkDown())
        return SwitchOutcome::NotSent;
    if (!HxApiValidateDevice(device))
        return SwitchOutcome::DeviceNotValid;
    const Words words{on};
    RequestOutcome outcome = RequestOutcome::NotSent;
    // The 1 or 0 result is ignored. The request outcome alone decides the SwitchOutcome.
    SendDriverCommand(kRawDataMode, device, words.data(), words.length(), nullptr, nullptr, &outcome);
    return SwitchOutcomeOf(outcome);
}

int HxApiRawDataMode(uint8_t device, int on)
{
    // Every outcome but Done, including DeviceNotValid and NotSent, becomes 0.
    return SwitchRawDataMode(device, (uint32_t)on, SwitchBy::Caller) == SwitchOutcome::Done ? 1 : 0;
}

// The daemon reads the text "name|Y|N|Y": one Y or N per switch.
int HxApiProgramConcurrency(const char* name, int first, int second, int third)
{
    // The refusal and active checks run here, before the text is built. RunCommand then takes the
    // scope and prints the trace line.
    if (ApiCallRefused() || !HxApiIsApiActive())
        return 0;
    // For example, "app" with 1, 0, 5 gives "app|Y|N|Y". It is sent as 10 bytes with the
    // terminator.
    std::string text(name);
    for (int flag : {first, second, third})
        text += flag != 0 ? "|Y" : "|N";
    // The terminator travels with the text. A text larger than the request's data area is refused
    // unsent with 0.
    return RunCommand(kProgramConcurrency, 0, text.c_str(), text.size() + 1);
}
