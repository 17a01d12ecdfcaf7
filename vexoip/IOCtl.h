// The request engine: turns one API call into one request to the driver
// daemon and, for most requests, waits for the daemon's reply. It owns the
// reactor thread, which runs the link (Clientsocket.h), hands replies to the
// waiting caller and pointer records to the data-callback registry.
#ifndef VEXOIP_IOCTL_H
#define VEXOIP_IOCTL_H

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

struct _HxVEXOReg;
struct LinkTiming;
class ClientSocket;

const uint32_t kIoctlDataSize = 65535;
const uint32_t kIoctlHeaderSize = 16;     // code, device, inLength, outLength
const uint32_t kHxVEXORegWireSize = 5396;
const unsigned kRecordsPerBatch = 10;

// Codes the engine itself knows about.
const uint32_t kCodeSetReadDataType = 0x1B2464;   // never awaited
const uint32_t kCodeMousePortOff = 0x1B25C0;      // never awaited
const uint32_t kCodePostPointerData = 0x1B25C4;   // never awaited
const uint32_t kCodeOpen = 0x1C2550;              // awaited

// One request. Only the first 16 + inLength bytes travel (little-endian
// host layout); outBuffer never leaves the process. Build it zeroed.
struct _IoctlRequest {
    uint32_t code;
    uint32_t device;         // 0 when the request names no device
    uint32_t inLength;       // bytes of data to send, at most 65535
    uint32_t outLength;      // most reply bytes to copy to outBuffer; 0 = none
    unsigned char data[kIoctlDataSize];
    void* outBuffer;         // where reply data goes; owned by the caller
};

// How an awaited request ended, as the engine saw it.
enum class RequestOutcome {
    Done,      // answered with status 1; also every request sent without a wait
    Refused,   // answered with another status, or too long to send
    NotSent,   // the daemon never saw it: the link was down, or the request
               // held back for a reply still owed to one given up before
    NoReply,   // given up at its deadline after its frame went out: its
               // reply is owed now
};

class CIOCtl {
public:
    static int IsDriverOpen();
    static void FlushPendingRequests();
    // Starts the reactor thread if none runs and waits for the link, then
    // sends the open request: both together within one open wait, however
    // often the link comes and goes meanwhile. Success is read afterwards
    // from IsDriverOpen.
    static void OpenDriver();
    // Ends what lives with the link (the closing hook, SetLinkHooks), then
    // stops the reactor thread and frees the synchronisation objects. Waits
    // for the reactor thread at most the close wait; when that expires the
    // thread and the objects are left alive (see IsReactorThreadAlive).
    static void CloseDriver();
    // Sends one request. An awaited request waits for its reply (at most the
    // reply deadline from its queueing) and returns true when the reply's
    // status was 1; `returnLength` gets the number of reply bytes copied.
    // While a reply is still owed to a request given up before, it first
    // holds its frame back, at most the owed-reply wait, and fails unsent if
    // the reply has not come by then (see MatchReply in IOCtl.cpp). Returns
    // false at once when the link is down, and on the reactor thread for a
    // request that would wait.
    static bool IoControl(_IoctlRequest& request, unsigned int& returnLength);
    // IoControl saying how the request ended. With `untilUs` (a time on the
    // monotonic clock, MonotonicNowUs; 0 for none) neither the hold for an
    // owed reply nor the wait for the reply lasts past it.
    static RequestOutcome Request(_IoctlRequest& request, unsigned int& returnLength,
                                  long long untilUs = 0);
    // When the reply owed to a request given up will be forgotten, on the
    // monotonic clock in microseconds; 0 while no reply is owed. Until then
    // every awaited request holds back.
    static long long OwedReplyForgottenAtUs();
    // Sends settings-change records in batches of at most 10, one request per
    // batch; stops at the first batch that fails.
    static bool IoControl(unsigned int code, _HxVEXOReg* records, unsigned short count);

    // True while a reactor thread runs (also one left by a close whose wait
    // expired). The lifecycle must not shut ACE down while this is true.
    static bool IsReactorThreadAlive();
    // True on the reactor thread.
    static bool OnReactorThread();
    // True for the codes that are sent without waiting for a reply (not
    // counting gStopDriverHack).
    static bool IsNeverAwaited(uint32_t code);
};

// A reply owed to a request given up is forgotten this many reply deadlines
// after the give-up (60 s at the defaults): the daemon is then taken to have
// lost it.
const int kOwedReplyForgetDeadlines = 2;
long long OwedReplyForgetUs(const LinkTiming& timing);

// Hooks the link calls on the reactor thread.
std::string MakeUpstreamIdCallback();
void ConnectCallback();
void DisconnectCallback();
void ReceiveClientDataCallback(char* payload, unsigned int length, short& node);

// The reactor thread's function.
void* RunAceThread(void*);

// How work of the operations layer that lives with the open link (the
// clean-up switches a dropped link refused) follows it. Each hook, when set,
// is called:
//   opening   on the opener's thread, once OpenDriver has a reactor thread;
//   connected on the reactor thread at the end of every ConnectCallback;
//   owedReplyPaid on the reactor thread, under the request lock, when the
//             reply owed to a request given up arrives;
//   closing   on the closer's thread as CloseDriver begins, before the
//             reactor thread is told to stop, and as the API terminates
//             (EndLinkWork).
// None may wait for a reply or take a lock above the engine's; only closing
// may wait, and only for threads that never wait for the API lock.
struct LinkHooks {
    void (*opening)();
    void (*connected)();
    void (*owedReplyPaid)();
    void (*closing)();
};
void SetLinkHooks(const LinkHooks* hooks);
// Runs the closing hook: whatever lives with the link ends before the API does.
void EndLinkWork();

// Engine state.
extern std::atomic<bool> theDriverConnected;
extern std::atomic<bool> theAceThreadStarted;
extern std::atomic<bool> theAceThreadRunning;
extern std::atomic<bool> theAceThreadEnded;
extern std::atomic<bool> gStopDriverHack;   // while set, nothing is awaited
extern bool gUnixInstalling;                // installer mode: every request succeeds unsent (settings2)
extern ClientSocket* gClientSocket;        // the reactor thread's link; under theSyncSockMutex
extern unsigned int dummy;                  // reply-length sink for callers that ignore it

// The devices whose mouse-port interface is off; ConnectCallback sends
// 0x1B25C0 for each after every connection. Guarded by its own small mutex,
// innermost but for theSyncSockMutex: use the accessors, never the set.
extern std::set<unsigned char> gDisabledDevices;
std::set<unsigned char> DisabledDevicesCopy();
// disabled = true adds the device, false removes it.
void DisabledDevicesChange(unsigned char device, bool disabled);
void DisabledDevicesClear();

// ---- test seams ----
// Port of the daemon on 127.0.0.1 (default 4141); set before OpenDriver.
extern uint16_t gIOCtlPort;
// Where an awaited request stands: none in progress, holding its frame back
// for replies still owed to requests given up, or sent and waiting.
enum class AwaitStateForTest { None, Holding, Waiting };
AwaitStateForTest AwaitedRequestStateForTest();
// The replies the engine counts as owed to requests it gave up, and a way to
// forget them for a test that must start clean (nothing else forgets them
// before the forget time).
unsigned OwedRepliesForTest();
void ForgetOwedRepliesForTest();
// Called on an awaited request's thread once its wait has ended (reply
// recorded or request given up), holding no lock, before it takes the
// result. Null: none.
void SetReplyRecordedHookForTest(void (*hook)());
// An in-process daemon for fuzz targets: while set, every request that
// would go out on the link (both forms of IoControl, once the link counts
// as up) goes to the hook instead, on the caller's thread, and the hook's
// result is the request's. Null restores the link.
typedef bool (*IoControlHookForTest)(_IoctlRequest& request, unsigned int& returnLength);
void SetIoControlHookForTest(IoControlHookForTest hook);

#endif // VEXOIP_IOCTL_H
