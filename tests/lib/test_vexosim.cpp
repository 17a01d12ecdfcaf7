// The stand-in daemon: its frame codec on byte fixtures, and the daemon
// itself driven by a raw client over real TCP on loopback.
#include "vexosim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <thread>

using namespace vexosim;

namespace {

constexpr int kWaitMs = 5000;

Bytes bytesOf(const char* s, size_t n) { return Bytes(s, s + n); }

// ---------------------------------------------------------------- codec

TEST(VexosimCodec, HeaderAndFrameBytes)
{
    uint8_t h[kHeaderSize];
    encodeHeader(FrameHeader{kDataMessage, 0x1234, 0x11}, h);
    EXPECT_EQ(Bytes(h, h + 7), (Bytes{0x01, 0x34, 0x12, 0x11, 0x00, 0x00, 0x00}));
    FrameHeader back = decodeHeader(h);
    EXPECT_EQ(back.type, kDataMessage);
    EXPECT_EQ(back.id, 0x1234);
    EXPECT_EQ(back.length, 0x11u);

    EXPECT_EQ(encodeAck(0xFFFF), (Bytes{0x02, 0xFF, 0xFF, 0, 0, 0, 0}));
    // The client's handshake: 12 bytes in all.
    EXPECT_EQ(encodeFrame(kDataInit, 0, bytesOf("vexo", 5)),
              (Bytes{0, 0, 0, 5, 0, 0, 0, 'v', 'e', 'x', 'o', 0}));
    // A request: code, device, inLength, outLength, data.
    EXPECT_EQ(encodeRequest(0x1B2454, 3, 4, {0x7F}),
              (Bytes{0x54, 0x24, 0x1B, 0, 3, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0x7F}));
    EXPECT_EQ(encodeReply(1, {0xAA}), (Bytes{1, 1, 0xAA}));
}

TEST(VexosimCodec, ReaderSplitsAStreamFedByteByByte)
{
    Bytes stream = encodeFrame(kDataMessage, 7, {1, 2, 3});
    // An ack's length field is not followed by payload bytes.
    Bytes ack{kDataAck, 9, 0, 5, 0, 0, 0};
    stream.insert(stream.end(), ack.begin(), ack.end());
    Bytes keep = encodeFrame(kDataKeepAlive, 0, {});
    stream.insert(stream.end(), keep.begin(), keep.end());

    FrameReader r;
    std::vector<Frame> got;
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
    EXPECT_EQ(r.buffered(), 0u);
}

TEST(VexosimCodec, ReaderRefusesAnOversizedLengthWithoutWaitingForIt)
{
    FrameReader r;
    uint8_t h[kHeaderSize];
    encodeHeader(FrameHeader{kDataMessage, 1, kMaxPayload + 1}, h);
    r.feed(h, sizeof h);
    Frame f;
    EXPECT_EQ(r.next(f), FrameReader::Status::TooLong);
    EXPECT_EQ(r.next(f), FrameReader::Status::TooLong);
    encodeHeader(FrameHeader{kDataMessage, 1, kMaxPayload}, h);
    r.reset();
    r.feed(h, sizeof h);
    EXPECT_EQ(r.next(f), FrameReader::Status::NeedMore);
}

TEST(VexosimCodec, PointerRecordLayout)
{
    PointerRecord xy = makeXY(2, 3, 0x1234, 0xFFFF);
    EXPECT_EQ(Bytes(xy.bytes + 12, xy.bytes + 20), (Bytes{0x34, 0x12, 0, 0, 0xFF, 0xFF, 0, 0}));
    EXPECT_EQ(xy.bytes[68], 2);
    EXPECT_EQ(xy.bytes[69], 3);
    EXPECT_EQ(Bytes(xy.bytes + 72, xy.bytes + 76), (Bytes{1, 0, 0, 0}));

    PointerRecord touch = makeTouchState(1, 6, true);
    EXPECT_EQ(touch.bytes[4], 1);
    EXPECT_EQ(Bytes(touch.bytes + 72, touch.bytes + 76), (Bytes{0, 0, 0, 0x40}));

    PointerRecord g = makeGesture(1, 0, 6, 4, 2, 1.0f, -0.5f);
    EXPECT_EQ(Bytes(g.bytes + 4, g.bytes + 16),
              (Bytes{6, 4, 2, 0, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xBF}));
    EXPECT_EQ(g.type(), kPointerGesture);

    EXPECT_EQ(makeExitRequest().type(), 0x200u);
    EXPECT_EQ(makeRawByte(4, 0x5A).bytes[4], 0x5A);
    EXPECT_EQ(makeAltXY(1, 0, 1, 2).type(), 0x1000u);

    Bytes payload = encodePointerPayload({xy, touch});
    ASSERT_EQ(payload.size(), 1u + 2 * kPointerRecordSize);
    EXPECT_EQ(payload[0], kPointerKind);
    EXPECT_EQ(payload[1 + 80 + 72 + 3], 0x40);
}

TEST(VexosimCodec, SettingsRecordsAtTheirOffsets)
{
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
    EXPECT_FALSE(decodeSettingsChanges(two.data(), two.size() - 1, none));
    EXPECT_FALSE(decodeSettingsChanges(two.data(), 0, none));
}

TEST(VexosimCodec, WidenedTextsDecodeOnlyWhenEveryUnitIsASignExtendedByte)
{
    std::string out;
    const Bytes ab{0x41, 0, 0, 0, 0x42, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(encodeWidenedText("AB"), ab);
    ASSERT_TRUE(decodeWidenedText(ab.data(), ab.size(), out));
    EXPECT_EQ(out, "AB");
    const Bytes e9{0xE9, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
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
    for (const Bytes& b : malformed) {
        out = "kept";
        EXPECT_FALSE(decodeWidenedText(b.data(), b.size(), out)) << hexBytes(b.data(), b.size());
        EXPECT_EQ(out, "kept");
    }

    std::string all;
    for (int c = 1; c < 256; ++c)
        all.push_back(char(c));
    Bytes wide = encodeWidenedText(all);
    ASSERT_EQ(wide.size(), 4u * 256);
    EXPECT_EQ(readU32(&wide[4 * 0x7E]), 0x7Fu);         // the text starts at byte 1
    EXPECT_EQ(readU32(&wide[4 * 0x7F]), 0xFFFFFF80u);
    ASSERT_TRUE(decodeWidenedText(wide.data(), wide.size(), out));
    EXPECT_EQ(out, all);
}

// ---------------------------------------------------------------- controller models

// The library's two serial-number texts: a command block and the poll.
std::string ziruvodoCommand(const Bytes& block)
{
    std::string text = "[USB type=VENDOR_DEVICE flags=0 bits=0 req=05 val=0000 idx=0 len=8]";
    char hex[4];
    for (uint8_t b : block) {
        std::snprintf(hex, sizeof hex, "%2.2X ", b);
        text += hex;
    }
    return text + "[END]";
}

const std::string kZiruvodoPoll =
    "[USB type=VENDOR_DEVICE flags=1 bits=0 req=06 val=0000 idx=0 len=8][END]";

Bytes block(char a, char b, const std::string& data = "")
{
    Bytes out(8, 0);
    out[0] = uint8_t(a);
    out[1] = uint8_t(b);
    for (size_t i = 0; i < data.size() && i < 6; ++i)
        out[2 + i] = uint8_t(data[i]);
    return out;
}

// Drives a model directly, as the daemon does for each request it takes.
class Model {
public:
    explicit Model(const ControllerSpec& spec) : c_(Controller::create(spec)) {}

    ControllerResult text(const std::string& t, uint32_t code = kCodeSendMacroSync)
    {
        ControllerRequest r;
        r.index = ++index_;
        r.code = code;
        r.data = encodeWidenedText(t);
        r.hasText = true;
        r.text = t;
        return c_->onRequest(r);
    }

    ControllerResult bytes(const Bytes& b)
    {
        ControllerRequest r;
        r.index = ++index_;
        r.code = kCodeSendData;
        r.data = b;
        return c_->onRequest(r);
    }

    // Reply data of the next poll, which must be taken.
    Bytes poll()
    {
        ControllerResult res = text(kZiruvodoPoll);
        EXPECT_TRUE(res.claimed);
        EXPECT_EQ(res.status, 1);
        return res.replyData;
    }

    Controller& operator*() { return *c_; }
    Controller* operator->() { return c_.get(); }

private:
    std::unique_ptr<Controller> c_;
    uint64_t index_ = 0;
};

ControllerSpec ziruvodoSpec(uint32_t zeroPolls = 0)
{
    ControllerSpec spec;
    spec.kind = ControllerKind::Ziruvodo;
    spec.memory = {'A', 'B', 'C', '1', '2', '3'};
    spec.ziruvodo.zeroPolls = zeroPolls;
    return spec;
}

const Bytes kZero8(8, 0);

TEST(VexosimZiruvodo, ReadQueuesTheSerialThenAcceptanceEachAfterTheZeroPolls)
{
    Model m(ziruvodoSpec(2));
    ControllerResult cmd = m.text(ziruvodoCommand(block('u', 'N')));
    ASSERT_TRUE(cmd.claimed);
    EXPECT_EQ(cmd.status, 1);
    EXPECT_TRUE(cmd.replyData.empty());
    EXPECT_TRUE(cmd.answers.empty());

    EXPECT_EQ(m.poll(), kZero8);
    EXPECT_EQ(m.poll(), kZero8);
    EXPECT_EQ(m.poll(), block('U', 'N', "ABC123"));
    EXPECT_EQ(m.poll(), kZero8);
    EXPECT_EQ(m.poll(), kZero8);
    EXPECT_EQ(m.poll()[0], 'A');
    EXPECT_EQ(m.poll(), kZero8);  // nothing queued

    std::vector<ControllerStep> steps = m->steps();
    ASSERT_EQ(steps.size(), 8u);
    EXPECT_EQ(steps[0].step, "uN");
    EXPECT_EQ(steps[0].text, "75 4E 00 00 00 00 00 00");
    EXPECT_EQ(steps[3].step, "poll");
    EXPECT_EQ(steps[3].answer, block('U', 'N', "ABC123"));
}

TEST(VexosimZiruvodo, WriteStagesTheSerialAndTheEndCommitsIt)
{
    Model m(ziruvodoSpec());
    for (const Bytes& b : {block('U', 'W'), block('U', 'N', "XYZ789")}) {
        m.text(ziruvodoCommand(b));
        EXPECT_EQ(m.poll()[0], 'A');
    }
    EXPECT_EQ(m->memory(), (Bytes{'A', 'B', 'C', '1', '2', '3'})) << "staged only";
    m.text(ziruvodoCommand(block('U', 'R')));
    EXPECT_EQ(m.poll()[0], 'A');
    EXPECT_EQ(m->memory(), (Bytes{'X', 'Y', 'Z', '7', '8', '9'}));
    m.text(ziruvodoCommand(block('u', 'N')));
    EXPECT_EQ(m.poll(), block('U', 'N', "XYZ789"));

    // A new command drops the answers of the last one.
    m.text(ziruvodoCommand(block('u', 'N')));
    m.text(ziruvodoCommand(block('U', 'W')));
    EXPECT_EQ(m.poll()[0], 'A');
    EXPECT_EQ(m.poll(), kZero8);
}

TEST(VexosimZiruvodo, SilentLongPollsAndTextsThatAreNotItsOwn)
{
    ControllerSpec spec = ziruvodoSpec();
    spec.ziruvodo.silent = true;
    Model silent(spec);
    silent.text(ziruvodoCommand(block('u', 'N')));
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(silent.poll(), kZero8);

    spec = ziruvodoSpec();
    spec.ziruvodo.pollReplyBytes = 10;
    Model wide(spec);
    wide.text(ziruvodoCommand(block('U', 'W')));
    EXPECT_EQ(wide.poll(), (Bytes{'A', 'W', 0, 0, 0, 0, 0, 0, 0xEE, 0xEE}));
    EXPECT_EQ(wide.poll(), Bytes(10, 0));

    Model m(ziruvodoSpec());
    std::string lower = ziruvodoCommand(block('u', 'N'));
    lower.replace(lower.find("75 4E"), 5, "75 4e");
    std::string tight = ziruvodoCommand(block('u', 'N'));
    tight.erase(tight.find(" [END]"), 1);
    for (const std::string& t : {lower, tight, kZiruvodoPoll + " ", std::string("[USB]")})
        EXPECT_FALSE(m.text(t).claimed) << t;
    EXPECT_FALSE(m.text(kZiruvodoPoll, kCodeSendMacro).claimed);
    EXPECT_FALSE(m.bytes({0x75, 0x4E}).claimed);
    EXPECT_TRUE(m->steps().empty());
}

TEST(VexosimZiruvodo, FaultRulesHitStepsByNameAndOccurrence)
{
    ControllerSpec spec = ziruvodoSpec();
    spec.faults = {
        {"UR", 1, 1, FaultAction::NotTaken, 0, {}},
        {"UN", 1, 1, FaultAction::Nak, 0, {}},
        {"poll", 4, 2, FaultAction::Status0, 0, {}},
        {"UW", 2, kForever, FaultAction::Silent, 0, {}},
    };
    Model m(spec);
    m.text(ziruvodoCommand(block('U', 'N', "QQQQQQ")));
    EXPECT_EQ(m.poll()[0], 'N');  // refused: nothing staged
    m.text(ziruvodoCommand(block('U', 'N', "RRRRRR")));
    EXPECT_EQ(m.poll()[0], 'A');
    m.text(ziruvodoCommand(block('U', 'R')));
    EXPECT_EQ(m.poll()[0], 'A');   // acknowledged, not committed
    EXPECT_EQ(m->memory(), (Bytes{'A', 'B', 'C', '1', '2', '3'}));

    EXPECT_EQ(m.text(kZiruvodoPoll).status, 0);
    EXPECT_EQ(m.text(kZiruvodoPoll).status, 0);
    EXPECT_EQ(m.text(kZiruvodoPoll).status, 1);

    m.text(ziruvodoCommand(block('U', 'W')));
    EXPECT_EQ(m.poll()[0], 'A');
    for (int i = 0; i < 3; ++i) {
        m.text(ziruvodoCommand(block('U', 'W')));
        EXPECT_EQ(m.poll(), kZero8);
    }
    std::vector<ControllerStep> steps = m->steps();
    EXPECT_EQ(steps[0].fault, "nak");
    EXPECT_EQ(steps[4].fault, "not-taken");
    EXPECT_EQ(steps[5].fault, "");
    EXPECT_EQ(steps[6].fault, "status-0");
}

TEST(VexosimMacro, ParsesUsbTextsAndRefusesBrokenOnes)
{
    std::optional<UsbMacro> m =
        parseUsbMacro("[USB type=VENDOR_DEVICE req=01 val=D5 len=3] 0a 0B  ff[END]");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->hex);
    ASSERT_NE(m->field("type"), nullptr);
    EXPECT_EQ(*m->field("type"), "VENDOR_DEVICE");
    EXPECT_EQ(m->number("req"), 1u);
    EXPECT_EQ(m->number("val"), 0xD5u);
    EXPECT_EQ(m->number("len"), 3u);
    EXPECT_EQ(m->number("idx"), std::nullopt);
    EXPECT_EQ(m->number("type"), std::nullopt);
    EXPECT_EQ(m->payload, (Bytes{0x0A, 0x0B, 0xFF}));
    EXPECT_EQ(m->describe(), "req=01 val=D5 len=3");

    m = parseUsbMacro("[HEX][USB type=CLASS_INTERFACE flags=0 bits=0 req=9 val=305 idx=0 len=40]0502[END]");
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->hex);
    EXPECT_EQ(m->number("val"), 0x305u);
    EXPECT_EQ(m->number("len"), 0x40u);
    EXPECT_EQ(m->payload, (Bytes{0x05, 0x02}));
    m = parseUsbMacro("[USB][END]");
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->fields.empty());
    EXPECT_TRUE(m->payload.empty());
    ASSERT_TRUE(parseUsbMacro("[USB type=CLASS_DEVICE len=7]0A 05 57 10 00 34 12 [END]"));

    for (const char* bad : {
             "", "[USB type=X]", "[USB type=X]0A", "USB type=X][END]", "[HEX]",
             "[USB type=X][END] ",    // nothing may follow the end
             "[USB type=X]0A 1[END]", // half a pair
             "[USB type=X]0 A[END]",  // a blank inside a pair
             "[USB type=X]0G[END]", "[USB type][END]", "[USB =1][END]", "[USBtype=X][END]",
             "[USB type=X", "[hex][USB][END]"}) {
        EXPECT_FALSE(parseUsbMacro(bad)) << bad;
    }
}

ControllerSpec scriptSpec(std::vector<ScriptEntry> script, std::vector<FaultRule> faults = {})
{
    ControllerSpec spec;
    spec.kind = ControllerKind::Scripted;
    spec.script = std::move(script);
    spec.faults = std::move(faults);
    return spec;
}

TEST(VexosimFaults, EachActionShapesTheAnswerOfTheStepItHits)
{
    struct Case {
        FaultRule rule;
        bool answered;
        Bytes bytes;
        uint8_t status;
    };
    const Bytes plain{1, 2, 3, 4};
    const Case cases[] = {
        {{"none", 1, 1, FaultAction::Silent, 0, {}}, true, plain, 1},
        {{"AA", 1, 1, FaultAction::Silent, 0, {}}, false, {}, 1},
        {{"AA", 1, 1, FaultAction::Nak, 0, {}}, true, {0x15}, 1},
        {{"AA", 1, 1, FaultAction::WrongByte, 1, {0x99}}, true, {1, 0x99, 3, 4}, 1},
        {{"AA", 1, 1, FaultAction::WrongByte, 1, {}}, true, {1, 0xFD, 3, 4}, 1},
        {{"AA", 1, 1, FaultAction::WrongByte, 9, {0x99}}, true, plain, 1},
        {{"AA", 1, 1, FaultAction::BadChecksum, 0, {}}, true, {1, 2, 3, 0xFB}, 1},
        {{"AA", 1, 1, FaultAction::ShortBy, 3, {}}, true, {1}, 1},
        {{"AA", 1, 1, FaultAction::ShortBy, 9, {}}, true, {}, 1},
        {{"AA", 1, 1, FaultAction::ExtraBytes, 3, {}}, true, {1, 2, 3, 4, 0xEE, 0xEE, 0xEE}, 1},
        {{"AA", 1, 1, FaultAction::ExtraBytes, 3, {7, 8}}, true, {1, 2, 3, 4, 7, 8, 7}, 1},
        {{"AA", 1, 1, FaultAction::InsertBytes, 1, {9, 9}}, true, {1, 9, 9, 2, 3, 4}, 1},
        {{"AA", 1, 1, FaultAction::InsertBytes, 99, {9}}, true, {1, 2, 3, 4, 9}, 1},
        {{"AA", 1, 1, FaultAction::Status0, 0, {}}, true, plain, 0},
        {{"AA", 1, 1, FaultAction::NotTaken, 0, {}}, true, plain, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(faultActionName(c.rule.action) + std::string(" param ") +
                     std::to_string(c.rule.param));
        Model m(scriptSpec({{{0xAA}, "", plain, {0x77}, "AA"}}, {c.rule}));
        ControllerResult res = m.bytes({0xAA});
        ASSERT_TRUE(res.claimed);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.replyData, (Bytes{0x77})) << "faults hit the answer, not the reply";
        const bool queued = c.answered && !c.bytes.empty();
        ASSERT_EQ(res.answers.size(), queued ? 1u : 0u);
        if (queued) {
            EXPECT_EQ(res.answers[0].bytes, c.bytes);
        }
        ASSERT_EQ(m->steps().size(), 1u);
        EXPECT_EQ(m->steps()[0].answered, c.answered);
        EXPECT_EQ(m->steps()[0].answer, c.bytes);
    }

    // Pace and order: the spec's, or the rule's for the steps it hits.
    ControllerSpec spec = scriptSpec({{{0xAA}, "", plain, {}, "AA"}},
                                     {{"AA", 2, 1, FaultAction::Delay, 300, {}},
                                      {"AA", 3, 1, FaultAction::TrickleGap, 40, {}},
                                      {"AA", 4, 1, FaultAction::Order, 0, {}}});
    spec.order = AnswerOrder::AfterReply;
    spec.answerDelayMs = 5;
    spec.trickleGapMs = 7;
    Model m(spec);
    std::vector<ControllerAnswer> a;
    for (int i = 0; i < 4; ++i) {
        ControllerResult res = m.bytes({0xAA});
        ASSERT_EQ(res.answers.size(), 1u);
        a.push_back(res.answers[0]);
    }
    EXPECT_EQ(a[0].order, AnswerOrder::AfterReply);
    EXPECT_EQ(a[0].delayMs, 5u);
    EXPECT_EQ(a[0].gapMs, 7u);
    EXPECT_EQ(a[1].delayMs, 300u);
    EXPECT_EQ(a[2].gapMs, 40u);
    EXPECT_EQ(a[3].order, AnswerOrder::BeforeReply);
    EXPECT_EQ(a[3].step, 3u);

    // With only reply data, the faults hit those.
    Model r(scriptSpec({{{0xBB}, "", {}, {5, 6}, ""}}, {{"BB", 1, 1, FaultAction::ShortBy, 1, {}},
                                                          {"BB", 2, 1, FaultAction::Silent, 0, {}},
                                                          {"BB", 3, 1, FaultAction::Delay, 50, {}}}));
    EXPECT_EQ(r.bytes({0xBB}).replyData, (Bytes{5}));
    EXPECT_EQ(r.bytes({0xBB}).replyData, Bytes());
    ControllerResult late = r.bytes({0xBB});
    EXPECT_EQ(late.replyData, (Bytes{5, 6}));
    EXPECT_EQ(late.replyDelayMs, 50u);
}

TEST(VexosimFaults, OccurrenceAndRepeatPickTheHitsPerStepName)
{
    ControllerSpec spec = scriptSpec({{{0xAA}, "", {1}, {}, "AA"}, {{0xBB}, "", {2}, {}, "BB"}},
                                     {{"*", 3, 1, FaultAction::Status0, 0, {}},
                                      {"AA", 2, 2, FaultAction::Silent, 0, {}},
                                      {"AA", 5, kForever, FaultAction::Nak, 0, {}},
                                      {"BB", 0, 1, FaultAction::WrongByte, 0, {0x22}}});
    Model m(spec);
    std::string got;
    for (uint8_t b : {0xBB, 0xAA, 0xBB, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}) {
        ControllerResult res = m.bytes({b});
        got += res.status ? "" : "0";
        got += res.answers.empty() ? "-" : hexBytes(res.answers[0].bytes.data(), 1);
        got += ' ';
    }
    // BB 1st (occurrence 0 counts as 1); AA 1st; BB 2nd, the 3rd step of
    // all: status 0; AA 2nd and 3rd silent; AA 4th; from the 5th NAKs. One
    // rule per step: the first in the list.
    EXPECT_EQ(got, "22 01 002 - - 01 15 15 15 ");
}

TEST(VexosimScripted, MatchesBytesAcrossRequestsAndWholeTexts)
{
    Model m(scriptSpec({{{0x55, 0x01, 0x13}, "", {0x55, 0x02, 0x00, 0x13}, {}, "open"},
                        {{}, "[USB fetch][END]", {}, {0x06}, ""},
                        {{0x13}, "", {0x99}, {}, ""}}));
    EXPECT_TRUE(m.bytes({0x55}).answers.empty());
    ControllerResult res = m.bytes({0x01, 0x13});  // the first entry that matches wins
    ASSERT_TRUE(res.claimed);
    ASSERT_EQ(res.answers.size(), 1u);
    EXPECT_EQ(res.answers[0].bytes, (Bytes{0x55, 0x02, 0x00, 0x13}));
    res = m.bytes({0x13});  // the held bytes went with the match
    ASSERT_EQ(res.answers.size(), 1u);
    EXPECT_EQ(res.answers[0].bytes, (Bytes{0x99}));
    res = m.bytes({0x77});
    EXPECT_TRUE(res.claimed) << "raw bytes are always the model's";
    EXPECT_TRUE(res.answers.empty());

    res = m.text("[USB fetch][END]", kCodeSendMacro);
    ASSERT_TRUE(res.claimed);
    EXPECT_EQ(res.replyData, (Bytes{0x06}));
    EXPECT_FALSE(m.text("[USB other][END]").claimed);

    std::vector<ControllerStep> steps = m->steps();
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[0].step, "");
    EXPECT_EQ(steps[0].text, "no match for 55");
    EXPECT_EQ(steps[1].step, "open");
    EXPECT_EQ(steps[1].text, "55 01 13");
    EXPECT_EQ(steps[2].step, "13");
    EXPECT_EQ(steps[4].step, "text");
    EXPECT_EQ(steps[4].text, "[USB fetch][END]");
}

ControllerSpec zytronicSpec(ControllerKind kind, Bytes memory = Bytes(256, 0xFF))
{
    ControllerSpec spec;
    spec.kind = kind;
    spec.memory = std::move(memory);
    return spec;
}

// Every answer of the request, joined.
Bytes answered(const ControllerResult& res)
{
    Bytes out;
    for (const ControllerAnswer& a : res.answers)
        out.insert(out.end(), a.bytes.begin(), a.bytes.end());
    return out;
}

TEST(VexosimZytronic, SerialWritesAndReadsFromAddressZeroAfterItsOpening)
{
    Model m(zytronicSpec(ControllerKind::ZytronicSerial));
    EXPECT_EQ(answered(m.bytes({0xD6, 0x02, 0x00})), Bytes()) << "not opened";
    EXPECT_EQ(answered(m.bytes({0xD5, 0x01, 0x00, 0x42, 0x42})), Bytes());
    EXPECT_EQ(answered(m.bytes({0xCB})), (Bytes{0x06}));
    EXPECT_EQ(answered(m.bytes({0xD5, 0x01, 0x00, 0x42, 0x42})), Bytes()) << "C8 missing";
    EXPECT_EQ(answered(m.bytes({0xC8})), (Bytes{0x06}));
    EXPECT_EQ(m->memory()[0], 0xFF);

    EXPECT_EQ(answered(m.bytes({0xD5, 0x02, 0x00})), Bytes());
    EXPECT_EQ(answered(m.bytes({0x10, 0x20})), Bytes());
    EXPECT_EQ(answered(m.bytes({0x30})), (Bytes{0x06}));
    EXPECT_EQ(m->memory()[0], 0x10);
    EXPECT_EQ(m->memory()[1], 0x20);
    // A wrong sum and a count past the memory are refused; nothing is written.
    EXPECT_EQ(answered(m.bytes({0xD5, 0x01, 0x00, 0x77, 0x78})), (Bytes{0x15}));
    Bytes tooLong{0xD5, 0x01, 0x01};
    tooLong.resize(3 + 257, 0);
    tooLong.push_back(0);
    EXPECT_EQ(answered(m.bytes(tooLong)), (Bytes{0x15}));
    EXPECT_EQ(m->memory()[0], 0x10);
    // Zero bytes: the sum is 0.
    EXPECT_EQ(answered(m.bytes({0xD5, 0x00, 0x00, 0x00})), (Bytes{0x06}));

    EXPECT_EQ(answered(m.bytes({0xD6, 0x03, 0x00})),
              (Bytes{0x06, 0xD6, 0x03, 0x00, 0x00, 0x10, 0x20, 0xFF, 0x2F, 0x00, 0x06}));
    EXPECT_EQ(answered(m.bytes({0xD6, 0x01, 0x01})), (Bytes{0x15}));
    EXPECT_EQ(answered(m.bytes({0xC9})), (Bytes{0x06}));
    EXPECT_EQ(answered(m.bytes({0xD6, 0x01, 0x00})), Bytes()) << "closed";

    std::vector<std::string> named;
    for (const ControllerStep& s : m->steps())
        if (!s.step.empty())
            named.push_back(s.step + ": " + s.text);
    ASSERT_GE(named.size(), 6u);
    EXPECT_EQ(named[0], "D6: D6 02 00");
    EXPECT_EQ(named[5], "D5: D5 02 00");
}

TEST(VexosimZytronic, SerialFaultsKeepTheMemoryWhereTheyRefuse)
{
    ControllerSpec spec = zytronicSpec(ControllerKind::ZytronicSerial);
    spec.faults = {{"D5", 1, 1, FaultAction::Nak, 0, {}},
                   {"D5", 2, 1, FaultAction::NotTaken, 0, {}},
                   {"C8", 1, 1, FaultAction::Silent, 0, {}},
                   {"D6", 1, 1, FaultAction::BadChecksum, 0, {}},
                   {"D6", 2, 1, FaultAction::FlakyRead, 0, {}}};
    Model m(spec);
    EXPECT_EQ(answered(m.bytes({0xCB})), (Bytes{0x06}));
    EXPECT_EQ(answered(m.bytes({0xC8})), Bytes()) << "carried out, not answered";
    const Bytes write{0xD5, 0x01, 0x00, 0x42, 0x42};
    EXPECT_EQ(answered(m.bytes(write)), (Bytes{0x15}));
    EXPECT_EQ(answered(m.bytes(write)), (Bytes{0x06}));
    EXPECT_EQ(m->memory()[0], 0xFF);
    EXPECT_EQ(answered(m.bytes(write)), (Bytes{0x06}));
    EXPECT_EQ(m->memory()[0], 0x42);
    // The read's checksum byte is the one spoiled.
    EXPECT_EQ(answered(m.bytes({0xD6, 0x01, 0x00})),
              (Bytes{0x06, 0xD6, 0x01, 0x00, 0x00, 0x42, 0xBD, 0x00, 0x06}));
    // A flaky read answers other data with their own, right sum.
    EXPECT_EQ(answered(m.bytes({0xD6, 0x02, 0x00})),
              (Bytes{0x06, 0xD6, 0x02, 0x00, 0x00, 0xBD, 0x00, 0xBD, 0x00, 0x06}));
    EXPECT_EQ(m->memory()[0], 0x42);
}

TEST(VexosimZytronic, UsbStagesChunksCommitsThemAndReadsAfterEntering)
{
    Model m(zytronicSpec(ControllerKind::ZytronicUsb));
    auto chunk = [](int k, const Bytes& data) {
        char head[64];
        std::snprintf(head, sizeof head, "[USB type=VENDOR_DEVICE req=%2.2X val=D5 len=%2.2X]", k,
                      unsigned(data.size()));
        std::string t = head;
        for (uint8_t b : data) {
            char hex[4];
            std::snprintf(hex, sizeof hex, " %2.2X", b);
            t += hex;
        }
        return t + "[END]";
    };
    Bytes data(130);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    for (int k = 0; k < 3; ++k) {
        Bytes part(data.begin() + 64 * k, data.begin() + std::min<size_t>(64 * (k + 1), 130));
        ControllerResult res = m.text(chunk(k, part));
        ASSERT_TRUE(res.claimed);
        EXPECT_TRUE(res.replyData.empty());
    }
    // A len that does not match the bytes stages nothing.
    EXPECT_TRUE(m.text("[USB type=VENDOR_DEVICE req=03 val=D5 len=03] 01 02[END]").claimed);
    EXPECT_EQ(m->memory()[0], 0xFF) << "staged only";
    ASSERT_TRUE(m.text("[USB type=VENDOR_DEVICE req=10 val=D5][END]", kCodeSendMacro).claimed);
    EXPECT_EQ(Bytes(m->memory().begin(), m->memory().begin() + 130), data);
    EXPECT_EQ(m->memory()[130], 0xFF);
    EXPECT_EQ(m->memory()[192], 0xFF);

    const std::string read = "[USB type=VENDOR_DEVICE val=D6 len=2]05 00[END]";
    ControllerResult res = m.text(read, kCodeSendMacro);
    EXPECT_TRUE(res.claimed);
    EXPECT_TRUE(res.answers.empty()) << "not entered";
    EXPECT_TRUE(m.text("[USB type=VENDOR_DEVICE val=C8 len=0][END]", kCodeSendMacro).claimed);
    res = m.text(read, kCodeSendMacro);
    Bytes expected{0x06, 0xD6, 0x05, 0x00};
    expected.insert(expected.end(), data.begin(), data.begin() + 5);
    EXPECT_EQ(answered(res), expected);
    EXPECT_TRUE(m.text("[USB type=VENDOR_DEVICE val=D6 len=2]00 02[END]", kCodeSendMacro).answers.empty())
        << "past the memory";
    EXPECT_FALSE(m.text("[USB type=CLASS_DEVICE val=D6 len=2]05 00[END]").claimed);
    EXPECT_FALSE(m.bytes({0xD6}).claimed);

    std::vector<std::string> texts;
    for (const ControllerStep& s : m->steps())
        if (!s.step.empty())
            texts.push_back(s.text);
    ASSERT_GE(texts.size(), 5u);
    EXPECT_EQ(texts[0], "usb req=00 val=D5 len=40");
    EXPECT_EQ(texts[4], "usb req=10 val=D5");
}

// ---------------------------------------------------------------- EEPROM models

// A ZXY100 frame built with the stand-in's CRC: 02 L type command payload
// crc-lo crc-hi 03.
Bytes zxy(uint8_t command, const Bytes& payload = {}, uint8_t type = 0x66)
{
    Bytes f{0x02, uint8_t(payload.size() + 5), type, command};
    f.insert(f.end(), payload.begin(), payload.end());
    uint16_t crc = crc16Xmodem(f.data() + 1, f.size() - 1);
    f.insert(f.end(), {uint8_t(crc), uint8_t(crc >> 8), 0x03});
    return f;
}

// The reply packets of a ZXY100 read of `data`, joined.
Bytes zxyReadPackets(const Bytes& data)
{
    Bytes out;
    size_t at = 0;
    do {
        size_t n = std::min<size_t>(32, data.size() - at);
        Bytes body{0x44};
        body.insert(body.end(), data.begin() + long(at), data.begin() + long(at + n));
        Bytes p = zxy(0x06, body);
        out.insert(out.end(), p.begin(), p.end());
        at += n;
    } while (at < data.size());
    return out;
}

Bytes zxyReadCommand(uint16_t n) { return zxy(0x44, {uint8_t(n), uint8_t(n >> 8)}); }

Bytes zxyChunk(uint8_t k, const Bytes& data32)
{
    Bytes payload{k};
    payload.insert(payload.end(), data32.begin(), data32.end());
    return zxy(0x43, payload);
}

const Bytes kZxyNak{0x02, 0x05, 0x66, 0x15, 0xE8, 0x08, 0x03};
const Bytes kZxyAck43{0x02, 0x06, 0x66, 0x06, 0x43, 0x53, 0xDC, 0x03};
const Bytes kZxyAck3E{0x02, 0x06, 0x66, 0x06, 0x3E, 0x69, 0x73, 0x03};

Bytes pattern(size_t n, unsigned mul = 7, unsigned add = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * mul + add);
    return b;
}

Bytes slice(const Bytes& b, size_t at, size_t n) { return Bytes(b.begin() + long(at), b.begin() + long(at + n)); }

ControllerSpec modelSpec(ControllerKind kind, Bytes memory = {}, std::vector<FaultRule> faults = {})
{
    ControllerSpec spec;
    spec.kind = kind;
    spec.memory = std::move(memory);
    spec.faults = std::move(faults);
    return spec;
}

// Sends a frame one byte per request, as the library's serial ZXY100 code
// does; the answers of all the requests, joined.
Bytes bytewise(Model& m, const Bytes& frame)
{
    Bytes out;
    for (uint8_t b : frame) {
        ControllerResult res = m.bytes({b});
        EXPECT_TRUE(res.claimed);
        Bytes a = answered(res);
        out.insert(out.end(), a.begin(), a.end());
    }
    return out;
}

std::vector<std::string> stepNames(const Controller& c)
{
    std::vector<std::string> names;
    for (const ControllerStep& s : c.steps())
        if (!s.step.empty())
            names.push_back(s.step);
    return names;
}

TEST(VexosimZxy100, CrcAndFramesAreTheFixedOnes)
{
    EXPECT_EQ(crc16Xmodem(nullptr, 0), 0);
    EXPECT_EQ(crc16Xmodem(reinterpret_cast<const uint8_t*>("123456789"), 9), 0x31C3);
    EXPECT_EQ(crc16Xmodem(reinterpret_cast<const uint8_t*>("abc"), 3), 0x9DD6);
    EXPECT_EQ(zxyReadCommand(100), (Bytes{0x02, 0x07, 0x66, 0x44, 0x64, 0x00, 0x1C, 0x1F, 0x03}));
    EXPECT_EQ(zxyReadCommand(126), (Bytes{0x02, 0x07, 0x66, 0x44, 0x7E, 0x00, 0xA4, 0xF3, 0x03}));
    EXPECT_EQ(zxy(0x3E, {0x00}), (Bytes{0x02, 0x06, 0x66, 0x3E, 0x00, 0xC8, 0x28, 0x03}));
    EXPECT_EQ(zxy(0x15), kZxyNak);
    EXPECT_EQ(zxy(0x06, {0x43}), kZxyAck43);
}

TEST(VexosimZxy100, SerialReassemblesFramesAndAnswersReadsInPackets)
{
    const Bytes memory = pattern(256);
    Model m(modelSpec(ControllerKind::Zxy100Serial, memory));
    // One byte per request: only the end byte brings the answer.
    Bytes frame = zxyReadCommand(100);
    for (size_t i = 0; i + 1 < frame.size(); ++i)
        EXPECT_TRUE(answered(m.bytes({frame[i]})).empty());
    ControllerResult res = m.bytes({frame.back()});
    ASSERT_EQ(res.answers.size(), 1u) << "the packets go out as one answer";
    EXPECT_EQ(res.answers[0].bytes, zxyReadPackets(slice(memory, 0, 100)));
    EXPECT_EQ(res.answers[0].bytes.size(), 3 * 40 + 12u);

    // max(1, ceil(n / 32)) packets of 32 data bytes, the last with the rest.
    for (uint16_t n : {0, 1, 32, 33, 64, 256}) {
        SCOPED_TRACE(n);
        Bytes got = bytewise(m, zxyReadCommand(n));
        EXPECT_EQ(got, zxyReadPackets(slice(memory, 0, n)));
        EXPECT_EQ(got.size(), 8 * std::max(1, (n + 31) / 32) + n);
    }

    // A chunk write and the equalisation, each acknowledged; a whole frame
    // in one request, and bytes outside a frame, are taken as well.
    const Bytes chunk = pattern(32, 3, 0x80);
    EXPECT_EQ(bytewise(m, zxyChunk(2, chunk)), kZxyAck43);
    EXPECT_EQ(slice(m->memory(), 64, 32), chunk);
    EXPECT_EQ(m->memory()[63], memory[63]);
    EXPECT_EQ(m->memory()[96], memory[96]);
    Bytes noisy{0x00, 0xFF};
    Bytes equalise = zxy(0x3E, {0x00});
    noisy.insert(noisy.end(), equalise.begin(), equalise.end());
    EXPECT_EQ(answered(m.bytes(noisy)), kZxyAck3E);

    // Refused with the NAK packet; a command it does not know goes unanswered.
    Bytes badCrc = zxyReadCommand(4);
    badCrc[6] ^= 1;
    Bytes badEnd = zxyReadCommand(4);
    badEnd.back() = 0x04;
    const struct {
        const char* name;
        Bytes sent;
        Bytes answer;
    } cases[] = {
        {"bad CRC", badCrc, kZxyNak},
        {"end byte", badEnd, kZxyNak},
        {"save type on serial", zxy(0x44, {4, 0}, 0x6A), kZxyNak},
        {"length 3, then a good frame", Bytes{0x02, 0x03}, kZxyNak},
        {"read with one payload byte", zxy(0x44, {4}), kZxyNak},
        {"chunk of 31 bytes", zxy(0x43, pattern(32)), kZxyNak},
        {"chunk past the memory", zxyChunk(8, chunk), kZxyNak},
        {"read past the memory", zxyReadCommand(257), kZxyNak},
        {"command 63", zxy(0x63), {}},
        {"command 40", zxy(0x40, {1, 2}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bytewise(m, c.sent), c.answer);
    }
    EXPECT_EQ(bytewise(m, zxyReadCommand(2)), zxyReadPackets(slice(memory, 0, 2))) << "back in step";
    EXPECT_EQ(slice(m->memory(), 0, 64), slice(memory, 0, 64)) << "nothing refused was stored";

    std::vector<std::string> names = stepNames(*m);
    ASSERT_EQ(names.size(), 20u);
    EXPECT_EQ(names[0], "44");
    EXPECT_EQ(names[7], "43");
    EXPECT_EQ(names[8], "3E");
    EXPECT_EQ(names[9], "bad frame");
    EXPECT_EQ(names[17], "63");
    EXPECT_EQ(m->steps()[0].text, "44 64 00");
}

TEST(VexosimZxy100, FaultRulesShapeTheJoinedPackets)
{
    const Bytes memory = pattern(64);
    const Bytes plain = zxyReadPackets(slice(memory, 0, 40));  // packets of 40 and 16 bytes
    auto with = [&](size_t at, uint8_t v) {
        Bytes b = plain;
        b[at] = v;
        return b;
    };
    Bytes flaky = slice(memory, 0, 40);
    for (uint8_t& b : flaky)
        b ^= 0x0F;
    Bytes inserted = plain;
    inserted.insert(inserted.begin() + 40, {0xAA, 0xBB});
    Bytes extra = plain;
    extra.insert(extra.end(), {0xEE, 0xEE, 0xEE});
    const struct {
        FaultRule rule;
        Bytes answer;
    } cases[] = {
        {{"44", 1, 1, FaultAction::Nak, 0, {}}, kZxyNak},
        {{"44", 1, 1, FaultAction::Silent, 0, {}}, {}},
        {{"44", 1, 1, FaultAction::BadChecksum, 0, {}}, with(37, uint8_t(~plain[37]))},
        {{"44", 1, 1, FaultAction::WrongByte, 3, {0x99}}, with(3, 0x99)},
        {{"44", 1, 1, FaultAction::WrongByte, 41, {0x00}}, with(41, 0x00)},
        {{"44", 1, 1, FaultAction::WrongByte, 41, {0xFF}}, with(41, 0xFF)},
        {{"44", 1, 1, FaultAction::ShortBy, 3, {}}, slice(plain, 0, plain.size() - 3)},
        {{"44", 1, 1, FaultAction::ExtraBytes, 3, {}}, extra},
        {{"44", 1, 1, FaultAction::InsertBytes, 40, {0xAA, 0xBB}}, inserted},
        {{"44", 1, 1, FaultAction::FlakyRead, 0x0F, {}}, zxyReadPackets(flaky)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(faultActionName(c.rule.action) + std::string(" ") + std::to_string(c.rule.param));
        Model m(modelSpec(ControllerKind::Zxy100Serial, memory, {c.rule}));
        EXPECT_EQ(bytewise(m, zxyReadCommand(40)), c.answer);
        EXPECT_EQ(bytewise(m, zxyReadCommand(40)), plain) << "the next one is plain";
        EXPECT_EQ(m->memory(), memory);
    }

    // Five NAKs, then the acknowledgement; a NAK'd chunk is not stored.
    Model m(modelSpec(ControllerKind::Zxy100Serial, memory,
                      {{"3E", 1, 5, FaultAction::Nak, 0, {}}, {"43", 1, 1, FaultAction::Nak, 0, {}}}));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(bytewise(m, zxy(0x3E, {0})), kZxyNak);
    EXPECT_EQ(bytewise(m, zxy(0x3E, {0})), kZxyAck3E);
    EXPECT_EQ(bytewise(m, zxyChunk(0, Bytes(32, 0x11))), kZxyNak);
    EXPECT_EQ(m->memory(), memory);
    EXPECT_EQ(bytewise(m, zxyChunk(0, Bytes(32, 0x11))), kZxyAck43);
    EXPECT_EQ(m->memory()[31], 0x11);
}

// The library's HID texts: a 64-byte report out, and the fetch of one back.
std::string zxyReportText(const Bytes& report)
{
    std::string t = "[HEX][USB type=CLASS_INTERFACE flags=0 bits=0 req=9 val=305 idx=0 len=40]";
    char hex[4];
    for (size_t i = 0; i < 64; ++i) {
        std::snprintf(hex, sizeof hex, "%2.2X ", i < report.size() ? report[i] : 0);
        t += hex;
    }
    return t + "[END]";
}

const std::string kZxyFetch =
    "[HEX][USB type=CLASS_INTERFACE flags=1 bits=0 req=1 val=305 idx=0 len=40][END]";

std::string zxyCommandReport(const Bytes& frame)
{
    Bytes report{0x05};
    report.insert(report.end(), frame.begin(), frame.end());
    return zxyReportText(report);
}

Bytes padded64(Bytes b)
{
    b.resize(std::max<size_t>(b.size(), 64), 0);
    return b;
}

TEST(VexosimZxy100, HidReportsQueueOneReplyReportPerFetch)
{
    const Bytes memory = pattern(256);
    Model m(modelSpec(ControllerKind::Zxy100Hid, memory,
                      {{"hid 3E", 1, 1, FaultAction::Status0, 0, {}},
                       {"hid fetch", 7, 1, FaultAction::Status0, 0, {}},
                       {"hid 44", 3, 1, FaultAction::BadChecksum, 0, {}}}));
    EXPECT_EQ(zxyCommandReport(zxyReadCommand(100)).size(), 270u);
    ControllerResult res = m.text(zxyCommandReport(zxyReadCommand(100)));
    ASSERT_TRUE(res.claimed);
    EXPECT_EQ(res.status, 1);
    EXPECT_TRUE(res.replyData.empty());
    EXPECT_TRUE(res.answers.empty());
    Bytes data;
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        Bytes report = m.text(kZxyFetch).replyData;
        ASSERT_EQ(report.size(), 64u);
        size_t n = k < 3 ? 32 : 4;
        EXPECT_EQ(slice(report, 0, 5), (Bytes{0x02, uint8_t(n + 6), 0x66, 0x06, 0x44}));
        data.insert(data.end(), report.begin() + 5, report.begin() + 5 + long(n));
        EXPECT_EQ(report[n + 7], 0x03);
        EXPECT_EQ(report[n + 8], 0x00) << "zero-padded";
    }
    EXPECT_EQ(data, slice(memory, 0, 100));
    res = m.text(kZxyFetch);
    EXPECT_TRUE(res.claimed);
    EXPECT_TRUE(res.replyData.empty()) << "none queued";

    // A new report empties the queue first; its status fault leaves the rest.
    m.text(zxyCommandReport(zxyReadCommand(64)));
    EXPECT_EQ(m.text(zxyCommandReport(zxy(0x3E, {0}))).status, 0);
    EXPECT_EQ(m.text(kZxyFetch).replyData, padded64(kZxyAck3E));
    ControllerResult fetched = m.text(kZxyFetch);
    EXPECT_EQ(fetched.status, 0) << "the 7th fetch";
    EXPECT_TRUE(fetched.replyData.empty());

    // The save report: the frame from byte 0, type 6A.
    const Bytes chunk = pattern(32, 5, 9);
    Bytes save = zxyChunk(1, chunk);
    save = zxy(0x43, Bytes(save.begin() + 4, save.end() - 3), 0x6A);
    m.text(zxyReportText(save));
    EXPECT_EQ(m.text(kZxyFetch).replyData, padded64(kZxyAck43));
    EXPECT_EQ(slice(m->memory(), 32, 32), chunk);

    // The checksum fault spoils the first packet only.
    m.text(zxyCommandReport(zxyReadCommand(40)));
    const Bytes packets = zxyReadPackets(slice(m->memory(), 0, 40));
    Bytes first = slice(packets, 0, 40);
    first[37] = uint8_t(~first[37]);
    EXPECT_EQ(m.text(kZxyFetch).replyData, padded64(first));
    EXPECT_EQ(m.text(kZxyFetch).replyData, padded64(slice(packets, 40, 16)));

    // Refused reports queue the NAK packet; texts not written as the library
    // writes them are ignored and leave the queue.
    Bytes report = zxyChunk(0, chunk);
    report.insert(report.begin(), 0x07);
    for (const std::string& bad : {zxyCommandReport(save), zxyReportText(zxyChunk(1, chunk)),
                                   zxyReportText(report)}) {
        m.text(bad);
        EXPECT_EQ(m.text(kZxyFetch).replyData, padded64(kZxyNak));
    }
    m.text(zxyCommandReport(zxy(0x3E, {0})));
    std::string lower = zxyCommandReport(zxy(0x3E, {0}));
    lower.replace(lower.find("3E"), 2, "3e");
    std::string tight = zxyCommandReport(zxy(0x3E, {0}));
    tight.erase(tight.find(" [END]"), 1);
    for (const std::string& t : {lower, kZxyFetch.substr(5), tight})
        EXPECT_TRUE(m.text(t).claimed) << t;
    EXPECT_EQ(m.text(kZxyFetch).replyData, padded64(kZxyAck3E));
    EXPECT_FALSE(m.text("[USB type=VENDOR_DEVICE val=D6 len=2]05 00[END]").claimed);
    EXPECT_FALSE(m.bytes(zxyReadCommand(4)).claimed);
    EXPECT_EQ(m->memory()[0], memory[0]);

    std::vector<std::string> names = stepNames(*m);
    EXPECT_EQ(names[0], "hid 44");
    EXPECT_EQ(names[1], "hid fetch");
    EXPECT_EQ(m->steps()[0].text, "command report 44 64 00");
}

// The library's TSHARC texts: one command byte out, its answer back.
std::string tsharcByte(uint8_t b)
{
    char t[96];
    std::snprintf(t, sizeof t,
                  "[USB type=CLASS_INTERFACE flags=0 bits=22 req=09 val=0300 idx=0 len=1]%2.2X[END]", b);
    return t;
}

const std::string kTsharcFetch =
    "[USB type=CLASS_INTERFACE flags=1 bits=22 req=01 val=0300 idx=0 len=1][END]";

// Sends each byte and fetches its answer, as the library does; the answers
// (an empty fetch as "-") in hex.
std::string tsharc(Model& m, const Bytes& command)
{
    std::string out;
    for (uint8_t b : command) {
        ControllerResult sent = m.text(tsharcByte(b));
        EXPECT_TRUE(sent.claimed);
        EXPECT_TRUE(sent.replyData.empty());
        ControllerResult got = m.text(kTsharcFetch);
        EXPECT_TRUE(got.claimed);
        if (!out.empty())
            out += ' ';
        out += got.status == 0 ? "s0" : got.replyData.empty() ? "-" : hexBytes(got.replyData.data(), got.replyData.size());
    }
    return out;
}

TEST(VexosimTsharc, ParsesCommandsByPositionAndAnswersEachByte)
{
    Model m(modelSpec(ControllerKind::Tsharc));
    EXPECT_EQ(m->memory().size(), 256u);
    EXPECT_EQ(tsharc(m, {0x01, 0xFA, 0xFB, 0x34}), "06 06 06 06");
    EXPECT_EQ(m->memory()[0xFB], 0xFF) << "committed by 0D";
    EXPECT_EQ(tsharc(m, {0x0D}), "06");
    EXPECT_EQ(m->memory()[0xFB], 0x34);
    EXPECT_EQ(tsharc(m, {0x01, 0xF9, 0xFB, 0x0D}), "06 06 06 34");
    EXPECT_EQ(tsharc(m, {0x01, 0xF9, 0xFD, 0x0D}), "06 06 06 ff");
    // Values 01 and 0D are values: no resynchronising on them.
    EXPECT_EQ(tsharc(m, {0x01, 0xFA, 0x70, 0x01, 0x0D, 0x01, 0xFA, 0x71, 0x0D, 0x0D}),
              "06 06 06 06 06 06 06 06 06 06");
    EXPECT_EQ(m->memory()[0x70], 0x01);
    EXPECT_EQ(m->memory()[0x71], 0x0D);

    // A byte out of place or an address out of range: 15, and from 01 again.
    const struct {
        Bytes command;
        const char* answers;
    } cases[] = {
        {{0xFA, 0x01, 0xFA, 0x72, 0x55, 0x0D}, "15 06 06 06 06 06"},
        {{0x01, 0x01, 0x01, 0xF9, 0x72, 0x0D}, "06 15 06 06 06 55"},
        {{0x01, 0xFA, 0x6F}, "06 06 15"},
        {{0x01, 0xFA, 0xFD}, "06 06 15"},
        {{0x01, 0xF9, 0xFE}, "06 06 15"},
        {{0x01, 0xF9, 0x70, 0x01}, "06 06 06 15"},
        {{0x01, 0xFA, 0x73, 0x66, 0x01}, "06 06 06 06 15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answers);
        EXPECT_EQ(tsharc(m, c.command), c.answers);
    }
    EXPECT_EQ(m->memory()[0x73], 0xFF);

    // One answer per byte; texts not written as the library writes them are
    // ignored (taken, no answer, the parser where it was).
    m.text(tsharcByte(0x01));
    EXPECT_EQ(m.text(kTsharcFetch).replyData, (Bytes{0x06}));
    EXPECT_TRUE(m.text(kTsharcFetch).replyData.empty());
    std::string blank = tsharcByte(0xF9);
    blank.insert(blank.find("F9"), " ");
    for (const std::string& t : {blank, std::string("[USB type=CLASS_INTERFACE flags=0 bits=22 req=09 val=0300 idx=0 len=1]f9[END]")})
        EXPECT_TRUE(m.text(t).claimed);
    EXPECT_EQ(tsharc(m, {0xF9, 0x74, 0x0D}), "06 06 ff");
    EXPECT_FALSE(m.bytes({0x01}).claimed);
    EXPECT_FALSE(m.text("[USB type=CLASS_DEVICE len=1]01[END]").claimed);

    std::vector<std::string> names = stepNames(*m);
    ASSERT_GE(names.size(), 10u);
    EXPECT_EQ((std::vector<std::string>(names.begin(), names.begin() + 10)),
              (std::vector<std::string>{"byte 1", "fetch", "byte 2", "fetch", "byte 3", "fetch", "byte 4",
                                        "fetch", "byte 5", "fetch"}));
    EXPECT_EQ(m->steps()[8].text, "0D end of write FB");
}

TEST(VexosimTsharc, FaultsStartTheParserAgainAtTheFirstByte)
{
    const Bytes write70{0x01, 0xFA, 0x70, 0x42, 0x0D};
    const Bytes write71{0x01, 0xFA, 0x71, 0x43, 0x0D};
    Model m(modelSpec(ControllerKind::Tsharc, {},
                      {{"byte 3", 2, 1, FaultAction::Nak, 0, {}},
                       {"byte 2", 4, 1, FaultAction::Status0, 0, {}},
                       {"fetch", 17, 1, FaultAction::Status0, 0, {}},
                       {"byte 5", 3, 1, FaultAction::NotTaken, 0, {}}}));
    EXPECT_EQ(tsharc(m, write70), "06 06 06 06 06");
    EXPECT_EQ(tsharc(m, {0x01, 0xFA, 0x71}), "06 06 15") << "NAK at byte 3 of command 2";
    EXPECT_EQ(tsharc(m, write71), "06 06 06 06 06");
    EXPECT_EQ(m->memory()[0x70], 0x42);
    EXPECT_EQ(m->memory()[0x71], 0x43);
    // Status 0 on a byte: no answer, the parser back at 01.
    EXPECT_EQ(tsharc(m, {0x01, 0xFA}), "06 -");
    // Status 0 on the 17th fetch, then the restart from 01 is taken.
    EXPECT_EQ(tsharc(m, {0x01, 0xFA}), "06 s0");
    EXPECT_EQ(tsharc(m, write70), "06 06 06 06 06") << "its 0D acknowledged, not committed";
    EXPECT_EQ(m->memory()[0x70], 0x42);

    Model forever(modelSpec(ControllerKind::Tsharc, {}, {{"byte 1", 1, kForever, FaultAction::Nak, 0, {}}}));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(tsharc(forever, {0x01}), "15");
    EXPECT_EQ(forever->steps()[0].fault, "nak");
}

TEST(VexosimAr1xxx, BlocksBetweenAnOpenAndAClose)
{
    const Bytes data = pattern(8, 11, 3);
    auto writeBlock = [](uint8_t at, const Bytes& d) {
        Bytes c{0x55, uint8_t(d.size() + 4), 0x29, 0x00, at, uint8_t(d.size())};
        c.insert(c.end(), d.begin(), d.end());
        return c;
    };
    auto readBlock = [](uint8_t at, uint8_t n) { return Bytes{0x55, 0x04, 0x28, 0x00, at, n}; };
    const Bytes open{0x55, 0x01, 0x13}, close{0x55, 0x01, 0x12};
    Model m(modelSpec(ControllerKind::Ar1xxx));
    EXPECT_EQ(m->memory().size(), 256u);
    Bytes readAnswer{0x55, 0x0A, 0x00, 0x28};
    readAnswer.insert(readAnswer.end(), data.begin(), data.end());
    const struct {
        const char* name;
        Bytes sent;
        Bytes answer;
    } steps[] = {
        {"write before an open", writeBlock(0x80, data), {}},
        {"close before an open", close, {}},
        {"open", open, {0x55, 0x02, 0x00, 0x13}},
        {"write", writeBlock(0x80, data), {0x55, 0x02, 0x00, 0x29}},
        {"read", readBlock(0x80, 8), readAnswer},
        {"write at F8", writeBlock(0xF8, data), {0x55, 0x02, 0x00, 0x29}},
        {"empty write", writeBlock(0x90, {}), {0x55, 0x02, 0x00, 0x29}},
        {"write at 7F", writeBlock(0x7F, data), {0x55, 0x02, 0x01, 0x29}},
        {"write at FC", writeBlock(0xFC, data), {0x55, 0x02, 0x01, 0x29}},
        {"write of 9", writeBlock(0x80, pattern(9)), {0x55, 0x02, 0x01, 0x29}},
        {"read of 9", readBlock(0x80, 9), {0x55, 0x02, 0x01, 0x28}},
        {"count byte wrong", {0x55, 0x02, 0x13}, {}},
        {"unknown command", {0x55, 0x01, 0x77}, {}},
        {"close", close, {0x55, 0x02, 0x00, 0x12}},
        {"read after the close", readBlock(0x80, 8), {}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        ControllerResult res = m.bytes(s.sent);
        EXPECT_TRUE(res.claimed);
        EXPECT_EQ(answered(res), s.answer);
    }
    EXPECT_EQ(slice(m->memory(), 0x80, 8), data);
    EXPECT_EQ(slice(m->memory(), 0xF8, 8), data);
    EXPECT_EQ(m->memory()[0x7F], 0xFF);
    EXPECT_EQ(m->memory()[0x88], 0xFF);
    EXPECT_EQ(stepNames(*m), (std::vector<std::string>{"write", "close", "open", "write", "read", "write", "write",
                                                       "write", "write", "write", "read", "close", "read"}));
    EXPECT_EQ(m->steps()[5].text, "29 00 80 08 +8 bytes");

    // The faults the library's tests need, on a read of 4 at 0x80.
    Bytes plain{0x55, 0x06, 0x00, 0x28, 0xFF, 0xFF, 0xFF, 0xFF};
    Bytes wrongHeader = plain, longer = plain;
    wrongHeader[3] = 0x29;
    longer.insert(longer.end(), {0xEE, 0xEE});
    const struct {
        FaultRule rule;
        Bytes openAnswer, readAnswer, closeAnswer;
    } cases[] = {
        {{"open", 1, 1, FaultAction::Silent, 0, {}}, {}, plain, {0x55, 0x02, 0x00, 0x12}},
        {{"close", 1, 1, FaultAction::Silent, 0, {}}, {0x55, 0x02, 0x00, 0x13}, plain, {}},
        {{"read", 1, 1, FaultAction::WrongByte, 3, {0x29}}, {0x55, 0x02, 0x00, 0x13}, wrongHeader,
         {0x55, 0x02, 0x00, 0x12}},
        {{"read", 1, 1, FaultAction::ShortBy, 1, {}}, {0x55, 0x02, 0x00, 0x13}, slice(plain, 0, 7),
         {0x55, 0x02, 0x00, 0x12}},
        {{"read", 1, 1, FaultAction::ExtraBytes, 2, {}}, {0x55, 0x02, 0x00, 0x13}, longer,
         {0x55, 0x02, 0x00, 0x12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule.step + " " + faultActionName(c.rule.action));
        Model f(modelSpec(ControllerKind::Ar1xxx, {}, {c.rule}));
        EXPECT_EQ(answered(f.bytes(open)), c.openAnswer);
        EXPECT_EQ(answered(f.bytes(readBlock(0x80, 4))), c.readAnswer) << "silent open: opened all the same";
        EXPECT_EQ(answered(f.bytes(close)), c.closeAnswer);
    }
    Model w(modelSpec(ControllerKind::Ar1xxx, {}, {{"write", 1, 1, FaultAction::Silent, 0, {}}}));
    w.bytes(open);
    EXPECT_TRUE(answered(w.bytes(writeBlock(0x80, data))).empty());
    EXPECT_EQ(slice(w->memory(), 0x80, 8), data) << "carried out, not answered";
}

// A class-device text carrying `frame`, written as the library writes its
// TRS and DataModul texts (lower-case hex).
std::string classDevice(const Bytes& frame, int len = -1)
{
    char head[96];
    std::snprintf(head, sizeof head,
                  "[USB type=CLASS_DEVICE flags=0 bits=0 req=00 val=0000 idx=0 len=%d]",
                  len < 0 ? int(frame.size()) : len);
    std::string t = head;
    for (size_t i = 0; i < frame.size(); ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, i < 3 ? "%2.2X" : "%2.2x", frame[i]);
        t += (i ? " " : "") + std::string(hex);
    }
    return t + "[END]";
}

TEST(VexosimTrs, WordsOnBothRoadsAndTheOptionWordsWithoutAnAnswer)
{
    Model m(modelSpec(ControllerKind::Trs));
    EXPECT_EQ(m->memory().size(), 128u * 1024);
    EXPECT_EQ(answered(m.bytes({0x0A, 0x05, 0x57, 0x10, 0x00, 0x34, 0x12})),
              (Bytes{0x06, 0x77, 0x10, 0x00, 0x34, 0x12, 0x00}));
    EXPECT_EQ(slice(m->memory(), 0x20, 2), (Bytes{0x34, 0x12}));
    // The exact texts of the library (blank before [END] in the write, none
    // in the read), lower-case hex; len= is not checked.
    const std::string write =
        "[USB type=CLASS_DEVICE flags=0 bits=0 req=00 val=0000 idx=0 len=7]0A 05 57 ff ff ab cd [END]";
    ControllerResult res = m.text(write);
    ASSERT_TRUE(res.claimed);
    EXPECT_TRUE(res.replyData.empty());
    EXPECT_EQ(answered(res), (Bytes{0x06, 0x77, 0xFF, 0xFF, 0xAB, 0xCD, 0x00}));
    EXPECT_EQ(slice(m->memory(), 0x1FFFE, 2), (Bytes{0xAB, 0xCD}));
    EXPECT_EQ(answered(m.text(classDevice({0x0A, 0x03, 0x52, 0x10, 0x00}, 9))),
              (Bytes{0x06, 0x72, 0x10, 0x00, 0x34, 0x12}));
    EXPECT_EQ(answered(m.bytes({0x0A, 0x03, 0x52, 0x11, 0x00})), (Bytes{0x06, 0x72, 0x11, 0x00, 0xFF, 0xFF}));

    // Stored without an answer: word 0x104, and word 0x102 with 11 B0.
    const struct {
        Bytes frame;
        bool answered;
    } options[] = {
        {{0x0A, 0x05, 0x57, 0x04, 0x01, 0x11, 0xD0}, false},
        {{0x0A, 0x05, 0x57, 0x02, 0x01, 0x11, 0xB0}, false},
        {{0x0A, 0x05, 0x57, 0x02, 0x01, 0x11, 0xD0}, true},
        {{0x0A, 0x05, 0x57, 0x03, 0x01, 0x11, 0xB0}, true},
    };
    for (const auto& o : options) {
        SCOPED_TRACE(hexBytes(o.frame.data(), o.frame.size()));
        EXPECT_EQ(answered(m.text(classDevice(o.frame))).empty(), !o.answered);
        size_t at = 2 * (o.frame[3] | o.frame[4] << 8);
        EXPECT_EQ(slice(m->memory(), at, 2), slice(o.frame, 5, 2));
    }

    // Not its frames: taken, no answer; other texts are not its own.
    for (const Bytes& bad : {Bytes{0x0A, 0x05, 0x57, 0x10, 0x00, 0x34}, Bytes{0x0B, 0x03, 0x52, 0x10, 0x00},
                             Bytes{0x0A, 0x04, 0x52, 0x10, 0x00}, Bytes{0x0A, 0x03, 0x53, 0x10, 0x00}, Bytes{}}) {
        ControllerResult r = m.bytes(bad);
        EXPECT_TRUE(r.claimed);
        EXPECT_TRUE(r.answers.empty());
    }
    EXPECT_FALSE(m.text("[USB type=VENDOR_DEVICE len=5]0A 03 52 10 00[END]").claimed);
    EXPECT_EQ(stepNames(*m), (std::vector<std::string>{"57", "57", "52", "52", "57", "57", "57", "57"}));
    EXPECT_EQ(m->steps()[1].text, "usb 0A 05 57 FF FF AB CD");

    // A wrong byte once, bytes inside the answer, a flaky second read.
    Model f(modelSpec(ControllerKind::Trs, {},
                      {{"57", 1, 1, FaultAction::WrongByte, 2, {0x11}},
                       {"57", 2, 1, FaultAction::InsertBytes, 3, {0xAA}},
                       {"52", 2, 1, FaultAction::FlakyRead, 0, {}}}));
    const Bytes w{0x0A, 0x05, 0x57, 0x10, 0x00, 0x34, 0x12};
    EXPECT_EQ(answered(f.bytes(w)), (Bytes{0x06, 0x77, 0x11, 0x00, 0x34, 0x12, 0x00}));
    EXPECT_EQ(answered(f.bytes(w)), (Bytes{0x06, 0x77, 0x10, 0xAA, 0x00, 0x34, 0x12, 0x00}));
    const Bytes r{0x0A, 0x03, 0x52, 0x10, 0x00};
    EXPECT_EQ(answered(f.bytes(r)), (Bytes{0x06, 0x72, 0x10, 0x00, 0x34, 0x12}));
    EXPECT_EQ(answered(f.bytes(r)), (Bytes{0x06, 0x72, 0x10, 0x00, 0xCB, 0xED}));
    EXPECT_EQ(answered(f.bytes(r)), (Bytes{0x06, 0x72, 0x10, 0x00, 0x34, 0x12}));
    EXPECT_EQ(slice(f->memory(), 0x20, 2), (Bytes{0x34, 0x12}));
}

TEST(VexosimDataModul, TwoBanksInClassDeviceTexts)
{
    Model m(modelSpec(ControllerKind::DataModul, {}, {{"42", 2, 1, FaultAction::InsertBytes, 1, {0xFF}}}));
    EXPECT_EQ(m->memory().size(), 1022u);
    const struct {
        const char* name;
        std::string text;
        Bytes answer;
    } steps[] = {
        {"lower write w FE", classDevice({0x0A, 0x04, 0x42, 0xFE, 0x11, 0x22}), {0x0A, 0x02, 0x58, 0xFE}},
        {"lower write w FF, filler", classDevice({0x0A, 0x04, 0x42, 0xFF, 0x33, 0x44}), {0x0A, 0xFF, 0x02, 0x58, 0xFF}},
        {"upper write w 00", classDevice({0x0A, 0x04, 0x7A, 0x00, 0x55, 0x66}), {0x0A, 0x04, 0x7B, 0x00}},
        {"upper write w FE", classDevice({0x0A, 0x04, 0x7A, 0xFE, 0x77, 0x88}), {0x0A, 0x04, 0x7B, 0xFE}},
        {"upper write w FF: past the memory", classDevice({0x0A, 0x04, 0x7A, 0xFF, 0x99, 0x99}), {}},
        {"lower read w FF", classDevice({0x0A, 0x02, 0x43, 0xFF}), {0x0A, 0x04, 0x43, 0xFF, 0x33, 0x44}},
        {"upper read w 00, len=6 as the library writes it", classDevice({0x0A, 0x02, 0x78, 0x00}, 6),
         {0x0A, 0x04, 0x78, 0x00, 0x55, 0x66}},
        {"upper read w 01", classDevice({0x0A, 0x02, 0x78, 0x01}), {0x0A, 0x04, 0x78, 0x01, 0xFF, 0xFF}},
        {"not a frame", classDevice({0x0A, 0x02, 0x58, 0x01}), {}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        ControllerResult res = m.text(s.text);
        EXPECT_TRUE(res.claimed);
        EXPECT_TRUE(res.replyData.empty());
        EXPECT_EQ(answered(res), s.answer);
    }
    Bytes memory(1022, 0xFF);
    for (auto [at, v] : std::initializer_list<std::pair<size_t, uint8_t>>{
             {508, 0x11}, {509, 0x22}, {510, 0x33}, {511, 0x44}, {512, 0x55}, {513, 0x66}, {1020, 0x77}, {1021, 0x88}})
        memory[at] = v;
    EXPECT_EQ(m->memory(), memory);
    EXPECT_FALSE(m.bytes({0x0A, 0x02, 0x43, 0x00}).claimed) << "macros only";
    EXPECT_EQ(stepNames(*m), (std::vector<std::string>{"42", "42", "7A", "7A", "7A", "43", "78", "78"}));
}

// ---------------------------------------------------------------- raw client

class RawClient {
public:
    enum class Got { Frame, Timeout, Closed, TooLong };

    ~RawClient() { close(); }

    bool connectTo(uint16_t port)
    {
        close();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        reader_.reset();
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }

    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    void sendBytes(const Bytes& b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }

    void handshake() { sendBytes(encodeFrame(kDataInit, 0, bytesOf("vexo", 5))); }

    void request(uint16_t id, uint32_t code, uint32_t outLength = 8, const Bytes& data = {})
    {
        sendBytes(encodeFrame(kDataMessage, id, encodeRequest(code, 0, outLength, data)));
    }

    void deviceRequest(uint16_t id, uint32_t code, uint32_t device, uint32_t outLength = 8,
                       const Bytes& data = {})
    {
        sendBytes(encodeFrame(kDataMessage, id, encodeRequest(code, device, outLength, data)));
    }

    void ack(uint16_t id) { sendBytes(encodeAck(id)); }

    Got read(Frame& f, int timeoutMs = kWaitMs)
    {
        for (;;) {
            FrameReader::Status s = reader_.next(f);
            if (s == FrameReader::Status::Ready)
                return Got::Frame;
            if (s == FrameReader::Status::TooLong)
                return Got::TooLong;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                return Got::Timeout;
            uint8_t buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                return Got::Closed;
            reader_.feed(buf, size_t(n));
        }
    }

    // Reads the next frame, which must be of `type`.
    Frame expect(uint8_t type)
    {
        Frame f;
        EXPECT_EQ(read(f), Got::Frame);
        EXPECT_EQ(f.header.type, type);
        return f;
    }

    // Reads the next data frame and acknowledges it.
    Frame data()
    {
        Frame f = expect(kDataMessage);
        ack(f.header.id);
        return f;
    }

    // Connects and completes the handshake.
    void open(uint16_t port)
    {
        ASSERT_TRUE(connectTo(port));
        handshake();
        Frame init = expect(kDataInit);
        EXPECT_FALSE(init.payload.empty());
    }

private:
    int fd_ = -1;
    FrameReader reader_;
};

Bytes u32s(std::initializer_list<uint32_t> values)
{
    Bytes b;
    for (uint32_t v : values)
        appendU32(b, v);
    return b;
}

// The device's bytes carried by a pointer payload of raw-byte records.
Bytes rawBytesOf(const Bytes& payload, uint32_t device)
{
    Bytes out;
    EXPECT_FALSE(payload.empty());
    if (payload.empty() || payload[0] != kPointerKind) {
        ADD_FAILURE() << "not a pointer payload";
        return out;
    }
    EXPECT_EQ((payload.size() - 1) % kPointerRecordSize, 0u);
    for (size_t at = 1; at + kPointerRecordSize <= payload.size(); at += kPointerRecordSize) {
        PointerRecord r;
        std::memcpy(r.bytes, &payload[at], kPointerRecordSize);
        EXPECT_EQ(r.type(), kPointerRawByte);
        EXPECT_EQ(r.device(), uint8_t(device));
        out.push_back(r.bytes[4]);
    }
    return out;
}

class VexosimDaemon : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(daemon.start(0)); }
    void TearDown() override { daemon.stop(); }

    static Bytes reply(uint8_t status, const Bytes& data) { return encodeReply(status, data); }
    Bytes defaultReply(uint64_t index, uint32_t code, uint32_t outLength = 8)
    {
        return encodeReply(1, Daemon::defaultReplyData(index, code, outLength));
    }

    // Sends an awaited request with the next frame id and returns the reply
    // payload that follows its ack.
    Bytes ask(uint32_t code, uint32_t device, const Bytes& data = {}, uint32_t outLength = 8)
    {
        uint16_t id = nextId++;
        client.deviceRequest(id, code, device, outLength, data);
        EXPECT_EQ(client.expect(kDataAck).header.id, id);
        return client.data().payload;
    }

    // An awaited request: the controller bytes that came before its reply,
    // and the reply payload.
    struct Exchange {
        Bytes before;
        Bytes reply;
    };

    Exchange exchange(uint32_t code, uint32_t device, const Bytes& data, uint32_t outLength = 0)
    {
        uint16_t id = nextId++;
        client.deviceRequest(id, code, device, outLength, data);
        EXPECT_EQ(client.expect(kDataAck).header.id, id);
        Exchange x;
        for (;;) {
            Frame f;
            if (client.read(f) != RawClient::Got::Frame || f.header.type != kDataMessage ||
                f.payload.empty()) {
                ADD_FAILURE() << "no reply";
                return x;
            }
            client.ack(f.header.id);
            if (f.payload[0] == kReplyKind) {
                x.reply = f.payload;
                return x;
            }
            Bytes b = rawBytesOf(f.payload, device);
            x.before.insert(x.before.end(), b.begin(), b.end());
        }
    }

    Exchange exchangeText(uint32_t code, uint32_t device, const std::string& text,
                          uint32_t outLength = 0)
    {
        return exchange(code, device, encodeWidenedText(text), outLength);
    }

    // Controller bytes that come within `timeoutMs`, up to `n` of them; with
    // `times`, when each frame of them arrived.
    Bytes nextBytes(size_t n, uint32_t device, int timeoutMs = kWaitMs,
                    std::vector<Clock::time_point>* times = nullptr)
    {
        Bytes out;
        Frame f;
        while (out.size() < n && client.read(f, timeoutMs) == RawClient::Got::Frame) {
            EXPECT_EQ(f.header.type, kDataMessage);
            client.ack(f.header.id);
            if (times)
                times->push_back(Clock::now());
            Bytes b = rawBytesOf(f.payload, device);
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    }

    // What the library's capture does before an exchange, and after it.
    void listenTo(uint32_t device)
    {
        ask(kCodeMousePortEnable, device, {0}, 0);
        ask(kCodeRawDataMode, device, u32s({1}), 0);
        ask(kCodeRawBlockSize, device, u32s({1}), 0);
        setMask(kPointerXY | kPointerRawByte);
    }

    void endListen(uint32_t device)
    {
        ask(kCodeMousePortEnable, device, {1}, 0);
        ask(kCodeRawDataMode, device, u32s({0}), 0);
        setMask(kPointerXY);
    }

    // The last `n` frames the daemon wrote, acks left out.
    std::vector<SentFrame> lastSent(size_t n)
    {
        std::vector<SentFrame> all = daemon.sentFrames();
        EXPECT_GE(all.size(), n);
        return std::vector<SentFrame>(all.end() - long(std::min(n, all.size())), all.end());
    }

    void setMask(uint32_t mask)
    {
        uint16_t id = nextId++;
        client.request(id, kCodeSetReadDataType, 0, u32s({mask}));
        EXPECT_EQ(client.expect(kDataAck).header.id, id);
        EXPECT_TRUE(daemon.waitUntil([&] { return daemon.lastTypeMask() == mask; }, kWaitMs));
    }

    Daemon daemon;
    RawClient client;
    uint16_t nextId = 1;
};

TEST_F(VexosimDaemon, HandshakeAnswersWithANodeNumberAndRecordsTheUpstreamId)
{
    EXPECT_NE(daemon.port(), 0);
    ASSERT_TRUE(client.connectTo(daemon.port()));
    ASSERT_TRUE(daemon.waitForConnections(1, kWaitMs));
    client.handshake();
    Frame init = client.expect(kDataInit);
    EXPECT_EQ(init.payload, bytesOf("1", 1));
    ASSERT_TRUE(daemon.waitForHandshakes(1, kWaitMs));
    EXPECT_EQ(daemon.handshakes()[0], bytesOf("vexo", 5));
    EXPECT_EQ(daemon.handshakeFrames()[0], (Bytes{0, 0, 0, 5, 0, 0, 0, 'v', 'e', 'x', 'o', 0}));
    EXPECT_TRUE(daemon.connected());
}

TEST_F(VexosimDaemon, AnswersAwaitedRequestsOnceInOrderAndNeverTheOthers)
{
    const uint32_t a = 0x1B2454, b = 0x1B24C0, c = 0x1B2400;
    daemon.queueReply(b, 0, {9, 9});
    daemon.setReply(c, 1, {'v', '1'});
    client.open(daemon.port());

    client.request(1, a);
    EXPECT_EQ(client.expect(kDataAck).header.id, 1);
    EXPECT_EQ(client.data().payload, defaultReply(1, a));

    // Not awaited: acknowledged, logged, never answered.
    uint16_t id = 2;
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
    EXPECT_EQ(client.data().payload, defaultReply(7, b, 4));  // cut to outLength
    ++id;
    client.request(id, c, 16);
    client.expect(kDataAck);
    EXPECT_EQ(client.data().payload, reply(1, {'v', '1'}));

    ASSERT_TRUE(daemon.waitForRequests(8, kWaitMs));
    std::vector<RequestLogEntry> log = daemon.requests();
    EXPECT_EQ(log[1].code, 0x1B2464u);
    EXPECT_EQ(log[1].inLength, 4u);
    EXPECT_EQ(log[1].data, (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(log[6].frameId, 7);
    EXPECT_EQ(daemon.lastTypeMask(), std::optional<uint32_t>(1));
}

// Per source one-shot before standing; the device's own replies before the
// code's; the default last.
TEST_F(VexosimDaemon, DeviceRepliesComeBeforeTheCodesAndOneShotBeforeStanding)
{
    const uint32_t code = 0x1B2494, other = 0x1B2490;
    daemon.setReply(code, 1, {'c'});
    daemon.queueReply(code, 1, {'q'});
    daemon.setDeviceReply(code, 2, 1, {'d'});
    daemon.queueDeviceReply(code, 2, 0, {'e'});
    daemon.queueDeviceReply(code, 2, 1, {'f'});
    client.open(daemon.port());

    EXPECT_EQ(ask(code, 2), reply(0, {'e'}));
    EXPECT_EQ(ask(code, 3), reply(1, {'q'}));  // another device: the code's one-shot
    EXPECT_EQ(ask(code, 2), reply(1, {'f'}));
    EXPECT_EQ(ask(code, 2), reply(1, {'d'}));
    EXPECT_EQ(ask(code, 3), reply(1, {'c'}));
    EXPECT_EQ(ask(other, 2), defaultReply(6, other));

    daemon.queueDeviceReply(code, 2, 1, {'g'});
    daemon.clearDeviceReply(code, 2);  // standing and queued alike
    EXPECT_EQ(ask(code, 2), reply(1, {'c'}));
    daemon.clearReply(code);
    EXPECT_EQ(ask(code, 2), defaultReply(8, code));
}

// A button query per (toolbar, button): each gets its own answer whatever
// the order they come in.
TEST_F(VexosimDaemon, DataRepliesMatchTheLongestPrefixBeforeDeviceAndCodeReplies)
{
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
    EXPECT_EQ(ask(code, 1, u32s({0, 9, 0})), reply(1, {'s'}));
    EXPECT_EQ(ask(code, 1, u32s({0, 9, 0})), reply(0, {}));
    EXPECT_EQ(ask(code, 1, u32s({0, 7, 0})), reply(1, {7}));
    EXPECT_EQ(ask(code, 2, u32s({0, 8, 0})), reply(1, {'t'}));
    // Too short for any prefix, another code, another first word.
    EXPECT_EQ(ask(code, 1, {0, 0}), reply(1, {'d'}));
    EXPECT_EQ(ask(code, 2, u32s({1, 7, 0})), reply(1, {'c'}));
    EXPECT_EQ(ask(0x1B2484, 1, u32s({0, 7, 0})), defaultReply(8, 0x1B2484));

    daemon.queueDataReply(code, u32s({0, 7}), 1, {'x'});
    daemon.clearDataReply(code, u32s({0, 7}));
    EXPECT_EQ(ask(code, 1, u32s({0, 7, 0})), reply(1, {'t'}));
}

TEST_F(VexosimDaemon, MacroRequestsCarryTheirTextOrMalformedInTheLog)
{
    client.open(daemon.port());
    ask(kCodeSendMacro, 1, encodeWidenedText("[USB val=C8 len=0][END]"));
    ask(kCodeSetCurrentDate, 0, {0xE9, 0, 0, 0, 0, 0, 0, 0});
    ask(kCodeSendMacroSync, 4, encodeWidenedText("d\xE9j\xE0"));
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

// The model answers its device's texts; the device's other texts and other
// devices' go to the reply tables.
TEST_F(VexosimDaemon, AZiruvodoModelAnswersItsDevicesTextsAndLeavesTheRest)
{
    daemon.attachController(2, ziruvodoSpec(1));
    daemon.setReply(kCodeSendMacroSync, 1, {'t'});
    client.open(daemon.port());

    EXPECT_EQ(ask(kCodeSendMacroSync, 2, encodeWidenedText(ziruvodoCommand(block('u', 'N'))), 0),
              reply(1, {}));
    Bytes poll = encodeWidenedText(kZiruvodoPoll);
    EXPECT_EQ(ask(kCodeSendMacroSync, 2, poll, 10), reply(1, kZero8));
    EXPECT_EQ(ask(kCodeSendMacroSync, 3, poll, 10), reply(1, {'t'}));
    EXPECT_EQ(ask(kCodeSendMacroSync, 2, encodeWidenedText("[USB other][END]"), 10), reply(1, {'t'}));
    EXPECT_EQ(ask(kCodeSendMacroSync, 2, poll, 10), reply(1, block('U', 'N', "ABC123")));

    std::vector<ControllerStep> steps = daemon.controllerSteps(2);
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].request, 1u);
    EXPECT_EQ(steps[2].request, 5u);
    EXPECT_EQ(daemon.controllerMemory(2), (Bytes{'A', 'B', 'C', '1', '2', '3'}));
    EXPECT_TRUE(daemon.controllerSteps(3).empty());

    daemon.detachController(2);
    EXPECT_EQ(ask(kCodeSendMacroSync, 2, poll, 10), reply(1, {'t'}));
    EXPECT_TRUE(daemon.controllerMemory(2).empty());
}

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
    ASSERT_EQ(daemon.requestCount(), 3u);
    EXPECT_EQ(daemon.requests()[1].disposition, Disposition::Repeat);
    EXPECT_EQ(daemon.requests()[2].disposition, Disposition::Taken);
}

TEST_F(VexosimDaemon, StreamsPointerRecordsOfTheMaskedTypesOnly)
{
    client.open(daemon.port());
    // Nothing is streamed before the client names the types it wants.
    EXPECT_EQ(daemon.sendPointerRecords({makeXY(1, 0, 1, 2)}), 0u);
    client.request(1, kCodeSetReadDataType, 0, {0x01, 0x80, 0x00, 0x40});
    client.expect(kDataAck);
    ASSERT_TRUE(daemon.waitUntil([&] { return daemon.lastTypeMask().has_value(); }, kWaitMs));

    std::vector<PointerRecord> recs{makeXY(1, 2, 10, 20), makeRawByte(1, 7),
                                    makeTouchState(3, 2, true), makeGesture(1, 0, 7, 4, 0)};
    EXPECT_EQ(daemon.sendPointerRecords(recs, 2), 3u);
    EXPECT_EQ(client.data().payload, encodePointerPayload({recs[0], recs[2]}));
    EXPECT_EQ(client.data().payload, encodePointerPayload({recs[3]}));
    EXPECT_TRUE(daemon.waitForOutgoingIdle(kWaitMs));
}

TEST_F(VexosimDaemon, OwnIdsNeverZeroNeverRepeatedAndKeptAcrossReconnection)
{
    client.open(daemon.port());
    client.request(1, kCodeSetReadDataType, 0, {0xFF, 0xFF, 0xFF, 0xFF});
    client.expect(kDataAck);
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

    daemon.sendPointerRecords({makeXY(1, 0, 4, 4)});
    client.open(daemon.port());
    Frame again = client.data();
    EXPECT_EQ(again.header.id, third.header.id);
    EXPECT_EQ(again.payload, third.payload);
    Frame next = client.data();
    EXPECT_NE(next.header.id, third.header.id);
    EXPECT_NE(next.header.id, 0);
    EXPECT_EQ(next.payload, encodePointerPayload({makeXY(1, 0, 4, 4)}));

    std::vector<SentFrame> sent = daemon.sentFrames();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_TRUE(sent[3].resend);
    EXPECT_EQ(sent[3].connection, 2);
}

TEST_F(VexosimDaemon, ASessionKeptPerConnectionLeavesNothingForTheNext)
{
    daemon.setKeepSessionAcrossConnections(false);
    client.open(daemon.port());
    client.request(1, kCodeSetReadDataType, 0, {1, 0, 0, 0});
    client.expect(kDataAck);
    daemon.injectFault(Fault::DelayReply, 0, 30000);
    client.request(2, 0x1B2454);
    client.expect(kDataAck);
    daemon.sendPointerRecords({makeXY(1, 0, 1, 1), makeXY(1, 0, 2, 2)});
    uint16_t unacked = client.expect(kDataMessage).header.id;
    client.close();
    ASSERT_TRUE(daemon.waitForDisconnect(kWaitMs));
    EXPECT_TRUE(daemon.outgoingIdle());

    client.open(daemon.port());
    daemon.sendPointerRecords({makeXY(1, 0, 3, 3)});
    Frame f = client.data();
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
    daemon.repeatNextOwnId();
    daemon.sendPointerRecords({makeXY(1, 0, 2, 2)});
    Frame same = client.data();
    EXPECT_EQ(same.header.id, id);
    EXPECT_EQ(same.payload, encodePointerPayload({makeXY(1, 0, 2, 2)}));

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
    EXPECT_EQ(client.data().payload, (Bytes{kReplyKind}));

    daemon.injectFault(Fault::LongReply, code, 5);
    client.request(4, code, 4);
    client.expect(kDataAck);
    EXPECT_EQ(client.data().payload.size(), 2u + 4 + 5);

    // The next answered request, not the never-answered one in between.
    daemon.injectFault(Fault::NoReply);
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
    client.request(10, code);
    daemon.injectFault(Fault::DropAck);
    client.request(11, code);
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
    EXPECT_EQ(client.data().payload, defaultReply(11, code));
    EXPECT_EQ(client.data().payload, defaultReply(12, code));

    daemon.injectFault(Fault::DelayAck, 0, 50);
    client.request(15, code);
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
    EXPECT_EQ(client.read(f), RawClient::Got::Closed);
    client.open(daemon.port());
    client.request(1, code);
    EXPECT_EQ(client.expect(kDataAck).header.id, 1);
    EXPECT_EQ(client.data().payload, defaultReply(2, code));
    std::vector<RequestLogEntry> both = daemon.requestsWithCode(code);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].disposition, Disposition::Lost);
    EXPECT_EQ(both[1].disposition, Disposition::Taken);
    EXPECT_EQ(both[0].frame, both[1].frame);
    EXPECT_EQ(both[1].connection, 2);

    // Dropped between ack and reply: the reply follows the next handshake.
    daemon.injectFault(Fault::DropAfterAck);
    client.request(2, code);
    EXPECT_EQ(client.expect(kDataAck).header.id, 2);
    EXPECT_EQ(client.read(f), RawClient::Got::Closed);
    client.open(daemon.port());
    EXPECT_EQ(client.data().payload, defaultReply(3, code));
    EXPECT_EQ(daemon.connectionCount(), 3);
}

TEST_F(VexosimDaemon, BrokenFramesAndTheListenerOnCommand)
{
    Frame f;
    client.open(daemon.port());
    ASSERT_TRUE(daemon.sendEmptyFrame());
    f = client.expect(kDataMessage);
    EXPECT_EQ(f.header.length, 0u);

    ASSERT_TRUE(daemon.sendHugeLength());
    EXPECT_EQ(client.read(f), RawClient::Got::TooLong);

    client.open(daemon.port());
    ASSERT_TRUE(daemon.sendHalfFrame());
    EXPECT_EQ(client.read(f, 100), RawClient::Got::Timeout);
    daemon.dropConnection();
    EXPECT_EQ(client.read(f), RawClient::Got::Closed);

    daemon.closeListener();
    EXPECT_FALSE(client.connectTo(daemon.port()));
    EXPECT_FALSE(daemon.sendEmptyFrame());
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
    client.request(1, 0x1B2404, 0, data);
    client.expect(kDataAck);
    EXPECT_EQ(client.data().payload, reply(1, {}));
    std::vector<SettingsBatch> batches = daemon.settingsBatches();
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].records.size(), 2u);
    EXPECT_EQ(batches[0].records[1].name, "Volume");
    EXPECT_EQ(batches[0].records[1].dwValue, 1u);

    client.sendBytes(encodeFrame(kDataKeepAlive, 0, {}));
    EXPECT_TRUE(daemon.waitForKeepAlives(1, kWaitMs));
}

TEST_F(VexosimDaemon, DeviceStateFollowsTheSwitchesThatSucceed)
{
    client.open(daemon.port());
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
    EXPECT_FALSE(daemon.deviceState(2).rawMode) << "per device";

    // Refused switches change nothing; short data are ignored.
    daemon.queueDeviceReply(kCodeRawDataMode, 1, 0);
    daemon.queueReply(kCodeRawBlockSize, 2);
    EXPECT_EQ(ask(kCodeRawDataMode, 1, u32s({0}), 0), reply(0, {}));
    EXPECT_EQ(ask(kCodeRawBlockSize, 1, u32s({1}), 0), reply(2, {}));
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

// Controller bytes reach the client only while it listens for them.
TEST_F(VexosimDaemon, ControllerBytesBecomeRecordsOnlyWhileTheDeviceListens)
{
    daemon.attachController(1, scriptSpec({{{0xCB}, "", {0x06}, {}, "CB"}}));
    client.open(daemon.port());
    struct Case {
        const char* name;
        uint32_t raw, block, mask;
        bool refuseRaw;
        const char* dropped;  // nullptr: delivered
    };
    const Case cases[] = {
        {"listening", 1, 1, kPointerRawByte | kPointerXY, false, nullptr},
        {"raw mode off", 0, 1, kPointerRawByte, false, "raw mode off"},
        {"raw mode refused", 1, 1, kPointerRawByte, true, "raw mode off"},
        {"block size 64", 1, 64, kPointerRawByte, false, "block size 64"},
        {"block size 0", 1, 0, kPointerRawByte, false, "block size 0"},
        {"no bit 8", 1, 1, kPointerXY, false, "type mask without 8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ask(kCodeRawDataMode, 1, u32s({0}), 0);
        if (c.refuseRaw)
            daemon.queueDeviceReply(kCodeRawDataMode, 1, 0);
        ask(kCodeRawDataMode, 1, u32s({c.raw}), 0);
        ask(kCodeRawBlockSize, 1, u32s({c.block}), 0);
        setMask(c.mask);
        Exchange x = exchange(kCodeSendData, 1, {0xCB});
        EXPECT_EQ(x.reply, reply(1, {}));
        EXPECT_EQ(x.before, c.dropped ? Bytes() : Bytes{0x06});
        ControllerStep last = daemon.controllerSteps(1).back();
        EXPECT_EQ(last.dropped, c.dropped != nullptr);
        EXPECT_EQ(last.dropReason, c.dropped ? c.dropped : "");
        EXPECT_TRUE(last.answered);
    }
    EXPECT_TRUE(daemon.waitForOutgoingIdle(kWaitMs));
    // Another device's bytes are not this model's.
    const Bytes otherDevice = defaultReply(daemon.requestCount() + 1, kCodeSendData, 0);
    EXPECT_EQ(exchange(kCodeSendData, 2, {0xCB}).reply, otherDevice);
}

TEST_F(VexosimDaemon, AnswersComeBeforeOrAfterTheReplyDelayedOrTrickled)
{
    ControllerSpec spec = scriptSpec({{{0xAA}, "", {1, 2, 3}, {}, "AA"}},
                                     {{"AA", 2, 1, FaultAction::Delay, 200, {}},
                                      {"AA", 3, 1, FaultAction::TrickleGap, 60, {}},
                                      {"AA", 4, 1, FaultAction::Order, 0, {}}});
    spec.order = AnswerOrder::AfterReply;
    daemon.attachController(1, spec);
    client.open(daemon.port());
    listenTo(1);

    Exchange x = exchange(kCodeSendData, 1, {0xAA});
    EXPECT_TRUE(x.before.empty());
    EXPECT_EQ(nextBytes(3, 1), (Bytes{1, 2, 3}));

    Clock::time_point sent = Clock::now();
    x = exchange(kCodeSendData, 1, {0xAA});
    EXPECT_TRUE(x.before.empty());
    EXPECT_EQ(nextBytes(3, 1), (Bytes{1, 2, 3}));
    EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(190));

    // The gaps as the daemon wrote the bytes: on a busy machine the
    // client's own reads can bunch them up.
    std::vector<Clock::time_point> times;
    x = exchange(kCodeSendData, 1, {0xAA});
    EXPECT_EQ(nextBytes(3, 1, kWaitMs, &times), (Bytes{1, 2, 3}));
    ASSERT_EQ(times.size(), 3u) << "one frame per byte";
    std::vector<SentFrame> trickled = lastSent(3);
    for (size_t k = 0; k < trickled.size(); ++k) {
        EXPECT_EQ(rawBytesOf(trickled[k].payload, 1), Bytes{uint8_t(k + 1)});
        if (k > 0) {
            EXPECT_GE(trickled[k].time - trickled[k - 1].time, std::chrono::milliseconds(60)) << k;
        }
    }

    x = exchange(kCodeSendData, 1, {0xAA});
    EXPECT_EQ(x.before, (Bytes{1, 2, 3}));
    EXPECT_TRUE(daemon.waitForOutgoingIdle(kWaitMs));
}

// Each trickled byte waits the gap after the one before it went out: a
// client that holds its ack past the later bytes' time does not get them
// back to back.
TEST_F(VexosimDaemon, TrickledBytesKeepTheirGapBehindASlowAck)
{
    const int gapMs = 60;
    ControllerSpec spec = scriptSpec({{{0xAA}, "", {1, 2, 3}, {}, "AA"}});
    spec.order = AnswerOrder::AfterReply;
    spec.trickleGapMs = gapMs;
    daemon.attachController(1, spec);
    client.open(daemon.port());
    listenTo(1);

    EXPECT_TRUE(exchange(kCodeSendData, 1, {0xAA}).before.empty());
    Frame first = client.expect(kDataMessage);
    EXPECT_EQ(rawBytesOf(first.payload, 1), Bytes{1});
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * gapMs));  // the slow client
    const Clock::time_point acked = Clock::now();
    client.ack(first.header.id);
    EXPECT_EQ(nextBytes(2, 1), (Bytes{2, 3}));
    std::vector<SentFrame> sent = lastSent(3);
    EXPECT_GE(sent[1].time, acked);
    EXPECT_GE(sent[2].time - sent[1].time, std::chrono::milliseconds(gapMs));
    EXPECT_TRUE(daemon.waitForOutgoingIdle(kWaitMs));
}

// As the library's serial EEPROM code sends it: each step its own capture,
// the command, then the closing one.
TEST_F(VexosimDaemon, ZytronicSerialRoundTripThroughTheDaemon)
{
    ControllerSpec spec = zytronicSpec(ControllerKind::ZytronicSerial);
    spec.faults = {{"D5", 2, 1, FaultAction::Nak, 0, {}}};
    daemon.attachController(1, spec);
    client.open(daemon.port());
    const Bytes data{0x10, 0x20, 0x30, 0x40, 0x50};
    auto step = [&](const std::vector<Bytes>& requests) {
        listenTo(1);
        Bytes got;
        for (const Bytes& r : requests) {
            Exchange x = exchange(kCodeSendData, 1, r);
            EXPECT_EQ(x.reply, reply(1, {}));
            got.insert(got.end(), x.before.begin(), x.before.end());
        }
        endListen(1);
        return got;
    };
    auto write = [&] {
        return step({{0xD5, 0x05, 0x00}, data, {0xF0}});
    };
    EXPECT_EQ(step({{0xCB}}), (Bytes{0x06}));
    EXPECT_EQ(step({{0xC8}}), (Bytes{0x06}));
    EXPECT_EQ(write(), (Bytes{0x06}));
    Bytes memory = daemon.controllerMemory(1);
    ASSERT_EQ(memory.size(), 256u);
    EXPECT_EQ(Bytes(memory.begin(), memory.begin() + 6), (Bytes{0x10, 0x20, 0x30, 0x40, 0x50, 0xFF}));
    EXPECT_EQ(write(), (Bytes{0x15}));
    Bytes read = step({{0xD6, 0x05, 0x00}});
    ASSERT_EQ(read.size(), 5u + 8);
    EXPECT_EQ(Bytes(read.begin() + 5, read.begin() + 10), data);
    EXPECT_EQ(step({{0xC9}}), (Bytes{0x06}));

    // Bytes sent outside a capture are dropped, not kept for the next one.
    EXPECT_TRUE(exchange(kCodeSendData, 1, {0xCB}).before.empty());
    EXPECT_TRUE(daemon.controllerSteps(1).back().dropped);
    listenTo(1);
    EXPECT_TRUE(nextBytes(1, 1, 100).empty());
    EXPECT_FALSE(daemon.deviceState(1).mousePort);
    endListen(1);
    EXPECT_TRUE(daemon.deviceState(1).mousePort);

    std::vector<std::string> texts;
    for (const ControllerStep& s : daemon.controllerSteps(1))
        if (!s.step.empty())
            texts.push_back(s.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"CB", "C8", "D5 05 00", "D5 05 00", "D6 05 00", "C9", "CB"}));
}

TEST_F(VexosimDaemon, ZytronicUsbRoundTripThroughTheDaemon)
{
    ControllerSpec spec = zytronicSpec(ControllerKind::ZytronicUsb);
    spec.faults = {{"usb D6", 2, 1, FaultAction::ShortBy, 3, {}}};
    daemon.attachController(1, spec);
    client.open(daemon.port());
    ask(kCodeRawDataMode, 1, u32s({1}), 0);
    ask(kCodeRawBlockSize, 1, u32s({1}), 0);
    EXPECT_EQ(exchangeText(kCodeSendMacroSync, 1,
                           "[USB type=VENDOR_DEVICE req=00 val=D5 len=03] 0A 0B 0C[END]")
                  .reply,
              reply(1, {}));
    EXPECT_EQ(exchangeText(kCodeSendMacroSync, 1, "[USB type=VENDOR_DEVICE req=01 val=D5 len=01] 0D[END]")
                  .reply,
              reply(1, {}));
    exchangeText(kCodeSendMacro, 1, "[USB type=VENDOR_DEVICE req=10 val=D5][END]");
    ask(kCodeRawDataMode, 1, u32s({0}), 0);
    Bytes memory = daemon.controllerMemory(1);
    EXPECT_EQ(Bytes(memory.begin(), memory.begin() + 4), (Bytes{0x0A, 0x0B, 0x0C, 0xFF}));
    EXPECT_EQ(memory[64], 0x0D);

    exchangeText(kCodeSendMacro, 1, "[USB type=VENDOR_DEVICE val=C8 len=0][END]");
    listenTo(1);
    const std::string read = "[USB type=VENDOR_DEVICE val=D6 len=2]03 00[END]";
    Exchange x = exchangeText(kCodeSendMacro, 1, read);
    EXPECT_EQ(x.before, (Bytes{0x06, 0xD6, 0x03, 0x00, 0x0A, 0x0B, 0x0C}));
    EXPECT_EQ(x.reply, reply(1, {}));
    EXPECT_EQ(exchangeText(kCodeSendMacro, 1, read).before, (Bytes{0x06, 0xD6, 0x03, 0x00}));
    endListen(1);
    EXPECT_TRUE(daemon.waitForOutgoingIdle(kWaitMs));
}

// The ZXY100 serial exchange as the library runs it: raw mode on, the frame
// one byte per request, the packets back as records before or after the
// last byte's reply.
TEST_F(VexosimDaemon, Zxy100SerialRoundTripThroughTheDaemon)
{
    client.open(daemon.port());
    const Bytes chunk = pattern(32, 13, 5);
    for (AnswerOrder order : {AnswerOrder::BeforeReply, AnswerOrder::AfterReply}) {
        SCOPED_TRACE(order == AnswerOrder::BeforeReply ? "before" : "after");
        ControllerSpec spec = modelSpec(ControllerKind::Zxy100Serial);
        spec.order = order;
        daemon.attachController(1, spec);
        listenTo(1);
        auto send = [&](const Bytes& frame, size_t expected) {
            Bytes got;
            for (uint8_t b : frame) {
                Exchange x = exchange(kCodeSendData, 1, {b});
                EXPECT_EQ(x.reply, reply(1, {}));
                got.insert(got.end(), x.before.begin(), x.before.end());
            }
            if (order == AnswerOrder::AfterReply) {
                EXPECT_TRUE(got.empty());
                got = nextBytes(expected, 1);
            }
            return got;
        };
        EXPECT_EQ(send(zxyChunk(1, chunk), 8), kZxyAck43);
        EXPECT_EQ(slice(daemon.controllerMemory(1), 32, 32), chunk);
        Bytes expected = zxyReadPackets(slice(daemon.controllerMemory(1), 0, 40));
        EXPECT_EQ(send(zxyReadCommand(40), expected.size()), expected);
        endListen(1);
        EXPECT_TRUE(daemon.waitForOutgoingIdle(kWaitMs));
    }
}

// HID: the answers are the reply data of the fetch texts, no records.
TEST_F(VexosimDaemon, Zxy100HidRoundTripThroughTheDaemon)
{
    daemon.attachController(2, modelSpec(ControllerKind::Zxy100Hid, {},
                                         {{"hid fetch", 2, 1, FaultAction::Status0, 0, {}}}));
    client.open(daemon.port());
    const Bytes chunk = pattern(32, 3, 1);
    Bytes save = zxyChunk(0, chunk);
    save = zxy(0x43, Bytes(save.begin() + 4, save.end() - 3), 0x6A);
    EXPECT_EQ(exchangeText(kCodeSendMacroSync, 2, zxyReportText(save)).reply, reply(1, {}));
    EXPECT_EQ(exchangeText(kCodeSendMacroSync, 2, kZxyFetch, 64).reply, reply(1, padded64(kZxyAck43)));
    EXPECT_EQ(slice(daemon.controllerMemory(2), 0, 32), chunk);

    Exchange x = exchangeText(kCodeSendMacroSync, 2, zxyCommandReport(zxyReadCommand(32)));
    EXPECT_TRUE(x.before.empty());
    EXPECT_EQ(x.reply, reply(1, {}));
    EXPECT_EQ(exchangeText(kCodeSendMacroSync, 2, kZxyFetch, 64).reply.at(1), 0) << "status 0";
    EXPECT_EQ(exchangeText(kCodeSendMacroSync, 2, kZxyFetch, 64).reply, reply(1, {})) << "none queued";
    std::vector<ControllerStep> steps = daemon.controllerSteps(2);
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[3].fault, "status-0");
    EXPECT_EQ(steps[3].answer, padded64(zxyReadPackets(chunk)));
}

TEST_F(VexosimDaemon, TsharcAndAr1xxxRoundTripsThroughTheDaemon)
{
    daemon.attachController(3, modelSpec(ControllerKind::Tsharc));
    daemon.attachController(4, modelSpec(ControllerKind::Ar1xxx));
    client.open(daemon.port());

    // TSHARC: every byte a report, every answer the reply of a fetch.
    ask(kCodeMousePortEnable, 3, {0}, 0);
    std::string answers;
    auto command = [&](const Bytes& bytes) {
        for (uint8_t b : bytes) {
            EXPECT_EQ(exchangeText(kCodeSendMacroSync, 3, tsharcByte(b)).reply, reply(1, {}));
            Bytes r = exchangeText(kCodeSendMacroSync, 3, kTsharcFetch, 1).reply;
            answers += hexBytes(r.data() + 2, r.size() - 2) + " ";
        }
    };
    command({0x01, 0xFA, 0x71, 0x5A, 0x0D});
    command({0x01, 0xF9, 0x71, 0x0D});
    EXPECT_EQ(answers, "06 06 06 06 06 06 06 06 5a ");
    EXPECT_EQ(daemon.controllerMemory(3)[0x71], 0x5A);
    ask(kCodeMousePortEnable, 3, {1}, 0);

    // AR1xxx: each step its own capture.
    const Bytes data = pattern(8, 9, 2);
    auto step = [&](const Bytes& request) {
        listenTo(4);
        Exchange x = exchange(kCodeSendData, 4, request);
        EXPECT_EQ(x.reply, reply(1, {}));
        endListen(4);
        return x.before;
    };
    Bytes write{0x55, 0x0C, 0x29, 0x00, 0x88, 0x08};
    write.insert(write.end(), data.begin(), data.end());
    Bytes readBack{0x55, 0x0A, 0x00, 0x28};
    readBack.insert(readBack.end(), data.begin(), data.end());
    for (const Bytes& command : {write, Bytes{0x55, 0x04, 0x28, 0x00, 0x88, 0x08}}) {
        EXPECT_EQ(step({0x55, 0x01, 0x13}), (Bytes{0x55, 0x02, 0x00, 0x13}));
        const Bytes expected = command == write ? Bytes{0x55, 0x02, 0x00, 0x29} : readBack;
        EXPECT_EQ(step(command), expected);
        EXPECT_EQ(step({0x55, 0x01, 0x12}), (Bytes{0x55, 0x02, 0x00, 0x12}));
    }
    EXPECT_EQ(slice(daemon.controllerMemory(4), 0x88, 8), data);
    EXPECT_TRUE(daemon.waitForOutgoingIdle(kWaitMs));
}

// TRS on both roads and DataModul: raw mode and a callback, no mouse-port
// switch; the answers come as records.
TEST_F(VexosimDaemon, TrsAndDataModulRoundTripsThroughTheDaemon)
{
    daemon.attachController(5, modelSpec(ControllerKind::Trs));
    daemon.attachController(6, modelSpec(ControllerKind::DataModul));
    client.open(daemon.port());
    for (uint32_t device : {5u, 6u}) {
        ask(kCodeRawDataMode, device, u32s({1}), 0);
        ask(kCodeRawBlockSize, device, u32s({1}), 0);
    }
    setMask(kPointerXY | kPointerRawByte);
    const Bytes write{0x0A, 0x05, 0x57, 0x10, 0x00, 0x34, 0x12};
    EXPECT_EQ(exchange(kCodeSendData, 5, write).before, (Bytes{0x06, 0x77, 0x10, 0x00, 0x34, 0x12, 0x00}));
    Exchange x = exchangeText(kCodeSendMacroSync, 5, classDevice({0x0A, 0x03, 0x52, 0x10, 0x00}));
    EXPECT_EQ(x.before, (Bytes{0x06, 0x72, 0x10, 0x00, 0x34, 0x12}));
    EXPECT_EQ(x.reply, reply(1, {}));
    EXPECT_TRUE(exchangeText(kCodeSendMacroSync, 5, classDevice({0x0A, 0x05, 0x57, 0x04, 0x01, 0x00, 0x00}))
                    .before.empty());

    EXPECT_EQ(exchangeText(kCodeSendMacroSync, 6, classDevice({0x0A, 0x04, 0x7A, 0x01, 0xAB, 0xCD})).before,
              (Bytes{0x0A, 0x04, 0x7B, 0x01}));
    EXPECT_EQ(exchangeText(kCodeSendMacroSync, 6, classDevice({0x0A, 0x02, 0x78, 0x01}, 6)).before,
              (Bytes{0x0A, 0x04, 0x78, 0x01, 0xAB, 0xCD}));
    EXPECT_EQ(slice(daemon.controllerMemory(6), 514, 2), (Bytes{0xAB, 0xCD}));
    EXPECT_EQ(slice(daemon.controllerMemory(5), 0x208, 2), (Bytes{0x00, 0x00}));
    for (uint32_t device : {5u, 6u})
        ask(kCodeRawDataMode, device, u32s({0}), 0);
    EXPECT_TRUE(daemon.waitForOutgoingIdle(kWaitMs));
}

TEST(VexosimScenario, TouchSessionPressesDrawsAndLiftsEveryStylus)
{
    TouchSessionOptions o;
    o.styli = 7;
    o.exitAtEnd = true;
    auto frames = touchSessionFrames(o);
    ASSERT_FALSE(frames.empty());
    std::map<int, bool> down;
    int gestures = 0, moves = 0;
    for (const auto& fr : frames)
        for (const PointerRecord& r : fr) {
            if (r.type() == kPointerTouchState) {
                EXPECT_NE(down[r.stylus()], r.bytes[4] != 0);
                down[r.stylus()] = r.bytes[4] != 0;
            } else if (r.type() == kPointerXY) {
                EXPECT_LE(readU32(r.bytes + 12), 65535u);
                EXPECT_LE(readU32(r.bytes + 16), 65535u);
                moves += down[r.stylus()];
            } else if (r.type() == kPointerGesture) {
                ++gestures;
            }
            EXPECT_LT(r.stylus(), 7);
        }
    EXPECT_EQ(down.size(), 7u);
    for (auto& [stylus, isDown] : down)
        EXPECT_FALSE(isDown) << stylus;
    EXPECT_GT(moves, 7 * 10);
    EXPECT_GE(gestures, o.gestures);
    EXPECT_EQ(frames.back().back().type(), kPointerExitRequest);
}

// ---------------------------------------------------------------- the program

#ifdef VEXOSIM_PROGRAM
// A child's start and end under a sanitizer on a loaded machine take
// seconds; the bound only keeps a hung child from hanging the test.
constexpr int kProgramWaitMs = 30000;

// The vexosim program in a child process, its standard output on a pipe.
class Program {
public:
    explicit Program(std::vector<std::string> args)
    {
        int p[2];
        if (pipe(p) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(p[1], 1);
            ::close(p[0]);
            ::close(p[1]);
            std::vector<char*> argv{const_cast<char*>(VEXOSIM_PROGRAM)};
            for (std::string& a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(VEXOSIM_PROGRAM, argv.data());
            _exit(127);
        }
        ::close(p[1]);
        out_ = p[0];
    }

    ~Program()
    {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            ::close(out_);
    }

    // Reads output until it holds `needle`, within the bound.
    bool readUntil(const std::string& needle, int timeoutMs)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (text.find(needle) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()).count();
            pollfd p{out_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, int(left)) <= 0)
                return false;
            char buf[4096];
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0)
                return false;
            text.append(buf, size_t(n));
        }
        return true;
    }

    // Exit status, or -1 when the child has not ended within the bound. The
    // output it wrote before it ended is all in `text` then: a child that
    // ends while this waits elsewhere leaves its last lines in the pipe.
    int waitExit(int timeoutMs)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                readUntil("\x01", kProgramWaitMs);  // to the end of the output
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            readUntil("\x01", 20);  // drains output while waiting
        }
        return -1;
    }

    uint16_t port()
    {
        const std::string key = "listening on 127.0.0.1:";
        if (!readUntil("\n", kProgramWaitMs) || !readUntil(key, kProgramWaitMs))
            return 0;
        return uint16_t(std::atoi(text.c_str() + text.find(key) + key.size()));
    }

    std::string text;

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
};

TEST(VexosimProgram, PlaysTheTouchSessionEndsWithTheExitRecordAndStops)
{
    Program prog({"--port", "0", "--scenario", "touch-session", "--exit-after", "--styli", "3",
                  "--start-delay", "0", "--interval", "0", "--duration", "30"});
    uint16_t port = prog.port();
    ASSERT_NE(port, 0) << prog.text;

    RawClient client;
    client.open(port);
    client.request(1, kCodeSetReadDataType, 0, {0x01, 0x82, 0x00, 0x40});
    client.expect(kDataAck);
    std::set<int> styli;
    bool exitSeen = false;
    size_t records = 0;
    while (!exitSeen) {
        Frame f = client.data();
        ASSERT_FALSE(f.payload.empty());
        ASSERT_EQ(f.payload[0], kPointerKind);
        ASSERT_EQ((f.payload.size() - 1) % kPointerRecordSize, 0u);
        for (size_t at = 1; at < f.payload.size(); at += kPointerRecordSize) {
            PointerRecord r;
            std::memcpy(r.bytes, &f.payload[at], kPointerRecordSize);
            styli.insert(r.stylus());
            exitSeen = r.type() == kPointerExitRequest;
            ++records;
        }
        ASSERT_LT(records, 100000u);
    }
    EXPECT_EQ(styli, (std::set<int>{0, 1, 2}));
    client.close();
    EXPECT_EQ(prog.waitExit(kProgramWaitMs), 0);
    EXPECT_NE(prog.text.find("code 0x1B2464"), std::string::npos) << prog.text;
}

TEST(VexosimProgram, RefusesUnknownOptions)
{
    Program prog({"--no-such-option"});
    EXPECT_EQ(prog.waitExit(kProgramWaitMs), 1);
}
#endif

}  // namespace
