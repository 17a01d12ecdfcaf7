// The HxApi entry points. Each family keeps its functions in its own
// section below; the families share the API lock and the trace switches.
#include "Hxapi.h"
#include "Hxapi_internal.h"

#include <stdio.h>

#include <string.h>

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

// The library's build and interface version.
static const char VERSION[] = "05.01.1417";
static const char kComPortNames[] = "COM1\nCOM2\nCOM3\nCOM4\nCOM5\nCOM6\nCOM7\nCOM8\nCOM9";
static const char kDefaultSettingsPath[] = "/opt/hxvexolx/";

static int gInstalling = 0;
static bool gShowBootLoaders = false;

int HxApiInit(const char*) { return 1; }
int HxApiInitEx(const char*) { return 0; }
int HxApiOpen(void) { return 0; }
void HxApiClose(void) {}
void HxApiTerminate(void) {}
int HxApiIsApiActive(void) { return 0; }
int HxApiFlushPendingRequests(void) { return 0; }

void HxApiSetInstalling(void) { gInstalling = 1; }
int HxApiGetShowBootLoaders(void) { return gShowBootLoaders; }
void HxApiSetShowBootLoaders(int show) { gShowBootLoaders = show != 0; }
int HxApiIsDriverConnected(void) { return 0; }
int HxApiSettingsCacheDirty(void) { return 0; }
int HxApiGetDriverBuild(char* buffer) { memcpy(buffer, VERSION, sizeof VERSION); return 1; }
int HxApiGetApiVersion(char* buffer) { memcpy(buffer, VERSION, sizeof VERSION); return 1; }

int HxApiGetComPortNames(char* buffer, int length)
{
    if (length >= (int)sizeof kComPortNames)
        memcpy(buffer, kComPortNames, sizeof kComPortNames);
    return 1;
}

void HxApiDefaultSettingsPath(char* buffer, unsigned int length)
{
    if (length > sizeof kDefaultSettingsPath - 1)
        memcpy(buffer, kDefaultSettingsPath, sizeof kDefaultSettingsPath);
}

char* HxApiGetLastError(char* buffer, int length) { return buffer; }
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
int IsXPRunning(void) { return 0; }
int IsNT4Running(void) { return 0; }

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
        *wide = (wchar_t)(signed char)*narrow;  // sign-extended, as the wide side expects
        ++wide;
    } while (*narrow++ != 0);
}

// ==== Driver commands =======================================================

// ==== Settings accessors and device validation ==============================

// ==== Applying pending changes ==============================================
