// Socket-free pieces of the daemon link: frame header coding, the timing
// record and its arithmetic, the frame reader, the listener owner check and
// the host-name cache.
#include "Commonsocket.h"

#include <ace/INET_Addr.h>

#include <unistd.h>

#include <cstring>
#include <strings.h>
#include <fstream>
#include <sstream>

LinkTiming gLinkTiming;

// A value-initialised record carries the member defaults, whatever gLinkTiming has since been set
// to.
LinkTiming LinkTimingDefaults()
{
    return LinkTiming();
}

// ---- Frames ----------------------------------------------------------------

void FrameHeaderEncode(const FrameHeader& header, unsigned char out[7])
{
    // Little-endian: transaction 0x1234 gives bytes 34 12, and a payload length of 300 gives 2C 01
    // 00 00.
    out[0] = header.frameType;
    out[1] = static_cast<unsigned char>(header.transactionId & 0xFF);
    out[2] = static_cast<unsigned char>(header.transactionId >> 8);
    for (int i = 0; i < 4; ++i)
        out[3 + i] = static_cast<unsigned char>((header.payloadLength >> (8 * i)) & 0xFF);
}

FrameHeader FrameHeaderDecode(const unsigned char in[7])
{
    FrameHeader header;
    header.frameType = in[0];
    // Reassembled low byte first, the inverse of FrameHeaderEncode, so the host's byte order and
    // struct layout never matter.
    header.transactionId = static_cast<uint16_t>(in[1] | (in[2] << 8));
    header.payloadLength = static_cast<uint32_t>(in[3]) | (static_cast<uint32_t>(in[4]) << 8) |
                           (static_cast<uint32_t>(in[5]) << 16) | (static_cast<uint32_t>(in[6]) << 24);
    return header;
}

// ---- Tick and back-off arithmetic ------------------------------------------

TickOutcome LinkOnTick(LinkTickCounters& c, const LinkTiming& t)
{
    // While an ack is awaited, idle ticks stop counting; with ackTimeoutTicks 20 the 21st tick
    // reports the timeout and clears the wait.
    if (c.awaitingAck) {
        ++c.ackWaitTicks;
        if (c.ackWaitTicks > t.ackTimeoutTicks) {
            c.awaitingAck = false;
            return TickOutcome::AckTimedOut;
        }
        return TickOutcome::Nothing;
    }
    ++c.idleTicks;
    // idleTicks is never reset, so a keep-alive falls on every 120th idle tick counted since the
    // start, not 120 ticks after the last frame; zero disables it.
    if (t.keepAliveTicks > 0 && c.idleTicks % t.keepAliveTicks == 0)
        return TickOutcome::SendKeepAlive;
    return TickOutcome::Nothing;
}

bool LinkOnTimerTail(LinkTickCounters& c, const LinkTiming& t)
{
    // kickCount restarts at each sent frame: with kickEvery 10 the 10th, 20th ... event since then
    // kicks; zero never kicks.
    ++c.kickCount;
    return t.kickEvery > 0 && c.kickCount % t.kickEvery == 0;
}

void LinkOnFrameSent(LinkTickCounters& c)
{
    c.kickCount = 0;
    c.awaitingAck = true;
    c.ackWaitTicks = 0;
}

long long LinkNextReconnectDelay(long long currentUs, const LinkTiming& t)
{
    long long doubled = currentUs * 2;
    // With the defaults the threshold is 9 s: 8 s doubles to 16 s, which yields the 10 s cap, and
    // so does 10 s itself.
    if (doubled >= t.reconnectCapUs - t.reconnectFirstUs)
        return t.reconnectCapUs;
    return doubled;
}

// ---- Frame reader ------------------------------------------------------------

void FrameReader::Feed(const void* data, size_t length)
{
    // Drop what was consumed before growing, so the buffer holds at most one
    // partial frame plus what the last read brought.
    if (m_Offset > 0 && m_Offset == m_Buffer.size()) {
        // Everything is consumed, so emptying is cheaper than erasing.
        m_Buffer.clear();
        m_Offset = 0;
    } else if (m_Offset > 65536) {
        // When the buffer is partly consumed, the front is erased only past 64 KiB, so the erase's
        // copy is paid seldom.
        m_Buffer.erase(m_Buffer.begin(), m_Buffer.begin() + static_cast<std::ptrdiff_t>(m_Offset));
        m_Offset = 0;
    }
    const char* bytes = static_cast<const char*>(data);
    m_Buffer.insert(m_Buffer.end(), bytes, bytes + length);
}

FrameReader::Result FrameReader::Next(uint32_t maxPayload, FrameHeader& header,
                                      std::vector<char>& payload)
{
    if (Buffered() < kFrameHeaderSize)
        return NeedMore;
    const unsigned char* start = reinterpret_cast<const unsigned char*>(m_Buffer.data() + m_Offset);
    // Decoded in place but not consumed: NeedMore, EmptyPayload and TooLong leave the offset, so
    // the same header is seen again.
    header = FrameHeaderDecode(start);
    if (header.frameType == DATA_ACK) {
        // The receiver reads no payload after an ack header, whatever it says.
        m_Offset += kFrameHeaderSize;
        payload.clear();
        return Frame;
    }
    // The empty check comes before the cap, so a zero length is EmptyPayload whatever maxPayload
    // is.
    if (header.payloadLength == 0)
        return EmptyPayload;
    if (header.payloadLength > maxPayload)
        return TooLong;
    if (Buffered() < kFrameHeaderSize + header.payloadLength)
        return NeedMore;
    const char* body = m_Buffer.data() + m_Offset + kFrameHeaderSize;
    payload.assign(body, body + header.payloadLength);
    // The offset moves only after the copy, past header and body together.
    m_Offset += kFrameHeaderSize + header.payloadLength;
    return Frame;
}

void FrameReader::Clear()
{
    m_Buffer.clear();
    m_Offset = 0;
}

int16_t ParseServerNode(const char* text, size_t length)
{
    uint32_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9')
            break;
        // Masked at each step so the uint32 never overflows; the result is the number modulo
        // 65536: "70000" gives 4464, and "40000" gives -25536 once read as int16. No leading digit
        // gives 0.
        value = (value * 10 + static_cast<uint32_t>(text[i] - '0')) & 0xFFFF;
    }
    return static_cast<int16_t>(static_cast<uint16_t>(value));
}

// ---- Peer check --------------------------------------------------------------

namespace {

bool ReachableFromLoopback(const std::string& address)
{
    // IPv4 words are printed in host order: 127.0.0.1 reads "0100007F" here.
    static const char* const kAccepted[] = {
        "0100007F", "00000000",
        "00000000000000000000000000000000",
        "0000000000000000FFFF00000100007F",
    };
    // Only an exact match with one of these four forms counts as reachable through 127.0.0.1.
    for (const char* accepted : kAccepted)
        if (strcasecmp(address.c_str(), accepted) == 0)
            return true;
    return false;
}

std::string ReadWholeFile(const char* path)
{
    std::ifstream in(path);
    std::stringstream text;
    // A file that cannot be opened yields empty text, which lists no listener.
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int ListenerUidsFromProcNetTcp(const std::string& text, uint16_t port,
                               std::vector<unsigned long>& uids)
{
    int found = 0;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);  // column titles
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        unsigned long uid = 0;
        // Fields are read by whitespace; the eighth is the uid, and a line with fewer than eight
        // fields is skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
            continue;
        if (state != "0A")  // LISTEN
            continue;
        size_t colon = local.find(':');
        if (colon == std::string::npos)
            continue;
        // The port follows the colon in hex: "0100007F:1F90" is port 8080 on 127.0.0.1.
        unsigned long localPort = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
        if (localPort != port || !ReachableFromLoopback(local.substr(0, colon)))
            continue;
        uids.push_back(uid);
        ++found;
    }
    return found;
}

bool LoopbackListenerTrusted(uint16_t port, unsigned long* refusedOwner)
{
    std::vector<unsigned long> uids;
    // Both tables feed one list, so an IPv6 listener of another user refuses the port just as an
    // IPv4 one does.
    ListenerUidsFromProcNetTcp(ReadWholeFile("/proc/net/tcp"), port, uids);
    ListenerUidsFromProcNetTcp(ReadWholeFile("/proc/net/tcp6"), port, uids);
    unsigned long refused = kUnknownListenerOwner;
    const unsigned long self = static_cast<unsigned long>(geteuid());
    // Finding no listener at all means untrusted, and refused then stays kUnknownListenerOwner.
    bool trusted = !uids.empty();
    for (unsigned long uid : uids) {
        if (uid != 0 && uid != self) {
            refused = uid;
            trusted = false;
            break;
        }
    }
    // refusedOwner is written only on refusal; a trusted result leaves it untouched.
    if (!trusted && refusedOwner)
        *refusedOwner = refused;
    return trusted;
}

// ---- Host names ----------------------------------------------------------------

std::map<std::string, std::string> ip2name;

std::string CommonSocket_GetHostName(ACE_INET_Addr& address)
{
    const char* dotted = address.get_host_addr();
    std::string key = dotted ? dotted : "";
    auto cached = ip2name.find(key);
    if (cached != ip2name.end())
        return cached->second;
    char name[256] = {0};
    // A failed lookup stores the empty name, so that address is not looked up again.
    if (address.get_host_name(name, sizeof name) != 0)
        name[0] = '\0';
    ip2name[key] = name;
    return name;
}
