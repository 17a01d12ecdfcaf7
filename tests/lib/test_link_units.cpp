// The link's socket-free pieces: tick and back-off arithmetic, the frame
// reader, the send queue and the listener owner check.
#include "vexoip/Commonsocket.h"
#include "vexoip/LLMessageQueue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds one wire frame: a 7-byte header followed by the payload bytes. When announced is left at
// its UINT32_MAX default, the header carries the real payload size. Any other value makes the
// header claim a length that the bytes do not match, which the bad-length cases rely on.
std::vector<char> Frame(unsigned char type, uint16_t id, const std::string& payload,
                        uint32_t announced = UINT32_MAX)
{
    unsigned char header[7];
    FrameHeaderEncode(FrameHeader{type, id, announced == UINT32_MAX
                                                ? static_cast<uint32_t>(payload.size())
                                                : announced},
                      header);
    std::vector<char> bytes(header, header + 7);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

}  // namespace

// Starting from reconnectFirstUs (1 s), each call doubles the delay until it reaches the 10 s
// ceiling. For example, 8 s doubled would be 16 s, which is clamped to 10,000,000, and every later
// call stays there.
TEST(LinkArithmetic, ReconnectDelaysGrowOneTwoFourEightThenTen)
{
    LinkTiming t;
    long long delay = t.reconnectFirstUs;
    std::vector<long long> series{delay};
    for (int i = 0; i < 6; ++i)
        series.push_back(delay = LinkNextReconnectDelay(delay, t));
    EXPECT_EQ(series, (std::vector<long long>{1000000, 2000000, 4000000, 8000000, 10000000,
                                              10000000, 10000000}));
}

// LinkOnFrameSent sets awaitingAck. Twenty ticks then pass quietly, and the twenty-first reports
// AckTimedOut and clears the flag.
TEST(LinkArithmetic, AckTimeoutDropsOnTheTwentyFirstTickAndIdleTicksStop)
{
    LinkTiming t;
    LinkTickCounters c;
    LinkOnFrameSent(c);
    for (int tick = 1; tick <= 20; ++tick)
        ASSERT_EQ(LinkOnTick(c, t), TickOutcome::Nothing) << tick;
    EXPECT_EQ(LinkOnTick(c, t), TickOutcome::AckTimedOut);
    EXPECT_FALSE(c.awaitingAck);
    EXPECT_EQ(c.idleTicks, 0);  // no idle ticks counted while an ack was awaited
}

TEST(LinkArithmetic, OneKeepAliveEveryHundredTwentyIdleTicks)
{
    LinkTiming t;
    LinkTickCounters c;
    std::vector<int> keepAlives;
    for (int tick = 1; tick <= 360; ++tick)
        if (LinkOnTick(c, t) == TickOutcome::SendKeepAlive)
            keepAlives.push_back(tick);
    // With no frame sent, every tick counts as idle, so a keep-alive falls due on ticks 120, 240
    // and 360 and never in between.
    EXPECT_EQ(keepAlives, (std::vector<int>{120, 240, 360}));

    // Ticks spent waiting for an ack do not count as idle.
    LinkTickCounters d;
    for (int tick = 0; tick < 100; ++tick)
        LinkOnTick(d, t);
    LinkOnFrameSent(d);
    for (int tick = 0; tick < 10; ++tick)
        EXPECT_EQ(LinkOnTick(d, t), TickOutcome::Nothing);
    // The flag is cleared by hand, standing for an ack that has arrived.
    d.awaitingAck = false;
    int until = 0;
    while (LinkOnTick(d, t) != TickOutcome::SendKeepAlive)
        ++until;
    // The 100 idle ticks plus 20 more reach the 120 threshold. The loop counts the 19 ticks before
    // the one that returns SendKeepAlive, which shows the 10 ticks spent waiting for the ack added
    // nothing.
    EXPECT_EQ(until, 19);
}

TEST(LinkArithmetic, EveryTenthTimerEventKicksAndSendingRestartsTheCount)
{
    LinkTiming t;
    LinkTickCounters c;
    std::vector<int> kicks;
    for (int event = 1; event <= 25; ++event) {
        // LinkOnFrameSent runs before event 15's timer call, so event 15 is the first of a new
        // count. Events 15 through 24 are the next ten, and the second kick lands on 24 instead of
        // 20.
        if (event == 15)
            LinkOnFrameSent(c);
        if (LinkOnTimerTail(c, t))
            kicks.push_back(event);
    }
    EXPECT_EQ(kicks, (std::vector<int>{10, 24}));
}

TEST(FrameReaderTest, CutsFramesAndRejectsBadLengths)
{
    struct Case {
        const char* name;
        std::vector<char> bytes;
        std::vector<FrameReader::Result> results;
    };
    std::vector<char> two = Frame(DATA_MESSAGE, 7, "ab");
    // This ack's header announces 1234 bytes but none follow. The reader still yields it as a
    // whole frame and then asks for more, so no payload is taken for an ack.
    std::vector<char> ack = Frame(DATA_ACK, 9, "", 1234);  // an ack's length is never read
    std::vector<char> both = two;
    both.insert(both.end(), ack.begin(), ack.end());
    // Every case passes a cap of 1 << 20 to Next. An announced length above the cap gives TooLong
    // without waiting for the bytes, while a message or init frame announcing zero bytes gives
    // EmptyPayload.
    std::vector<Case> cases{
        {"message then ack", both, {FrameReader::Frame, FrameReader::Frame, FrameReader::NeedMore}},
        {"half a header", std::vector<char>(two.begin(), two.begin() + 4), {FrameReader::NeedMore}},
        {"half a payload", std::vector<char>(two.begin(), two.end() - 1), {FrameReader::NeedMore}},
        {"empty message", Frame(DATA_MESSAGE, 1, ""), {FrameReader::EmptyPayload}},
        {"empty init", Frame(DATA_INIT, 0, ""), {FrameReader::EmptyPayload}},
        {"huge length", Frame(DATA_MESSAGE, 1, "x", 0xFFFFFFF0u), {FrameReader::TooLong}},
        {"one over the cap", Frame(DATA_MESSAGE, 1, "x", (1u << 20) + 1), {FrameReader::TooLong}},
    };
    // Each case gets a fresh reader, so bytes left behind by one case cannot leak into the next.
    for (const Case& c : cases) {
        FrameReader reader;
        reader.Feed(c.bytes.data(), c.bytes.size());
        FrameHeader header;
        std::vector<char> payload;
        for (FrameReader::Result expected : c.results)
            EXPECT_EQ(reader.Next(1u << 20, header, payload), expected) << c.name;
    }
}

TEST(FrameReaderTest, ByteByByteGivesTheSameFrames)
{
    // Id 0xFFFF checks that the full 16-bit range survives decoding. Feeding one byte at a time
    // splits both the header and the payload across many Feed calls.
    std::vector<char> bytes = Frame(DATA_MESSAGE, 0xFFFF, std::string("\x01\x01reply", 7));
    std::vector<char> ack = Frame(DATA_ACK, 0x1234, "");
    bytes.insert(bytes.end(), ack.begin(), ack.end());
    FrameReader reader;
    std::vector<std::pair<FrameHeader, std::vector<char>>> frames;
    for (char byte : bytes) {
        reader.Feed(&byte, 1);
        FrameHeader header;
        std::vector<char> payload;
        while (reader.Next(1u << 20, header, payload) == FrameReader::Frame)
            frames.push_back({header, payload});
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(unsigned(frames[0].first.frameType), unsigned(DATA_MESSAGE));
    EXPECT_EQ(unsigned(frames[0].first.transactionId), 0xFFFF);
    EXPECT_EQ(std::string(frames[0].second.begin(), frames[0].second.end()),
              std::string("\x01\x01reply", 7));
    EXPECT_EQ(unsigned(frames[1].first.frameType), unsigned(DATA_ACK));
    EXPECT_EQ(unsigned(frames[1].first.transactionId), 0x1234);
    // Zero buffered bytes shows that the empty ack was consumed whole and no stray byte remained.
    EXPECT_EQ(reader.Buffered(), 0u);
}

TEST(FrameHeaderTest, LittleEndianOnTheWire)
{
    unsigned char bytes[7];
    FrameHeaderEncode(FrameHeader{DATA_INIT, 0x0102, 0x05060708}, bytes);
    // The type byte comes first, then the id low byte first, then the length low byte first.
    const unsigned char expected[7] = {0, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05};
    EXPECT_EQ(0, std::memcmp(bytes, expected, 7));
    FrameHeader back = FrameHeaderDecode(bytes);
    EXPECT_EQ(unsigned(back.transactionId), 0x0102);
    EXPECT_EQ(unsigned(back.payloadLength), 0x05060708u);
}

TEST(ServerNodeTest, ParsedWithinItsLength)
{
    struct Case {
        std::string text;
        size_t length;
        int16_t node;
    } cases[] = {
        {"42", 2, 42}, {"42abc", 5, 42}, {"4299", 2, 42}, {"x1", 2, 0},
        {"65537", 5, 1}, {"32768", 5, -32768}, {std::string("7\0" "9", 3), 3, 7},
    };
    // Parsing reads at most `length` characters and stops at the first non-digit, which covers
    // "4299" giving 42, "x1" giving 0 and the embedded NUL stopping at 7. Results wrap into
    // int16_t, so 65537 becomes 1 and 32768 becomes -32768.
    for (const Case& c : cases)
        EXPECT_EQ(ParseServerNode(c.text.data(), c.length), c.node) << c.text;
}

TEST(MessageQueueTest, FifoRemoveAndOwnership)
{
    LLMessageQueue queue;
    EXPECT_TRUE(queue.Empty());
    for (uint64_t serial = 1; serial <= 3; ++serial)
        queue.Enqueue(MessageStruct{new char[8], 8, 0, serial});
    EXPECT_EQ(queue.Size(), 3u);
    EXPECT_TRUE(queue.Remove(2));
    EXPECT_FALSE(queue.Remove(2));
    MessageStruct front;
    queue.Dequeue(front);
    EXPECT_EQ(front.serial, 1u);
    // After Dequeue the buffer belongs to the caller, who must free it.
    delete[] front.buffer;
    EXPECT_EQ(queue.Size(), 1u);
    // The last frame is freed by the queue's destructor (checked under ASan).
}

TEST(PeerCheckTest, FindsListenersReachableFromLoopback)
{
    const std::string tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1031 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
        "   1: 00000000:1031 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2 1\n"
        "   2: 0100007F:1031 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  2000        0 3 1\n"
        "   3: 0200007F:1031 00000000:0000 0A 00000000:00000000 00:00000000 00000000  3000        0 4 1\n"
        "   4: 0100007F:1032 00000000:0000 0A 00000000:00000000 00:00000000 00000000  4000        0 5 1\n";
    std::vector<unsigned long> uids;
    EXPECT_EQ(ListenerUidsFromProcNetTcp(tcp, 4145, uids), 2);
    EXPECT_EQ(uids, (std::vector<unsigned long>{1000, 0}));

    const std::string tcp6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000000000000:1031 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000   500        0 6 1\n"
        "   1: 00000000000000000000000001000000:1031 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000   600        0 7 1\n"
        "   2: 0000000000000000FFFF00000100007F:1031 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000   700        0 8 1\n";
    uids.clear();
    EXPECT_EQ(ListenerUidsFromProcNetTcp(tcp6, 4145, uids), 2);  // [::1] cannot take 127.0.0.1
    EXPECT_EQ(uids, (std::vector<unsigned long>{500, 700}));
}

TEST(PeerCheckTest, NoListenerIsNotTrusted)
{
    // Port 1 has no listener here; nothing to trust.
    EXPECT_FALSE(LoopbackListenerTrusted(1));
}
