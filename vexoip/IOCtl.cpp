// The request engine and the reactor thread.
//
// Every awaited request waits for its reply at most the reply deadline; when
// that expires the request is given up, and a reply the daemon may still
// send it is counted as owed, so that it never completes another request
// (the rule is stated once, at MatchReply). Every wait runs on the
// monotonic clock.
#include "IOCtl.h"

#include "Clientsocket.h"
#include "Hxapi.h"
#include "ReadData.h"
#include "Hxapi_internal.h"
#include "linux_clock.h"

#include <ace/Condition_Recursive_Thread_Mutex.h>
#include <ace/Guard_T.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Thread.h>

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

std::atomic<bool> theDriverConnected{false};
std::atomic<bool> theAceThreadStarted{false};
std::atomic<bool> theAceThreadRunning{false};
std::atomic<bool> theAceThreadEnded{false};
std::atomic<bool> gStopDriverHack{false};
unsigned int dummy = 0;
uint16_t gIOCtlPort = 4141;


std::set<unsigned char> gDisabledDevices;
static std::mutex gDisabledDevicesMutex;
static std::atomic<const LinkHooks*> theLinkHooks{nullptr};

ClientSocket* gClientSocket = nullptr;

static bool thePrimaryWait = false;
static bool thePrimaryWaitOk = false;
static _IoctlRequest* thePendingPrimaryRequest = nullptr;
static unsigned int thePrimaryRequestReturnLength = 0;
static uint64_t thePendingFrame = 0;   // serial of the awaited request's frame
// Replies owed to requests given up (see MatchReply), under
// thePrimaryRequestMutex. They outlive CloseDriver: the daemon cannot tell a
// close from a dropped link, and may send them on the next connection.
static unsigned theOwedReplies = 0;
static long long theOwedSinceUs = 0;   // when the last of them was added
static bool theHoldingForOwed = false;
// Test seam: runs on an awaited request's thread once its wait has ended.
static std::atomic<void (*)()> theReplyRecordedHook{nullptr};
// Test seam: an in-process daemon (SetIoControlHookForTest).
static std::atomic<IoControlHookForTest> theIoControlHook{nullptr};
// Set, after everything else, once the awaited request's reply is recorded:
// what its caller watches before it sleeps on the condition.
static std::atomic<bool> theReplyRecorded{false};

static ACE_Recursive_Thread_Mutex* thePrimaryRequestMutex = nullptr;
static ACE_Condition_Recursive_Thread_Mutex* thePrimaryRequestCondition = nullptr;
static ACE_Recursive_Thread_Mutex* theACEThreadMutex = nullptr;
static ACE_Condition_Recursive_Thread_Mutex* theACEThreadCondition = nullptr;

// OpenDriver has started a thread that has not ended yet.
static std::atomic<bool> theAceThreadSpawned{false};
static ACE_thread_t theAceThreadId;
static ACE_hthread_t theAceThreadHandle;
// CloseDriver asked the running thread to stop.
static std::atomic<bool> theStopRequested{false};

static thread_local bool tlsReactorThread = false;

static void TracePoint(int line)
{
    if (detailtrace)
        std::printf("%s, %d\n", "IOCtl", line);
}

// The engine's conditions: their timed waits run on the monotonic clock.
static ACE_Condition_Recursive_Thread_Mutex* NewCondition(ACE_Recursive_Thread_Mutex& mutex)
{
    return new ACE_Condition_Recursive_Thread_Mutex(mutex, MonotonicConditionAttributes());
}

// ---- what lives with the link ------------------------------------------------------

void SetLinkHooks(const LinkHooks* hooks) { theLinkHooks = hooks; }

// Calls one hook of the set, when there is a set and it has that hook.
static void CallLinkHook(void (*LinkHooks::*which)())
{
    const LinkHooks* hooks = theLinkHooks.load();
    if (hooks && hooks->*which)
        (hooks->*which)();
}

void EndLinkWork() { CallLinkHook(&LinkHooks::closing); }

// ---- disabled devices ------------------------------------------------------------

std::set<unsigned char> DisabledDevicesCopy()
{
    std::lock_guard<std::mutex> guard(gDisabledDevicesMutex);
    return gDisabledDevices;
}

void DisabledDevicesChange(unsigned char device, bool disabled)
{
    std::lock_guard<std::mutex> guard(gDisabledDevicesMutex);
    if (disabled)
        gDisabledDevices.insert(device);
    else
        gDisabledDevices.erase(device);
}

void DisabledDevicesClear()
{
    std::lock_guard<std::mutex> guard(gDisabledDevicesMutex);
    gDisabledDevices.clear();
}

// ---- CIOCtl ----------------------------------------------------------------------

int CIOCtl::IsDriverOpen()
{
    return theDriverConnected ? 1 : 0;
}

void CIOCtl::FlushPendingRequests() {}

bool CIOCtl::IsReactorThreadAlive()
{
    return theAceThreadSpawned;
}

bool CIOCtl::OnReactorThread()
{
    return tlsReactorThread;
}

bool CIOCtl::IsNeverAwaited(uint32_t code)
{
    return code == kCodeSetReadDataType || code == kCodeMousePortOff ||
           code == kCodePostPointerData;
}

// Queues the request's first 16 + inLength bytes; 0 when there is no link
// object to queue on. The caller wakes the reactor once it holds no lock.
static uint64_t QueueRequest(const _IoctlRequest& request)
{
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(theSyncSockMutex);
    if (!gClientSocket)
        return 0;
    const unsigned long length = kIoctlHeaderSize + request.inLength;
    // Only the last type mask counts: one still queued is superseded, so a
    // caller that registers and unregisters in a loop never piles them up.
    if (request.code == kCodeSetReadDataType)
        return gClientSocket->QueueReplacing(length, &request, 0);
    return gClientSocket->Queue(length, &request, 0);
}

// Takes back the frame of a request given up; true when a reply is owed for
// it. A frame dropped with its connection takes the link down at once, not
// only once the reactor thread has dropped it: under the link lock, so the
// next connection (whose handshake needs that lock) sets it again after.
static bool WithdrawFrame(uint64_t serial)
{
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(theSyncSockMutex);
    if (!gClientSocket)
        return true;   // cannot tell
    switch (gClientSocket->Withdraw(serial)) {
    case ClientSocket::FrameFate::Unsent:
        return false;
    case ClientSocket::FrameFate::Unacknowledged:
        theDriverConnected = false;
        return true;
    case ClientSocket::FrameFate::Acknowledged:
        break;
    }
    return true;
}

static bool FrameWentOut(uint64_t serial)
{
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(theSyncSockMutex);
    return gClientSocket && serial != 0 && gClientSocket->LastSentSerial() >= serial;
}

long long OwedReplyForgetUs(const LinkTiming& timing)
{
    return kOwedReplyForgetDeadlines * timing.replyDeadlineUs;
}

// ---- which request a reply belongs to ---------------------------------------------
//
// Replies carry no id. The daemon answers every awaited request exactly once,
// in the order of the requests (a frame sent again after a reconnection,
// same id and bytes, being the same request), so a reply answers the oldest
// request it has not answered yet. Usually that is the request being
// awaited; but a request given up (its deadline expired) may still be
// answered, and that answer comes first. The engine counts such answers in
// theOwedReplies, exactly, and this is the whole rule:
//   - A request given up after its frame was first written owes one reply,
//     whether the daemon acknowledged the frame or not, and whether it was
//     sent again since. One given up while its frame is still queued takes
//     the frame back and owes nothing. No request is exempted on a guess: a
//     reply wrongly taken for another request's hands out wrong data, and
//     after it every reply can be off by one.
//   - A reply that arrives while replies are owed pays the oldest of them:
//     it is discarded.
//   - Otherwise it completes the awaited request if that request's frame has
//     been written and the request is not completed yet; in every other case
//     (before the frame went out, after a completion, with nothing awaited)
//     it is dropped.
//   - No awaited frame goes out while a reply is owed. A request holds back
//     for the debt at most owedReplyWaitUs; if the hold runs out unpaid, or
//     the link is down when it ends, the request fails without sending its
//     frame and adds no debt. So at most one reply is ever owed.
//   - A debt is forgotten only once OwedReplyForgetUs has passed since the
//     give-up: the daemon is then taken to have lost the reply. Neither a
//     reconnection nor a close forgets it (a daemon that keeps its replies
//     across connections sends it on the next one). A reply later than
//     that can still be taken for another request's: the protocol carries
//     no id to tell.
// Everything here runs under thePrimaryRequestMutex.

enum class ReplyVerdict { Complete, Discard, Drop };

static void ForgetStaleOwedReplies(long long nowUs)
{
    if (theOwedReplies > 0 && nowUs - theOwedSinceUs >= OwedReplyForgetUs(gLinkTiming))
        theOwedReplies = 0;
}

static ReplyVerdict MatchReply()
{
    ForgetStaleOwedReplies(MonotonicNowUs());
    if (theOwedReplies > 0) {
        --theOwedReplies;
        thePrimaryRequestCondition->signal();   // a held request may go on
        CallLinkHook(&LinkHooks::owedReplyPaid);
        return ReplyVerdict::Discard;
    }
    bool awaited = thePendingPrimaryRequest && thePrimaryWait;
    return awaited && FrameWentOut(thePendingFrame) ? ReplyVerdict::Complete : ReplyVerdict::Drop;
}

static void AddOwedReply()
{
    ++theOwedReplies;
    theOwedSinceUs = MonotonicNowUs();
}

static long long OwedReplyForgottenAt()
{
    return theOwedReplies > 0 ? theOwedSinceUs + OwedReplyForgetUs(gLinkTiming) : 0;
}

// The shorter of a wait of `us` from `nowUs` and one until `untilUs` (0: no
// such bound).
static long long BoundedWaitUs(long long us, long long nowUs, long long untilUs)
{
    return untilUs != 0 ? std::min(us, untilUs - nowUs) : us;
}

// True when no reply is owed (any more) and the link is up: the request may
// send its frame. Called holding thePrimaryRequestMutex once (a condition
// wait releases only one level of a recursive mutex).
static bool HoldWhileRepliesAreOwed(long long untilUs)
{
    long long nowUs = MonotonicNowUs();
    ForgetStaleOwedReplies(nowUs);
    if (theOwedReplies == 0)
        return true;
    theHoldingForOwed = true;
    // The hold ends early when the debt is forgotten meanwhile.
    long long forgetInUs = OwedReplyForgottenAt() - nowUs;
    MonotonicTime end = MonotonicDeadline(
        BoundedWaitUs(std::min(gLinkTiming.owedReplyWaitUs, forgetInUs), nowUs, untilUs));
    while (theOwedReplies > 0) {
        if (thePrimaryRequestCondition->wait(&end) == -1 && errno == ETIME) {
            ForgetStaleOwedReplies(MonotonicNowUs());
            break;
        }
    }
    theHoldingForOwed = false;
    // A link that dropped meanwhile is no reason to send now: the request
    // fails as one made while the link is down.
    return theOwedReplies == 0 && theDriverConnected;
}

// Most replies come within tens of microseconds of the request: watching
// for one that long, before sleeping on the condition, spares this thread
// the sleep and the reactor thread the wake-up call, and the request lock is
// free by then.
static void WatchForReply()
{
    const long long us = std::min(gLinkTiming.replySpinUs, gLinkTiming.replyDeadlineUs);
    if (SpinUntil(us, [] { return theReplyRecorded.load(); }))
        gRequestPathCounts.repliesSeenSpinning.fetch_add(1, std::memory_order_relaxed);
    else
        gRequestPathCounts.repliesSlept.fetch_add(1, std::memory_order_relaxed);
}

long long CIOCtl::OwedReplyForgottenAtUs()
{
    if (!thePrimaryRequestMutex) {
        ForgetStaleOwedReplies(MonotonicNowUs());
        return OwedReplyForgottenAt();
    }
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(*thePrimaryRequestMutex);
    ForgetStaleOwedReplies(MonotonicNowUs());
    return OwedReplyForgottenAt();
}

bool CIOCtl::IoControl(_IoctlRequest& request, unsigned int& returnLength)
{
    return Request(request, returnLength) == RequestOutcome::Done;
}

RequestOutcome CIOCtl::Request(_IoctlRequest& request, unsigned int& returnLength, long long untilUs)
{
    if (gUnixInstalling)
        return RequestOutcome::Done;
    if (!theDriverConnected)
        return RequestOutcome::NotSent;
    if (request.inLength > kIoctlDataSize)
        return RequestOutcome::Refused;
    if (IoControlHookForTest hook = theIoControlHook.load())
        return hook(request, returnLength) ? RequestOutcome::Done : RequestOutcome::Refused;
    if (gStopDriverHack || IsNeverAwaited(request.code)) {
        if (QueueRequest(request))
            ClientSocket::WakeLink();
        return RequestOutcome::Done;
    }
    // The reactor thread delivers replies: it can never wait for one.
    if (OnReactorThread() || !thePrimaryRequestMutex)
        return RequestOutcome::NotSent;

    uint64_t serial = 0;
    {
        // The frame is queued under the request lock so that its serial is
        // known before any reply to it can be recorded.
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(*thePrimaryRequestMutex);
        if (!HoldWhileRepliesAreOwed(untilUs)) {
            returnLength = 0;
            return RequestOutcome::NotSent;
        }
        thePrimaryWait = true;
        thePrimaryWaitOk = true;
        thePendingPrimaryRequest = &request;
        thePrimaryRequestReturnLength = 0;
        theReplyRecorded = false;
        serial = QueueRequest(request);
        thePendingFrame = serial;
        if (serial == 0) {
            thePrimaryWait = false;
            thePrimaryWaitOk = false;
        }
    }
    // Counted from the queueing, after any hold: a frame queued behind one
    // the daemon never acknowledges still ends here.
    MonotonicTime deadline =
        MonotonicDeadline(BoundedWaitUs(gLinkTiming.replyDeadlineUs, MonotonicNowUs(), untilUs));
    if (serial)
        ClientSocket::WakeLink();
    TracePoint(275);
    if (serial)
        WatchForReply();

    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(*thePrimaryRequestMutex);
    bool withdrawn = false;
    bool owed = false;
    while (thePrimaryWait) {
        TracePoint(279);
        if (thePrimaryRequestCondition->wait(&deadline) == -1 && errno == ETIME &&
            thePrimaryWait) {
            // No reply in time: give the request up. Its frame is taken back
            // where it can be; a reply it may still get is owed.
            thePrimaryWait = false;
            thePrimaryWaitOk = false;
            thePrimaryRequestReturnLength = 0;
            thePendingPrimaryRequest = nullptr;
            thePendingFrame = 0;
            owed = WithdrawFrame(serial);
            if (owed)
                AddOwedReply();
            withdrawn = true;
        }
    }
    if (void (*hook)() = theReplyRecordedHook.load()) {
        guard.release();
        hook();
        guard.acquire();
    }
    TracePoint(284);
    returnLength = thePrimaryRequestReturnLength;
    thePrimaryRequestReturnLength = 0;
    thePendingPrimaryRequest = nullptr;
    thePendingFrame = 0;
    bool ok = thePrimaryWaitOk;
    guard.release();
    // The reactor drops the link once woken, if it must; woken holding no
    // lock, so a busy notification pipe can never hold up a lock the
    // reactor needs.
    if (withdrawn)
        ClientSocket::WakeLink();
    if (ok)
        return RequestOutcome::Done;
    if (withdrawn)
        return owed ? RequestOutcome::NoReply : RequestOutcome::NotSent;
    return serial ? RequestOutcome::Refused : RequestOutcome::NotSent;
}

bool CIOCtl::IoControl(unsigned int code, _HxVEXOReg* records, unsigned short count)
{
    if (gUnixInstalling)
        return true;
    if (!theDriverConnected)
        return false;
    if (count == 0)
        return true;
    // 64 KiB: kept off the caller's stack, and not shared between callers.
    std::unique_ptr<_IoctlRequest> batch(new _IoctlRequest());
    _IoctlRequest& request = *batch;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(records);
    for (unsigned first = 0; first < count; first += kRecordsPerBatch) {
        unsigned inBatch = std::min<unsigned>(kRecordsPerBatch, count - first);
        std::memset(&request, 0, sizeof request);
        request.code = code;
        request.inLength = inBatch * kHxVEXORegWireSize;
        std::memcpy(request.data, bytes + static_cast<size_t>(first) * kHxVEXORegWireSize,
                    request.inLength);
        unsigned int length = 0;
        if (!IoControl(request, length))
            return false;
    }
    return true;
}

void CIOCtl::OpenDriver()
{
    // Waiting here for the link would stop the very thread that brings it up.
    if (OnReactorThread())
        return;
    // One open wait for the whole open: the connection and the open
    // request's reply together. Counted anew at each wake-up, a daemon that
    // drops every connection right after its handshake would hold the
    // opener (and the API lock) for as long as it keeps doing so.
    const long long untilUs = MonotonicNowUs() + gLinkTiming.openWaitUs;
    if (!theACEThreadMutex) {
        theACEThreadMutex = new ACE_Recursive_Thread_Mutex();
        theACEThreadCondition = NewCondition(*theACEThreadMutex);
        thePrimaryRequestMutex = new ACE_Recursive_Thread_Mutex();
        thePrimaryRequestCondition = NewCondition(*thePrimaryRequestMutex);
    }
    if (theAceThreadSpawned && theAceThreadEnded) {
        // Left by a close whose wait expired; it has ended since.
        ACE_Thread::join(theAceThreadHandle, nullptr);
        theAceThreadSpawned = false;
    }
    if (!IsReactorThreadAlive()) {
        theDriverConnected = false;
        theAceThreadEnded = false;
        theAceThreadRunning = false;
        theStopRequested = false;
        theAceThreadSpawned = true;
        // Joinable, not detached: CloseDriver joins it once it has announced
        // its end, so ACE's own per-thread clean-up is over before anyone
        // may shut ACE down.
        if (ACE_Thread::spawn(RunAceThread, nullptr, THR_NEW_LWP | THR_JOINABLE, &theAceThreadId,
                              &theAceThreadHandle) == -1) {
            theAceThreadSpawned = false;
            return;
        }
    } else if (theStopRequested) {
        // A thread that a bounded close left behind is still ending.
        return;
    }
    CallLinkHook(&LinkHooks::opening);
    {
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(*theACEThreadMutex);
        MonotonicTime deadline = MonotonicDeadline(untilUs - MonotonicNowUs());
        while (!(theAceThreadRunning && theDriverConnected)) {
            if (theACEThreadCondition->wait(&deadline) == -1 && errno == ETIME &&
                !(theAceThreadRunning && theDriverConnected))
                return;
        }
    }
    std::unique_ptr<_IoctlRequest> request(new _IoctlRequest());
    std::memset(request.get(), 0, sizeof(_IoctlRequest));
    request->code = kCodeOpen;
    Request(*request, dummy, untilUs);
}

void CIOCtl::CloseDriver()
{
    // The reactor thread cannot wait for its own end.
    if (OnReactorThread())
        return;
    // What lives with the link ends first, while the link and the locks it
    // uses are still there.
    EndLinkWork();
    if (IsReactorThreadAlive()) {
        theStopRequested = true;
        {
            ACE_Guard<ACE_Recursive_Thread_Mutex> guard(theSyncSockMutex);
            if (gClientSocket)
                gClientSocket->RequestStop();
        }
        ClientSocket::WakeLink();
        bool ended = true;
        if (theACEThreadMutex) {
            ACE_Guard<ACE_Recursive_Thread_Mutex> guard(*theACEThreadMutex);
            MonotonicTime deadline = MonotonicDeadline(gLinkTiming.closeWaitUs);
            while (!theAceThreadEnded) {
                if (theACEThreadCondition->wait(&deadline) == -1 && errno == ETIME)
                    break;
            }
            ended = theAceThreadEnded;
        }
        if (!ended) {
            // The thread still uses the link and the locks: leave them alive
            // for it rather than pull them away under it.
            theDriverConnected = false;
            return;
        }
        // It has left its loop and torn the link down; only its return is left.
        ACE_Thread::join(theAceThreadHandle, nullptr);
        theAceThreadSpawned = false;
    }
    theDriverConnected = false;
    if (theACEThreadMutex) {
        delete theACEThreadMutex;
        delete theACEThreadCondition;
        delete thePrimaryRequestMutex;
        delete thePrimaryRequestCondition;
        theACEThreadMutex = nullptr;
        theACEThreadCondition = nullptr;
        thePrimaryRequestMutex = nullptr;
        thePrimaryRequestCondition = nullptr;
    }
}

// ---- the reactor thread ---------------------------------------------------------

void* RunAceThread(void*)
{
    tlsReactorThread = true;
    {
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(*theACEThreadMutex);
        theAceThreadStarted = true;
    }
    ClientSocket* socket = new ClientSocket();
    {
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(theSyncSockMutex);
        gClientSocket = socket;
        if (theStopRequested)
            socket->RequestStop();
    }
    socket->Init("127.0.0.1", gIOCtlPort);
    theAceThreadRunning = true;
    socket->Run();

    {
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(theSyncSockMutex);
        gClientSocket = nullptr;
    }
    ClientSocket::ShutdownReactor(socket);
    // Cleared before the end is announced: a new thread started right after
    // must not have its running flag cleared by this one.
    theAceThreadRunning = false;
    {
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(*theACEThreadMutex);
        theAceThreadEnded = true;
        theACEThreadCondition->signal();
    }
    return nullptr;
}

// ---- hooks -------------------------------------------------------------------------

std::string MakeUpstreamIdCallback()
{
    return "vexo";
}

void ConnectCallback()
{
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(*theACEThreadMutex);
    theDriverConnected = true;
    theACEThreadCondition->signal();
    ReregisterDataTypes();
    static _IoctlRequest request;   // reactor thread only
    for (unsigned char device : DisabledDevicesCopy()) {
        std::memset(&request, 0, sizeof request);
        request.code = kCodeMousePortOff;
        request.device = device;
        request.inLength = 1;
        request.data[0] = 0;
        CIOCtl::IoControl(request, dummy);
    }
    CallLinkHook(&LinkHooks::connected);
}

void DisconnectCallback()
{
    theDriverConnected = false;
}

void ReceiveClientDataCallback(char* payload, unsigned int length, short&)
{
    if (length == 0)
        return;
    const unsigned char kind = static_cast<unsigned char>(payload[0]);
    if (kind == 1) {
        if (!thePrimaryRequestMutex)
            return;
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(*thePrimaryRequestMutex);
        if (MatchReply() != ReplyVerdict::Complete)
            return;
        _IoctlRequest* pending = thePendingPrimaryRequest;
        if (length < 2) {
            // A reply without a status byte cannot say the request was done.
            thePrimaryWaitOk = false;
            thePrimaryRequestReturnLength = 0;
        } else {
            thePrimaryWaitOk = static_cast<unsigned char>(payload[1]) == 1;
            TracePoint(385);
            if (pending->outLength != 0 && pending->outBuffer) {
                unsigned int n = std::min<unsigned int>(pending->outLength, length - 2);
                std::memcpy(pending->outBuffer, payload + 2, n);
                TracePoint(388);
                thePrimaryRequestReturnLength = n;
            }
        }
        {
            ACE_Guard<ACE_Recursive_Thread_Mutex> sockGuard(theSyncSockMutex);
            if (gClientSocket) {
                gClientSocket->MarkAnswered(thePendingFrame);
                // Its caller is likely to send the next request at once.
                gClientSocket->ExpectNextRequest();
            }
        }
        thePrimaryRequestCondition->signal();
        TracePoint(393);
        thePrimaryWait = false;
        // Last: a caller still spinning takes the lock once it sees this.
        theReplyRecorded = true;
    } else if (kind == 2) {
        TracePoint(402);
        const unsigned int recordSize = sizeof(_PointerData);
        for (unsigned int at = 1; at + recordSize <= length; at += recordSize) {
            _PointerData record;
            std::memcpy(&record, payload + at, recordSize);
            DoReadPointerData(record);
        }
    }
}

// ---- test seams ------------------------------------------------------------------

AwaitStateForTest AwaitedRequestStateForTest()
{
    if (!thePrimaryRequestMutex)
        return AwaitStateForTest::None;
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(*thePrimaryRequestMutex);
    if (theHoldingForOwed)
        return AwaitStateForTest::Holding;
    return thePrimaryWait ? AwaitStateForTest::Waiting : AwaitStateForTest::None;
}

unsigned OwedRepliesForTest()
{
    if (!thePrimaryRequestMutex) {
        ForgetStaleOwedReplies(MonotonicNowUs());
        return theOwedReplies;
    }
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(*thePrimaryRequestMutex);
    ForgetStaleOwedReplies(MonotonicNowUs());
    return theOwedReplies;
}

void SetIoControlHookForTest(IoControlHookForTest hook) { theIoControlHook = hook; }

void SetReplyRecordedHookForTest(void (*hook)()) { theReplyRecordedHook = hook; }

void ForgetOwedRepliesForTest()
{
    if (!thePrimaryRequestMutex) {
        theOwedReplies = 0;
        return;
    }
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(*thePrimaryRequestMutex);
    theOwedReplies = 0;
}
