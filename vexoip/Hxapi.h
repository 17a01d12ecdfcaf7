/*
 * Hxapi.h - the HxApi client library's one public header.
 *
 * Every public entry point is declared here with C linkage. Records are
 * plain structs passed by pointer; results are int or bool truth values
 * (1 = success, 0 = failure) unless a function says otherwise.
 *
 * Sections follow the families of the interface; keep each family's
 * declarations in its own section.
 */
#ifndef HXAPI_H
#define HXAPI_H

#include <stdint.h>
#include <stddef.h>
#include <wchar.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Lock and trace ---------------------------------------------------- */

/* Sets the trace level: above 0 most calls print "<name> called", above 1
 * detail lines follow. Trace lines go to standard output. */
void HxApiSetApiTraceLevel(int level);
/* True when the "detailtrace" setting turned source trace points on. */
bool HxApiGetDetailTrace(void);

/* ---- Lifecycle and API-wide state -------------------------------------- */

/* Start-up and shut-down, in this order: HxApiDefaultSettingsPath, HxApiInit,
 * HxApiOpen, other calls, HxApiClose, HxApiTerminate. */
int HxApiInit(const char* settingsFolder);   /* folder or NULL; 1 */
int HxApiInitEx(const char* settingsFolder); /* 1 when the settings are healthy */
int HxApiOpen(void);                         /* 1 when the link is up */
void HxApiClose(void);
void HxApiTerminate(void);
int HxApiIsApiActive(void);
int HxApiFlushPendingRequests(void);

void HxApiSetInstalling(void);
int HxApiGetShowBootLoaders(void);
void HxApiSetShowBootLoaders(int show);
int HxApiIsDriverConnected(void);
int HxApiSettingsCacheDirty(void);
int HxApiGetDriverBuild(char* buffer);       /* buffer of at least 11 bytes */
int HxApiGetApiVersion(char* buffer);        /* buffer of at least 11 bytes */
int HxApiGetComPortNames(char* buffer, int length);
void HxApiDefaultSettingsPath(char* buffer, unsigned int length);
char* HxApiGetLastError(char* buffer, int length);
void HxApiFirstTimeMouseSettings(void);
void Reboot(void);

int IsNTRunning(void);
int IsW98Running(void);
int IsW95Running(void);
int IsW2KRunning(void);
int IsVistaRunning(void);
int IsWin7Running(void);
int IsW2008Running(void);
int IsWin8Running(void);
int IsWDMRunning(void);
int IsWindows64Bit(void);
int IsXPRunning(void);
int IsNT4Running(void);

/* Narrow <-> wide text (wide units are 32-bit), terminator included. */
void _W2T(char* narrow, const wchar_t* wide);
void _T2W(wchar_t* wide, const char* narrow);

/* ---- Pointer data and data callbacks ----------------------------------- */

/* Pointer-data type codes: exactly one bit per record. */
#define PointerDataXY          0x00000001u
#define PointerDataRawByte     0x00000008u
#define PointerDataExitRequest 0x00000200u
#define PointerDataAltXY       0x00001000u
#define PointerDataGesture     0x00008000u
#define PointerDataTouchState  0x40000000u

/* A recognised gesture, 48 bytes, inside a PointerDataGesture record. */
typedef struct _gestureEvent {
    uint8_t gestureCode;   /* gesture kind 0..17 */
    uint8_t phase;
    uint8_t direction;     /* 1 left, 2 right, 3 up, 4 down */
    uint8_t unused0;
    float scaleDelta;
    float rotationDelta;
    uint8_t unused1[36];
} _gestureEvent;

/* One pointer record from the daemon, 80 bytes, little-endian. The variant
 * in _pd is chosen by type. */
typedef struct _PointerData {
    uint32_t unused0;
    union {
        struct {
            uint32_t unused[2];
            uint32_t x;    /* 0..65535 across the touch area */
            uint32_t y;
        } xy;              /* PointerDataXY, PointerDataAltXY */
        uint8_t rawByte;   /* PointerDataRawByte */
        uint8_t touchState;/* PointerDataTouchState: non-zero = down */
        _gestureEvent gesture; /* PointerDataGesture */
        uint8_t bytes[64];
    } _pd;
    uint8_t device;        /* 1-based device number */
    uint8_t stylus;        /* stylus (contact) index */
    uint8_t unused1[2];
    uint32_t type;         /* one of the type codes above */
    uint32_t unused2;
} _PointerData;

#ifdef __cplusplus
#define HXAPI_LAYOUT_CHECK static_assert
#else
#define HXAPI_LAYOUT_CHECK _Static_assert
#endif
HXAPI_LAYOUT_CHECK(sizeof(_gestureEvent) == 48, "_gestureEvent is 48 bytes");
HXAPI_LAYOUT_CHECK(offsetof(_gestureEvent, direction) == 2, "direction at 2");
HXAPI_LAYOUT_CHECK(offsetof(_gestureEvent, scaleDelta) == 4, "scaleDelta at 4");
HXAPI_LAYOUT_CHECK(offsetof(_gestureEvent, rotationDelta) == 8, "rotationDelta at 8");
HXAPI_LAYOUT_CHECK(sizeof(_PointerData) == 80, "_PointerData is 80 bytes");
HXAPI_LAYOUT_CHECK(offsetof(_PointerData, _pd) == 4, "_pd at 4");
HXAPI_LAYOUT_CHECK(offsetof(_PointerData, _pd.xy.x) == 12, "x at 12");
HXAPI_LAYOUT_CHECK(offsetof(_PointerData, _pd.xy.y) == 16, "y at 16");
HXAPI_LAYOUT_CHECK(offsetof(_PointerData, _pd.touchState) == 4, "touchState at 4");
HXAPI_LAYOUT_CHECK(offsetof(_PointerData, _pd.rawByte) == 4, "rawByte at 4");
HXAPI_LAYOUT_CHECK(offsetof(_PointerData, _pd.gesture) == 4, "gesture at 4");
HXAPI_LAYOUT_CHECK(offsetof(_PointerData, device) == 68, "device at 68");
HXAPI_LAYOUT_CHECK(offsetof(_PointerData, stylus) == 69, "stylus at 69");
HXAPI_LAYOUT_CHECK(offsetof(_PointerData, type) == 72, "type at 72");

/* Called on the reactor thread; the record is valid only during the call.
 * A callback must not call members that wait for the daemon or take the
 * API lock: those return 0 at once when called from a callback. */
typedef void (*DataCallback)(unsigned long context, _PointerData* record);

/* device: low 8 bits used, 0 = every device. */
int HxApiRegisterDataCallback(int device, unsigned long context, uint32_t typeMask,
                              DataCallback callback);
/* Removes the callback's registrations for every context. */
bool HxApiUnregisterDataCallback(DataCallback callback);
/* Removes the callback's registrations with that context. */
bool HxApiUnregisterDataCallbackContext(DataCallback callback, unsigned long context);
/* The common removal; a NULL callback matches every registration. */
bool _HxApiUnregisterDataCallback(DataCallback callback, unsigned long context,
                                  bool everyContext);

/* ---- Driver commands --------------------------------------------------- */

/* Each command sends one request to the driver daemon and waits for its
 * reply (HxApiStopDriver and HxApiPostPointerData do not wait). Results are
 * the daemon's status (1 = done, 0 = failed or link down) unless a comment
 * says a value read from the reply is returned instead. None may be called
 * from inside a data callback: there every command returns 0 at once. */
int HxApiReenumerate(void);
int HxApiCustomCalibration(uint8_t device, int value);
bool HxApiForceUSBRedetect(void);
int HxApiGetUSBDeviceAddress(uint8_t device);           /* reply value */
int HxApiGenerateEvent(uint32_t first, uint32_t second);
int HxApiEnableZIgnore(uint32_t value);
int HxApiMousePortInterfaceEnable(int enable);
int HxApiSetStencilPos(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e);
int HxApiSetStencilInverted(uint32_t value);
int HxApiRemoveStencils(void);
int HxApiAddStencil(void);                              /* new stencil id, 0 on failure */
int HxApiEnableStencils(uint32_t value);
int HxApiPostPacketBytes(uint8_t device, const unsigned char* bytes, uint32_t count);
int HxApiGetMorphState(uint32_t* state);
int HxApiSetMorphState(uint32_t state);
int HxApiRecordMousePosition(uint32_t first, uint32_t second);
int HxApiGetDrawState(uint32_t* state);
int HxApiSetDrawState(uint32_t state);
int HxApiPutMem(uint32_t address, uint8_t value);
int HxApiGetIProduct(uint8_t device, uint32_t* product);
int HxApiSendUnloadMessage(void);
int HxApiGetMaxY(uint8_t device, uint32_t* value);
int HxApiGetMaxX(uint8_t device, uint32_t* value);
int HxApiSetScreenSaverMode(uint32_t mode);
int HxApiZQFBacklight(int on);
int HxApiSetVirtualDesktopMetrics(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
int HxApiUnregisterKeyboard(uint32_t value);
int HxApiIsTouchingKeyboard(void);                      /* reply value */
int HxApiRegisterKeyboard(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e);
int HxApiSetDefaultDesktopActive(uint32_t active);
int HxApiSetEventSelectorOneHitMode(uint32_t mode);
int HxApiGetEventSelectorOneHitMode(uint32_t* mode);
int HxApiIgnoreToolbars(uint32_t value);
void HxApiStopDriver(void);
int HxApiGetRotate(uint8_t device, uint32_t* rotation);
int HxApiGetADY(uint8_t device, uint32_t* value);
int HxApiGetADX(uint8_t device, uint32_t* value);
int HxApiReloadNoApply(void);
int HxApiReinit(uint8_t device);
int HxApiSetVEXOMode(int mode);
int HxApiSetEventSelectorState(uint32_t state);
int HxApiGetEventSelectorState(uint32_t* state);
int HxApiResetErrorCounts(void);
int HxApiGetDriverVersion(char* version);               /* at least 16 bytes, not terminated */
int HxApiGetNonPagedHWM(uint32_t* value);
int HxApiGetPagedHWM(uint32_t* value);
int HxApiGetNonPagedAllocation(uint32_t* value);
int HxApiGetPagedAllocation(uint32_t* value);
bool HxApiPlayVEXOSound(uint8_t device, const char* path);
int HxApiPostPointerData(const _PointerData* record);
void HxApiInjectPlayback(uint8_t device, int a, int b, int c, int d);
int HxApiSendData(uint8_t device, const unsigned char* bytes, uint32_t count, uint32_t pause);
int HxApiPostIPConnection(const char* first, const char* second);
int HxApiHIDParseEnable(uint8_t device, int enable);
int HxApiRawDataMode(uint8_t device, int on);
int HxApiProgramConcurrency(const char* name, int first, int second, int third); /* reply value */

/* ---- Settings accessors and device validation -------------------------- */

/* Settings of a device (low byte of the device argument; 0 = general level),
 * of the global level and of the controller tables. Reads see pending
 * changes first; writes record pending changes that HxApiApply sends.
 * A string read into a buffer fails (0, buffer untouched) when the value's
 * length is at least the buffer's length. A write that would put a line
 * break or a malformed name into the settings, or that does not fit a
 * settings-change record, is refused (0) and nothing is recorded; so is one
 * whose path, name or value holds "<eof>" or "crc=" (letter case ignored in
 * paths and names) or whose name ends in "crc", which would hide the
 * settings file's end marker from the programs that share it.
 * Called from inside a data callback they return 0 at once. */
int HxApiGetSettingSZ(int device, const char* name, char* buffer, int length);
int HxApiReadSerialNumber(int device, char* buffer, int length);
int HxApiGetSettingDWORD(int device, const char* name, int* value);
int HxApiSetSettingSZ(int device, const char* name, const char* value);
int HxApiSetSettingDWORD(int device, const char* name, int value);
int HxApiGetGlobalSettingSZ(const char* name, char* buffer, int length);
int HxApiGetGlobalSettingDWORD(const char* name, int* value);
int HxApiSetGlobalSettingSZ(const char* name, const char* value);
int HxApiSetGlobalSettingDWORD(const char* name, int value);
/* Values of the controller table of the device's "Controller Id". The SZ
 * forms copy at most length bytes, zero-padded; a value of length or more
 * characters leaves the buffer without a terminator. */
int HxApiGetDefaultDWORD(int device, const char* name, int* value);
int HxApiGetDefaultSZ(int device, const char* name, char* buffer, int length);
int HxApiGetControllerDWORD(int controller, const char* name, int* value);
int HxApiGetControllerSZ(int controller, const char* name, char* buffer, int length);
/* Recorded deletions are never applied. */
void HxApiDeleteRegistryValueCached(int root, const char* path, const char* name);
int HxApiRegDeleteBranchCached(int root, const char* path);
/* Records a DWORD at a whole settings path. A path below a device
 * ("vexo\parameters\<n>...") is taken only when it is the device's own path
 * with n written plainly, or that path, a backslash and a sub-key the
 * device sub-key setters take (see below); any other one is not recorded. */
void HxApiSetSettingSiliconMotion(const char* path, const char* name, unsigned int value);

/* Called for each line "name;type;x" of the device's "Ad Hoc Settings":
 * isString 1 with the string value for type "S", else 0 with the DWORD.
 * The texts are valid only during the call. */
typedef void (*HxAdhocValueCallback)(void* context, const char* name,
                                     const char* stringValue, unsigned int dwordValue,
                                     int isString);
void HxApiEnumAdhocValues(int device, HxAdhocValueCallback callback, void* context);

/* 1 when the device has a "Controller Type" and is not "Logically Deleted". */
int HxApiValidateDevice(int device);
/* Switches one device's mouse-port interface by the low byte of `enable`
 * (0 off, anything else on); disabled devices are disabled again after
 * every reconnection. */
int HxApiMousePortInterfaceEnableEx(int device, int enable);
int IsOrvo(void);

#ifdef __cplusplus
} /* extern "C" */
#include <string>
/* A settings-file value by its full key (path and name joined with a
 * backslash), without pending changes. */
std::string Settings_GetSettingSZ(const std::string& key, const std::string& defaultValue);
extern "C" {
#endif

/* ---- Applying pending changes ------------------------------------------ */

/* Send the pending changes to the driver daemon, which writes the settings
 * file (while the link is down or an installation runs they go into the
 * in-memory settings instead), clear them, then send the daemon's reload
 * request and return its answer. With nothing pending: 1, nothing sent.
 * One apply takes one route for all of its changes, chosen before the
 * first. A change the daemon refuses ends the process with exit status 4;
 * so does an in-memory apply that cannot keep its changes: a refused write,
 * or, in a process that writes the file, a file it could not replace. */
int HxApiApply(void);
int HxApiApplyNoMacro(void);    /* as HxApiApply, with its own reload request */
/* Applies as above, then sends its own request; the daemon's answer. */
int HxApiApplyNoReload(void);
/* Waits, polling every 100 ms, until the daemon reports its reload done:
 * the last poll's answer, or 0 when the link is down or the wait gives up. */
int HxApiWaitForDriverReload(void);

/* ---- Devices ------------------------------------------------------- */

/* Devices are the slots 1 to "Number Of Devices" (at most 255) below the
 * general level; a handle is the slot number, 0 means none. A removed slot
 * ("Logically Deleted") is skipped by every search and keeps its number. */

/* Records "Logically Deleted" = 1 as a pending change; 0 for handle 0. */
int HxApiRemoveDevice(uint8_t device);
/* Asks the daemon to create a device from five lines joined by line feeds:
 * first and second in decimal, then third, fourth and sixth (NULL counts as
 * ""); the fifth argument is not used. A text over 65,534 characters is
 * refused (0) unsent. */
int HxApiAddDevice(int first, uint8_t second, const char* third, const char* fourth,
                   int unused, const char* sixth);
/* Sends the rotation and records "Rotate" whatever the daemon answers;
 * with the link down 0 and nothing recorded. */
int HxApiSetRotate(uint8_t device, int rotation);
/* The first device whose "Logical Desktop Segment" (letter case ignored),
 * or whose "Device Name" with two leading backslashes dropped, equals the
 * text; 0 when none. */
uint8_t HxApiGetDeviceFromSegment(const char* segment);
uint8_t HxApiGetNamedDevice(const char* name);
/* The device at a position (from 0) among the devices a search shows, or 0:
 * IgnoreSlotUsed and IncHidden show every device; HxApiGetRelativeDevice
 * hides USB controllers in their boot loader unless boot loaders are shown;
 * NoHidden asks the daemon for each slot's product and hides USB devices
 * without one. */
uint8_t HxApiGetRelativeDevice(int ordinal);
uint8_t HxApiGetRelativeDeviceIgnoreSlotUsed(int ordinal);
uint8_t HxApiGetRelativeDeviceIncHidden(int ordinal);
uint8_t HxApiGetRelativeDeviceNoHidden(int ordinal);
/* The position of a device, or -1: among every device, or with the general
 * setting "Show Hidden Devices" 0 among those NoHidden shows. */
int HxApiGetRelativeDeviceFromHandle(uint8_t device);
/* Proposes a name for a new device of a controller kind: the kind from the
 * controller table's "Controller Type" (up to its last comma), followed by
 * "(n)" when n - 1 device names already contain it. A proposal that does not
 * fit the buffer with its terminator leaves "" (nothing for length 0). */
void HxApiGetDefaultDeviceName(int controller, char* buffer, uint32_t length);
int HxApiDeviceSetMouseScaling(uint8_t device, int a, int b, int c, int d);
int HxApiDeviceStopMouseScaling(uint8_t device);          /* scaling -1, 0, 0, 0 */
int HxApiRawDataModeBlockSize(uint8_t device, uint32_t size); /* size 1..64 */
/* True, and the daemon's answer stored, only when the daemon answered. */
bool HxApiGetRawEventState(uint8_t device, int value, uint32_t* answer);
/* The variable is set to 0 first, then to the daemon's reply. */
int HxApiGetDeviceIrq(uint8_t device, uint32_t* irq);
int HxApiGetDeviceAddress(uint8_t device, uint32_t* address);

/* ---- Device sub-key settings --------------------------------------- */

/* A named value in a sub-key below a device (for example "Toolbars\3"):
 * the device's settings path, a backslash and the sub-key. Handle 0 is the
 * general level, where the sub-key is dropped; a NULL sub-key is "".
 * Reads see pending changes first; writes record pending changes.
 * The string read fails (0, buffer untouched) when the value's length is at
 * least the buffer's length. The DWORD forms refuse (0) a device other than
 * 0 that HxApiValidateDevice refuses. Setting "Calibration Style" (exactly
 * so spelt) with no sub-key activates that calibration style of the device
 * and returns HxApiActivateCalibrationStyle's result. A NULL name, value,
 * buffer or result, a negative length, or a key the settings refuse: 0,
 * nothing recorded.
 * The change a setter records reaches the daemon as a record that names a
 * sub-key only by its kind and number, so below a device (handle 1 and up)
 * the setters take only the sub-keys such a record names: none ("") and
 * "Toolbars\n", "Calibration Styles\n" and "Macros\n", in any letter case,
 * with n a plain decimal number below 2^32 (no sign, no leading zero but
 * for 0 itself). Any other sub-key ("MyApp", "Toolbars\0\Deeper",
 * "Toolbars\01", "Macros\-1", ...) would be written as another setting:
 * 0, nothing recorded. A sub-key that would make the path longer than
 * 32766 characters is refused (0) by the reads as well. */
int HxApiGetSettingSZEx(uint8_t device, const char* subKey, const char* name, char* buffer,
                        int32_t length);
int HxApiGetSettingDWORDEx(uint8_t device, const char* subKey, const char* name,
                           uint32_t* result);
int HxApiSetSettingDWORDEx(uint8_t device, const char* subKey, const char* name,
                           uint32_t value);
int HxApiSetSettingSZEx(uint8_t device, const char* subKey, const char* name,
                        const char* value);

/* ---- Calibration styles -------------------------------------------- */

/* One point of a calibration style: controller coordinates. */
typedef struct _CalPoint {
    int32_t x;
    int32_t y;
} _CalPoint;

/* A calibration style, 252 bytes: how many targets (0..25), where they lie
 * (startPct: the margin of the outer targets in percent of the screen), and
 * the controller coordinates recorded at them. Only the first pointCount
 * points count. */
typedef struct _CalStyle {
    char name[32];          /* at most 31 characters and a NUL */
    int32_t background;
    int32_t pointCount;     /* 0..25 */
    int32_t rotation;
    int32_t startPct;
    int32_t timeout;
    _CalPoint points[25];
} _CalStyle;

HXAPI_LAYOUT_CHECK(sizeof(_CalStyle) == 252, "_CalStyle is 252 bytes");
HXAPI_LAYOUT_CHECK(offsetof(_CalStyle, name) == 0, "name at 0");
HXAPI_LAYOUT_CHECK(offsetof(_CalStyle, background) == 32, "background at 32");
HXAPI_LAYOUT_CHECK(offsetof(_CalStyle, pointCount) == 36, "pointCount at 36");
HXAPI_LAYOUT_CHECK(offsetof(_CalStyle, rotation) == 40, "rotation at 40");
HXAPI_LAYOUT_CHECK(offsetof(_CalStyle, startPct) == 44, "startPct at 44");
HXAPI_LAYOUT_CHECK(offsetof(_CalStyle, timeout) == 48, "timeout at 48");
HXAPI_LAYOUT_CHECK(offsetof(_CalStyle, points) == 52, "points at 52");

/* Each device keeps styles 0 to "Number Of Calibration Styles" - 1 in its
 * settings, and one active calibration the driver uses. Writes are pending
 * changes that HxApiApply sends. A style whose point count lies outside
 * 0..25 is neither stored nor read.
 *
 * Stores a style as number k (-1 appends it after the last one; any other
 * k leaves the count alone) with its reference points: 1, or 0 with nothing
 * recorded for handle 0, k below -1, a NULL style, a point count outside
 * 0..25 or a startPct outside 0..100 (its targets would lie off the
 * screen, outside 0..0xFFFF). */
int HxApiSetCalibrationStyle(uint8_t device, int32_t k, const _CalStyle* style);
/* Reads style k, or the active calibration; points at and above pointCount
 * are left as they were. False for an invalid device, k outside the styles,
 * or a stored background of -2. */
bool HxApiGetCalibrationStyle(uint8_t device, int32_t k, _CalStyle* style);
bool HxApiGetCalibrationAsStyle(uint8_t device, _CalStyle* style);
/* The number of the first style of that name (letter case ignored), or -1. */
int32_t HxApiGetCalibrationStyleByName(uint8_t device, const char* name);
/* The style names joined by ";": false, buffer untouched, when the list is
 * not shorter than length. */
bool HxApiGetCalibrationStyleNames(uint8_t device, char* buffer, int32_t length);
/* Copies the named style into the active calibration; when it has no
 * non-zero point, "Suppress Autocal" becomes 1 for a non-zero flag, else 0.
 * False, nothing written, when the device has no such style. */
bool HxApiActivateCalibrationStyle(uint8_t device, const char* name, int32_t flag);
/* Removes every style of that exact name (letter case counts); the others
 * move down in order. 1, or 0 with nothing written when a style cannot be
 * read, or one that stays could not be stored again (HxApiSetCalibrationStyle
 * would refuse it). */
int HxApiRemoveCalibrationStyle(uint8_t device, const char* name);
/* When the active calibration shows the controller's axes swapped, toggles
 * "SwapXY", rewrites the points with X and Y exchanged (inverted against the
 * device's maximum where "InvertY" or "InvertX" was set), clears both
 * inversions and returns 1; otherwise 0, nothing recorded. Asks the daemon
 * for the device's maximum X and Y. */
int HxApiAutoSetSwapXY(uint8_t device);

/* ---- Files --------------------------------------------------------- */

/* Morph and help files are looked up in this order, "[LANG]" standing for
 * the "Language" setting and then for "EN": the name itself (relative to the
 * current folder), "c:/TestMorph/", the temporary folder's "HXTEMP/" (these
 * two only when their folders belong to the user or root and others cannot
 * write to them; for "c:/TestMorph/" the current folder too, and its folders
 * are never reached through a link) and the "VEXO Folder" setting. The
 * lookups create nothing. */

/* Copies the path of the first candidate found, with its terminator, when
 * length leaves room for it: true when a file was found; false with the
 * buffer untouched when the path does not fit. */
bool HxApiLocateMorphFile(const char* name, char* buffer, unsigned int length);
/* The first of "<Customisation>-<Language>", "<Customisation>-EN",
 * "General-<Language>", "General-EN", each as .chm then .hlp, found by the
 * lookup above; the buffer is zero-filled and holds the path, or "" when
 * none was found or the path does not fit with its terminator. */
void HxApiGetHelpFileName(char* buffer, int length);

/* Called for each piece of the text between separators (matched ignoring
 * ASCII case); the token is valid only during the call, which runs under the
 * API lock and may call other entry points. */
typedef void (*HxStringTokenCallback)(uint32_t context, const char* token);
void HxApiEnumStringTokens(HxStringTokenCallback callback, uint32_t context, const char* text,
                           const char* separator);

/* ---- Toolbars ------------------------------------------------------ */

/* A device's toolbars live in its settings: the count "Number Of Toolbars",
 * the sub-key "Toolbars\<t>" of toolbar t (its name, edge, styles, grid
 * and button cells) and four calibration values. Add, find and remove
 * compare names byte for byte; they refuse handle 0 and devices that
 * HxApiValidateDevice refuses. Writes are pending changes for HxApiApply. */
/* 1 created, 0 when a toolbar of that name exists or the name has 20 or
 * more characters. */
int HxApiAddToolbar(uint8_t device, const char* name);
/* The toolbar's number, -1 when there is none. */
int HxApiGetNamedToolbar(uint8_t device, const char* name);
/* 1 removed (the toolbars after it move down), 0 when none has the name. */
int HxApiRemoveToolbar(uint8_t device, const char* name);
/* Switches a toolbar on (enable non-zero) or off in the daemon; the name has
 * at most 255 characters. The daemon's status, 0 when the link is down. */
int HxApiEnableToolbar(uint8_t device, const char* name, int enable);
/* Asks the daemon for buttons first to last of the toolbar named name
 * (without regard to case): the button with the largest value and that
 * value; button 0 and value 0 when every value is 0 or first > last. */
int HxApiGetRecentToolbarButton(uint8_t device, const char* name, uint16_t first,
                                uint16_t last, uint16_t* button, uint32_t* value);
/* Exports toolbar t of the device to a toolbar file, replacing path whole;
 * 0 when the file could not be written (path is then untouched). */
int HxApiSaveToolbar(uint8_t device, int toolbar, const char* path);
/* Imports a toolbar file as a new toolbar of the device, then applies the
 * pending changes. 1 when a toolbar was made; 0 when the file could not be
 * read, had no section header, names no toolbar, holds a value the settings
 * cannot take (4096 characters or more), or names an existing toolbar (its
 * name is then in gDuplicateToolbarName); nothing of the file is written
 * then. *number, when given, gets the new
 * toolbar's number, 0 when none was made, -1 for a duplicate.
 * The file is held to the largest toolbar: a file of more than 104,903,917
 * bytes (the export's lines for a toolbar of 1,024 cells, each value line
 * a 1,024-byte name, "=", a 4,095-byte value and a line feed) is refused
 * before it is read, and one that names more than 20,485 values of the
 * toolbar (5 head values and 20 per cell) or more than 4 device-level
 * values gives 0 with nothing written; repeated names replace one another.
 * The values of "Toolbar", "Edge", "Styles" and the string cell keys are
 * written as strings whatever their text; any other value is a DWORD when it
 * is "0x" and 1 to 8 hexadecimal digits ("0x1F" becomes 31), else a string.
 * Head values the file lacks are written as HxApiAddToolbar makes them
 * ("None", "*", 1 column, 1 row). Memory that runs out gives 0. */
int HxApiLoadToolbar(uint8_t device, const char* path, int* number);
/* The name an import last refused as a duplicate, NUL-terminated. */
extern char gDuplicateToolbarName[1024];

/* ---- Macros and error counters ------------------------------------- */

/* Macro texts in the daemon's macro language, carried out by the daemon
 * against a device (for example a USB control transfer to its controller).
 * A text travels widened, four bytes a character, and holds at most 16382
 * characters: a longer or a NULL text gives 0 and nothing is sent. The
 * result is the daemon's status (1 = done). */
int HxApiSendMacro(uint8_t device, const char* text);
/* As HxApiSendMacro; at most replyLength bytes of the daemon's reply data go
 * into reply, also when the status is not 1 (a NULL reply with a length
 * above 0 gives 0, nothing sent). */
int HxApiSendMacroSynchronous(uint8_t device, const char* text, void* reply,
                              uint32_t replyLength);
/* Sends a date text to the daemon, as a macro text for no device. */
int HxApiSetCurrentDate(const char* date);
/* The device's macro status: 0 with *status untouched for a disabled device
 * ("Enabled" 0); 1 with 7 for one whose "Initialise" is 0, without asking
 * the daemon. Link down: *status = 0, result 0. */
int HxApiGetMacroStatus(uint8_t device, uint32_t* status);
/* The device's error counters. A disabled device counts 0 (result 1); with
 * the link down, or when the daemon fails the request, the count is 0. */
int HxApiGetSyncErrors(uint8_t device, uint32_t* count);
int HxApiGetOverflowErrors(uint8_t device, uint32_t* count);
int HxApiGetCommsErrors(uint8_t device, uint32_t* count);

/* ---- Serial numbers ------------------------------------------------ */

/* The serial number of a Ziruvodo USB controller, read and written through
 * the daemon's USB macros. These take the API lock only for each request,
 * so other calls may run between the polls; two of them must not run at
 * once for one device. A controller that never answers costs 11 polls
 * 20 ms apart. Invalid device, link down or NULL serial: 0.
 * The read copies at most 6 bytes (fewer when length is smaller), answered
 * or not, and gives 1 when the controller answered with its serial. */
int HxApiReadZiruvodoUSBSerialNumber(uint8_t device, char* serial, uint32_t length);
/* Writes at most 6 bytes (length above 6: 0, nothing sent); the rest of the
 * serial number is zero. 1 when the controller accepted every step. */
int HxApiWriteZiruvodoUSBSerialNumber(uint8_t device, const void* serial, uint32_t length);

/* ---- Scaling and monitors ------------------------------------------ */

/* Scale rectangles in the caller's units, right and bottom inclusive; a
 * rectangle's index is its handle. *index < 0 appends one and writes its
 * index back; the index of an existing rectangle overwrites it; any other
 * index gives 0 and changes nothing. */
int HxApiSetScaleDimensions(int* index, int left, int top, int right, int bottom);
/* Map the position of a PointerDataXY or PointerDataAltXY record (0..65535)
 * into rectangle *index, in unsigned 32-bit arithmetic: the first form as
 * ((extent + 1) * position / 65535 + origin) & 0xFFFF, the second as
 * origin + extent * position / 65535 in 16 bits. Another record type or an
 * index that names no rectangle gives 0, outputs untouched. Neither these
 * nor the monitor functions may be called from a data callback (there they
 * return 0 at once). */
int HxApiScaleCoordinates(int* index, const _PointerData* record, uint32_t* x, uint32_t* y);
int HxApiScaleCoordinatesOld(int* index, const _PointerData* record, uint16_t* x, uint16_t* y);
/* The monitor layout of the general settings ("monitorsetupmetrics": groups
 * left:top:bottom:right, group 0 the desktop, group n monitor n). The
 * desktop and the rectangle of the device's "Logical Desktop Segment",
 * widths and heights without + 1; nothing is written when the segment or
 * the layout is unknown. */
void HxApiGetMonitorMetrics(uint8_t device, int* desktopWidth, int* desktopHeight,
                            int* segmentWidth, int* segmentHeight, int* segmentLeft,
                            int* segmentTop);
/* Monitor n's rectangle (0 = the desktop), widths and heights + 1. 0 when
 * "monitorsetupcount" is below n; 1 without writing when there is no layout
 * or n is above 15. */
int HxApiGetMonitorMetricsForMonitor(uint32_t monitor, int* width, int* height, int* left,
                                     int* top);
/* A screen point in device units against the desktop's width and height:
 * 1 when a group of the layout holds it, else 0 with zero outputs. */
int HxApiVEXOCoordinateFromScreen(int x, int y, int* deviceX, int* deviceY);

/* ---- Controller EEPROM --------------------------------------------- */

/* A named action of a device's controller. The one known action is
 * "zxy100:forceequalisation" on a device whose "EEPROM Protocol" is exactly
 * "zxy100-usb" or "zxy100-serial" (compared with regard to case): the
 * controller's force equalisation, its answer's bytes into reply (at most
 * replyLength; a negative length counts as 0). 1 when the controller took
 * it; 0 for any other device or action, a NULL action, or a NULL reply with
 * a length above 0, and then nothing is sent. Takes no lock of the API's
 * own; 0 at once inside a data callback. */
int HxApiCustomControllerAction(uint8_t device, const char* action, unsigned char* reply,
                                int replyLength);

/* The EEPROM of a device's touch controller, reached through the daemon. One
 * controller exchange runs at a time in a process: a second caller waits for
 * the first to end. Every call here returns 0 at once inside a data callback
 * and on the thread that delivers them. Addresses and lengths are in bytes.
 *
 * A command sent again after its wait ran out may still get the earlier
 * send's answer, late: each answer is taken for the send that asked for it,
 * and before its next command, or its return, a call waits for the answers
 * still owed to its sends, at most the forget time (four times the wait
 * after each send) after the last one: TRS read 0.8 s, TRS write 8 s,
 * DataModul 40 s, Zytronic USB read 20 s, ZXY100 serial 8 s, a Zytronic
 * serial or AR1xxx step 2 s. So a lost answer costs one forget time, and a
 * failed call may return that much later. An answer later than the forget
 * time can still be taken for a later command's, in that call or the
 * next. */

/* By the device's "EEPROM Protocol" setting ("tsharc-usb", "ar1xxx-serial",
 * "zxy100-usb", "zxy100-serial", "zytronic-usb", "zytronic-serial", "trs";
 * letters A to Z in either case). A failure leaves a text for
 * HxApiGetLastError. The buffer is zero-filled before every read. tries 0:
 * one read, its result; above 0: at most tries + 1 reads, 1 as soon as a
 * successful read equals the previous successful one; below 0: one read,
 * result 0. */
int HxApiReadEEPROM(unsigned char device, unsigned int start, unsigned int length, void* buffer,
                    int tries);
/* One write; tries 0 or below: its result. Above 0: up to tries read-backs,
 * 1 as soon as one equals data, each other one followed by a rewrite.
 * ZXY100 ("zxy100-usb", "zxy100-serial"): from address 0 only; a read takes
 * at most 3,271 bytes over a serial port and 2,048 over HID; a write at most
 * 8,192, but 3,263 serial and 2,047 HID when the length is not a multiple of
 * 32 (its last 32-byte chunk is padded with the controller's own bytes, read
 * first). Longer transfers fail with "Length out of range", nothing sent. */
int HxApiWriteEEPROM(unsigned char device, unsigned int start, unsigned int length,
                     const void* data, int tries);

/* TRS and DataModul controllers: word-organised, so start and length must be
 * even. A failure prints a line on standard output (at every trace level);
 * nothing goes into the last-error text. */
int HxApiWriteTRSEEPROM(uint8_t device, const void* data, uint32_t start, uint32_t length);
int HxApiReadTRSEEPROM(uint8_t device, void* buffer, uint32_t start, uint32_t length);
/* Option n is the TRS word at byte address 2n. Options 257 to 260 write a
 * fixed word and take value 0; 264, 268 to 275 and 512 to 524 write the low
 * 16 bits of value. */
int HxApiSetTRSControllerOption(uint8_t device, uint32_t option, int value);
/* Readable: 256, 259, 261 to 265, 512 to 524. Option 256 with *value 255 on
 * entry is a quick probe: *value is set to 0 and the read gives up early. */
int HxApiGetTRSControllerOption(uint8_t device, uint32_t option, uint16_t* value);
/* DataModul: two banks, bytes 0 to 511 and 512 to 1021. */
int HxApiWriteDataModulEEPROM(uint8_t device, const unsigned char* data, uint32_t start,
                              uint32_t length);
int HxApiReadDataModulEEPROM(uint8_t device, void* buffer, uint32_t start, uint32_t length);

/* The device's active calibration (point count, margin, rotation, axis swap,
 * monitor size, style name, up to 25 points) kept in its controller's
 * EEPROM, at the start address of its protocol. Write: builds the record
 * from the settings, writes it with read-back verification, then applies
 * pending changes and waits for the driver's reload, whatever the write did;
 * 1 when the record was written. Read: reads and checks the record, writes
 * it into the settings with its reference points and applies; 1 on
 * success. */
int HxApiWriteEEPROMCalibrationData(unsigned char device);
int HxApiReadEEPROMCalibrationData(unsigned char device);
/* Cleared by every calibration read; set when a record was read but its
 * point count, check byte, version or start percentage (above 100) is
 * wrong. */
extern bool gEEPROMFormatError;

#ifdef __cplusplus
}
#endif

#endif /* HXAPI_H */
