// The stand-in daemon: its frame codec on byte fixtures; the daemon itself
// driven by a raw client over real TCP on loopback (the handshake, the reply
// tables, the session kept across connections, the faults on requests, on
// its own frames and on the connection); and the touch-session scenario.
#include "vexosim_client.h"

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own heap, which mallinfo2 does not see; their runtime
// has this, though not every compiler ships its header.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace vexosim;
using namespace vexosimtest;

namespace {

// ---------------------------------------------------------------- codec

TEST(VexosimCodec, HeaderAndFrameBytes)
{
    // A header is 7 bytes: the type, a 16-bit id and a 32-bit length, both little-endian; type 1,
    // id 0x1234 and length 0x11 give 01 34 12 11 00 00 00.
    uint8_t h[kHeaderSize];
    encodeHeader(FrameHeader{kDataMessage, 0x1234, 0x11}, h);
    EXPECT_EQ(Bytes(h, h + 7), (Bytes{0x01, 0x34, 0x12, 0x11, 0x00, 0x00, 0x00}));
    FrameHeader back = decodeHeader(h);
    EXPECT_EQ(back.type, kDataMessage);
    EXPECT_EQ(back.id, 0x1234);
    EXPECT_EQ(back.length, 0x11u);

    // An ack is a bare header of type 2 carrying the acknowledged id and a length of 0.
    EXPECT_EQ(encodeAck(0xFFFF), (Bytes{0x02, 0xFF, 0xFF, 0, 0, 0, 0}));
    // The client's handshake: 12 bytes in all.
    EXPECT_EQ(encodeFrame(kDataInit, 0, bytesOf("vexo", 5)),
              (Bytes{0, 0, 0, 5, 0, 0, 0, 'v', 'e', 'x', 'o', 0}));
    // A request: code, device, inLength, outLength, data.
    EXPECT_EQ(encodeRequest(0x1B2454, 3, 4, {0x7F}),
              (Bytes{0x54, 0x24, 0x1B, 0, 3, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0x7F}));
    // A reply payload is a leading byte, the status and then the data, so status 1 with data AA
    // gives 01 01 AA.
    EXPECT_EQ(encodeReply(1, {0xAA}), (Bytes{1, 1, 0xAA}));
}

TEST(VexosimCodec, ReaderSplitsAStreamFedByteByByte)
{
    // Three frames back to back: a message, an ack and a keep-alive.
    Bytes stream = encodeFrame(kDataMessage, 7, {1, 2, 3});
    // An ack's length field is not followed by payload bytes.
    Bytes ack{kDataAck, 9, 0, 5, 0, 0, 0};
    stream.insert(stream.end(), ack.begin(), ack.end());
    Bytes keep = encodeFrame(kDataKeepAlive, 0, {});
    stream.insert(stream.end(), keep.begin(), keep.end());

    FrameReader r;
    std::vector<Frame> got;
    // The stream is fed one byte at a time, and next is drained in a loop after each byte so no
    // finished frame is left waiting.
    for (uint8_t b : stream) {
        r.feed(&b, 1);
        Frame f;
        while (r.next(f) == FrameReader::Status::Ready)
            got.push_back(f);
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].header.id, 7);
    EXPECT_EQ(got[0].payload, (Bytes{1, 2, 3}));
    EXPECT_EQ(got[1].header.type, kDataAck);
    EXPECT_EQ(got[1].header.id, 9);
    EXPECT_TRUE(got[1].payload.empty());
    EXPECT_EQ(got[2].header.type, kDataKeepAlive);
    // Nothing stays buffered once the last frame is taken.
    EXPECT_EQ(r.buffered(), 0u);
}

TEST(VexosimCodec, ReaderRefusesAnOversizedLengthWithoutWaitingForIt)
{
    FrameReader r;
    uint8_t h[kHeaderSize];
    // The length is refused as soon as the header is in, without waiting for kMaxPayload + 1
    // bytes.
    encodeHeader(FrameHeader{kDataMessage, 1, kMaxPayload + 1}, h);
    r.feed(h, sizeof h);
    Frame f;
    EXPECT_EQ(r.next(f), FrameReader::Status::TooLong);
    // TooLong persists until reset.
    EXPECT_EQ(r.next(f), FrameReader::Status::TooLong);
    encodeHeader(FrameHeader{kDataMessage, 1, kMaxPayload}, h);
    r.reset();
    r.feed(h, sizeof h);
    // A length of exactly kMaxPayload is accepted, and the reader then waits for the payload.
    EXPECT_EQ(r.next(f), FrameReader::Status::NeedMore);
}

TEST(VexosimCodec, PointerRecordLayout)
{
    PointerRecord xy = makeXY(2, 3, 0x1234, 0xFFFF);
    // x and y are little-endian words at offsets 12 and 16; the two small arguments land at 68 and
    // 69, and the type word, 1 for this record, at 72.
    EXPECT_EQ(Bytes(xy.bytes + 12, xy.bytes + 20), (Bytes{0x34, 0x12, 0, 0, 0xFF, 0xFF, 0, 0}));
    EXPECT_EQ(xy.bytes[68], 2);
    EXPECT_EQ(xy.bytes[69], 3);
    EXPECT_EQ(Bytes(xy.bytes + 72, xy.bytes + 76), (Bytes{1, 0, 0, 0}));

    PointerRecord touch = makeTouchState(1, 6, true);
    EXPECT_EQ(touch.bytes[4], 1);
    // The touch state's type word is 0x40000000, stored lowest byte first.
    EXPECT_EQ(Bytes(touch.bytes + 72, touch.bytes + 76), (Bytes{0, 0, 0, 0x40}));

    PointerRecord g = makeGesture(1, 0, 6, 4, 2, 1.0f, -0.5f);
    EXPECT_EQ(Bytes(g.bytes + 4, g.bytes + 16),
              (Bytes{6, 4, 2, 0, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xBF}));
    EXPECT_EQ(g.type(), kPointerGesture);

    EXPECT_EQ(makeExitRequest().type(), 0x200u);
    EXPECT_EQ(makeRawByte(4, 0x5A).bytes[4], 0x5A);
    EXPECT_EQ(makeAltXY(1, 0, 1, 2).type(), 0x1000u);

    // A pointer payload is a kind byte followed by the records back to back.
    Bytes payload = encodePointerPayload({xy, touch});
    ASSERT_EQ(payload.size(), 1u + 2 * kPointerRecordSize);
    EXPECT_EQ(payload[0], kPointerKind);
    // With 80-byte records, byte 1 + 80 + 72 + 3 is the top byte of the second record's type word,
    // here the touch state's 0x40.
    EXPECT_EQ(payload[1 + 80 + 72 + 3], 0x40);
}

TEST(VexosimCodec, SettingsRecordsAtTheirOffsets)
{
    // A record holds unit, entry index, value type and category as words at 0 to 12, the sub-key
    // from 16, the name from 272, the value text from 1296 and the DWORD at 5392.
    Bytes rec(kSettingsRecordSize, 0);
    writeU32(&rec[0], 3);
    writeU32(&rec[4], 2);
    writeU32(&rec[8], 1);
    writeU32(&rec[12], 11);
    std::memcpy(&rec[16], "Toolbars\\1", 10);
    std::memcpy(&rec[272], "Button Count", 12);
    std::memcpy(&rec[1296], "0x00000004", 10);
    writeU32(&rec[5392], 77);
    Bytes two = rec;
    two.insert(two.end(), rec.begin(), rec.end());

    std::vector<SettingsChange> out;
    // Two copies decode to two equal changes, and encoding one of them gives back the record's
    // exact bytes.
    ASSERT_TRUE(decodeSettingsChanges(two.data(), two.size(), out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].unit, 3u);
    EXPECT_EQ(out[1].entryIndex, 2u);
    EXPECT_EQ(out[1].valueType, 1u);
    EXPECT_EQ(out[1].category, 11u);
    EXPECT_EQ(out[1].subKey, "Toolbars\\1");
    EXPECT_EQ(out[1].name, "Button Count");
    EXPECT_EQ(out[1].valueText(), "0x00000004");
    EXPECT_EQ(out[1].dwValue, 77u);
    EXPECT_EQ(encodeSettingsChange(out[0]), rec);

    std::vector<SettingsChange> none;
    // Only a whole number of records decodes: one byte short fails, and so does an empty buffer.
    EXPECT_FALSE(decodeSettingsChanges(two.data(), two.size() - 1, none));
    EXPECT_FALSE(decodeSettingsChanges(two.data(), 0, none));
}

TEST(VexosimCodec, WidenedTextsDecodeOnlyWhenEveryUnitIsASignExtendedByte)
{
    std::string out;
    const Bytes ab{0x41, 0, 0, 0, 0x42, 0, 0, 0, 0, 0, 0, 0};
    // Each character becomes a 32-bit unit, and a 0 unit ends the text.
    EXPECT_EQ(encodeWidenedText("AB"), ab);
    ASSERT_TRUE(decodeWidenedText(ab.data(), ab.size(), out));
    EXPECT_EQ(out, "AB");
    const Bytes e9{0xE9, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    // Bytes from 0x80 up are sign-extended, so E9 becomes E9 FF FF FF.
    EXPECT_EQ(encodeWidenedText("\xE9"), e9);
    ASSERT_TRUE(decodeWidenedText(e9.data(), e9.size(), out));
    EXPECT_EQ(out, "\xE9");
    const Bytes empty{0, 0, 0, 0};
    ASSERT_TRUE(decodeWidenedText(empty.data(), empty.size(), out));
    EXPECT_EQ(out, "");

    const Bytes malformed[] = {
        {},
        {0x41, 0, 0},                          // no whole unit
        {0x41, 0, 0, 0, 0},                    // a partial unit after a whole one
        {0x41, 0, 0, 0},                       // no 0 unit at the end
        {0xE9, 0, 0, 0, 0, 0, 0, 0},           // not the sign extension of E9
        {0x41, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},  // upper bits set on a low byte below 0x80
        {0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // a 0 unit before the last
        {0xE9, 0xFF, 0xFF, 0x00, 0, 0, 0, 0},
        {0x41, 0, 0, 0, 1, 0, 0, 0},           // ends in a unit other than 0
    };
    // A refused text leaves `out` as it was.
    for (const Bytes& b : malformed) {
        out = "kept";
        EXPECT_FALSE(decodeWidenedText(b.data(), b.size(), out)) << hexBytes(b.data(), b.size());
        EXPECT_EQ(out, "kept");
    }

    std::string all;
    // Characters 1 to 255 plus the 0 unit make 256 units.
    for (int c = 1; c < 256; ++c)
        all.push_back(char(c));
    Bytes wide = encodeWidenedText(all);
    ASSERT_EQ(wide.size(), 4u * 256);
    // Character c sits at unit c - 1: unit 0x7E holds 0x7F, and unit 0x7F holds 0x80 sign-extended
    // to 0xFFFFFF80.
    EXPECT_EQ(readU32(&wide[4 * 0x7E]), 0x7Fu);         // the text starts at byte 1
    EXPECT_EQ(readU32(&wide[4 * 0x7F]), 0xFFFFFF80u);
    ASSERT_TRUE(decodeWidenedText(wide.data(), wide.size(), out));
    EXPECT_EQ(out, all);
}

// ---------------------------------------------------------------- the daemon

TEST_F(VexosimDaemon, HandshakeAnswersWithANodeNumberAndRecordsTheUpstreamId)
{
    // The daemon listens on a port of its own before any client connects.
    EXPECT_NE(daemon.port(), 0);
    ASSERT_TRUE(client.connectTo(daemon.port()));
    ASSERT_TRUE(daemon.waitForConnections(1, kWaitMs));
    client.handshake();
    Frame init = client.expect(kDataInit);
    // The daemon's init frame carries a single character, its node number.
    EXPECT_EQ(init.payload, bytesOf("1", 1));
    ASSERT_TRUE(daemon.waitForHandshakes(1, kWaitMs));
    // The daemon keeps both the client's handshake payload and the whole frame it arrived in.
    EXPECT_EQ(daemon.handshakes()[0], bytesOf("vexo", 5));
    EXPECT_EQ(daemon.handshakeFrames()[0], (Bytes{0, 0, 0, 5, 0, 0, 0, 'v', 'e', 'x', 'o', 0}));
    EXPECT_TRUE(daemon.connected());
}

TEST_F(VexosimDaemon, AnswersAwaitedRequestsOnceInOrderAndNeverTheOthers)
{
    // Three codes: a has only the default reply, b has a one-shot status-0 reply, and c has a
    // standing status-1 reply.
    const uint32_t a = 0x1B2454, b = 0x1B24C0, c = 0x1B2400;
    daemon.queueReply(b, 0, {9, 9});
    daemon.setReply(c, 1, {'v', '1'});
    client.open(daemon.port());

    client.request(1, a);
    EXPECT_EQ(client.expect(kDataAck).header.id, 1);
    // The first argument of defaultReply follows the request's position in the daemon's log,
    // counted from 1, as the later tests bear out.
    EXPECT_EQ(client.data().payload, defaultReply(1, a));

    // Not awaited: acknowledged, logged, never answered.
    uint16_t id = 2;
    // Each is acked with no reply: the next reply read is b's, so none of these was answered in
    // between.
    for (uint32_t code : {0x1B2464u, 0x1B25C0u, 0x1B25C4u, 0x1C2560u}) {
        client.request(id, code, 0, {1, 0, 0, 0});
        EXPECT_EQ(client.expect(kDataAck).header.id, id);
        ++id;
    }
    client.request(id, b);
    EXPECT_EQ(client.expect(kDataAck).header.id, id);
    EXPECT_EQ(client.data().payload, reply(0, {9, 9}));  // the one-shot reply
    ++id;
    client.request(id, b, 4);
    client.expect(kDataAck);
    // b's one-shot is used up, so this request gets the default reply, cut to its outLength of 4.
    EXPECT_EQ(client.data().payload, defaultReply(7, b, 4));  // cut to outLength
    ++id;
    client.request(id, c, 16);
    client.expect(kDataAck);
    EXPECT_EQ(client.data().payload, reply(1, {'v', '1'}));

    // All eight requests are logged, the unanswered ones included, with their data and frame ids.
    ASSERT_TRUE(daemon.waitForRequests(8, kWaitMs));
    std::vector<RequestLogEntry> log = daemon.requests();
    EXPECT_EQ(log[1].code, 0x1B2464u);
    EXPECT_EQ(log[1].inLength, 4u);
    EXPECT_EQ(log[1].data, (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(log[6].frameId, 7);
    // The mask is 1, the only word any request here carried.
    EXPECT_EQ(daemon.lastTypeMask(), std::optional<uint32_t>(1));
}

// Per source one-shot before standing; the device's own replies before the
// code's; the default last.
TEST_F(VexosimDaemon, DeviceRepliesComeBeforeTheCodesAndOneShotBeforeStanding)
{
    // Five replies on one code, differing in device and in one-shot versus standing.
    const uint32_t code = 0x1B2494, other = 0x1B2490;
    daemon.setReply(code, 1, {'c'});
    daemon.queueReply(code, 1, {'q'});
    daemon.setDeviceReply(code, 2, 1, {'d'});
    daemon.queueDeviceReply(code, 2, 0, {'e'});
    daemon.queueDeviceReply(code, 2, 1, {'f'});
    client.open(daemon.port());

    // Device 2's one-shots come first, in queue order: 'e' with status 0, then 'f'.
    EXPECT_EQ(ask(code, 2), reply(0, {'e'}));
    // Device 3 has no replies of its own, so the code's one-shot answers.
    EXPECT_EQ(ask(code, 3), reply(1, {'q'}));  // another device: the code's one-shot
    EXPECT_EQ(ask(code, 2), reply(1, {'f'}));
    // With device 2's queue empty, its standing reply follows.
    EXPECT_EQ(ask(code, 2), reply(1, {'d'}));
    EXPECT_EQ(ask(code, 3), reply(1, {'c'}));
    EXPECT_EQ(ask(other, 2), defaultReply(6, other));

    daemon.queueDeviceReply(code, 2, 1, {'g'});
    // Clearing a device's replies removes both its standing and its queued ones, so device 2 falls
    // back to the code's standing 'c'.
    daemon.clearDeviceReply(code, 2);  // standing and queued alike
    EXPECT_EQ(ask(code, 2), reply(1, {'c'}));
    daemon.clearReply(code);
    // With the code cleared only the default is left; 8 is this request's place in the log.
    EXPECT_EQ(ask(code, 2), defaultReply(8, code));
}

// A button query per (toolbar, button): each gets its own answer whatever
// the order they come in.
TEST_F(VexosimDaemon, DataRepliesMatchTheLongestPrefixBeforeDeviceAndCodeReplies)
{
    // The prefixes {0, 7}, {0, 9} and {0} are matched against the request's leading data bytes.
    const uint32_t code = 0x1B2480;
    daemon.setReply(code, 1, {'c'});
    daemon.setDeviceReply(code, 1, 1, {'d'});
    daemon.setDataReply(code, u32s({0, 7}), 1, {7});
    daemon.setDataReply(code, u32s({0, 9}), 0, {});
    daemon.setDataReply(code, u32s({0}), 1, {'t'});
    daemon.queueDataReply(code, u32s({0, 7}), 1, {'o'});
    daemon.queueDataReply(code, u32s({0}), 1, {'s'});
    client.open(daemon.port());

    // The longest prefix with something queued is used up first, before
    // the longer standing one; then the standing replies by length.
    EXPECT_EQ(ask(code, 1, u32s({0, 7, 0})), reply(1, {'o'}));
    // For {0, 9, 0} the queued {0} wins over the longer standing {0, 9}.
    EXPECT_EQ(ask(code, 1, u32s({0, 9, 0})), reply(1, {'s'}));
    // With {0}'s queue used up, the longer standing {0, 9} answers, with status 0 and no data.
    EXPECT_EQ(ask(code, 1, u32s({0, 9, 0})), reply(0, {}));
    EXPECT_EQ(ask(code, 1, u32s({0, 7, 0})), reply(1, {7}));
    // Device 2, button 8: only {0} matches.
    EXPECT_EQ(ask(code, 2, u32s({0, 8, 0})), reply(1, {'t'}));
    // Too short for any prefix, another code, another first word.
    EXPECT_EQ(ask(code, 1, {0, 0}), reply(1, {'d'}));
    EXPECT_EQ(ask(code, 2, u32s({1, 7, 0})), reply(1, {'c'}));
    EXPECT_EQ(ask(0x1B2484, 1, u32s({0, 7, 0})), defaultReply(8, 0x1B2484));

    daemon.queueDataReply(code, u32s({0, 7}), 1, {'x'});
    // Clearing a prefix removes its queued reply too, so {0, 7, 0} falls back to {0}.
    daemon.clearDataReply(code, u32s({0, 7}));
    EXPECT_EQ(ask(code, 1, u32s({0, 7, 0})), reply(1, {'t'}));
}

// Macro requests are logged with their widened text decoded.
TEST_F(VexosimDaemon, MacroRequestsCarryTheirTextOrMalformedInTheLog)
{
    client.open(daemon.port());
    ask(kCodeSendMacro, 1, encodeWidenedText("[USB val=C8 len=0][END]"));
    // E9 with a zero top is no sign extension, so the text is logged as "malformed" and marked as
    // such.
    ask(kCodeSetCurrentDate, 0, {0xE9, 0, 0, 0, 0, 0, 0, 0});
    ask(kCodeSendMacroSync, 4, encodeWidenedText("d\xE9j\xE0"));
    // These bytes would decode as "A", yet the log text for this code stays empty and unmarked.
    ask(kCodeSendData, 1, {0x41, 0, 0, 0, 0, 0, 0, 0});
    std::vector<RequestLogEntry> log = daemon.requests();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].text, "[USB val=C8 len=0][END]");
    EXPECT_FALSE(log[0].textMalformed);
    EXPECT_EQ(log[1].text, "malformed");
    EXPECT_TRUE(log[1].textMalformed);
    EXPECT_EQ(log[2].text, "d\xE9j\xE0");
    EXPECT_EQ(log[3].text, "");
    EXPECT_FALSE(log[3].textMalformed);
}

// The repeated id 5 is acked again but not answered; the next reply read is id 6's, whose default
// reply carries 3 because the repeat also takes a place in the log.
TEST_F(VexosimDaemon, ARepeatedRequestIdIsAcknowledgedButNotAnsweredAgain)
{
    client.open(daemon.port());
    client.request(5, 0x1B2454);
    client.expect(kDataAck);
    Frame first = client.data();
    client.request(5, 0x1B2454);
    EXPECT_EQ(client.expect(kDataAck).header.id, 5);
    client.request(6, 0x1B2458);
    client.expect(kDataAck);
    EXPECT_EQ(client.data().payload, defaultReply(3, 0x1B2458));
    EXPECT_EQ(daemon.requests()[1].disposition, Disposition::Repeat);
}

// A client that lost the connection before it saw the ack sends the same
// frame again right after the new handshake. The request was handled
// already: it is acknowledged, not handled again, and the one reply (still
// unacknowledged) is sent again; a second reply would complete the client's
// next request.
TEST_F(VexosimDaemon, ARequestResentAfterReconnectionIsAnsweredOnce)
{
    client.open(daemon.port());
    client.request(5, 0x1B2454);
    ASSERT_TRUE(daemon.waitForRequests(1, kWaitMs));
    // Waiting until the daemon has sent a frame ensures the request was handled before the link
    // drops.
    ASSERT_TRUE(daemon.waitUntil([&] { return !daemon.sentFrames().empty(); }, kWaitMs));
    client.close();   // neither the ack nor the reply was read
    ASSERT_TRUE(daemon.waitForDisconnect(kWaitMs));

    client.open(daemon.port());
    client.request(5, 0x1B2454);
    // Everything up to the next request's reply: a second answer to the
    // first would come before it.
    client.request(6, 0x1B2458);
    std::map<uint16_t, int> acks;
    std::vector<Bytes> replies;
    const Bytes next = defaultReply(3, 0x1B2458);
    Frame f;
    // Reads until id 6's reply and acks every message on the way, so a second answer to id 5 would
    // show up in `replies`.
    while (replies.empty() || replies.back() != next) {
        ASSERT_EQ(client.read(f), RawClient::Got::Frame) << replies.size() << " replies";
        if (f.header.type == kDataAck) {
            ++acks[f.header.id];
        } else {
            ASSERT_EQ(f.header.type, kDataMessage);
            replies.push_back(f.payload);
            client.ack(f.header.id);
        }
    }
    EXPECT_EQ(acks, (std::map<uint16_t, int>{{5, 1}, {6, 1}}));
    EXPECT_EQ(replies, (std::vector<Bytes>{defaultReply(1, 0x1B2454), next})) << "one request, one reply";
    // Three entries: the first request, its resend marked Repeat, and id 6 marked Taken.
    ASSERT_EQ(daemon.requestCount(), 3u);
    EXPECT_EQ(daemon.requests()[1].disposition, Disposition::Repeat);
    EXPECT_EQ(daemon.requests()[2].disposition, Disposition::Taken);
}

TEST_F(VexosimDaemon, StreamsPointerRecordsOfTheMaskedTypesOnly)
{
    client.open(daemon.port());
    // Nothing is streamed before the client names the types it wants.
    EXPECT_EQ(daemon.sendPointerRecords({makeXY(1, 0, 1, 2)}), 0u);
    // The mask bytes 01 80 00 40 form 0x40008001, which admits the XY type 1 and the touch state's
    // 0x40000000; as the result shows, the gesture passes too but the raw byte record does not.
    client.request(1, kCodeSetReadDataType, 0, {0x01, 0x80, 0x00, 0x40});
    client.expect(kDataAck);
    ASSERT_TRUE(daemon.waitUntil([&] { return daemon.lastTypeMask().has_value(); }, kWaitMs));

    std::vector<PointerRecord> recs{makeXY(1, 2, 10, 20), makeRawByte(1, 7),
                                    makeTouchState(3, 2, true), makeGesture(1, 0, 7, 4, 0)};
    // Three of the four records pass the mask; with 2 as the second argument they go out as a
    // frame of two and then a frame of one.
    EXPECT_EQ(daemon.sendPointerRecords(recs, 2), 3u);
    EXPECT_EQ(client.data().payload, encodePointerPayload({recs[0], recs[2]}));
    EXPECT_EQ(client.data().payload, encodePointerPayload({recs[3]}));
    EXPECT_TRUE(daemon.waitForOutgoingIdle(kWaitMs));
    EXPECT_EQ(daemon.pointerRecordsSent(), 3u);
}

TEST_F(VexosimDaemon, OwnIdsNeverZeroNeverRepeatedAndKeptAcrossReconnection)
{
    client.open(daemon.port());
    client.request(1, kCodeSetReadDataType, 0, {0xFF, 0xFF, 0xFF, 0xFF});
    client.expect(kDataAck);
    // Every type passes the all-ones mask, so all three records are sent.
    daemon.sendPointerRecords({makeXY(1, 0, 1, 1), makeXY(1, 0, 2, 2), makeXY(1, 0, 3, 3)});
    uint16_t first = client.data().header.id;
    EXPECT_NE(first, 0);
    uint16_t second = client.data().header.id;
    EXPECT_NE(second, first);
    // The third frame is read and left unacknowledged, then the link drops.
    Frame third = client.expect(kDataMessage);
    EXPECT_NE(third.header.id, second);
    client.close();
    ASSERT_TRUE(daemon.waitForDisconnect(kWaitMs));

    // Sent while disconnected, this record waits for the next connection behind the unacked frame.
    daemon.sendPointerRecords({makeXY(1, 0, 4, 4)});
    client.open(daemon.port());
    // On reconnection the unacked third frame comes first, with its old id and payload.
    Frame again = client.data();
    EXPECT_EQ(again.header.id, third.header.id);
    EXPECT_EQ(again.payload, third.payload);
    Frame next = client.data();
    EXPECT_NE(next.header.id, third.header.id);
    EXPECT_NE(next.header.id, 0);
    EXPECT_EQ(next.payload, encodePointerPayload({makeXY(1, 0, 4, 4)}));

    std::vector<SentFrame> sent = daemon.sentFrames();
    // Five frames in all: the first three, the resend and the new one; the resend is marked as
    // such and counted on connection 2.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_TRUE(sent[3].resend);
    EXPECT_EQ(sent[3].connection, 2);
}

TEST_F(VexosimDaemon, ASessionKeptPerConnectionLeavesNothingForTheNext)
{
    // With the session not kept, a disconnect drops whatever the daemon still had to send.
    daemon.setKeepSessionAcrossConnections(false);
    client.open(daemon.port());
    client.request(1, kCodeSetReadDataType, 0, {1, 0, 0, 0});
    client.expect(kDataAck);
    // Holds back the reply to the next request, so it is still pending at the disconnect.
    daemon.injectFault(Fault::DelayReply, 0, 30000);
    client.request(2, 0x1B2454);
    client.expect(kDataAck);
    daemon.sendPointerRecords({makeXY(1, 0, 1, 1), makeXY(1, 0, 2, 2)});
    uint16_t unacked = client.expect(kDataMessage).header.id;
    client.close();
    ASSERT_TRUE(daemon.waitForDisconnect(kWaitMs));
    // The held-back reply and the unacked frame were both discarded.
    EXPECT_TRUE(daemon.outgoingIdle());

    client.open(daemon.port());
    daemon.sendPointerRecords({makeXY(1, 0, 3, 3)});
    Frame f = client.data();
    // The new connection starts fresh: no resend comes first, and the earlier id is not reused for
    // this frame.
    EXPECT_NE(f.header.id, unacked);
    EXPECT_EQ(f.payload, encodePointerPayload({makeXY(1, 0, 3, 3)}));
}

TEST_F(VexosimDaemon, RepeatsItsOwnIdOrFrameOnCommand)
{
    client.open(daemon.port());
    client.request(1, kCodeSetReadDataType, 0, {1, 0, 0, 0});
    client.expect(kDataAck);
    daemon.sendPointerRecords({makeXY(1, 0, 1, 1)});
    uint16_t id = client.data().header.id;
    // The next frame reuses the last id with a new payload.
    daemon.repeatNextOwnId();
    daemon.sendPointerRecords({makeXY(1, 0, 2, 2)});
    Frame same = client.data();
    EXPECT_EQ(same.header.id, id);
    EXPECT_EQ(same.payload, encodePointerPayload({makeXY(1, 0, 2, 2)}));

    // The next frame goes out twice with the same id and payload, under a fresh id.
    daemon.repeatNextOwnFrame();
    daemon.sendPointerRecords({makeXY(1, 0, 3, 3)});
    Frame once = client.expect(kDataMessage);
    Frame twice = client.expect(kDataMessage);
    EXPECT_EQ(once.header.id, twice.header.id);
    EXPECT_EQ(once.payload, twice.payload);
    EXPECT_NE(once.header.id, id);
}

TEST_F(VexosimDaemon, RequestFaultsShapeAcksAndReplies)
{
    const uint32_t code = 0x1B24C0;
    client.open(daemon.port());

    // The request is acked first under the wrong id, 2, and then under its own.
    daemon.injectFault(Fault::WrongIdAck);
    client.request(1, code);
    EXPECT_EQ(client.expect(kDataAck).header.id, 2);
    EXPECT_EQ(client.expect(kDataAck).header.id, 1);
    client.data();

    daemon.injectFault(Fault::DuplicateAck);
    client.request(2, code);
    EXPECT_EQ(client.expect(kDataAck).header.id, 2);
    EXPECT_EQ(client.expect(kDataAck).header.id, 2);
    client.data();

    daemon.injectFault(Fault::OneByteReply);
    client.request(3, code);
    client.expect(kDataAck);
    // The reply is cut to its leading byte alone.
    EXPECT_EQ(client.data().payload, (Bytes{kReplyKind}));

    // Five bytes past outLength 4: 2 head bytes + 4 + 5 = 11.
    daemon.injectFault(Fault::LongReply, code, 5);
    client.request(4, code, 4);
    client.expect(kDataAck);
    EXPECT_EQ(client.data().payload.size(), 2u + 4 + 5);

    // The next answered request, not the never-answered one in between.
    daemon.injectFault(Fault::NoReply);
    // This request is never answered anyway, so the withheld reply is id 6's, and id 7's reply,
    // seventh in the log, is the next one read.
    client.request(5, kCodeSetReadDataType, 0, {1, 0, 0, 0});
    client.expect(kDataAck);
    client.request(6, code);
    client.expect(kDataAck);
    client.request(7, code);
    client.expect(kDataAck);
    EXPECT_EQ(client.data().payload, defaultReply(7, code));

    // Missing acks: a lost request is neither acknowledged nor answered, a
    // dropped ack still leaves the reply.
    daemon.injectFault(Fault::LoseRequest);
    // Request 10 is logged as Lost, the eighth entry, and gets nothing at all.
    client.request(10, code);
    daemon.injectFault(Fault::DropAck);
    client.request(11, code);
    // Request 11 gets its reply without an ack; 9 is its place in the log.
    EXPECT_EQ(client.data().payload, defaultReply(9, code));
    client.request(12, code);
    EXPECT_EQ(client.expect(kDataAck).header.id, 12);
    EXPECT_EQ(client.data().payload, defaultReply(10, code));
    EXPECT_EQ(daemon.requests()[7].disposition, Disposition::Lost);

    // A held-back reply keeps the later one behind it.
    daemon.injectFault(Fault::DelayReply, 0, 50);
    client.request(13, code);
    client.request(14, code);
    EXPECT_EQ(client.expect(kDataAck).header.id, 13);
    EXPECT_EQ(client.expect(kDataAck).header.id, 14);
    // Replies stay in request order even though the first one was delayed.
    EXPECT_EQ(client.data().payload, defaultReply(11, code));
    EXPECT_EQ(client.data().payload, defaultReply(12, code));

    daemon.injectFault(Fault::DelayAck, 0, 50);
    client.request(15, code);
    // The delayed ack arrives after the reply.
    EXPECT_EQ(client.data().payload, defaultReply(13, code));
    EXPECT_EQ(client.expect(kDataAck).header.id, 15);
}

TEST_F(VexosimDaemon, DropsAroundTheAckAndRecoversOnTheNextConnection)
{
    const uint32_t code = 0x1B24C4;
    client.open(daemon.port());

    // Dropped before the ack: the request counts as never received.
    daemon.injectFault(Fault::DropBeforeAck);
    client.request(1, code);
    Frame f;
    // The daemon closes the link without acking.
    EXPECT_EQ(client.read(f), RawClient::Got::Closed);
    client.open(daemon.port());
    // The identical frame is sent again on a new connection and is taken as new, since the first
    // copy was never acknowledged.
    client.request(1, code);
    EXPECT_EQ(client.expect(kDataAck).header.id, 1);
    EXPECT_EQ(client.data().payload, defaultReply(2, code));
    std::vector<RequestLogEntry> both = daemon.requestsWithCode(code);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].disposition, Disposition::Lost);
    EXPECT_EQ(both[1].disposition, Disposition::Taken);
    // Both entries hold the identical frame; only the second, on connection 2, was handled.
    EXPECT_EQ(both[0].frame(), both[1].frame());
    EXPECT_EQ(both[1].connection, 2);

    // Dropped between ack and reply: the reply follows the next handshake.
    daemon.injectFault(Fault::DropAfterAck);
    client.request(2, code);
    EXPECT_EQ(client.expect(kDataAck).header.id, 2);
    // After the ack, the link is closed before the reply is sent.
    EXPECT_EQ(client.read(f), RawClient::Got::Closed);
    client.open(daemon.port());
    // The held reply arrives right after the new handshake; 3 is its place in the log.
    EXPECT_EQ(client.data().payload, defaultReply(3, code));
    EXPECT_EQ(daemon.connectionCount(), 3);
}

TEST_F(VexosimDaemon, BrokenFramesAndTheListenerOnCommand)
{
    Frame f;
    client.open(daemon.port());
    // A message of length 0 with no payload.
    ASSERT_TRUE(daemon.sendEmptyFrame());
    f = client.expect(kDataMessage);
    EXPECT_EQ(f.header.length, 0u);

    ASSERT_TRUE(daemon.sendHugeLength());
    // The client's reader refuses the length and reports TooLong.
    EXPECT_EQ(client.read(f), RawClient::Got::TooLong);

    client.open(daemon.port());
    ASSERT_TRUE(daemon.sendHalfFrame());
    // Half a frame leaves the client waiting: 100 passes with nothing complete.
    EXPECT_EQ(client.read(f, 100), RawClient::Got::Timeout);
    daemon.dropConnection();
    EXPECT_EQ(client.read(f), RawClient::Got::Closed);

    daemon.closeListener();
    // With the listener closed, no connection is made and the daemon has no link to send on.
    EXPECT_FALSE(client.connectTo(daemon.port()));
    EXPECT_FALSE(daemon.sendEmptyFrame());
    // Reopening the listener lets clients connect and be answered again.
    ASSERT_TRUE(daemon.reopenListener());
    client.open(daemon.port());
    client.request(1, 0x1B2454);
    client.expect(kDataAck);
    client.data();
}

TEST_F(VexosimDaemon, DecodesSettingsBatchesAndCountsKeepAlives)
{
    client.open(daemon.port());
    SettingsChange c;
    c.valueType = 0;
    c.name = "Beep";
    c.dwValue = 1;
    Bytes data = encodeSettingsChange(c);
    c.name = "Volume";
    Bytes second = encodeSettingsChange(c);
    data.insert(data.end(), second.begin(), second.end());
    // Two records in one request of code 0x1B2404 form a single batch, answered with status 1 and
    // no data.
    client.request(1, 0x1B2404, 0, data);
    client.expect(kDataAck);
    EXPECT_EQ(client.data().payload, reply(1, {}));
    std::vector<SettingsBatch> batches = daemon.settingsBatches();
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].records.size(), 2u);
    EXPECT_EQ(batches[0].records[1].name, "Volume");
    EXPECT_EQ(batches[0].records[1].dwValue, 1u);

    // A keep-alive gets no answer but is counted.
    client.sendBytes(encodeFrame(kDataKeepAlive, 0, {}));
    EXPECT_TRUE(daemon.waitForKeepAlives(1, kWaitMs));
}

// The bytes the process holds on its heap.
size_t heapInUse()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Under a sanitizer its own allocator's counter is read, since that heap is invisible to
    // mallinfo2.
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 m = mallinfo2();
    // uordblks counts bytes in use in heap blocks and hblkhd bytes in mmapped blocks; together
    // they give what malloc holds.
    return m.uordblks + m.hblkhd;
#endif
}

// Builds `count` records, each named "Name seed.i" with a value of half a record of the letter 'a'
// + i; seed 7, record 9 is "Name 7.9" filled with 'j'.
Bytes settingsRecords(int count, int seed)
{
    Bytes data;
    for (int i = 0; i < count; ++i) {
        SettingsChange c;
        c.valueType = 1;
        c.name = "Name " + std::to_string(seed) + "." + std::to_string(i);
        c.value = Bytes(kSettingsRecordSize / 2, uint8_t('a' + i));
        Bytes record = encodeSettingsChange(c);
        data.insert(data.end(), record.begin(), record.end());
    }
    return data;
}

// The daemon keeps every request for the tests, so what it keeps of one
// must not be more than its bytes: a long run would otherwise grow by
// several times what it sent, and the decoded forms must still come back
// whole from what is kept.
TEST_F(VexosimDaemon, KeepsEachRequestsBytesOnceAndGivesBackTheFrameAsReceived)
{
    const int kRequests = 50;
    const struct {
        const char* what;
        uint32_t code;
        uint32_t inLength;  // as announced; 0: the data's size
        std::function<Bytes(int)> data;
    } cases[] = {
        {"ten settings records", 0x1B2404, 0, [](int k) { return settingsRecords(10, k); }},
        {"raw bytes, more announced than sent", kCodeSendData, 65535,
         [](int k) { return Bytes(60000, uint8_t(k)); }},
    };
    client.open(daemon.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // nextId is the fixture's next free frame id; request k uses firstId + k.
        const uint16_t firstId = nextId;
        // Request k, built again when needed: kept here, it would count.
        auto frame = [&](int k) {
            Bytes data = c.data(k);
            // The announced inLength, which for raw bytes is 65535, more than the 60000 sent.
            const uint32_t in = c.inLength ? c.inLength : uint32_t(data.size());
            return encodeFrame(kDataMessage, uint16_t(firstId + k),
                               encodeRequest(Request{c.code, 3, in, 0, data}));
        };
        auto send = [&](int k) {
            client.sendBytes(frame(k));
            EXPECT_EQ(client.expect(kDataAck).header.id, firstId + k);
            EXPECT_EQ(client.data().payload, reply(1, {}));
        };
        send(0);  // the daemon's buffers are grown after this one
        // Measured after the first request, so only growth from the 50 later ones counts.
        const size_t before = heapInUse();
        for (int k = 1; k <= kRequests; ++k)
            send(k);
        ASSERT_TRUE(daemon.waitForOutgoingIdle(kWaitMs));
        const double kept = double(heapInUse() - before) / kRequests;
        // Average heap growth per request must stay within 1.25 times the size of one frame.
        EXPECT_LE(kept, 1.25 * double(frame(0).size()));
        // The ids used here are skipped by the next case and by the malformed frame below.
        nextId = uint16_t(firstId + kRequests + 1);

        std::vector<RequestLogEntry> logged = daemon.requestsWithCode(c.code);
        ASSERT_EQ(logged.size(), size_t(kRequests + 1));
        // Each logged frame is compared byte for byte with the frame rebuilt from k.
        for (int k = 0; k <= kRequests; ++k)
            EXPECT_TRUE(logged[size_t(k)].frame() == frame(k)) << "request " << k;
    }
    std::vector<SettingsBatch> batches = daemon.settingsBatches();
    // Only the settings case produced batches, one per request: 51 in all.
    ASSERT_EQ(batches.size(), size_t(kRequests + 1));
    EXPECT_EQ(batches[7].records.size(), 10u);
    EXPECT_EQ(batches[7].records[9].name, "Name 7.9");
    // Record 9 of seed 7 holds 'a' + 9, which is 'j'.
    EXPECT_EQ(batches[7].records[9].valueText(), std::string(kSettingsRecordSize / 2, 'j'));
    // 10 records in each of 51 requests: 510.
    EXPECT_EQ(daemon.settingsRecordCount(), size_t(10 * (kRequests + 1)));

    // A payload too short for a request head is kept as it came.
    const Bytes malformed = encodeFrame(kDataMessage, nextId, {1, 2, 3, 4, 5});
    client.sendBytes(malformed);
    client.expect(kDataAck);
    RequestLogEntry last;
    // The frame is found under code 0 and marked Malformed, with its bytes kept as sent.
    ASSERT_TRUE(daemon.waitForCode(0, kWaitMs, 0, &last));
    EXPECT_EQ(last.disposition, Disposition::Malformed);
    EXPECT_EQ(last.frame(), malformed);
}

TEST_F(VexosimDaemon, LooksUpRequestsByCodeAndAfterAnIndex)
{
    const uint32_t a = 0x1B2454, b = 0x1B2458;
    client.open(daemon.port());
    uint16_t id = 1;
    // Log indexes 1 to 5 hold a, b, a, a, b.
    for (uint32_t code : {a, b, a, a, b}) {
        client.request(id++, code);
        client.expect(kDataAck);
        client.data();
    }
    const struct {
        uint32_t code;
        uint64_t after;
        uint64_t found;  // 0: none within the wait
    } cases[] = {
        {a, 0, 1}, {a, 1, 3}, {a, 3, 4}, {a, 4, 0}, {b, 0, 2}, {b, 2, 5}, {b, 5, 0}, {0x1B2400, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << std::dec << " after " << c.after);
        RequestLogEntry e;
        // Cases that find something may wait the full time; cases expecting nothing wait only 20,
        // so the test stays short.
        EXPECT_EQ(daemon.waitForCode(c.code, c.found ? kWaitMs : 20, c.after, &e), c.found != 0);
        if (c.found) {
            EXPECT_EQ(e.index, c.found);
        }
    }
    std::vector<RequestLogEntry> bs = daemon.requestsWithCode(b);
    ASSERT_EQ(bs.size(), 2u);
    EXPECT_EQ(bs[1].index, 5u);
    for (uint64_t after : {0u, 3u, 5u, 9u}) {
        // Returns every entry after an index: after 3 gives entries 4 and 5, and after 5 or 9
        // gives none.
        std::vector<RequestLogEntry> tail = daemon.requestsAfter(after);
        ASSERT_EQ(tail.size(), after < 5 ? 5 - after : 0) << "after " << after;
        if (!tail.empty()) {
            EXPECT_EQ(tail.front().index, after + 1);
        }
    }
}

TEST_F(VexosimDaemon, DeviceStateFollowsTheSwitchesThatSucceed)
{
    client.open(daemon.port());
    // A device never switched starts out of raw mode, with block size 0 and its mouse port on.
    DeviceState fresh = daemon.deviceState(1);
    EXPECT_FALSE(fresh.rawMode);
    EXPECT_EQ(fresh.blockSize, 0u);
    EXPECT_TRUE(fresh.mousePort);

    ask(kCodeRawDataMode, 1, u32s({1}), 0);
    ask(kCodeRawBlockSize, 1, u32s({64}), 0);
    ask(kCodeMousePortEnable, 1, {0}, 0);
    DeviceState one = daemon.deviceState(1);
    EXPECT_TRUE(one.rawMode);
    EXPECT_EQ(one.blockSize, 64u);
    EXPECT_FALSE(one.mousePort);
    // State is kept per device, so device 2 is untouched.
    EXPECT_FALSE(daemon.deviceState(2).rawMode) << "per device";

    // Refused switches change nothing; short data are ignored.
    daemon.queueDeviceReply(kCodeRawDataMode, 1, 0);
    daemon.queueReply(kCodeRawBlockSize, 2);
    EXPECT_EQ(ask(kCodeRawDataMode, 1, u32s({0}), 0), reply(0, {}));
    EXPECT_EQ(ask(kCodeRawBlockSize, 1, u32s({1}), 0), reply(2, {}));
    // Two bytes are less than a word, so this request leaves raw mode on.
    ask(kCodeRawDataMode, 1, {0, 0}, 0);
    one = daemon.deviceState(1);
    EXPECT_TRUE(one.rawMode);
    EXPECT_EQ(one.blockSize, 64u);

    // The disabled-device list after a connection switches the port off.
    client.deviceRequest(nextId++, kCodeMousePortDevice, 3, 0, {0});
    client.expect(kDataAck);
    ASSERT_TRUE(daemon.waitUntil([&] { return !daemon.deviceState(3).mousePort; }, kWaitMs));
    EXPECT_TRUE(daemon.deviceState(2).mousePort);
}

TEST(VexosimScenario, TouchSessionPressesDrawsAndLiftsEveryStylus)
{
    TouchSessionOptions o;
    // Seven styli, and the session ends in an exit request.
    o.styli = 7;
    o.exitAtEnd = true;
    auto frames = touchSessionFrames(o);
    ASSERT_FALSE(frames.empty());
    std::map<int, bool> down;
    int gestures = 0, moves = 0;
    for (const auto& fr : frames)
        for (const PointerRecord& r : fr) {
            if (r.type() == kPointerTouchState) {
                // A stylus's touch state must alternate, so being pressed twice or lifted twice
                // fails.
                EXPECT_NE(down[r.stylus()], r.bytes[4] != 0);
                down[r.stylus()] = r.bytes[4] != 0;
            } else if (r.type() == kPointerXY) {
                EXPECT_LE(readU32(r.bytes + 12), 65535u);
                EXPECT_LE(readU32(r.bytes + 16), 65535u);
                // Moves count only while the stylus is pressed.
                moves += down[r.stylus()];
            } else if (r.type() == kPointerGesture) {
                ++gestures;
            }
            EXPECT_LT(r.stylus(), 7);
        }
    // All seven styli showed a touch state, and the loop below checks that each one ended lifted.
    EXPECT_EQ(down.size(), 7u);
    for (auto& [stylus, isDown] : down)
        EXPECT_FALSE(isDown) << stylus;
    // More than 70 moves while pressed in all, ten per stylus on average.
    EXPECT_GT(moves, 7 * 10);
    EXPECT_GE(gestures, o.gestures);
    EXPECT_EQ(frames.back().back().type(), kPointerExitRequest);
}

}  // namespace
