// The HxApi entry points of the lifecycle and the small state queries, with
// the API lock, its entry guard and the trace switches that every family
// shares. The other families live beside this file, one file each
// (Hxapi_<family>.cpp), and reach the guard and the shared helpers through
// Hxapi_internal.h.
#include "Hxapi.h"
#include "Hxapi_internal.h"
#include "IOCtl.h"
#include "ReadData.h"
#include "Store.h"
#include "settings2.h"

#include <ace/Guard_T.h>
#include <ace/Init_ACE.h>
#include <ace/Thread_Mutex.h>

#include <stdio.h>
#include <string.h>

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

bool ApiCallRefused() { return InsideDataCallback() && HxApiLockDepth() == 0; }

// The try is made on the mutex itself; once it succeeded the lock is
// entered the ordinary way (recursively, so the per-thread depth count
// stays right) and the try is undone.
bool TryEnterApiLock()
{
    if (pthread_mutex_trylock(&HxApiCriticalSection) != 0)
        return false;
    EnterCriticalSection(&HxApiCriticalSection);
    pthread_mutex_unlock(&HxApiCriticalSection);
    return true;
}

ApiEntry::ApiEntry(const char* traceLine) : refused_(ApiCallRefused())
{
    if (refused_)
        return;
    EnterCriticalSection(&HxApiCriticalSection);
    TraceEntry(traceLine);
}

// The outermost hold frees the texts parked while it ran: no call above it
// on this thread holds a pointer into them, and a client that never reads a
// setting would otherwise keep every one of them (a loop of device searches
// parked thousands a second).
static void LeaveApiLock()
{
    if (HxApiLockDepth() == 1)
        String::OnIdle();
    LeaveCriticalSection(&HxApiCriticalSection);
}

ApiEntry::~ApiEntry()
{
    if (!refused_)
        LeaveApiLock();
}

ApiLockIfFree::ApiLockIfFree() : held_(TryEnterCriticalSection(&HxApiCriticalSection) != 0) {}

ApiLockIfFree::~ApiLockIfFree()
{
    if (held_)
        LeaveApiLock();
}

void TraceText(const char* text)
{
    if (text != nullptr)
        fputs(text, stdout);
}

void TraceEntry(const char* line)
{
    if (gTraceLevel > 0)
        TraceText(line);
}

// The level is atomic, so where the guard refuses (inside a data callback)
// the call still does what it says, only without the lock it cannot wait for.
void HxApiSetApiTraceLevel(int level)
{
    ApiEntry entry("HxApiSetApiTraceLevel called\n");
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
// Guards gLastError's buffer: an assignment replaces it while another thread
// may be copying it out.
static ACE_Thread_Mutex theLastErrorLock;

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

int HxApiInit(const char* settingsFolder)
{
    // Loading the settings takes the API lock, which a caller waiting for a
    // reply only the reactor thread delivers may hold.
    if (ApiCallRefused())
        return 0;
    healthy = false;
    TraceEntry("HxApiInit - called\n");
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
    if (ApiCallRefused())
        return 0;
    HxApiInit(settingsFolder);
    if (healthy)
        return 1;
    fputs("HxApiInitEx - !healthy\n", stdout);
    return 0;
}

int HxApiOpen(void)
{
    if (ApiCallRefused())
        return 0;
    if (HxApiIsApiActive())
        return 1;
    ApiEntry entry("HxApiOpen - called\n");
    if (!healthy) {
        fputs("HxApiOpen - !healthy\n", stdout);
        return 0;
    }
    CIOCtl::OpenDriver();
    if (CIOCtl::IsDriverOpen()) {
        TraceEntry("HxApiOpen - OK\n");
        return 1;
    }
    TraceEntry("HxApiOpen - *** Failed ***\n");
    return 0;
}

void HxApiClose(void)
{
    TraceEntry("HxApiClose called\n");
    // Closing waits for the reactor thread's end: never from that thread.
    ApiEntry entry;
    if (entry.Refused())
        return;
    CIOCtl::CloseDriver();
    TraceEntry("HxApiTerminate - Complete\n");
}

void HxApiTerminate(void)
{
    ApiEntry entry("HxApiTerminate called\n");
    if (entry.Refused())
        return;
    // Nothing of the library runs on after it has ended, even where the
    // caller never closed the link.
    EndLinkWork();
    String::OnIdle();
    OurSleep(gTerminatePauseMicroseconds);
    // A reactor thread whose close wait expired still runs ACE code.
    if (!CIOCtl::IsReactorThreadAlive())
        ACE::fini();
}

int HxApiIsApiActive(void)
{
    ApiEntry entry("HxApiIsApiActive called\n");
    if (entry.Refused())
        return 0;
    int active = CIOCtl::IsDriverOpen() ? 1 : 0;
    if (gTraceLevel > 0)
        OutputDebugStringWithInt((char*)"HxApiIsApiActive - returns 0x%x\n", active);
    return active;
}

int HxApiFlushPendingRequests(void)
{
    ApiEntry entry("HxApiFlushPendingRequests called\n");
    if (entry.Refused())
        return 0;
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
    ApiEntry entry("HxApiSettingsCacheDirty called\n");
    if (entry.Refused())
        return 0;
    return CStoreData::theData.m_Size != 0;
}

static int CopyVersion(char* buffer)
{
    ApiEntry entry;
    if (entry.Refused())
        return 0;
    memcpy(buffer, VERSION, sizeof VERSION);
    return 1;
}

int HxApiGetDriverBuild(char* buffer) { return CopyVersion(buffer); }
int HxApiGetApiVersion(char* buffer) { return CopyVersion(buffer); }

int HxApiGetComPortNames(char* buffer, int length)
{
    ApiEntry entry("HxApiGetComPortNames called\n");
    if (entry.Refused())
        return 0;
    if (length >= (int)sizeof kComPortNames)
        memcpy(buffer, kComPortNames, sizeof kComPortNames);
    return 1;
}

void HxApiDefaultSettingsPath(char* buffer, unsigned int length)
{
    if (length > sizeof kDefaultSettingsPath - 1)
        memcpy(buffer, kDefaultSettingsPath, sizeof kDefaultSettingsPath);
}

void SetLastErrorText(const char* text)
{
    ACE_Guard<ACE_Thread_Mutex> guard(theLastErrorLock);
    gLastError = text;
}

// Read character by character: handing out the text pointer would park each
// replaced buffer until the next String::OnIdle.
std::string LastErrorText()
{
    ACE_Guard<ACE_Thread_Mutex> guard(theLastErrorLock);
    std::string text;
    for (int i = 0; i < gLastError.GetLength(); ++i)
        text += gLastError[i];
    return text;
}

char* HxApiGetLastError(char* buffer, int length)
{
    // A negative length would make the bounded copy unbounded.
    if (length > 0)
        strncpy(buffer, LastErrorText().c_str(), (size_t)length);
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
