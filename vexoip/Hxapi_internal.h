// Library-internal view of the API-wide lock and trace switches, for every
// component that takes the API lock or prints trace lines.
#ifndef VEXOIP_HXAPI_INTERNAL_H
#define VEXOIP_HXAPI_INTERNAL_H

#include "linux.h"

#include <atomic>

// The API lock: recursive, made before main, outermost in the lock order.
// Public calls that reach the daemon or the settings hold it for their
// whole body, reply waits included.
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

// ---- Lifecycle and API-wide state ----------------------------------------

#include "Common.h"
#include "strings.h"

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
extern String gLastError;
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
