// Pieces of the daemon link that need no socket and no clock: the frame
// header, the queued-frame record, the link's timing record, the tick and
// back-off arithmetic, the incremental frame reader, and the check of who
// owns the daemon's listening socket.
#ifndef VEXOIP_COMMONSOCKET_H
#define VEXOIP_COMMONSOCKET_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class ACE_INET_Addr;

// ---- Frames ----------------------------------------------------------------

enum FrameType : unsigned char {
    DATA_INIT = 0,
    DATA_MESSAGE = 1,
    DATA_ACK = 2,
    DATA_KEEPALIVE = 3,
};

#pragma pack(push, 1)
struct FrameHeader {
    unsigned char frameType;
    uint16_t transactionId;
    uint32_t payloadLength;
};
#pragma pack(pop)
static_assert(sizeof(FrameHeader) == 7, "the wire header is 7 bytes");

const size_t kFrameHeaderSize = sizeof(FrameHeader);

// The header as it travels (little-endian), independent of host layout.
void FrameHeaderEncode(const FrameHeader& header, unsigned char out[7]);
FrameHeader FrameHeaderDecode(const unsigned char in[7]);

// One queued frame: `buffer` holds header and payload, `length` counts both.
// `serial` is internal: it lets the request engine find its own frame again
// (to withdraw it, or to mark it answered) without comparing pointers that
// may have been freed and reused.
struct MessageStruct {
    char* buffer = nullptr;
    uint32_t length = 0;
    int tag = 0;
    uint64_t serial = 0;
};

// ---- Timing ----------------------------------------------------------------

// Every duration and count of the link and of the request engine. The
// defaults are the production values; tests scale them down before they open
// the link. Read by the reactor thread and by API callers, written only
// while no link runs.
struct LinkTiming {
    long long tickUs = 1000000;              // the link's periodic tick
    int ackTimeoutTicks = 20;                // drop on the tick after this many
    int keepAliveTicks = 120;                // idle ticks between keep-alives
    int kickEvery = 10;                      // timer events between send kicks
    long long reconnectFirstUs = 1000000;    // first reconnect delay
    long long reconnectCapUs = 10000000;     // longest reconnect delay
    long long firstConnectTimeoutUs = 5000000;
    long long connectTimeoutUs = 2000000;
    long long sendRetryUs = 100;             // retry when the send lock is busy
    long long runRestUs = 1000000;           // pause between event-loop runs
    long long openWaitUs = 10000000;         // per wake-up while opening
    long long replyDeadlineUs = 30000000;    // longest wait for one reply
    long long owedReplyWaitUs = 5000000;     // longest hold for a reply still owed
    long long closeWaitUs = 10000000;        // longest wait for the thread's end
    // Spins that spare a thread a sleep and a wake-up (0 = none): the caller
    // of an awaited request watches this long for its reply before it sleeps
    // on it; the reactor thread, after a reply, watches this long for the
    // next request before it goes back to select. Either alone saves
    // little: the other thread still sleeps. On loopback a reply comes some
    // 40 to 50 us after its request is handed over, and the next request
    // within a few us of the reply; longer spins caught no more, and each
    // spin that misses (a slow daemon, a sanitizer build) costs its thread
    // that much CPU.
    long long replySpinUs = 60;
    long long reactorSpinUs = 30;
    uint32_t maxPayload = 1u << 20;          // largest payload accepted
};

extern LinkTiming gLinkTiming;

// The Part-default values (what gLinkTiming starts as).
LinkTiming LinkTimingDefaults();

// ---- Tick and back-off arithmetic (clock-free) ----------------------------

struct LinkTickCounters {
    bool awaitingAck = false;
    int ackWaitTicks = 0;
    int idleTicks = 0;     // never reset
    int kickCount = 0;     // timer events since the last frame went out
};

enum class TickOutcome {
    Nothing,         // go on with the common tail
    SendKeepAlive,   // write a keep-alive, then the common tail
    AckTimedOut,     // drop the link; no common tail
};

// One tick of the periodic timer.
TickOutcome LinkOnTick(LinkTickCounters& c, const LinkTiming& t);

// The common tail of every timer event: true when this event should kick
// the send path.
bool LinkOnTimerTail(LinkTickCounters& c, const LinkTiming& t);

// A frame has just gone out (or was sent again after a reconnection).
void LinkOnFrameSent(LinkTickCounters& c);

// Delay after a failed reconnect, given the delay that was just used:
// doubled, and the cap once the doubled value comes within one first-delay
// of it (1, 2, 4, 8, 10, 10 ... seconds with the defaults).
long long LinkNextReconnectDelay(long long currentUs, const LinkTiming& t);

// ---- Incremental frame reader (pure) --------------------------------------

// Collects bytes from the daemon and cuts them into frames. It never waits:
// half a frame simply stays until the rest arrives.
class FrameReader {
public:
    enum Result {
        NeedMore,        // no complete frame yet
        Frame,           // `header` and `payload` hold one frame
        EmptyPayload,    // a non-ack frame announced no payload: drop the link
        TooLong,         // announced payload above the cap: drop the link
    };

    void Feed(const void* data, size_t length);
    // Takes the next frame, if any. An ack never has a payload read.
    Result Next(uint32_t maxPayload, FrameHeader& header, std::vector<char>& payload);
    void Clear();
    size_t Buffered() const { return m_Buffer.size() - m_Offset; }

private:
    std::vector<char> m_Buffer;
    size_t m_Offset = 0;
};

// The daemon's node number: leading decimal digits of the payload, read
// within its length, kept as 16 bits.
int16_t ParseServerNode(const char* text, size_t length);

// ---- Peer check ------------------------------------------------------------

// Looks through the text of /proc/net/tcp or /proc/net/tcp6 for listening
// sockets on `port` that a connection to 127.0.0.1 could reach (bound to
// 127.0.0.1, to any address, or to the v4-mapped loopback). Appends the uid
// of each to `uids`; returns the number found.
int ListenerUidsFromProcNetTcp(const std::string& text, uint16_t port,
                               std::vector<unsigned long>& uids);

// True when every listener on 127.0.0.1:`port` belongs to root or to the
// current user, and there is at least one. Otherwise `refusedOwner` (when
// given) gets the uid of the first listener of another user, or
// kUnknownListenerOwner when no listener was found.
const unsigned long kUnknownListenerOwner = static_cast<unsigned long>(-1);
bool LoopbackListenerTrusted(uint16_t port, unsigned long* refusedOwner = nullptr);

// ---- Host names ------------------------------------------------------------

extern std::map<std::string, std::string> ip2name;
std::string CommonSocket_GetHostName(ACE_INET_Addr& address);

#endif
