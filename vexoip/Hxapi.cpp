// The HxApi entry points. Each family keeps its functions in its own
// section below; the families share the API lock and the trace switches.
#include "Hxapi.h"
#include "Hxapi_internal.h"
#include "IOCtl.h"
#include "ReadData.h"
#include "Store.h"
#include "settings2.h"

#include "Common.h"
#include "strings.h"

#include <ace/Init_ACE.h>

#include <stdio.h>
#include <string.h>

#include <initializer_list>
#include <memory>
#include <string>

// ==== Lock and trace ========================================================

// Usable even before the static initialiser below runs: a component's own
// static initialiser that reaches the lock early finds a recursive mutex.
CRITICAL_SECTION HxApiCriticalSection = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
std::atomic<int> gTraceLevel(0);
std::atomic<int> detailtrace(0);

static int MakeApiLock()
{
    InitializeCriticalSection(&HxApiCriticalSection);
    // Counted per thread so that String::OnIdle can tell a nested call.
    TrackCriticalSectionDepth(&HxApiCriticalSection);
    return 1;
}
[[maybe_unused]] static int theApiLockMade = MakeApiLock();

HxApiCriticalSectionManager::~HxApiCriticalSectionManager() { DeleteCriticalSection(&HxApiCriticalSection); }

// Defined right after the lock is made, so its destructor is registered for
// exit right after that.
HxApiCriticalSectionManager csm;

int HxApiLockDepth() { return TrackedCriticalSectionDepth(); }

void HxApiSetApiTraceLevel(int level)
{
    HxApiLock lock;
    if (gTraceLevel > 0)
        fputs("HxApiSetApiTraceLevel called\n", stdout);
    gTraceLevel = level;
}

bool HxApiGetDetailTrace(void) { return detailtrace != 0; }

// ==== Lifecycle and API-wide state ==========================================
//
// Built before main, after the API lock above, in this order: the scale
// rectangles, then the last-error text (the disabled-device set belongs to
// the request engine). None of them touches a file, a thread or the daemon.

HxCArray<StlRect, StlRect&> theScaleRects;
String gLastError;

// The settings file was present and valid at the last HxApiInit.
static bool healthy = false;
int gInstalling = 0;
bool gShowBootLoaders = false;

// The library's build and interface version.
static const char VERSION[] = "05.01.1417";
static const char kComPortNames[] = "COM1\nCOM2\nCOM3\nCOM4\nCOM5\nCOM6\nCOM7\nCOM8\nCOM9";
static const char kDefaultSettingsPath[] = "/opt/hxvexolx/";
static unsigned long gTerminatePauseMicroseconds = 100000;

void SetTerminatePauseForTest(unsigned long microseconds)
{
    gTerminatePauseMicroseconds = microseconds;
}

static void Trace(const char* line)
{
    if (gTraceLevel > 0)
        fputs(line, stdout);
}

int HxApiInit(const char* settingsFolder)
{
    // Loading the settings takes the API lock, which a caller waiting for a
    // reply only the reactor thread delivers may hold.
    if (InsideDataCallback())
        return 0;
    healthy = false;
    Trace("HxApiInit - called\n");
    String::Init();
    ACE::init();
    if (settingsFolder != nullptr)
        Settings::SetSettingPath(std::string(settingsFolder));
    int ignored = 0;
    HxApiGetSettingDWORD(0, "fakereadtoinitsettings", &ignored);  // first read loads the file
    healthy = Settings::Healthy();
    int value = 0;
    int result = HxApiGetSettingDWORD(0, "detailtrace", &value);
    detailtrace = result ? value : 0;
    return result;
}

int HxApiInitEx(const char* settingsFolder)
{
    if (InsideDataCallback())
        return 0;
    HxApiInit(settingsFolder);
    if (healthy)
        return 1;
    fputs("HxApiInitEx - !healthy\n", stdout);
    return 0;
}

int HxApiOpen(void)
{
    if (InsideDataCallback())
        return 0;
    if (HxApiIsApiActive())
        return 1;
    Trace("HxApiOpen - called\n");
    HxApiLock lock;
    if (!healthy) {
        fputs("HxApiOpen - !healthy\n", stdout);
        return 0;
    }
    CIOCtl::OpenDriver();
    if (CIOCtl::IsDriverOpen()) {
        Trace("HxApiOpen - OK\n");
        return 1;
    }
    Trace("HxApiOpen - *** Failed ***\n");
    return 0;
}

void HxApiClose(void)
{
    Trace("HxApiClose called\n");
    // Closing waits for the reactor thread's end: never from that thread.
    if (InsideDataCallback())
        return;
    HxApiLock lock;
    CIOCtl::CloseDriver();
    Trace("HxApiTerminate - Complete\n");
}

void HxApiTerminate(void)
{
    if (InsideDataCallback())
        return;
    HxApiLock lock;
    Trace("HxApiTerminate called\n");
    String::OnIdle();
    OurSleep(gTerminatePauseMicroseconds);
    // A reactor thread whose close wait expired still runs ACE code.
    if (!CIOCtl::IsReactorThreadAlive())
        ACE::fini();
}

int HxApiIsApiActive(void)
{
    if (InsideDataCallback())
        return 0;
    HxApiLock lock;
    Trace("HxApiIsApiActive called\n");
    int active = CIOCtl::IsDriverOpen() ? 1 : 0;
    if (gTraceLevel > 0)
        OutputDebugStringWithInt((char*)"HxApiIsApiActive - returns 0x%x\n", active);
    return active;
}

int HxApiFlushPendingRequests(void)
{
    if (InsideDataCallback())
        return 0;
    HxApiLock lock;
    Trace("HxApiFlushPendingRequests called\n");
    if (!CIOCtl::IsDriverOpen())
        return 0;
    CIOCtl::FlushPendingRequests();
    return 1;
}

void HxApiSetInstalling(void) { gInstalling = 1; }
int HxApiGetShowBootLoaders(void) { return gShowBootLoaders; }
void HxApiSetShowBootLoaders(int show) { gShowBootLoaders = show != 0; }
int HxApiIsDriverConnected(void) { return CIOCtl::IsDriverOpen() ? 1 : 0; }

int HxApiSettingsCacheDirty(void)
{
    if (InsideDataCallback())
        return 0;
    HxApiLock lock;
    Trace("HxApiSettingsCacheDirty called\n");
    return CStoreData::theData.m_Size != 0;
}

static int CopyVersion(char* buffer)
{
    if (InsideDataCallback())
        return 0;
    HxApiLock lock;
    memcpy(buffer, VERSION, sizeof VERSION);
    return 1;
}

int HxApiGetDriverBuild(char* buffer) { return CopyVersion(buffer); }
int HxApiGetApiVersion(char* buffer) { return CopyVersion(buffer); }

int HxApiGetComPortNames(char* buffer, int length)
{
    if (InsideDataCallback())
        return 0;
    HxApiLock lock;
    Trace("HxApiGetComPortNames called\n");
    if (length >= (int)sizeof kComPortNames)
        memcpy(buffer, kComPortNames, sizeof kComPortNames);
    return 1;
}

void HxApiDefaultSettingsPath(char* buffer, unsigned int length)
{
    if (length > sizeof kDefaultSettingsPath - 1)
        memcpy(buffer, kDefaultSettingsPath, sizeof kDefaultSettingsPath);
}

char* HxApiGetLastError(char* buffer, int length)
{
    // A negative length would make the bounded copy unbounded.
    if (length > 0)
        strncpy(buffer, (const char*)gLastError, (size_t)length);
    return buffer;
}

void HxApiFirstTimeMouseSettings(void) {}
void Reboot(void) {}

// This platform is none of these systems.
int IsNTRunning(void) { return 0; }
int IsW98Running(void) { return 0; }
int IsW95Running(void) { return 0; }
int IsW2KRunning(void) { return 0; }
int IsVistaRunning(void) { return 0; }
int IsWin7Running(void) { return 0; }
int IsW2008Running(void) { return 0; }
int IsWin8Running(void) { return 0; }
int IsWDMRunning(void) { return 0; }
int IsWindows64Bit(void) { return 0; }
int IsXPRunning(void) { return CStore::IsXPRunning() ? 1 : 0; }
int IsNT4Running(void) { return CStore::IsNT4Running() ? 1 : 0; }

void _W2T(char* narrow, const wchar_t* wide)
{
    do {
        *narrow = (char)(*wide & 0xFF);
        ++wide;
    } while (*narrow++ != 0);
}

void _T2W(wchar_t* wide, const char* narrow)
{
    do {
        *wide = (wchar_t)(signed char)*narrow;  // sign-extended
        ++wide;
    } while (*narrow++ != 0);
}

// ==== Driver commands =======================================================
//
// Most commands share one shape: take the API lock, print the entry trace,
// give up when the link is down, send one request built in a zeroed record
// and hand back the daemon's status or one value from its reply. The shape
// of every such command is one row below; the members that depart from it
// (backlight, stop, byte-by-byte sending, concurrency text, settings-change
// records) are written out after the table.

namespace {

// What a command hands back.
enum class CommandReply {
    Status,       // the daemon's status: 1 done, else 0
    IntoCaller,   // status; replyLength reply bytes copied into the caller's buffer
    Value,        // the 32-bit reply value (0 when none came), whatever the status
    ValueIfDone,  // the reply value when the status was 1, else 0
};

// What a getter does to the caller's variable when the link is down.
enum class LinkDownVariable { Untouched, Zeroed };

struct DriverCommand {
    const char* traceName;  // entry trace "<name> called\n"; null: none
    uint32_t code;
    bool linkCheck;         // false: only the engine's own check applies
    bool validateDevice;    // HxApiValidateDevice after the link check
    CommandReply reply;
    uint32_t replyLength;   // bytes wanted by IntoCaller
    LinkDownVariable linkDown;
};

constexpr bool kLink = true, kNoLink = false;
constexpr bool kValidate = true, kAny = false;
constexpr auto kStatus = CommandReply::Status;
constexpr auto kInto = CommandReply::IntoCaller;
constexpr auto kValue = CommandReply::Value;
constexpr auto kValueIfDone = CommandReply::ValueIfDone;
constexpr auto kKeep = LinkDownVariable::Untouched;
constexpr auto kZero = LinkDownVariable::Zeroed;

// clang-format off
//                                       trace name                          code      link     device     reply        len  link down
constexpr DriverCommand kReenumerate          {"HxApiReenumerate",               0x1B25A4, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kCustomCalibration    {"HxApiCustomCalibration",         0x1B2590, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kForceUSBRedetect     {nullptr,                          0x1C2590, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kGetUSBDeviceAddress  {nullptr,                          0x1C2580, kLink,   kAny,      kValue,       4, kKeep};
constexpr DriverCommand kGenerateEvent        {nullptr,                          0x1C254C, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kEnableZIgnore        {"HxApiEnableZIgnore",             0x1B2588, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kMousePortEnable      {"HxApiMousePortInterfaceEnable",  0x1B2454, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kSetStencilPos        {nullptr,                          0x1B251C, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kSetStencilInverted   {nullptr,                          0x1B2584, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kRemoveStencils       {nullptr,                          0x1B2518, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kAddStencil           {nullptr,                          0x1B2514, kLink,   kAny,      kValueIfDone, 4, kKeep};
constexpr DriverCommand kEnableStencils       {nullptr,                          0x1B2510, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kPostPacketBytes      {nullptr,                          0x1B250C, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kGetMorphState        {nullptr,                          0x1B2508, kLink,   kAny,      kInto,        4, kZero};
constexpr DriverCommand kSetMorphState        {nullptr,                          0x1B2504, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kRecordMousePosition  {nullptr,                          0x1B24E0, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kGetDrawState         {nullptr,                          0x1B2500, kLink,   kAny,      kInto,        4, kZero};
constexpr DriverCommand kSetDrawState         {nullptr,                          0x1B24E4, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kPutMem               {"HxApiPutMem",                    0x1B24D0, kNoLink, kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kGetIProduct          {"HxApiGetIProduct",               0x1B24CC, kLink,   kAny,      kInto,        4, kZero};
constexpr DriverCommand kSendUnloadMessage    {"HxApiSendUnloadMessage",         0x1B24C8, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kGetMaxY              {"HxApiGetMaxY",                   0x1B24C4, kLink,   kAny,      kInto,        4, kZero};
constexpr DriverCommand kGetMaxX              {"HxApiGetMaxX",                   0x1B24C0, kLink,   kAny,      kInto,        4, kZero};
constexpr DriverCommand kSetScreenSaverMode   {"HxApiSetScreenSaverMode",        0x1B24B8, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kZQFBacklight         {"HxApiZQFBacklight",              0x1B24D4, kNoLink, kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kSetVirtualDesktop    {"HxApiSetVirtualDesktopMetrics",  0x1B24B4, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kUnregisterKeyboard   {"HxApiUnregisterKeyboard",        0x1B24A4, kNoLink, kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kIsTouchingKeyboard   {"HxApiIsTouchingKeyboard",        0x1B24A0, kNoLink, kAny,      kValue,       4, kKeep};
constexpr DriverCommand kRegisterKeyboard     {"HxApiRegisterKeyboard",          0x1B249C, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kSetDefaultDesktop    {nullptr,                          0x1B259C, kLink,   kAny,      kStatus,      0, kKeep};
constexpr DriverCommand kSetOneHitMode        {"HxApiSetEventSelectorOneHitMode",0x1B248C, kLink,   kAny,      kStatus,      0, kKeep};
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
constexpr DriverCommand kHIDParseEnable       {"HxApiHIDParseEnable",            0x1B25A0, kLink,   kValidate, kStatus,      0, kKeep};
constexpr DriverCommand kRawDataMode          {"HxApiRawDataMode",               0x1B24AC, kLink,   kValidate, kStatus,      0, kKeep};
constexpr DriverCommand kProgramConcurrency   {"HxApiProgramConcurrency",        0x1B258C, kNoLink, kAny,      kValue,       4, kKeep};
// clang-format on

// Commands must not run on the reactor thread (inside a data callback): an
// awaited request would wait for a reply only that thread delivers, and the
// API lock may be held by a caller waiting for exactly that reply.
bool OnReactorThread()
{
    return CIOCtl::OnReactorThread();
}

// The API lock for a command's whole body, with its entry trace.
class CommandScope {
public:
    explicit CommandScope(const DriverCommand& command) : command_(command)
    {
        if (command.traceName != nullptr && gTraceLevel > 0)
            printf("%s called\n", command.traceName);
    }

    // True when the command must give up without building a request.
    bool LinkDown() const { return command_.linkCheck && !CIOCtl::IsDriverOpen(); }

private:
    HxApiLock lock_;  // taken before the trace line, as every member does
    const DriverCommand& command_;
};

// Sends one request built from a zeroed record and forms the command's
// result. Data longer than the record can carry is refused unsent.
int SendCommand(const DriverCommand& command, uint32_t device, const void* data,
                size_t length, void* reply = nullptr)
{
    _IoctlRequest request{};
    if (length > sizeof request.data)
        return 0;
    request.code = command.code;
    request.device = device;
    request.inLength = (uint32_t)length;
    if (length > 0)
        memcpy(request.data, data, length);
    uint32_t value = 0;
    if (command.reply == CommandReply::IntoCaller) {
        request.outLength = command.replyLength;
        request.outBuffer = reply;
    } else if (command.reply != CommandReply::Status) {
        request.outLength = sizeof value;
        request.outBuffer = &value;
    }
    const bool done = CIOCtl::IoControl(request, dummy);
    switch (command.reply) {
    case CommandReply::Value: return (int)value;
    case CommandReply::ValueIfDone: return done ? (int)value : 0;
    default: return done ? 1 : 0;
    }
}

// The common shape: lock, trace, link check, device check, one request.
int RunCommand(const DriverCommand& command, uint32_t device, const void* data,
               size_t length, void* reply = nullptr)
{
    if (OnReactorThread())
        return 0;
    CommandScope scope(command);
    if (scope.LinkDown()) {
        if (reply != nullptr && command.linkDown == LinkDownVariable::Zeroed)
            memset(reply, 0, command.replyLength);
        return 0;
    }
    if (command.validateDevice && !HxApiValidateDevice(device))
        return 0;
    return SendCommand(command, device, data, length, reply);
}

// Request data made of 32-bit little-endian words; no command sends more
// than six.
class Words {
public:
    Words(std::initializer_list<uint32_t> words)
    {
        for (uint32_t word : words) {
            if (length_ == sizeof bytes_)
                break;
            for (int shift = 0; shift < 32; shift += 8)
                bytes_[length_++] = (unsigned char)(word >> shift);
        }
    }
    const unsigned char* data() const { return bytes_; }
    uint32_t length() const { return length_; }

private:
    unsigned char bytes_[6 * 4] = {};
    uint32_t length_ = 0;
};

int RunWords(const DriverCommand& command, uint32_t device, const Words& words,
             void* reply = nullptr)
{
    return RunCommand(command, device, words.data(), words.length(), reply);
}

int RunBare(const DriverCommand& command, uint32_t device = 0, void* reply = nullptr)
{
    return RunCommand(command, device, nullptr, 0, reply);
}

// A settings-change record carrying a command's data instead of a setting.
bool SendRecord(const DriverCommand& command, const _HxVEXOReg& record)
{
    return CIOCtl::IoControl(command.code, const_cast<_HxVEXOReg*>(&record), 1);
}

}  // namespace

int HxApiReenumerate(void) { return RunBare(kReenumerate); }
int HxApiCustomCalibration(uint8_t device, int value) { return RunWords(kCustomCalibration, device, {(uint32_t)value}); }
// Two lines at every trace level: one before the lock, one once the link is
// known to be up.
bool HxApiForceUSBRedetect(void)
{
    fputs("1\n", stdout);
    if (OnReactorThread())
        return false;
    CommandScope scope(kForceUSBRedetect);
    if (scope.LinkDown())
        return false;
    fputs("ForceUSBRedetect\n", stdout);
    return SendCommand(kForceUSBRedetect, 0, nullptr, 0) == 1;
}

int HxApiGetUSBDeviceAddress(uint8_t device) { return RunBare(kGetUSBDeviceAddress, device); }
int HxApiGenerateEvent(uint32_t first, uint32_t second) { return RunWords(kGenerateEvent, 0, {first, second}); }
int HxApiEnableZIgnore(uint32_t value) { return RunWords(kEnableZIgnore, 0, {value}); }

// Only the low byte of enable travels: 0 switches the driver's own pointer
// output off, anything else on.
int HxApiMousePortInterfaceEnable(int enable)
{
    const unsigned char byte = (unsigned char)enable;
    return RunCommand(kMousePortEnable, 0, &byte, 1);
}

int HxApiSetStencilPos(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) { return RunWords(kSetStencilPos, 0, {a, b, c, d, e, 0}); }
int HxApiSetStencilInverted(uint32_t value) { return RunWords(kSetStencilInverted, 0, {value}); }
int HxApiRemoveStencils(void) { return RunBare(kRemoveStencils); }
int HxApiAddStencil(void) { return RunBare(kAddStencil); }
int HxApiEnableStencils(uint32_t value) { return RunWords(kEnableStencils, 0, {value}); }
int HxApiPostPacketBytes(uint8_t device, const unsigned char* bytes, uint32_t count) { return RunCommand(kPostPacketBytes, device, bytes, count); }
int HxApiGetMorphState(uint32_t* state) { return RunBare(kGetMorphState, 0, state); }
int HxApiSetMorphState(uint32_t state) { return RunWords(kSetMorphState, 0, {state, 0, 0, 0}); }
int HxApiRecordMousePosition(uint32_t first, uint32_t second) { return RunWords(kRecordMousePosition, 0, {first, second, 0, 0}); }
int HxApiGetDrawState(uint32_t* state) { return RunBare(kGetDrawState, 0, state); }
int HxApiSetDrawState(uint32_t state) { return RunWords(kSetDrawState, 0, {state, 0, 0, 0}); }
int HxApiPutMem(uint32_t address, uint8_t value) { return RunWords(kPutMem, 0, {address, value}); }

// The daemon answers 0xFFFFFFFF for a device it cannot name.
int HxApiGetIProduct(uint8_t device, uint32_t* product)
{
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
    static bool svState = false;
    if (OnReactorThread())
        return 0;
    CommandScope scope(kZQFBacklight);
    const bool wanted = on != 0;
    if (wanted == svState)
        return 1;
    const Words words{(uint32_t)on};
    const int result = SendCommand(kZQFBacklight, 0, words.data(), words.length());
    if (result == 1)
        svState = wanted;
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
    if (OnReactorThread())
        return;
    CommandScope scope(kStopDriver);
    if (scope.LinkDown())
        return;
    gStopDriverHack = true;
    SendCommand(kStopDriver, 0, nullptr, 0);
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
int HxApiGetDriverVersion(char* version) { return RunBare(kGetDriverVersion, 0, version); }
int HxApiGetNonPagedHWM(uint32_t* value) { return RunBare(kGetNonPagedHWM, 0, value); }
int HxApiGetPagedHWM(uint32_t* value) { return RunBare(kGetPagedHWM, 0, value); }
int HxApiGetNonPagedAllocation(uint32_t* value) { return RunBare(kGetNonPagedAlloc, 0, value); }
int HxApiGetPagedAllocation(uint32_t* value) { return RunBare(kGetPagedAlloc, 0, value); }

// The path travels in the value field of one settings-change record; a path
// the field cannot hold with its terminator is refused, not cut short.
bool HxApiPlayVEXOSound(uint8_t device, const char* path)
{
    if (OnReactorThread())
        return false;
    CommandScope scope(kPlayVEXOSound);
    if (scope.LinkDown())
        return false;
    _HxVEXOReg record{};
    const size_t length = strlen(path);
    if (length >= sizeof record.value)
        return false;
    record.unit = device;
    memcpy(record.value, path, length + 1);
    return SendRecord(kPlayVEXOSound, record);
}

// Not awaited by the engine: 1 whenever the link was up.
int HxApiPostPointerData(const _PointerData* record) { return RunCommand(kPostPointerData, 0, record, sizeof *record); }

void HxApiInjectPlayback(uint8_t device, int a, int b, int c, int d)
{
    if (OnReactorThread())
        return;
    CommandScope scope(kInjectPlayback);
    if (scope.LinkDown())
        return;
    _HxVEXOReg record{};
    const Words words{(uint32_t)a, (uint32_t)b, (uint32_t)c, (uint32_t)d};
    record.unit = device;
    memcpy(record.value, words.data(), words.length());
    SendRecord(kInjectPlayback, record);
}

// Pause 0 sends every byte in one request; any other pause sends one byte
// per request and sleeps that many microseconds after each, which paces slow
// serial controllers. The first refused byte ends the call.
int HxApiSendData(uint8_t device, const unsigned char* bytes, uint32_t count, uint32_t pause)
{
    if (OnReactorThread())
        return 0;
    CommandScope scope(kSendData);
    if (scope.LinkDown())
        return 0;
    if (pause == 0)
        return SendCommand(kSendData, device, bytes, count);
    for (uint32_t i = 0; i < count; ++i) {
        if (SendCommand(kSendData, device, &bytes[i], 1) != 1)
            return 0;
        OurSleep(pause);
    }
    return 1;
}

// Each name is cut to its first four characters, zero-padded.
int HxApiPostIPConnection(const char* first, const char* second)
{
    char data[8] = {};
    strncpy(data, first, 4);
    strncpy(data + 4, second, 4);
    return RunCommand(kPostIPConnection, 0, data, sizeof data);
}


int HxApiHIDParseEnable(uint8_t device, int enable) { return RunWords(kHIDParseEnable, device, {(uint32_t)enable}); }
int HxApiRawDataMode(uint8_t device, int on) { return RunWords(kRawDataMode, device, {(uint32_t)on}); }

// The daemon reads the text "name|Y|N|Y": one Y or N per switch.
int HxApiProgramConcurrency(const char* name, int first, int second, int third)
{
    if (OnReactorThread() || !HxApiIsApiActive())
        return 0;
    std::string text(name);
    for (int flag : {first, second, third})
        text += flag != 0 ? "|Y" : "|N";
    return RunCommand(kProgramConcurrency, 0, text.c_str(), text.size() + 1);
}

// ==== Settings accessors and device validation ==============================

namespace {

// Names and values are printed as they stand, never used as a format.
void TraceText(char const* text)
{
    fputs(text ? text : "", stdout);
}

void TraceEntry(char const* line)
{
    if (gTraceLevel > 0)
        TraceText(line);
}

String DevicePath(int device) { return CStore::GetDeviceParmPath((unsigned char)device); }

String ReadSZ(String const& path, char const* name)
{
    return CStore::Get(HxMachineRoot, path, name, "", 1);
}

unsigned int ReadDWORD(String const& path, char const* name)
{
    return CStore::Get(HxMachineRoot, path, name, 0u, 1);
}

// A string read into a caller's buffer: the value must fit with its
// terminator, otherwise the buffer is left untouched.
bool CopyWhole(String const& value, char* buffer, int length)
{
    if (!buffer || length < 0 || value.GetLength() >= length)
        return false;
    memcpy(buffer, (char const*)value, value.GetLength() + 1);
    return true;
}

// The controller-table reads copy at most length bytes, zero-padded, so a
// value that fills the buffer has no terminator. A negative length or a
// null buffer writes nothing.
bool CopyBounded(String const& value, char* buffer, int length)
{
    if (!buffer || length < 0)
        return false;
    strncpy(buffer, value, (size_t)length);
    return true;
}

String ControllerTableOfDevice(int device)
{
    unsigned int controller = ReadDWORD(DevicePath(device), "Controller Id");
    return CStore::GetControllerTablePath((int)controller);
}

// Inside a data callback the API lock may be held by a caller waiting for a
// reply that only this thread delivers: there the accessors give up at once,
// unless this thread already holds the lock (registration checks a device
// that way after trying the lock).
bool RefusedInsideDataCallback()
{
    return InsideDataCallback() && HxApiLockDepth() == 0;
}

} // namespace

extern "C" int HxApiGetSettingSZ(int device, const char* name, char* buffer, int length)
{
    if (RefusedInsideDataCallback())
        return 0;
    if (gTraceLevel > 0) {
        TraceText("HxApiGetSettingSZ called\n");
        TraceText("HxApiInit - HxApiGetSettingSZ called for -\n");
        TraceText(name);
        TraceText("\n");
    }
    HxApiLock lock;
    String value = ReadSZ(DevicePath(device), name);
    if (!CopyWhole(value, buffer, length))
        return 0;
    if (gTraceLevel > 0) {
        TraceText("HxApiInit - HxApiGetSettingSZ returns -\n");
        TraceText(value);
        TraceText("\n");
    }
    return 1;
}

extern "C" int HxApiReadSerialNumber(int device, char* buffer, int length)
{
    return HxApiGetSettingSZ(device, "EnumeratedSerial#", buffer, length);
}

extern "C" int HxApiGetSettingDWORD(int device, const char* name, int* value)
{
    if (RefusedInsideDataCallback())
        return 0;
    HxApiLock lock;
    TraceEntry("HxApiGetSettingDWORD called\n");
    if (!value)
        return 0;
    *value = (int)ReadDWORD(DevicePath(device), name);
    String::OnIdle();
    return 1;
}

extern "C" int HxApiSetSettingSZ(int device, const char* name, const char* value)
{
    if (RefusedInsideDataCallback())
        return 0;
    HxApiLock lock;
    TraceEntry("HxApiSetSettingSZ called\n");
    return CStore::Set(HxMachineRoot, DevicePath(device), name, value) ? 1 : 0;
}

extern "C" int HxApiSetSettingDWORD(int device, const char* name, int value)
{
    if (RefusedInsideDataCallback())
        return 0;
    HxApiLock lock;
    TraceEntry("HxApiSetSettingDWORD called\n");
    return CStore::Set(HxMachineRoot, DevicePath(device), name, (unsigned int)value) ? 1 : 0;
}

extern "C" int HxApiGetGlobalSettingSZ(const char* name, char* buffer, int length)
{
    if (RefusedInsideDataCallback())
        return 0;
    HxApiLock lock;
    String value = ReadSZ(CStore::GetGlobalParmPath(), name);
    if (!CopyWhole(value, buffer, length))
        return 0;
    String::OnIdle();
    return 1;
}

extern "C" int HxApiGetGlobalSettingDWORD(const char* name, int* value)
{
    if (RefusedInsideDataCallback())
        return 0;
    HxApiLock lock;
    TraceEntry("HxApiGetGlobalSettingDWORD called\n");
    if (!value)
        return 0;
    *value = (int)ReadDWORD(CStore::GetGlobalParmPath(), name);
    String::OnIdle();
    return 1;
}

extern "C" int HxApiSetGlobalSettingSZ(const char* name, const char* value)
{
    if (RefusedInsideDataCallback())
        return 0;
    HxApiLock lock;
    TraceEntry("HxApiSetGlobalSettingSZ called\n");
    return CStore::Set(HxMachineRoot, CStore::GetGlobalParmPath(), name, value) ? 1 : 0;
}

extern "C" int HxApiSetGlobalSettingDWORD(const char* name, int value)
{
    if (RefusedInsideDataCallback())
        return 0;
    HxApiLock lock;
    TraceEntry("HxApiSetGlobalSettingDWORD called\n");
    return CStore::Set(HxMachineRoot, CStore::GetGlobalParmPath(), name, (unsigned int)value) ? 1
                                                                                              : 0;
}

extern "C" int HxApiGetDefaultDWORD(int device, const char* name, int* value)
{
    if (RefusedInsideDataCallback())
        return 0;
    HxApiLock lock;
    TraceEntry("HxApiGetDefaultDWORD called\n");
    if (!value)
        return 0;
    *value = (int)ReadDWORD(ControllerTableOfDevice(device), name);
    return 1;
}

extern "C" int HxApiGetDefaultSZ(int device, const char* name, char* buffer, int length)
{
    if (RefusedInsideDataCallback())
        return 0;
    HxApiLock lock;
    TraceEntry("HxApiGetDefaultSZ called\n");
    String value = ReadSZ(ControllerTableOfDevice(device), name);
    return CopyBounded(value, buffer, length) ? 1 : 0;
}

extern "C" int HxApiGetControllerDWORD(int controller, const char* name, int* value)
{
    if (RefusedInsideDataCallback())
        return 0;
    HxApiLock lock;
    TraceEntry("HxApiGetControllerDWORD called\n");
    if (!value)
        return 0;
    *value = (int)ReadDWORD(CStore::GetControllerTablePath(controller), name);
    return 1;
}

extern "C" int HxApiGetControllerSZ(int controller, const char* name, char* buffer, int length)
{
    if (RefusedInsideDataCallback())
        return 0;
    HxApiLock lock;
    TraceEntry("HxApiGetControllerSZ called\n");
    String value = ReadSZ(CStore::GetControllerTablePath(controller), name);
    return CopyBounded(value, buffer, length) ? 1 : 0;
}

extern "C" void HxApiDeleteRegistryValueCached(int root, const char* path, const char* name)
{
    if (RefusedInsideDataCallback())
        return;
    HxApiLock lock;
    TraceEntry("HxApiDeleteRegistryValueCached called\n");
    CStore::DeleteRegistryValueCached((unsigned int)root, path, name);
}

extern "C" int HxApiRegDeleteBranchCached(int root, const char* path)
{
    if (RefusedInsideDataCallback())
        return 0;
    HxApiLock lock;
    TraceEntry("HxApiRegDeleteBranchCached called\n");
    CStore::RegDeleteBranchCached((unsigned int)root, path);
    return 1;
}

extern "C" void HxApiSetSettingSiliconMotion(const char* path, const char* name, unsigned int value)
{
    if (RefusedInsideDataCallback())
        return;
    // Locked like its neighbours: the store relies on the API lock.
    HxApiLock lock;
    CStore::Set(HxMachineRoot, path, name, value);
}

extern "C" void HxApiEnumAdhocValues(int device, HxAdhocValueCallback callback, void* context)
{
    if (RefusedInsideDataCallback())
        return;
    HxApiLock lock;
    TraceEntry("HxApiEnumAdhocValues called\n");
    if (!callback)
        return;
    String path = DevicePath(device);
    HxCArray<String, String> lines;
    HxSplitString(lines, ReadSZ(path, "Ad Hoc Settings"), String("\r\n"));
    for (int i = 0; i < lines.m_Size; ++i) {
        HxCArray<String, String> pieces;
        HxSplitString(pieces, lines.m_Data[i], String(";"));
        if (pieces.m_Size != 3)
            continue;
        String name = pieces.m_Data[0];
        if (pieces.m_Data[1] == "S") {
            String value = ReadSZ(path, name);
            callback(context, name, value, 0, 1);
        } else {
            callback(context, name, "", ReadDWORD(path, name), 0);
        }
    }
}

extern "C" int HxApiValidateDevice(int device)
{
    if (RefusedInsideDataCallback())
        return 0;
    HxApiLock lock;
    TraceEntry("HxApiValidateDevice called\n");
    String path = DevicePath(device);
    if (ReadSZ(path, "Controller Type").IsEmpty())
        return 0;
    return ReadDWORD(path, "Logically Deleted") == 0 ? 1 : 0;
}

extern "C" int HxApiMousePortInterfaceEnableEx(int device, int enable)
{
    if (InsideDataCallback())
        return 0;
    HxApiLock lock;
    TraceEntry("HxApiMousePortInterfaceEnableEx called\n");
    if (!CIOCtl::IsDriverOpen() || !HxApiValidateDevice(device))
        return 0;
    unsigned char unit = (unsigned char)device;
    _IoctlRequest* request = new _IoctlRequest;
    memset(request, 0, sizeof *request);
    request->code = 0x1B2524;
    request->device = unit;
    request->inLength = 1;
    request->outLength = 0;
    request->data[0] = (unsigned char)enable;
    bool ok = CIOCtl::IoControl(*request, dummy);
    delete request;
    if (!ok)
        return 0;
    DisabledDevicesChange(unit, enable == 0);
    return 1;
}

extern "C" int IsOrvo(void) { return CStore::IsOrvo() ? 1 : 0; }

std::string Settings_GetSettingSZ(const std::string& key, const std::string& defaultValue)
{
    return Settings::GetSettingSZ(key, defaultValue, false);
}

// ==== Applying pending changes ==============================================

namespace {

const uint32_t kCodeApply = 0x1B2434;
const uint32_t kCodeApplyNoMacro = 0x1B2598;
const uint32_t kCodeApplyNoReload = 0x1B2554;
const uint32_t kCodeDriverReloadState = 0x1C2564;

// Sends one request without device or data and waits for its reply; the
// 64 KiB record is kept off the caller's stack. With `reply`, the reply's
// first four bytes land there.
int SendBareRequest(uint32_t code, uint32_t* reply = nullptr)
{
    std::unique_ptr<_IoctlRequest> request(new _IoctlRequest());
    request->code = code;
    if (reply != nullptr) {
        request->outLength = sizeof *reply;
        request->outBuffer = reply;
    }
    return CIOCtl::IoControl(*request, dummy) ? 1 : 0;
}

// The two full applies: the changes, then the daemon's reload request. A
// link opened here for the request is closed again; one whose reactor
// thread already ran (a caller's open, still reconnecting) is left alone.
int ApplyAndReload(const char* entryTrace, uint32_t reloadCode, bool pauseBeforeReload)
{
    if (InsideDataCallback())
        return 0;
    HxApiLock lock;
    TraceEntry(entryTrace);
    if (CStoreData::theData.m_Size == 0) {
        if (gTraceLevel > 0)
            OutputDebugStringWithInt("HxApiApply - returns 0x%x\n", 1);
        return 1;
    }
    CStore::ApplyChanges();
    bool openedHere = false;
    if (!CIOCtl::IsDriverOpen()) {
        openedHere = !CIOCtl::IsReactorThreadAlive();
        HxApiOpen();
    }
    if (pauseBeforeReload)
        OurSleep(100);
    int result = SendBareRequest(reloadCode);
    if (openedHere)
        HxApiClose();
    return result;
}

} // namespace

unsigned gDriverReloadPollLimit = kDriverReloadPollLimit;
unsigned long gDriverReloadPollPauseUs = 100000;

int HxApiApply(void) { return ApplyAndReload("HxApiApply - called\n", kCodeApply, true); }

int HxApiApplyNoMacro(void)
{
    return ApplyAndReload("HxApiApplyNoMacro - called\n", kCodeApplyNoMacro, false);
}

int HxApiApplyNoReload(void)
{
    if (InsideDataCallback())
        return 0;
    HxApiLock lock;
    TraceEntry("HxApiApplyNoReload called\n");
    CStore::ApplyChanges();
    return SendBareRequest(kCodeApplyNoReload);
}

// Polls the daemon every 100 ms until it reports the reload done (0). A
// daemon that never does, or a link that goes down, ends the wait with 0
// instead of polling for ever.
int HxApiWaitForDriverReload(void)
{
    if (InsideDataCallback())
        return 0;
    HxApiLock lock;
    TraceEntry("HxApiWaitForDriverReload called\n");
    if (!CIOCtl::IsDriverOpen())
        return 0;
    uint32_t reloading = 1;
    int result = 0;
    for (unsigned polls = 0; reloading != 0; ++polls) {
        if (polls >= gDriverReloadPollLimit)
            return 0;
        result = SendBareRequest(kCodeDriverReloadState, &reloading);
        if (reloading != 0 && !CIOCtl::IsDriverOpen())
            return 0;
        OurSleep(gDriverReloadPollPauseUs);
    }
    return result;
}
