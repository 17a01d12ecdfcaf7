// The API-entry guard: every public entry point that takes the API lock,
// called from inside a data callback while another thread holds that lock
// waiting for a delayed reply, returns at once with its failure result and
// sends nothing. Each family adds its entry points to the table below.
#include "vexoip/Hxapi.h"
#include "vexoip/Hxapi_internal.h"
#include "vexoip/Commonsocket.h"
#include "vexoip/IOCtl.h"
#include "vexoip/ReadData.h"
#include "store_fixture.h"
#include "vexosim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <pthread.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Upper bound, in milliseconds, on each wait for the daemon, on the poll for the lock holder and
// on the poll for the callback to finish.
constexpr int kWaitMs = 5000;
// Request code that the waiter's HxApiGetMaxX sends. The test asks the daemon to delay that code's
// reply and then waits for that code to arrive.
constexpr uint32_t kCodeGetMaxX = 0x1B24C0;
// The waiting thread's reply is held back until the test releases it, once
// the callback has called every entry point.
constexpr int kReplyHeldMs = 60000;

// One row of the table. The name labels failures through SCOPED_TRACE, call runs the entry point
// once, and refused is the exact value its result must equal.
struct EntryCase {
    const char* name;
    std::function<int()> call;  // the entry point's result (0 for void ones)
    // Most rows expect 0. The lookups that return an index or handle expect -1 instead.
    int refused;                // its failure result
};

// Scratch memory shared by every row that needs a buffer. Rows pass 256 or a smaller length, so no
// row can run past its end.
unsigned char gBuffer[256];
// Out-parameter shared by every row that returns a 32-bit value through a pointer. Its value is
// never checked.
uint32_t gWord;
// Out-parameter shared by the int-pointer rows. Some rows pass it several times in one call.
int gInt;
// Zero-initialised as a global. It is passed where a pointer record is wanted, so the call has
// valid memory even though no real record exists.
_PointerData gRecord;
// Counts calls to NoToken. The test requires it to stay 0, which shows a refused token enumeration
// never calls back.
int gTokensSeen;
_CalStyle gStyle;
// Placeholder handler for the registration row. It is never expected to run, because registration
// is refused.
void NoCallback(unsigned long, _PointerData*) {}
void NoAdhoc(void*, const char*, const char*, unsigned int, int) {}
// Unlike the other placeholders, this one leaves a trace, so a refused HxApiEnumStringTokens that
// still walked "a;b" would be caught.
void NoToken(uint32_t, const char*) { ++gTokensSeen; }

// Wraps a void entry point so it fits the int-returning table. It always yields 0, so for these
// rows only the timing check and the no-request check say anything.
template <typename F>
std::function<int()> Void(F f)
{
    return [f] {
        f();
        return 0;
    };
}

// Builds the table fresh for each test. Outcomes are matched to rows by index, so the order here
// is the order of the results. Rows capture only globals or pointers to globals, so the returned
// lambdas never dangle.
std::vector<EntryCase> LockTakingEntryPoints()
{
    // Typed aliases of the same globals, captured by value into the lambdas that need that pointer
    // type.
    unsigned char* b = gBuffer;
    char* c = reinterpret_cast<char*>(gBuffer);
    uint32_t* w = &gWord;
    int* i = &gInt;
    // A few rows test what was written rather than a return value. HxApiGetDefaultDeviceName puts
    // a 'z' sentinel in the buffer first and reports 1 if the call overwrote it, so 0 means
    // nothing was written. The int() casts turn non-int results into comparable values.
    return {
        // Lifecycle and state queries.
        {"HxApiInit", [] { return HxApiInit(nullptr); }, 0},
        {"HxApiInitEx", [] { return HxApiInitEx(nullptr); }, 0},
        {"HxApiOpen", [] { return HxApiOpen(); }, 0},
        {"HxApiClose", Void([] { HxApiClose(); }), 0},
        {"HxApiTerminate", Void([] { HxApiTerminate(); }), 0},
        {"HxApiIsApiActive", [] { return HxApiIsApiActive(); }, 0},
        {"HxApiFlushPendingRequests", [] { return HxApiFlushPendingRequests(); }, 0},
        {"HxApiSettingsCacheDirty", [] { return HxApiSettingsCacheDirty(); }, 0},
        {"HxApiGetDriverBuild", [c] { return HxApiGetDriverBuild(c); }, 0},
        {"HxApiGetApiVersion", [c] { return HxApiGetApiVersion(c); }, 0},
        {"HxApiGetComPortNames", [c] { return HxApiGetComPortNames(c, 256); }, 0},
        // Data callbacks: registration only tries the lock, which is busy.
        {"HxApiRegisterDataCallback", [] { return HxApiRegisterDataCallback(1, 0, 1, NoCallback); }, 0},
        // Driver commands.
        {"HxApiReenumerate", [] { return HxApiReenumerate(); }, 0},
        {"HxApiCustomCalibration", [] { return HxApiCustomCalibration(1, 1); }, 0},
        {"HxApiForceUSBRedetect", [] { return int(HxApiForceUSBRedetect()); }, 0},
        {"HxApiGetUSBDeviceAddress", [] { return HxApiGetUSBDeviceAddress(1); }, 0},
        {"HxApiGenerateEvent", [] { return HxApiGenerateEvent(1, 2); }, 0},
        {"HxApiEnableZIgnore", [] { return HxApiEnableZIgnore(1); }, 0},
        {"HxApiMousePortInterfaceEnable", [] { return HxApiMousePortInterfaceEnable(1); }, 0},
        {"HxApiSetStencilPos", [] { return HxApiSetStencilPos(1, 2, 3, 4, 5); }, 0},
        {"HxApiSetStencilInverted", [] { return HxApiSetStencilInverted(1); }, 0},
        {"HxApiRemoveStencils", [] { return HxApiRemoveStencils(); }, 0},
        {"HxApiAddStencil", [] { return HxApiAddStencil(); }, 0},
        {"HxApiEnableStencils", [] { return HxApiEnableStencils(1); }, 0},
        {"HxApiPostPacketBytes", [b] { return HxApiPostPacketBytes(1, b, 4); }, 0},
        {"HxApiGetMorphState", [w] { return HxApiGetMorphState(w); }, 0},
        {"HxApiSetMorphState", [] { return HxApiSetMorphState(1); }, 0},
        {"HxApiRecordMousePosition", [] { return HxApiRecordMousePosition(1, 2); }, 0},
        {"HxApiGetDrawState", [w] { return HxApiGetDrawState(w); }, 0},
        {"HxApiSetDrawState", [] { return HxApiSetDrawState(1); }, 0},
        {"HxApiPutMem", [] { return HxApiPutMem(1, 2); }, 0},
        {"HxApiGetIProduct", [w] { return HxApiGetIProduct(1, w); }, 0},
        {"HxApiSendUnloadMessage", [] { return HxApiSendUnloadMessage(); }, 0},
        {"HxApiGetMaxY", [w] { return HxApiGetMaxY(1, w); }, 0},
        {"HxApiGetMaxX", [w] { return HxApiGetMaxX(1, w); }, 0},
        {"HxApiSetScreenSaverMode", [] { return HxApiSetScreenSaverMode(1); }, 0},
        {"HxApiZQFBacklight", [] { return HxApiZQFBacklight(1); }, 0},
        {"HxApiSetVirtualDesktopMetrics", [] { return HxApiSetVirtualDesktopMetrics(1, 2, 3, 4); }, 0},
        {"HxApiUnregisterKeyboard", [] { return HxApiUnregisterKeyboard(1); }, 0},
        {"HxApiIsTouchingKeyboard", [] { return HxApiIsTouchingKeyboard(); }, 0},
        {"HxApiRegisterKeyboard", [] { return HxApiRegisterKeyboard(1, 2, 3, 4, 5); }, 0},
        {"HxApiSetDefaultDesktopActive", [] { return HxApiSetDefaultDesktopActive(1); }, 0},
        {"HxApiSetEventSelectorOneHitMode", [] { return HxApiSetEventSelectorOneHitMode(1); }, 0},
        {"HxApiGetEventSelectorOneHitMode", [w] { return HxApiGetEventSelectorOneHitMode(w); }, 0},
        {"HxApiIgnoreToolbars", [] { return HxApiIgnoreToolbars(1); }, 0},
        {"HxApiStopDriver", Void([] { HxApiStopDriver(); }), 0},
        {"HxApiGetRotate", [w] { return HxApiGetRotate(1, w); }, 0},
        {"HxApiGetADY", [w] { return HxApiGetADY(1, w); }, 0},
        {"HxApiGetADX", [w] { return HxApiGetADX(1, w); }, 0},
        {"HxApiReloadNoApply", [] { return HxApiReloadNoApply(); }, 0},
        {"HxApiReinit", [] { return HxApiReinit(1); }, 0},
        {"HxApiSetVEXOMode", [] { return HxApiSetVEXOMode(1); }, 0},
        {"HxApiSetEventSelectorState", [] { return HxApiSetEventSelectorState(1); }, 0},
        {"HxApiGetEventSelectorState", [w] { return HxApiGetEventSelectorState(w); }, 0},
        {"HxApiResetErrorCounts", [] { return HxApiResetErrorCounts(); }, 0},
        {"HxApiGetDriverVersion", [c] { return HxApiGetDriverVersion(c); }, 0},
        {"HxApiGetNonPagedHWM", [w] { return HxApiGetNonPagedHWM(w); }, 0},
        {"HxApiGetPagedHWM", [w] { return HxApiGetPagedHWM(w); }, 0},
        {"HxApiGetNonPagedAllocation", [w] { return HxApiGetNonPagedAllocation(w); }, 0},
        {"HxApiGetPagedAllocation", [w] { return HxApiGetPagedAllocation(w); }, 0},
        {"HxApiPlayVEXOSound", [] { return int(HxApiPlayVEXOSound(1, "x.wav")); }, 0},
        {"HxApiPostPointerData", [] { return HxApiPostPointerData(&gRecord); }, 0},
        {"HxApiInjectPlayback", Void([] { HxApiInjectPlayback(1, 1, 2, 3, 4); }), 0},
        {"HxApiSendData", [b] { return HxApiSendData(1, b, 2, 0); }, 0},
        {"HxApiPostIPConnection", [] { return HxApiPostIPConnection("a", "b"); }, 0},
        {"HxApiHIDParseEnable", [] { return HxApiHIDParseEnable(1, 1); }, 0},
        {"HxApiRawDataMode", [] { return HxApiRawDataMode(1, 1); }, 0},
        {"HxApiProgramConcurrency", [] { return HxApiProgramConcurrency("a", 1, 0, 1); }, 0},
        // Settings accessors and device validation.
        {"HxApiGetSettingSZ", [c] { return HxApiGetSettingSZ(1, "Controller Type", c, 256); }, 0},
        {"HxApiReadSerialNumber", [c] { return HxApiReadSerialNumber(1, c, 256); }, 0},
        {"HxApiGetSettingDWORD", [i] { return HxApiGetSettingDWORD(1, "x", i); }, 0},
        {"HxApiSetSettingSZ", [] { return HxApiSetSettingSZ(1, "x", "y"); }, 0},
        {"HxApiSetSettingDWORD", [] { return HxApiSetSettingDWORD(1, "x", 7); }, 0},
        {"HxApiGetGlobalSettingSZ", [c] { return HxApiGetGlobalSettingSZ("x", c, 256); }, 0},
        {"HxApiGetGlobalSettingDWORD", [i] { return HxApiGetGlobalSettingDWORD("x", i); }, 0},
        {"HxApiSetGlobalSettingSZ", [] { return HxApiSetGlobalSettingSZ("x", "y"); }, 0},
        {"HxApiSetGlobalSettingDWORD", [] { return HxApiSetGlobalSettingDWORD("x", 7); }, 0},
        {"HxApiGetDefaultDWORD", [i] { return HxApiGetDefaultDWORD(1, "x", i); }, 0},
        {"HxApiGetDefaultSZ", [c] { return HxApiGetDefaultSZ(1, "x", c, 256); }, 0},
        {"HxApiGetControllerDWORD", [i] { return HxApiGetControllerDWORD(1, "x", i); }, 0},
        {"HxApiGetControllerSZ", [c] { return HxApiGetControllerSZ(1, "x", c, 256); }, 0},
        {"HxApiDeleteRegistryValueCached", Void([] { HxApiDeleteRegistryValueCached(0, "vexo", "x"); }), 0},
        {"HxApiRegDeleteBranchCached", [] { return HxApiRegDeleteBranchCached(0, "vexo\\x"); }, 0},
        {"HxApiSetSettingSiliconMotion", Void([] { HxApiSetSettingSiliconMotion("vexo", "x", 1); }), 0},
        {"HxApiEnumAdhocValues", Void([] { HxApiEnumAdhocValues(1, NoAdhoc, nullptr); }), 0},
        {"HxApiValidateDevice", [] { return HxApiValidateDevice(1); }, 0},
        {"HxApiMousePortInterfaceEnableEx", [] { return HxApiMousePortInterfaceEnableEx(1, 0); }, 0},
        // Applying pending changes.
        {"HxApiApply", [] { return HxApiApply(); }, 0},
        {"HxApiApplyNoMacro", [] { return HxApiApplyNoMacro(); }, 0},
        {"HxApiApplyNoReload", [] { return HxApiApplyNoReload(); }, 0},
        {"HxApiWaitForDriverReload", [] { return HxApiWaitForDriverReload(); }, 0},
        // Devices.
        {"HxApiRemoveDevice", [] { return HxApiRemoveDevice(1); }, 0},
        {"HxApiAddDevice", [] { return HxApiAddDevice(1, 2, "a", "b", 0, "c"); }, 0},
        {"HxApiSetRotate", [] { return HxApiSetRotate(1, 90); }, 0},
        {"HxApiGetDeviceFromSegment", [] { return int(HxApiGetDeviceFromSegment("")); }, 0},
        {"HxApiGetNamedDevice", [] { return int(HxApiGetNamedDevice("")); }, 0},
        {"HxApiGetRelativeDevice", [] { return int(HxApiGetRelativeDevice(0)); }, 0},
        {"HxApiGetRelativeDeviceIgnoreSlotUsed", [] { return int(HxApiGetRelativeDeviceIgnoreSlotUsed(0)); }, 0},
        {"HxApiGetRelativeDeviceIncHidden", [] { return int(HxApiGetRelativeDeviceIncHidden(0)); }, 0},
        {"HxApiGetRelativeDeviceNoHidden", [] { return int(HxApiGetRelativeDeviceNoHidden(0)); }, 0},
        {"HxApiGetRelativeDeviceFromHandle", [] { return HxApiGetRelativeDeviceFromHandle(1); }, -1},
        // Takes the lock for each read; writes nothing when it may not.
        {"HxApiGetDefaultDeviceName", [c] { c[0] = 'z'; HxApiGetDefaultDeviceName(1, c, 256); return int(c[0] != 'z'); }, 0},
        {"HxApiDeviceSetMouseScaling", [] { return HxApiDeviceSetMouseScaling(1, 1, 2, 3, 4); }, 0},
        {"HxApiDeviceStopMouseScaling", [] { return HxApiDeviceStopMouseScaling(1); }, 0},
        {"HxApiRawDataModeBlockSize", [] { return HxApiRawDataModeBlockSize(1, 1); }, 0},
        {"HxApiGetRawEventState", [w] { return int(HxApiGetRawEventState(1, 1, w)); }, 0},
        {"HxApiGetDeviceIrq", [w] { return HxApiGetDeviceIrq(1, w); }, 0},
        {"HxApiGetDeviceAddress", [w] { return HxApiGetDeviceAddress(1, w); }, 0},
        // Device sub-key settings.
        {"HxApiGetSettingSZEx", [c] { return HxApiGetSettingSZEx(1, "Toolbars\\1", "x", c, 256); }, 0},
        {"HxApiGetSettingDWORDEx", [w] { return HxApiGetSettingDWORDEx(1, "Toolbars\\1", "x", w); }, 0},
        {"HxApiSetSettingDWORDEx", [] { return HxApiSetSettingDWORDEx(1, "Toolbars\\1", "x", 7); }, 0},
        {"HxApiSetSettingSZEx", [] { return HxApiSetSettingSZEx(1, "Toolbars\\1", "x", "y"); }, 0},
        {"HxApiSetSettingSZEx (style)", [] { return HxApiSetSettingSZEx(1, "", "Calibration Style", "A"); }, 0},
        // Calibration styles.
        {"HxApiSetCalibrationStyle", [] { return HxApiSetCalibrationStyle(1, -1, &gStyle); }, 0},
        {"HxApiGetCalibrationStyle", [] { return int(HxApiGetCalibrationStyle(1, 0, &gStyle)); }, 0},
        {"HxApiGetCalibrationAsStyle", [] { return int(HxApiGetCalibrationAsStyle(1, &gStyle)); }, 0},
        {"HxApiGetCalibrationStyleByName", [] { return HxApiGetCalibrationStyleByName(1, "A"); }, -1},
        {"HxApiGetCalibrationStyleNames", [c] { return int(HxApiGetCalibrationStyleNames(1, c, 256)); }, 0},
        {"HxApiActivateCalibrationStyle", [] { return int(HxApiActivateCalibrationStyle(1, "A", 1)); }, 0},
        {"HxApiRemoveCalibrationStyle", [] { return HxApiRemoveCalibrationStyle(1, "A"); }, 0},
        {"HxApiAutoSetSwapXY", [] { return HxApiAutoSetSwapXY(1); }, 0},
        // Files.
        {"HxApiEnumStringTokens", Void([] { HxApiEnumStringTokens(NoToken, 0, "a;b", ";"); }), 0},
        {"HxApiGetHelpFileName", Void([c] { HxApiGetHelpFileName(c, 256); }), 0},
        // No lock of its own, but its settings reads would be refused.
        {"HxApiLocateMorphFile", [c] { return int(HxApiLocateMorphFile("x.qm", c, 256)); }, 0},
        // Toolbars.
        {"HxApiAddToolbar", [] { return HxApiAddToolbar(1, "Keys"); }, 0},
        {"HxApiGetNamedToolbar", [] { return HxApiGetNamedToolbar(1, "Keys"); }, -1},
        {"HxApiRemoveToolbar", [] { return HxApiRemoveToolbar(1, "Keys"); }, 0},
        {"HxApiEnableToolbar", [] { return HxApiEnableToolbar(1, "Keys", 1); }, 0},
        {"HxApiGetRecentToolbarButton",
         [] {
             // Local out-parameter for the button. The second out-parameter reuses gWord.
             uint16_t button = 0;
             return HxApiGetRecentToolbarButton(1, "Keys", 0, 1, &button, &gWord);
         },
         0},
        {"HxApiSaveToolbar", [] { return HxApiSaveToolbar(1, 0, "/nonexistent-vexo/t.txt"); }, 0},
        {"HxApiLoadToolbar", [i] { return HxApiLoadToolbar(1, "/nonexistent-vexo/t.txt", i); }, 0},
        // Macros and error counters.
        {"HxApiSendMacro", [] { return HxApiSendMacro(1, "x"); }, 0},
        {"HxApiSendMacroSynchronous", [b] { return HxApiSendMacroSynchronous(1, "x", b, 8); }, 0},
        {"HxApiSetCurrentDate", [] { return HxApiSetCurrentDate("2024-01-01"); }, 0},
        {"HxApiGetMacroStatus", [w] { return HxApiGetMacroStatus(1, w); }, 0},
        {"HxApiGetSyncErrors", [w] { return HxApiGetSyncErrors(1, w); }, 0},
        {"HxApiGetOverflowErrors", [w] { return HxApiGetOverflowErrors(1, w); }, 0},
        {"HxApiGetCommsErrors", [w] { return HxApiGetCommsErrors(1, w); }, 0},
        // Serial numbers: no lock of their own, but each request would take it.
        {"HxApiReadZiruvodoUSBSerialNumber", [c] { return HxApiReadZiruvodoUSBSerialNumber(1, c, 6); }, 0},
        {"HxApiWriteZiruvodoUSBSerialNumber", [] { return HxApiWriteZiruvodoUSBSerialNumber(1, "ABC", 3); }, 0},
        // Scaling and monitors.
        {"HxApiSetScaleDimensions", [] { int n = -1; return HxApiSetScaleDimensions(&n, 0, 0, 9, 9); }, 0},
        {"HxApiScaleCoordinates", [w] { int n = 0; return HxApiScaleCoordinates(&n, &gRecord, w, w); }, 0},
        {"HxApiScaleCoordinatesOld",
         [] { int n = 0; uint16_t v; return HxApiScaleCoordinatesOld(&n, &gRecord, &v, &v); }, 0},
        // The monitor functions take no lock of their own, but their settings
        // reads would be refused: they refuse first.
        {"HxApiGetMonitorMetricsForMonitor",
         [i] { return HxApiGetMonitorMetricsForMonitor(0, i, i, i, i); }, 0},
        {"HxApiGetMonitorMetrics", Void([i] { HxApiGetMonitorMetrics(1, i, i, i, i, i, i); }), 0},
        {"HxApiVEXOCoordinateFromScreen", [i] { return HxApiVEXOCoordinateFromScreen(1, 1, i, i); }, 0},
        // Controller EEPROM: no API lock of their own, but the exchange lock
        // refuses inside a data callback.
        {"HxApiCustomControllerAction",
         [b] { return HxApiCustomControllerAction(1, "zxy100:forceequalisation", b, 8); }, 0},
        {"HxApiWriteTRSEEPROM", [b] { return HxApiWriteTRSEEPROM(1, b, 0, 2); }, 0},
        {"HxApiReadTRSEEPROM", [b] { return HxApiReadTRSEEPROM(1, b, 0, 2); }, 0},
        {"HxApiSetTRSControllerOption", [] { return HxApiSetTRSControllerOption(1, 264, 1); }, 0},
        {"HxApiGetTRSControllerOption",
         [] { uint16_t v = 255; return HxApiGetTRSControllerOption(1, 256, &v); }, 0},
        {"HxApiWriteDataModulEEPROM", [b] { return HxApiWriteDataModulEEPROM(1, b, 0, 2); }, 0},
        {"HxApiReadDataModulEEPROM", [b] { return HxApiReadDataModulEEPROM(1, b, 0, 2); }, 0},
        {"HxApiReadEEPROM", [b] { return HxApiReadEEPROM(1, 0, 2, b, 1); }, 0},
        {"HxApiWriteEEPROM", [b] { return HxApiWriteEEPROM(1, 0, 2, b, 1); }, 0},
        {"HxApiWriteEEPROMCalibrationData", [] { return HxApiWriteEEPROMCalibrationData(1); }, 0},
        {"HxApiReadEEPROMCalibrationData", [] { return HxApiReadEEPROMCalibrationData(1); }, 0},
    };
}

// One link to a stand-in daemon on its own port and a settings file with
// device 1 (the one device slot), a pending change so that the applies have
// work to refuse.
class EntryGuardTest : public SettingsFileTest {
protected:
    // The order of these steps matters. The daemon must be listening, and its port must be copied
    // into gIOCtlPort, before the driver link is opened. The settings file must exist before any
    // setting is read or written.
    void SetUp() override
    {
        // Lets the fixture base prepare the settings file location before WriteSettings fills it.
        SettingsFileTest::SetUp();
        WriteSettings("[vexo\\parameters]\nNumber Of Devices=0x00000001\n"
                      "[vexo\\parameters\\1]\nController Type=serial\n");
        // Port 0 is passed here, and the port the daemon reports is read back on the next line.
        ASSERT_TRUE(daemon.start(0));
        gIOCtlPort = daemon.port();
        // Ten seconds, twice kWaitMs. The waiter's request therefore stays pending through the
        // whole callback poll and can still succeed once the held reply is released.
        gLinkTiming.replyDeadlineUs = 10000000;
        CIOCtl::OpenDriver();
        ASSERT_TRUE(CIOCtl::IsDriverOpen());
        // The open must reach the daemon before requests follow it on the link.
        ASSERT_TRUE(daemon.waitForCode(vexosim::kCodeOpen, kWaitMs));
        // Leaves exactly one pending change. The final m_Size check expects it to be the only one,
        // so any refused setter or apply that slipped through would change the count.
        ASSERT_EQ(HxApiSetSettingDWORD(1, "Pending", 5), 1);
    }
    // Unregisters first, so that no later record can run CallEveryEntryPoint with a context that
    // points at the test body's local CallbackRun. Only then are the link and the daemon shut
    // down.
    void TearDown() override
    {
        HxApiUnregisterDataCallback(nullptr);
        CIOCtl::CloseDriver();
        daemon.stop();
        SettingsFileTest::TearDown();
    }

    vexosim::Daemon daemon;
};

// True once another thread holds the API lock (this thread's try fails: the
// lock is recursive, so only another holder can make it fail).
bool LockHeldElsewhere()
{
    // Polls every 2 ms until kWaitMs has passed. It returns false if the lock never becomes busy
    // in that time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < end) {
        // A failed try can only come from another thread, here the waiter blocked in its reply
        // wait.
        if (pthread_mutex_trylock(&HxApiCriticalSection) != 0)
            return true;
        // The try succeeded, so the lock was free and this thread now holds it. It must release
        // the lock at once, or it would block the waiter from taking it.
        pthread_mutex_unlock(&HxApiCriticalSection);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Result of one call. The -1 and zero defaults are overwritten before each outcome is stored.
struct Outcome {
    int result = -1;
    std::chrono::microseconds took{0};
};

// State shared between the test thread and the thread that delivers data callbacks. Cases are
// filled before registration, outcomes are appended only by the callback, and done is set last, so
// a test that sees done true also sees every outcome.
struct CallbackRun {
    std::vector<EntryCase> cases;
    std::vector<Outcome> outcomes;
    // Stays -1 unless the callback reaches the trace-level step.
    int traceLevelAfter = -1;
    std::atomic<bool> done{false};
};

// The registration context carries the address of the test's CallbackRun, cast back here. The
// callback runs every row in table order and times each call on a steady clock.
void CallEveryEntryPoint(unsigned long context, _PointerData*)
{
    CallbackRun* run = reinterpret_cast<CallbackRun*>(context);
    // Later records return at once, so outcomes never grows past cases.size() and the table runs
    // only once.
    if (run->done)
        return;
    for (const EntryCase& entry : run->cases) {
        auto start = std::chrono::steady_clock::now();
        Outcome outcome;
        // Blocks here if an entry point waits for the lock. run->done then stays false and the
        // test's first assertion fails.
        outcome.result = entry.call();
        outcome.took = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start);
        run->outcomes.push_back(outcome);
    }
    // Sets its level without the lock it cannot wait for here.
    HxApiSetApiTraceLevel(2);
    // Read straight after the set, so the test can check the level really changed while the lock
    // was held elsewhere.
    run->traceLevelAfter = gTraceLevel;
    // Restores level 0, which the test checks after the callback.
    HxApiSetApiTraceLevel(0);
    // Set last, so the test thread never sees done with a partly filled outcomes list.
    run->done = true;
}

TEST_F(EntryGuardTest, EveryLockTakingEntryPointRefusesAtOnceInsideADataCallback)
{
    // Lives on the test body's stack. Its address is the callback context, which is why TearDown
    // unregisters the callback.
    CallbackRun run;
    run.cases = LockTakingEntryPoints();
    // Registration happens before any contention, so it must succeed (1) with the XY type mask.
    ASSERT_EQ(HxApiRegisterDataCallback(0, reinterpret_cast<unsigned long>(&run), PointerDataXY,
                                        CallEveryEntryPoint),
              1);
    // Waits until the daemon has seen the mask, so the pointer record sent later is forwarded to
    // the callback.
    ASSERT_TRUE(daemon.waitUntil([&] { return daemon.lastTypeMask() == PointerDataXY; }, kWaitMs));

    // Another caller holds the API lock for its whole reply wait.
    daemon.injectFault(vexosim::Fault::DelayReply, kCodeGetMaxX, kReplyHeldMs);
    // -1 means the waiter has not returned yet. finishedBeforeReply relies on that.
    std::atomic<int> waiterResult{-1};
    // This thread takes the API lock inside HxApiGetMaxX and keeps it while the daemon holds the
    // reply.
    std::thread waiter([&] {
        uint32_t value = 0;
        waiterResult = HxApiGetMaxX(1, &value);
    });
    // Both checks are needed before the record is sent. Without them, the callback could run while
    // the lock was still free, and the entry points would then run instead of refusing.
    ASSERT_TRUE(daemon.waitForCode(kCodeGetMaxX, kWaitMs));
    ASSERT_TRUE(LockHeldElsewhere());
    // Snapshot of the daemon's request count. Only requests indexed after it are blamed on the
    // callback.
    const size_t before = daemon.requestCount();

    // A single XY record for device 1, which triggers one callback run on the data thread.
    daemon.sendPointerRecords({vexosim::makeXY(1, 0, 100, 200)});
    const auto start = std::chrono::steady_clock::now();
    // Polls every 5 ms, for at most kWaitMs, so a blocked callback makes the test fail rather than
    // hang.
    while (!run.done && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kWaitMs))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Computed before the reply is released. It is true only if the callback finished while the
    // waiter was still blocked holding the lock.
    const bool finishedBeforeReply = run.done && waiterResult == -1;
    // The release must come before the join. Otherwise the join waits on a reply the daemon is
    // still holding.
    daemon.releaseDelayedReplies();
    waiter.join();

    // Assertions that can return early come only after the join. Leaving the test with a joinable
    // std::thread would call std::terminate.
    ASSERT_TRUE(run.done) << "an entry point inside the callback blocked";
    EXPECT_TRUE(finishedBeforeReply) << "the callback waited for the other caller's reply";
    // The held reply, once released, still completes the waiter's call, so the refusals did not
    // disturb the lock holder.
    EXPECT_EQ(waiterResult, 1);
    // A short list means the callback stopped partway, and indexing the outcomes below would then
    // run past their end.
    ASSERT_EQ(run.outcomes.size(), run.cases.size());
    for (size_t k = 0; k < run.cases.size(); ++k) {
        SCOPED_TRACE(run.cases[k].name);
        // Each row must return exactly its recorded failure value, not merely some nonzero value.
        EXPECT_EQ(run.outcomes[k].result, run.cases[k].refused);
        // 500 ms is far below the held reply, so a row that waited for the lock would exceed it by
        // a wide margin.
        EXPECT_LT(run.outcomes[k].took, std::chrono::milliseconds(500));
    }
    EXPECT_EQ(gTokensSeen, 0) << "a refused token enumeration called back";
    EXPECT_EQ(run.traceLevelAfter, 2);
    EXPECT_EQ(gTraceLevel, 0);
    // Nothing the callback called reached the daemon.
    for (const auto& entry : daemon.requests())
        if (entry.index > before)
            ADD_FAILURE() << std::hex << "sent from inside the callback: 0x" << entry.code;
    // Only the Pending change made in SetUp may be in the list.
    EXPECT_EQ(CStoreData::theData.m_Size, 1) << "a refused setter or apply changed the pending list";
}

}  // namespace
