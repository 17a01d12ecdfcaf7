// Library-internal view shared by the entry points of every family: the API
// lock and its entry guard, the trace switches and the small settings helpers each family uses. One definition each;
// no family keeps a private copy.
#ifndef VEXOIP_HXAPI_INTERNAL_H
#define VEXOIP_HXAPI_INTERNAL_H

#include "linux.h"

#include <atomic>
#include <string>

// Lock order, outer to inner. A thread that holds one of these never takes
// one listed above it:
//   1. the controller-exchange lock theEepromExchangeMutex (one controller
//      exchange at a time in a process; frameworkbasedeeprom.h). Taken before
//      any library call, never with the API lock held and never on the
//      reactor thread, so it is never held by a thread the API lock waits for;
//   2. the API lock, HxApiCriticalSection;
//   3. the request engine's and the link's locks (IOCtl.cpp, Clientsocket.cpp),
//      and the data-callback list lock theReadDataMutex;
//   4. the settings store's map lock, then its file lock;
//   5. small leaf locks that guard a few bytes and are never held across a
//      call: the controller-byte capture lock (taken inside theReadDataMutex
//      by the capture callbacks), the last-error text lock, and the lock of
//      the kept clean-up switches (taken by the request engine's hooks and
//      by the API lock's last release).

// The API lock: recursive, made before main, outermost but for the
// controller-exchange lock. Public calls that reach the daemon or the
// settings hold it for their whole body, reply waits included.
extern CRITICAL_SECTION HxApiCriticalSection;

// Deletes the API lock at process exit; it has no other duty.
class HxApiCriticalSectionManager {
public:
    ~HxApiCriticalSectionManager();
};
extern HxApiCriticalSectionManager csm;

// Trace level (0 at start; above 0 entry lines, above 1 detail lines) and
// the "detailtrace" setting (non-zero: source trace points print). Read
// without the lock from any thread, hence atomic.
extern std::atomic<int> gTraceLevel;
extern std::atomic<int> detailtrace;

// How often the calling thread holds the API lock right now.
int HxApiLockDepth();

// Holds the API lock for a scope.
class HxApiLock {
public:
    HxApiLock() { EnterCriticalSection(&HxApiCriticalSection); }
    ~HxApiLock() { LeaveCriticalSection(&HxApiCriticalSection); }
    HxApiLock(const HxApiLock&) = delete;
    HxApiLock& operator=(const HxApiLock&) = delete;
};

// The one refusal rule. On the reactor thread, and on any thread that is
// running a data callback, an entry point that would take the API lock or
// wait for the daemon gives up at once with its own failure result: a caller
// holding the API lock may be waiting for a reply that only this very thread
// delivers, so taking the lock here would stall both. A thread that already
// holds the API lock cannot block on it and may go on (registration from a
// callback only tries the lock, then checks its device under it); the request
// engine itself never waits for a reply on the reactor thread.
// Takes no lock: entry points kept outside the API lock use it as it stands.
bool ApiCallRefused();

// Takes the API lock only when no other thread holds it (then true; leave
// it with LeaveCriticalSection). For the few calls that must still answer
// where the refusal rule holds.
bool TryEnterApiLock();

// The guard of every public entry point that takes the API lock:
//
//     ApiEntry entry("HxApiFoo called\n");
//     if (entry.Refused())
//         return 0;
//
// Where the refusal rule holds it takes nothing and prints nothing; otherwise
// it holds the API lock until the scope ends and prints the entry's trace
// line (none when null) at trace level 1 and above. The outermost one on a
// thread ends with String::OnIdle, so text pointers taken inside a public
// call stay valid to its end and no longer.
class ApiEntry {
public:
    explicit ApiEntry(const char* traceLine = nullptr);
    ~ApiEntry();
    bool Refused() const { return refused_; }
    ApiEntry(const ApiEntry&) = delete;
    ApiEntry& operator=(const ApiEntry&) = delete;

private:
    bool refused_;
};

// The API lock taken only when no other thread holds it, for work in the
// background that must never wait for it (a close may hold it while it
// waits for that work). Released as ApiEntry releases it; no refusal rule,
// no trace.
class ApiLockIfFree {
public:
    ApiLockIfFree();
    ~ApiLockIfFree();
    bool Held() const { return held_; }
    ApiLockIfFree(const ApiLockIfFree&) = delete;
    ApiLockIfFree& operator=(const ApiLockIfFree&) = delete;

private:
    bool held_;
};

// Trace output. Names and values are printed as they stand, never used as a
// format; a null text prints nothing.
void TraceText(const char* text);
// TraceText at trace level 1 and above.
void TraceEntry(const char* line);

#include "Common.h"
#include "strings.h"

// ---- Settings helpers shared by the families ------------------------------

// The settings path of a device (low byte of the argument; 0 = the general
// level "vexo\parameters").
String DevicePath(int device);
// A value below a settings path, pending changes first (0 when unset).
unsigned int ReadDWORD(const String& path, const char* name);
// A text value below a settings path, pending changes first: "" and true
// when unset. False when the stored text is longer than a String can carry:
// that is a failed read, never an empty or a cut value, so every text read
// goes through here.
bool ReadWholeSZ(const String& path, const char* name, String* value);
// ReadWholeSZ for a value about to be copied to another setting: false also
// when the setters would refuse it under this path and name (a settings-
// change record holds fewer than HxRegValueSize bytes; SettingKeepsFileValid
// refuses a text that would hide an end marker), so that the copy cannot
// lose it. A copy to a path that differs only in a number meets the same
// check.
bool ReadCopyableSZ(const String& path, const char* name, String* value);
// A string read into a caller's buffer: the value must fit with its
// terminator, otherwise the buffer is left untouched and the result is false.
bool CopyWhole(const String& value, char* buffer, int length);
// The device string reads' trace after a successful copy (level 1 and
// above): "HxApiInit - HxApiGetSettingSZ returns -", the value, a newline.
void TraceSZReturned(const String& value);
// HxApiValidateDevice's test without its trace line: the device has a
// "Controller Type" and is not "Logically Deleted". Under the API lock.
bool DeviceConfigured(int device);
// Decodes a DWORD setting's text ("0x" and hexadecimal digits); false when
// the text is not one.
bool DecodeDword(const std::string& value, unsigned long* number);

// ---- Device switches and the clean-up switches kept for them -----------------

enum class RequestOutcome;   // IOCtl.h

// How one device switch ended, as its own call saw it.
enum class SwitchOutcome {
    Done,            // the daemon did it
    Refused,         // the daemon refused it
    DeviceNotValid,  // not sent: the device does not validate
    NotSent,         // not sent: the link was down, the request held back for
                     // a reply still owed, or the entry guard refused
    NoReply,         // sent, and given up unanswered
};
SwitchOutcome SwitchOutcomeOf(RequestOutcome outcome);

// Who makes a switch. A caller's own switch supersedes the clean-up
// switches of its kind kept for the device; the library's clean-up does not.
enum class SwitchBy { Caller, CleanUp };

// A device's pointer output (request 0x1B2524 with the flag byte, as
// HxApiMousePortInterfaceEnableEx; a device switched off joins the disabled
// devices) and raw-data mode (0x1B24AC with one word, as HxApiRawDataMode),
// each under its entry guard with its entry trace, the link and the device
// checked first.
SwitchOutcome SwitchPointerOutput(unsigned char device, unsigned char flag, SwitchBy by);
SwitchOutcome SwitchRawDataMode(unsigned char device, uint32_t on, SwitchBy by);

// The clean-up switches of a controller exchange that a dropped link refused
// are kept and sent once it is back (frameworkbasedeeprom.h). Dropping the
// kept ones of a kind for a device, or for every device (kEveryDevice),
// when a caller's own switch of that kind came after them.
enum class CleanUpSwitch { PointerOutputOn, RawDataModeOff };
const int kEveryDevice = -1;
void SupersedeKeptSwitches(CleanUpSwitch what, int device);

// ---- Device sub-key settings -----------------------------------------------

// The settings path of a sub-key below a device: the device path, a
// backslash and the sub-key as given (it may hold backslashes itself, as a
// toolbar's "Toolbars\3" does). Handle 0, an empty or a null sub-key give
// the device path alone. Only builds the text; takes no lock.
String KeyForDeviceEx(unsigned char device, const char* subKey);
// Whether a settings-change record can carry a change below a device's
// sub-key to the daemon as the key it names: the record holds a category
// and two numbers, not the sub-key's text. True for no sub-key (null or
// "") and for "Toolbars\n", "Calibration Styles\n" and "Macros\n" in any
// letter case, n a plain decimal number of 32 bits (no sign, no leading
// zero but for 0 itself); false for every other sub-key.
bool RecordAddressesSubKey(const char* subKey);
// The same for a whole settings path: one below a device (the general
// path, a backslash and a decimal digit) must be the device's own path,
// its number written plainly, or that path, a backslash and a sub-key the
// record addresses. Every other path is not below a device: true.
bool RecordAddressesPath(const char* path);

// ---- Lifecycle and API-wide state ----------------------------------------

// One scale rectangle in the caller's units; right and bottom inclusive.
struct StlRect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

// The scale rectangles; a rectangle's index is its handle. Under the API lock.
extern HxCArray<StlRect, StlRect&> theScaleRects;
// The last failure text of the controller-EEPROM code; nothing clears it.
// Assigned only through SetLastErrorText (inside an EEPROM exchange) and read
// only through LastErrorText or HxApiGetLastError: both take the small text
// lock, so a reader on another thread never sees the buffer being replaced.
extern String gLastError;
void SetLastErrorText(const char* text);
std::string LastErrorText();
// Set by HxApiSetInstalling; applying changes reads it.
extern int gInstalling;
// Boot loaders are listed among the devices while this is set.
extern bool gShowBootLoaders;

// Test seam: the pause HxApiTerminate makes before shutting ACE down
// (100 ms by default).
void SetTerminatePauseForTest(unsigned long microseconds);

// ---- Applying pending changes --------------------------------------------

// HxApiWaitForDriverReload gives up after this many polls (about a minute).
const unsigned kDriverReloadPollLimit = 600;
// Test seams: the poll bound and the pause after each poll (100 ms).
extern unsigned gDriverReloadPollLimit;
extern unsigned long gDriverReloadPollPauseUs;

#endif // VEXOIP_HXAPI_INTERNAL_H
