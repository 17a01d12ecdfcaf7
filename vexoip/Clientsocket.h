// The library's one TCP link to the driver daemon: an ACE service handler
// on a select reactor. Every handler and timer runs on the reactor thread;
// other threads only queue frames (Send) and wake the reactor.
//
// The socket never blocks the reactor thread: bytes are read as they come
// and cut into frames by a FrameReader, and what the kernel does not take at
// once waits in an output buffer that the reactor writes when it can.
#ifndef VEXOIP_CLIENTSOCKET_H
#define VEXOIP_CLIENTSOCKET_H

#include "Commonsocket.h"
#include "LLMessageQueue.h"

#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>
#include <ace/Svc_Handler.h>
#include <ace/Synch_Traits.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

// Tries a mutex up to 10 times in a row, never blocking.
class WaitGuard {
public:
    explicit WaitGuard(ACE_Recursive_Thread_Mutex& mutex);
    ~WaitGuard();
    bool locked() const { return m_Guard != nullptr; }

private:
    ACE_Recursive_Thread_Mutex* m_Guard;   // null when not obtained
    ACE_Recursive_Thread_Mutex& m_Mutex;
    int m_TriesLeft;
    int m_Tries;
};

class ClientSocket : public ACE_Svc_Handler<ACE_SOCK_Stream, ACE_MT_SYNCH> {
public:
    typedef ACE_Svc_Handler<ACE_SOCK_Stream, ACE_MT_SYNCH> super;

    ClientSocket();
    virtual ~ClientSocket();

    int handle_input(ACE_HANDLE handle) override;
    int handle_output(ACE_HANDLE handle) override;
    int handle_exception(ACE_HANDLE handle) override;
    int handle_timeout(const ACE_Time_Value& now, const void* arg) override;
    int handle_close(ACE_HANDLE handle = ACE_INVALID_HANDLE,
                     ACE_Reactor_Mask mask = ACE_Event_Handler::ALL_EVENTS_MASK) override;
    int open(void* = nullptr) override;
    void destroy() override;
    // Queues `length` bytes as one data frame and wakes the reactor.
    virtual void Send(unsigned long length, void* data, const int& tag);

    // Daemon side: forwards to the socket of `node`; nothing when unknown.
    static void Send(const short& node, int length, void* data, const int& tag);
    bool IsSendQueueEmpty();
    short GetServerNode();

    bool Init(const char* host, unsigned short port);
    void Run();
    void Terminate();
    void DeferredConnect();
    void Reinit();
    void SettingsChanged();

    // ---- for the request engine ----
    // Queues a frame like Send and returns its serial (never 0); the caller
    // wakes the reactor with WakeLink once it holds no lock.
    uint64_t Queue(unsigned long length, const void* data, int tag);
    // Queues like Queue, and takes the place of the frame queued by the last
    // QueueReplacing call while that one is still waiting in the queue: the
    // older frame is never sent, the newer goes out where it stood. For
    // frames of which only the last counts. Returns the serial the frame goes
    // under.
    uint64_t QueueReplacing(unsigned long length, const void* data, int tag);
    // What became of a frame whose request gave up on it (Withdraw).
    enum class FrameFate {
        Unsent,           // still queued: taken out, never sent
        Acknowledged,     // written and acknowledged: left alone, the link stays
        Unacknowledged,   // written, no ack: taken out of flight, never sent
                          // again, and the connection dropped (see Withdraw)
    };
    // Takes back a frame its request gave up on. An unacknowledged frame
    // leaves flight and its connection, if up, is dropped once every frame
    // already read from it has been delivered: one of them may be the reply
    // the daemon owes for it. The caller wakes the reactor with WakeLink once
    // it holds no lock. Any thread.
    FrameFate Withdraw(uint64_t serial);
    // The daemon has answered the frame: it is not sent again after a
    // reconnection. Any thread.
    void MarkAnswered(uint64_t serial);
    // Clears the running flag; the thread leaves its loop on the next wake-up
    // (WakeLink) or tick. Any thread, also before Init.
    void RequestStop();
    // Wakes the reactor thread of the running link (merged: at most one
    // wake-up is outstanding, and none is sent while the reactor thread
    // watches for one: see WatchForNextRequest). Safe from any thread, also
    // while the link is being torn down; call it holding no lock of the link.
    static void WakeLink();
    // Reactor thread: a request was just answered and its caller will
    // likely send the next one at once. Before the reactor goes back to
    // waiting for events, it watches for that wake-up for at most
    // gLinkTiming.reactorSpinUs, and runs it without a trip through the
    // notification pipe.
    void ExpectNextRequest();
    // Tears down the reactor and deletes `socket`, in an order that is safe
    // with ACE 7: out of the event loop, handler removed, reactor closed,
    // socket deleted, reactor object deleted, then its implementation and
    // its timer queue.
    static void ShutdownReactor(ClientSocket* socket);

    bool IsOpen() const { return peer().get_handle() != ACE_INVALID_HANDLE; }
    // Serial of the last frame put on the wire (0 before the first). A reply
    // that arrives before its request's frame went out is not its reply.
    uint64_t LastSentSerial() const { return m_LastSentSerial; }

private:
    bool ConnectPeer(long long timeoutUs);
    void SendPath();
    bool WriteBytes(const void* first, size_t firstLength, const void* second = nullptr,
                    size_t secondLength = 0);
    bool FlushOutput();
    bool WriteAck(uint16_t id);
    bool HandleFrame(const FrameHeader& header, std::vector<char>& payload);
    void ScheduleReconnect();
    void CancelReconnect();
    void ScheduleSendRetry();
    void ScheduleTick();
    void CommonTail();
    void FreeInFlight();
    void ResetLinkBuffers();
    enum class ReadResult { Read, Empty, Lost };
    ReadResult ReadChunk();
    void ReadFrames();
    bool DeliverReadFrames();
    void DropAfterDelivering();
    void WatchForNextRequest();
    void RunWakeUp();

public:
    // Fields in the order the link keeps them.
    ACE_SOCK_Connector m_Connector;
    ACE_Time_Value m_ReconnectDelay;
    long m_ReconnectTimer;
    std::string m_Host;
    unsigned short m_Port;
    long m_TickTimer;
    LinkTickCounters m_Ticks;          // awaiting-ack flag, ack-wait, idle and kick counts
    std::string m_UpstreamId;
    std::atomic<bool> m_Connected;
    std::atomic<bool> m_Running;
    short m_ServerNode;
    LLMessageQueue m_SendQueue;
    MessageStruct m_InFlight;
    uint32_t m_LastReceivedId;
    uint16_t m_NextTransactionId;

private:
    std::atomic<bool> m_StopRequested{false};
    std::atomic<bool> m_DropRequested{false};
    // Who wakes the reactor thread: Asleep (a wake-up goes through the
    // reactor's notification), Notified (one is on its way: merge), Watching
    // (the reactor thread spins and looks at this field), WokenWatching (a
    // wake-up came while it watched).
    enum WakeState { Asleep, Notified, Watching, WokenWatching };
    std::atomic<int> m_WakeState{Asleep};
    bool m_ReconnectPending = false;
    bool m_SendRetryPending = false;
    bool m_WriteRegistered = false;
    uint64_t m_NextSerial = 0;
    std::atomic<uint64_t> m_LastSentSerial{0};
    uint64_t m_AnsweredSerial = 0;     // serial of the in-flight frame already answered
    uint64_t m_ReplaceableSerial = 0;  // the last QueueReplacing frame's serial
    FrameReader m_Reader;
    std::vector<char> m_Output;        // bytes the kernel has not taken yet
    size_t m_OutputOffset = 0;
};

// Called whenever a frame is (re)sent; does nothing.
void ResetTransactionIdleCountCallback(int& tag);

extern ACE_Recursive_Thread_Mutex theSyncSockMutex;
extern std::map<short, ClientSocket*> theClientSockets;
extern ACE_Select_Reactor* thePrimaryReactor;
extern ACE_Reactor* theReactor;

// ---- test seams ----
// True (the default): asynchronous signals are blocked on the reactor
// thread for its whole life. False: ACE masks and unmasks them around every
// turn of its event loop instead, two system calls each time; the
// benchmarks measure what that costs. Read by Init; set while no link runs.
extern bool gSignalsBlockedOnReactorThread;
// How often each side's spin caught what it watched for.
struct RequestPathCounts {
    std::atomic<uint64_t> repliesSeenSpinning{0};   // the caller saw its reply while spinning
    std::atomic<uint64_t> repliesSlept{0};          // ... or went to sleep for it
    std::atomic<uint64_t> wakeUpsSeenWatching{0};   // the reactor saw a wake-up while watching
    std::atomic<uint64_t> watchesExpired{0};        // ... or went back to select
};
extern RequestPathCounts gRequestPathCounts;
// Called on the reactor thread with each reconnect delay as it is scheduled.
extern std::atomic<void (*)(long long delayUs)> gReconnectScheduledHook;
// How often the send path found the send lock busy and left the queue to
// its retry timer.
extern std::atomic<uint64_t> gSendLockBusyCount;

#endif // VEXOIP_CLIENTSOCKET_H
