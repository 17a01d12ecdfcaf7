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

#endif // VEXOIP_HXAPI_INTERNAL_H
