// The daemon link: connect, introduce ourselves, carry frames both ways with
// stop-and-wait acknowledgement, keep the link alive, notice a dead link and
// reconnect with a growing delay.
#include "Clientsocket.h"
#include "IOCtl.h"
#include "linux_clock.h"

#include <ace/Event_Handler_Handle_Timeout_Upcall.h>
#include <ace/INET_Addr.h>
#include <ace/Log_Msg.h>
#include <ace/Monotonic_Time_Policy.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Timer_Heap_T.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

ACE_Recursive_Thread_Mutex theSyncSockMutex;
std::map<short, ClientSocket*> theClientSockets;
ACE_Select_Reactor* thePrimaryReactor = nullptr;
ACE_Reactor* theReactor = nullptr;
std::atomic<void (*)(long long)> gReconnectScheduledHook{nullptr};
bool gSignalsBlockedOnReactorThread = true;
RequestPathCounts gRequestPathCounts;
std::atomic<uint64_t> gSendLockBusyCount{0};

static long gNotifyToken = -1;

// The reactor's timers (tick, reconnect, send retry) on the monotonic clock:
// with ACE's default queue they follow the wall clock, and one stepped back
// an hour holds every timer for an hour. Owned here, not by the reactor.
typedef ACE_Timer_Heap_T<ACE_Event_Handler*, ACE_Event_Handler_Handle_Timeout_Upcall,
                         ACE_SYNCH_RECURSIVE_MUTEX, ACE_Monotonic_Time_Policy>
    MonotonicTimerHeap;
static MonotonicTimerHeap* theTimerQueue = nullptr;

// Who may be woken. Guards only these two pointers and the notify call made
// through them; nothing else is taken while it is held. A notification is
// only ever sent for the one link and merged (m_WakePending), so the notify
// pipe cannot fill and the notify cannot block.
static std::mutex theWakeMutex;
static ClientSocket* theWakeTarget = nullptr;

// The owner of the last listener refused on the daemon's port; reactor
// thread only. A refusal is logged when the owner differs from the last one.
// (ACE's log formats read %l as a line number: a uid goes out as %u.)
static const unsigned long kNoRefusal = static_cast<unsigned long>(-2);
static unsigned long theRefusedOwner = kNoRefusal;

static void NoteListenerOwner(uint16_t port, bool trusted, unsigned long owner)
{
    if (trusted) {
        theRefusedOwner = kNoRefusal;
        return;
    }
    if (owner == theRefusedOwner)
        return;
    theRefusedOwner = owner;
    if (owner == kUnknownListenerOwner)
        ACE_ERROR((LM_ERROR,
                   ACE_TEXT("(%t) refused the daemon port %u: no owner found for its listener\n"),
                   static_cast<unsigned>(port)));
    else
        ACE_ERROR((LM_ERROR,
                   ACE_TEXT("(%t) refused the daemon port %u: its listener belongs to uid %u, "
                            "neither root nor this user\n"),
                   static_cast<unsigned>(port), static_cast<unsigned>(owner)));
}

// The longest a peer may leave our output unread before we give up on it.
static const size_t kMaxPendingOutput = 4u << 20;

static ACE_Time_Value TimeFromUs(long long us)
{
    ACE_Time_Value value;
    value.set(static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000));
    return value;
}

static long long UsFromTime(const ACE_Time_Value& value)
{
    return static_cast<long long>(value.sec()) * 1000000 + value.usec();
}

void ResetTransactionIdleCountCallback(int&) {}

// The reactor thread takes no asynchronous signal: the process's signals go
// to its other threads. So no handler ever runs in the middle of a dispatch,
// which is what ACE's per-turn masking is for, without its two system calls
// per turn; and a signal never breaks the reactor's select, which would end
// the event loop and leave the link unserved for the rest between loop
// runs. Faults that the thread's own instructions raise stay deliverable.
static void BlockAsynchronousSignals()
{
    sigset_t set;
    sigfillset(&set);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
        sigdelset(&set, fault);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Removes every node entry that names `socket`; theSyncSockMutex held.
static void ForgetNodes(ClientSocket* socket)
{
    for (auto entry = theClientSockets.begin(); entry != theClientSockets.end();) {
        if (entry->second == socket)
            entry = theClientSockets.erase(entry);
        else
            ++entry;
    }
}

// ---- WaitGuard -----------------------------------------------------------------

WaitGuard::WaitGuard(ACE_Recursive_Thread_Mutex& mutex)
    : m_Guard(nullptr), m_Mutex(mutex), m_TriesLeft(10), m_Tries(10)
{
    while (m_TriesLeft > 0) {
        --m_TriesLeft;
        if (m_Mutex.tryacquire() == 0) {
            m_Guard = &m_Mutex;
            break;
        }
    }
}

WaitGuard::~WaitGuard()
{
    if (m_Guard)
        m_Guard->release();
}

// ---- construction ----------------------------------------------------------------

// The base gets no reactor on purpose: its default would create ACE's
// singleton reactor. The link's own reactor is set by Init.
ClientSocket::ClientSocket()
    : super(nullptr, nullptr, nullptr),
      m_ReconnectDelay(0, 0),
      m_ReconnectTimer(-1),
      m_Port(0),
      m_TickTimer(-1),
      m_Connected(false),
      m_Running(false),
      m_ServerNode(0),
      m_LastReceivedId(0),
      m_NextTransactionId(1)
{
}

ClientSocket::~ClientSocket()
{
    {
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(theSyncSockMutex);
        ForgetNodes(this);
        FreeInFlight();
    }
    // The base's destructor would talk to a reactor; ours is gone by now.
    reactor(nullptr);
    peer().close();
}

void ClientSocket::FreeInFlight()
{
    delete[] m_InFlight.buffer;
    m_InFlight = MessageStruct();
    m_AnsweredSerial = 0;
}

// ---- start, loop, stop ---------------------------------------------------------

bool ClientSocket::Init(const char* host, unsigned short port)
{
    const bool signalsBlocked = gSignalsBlockedOnReactorThread;
    if (signalsBlocked)
        BlockAsynchronousSignals();
    if (!thePrimaryReactor) {
        theTimerQueue = new MonotonicTimerHeap();
        thePrimaryReactor =
            new ACE_Select_Reactor(nullptr, theTimerQueue, 0, nullptr,
                                   !signalsBlocked, ACE_SELECT_TOKEN::FIFO);
        // Not installed as ACE's process-wide singleton: nothing here asks
        // for it, and every install into an empty singleton registers it
        // with ACE's component repository again (a duplicate once the
        // address is reused, and a lock-order inversion inside ACE against
        // the removal). Every reactor call goes through theReactor.
        theReactor = new ACE_Reactor(thePrimaryReactor, false);
    }
    reactor(theReactor);
    {
        // Publishing the wake target and reading the stop flag under one
        // lock means a stop requested before Init is never lost: either it
        // sees the target and wakes us, or we see the flag here.
        std::lock_guard<std::mutex> guard(theWakeMutex);
        theWakeTarget = this;
        if (!m_StopRequested)
            m_Running = true;
    }
    m_ReconnectDelay = TimeFromUs(gLinkTiming.reconnectFirstUs);
    ScheduleTick();
    m_UpstreamId = MakeUpstreamIdCallback();
    m_Host = host;
    m_Port = port;
    if (!m_Running)
        return false;
    if (ConnectPeer(gLinkTiming.firstConnectTimeoutUs)) {
        open(nullptr);
        return true;
    }
    DeferredConnect();
    return false;
}

void ClientSocket::Run()
{
    while (m_Running) {
        if (theReactor) {
            try {
                theReactor->run_reactor_event_loop(ACE_Reactor::check_reconfiguration);
            } catch (...) {
            }
        }
        // Rest a little before running the loop again, but leave at once
        // when asked to stop.
        long long rested = 0;
        while (m_Running && rested < gLinkTiming.runRestUs) {
            long long slice = std::min<long long>(10000, gLinkTiming.runRestUs - rested);
            ACE_OS::sleep(TimeFromUs(slice));
            rested += slice;
        }
    }
}

void ClientSocket::RequestStop()
{
    std::lock_guard<std::mutex> guard(theWakeMutex);
    m_StopRequested = true;
    m_Running = false;
}

void ClientSocket::Terminate()
{
    RequestStop();
    WakeLink();
}

void ClientSocket::WakeLink()
{
    std::lock_guard<std::mutex> guard(theWakeMutex);
    ClientSocket* target = theWakeTarget;
    if (!target || !theReactor)
        return;
    int state = target->m_WakeState.load();
    for (;;) {
        if (state == Notified || state == WokenWatching)
            return;
        const int next = state == Watching ? WokenWatching : Notified;
        if (target->m_WakeState.compare_exchange_weak(state, next))
            break;
    }
    if (state == Watching)
        return;   // the reactor thread sees the change itself
    if (theReactor->notify(target, ACE_Event_Handler::EXCEPT_MASK) == -1)
        target->m_WakeState = Asleep;
}

void ClientSocket::ExpectNextRequest()
{
    if (gLinkTiming.reactorSpinUs <= 0)
        return;
    // Watching starts now, before the reply is even handed over: its caller
    // may send again before this thread has written the reply's ack.
    int expected = Asleep;
    m_WakeState.compare_exchange_strong(expected, Watching);
}

// Runs at the end of handle_input, with nothing else to do: spinning here
// is what lets a caller that sends its next request at once skip the
// notification and this thread its wake-up from select. A frame from the
// daemon or a timer waits for the watch to end (reactorSpinUs at most).
void ClientSocket::WatchForNextRequest()
{
    int state = m_WakeState.load();
    if (state != Watching && state != WokenWatching)
        return;   // not watching, or a notification is on its way already
    if (IsOpen())
        SpinUntil(gLinkTiming.reactorSpinUs, [this] { return m_WakeState.load() != Watching; });
    // From here a wake-up goes through the notification again.
    if (m_WakeState.exchange(Asleep) == WokenWatching) {
        gRequestPathCounts.wakeUpsSeenWatching.fetch_add(1, std::memory_order_relaxed);
        RunWakeUp();
    } else {
        gRequestPathCounts.watchesExpired.fetch_add(1, std::memory_order_relaxed);
    }
}

void ClientSocket::ShutdownReactor(ClientSocket* socket)
{
    {
        std::lock_guard<std::mutex> guard(theWakeMutex);
        theWakeTarget = nullptr;
    }
    if (theReactor && socket) {
        theReactor->cancel_timer(socket, 1);
        if (socket->IsOpen())
            socket->handle_close();
        theReactor->purge_pending_notifications(socket);
    }
    if (theReactor)
        theReactor->close();
    if (socket) {
        socket->reactor(nullptr);
        socket->destroy();
    }
    if (thePrimaryReactor) {
        delete theReactor;
        delete thePrimaryReactor;
        delete theTimerQueue;
        theReactor = nullptr;
        thePrimaryReactor = nullptr;
        theTimerQueue = nullptr;
    }
}

void ClientSocket::destroy()
{
    if (reactor()) {
        reactor()->cancel_timer(this, 1);
        if (IsOpen())
            reactor()->remove_handler(this, ACE_Event_Handler::ALL_EVENTS_MASK |
                                                ACE_Event_Handler::DONT_CALL);
        reactor()->purge_pending_notifications(this);
    }
    delete this;
}

// ---- connecting ------------------------------------------------------------------

bool ClientSocket::ConnectPeer(long long timeoutUs)
{
    ACE_INET_Addr address(m_Port, m_Host.c_str());
    ACE_Time_Value timeout = TimeFromUs(timeoutUs);
    if (m_Connector.connect(peer(), address, &timeout) == -1) {
        peer().close();
        return false;
    }
    // Before we say who we are: the listener must belong to root or to us,
    // or any local user could stand in for the daemon.
    if (address.is_loopback()) {
        unsigned long owner = kUnknownListenerOwner;
        bool trusted = LoopbackListenerTrusted(m_Port, &owner);
        NoteListenerOwner(m_Port, trusted, owner);
        if (!trusted) {
            peer().close();
            return false;
        }
    }
    // Every exchange is small frames in lock-step (ack, then the next
    // request): with Nagle's algorithm a frame written right after an ack
    // would wait for the daemon's delayed TCP acknowledgement, some 40 ms.
    int one = 1;
    ::setsockopt(peer().get_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

int ClientSocket::open(void*)
{
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(theSyncSockMutex);
    auto fail = [this](const char* what) {
        int error = errno;
        DeferredConnect();
        errno = error;
        ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %p\n"), ACE_TEXT(what)));
        return -1;
    };
    if (!IsOpen()) {
        DeferredConnect();
        ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) open - no peer connection yet\n")));
        return -1;
    }
    if (peer().enable(ACE_NONBLOCK) == -1)
        return fail("enable");
    if (!reactor() || reactor()->register_handler(this, ACE_Event_Handler::READ_MASK) == -1)
        return fail("register_handler");

    m_ReconnectDelay = TimeFromUs(gLinkTiming.reconnectFirstUs);
    m_Ticks.awaitingAck = false;
    ResetLinkBuffers();
    // A withdrawal asked for before this connection concerns the old one.
    m_DropRequested = false;

    FrameHeader init{DATA_INIT, 0, static_cast<uint32_t>(m_UpstreamId.size() + 1)};
    unsigned char header[kFrameHeaderSize];
    FrameHeaderEncode(init, header);
    if (!WriteBytes(header, sizeof header))
        return fail("DATA_INIT failed 1");
    if (!WriteBytes(m_UpstreamId.c_str(), m_UpstreamId.size() + 1))
        return fail("DATA_INIT failed 2");

    // A frame the daemon has answered was received by it: sending it again
    // would make it act twice.
    if (m_InFlight.buffer && m_InFlight.serial == m_AnsweredSerial)
        FreeInFlight();
    if (m_InFlight.buffer) {
        LinkOnFrameSent(m_Ticks);
        ResetTransactionIdleCountCallback(m_InFlight.tag);
        if (!WriteBytes(m_InFlight.buffer, m_InFlight.length))
            return fail("Resend of unacked message at reconnect failed");
    }
    m_Connected = true;
    m_Ticks.kickCount = 0;
    guard.release();
    WakeLink();
    return 0;
}

void ClientSocket::DeferredConnect()
{
    if (IsOpen())
        close(0);
    ScheduleReconnect();
}

int ClientSocket::handle_close(ACE_HANDLE, ACE_Reactor_Mask)
{
    // Called by our own failure paths and possibly again by ACE: harmless twice.
    if (m_Connected.exchange(false))
        DisconnectCallback();
    if (IsOpen()) {
        if (reactor())
            reactor()->remove_handler(this, ACE_Event_Handler::ALL_EVENTS_MASK |
                                                ACE_Event_Handler::DONT_CALL);
        peer().close();
    }
    ResetLinkBuffers();
    m_DropRequested = false;
    return 0;
}

void ClientSocket::ResetLinkBuffers()
{
    m_Reader.Clear();
    m_Output.clear();
    m_OutputOffset = 0;
    m_WriteRegistered = false;
}

void ClientSocket::ScheduleReconnect()
{
    // One reconnect timer at a time: extra ones would break the back-off
    // series, and ACE reuses timer ids, so a stale id must never be cancelled.
    if (m_ReconnectPending || !reactor() || m_StopRequested)
        return;
    long id = reactor()->schedule_timer(this, &m_ReconnectTimer, m_ReconnectDelay);
    if (id == -1)
        return;
    m_ReconnectTimer = id;
    m_ReconnectPending = true;
    if (auto hook = gReconnectScheduledHook.load())
        hook(UsFromTime(m_ReconnectDelay));
}

void ClientSocket::ScheduleSendRetry()
{
    if (m_SendRetryPending || !reactor())
        return;
    long id = reactor()->schedule_timer(this, &gNotifyToken, TimeFromUs(gLinkTiming.sendRetryUs));
    if (id == -1)
        return;
    gNotifyToken = id;
    m_SendRetryPending = true;
}

void ClientSocket::ScheduleTick()
{
    if (!reactor())
        return;
    ACE_Time_Value tick = TimeFromUs(gLinkTiming.tickUs);
    m_TickTimer = reactor()->schedule_timer(this, &m_TickTimer, tick, tick);
}

void ClientSocket::Reinit()
{
    m_ReconnectDelay = TimeFromUs(gLinkTiming.reconnectFirstUs);
    if (reactor())
        reactor()->cancel_timer(this, 1);
    m_ReconnectPending = false;
    m_SendRetryPending = false;
    ScheduleTick();
    if (!IsOpen()) {
        if (ConnectPeer(gLinkTiming.firstConnectTimeoutUs))
            open(nullptr);
        else
            DeferredConnect();
    }
}

void ClientSocket::SettingsChanged()
{
    if (IsOpen())
        close(0);
    m_ReconnectDelay = TimeFromUs(gLinkTiming.reconnectFirstUs);
    // The new delay replaces a reconnect still pending with an older one (up
    // to the 10 s cap): still one reconnect timer at a time.
    CancelReconnect();
    ScheduleReconnect();
}

void ClientSocket::CancelReconnect()
{
    // A pending timer has not fired, so its id is still its own.
    if (!m_ReconnectPending || !reactor())
        return;
    reactor()->cancel_timer(m_ReconnectTimer);
    m_ReconnectPending = false;
}

// ---- queueing (any thread) -----------------------------------------------------

// A data frame of `length` payload bytes; its id is written as it goes out.
static MessageStruct NewDataFrame(unsigned long length, const void* data, int tag)
{
    MessageStruct message;
    message.length = static_cast<uint32_t>(length + kFrameHeaderSize);
    message.buffer = new char[message.length];
    message.tag = tag;
    FrameHeader header{DATA_MESSAGE, 0, static_cast<uint32_t>(length)};
    FrameHeaderEncode(header, reinterpret_cast<unsigned char*>(message.buffer));
    if (length)
        std::memcpy(message.buffer + kFrameHeaderSize, data, length);
    return message;
}

uint64_t ClientSocket::Queue(unsigned long length, const void* data, int tag)
{
    MessageStruct message = NewDataFrame(length, data, tag);
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(theSyncSockMutex);
    message.serial = ++m_NextSerial;
    m_SendQueue.Enqueue(message);
    return message.serial;
}

void ClientSocket::Send(unsigned long length, void* data, const int& tag)
{
    Queue(length, data, tag);
    WakeLink();
}

void ClientSocket::Send(const short& node, int length, void* data, const int& tag)
{
    ClientSocket* socket = nullptr;
    {
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(theSyncSockMutex);
        auto entry = theClientSockets.find(node);
        if (entry == theClientSockets.end())
            return;
        socket = entry->second;
        socket->Queue(static_cast<unsigned long>(length), data, tag);
    }
    WakeLink();
}

bool ClientSocket::IsSendQueueEmpty()
{
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(theSyncSockMutex);
    return m_SendQueue.Empty() && m_InFlight.buffer == nullptr;
}

short ClientSocket::GetServerNode()
{
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(theSyncSockMutex);
    return m_ServerNode;
}

uint64_t ClientSocket::QueueReplacing(unsigned long length, const void* data, int tag)
{
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(theSyncSockMutex);
    MessageStruct* waiting = m_ReplaceableSerial ? m_SendQueue.Find(m_ReplaceableSerial) : nullptr;
    if (!waiting) {
        m_ReplaceableSerial = Queue(length, data, tag);
        return m_ReplaceableSerial;
    }
    MessageStruct newer = NewDataFrame(length, data, tag);
    newer.serial = waiting->serial;
    delete[] waiting->buffer;
    *waiting = newer;
    return newer.serial;
}

ClientSocket::FrameFate ClientSocket::Withdraw(uint64_t serial)
{
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(theSyncSockMutex);
    if (serial == 0 || m_SendQueue.Remove(serial))
        return FrameFate::Unsent;
    if (m_InFlight.buffer && m_InFlight.serial == serial) {
        FreeInFlight();
        m_DropRequested = true;
        return FrameFate::Unacknowledged;
    }
    // Frames go out in the order of their serials, one at a time: one that
    // went out and is neither queued nor in flight was acknowledged.
    return serial <= m_LastSentSerial ? FrameFate::Acknowledged : FrameFate::Unsent;
}

void ClientSocket::MarkAnswered(uint64_t serial)
{
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(theSyncSockMutex);
    if (serial != 0 && m_InFlight.buffer && m_InFlight.serial == serial)
        m_AnsweredSerial = serial;
}

// ---- writing (reactor thread) --------------------------------------------------

bool ClientSocket::FlushOutput()
{
    while (m_OutputOffset < m_Output.size()) {
        ssize_t sent = ::send(peer().get_handle(), m_Output.data() + m_OutputOffset,
                              m_Output.size() - m_OutputOffset, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            return false;
        }
        m_OutputOffset += static_cast<size_t>(sent);
    }
    if (m_OutputOffset == m_Output.size()) {
        m_Output.clear();
        m_OutputOffset = 0;
        if (m_WriteRegistered && reactor())
            reactor()->remove_handler(this, ACE_Event_Handler::WRITE_MASK |
                                                ACE_Event_Handler::DONT_CALL);
        m_WriteRegistered = false;
        return true;
    }
    if (m_Output.size() - m_OutputOffset > kMaxPendingOutput)
        return false;
    if (!m_WriteRegistered && reactor()) {
        if (reactor()->register_handler(this, ACE_Event_Handler::WRITE_MASK) == -1)
            return false;
        m_WriteRegistered = true;
    }
    return true;
}

// Writes one piece of output (header and payload as one gathered write),
// keeping in order behind anything the kernel has not taken yet.
bool ClientSocket::WriteBytes(const void* first, size_t firstLength, const void* second,
                              size_t secondLength)
{
    if (!IsOpen())
        return false;
    size_t done = 0;
    if (m_Output.size() == m_OutputOffset) {
        iovec pieces[2] = {{const_cast<void*>(first), firstLength},
                           {const_cast<void*>(second), secondLength}};
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = second ? 2 : 1;
        ssize_t sent;
        do {
            sent = ::sendmsg(peer().get_handle(), &message, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        if (sent > 0)
            done = static_cast<size_t>(sent);
        if (done == firstLength + secondLength)
            return true;
    }
    const char* a = static_cast<const char*>(first);
    const char* b = static_cast<const char*>(second);
    if (done < firstLength) {
        m_Output.insert(m_Output.end(), a + done, a + firstLength);
        done = firstLength;
    }
    size_t intoSecond = done - firstLength;
    if (b && intoSecond < secondLength)
        m_Output.insert(m_Output.end(), b + intoSecond, b + secondLength);
    return FlushOutput();
}

bool ClientSocket::WriteAck(uint16_t id)
{
    unsigned char header[kFrameHeaderSize];
    FrameHeaderEncode(FrameHeader{DATA_ACK, id, 0}, header);
    return WriteBytes(header, sizeof header);
}

int ClientSocket::handle_output(ACE_HANDLE)
{
    if (!IsOpen())
        return 0;
    if (!FlushOutput())
        DeferredConnect();
    return 0;
}

// ---- send path (reactor thread) ---------------------------------------------------

int ClientSocket::handle_exception(ACE_HANDLE)
{
    m_WakeState = Asleep;
    RunWakeUp();
    return 0;
}

// What a wake-up asks for: stop, drop the link, or send what is queued.
void ClientSocket::RunWakeUp()
{
    if (m_StopRequested) {
        if (reactor())
            reactor()->end_reactor_event_loop();
        return;
    }
    if (m_DropRequested) {
        DropAfterDelivering();
        return;
    }
    if (!IsOpen()) {
        DeferredConnect();
        return;
    }
    SendPath();
}

void ClientSocket::SendPath()
{
    if (!IsOpen()) {
        DeferredConnect();
        return;
    }
    bool failed = false;
    {
        WaitGuard guard(theSyncSockMutex);
        if (!guard.locked()) {
            gSendLockBusyCount.fetch_add(1, std::memory_order_relaxed);
            ScheduleSendRetry();
            return;
        }
        if (m_InFlight.buffer || m_SendQueue.Empty())
            return;
        m_SendQueue.Dequeue(m_InFlight);
        m_AnsweredSerial = 0;
        m_LastSentSerial = m_InFlight.serial;
        m_InFlight.buffer[1] = static_cast<char>(m_NextTransactionId & 0xFF);
        m_InFlight.buffer[2] = static_cast<char>(m_NextTransactionId >> 8);
        ++m_NextTransactionId;
        LinkOnFrameSent(m_Ticks);
        ResetTransactionIdleCountCallback(m_InFlight.tag);
        // Written while the lock is held: a caller may withdraw and free this
        // frame the moment the lock is released.
        failed = !WriteBytes(m_InFlight.buffer, kFrameHeaderSize,
                             m_InFlight.buffer + kFrameHeaderSize,
                             m_InFlight.length - kFrameHeaderSize);
    }
    if (failed)
        DeferredConnect();
}

// ---- receive path (reactor thread) -----------------------------------------------

int ClientSocket::handle_input(ACE_HANDLE)
{
    ReadFrames();
    WatchForNextRequest();
    return 0;
}

// One read of what has reached this end of the connection, into the frame
// reader.
ClientSocket::ReadResult ClientSocket::ReadChunk()
{
    if (!IsOpen())
        return ReadResult::Lost;
    char chunk[65536];
    ssize_t got;
    do {
        got = ::recv(peer().get_handle(), chunk, sizeof chunk, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return ReadResult::Empty;
    if (got <= 0) {
        DeferredConnect();
        return ReadResult::Lost;
    }
    m_Reader.Feed(chunk, static_cast<size_t>(got));
    return ReadResult::Read;
}

void ClientSocket::ReadFrames()
{
    if (ReadChunk() != ReadResult::Read || !DeliverReadFrames())
        return;
    if (m_DropRequested)
        DropAfterDelivering();
}

// Delivers every whole frame read so far; false when the link was dropped.
bool ClientSocket::DeliverReadFrames()
{
    FrameHeader header;
    std::vector<char> payload;
    while (IsOpen()) {
        FrameReader::Result result = m_Reader.Next(gLinkTiming.maxPayload, header, payload);
        if (result == FrameReader::NeedMore)
            return true;
        if (result != FrameReader::Frame) {
            DeferredConnect();
            return false;
        }
        if (!HandleFrame(header, payload))
            return false;
    }
    return false;
}

// Drops the connection a withdrawn frame went out on, but first delivers
// every frame that has reached this end of it: one may be the reply owed for
// that frame, which a daemon that forgets its replies with the connection
// would never send again. Bounded: a daemon writing without pause cannot
// keep the connection up.
void ClientSocket::DropAfterDelivering()
{
    const int kMostReads = 16;
    m_DropRequested = false;
    bool up = DeliverReadFrames();
    for (int reads = 0; up && reads < kMostReads && ReadChunk() == ReadResult::Read; ++reads)
        up = DeliverReadFrames();
    if (IsOpen())
        DeferredConnect();
}

// False when the link was dropped.
bool ClientSocket::HandleFrame(const FrameHeader& header, std::vector<char>& payload)
{
    switch (header.frameType) {
    case DATA_ACK: {
        bool matched = false;
        {
            ACE_Guard<ACE_Recursive_Thread_Mutex> guard(theSyncSockMutex);
            if (m_InFlight.buffer) {
                FrameHeader sent = FrameHeaderDecode(
                    reinterpret_cast<const unsigned char*>(m_InFlight.buffer));
                if (sent.transactionId == header.transactionId) {
                    m_Ticks.awaitingAck = false;
                    FreeInFlight();
                    matched = true;
                }
            }
        }
        if (matched)
            SendPath();
        return IsOpen();
    }
    case DATA_INIT: {
        {
            // The daemon may give a new node at every connection: the old
            // entry must not outlive this socket.
            ACE_Guard<ACE_Recursive_Thread_Mutex> guard(theSyncSockMutex);
            m_ServerNode = ParseServerNode(payload.data(), payload.size());
            ForgetNodes(this);
            theClientSockets[m_ServerNode] = this;
        }
        ConnectCallback();
        return IsOpen();
    }
    case DATA_MESSAGE:
        if (header.transactionId != m_LastReceivedId) {
            m_LastReceivedId = header.transactionId;
            try {
                ReceiveClientDataCallback(payload.data(), static_cast<unsigned>(payload.size()),
                                          m_ServerNode);
            } catch (...) {
            }
        }
        break;
    default:
        break;  // acknowledged, never delivered
    }
    if (!IsOpen())
        return false;
    if (!WriteAck(header.transactionId)) {
        DeferredConnect();
        return false;
    }
    return true;
}

// ---- timers (reactor thread) -----------------------------------------------------

int ClientSocket::handle_timeout(const ACE_Time_Value&, const void* arg)
{
    if (m_StopRequested) {
        if (reactor())
            reactor()->end_reactor_event_loop();
        return 0;
    }
    if (arg == &gNotifyToken) {
        m_SendRetryPending = false;
        if (IsOpen())
            SendPath();
    } else if (arg == &m_ReconnectTimer) {
        m_ReconnectPending = false;
        if (!IsOpen()) {
            if (!ConnectPeer(gLinkTiming.connectTimeoutUs)) {
                m_ReconnectDelay =
                    TimeFromUs(LinkNextReconnectDelay(UsFromTime(m_ReconnectDelay), gLinkTiming));
                DeferredConnect();
                return 0;
            }
            open(nullptr);
        }
    } else if (arg == &m_TickTimer) {
        switch (LinkOnTick(m_Ticks, gLinkTiming)) {
        case TickOutcome::AckTimedOut:
            DeferredConnect();
            return 0;
        case TickOutcome::SendKeepAlive:
            if (IsOpen()) {
                unsigned char header[kFrameHeaderSize];
                FrameHeaderEncode(FrameHeader{DATA_KEEPALIVE, 0, 0}, header);
                if (!WriteBytes(header, sizeof header))
                    DeferredConnect();
            }
            break;
        case TickOutcome::Nothing:
            break;
        }
    }
    CommonTail();
    return 0;
}

void ClientSocket::CommonTail()
{
    if (LinkOnTimerTail(m_Ticks, gLinkTiming) && IsOpen())
        SendPath();
}
