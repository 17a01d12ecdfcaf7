// The stand-in's EEPROM controller models, ZXY100 on serial and HID,
// TSHARC, AR1xxx, TRS and DataModul: driven directly, and their round trips
// through the daemon as the library runs them.
#include "vexosim_client.h"
#include "vexosim_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace vexosim;
using namespace vexosimtest;

namespace {

// A ZXY100 frame built with the stand-in's CRC: 02 L type command payload
// crc-lo crc-hi 03.
Bytes zxy(uint8_t command, const Bytes& payload = {}, uint8_t type = 0x66)
{
    // The length byte counts every byte after itself: type, command, payload, the two CRC bytes
    // and the end byte. A read command with its two count bytes therefore gets 7 and is 9 bytes
    // long.
    Bytes f{0x02, uint8_t(payload.size() + 5), type, command};
    f.insert(f.end(), payload.begin(), payload.end());
    // The CRC covers the length byte through the last payload byte. The start byte 02 is left out.
    uint16_t crc = crc16Xmodem(f.data() + 1, f.size() - 1);
    // The CRC goes low byte first, then the high byte, then the end byte; for zxyReadCommand(100)
    // that is 1C 1F 03, as the first test pins.
    f.insert(f.end(), {uint8_t(crc), uint8_t(crc >> 8), 0x03});
    return f;
}

// The reply packets of a ZXY100 read of `data`, joined.
Bytes zxyReadPackets(const Bytes& data)
{
    Bytes out;
    size_t at = 0;
    // A do-while, so that a read of zero bytes still yields one packet: no data, 8 bytes long.
    do {
        // Each packet carries at most 32 data bytes and the last takes what is left, so 100 bytes
        // split 32, 32, 32, 4.
        size_t n = std::min<size_t>(32, data.size() - at);
        // Each packet is an acknowledgement (command 06) whose payload starts with the read
        // command 44, making it 8 + n bytes.
        Bytes body{0x44};
        body.insert(body.end(), data.begin() + long(at), data.begin() + long(at + n));
        Bytes p = zxy(0x06, body);
        out.insert(out.end(), p.begin(), p.end());
        at += n;
    } while (at < data.size());
    return out;
}

// Read command 44 with the byte count as 16 bits, low byte first.
Bytes zxyReadCommand(uint16_t n) { return zxy(0x44, {uint8_t(n), uint8_t(n >> 8)}); }

// Chunk write 43: the chunk index, then the data. The tests show chunk k landing at memory offset
// 32 * k, e.g. chunk 2 at 64..95. The data length is not checked here, so callers can build frames
// the model must refuse.
Bytes zxyChunk(uint8_t k, const Bytes& data32)
{
    Bytes payload{k};
    payload.insert(payload.end(), data32.begin(), data32.end());
    return zxy(0x43, payload);
}

// Fixed packets the model is expected to send: the NAK (command 15, no payload) and the
// acknowledgements of a chunk write and of the equalisation. The first test checks the first two
// against zxy().
const Bytes kZxyNak{0x02, 0x05, 0x66, 0x15, 0xE8, 0x08, 0x03};
const Bytes kZxyAck43{0x02, 0x06, 0x66, 0x06, 0x43, 0x53, 0xDC, 0x03};
const Bytes kZxyAck3E{0x02, 0x06, 0x66, 0x06, 0x3E, 0x69, 0x73, 0x03};

// Byte i is i * mul + add, truncated to 8 bits. With an odd mul all bytes of pattern(256) differ,
// so a read from a wrong offset cannot match by chance.
Bytes pattern(size_t n, unsigned mul = 7, unsigned add = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * mul + add);
    return b;
}

// No bounds check: at + n must not exceed b.size().
Bytes slice(const Bytes& b, size_t at, size_t n) { return Bytes(b.begin() + long(at), b.begin() + long(at + n)); }

// Only kind, memory and faults are set. An empty memory lets each kind use its own size, as the
// later tests show: 256 bytes for TSHARC and AR1xxx, 128 KiB for TRS, 1022 for DataModul.
ControllerSpec modelSpec(ControllerKind kind, Bytes memory = {}, std::vector<FaultRule> faults = {})
{
    ControllerSpec setup;
    setup.kind = kind;
    setup.memory = std::move(memory);
    setup.faults = std::move(faults);
    return setup;
}

// Sends a frame one byte per request, as the library's serial ZXY100 code
// does; the answers of all the requests, joined.
Bytes bytewise(Model& m, const Bytes& frame)
{
    Bytes out;
    // Each single-byte request must be claimed, even when it brings no answer; the model puts
    // frames split across requests back together.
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
    // Steps with an empty name are skipped, so only named steps count; the tests index these lists
    // by position.
    for (const ControllerStep& s : c.steps())
        if (!s.step.empty())
            names.push_back(s.step);
    return names;
}

TEST(VexosimZxy100, CrcAndFramesAreTheFixedOnes)
{
    // An empty input gives 0, and two known strings pin the CRC, so the frame constants below are
    // checked against it.
    EXPECT_EQ(crc16Xmodem(nullptr, 0), 0);
    EXPECT_EQ(crc16Xmodem(reinterpret_cast<const uint8_t*>("123456789"), 9), 0x31C3);
    EXPECT_EQ(crc16Xmodem(reinterpret_cast<const uint8_t*>("abc"), 3), 0x9DD6);
    // Frames are checked byte for byte: start 02, length, type 66, command, payload, CRC low and
    // high, end 03.
    EXPECT_EQ(zxyReadCommand(100), (Bytes{0x02, 0x07, 0x66, 0x44, 0x64, 0x00, 0x1C, 0x1F, 0x03}));
    EXPECT_EQ(zxyReadCommand(126), (Bytes{0x02, 0x07, 0x66, 0x44, 0x7E, 0x00, 0xA4, 0xF3, 0x03}));
    EXPECT_EQ(zxy(0x3E, {0x00}), (Bytes{0x02, 0x06, 0x66, 0x3E, 0x00, 0xC8, 0x28, 0x03}));
    EXPECT_EQ(zxy(0x15), kZxyNak);
    EXPECT_EQ(zxy(0x06, {0x43}), kZxyAck43);
}

TEST(VexosimZxy100, SerialReassemblesFramesAndAnswersReadsInPackets)
{
    // 256 distinct bytes, so every read can be compared with its exact slice.
    const Bytes memory = pattern(256);
    Model m(modelSpec(ControllerKind::Zxy100Serial, memory));
    // One byte per request: only the end byte brings the answer.
    Bytes frame = zxyReadCommand(100);
    // Every byte but the last is claimed with no answer; the frame is complete only with its end
    // byte.
    for (size_t i = 0; i + 1 < frame.size(); ++i)
        EXPECT_TRUE(answered(m.bytes({frame[i]})).empty());
    ControllerResult res = m.bytes({frame.back()});
    ASSERT_EQ(res.answers.size(), 1u) << "the packets go out as one answer";
    EXPECT_EQ(res.answers[0].bytes, zxyReadPackets(slice(memory, 0, 100)));
    // 100 bytes go out as three full packets of 40 bytes (8 + 32) and one of 12 (8 + 4): 132 in
    // all.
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
    // Chunk 2 covers bytes 64..95; the neighbours at 63 and 96 show that nothing outside it
    // changed.
    EXPECT_EQ(bytewise(m, zxyChunk(2, chunk)), kZxyAck43);
    EXPECT_EQ(slice(m->memory(), 64, 32), chunk);
    EXPECT_EQ(m->memory()[63], memory[63]);
    EXPECT_EQ(m->memory()[96], memory[96]);
    // Two stray bytes come ahead of the start byte, and the whole equalisation frame is in the
    // same request; still exactly one acknowledgement comes back.
    Bytes noisy{0x00, 0xFF};
    Bytes equalise = zxy(0x3E, {0x00});
    noisy.insert(noisy.end(), equalise.begin(), equalise.end());
    EXPECT_EQ(answered(m.bytes(noisy)), kZxyAck3E);

    // Refused with the NAK packet; a command it does not know goes unanswered.
    Bytes badCrc = zxyReadCommand(4);
    // Index 6 is the CRC low byte of this 9-byte frame (02 07 66 44 04 00 crc crc 03); flipping
    // its lowest bit spoils the check.
    badCrc[6] ^= 1;
    Bytes badEnd = zxyReadCommand(4);
    // Any end byte other than 03 spoils the frame.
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
    // All cases run on the same model, so each refused frame must leave the reassembly ready for
    // the next. In "chunk of 31 bytes", the first of the 32 payload bytes is taken as the index,
    // leaving 31 data bytes. Index 8 means offset 256, one past the 256-byte memory, and 257 is
    // one more than a read may ask for.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bytewise(m, c.sent), c.answer);
    }
    EXPECT_EQ(bytewise(m, zxyReadCommand(2)), zxyReadPackets(slice(memory, 0, 2))) << "back in step";
    // Only bytes 0..63 are compared, because chunk 2 rightly changed 64..95. The refused 31-byte
    // chunk, whose index byte is pattern(32)[0] = 1, would have landed at 32..63.
    EXPECT_EQ(slice(m->memory(), 0, 64), slice(memory, 0, 64)) << "nothing refused was stored";

    std::vector<std::string> names = stepNames(*m);
    // 20 named steps: seven reads, the chunk, the equalisation, the ten cases and the final read.
    // The stray bytes 00 FF add no named step. A refused frame is named "bad frame" and an unknown
    // command by its hex, as 63 at index 9 + 8 = 17.
    ASSERT_EQ(names.size(), 20u);
    EXPECT_EQ(names[0], "44");
    EXPECT_EQ(names[7], "43");
    EXPECT_EQ(names[8], "3E");
    EXPECT_EQ(names[9], "bad frame");
    EXPECT_EQ(names[17], "63");
    // A step's text is the command and its payload in hex: 44, then 100 as 64 00.
    EXPECT_EQ(m->steps()[0].text, "44 64 00");
}

TEST(VexosimZxy100, FaultRulesShapeTheJoinedPackets)
{
    const Bytes memory = pattern(64);
    const Bytes plain = zxyReadPackets(slice(memory, 0, 40));  // packets of 40 and 16 bytes
    // A copy of the plain answer with one byte replaced.
    auto with = [&](size_t at, uint8_t v) {
        Bytes b = plain;
        b[at] = v;
        return b;
    };
    // FlakyRead with param 0x0F is expected to flip the low four bits of each data byte. The
    // packets keep valid CRCs, since zxyReadPackets computes them afresh.
    Bytes flaky = slice(memory, 0, 40);
    for (uint8_t& b : flaky)
        b ^= 0x0F;
    Bytes inserted = plain;
    // AA BB go between the two packets, at offset 40.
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
    // Offsets in the plain answer: 3 is the first packet's command byte 06; 37 is its CRC low
    // byte, after 5 header and 32 data bytes; 41 is the second packet's length byte. Each rule
    // names step 44 and fires on its first occurrence, once.
    for (const auto& c : cases) {
        SCOPED_TRACE(faultActionName(c.rule.action) + std::string(" ") + std::to_string(c.rule.param));
        // A new model per case, so each rule meets its first read; the second read shows the rule
        // is spent.
        Model m(modelSpec(ControllerKind::Zxy100Serial, memory, {c.rule}));
        EXPECT_EQ(bytewise(m, zxyReadCommand(40)), c.answer);
        EXPECT_EQ(bytewise(m, zxyReadCommand(40)), plain) << "the next one is plain";
        // No fault changes the memory.
        EXPECT_EQ(m->memory(), memory);
    }

    // Five NAKs, then the acknowledgement; a NAK'd chunk is not stored.
    Model m(modelSpec(ControllerKind::Zxy100Serial, memory,
                      {{"3E", 1, 5, FaultAction::Nak, 0, {}}, {"43", 1, 1, FaultAction::Nak, 0, {}}}));
    // The 3E rule fires on five occurrences from the first, so the sixth equalisation is
    // acknowledged.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(bytewise(m, zxy(0x3E, {0})), kZxyNak);
    EXPECT_EQ(bytewise(m, zxy(0x3E, {0})), kZxyAck3E);
    // The NAK'd chunk leaves memory as it was. The repeat is stored, with chunk 0 covering bytes
    // 0..31.
    EXPECT_EQ(bytewise(m, zxyChunk(0, Bytes(32, 0x11))), kZxyNak);
    EXPECT_EQ(m->memory(), memory);
    EXPECT_EQ(bytewise(m, zxyChunk(0, Bytes(32, 0x11))), kZxyAck43);
    EXPECT_EQ(m->memory()[31], 0x11);
}

// The library's HID texts: a 64-byte report out, and the fetch of one back.
std::string zxyReportText(const Bytes& report)
{
    // A header, then the report as 64 hex bytes each followed by a blank, with missing bytes
    // written as 00. The 73 header characters + 192 + 5 for [END] make the 270 the HID test
    // checks.
    std::string t = "[HEX][USB type=CLASS_INTERFACE flags=0 bits=0 req=9 val=305 idx=0 len=40]";
    // Three characters and the terminator fit the four bytes.
    char hex[4];
    for (size_t i = 0; i < 64; ++i) {
        std::snprintf(hex, sizeof hex, "%2.2X ", i < report.size() ? report[i] : 0);
        t += hex;
    }
    return t + "[END]";
}

// The fetch has flags=1 and req=1 and carries no data.
const std::string kZxyFetch =
    "[HEX][USB type=CLASS_INTERFACE flags=1 bits=0 req=1 val=305 idx=0 len=40][END]";

std::string zxyCommandReport(const Bytes& frame)
{
    // Command reports put 05 ahead of the frame; the save report below starts with the frame
    // itself.
    Bytes report{0x05};
    report.insert(report.end(), frame.begin(), frame.end());
    return zxyReportText(report);
}

Bytes padded64(Bytes b)
{
    // Pads with zeros to 64 bytes; anything longer stays as it is.
    b.resize(std::max<size_t>(b.size(), 64), 0);
    return b;
}

TEST(VexosimZxy100, HidReportsQueueOneReplyReportPerFetch)
{
    const Bytes memory = pattern(256);
    // Three rules: the first "hid 3E" answers status 0, the seventh fetch answers status 0, and
    // the third "hid 44" spoils a checksum. The steps below count toward these.
    Model m(modelSpec(ControllerKind::Zxy100Hid, memory,
                      {{"hid 3E", 1, 1, FaultAction::Status0, 0, {}},
                       {"hid fetch", 7, 1, FaultAction::Status0, 0, {}},
                       {"hid 44", 3, 1, FaultAction::BadChecksum, 0, {}}}));
    EXPECT_EQ(zxyCommandReport(zxyReadCommand(100)).size(), 270u);
    ControllerResult res = m.text(zxyCommandReport(zxyReadCommand(100)));
    ASSERT_TRUE(res.claimed);
    // A command report only queues its answer: status 1, and nothing comes back until a fetch.
    EXPECT_EQ(res.status, 1);
    EXPECT_TRUE(res.replyData.empty());
    EXPECT_TRUE(res.answers.empty());
    Bytes data;
    // 100 bytes come back over four fetches, one packet per report, with 32, 32, 32, then 4 data
    // bytes.
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        Bytes report = m.text(kZxyFetch).replyData;
        ASSERT_EQ(report.size(), 64u);
        size_t n = k < 3 ? 32 : 4;
        // The length byte is n + 6 for n data bytes plus the echoed 44; for the last packet n = 4
        // and L = 10.
        EXPECT_EQ(slice(report, 0, 5), (Bytes{0x02, uint8_t(n + 6), 0x66, 0x06, 0x44}));
        data.insert(data.end(), report.begin() + 5, report.begin() + 5 + long(n));
        // The end byte sits at 7 + n, after 5 header bytes, n data bytes and 2 CRC bytes. For n =
        // 4 it is at index 11, with zero padding from 12.
        EXPECT_EQ(report[n + 7], 0x03);
        EXPECT_EQ(report[n + 8], 0x00) << "zero-padded";
    }
    EXPECT_EQ(data, slice(memory, 0, 100));
    // The fifth fetch finds the queue empty: claimed, with no data.
    res = m.text(kZxyFetch);
    EXPECT_TRUE(res.claimed);
    EXPECT_TRUE(res.replyData.empty()) << "none queued";

    // A new report empties the queue first; its status fault leaves the rest.
    m.text(zxyCommandReport(zxyReadCommand(64)));
    EXPECT_EQ(m.text(zxyCommandReport(zxy(0x3E, {0}))).status, 0);
    // The sixth fetch gets the 3E acknowledgement, although the report itself answered status 0.
    EXPECT_EQ(m.text(kZxyFetch).replyData, padded64(kZxyAck3E));
    ControllerResult fetched = m.text(kZxyFetch);
    EXPECT_EQ(fetched.status, 0) << "the 7th fetch";
    EXPECT_TRUE(fetched.replyData.empty());

    // The save report: the frame from byte 0, type 6A.
    const Bytes chunk = pattern(32, 5, 9);
    // The save report: the payload (index 1 and the chunk) is cut from a normal chunk frame and
    // framed again as type 6A with a new CRC. It is sent without the 05 lead.
    Bytes save = zxyChunk(1, chunk);
    save = zxy(0x43, Bytes(save.begin() + 4, save.end() - 3), 0x6A);
    m.text(zxyReportText(save));
    EXPECT_EQ(m.text(kZxyFetch).replyData, padded64(kZxyAck43));
    // Index 1 stores at 32..63.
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
    // 07 in place of 05 as the lead byte.
    report.insert(report.begin(), 0x07);
    // A save-type frame inside a command report, a normal frame without the 05 lead, and a wrong
    // lead byte: each is refused and queues a NAK.
    for (const std::string& bad : {zxyCommandReport(save), zxyReportText(zxyChunk(1, chunk)),
                                   zxyReportText(report)}) {
        m.text(bad);
        EXPECT_EQ(m.text(kZxyFetch).replyData, padded64(kZxyNak));
    }
    // This queues an acknowledgement. Then come three malformed texts: lower-case hex, the fetch
    // without its [HEX] tag, and a report with the blank before [END] removed.
    m.text(zxyCommandReport(zxy(0x3E, {0})));
    std::string lower = zxyCommandReport(zxy(0x3E, {0}));
    lower.replace(lower.find("3E"), 2, "3e");
    std::string tight = zxyCommandReport(zxy(0x3E, {0}));
    tight.erase(tight.find(" [END]"), 1);
    // Claimed but ignored, so the queued acknowledgement is still the next fetch's answer.
    for (const std::string& t : {lower, kZxyFetch.substr(5), tight})
        EXPECT_TRUE(m.text(t).claimed) << t;
    EXPECT_EQ(m.text(kZxyFetch).replyData, padded64(kZxyAck3E));
    // Other USB texts and raw bytes are not the HID model's, and the refused chunk-0 report left
    // byte 0 alone.
    EXPECT_FALSE(m.text("[USB type=VENDOR_DEVICE val=D6 len=2]05 00[END]").claimed);
    EXPECT_FALSE(m.bytes(zxyReadCommand(4)).claimed);
    EXPECT_EQ(m->memory()[0], memory[0]);

    std::vector<std::string> names = stepNames(*m);
    // The first named steps are the first command report and the first fetch.
    EXPECT_EQ(names[0], "hid 44");
    EXPECT_EQ(names[1], "hid fetch");
    EXPECT_EQ(m->steps()[0].text, "command report 44 64 00");
}

// The library's TSHARC texts: one command byte out, its answer back.
std::string tsharcByte(uint8_t b)
{
    char t[96];
    // The command byte is written in upper-case hex.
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
    // Each byte is sent as its own report, must be claimed with no reply data, and is followed by
    // one fetch.
    for (uint8_t b : command) {
        ControllerResult sent = m.text(tsharcByte(b));
        EXPECT_TRUE(sent.claimed);
        EXPECT_TRUE(sent.replyData.empty());
        ControllerResult got = m.text(kTsharcFetch);
        EXPECT_TRUE(got.claimed);
        if (!out.empty())
            out += ' ';
        // A status-0 fetch shows as s0 and an empty fetch as -; otherwise the reply data appears
        // in hexBytes' lower-case hex.
        out += got.status == 0 ? "s0" : got.replyData.empty() ? "-" : hexBytes(got.replyData.data(), got.replyData.size());
    }
    return out;
}

TEST(VexosimTsharc, ParsesCommandsByPositionAndAnswersEachByte)
{
    Model m(modelSpec(ControllerKind::Tsharc));
    // 256 bytes, all FF at the start, as the reads of FB and FD below show.
    EXPECT_EQ(m->memory().size(), 256u);
    // A write is 01, FA, address, value, 0D. Each byte is acknowledged with 06, and the value is
    // stored only on 0D.
    EXPECT_EQ(tsharc(m, {0x01, 0xFA, 0xFB, 0x34}), "06 06 06 06");
    EXPECT_EQ(m->memory()[0xFB], 0xFF) << "committed by 0D";
    EXPECT_EQ(tsharc(m, {0x0D}), "06");
    EXPECT_EQ(m->memory()[0xFB], 0x34);
    // A read is 01, F9, address, 0D, and the answer to 0D is the stored byte: 34 at FB, and FF at
    // FD, which was never written.
    EXPECT_EQ(tsharc(m, {0x01, 0xF9, 0xFB, 0x0D}), "06 06 06 34");
    EXPECT_EQ(tsharc(m, {0x01, 0xF9, 0xFD, 0x0D}), "06 06 06 ff");
    // Values 01 and 0D are values: no resynchronising on them.
    EXPECT_EQ(tsharc(m, {0x01, 0xFA, 0x70, 0x01, 0x0D, 0x01, 0xFA, 0x71, 0x0D, 0x0D}),
              "06 06 06 06 06 06 06 06 06 06");
    // Both values are stored as sent.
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
    // Worked traces: in the second case the second 01 is out of place (15), and the third 01 opens
    // a new command whose 0D reads 72, which the first case wrote as 55. 6F and FD are refused on
    // a write and FE on a read. 01 where 0D belongs is refused. A write refused at its fifth byte
    // leaves 73 at FF.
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
    // A blank before F9, and the lower-case f9 below, are claimed but ignored, so the 01 sent
    // above still heads the command.
    blank.insert(blank.find("F9"), " ");
    for (const std::string& t : {blank, std::string("[USB type=CLASS_INTERFACE flags=0 bits=22 req=09 val=0300 idx=0 len=1]f9[END]")})
        EXPECT_TRUE(m.text(t).claimed);
    // F9 74 0D finishes the read begun by that 01; 74 was never written, so the answer is ff.
    EXPECT_EQ(tsharc(m, {0xF9, 0x74, 0x0D}), "06 06 ff");
    // Raw bytes and class-device texts are not TSHARC's.
    EXPECT_FALSE(m.bytes({0x01}).claimed);
    EXPECT_FALSE(m.text("[USB type=CLASS_DEVICE len=1]01[END]").claimed);

    std::vector<std::string> names = stepNames(*m);
    ASSERT_GE(names.size(), 10u);
    // Steps are named by the byte's position in its command, each followed by its fetch.
    EXPECT_EQ((std::vector<std::string>(names.begin(), names.begin() + 10)),
              (std::vector<std::string>{"byte 1", "fetch", "byte 2", "fetch", "byte 3", "fetch", "byte 4",
                                        "fetch", "byte 5", "fetch"}));
    // Index 8 is byte 5, the 0D of the first write, and its text tells that it ended a write to
    // FB.
    EXPECT_EQ(m->steps()[8].text, "0D end of write FB");
}

TEST(VexosimTsharc, FaultsStartTheParserAgainAtTheFirstByte)
{
    const Bytes write70{0x01, 0xFA, 0x70, 0x42, 0x0D};
    const Bytes write71{0x01, 0xFA, 0x71, 0x43, 0x0D};
    // Rules: the second "byte 3" NAKs, the fourth "byte 2" answers status 0, the seventeenth fetch
    // answers status 0, and the third "byte 5" is acknowledged but not taken.
    Model m(modelSpec(ControllerKind::Tsharc, {},
                      {{"byte 3", 2, 1, FaultAction::Nak, 0, {}},
                       {"byte 2", 4, 1, FaultAction::Status0, 0, {}},
                       {"fetch", 17, 1, FaultAction::Status0, 0, {}},
                       {"byte 5", 3, 1, FaultAction::NotTaken, 0, {}}}));
    EXPECT_EQ(tsharc(m, write70), "06 06 06 06 06");
    EXPECT_EQ(tsharc(m, {0x01, 0xFA, 0x71}), "06 06 15") << "NAK at byte 3 of command 2";
    // Its byte 2 is the third occurrence; the 15 above let the parser start again at 01.
    EXPECT_EQ(tsharc(m, write71), "06 06 06 06 06");
    EXPECT_EQ(m->memory()[0x70], 0x42);
    EXPECT_EQ(m->memory()[0x71], 0x43);
    // Status 0 on a byte: no answer, the parser back at 01.
    EXPECT_EQ(tsharc(m, {0x01, 0xFA}), "06 -");
    // Status 0 on the 17th fetch, then the restart from 01 is taken.
    EXPECT_EQ(tsharc(m, {0x01, 0xFA}), "06 s0");
    // This 01 opens a new command, so the failed fetch left the parser at the start. This 0D is
    // the third "byte 5".
    EXPECT_EQ(tsharc(m, write70), "06 06 06 06 06") << "its 0D acknowledged, not committed";
    EXPECT_EQ(m->memory()[0x70], 0x42);

    // kForever keeps the rule firing on every occurrence, and the fault is recorded on the step
    // under its name.
    Model forever(modelSpec(ControllerKind::Tsharc, {}, {{"byte 1", 1, kForever, FaultAction::Nak, 0, {}}}));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(tsharc(forever, {0x01}), "15");
    EXPECT_EQ(forever->steps()[0].fault, "nak");
}

TEST(VexosimAr1xxx, BlocksBetweenAnOpenAndAClose)
{
    // 8 bytes: the most a block may hold, as the "write of 9" case shows.
    const Bytes data = pattern(8, 11, 3);
    auto writeBlock = [](uint8_t at, const Bytes& d) {
        // 55, the count of the bytes after it, command 29, 00, address, data length, data; the
        // count is the length + 4.
        Bytes c{0x55, uint8_t(d.size() + 4), 0x29, 0x00, at, uint8_t(d.size())};
        c.insert(c.end(), d.begin(), d.end());
        return c;
    };
    // A read: 55 04 28 00, address, byte count.
    auto readBlock = [](uint8_t at, uint8_t n) { return Bytes{0x55, 0x04, 0x28, 0x00, at, n}; };
    const Bytes open{0x55, 0x01, 0x13}, close{0x55, 0x01, 0x12};
    Model m(modelSpec(ControllerKind::Ar1xxx));
    EXPECT_EQ(m->memory().size(), 256u);
    // A read answer: 55, n + 2, status 00, command 28, then the data.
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
    // All steps run on one model. Commands before an open or after a close get no answer; answers
    // are 55 02, a status 00 or 01, and the command. F8 + 8 = 256 fits, FC + 8 does not, 7F is
    // below the accepted 80, and 9 bytes are one too many. A bad count or an unknown command gets
    // nothing.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        ControllerResult res = m.bytes(s.sent);
        EXPECT_TRUE(res.claimed);
        EXPECT_EQ(answered(res), s.answer);
    }
    // Both good blocks are stored; 7F and 88, just outside the first block, stay FF.
    EXPECT_EQ(slice(m->memory(), 0x80, 8), data);
    EXPECT_EQ(slice(m->memory(), 0xF8, 8), data);
    EXPECT_EQ(m->memory()[0x7F], 0xFF);
    EXPECT_EQ(m->memory()[0x88], 0xFF);
    // Only 13 names for 15 frames: the bad count and the unknown command make no named step.
    EXPECT_EQ(stepNames(*m), (std::vector<std::string>{"write", "close", "open", "write", "read", "write", "write",
                                                       "write", "write", "write", "read", "close", "read"}));
    EXPECT_EQ(m->steps()[5].text, "29 00 80 08 +8 bytes");

    // The faults the library's tests need, on a read of 4 at 0x80.
    Bytes plain{0x55, 0x06, 0x00, 0x28, 0xFF, 0xFF, 0xFF, 0xFF};
    Bytes wrongHeader = plain, longer = plain;
    // WrongByte puts 29 in byte 3, the echoed command.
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
    // Each rule gets a fresh model and runs open, read, close. A silent open still opens, since
    // the read after it is answered; a silent close sends nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule.step + " " + faultActionName(c.rule.action));
        Model f(modelSpec(ControllerKind::Ar1xxx, {}, {c.rule}));
        EXPECT_EQ(answered(f.bytes(open)), c.openAnswer);
        EXPECT_EQ(answered(f.bytes(readBlock(0x80, 4))), c.readAnswer) << "silent open: opened all the same";
        EXPECT_EQ(answered(f.bytes(close)), c.closeAnswer);
    }
    // A silent write is stored but not answered.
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
    // len= defaults to the frame size, but any value can be forced.
    std::snprintf(head, sizeof head,
                  "[USB type=CLASS_DEVICE flags=0 bits=0 req=00 val=0000 idx=0 len=%d]",
                  len < 0 ? int(frame.size()) : len);
    std::string t = head;
    for (size_t i = 0; i < frame.size(); ++i) {
        char hex[4];
        // The first three bytes are written in upper-case hex and the rest in lower case,
        // blank-separated, with no blank before [END].
        std::snprintf(hex, sizeof hex, i < 3 ? "%2.2X" : "%2.2x", frame[i]);
        t += (i ? " " : "") + std::string(hex);
    }
    return t + "[END]";
}

TEST(VexosimTrs, WordsOnBothRoadsAndTheOptionWordsWithoutAnAnswer)
{
    Model m(modelSpec(ControllerKind::Trs));
    // 128 KiB: 65536 16-bit words.
    EXPECT_EQ(m->memory().size(), 128u * 1024);
    // A write is 0A, length, 57, word address low/high, value low/high, so word 0x0010 lands at
    // bytes 0x20 and 0x21. The answer is 06, 77, the address and value, then 00.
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
    // Word FFFF, the last, is bytes 1FFFE and 1FFFF.
    EXPECT_EQ(slice(m->memory(), 0x1FFFE, 2), (Bytes{0xAB, 0xCD}));
    // A read with command 52; len=9 is ignored. The answer is 06 72, the address, then the value.
    EXPECT_EQ(answered(m.text(classDevice({0x0A, 0x03, 0x52, 0x10, 0x00}, 9))),
              (Bytes{0x06, 0x72, 0x10, 0x00, 0x34, 0x12}));
    // Word 11 was never written: FF FF.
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
    // Each frame's word is stored at byte 2 * word, answered or not: word 0x104 at 0x208, word
    // 0x102 at 0x204.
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
    // Steps that came in as text are marked usb.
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
    // The flaky read with param 0 answers the value inverted: 34 12 becomes CB ED, while the
    // memory stays 34 12.
    EXPECT_EQ(answered(f.bytes(r)), (Bytes{0x06, 0x72, 0x10, 0x00, 0xCB, 0xED}));
    EXPECT_EQ(answered(f.bytes(r)), (Bytes{0x06, 0x72, 0x10, 0x00, 0x34, 0x12}));
    EXPECT_EQ(slice(f->memory(), 0x20, 2), (Bytes{0x34, 0x12}));
}

TEST(VexosimDataModul, TwoBanksInClassDeviceTexts)
{
    // The rule inserts FF at offset 1 of the second 42 answer; that is the "filler" case.
    Model m(modelSpec(ControllerKind::DataModul, {}, {{"42", 2, 1, FaultAction::InsertBytes, 1, {0xFF}}}));
    // 1022 bytes: a lower bank with word w at 2 * w for words 00..FF, and an upper bank at 512 + 2
    // * w, whose word FF would need bytes 1022 and 1023.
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
    // Lower writes (42) answer 0A 02 58 w and upper writes (7A) answer 0A 04 7B w. Reads 43 and 78
    // answer the word's two bytes. Command 58 gets no answer.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        ControllerResult res = m.text(s.text);
        EXPECT_TRUE(res.claimed);
        EXPECT_TRUE(res.replyData.empty());
        EXPECT_EQ(answered(res), s.answer);
    }
    // Expected bytes: lower FE and FF at 508..511, upper 00 at 512..513, upper FE at 1020..1021,
    // and FF elsewhere; the refused upper FF wrote nothing.
    Bytes memory(1022, 0xFF);
    for (auto [at, v] : std::initializer_list<std::pair<size_t, uint8_t>>{
             {508, 0x11}, {509, 0x22}, {510, 0x33}, {511, 0x44}, {512, 0x55}, {513, 0x66}, {1020, 0x77}, {1021, 0x88}})
        memory[at] = v;
    EXPECT_EQ(m->memory(), memory);
    EXPECT_FALSE(m.bytes({0x0A, 0x02, 0x43, 0x00}).claimed) << "macros only";
    // The refused upper write still makes a 7A step; the 58 frame makes none.
    EXPECT_EQ(stepNames(*m), (std::vector<std::string>{"42", "42", "7A", "7A", "7A", "43", "78", "78"}));
}

// ---------------------------------------------------------------- through the daemon

// The ZXY100 serial exchange as the library runs it: raw mode on, the frame
// one byte per request, the packets back as records before or after the
// last byte's reply.
TEST_F(VexosimDaemon, Zxy100SerialRoundTripThroughTheDaemon)
{
    client.open(daemon.port());
    const Bytes chunk = pattern(32, 13, 5);
    // Both answer orders run on one connection, and each pass attaches the model to device 1
    // again.
    for (AnswerOrder order : {AnswerOrder::BeforeReply, AnswerOrder::AfterReply}) {
        SCOPED_TRACE(order == AnswerOrder::BeforeReply ? "before" : "after");
        ControllerSpec setup = modelSpec(ControllerKind::Zxy100Serial);
        setup.order = order;
        daemon.attachController(1, setup);
        listenTo(1);
        // Every byte is a send-data request whose reply carries nothing. With BeforeReply the
        // packets arrive as records ahead of a reply. With AfterReply none come before, and
        // nextBytes collects the expected count after.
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
        // An acknowledgement is 8 bytes; chunk 1 goes to 32..63.
        EXPECT_EQ(send(zxyChunk(1, chunk), 8), kZxyAck43);
        EXPECT_EQ(slice(daemon.controllerMemory(1), 32, 32), chunk);
        // A 40-byte read: packets of 40 and 16 bytes, 56 in all.
        Bytes expected = zxyReadPackets(slice(daemon.controllerMemory(1), 0, 40));
        EXPECT_EQ(send(zxyReadCommand(40), expected.size()), expected);
        endListen(1);
        // All records are delivered before the next pass.
        EXPECT_TRUE(daemon.waitForOutgoingIdle(kWaitMs));
    }
}

// HID: the answers are the reply data of the fetch texts, no records.
TEST_F(VexosimDaemon, Zxy100HidRoundTripThroughTheDaemon)
{
    // The second fetch answers status 0.
    daemon.attachController(2, modelSpec(ControllerKind::Zxy100Hid, {},
                                         {{"hid fetch", 2, 1, FaultAction::Status0, 0, {}}}));
    client.open(daemon.port());
    const Bytes chunk = pattern(32, 3, 1);
    Bytes save = zxyChunk(0, chunk);
    save = zxy(0x43, Bytes(save.begin() + 4, save.end() - 3), 0x6A);
    // The save report goes whole as a macro. The fetch asks for 64 bytes and gets the padded
    // acknowledgement.
    EXPECT_EQ(exchangeText(kCodeSendMacroSync, 2, zxyReportText(save)).reply, reply(1, {}));
    EXPECT_EQ(exchangeText(kCodeSendMacroSync, 2, kZxyFetch, 64).reply, reply(1, padded64(kZxyAck43)));
    EXPECT_EQ(slice(daemon.controllerMemory(2), 0, 32), chunk);

    // A 32-byte read queues one 40-byte packet, and no record comes ahead of the reply.
    Exchange x = exchangeText(kCodeSendMacroSync, 2, zxyCommandReport(zxyReadCommand(32)));
    EXPECT_TRUE(x.before.empty());
    EXPECT_EQ(x.reply, reply(1, {}));
    EXPECT_EQ(exchangeText(kCodeSendMacroSync, 2, kZxyFetch, 64).reply.at(1), 0) << "status 0";
    EXPECT_EQ(exchangeText(kCodeSendMacroSync, 2, kZxyFetch, 64).reply, reply(1, {})) << "none queued";
    std::vector<ControllerStep> steps = daemon.controllerSteps(2);
    // Five steps: save, fetch, command, faulted fetch, empty fetch. The faulted fetch still took
    // the queued packet, so the last fetch finds nothing.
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
            // The first two reply bytes are skipped, and the rest is the answer.
            answers += hexBytes(r.data() + 2, r.size() - 2) + " ";
        }
    };
    // A write of 5A at 71, then a read of it: eight 06, and 5a answering the read's 0D.
    command({0x01, 0xFA, 0x71, 0x5A, 0x0D});
    command({0x01, 0xF9, 0x71, 0x0D});
    EXPECT_EQ(answers, "06 06 06 06 06 06 06 06 5a ");
    EXPECT_EQ(daemon.controllerMemory(3)[0x71], 0x5A);
    ask(kCodeMousePortEnable, 3, {1}, 0);

    // AR1xxx: each step its own capture.
    const Bytes data = pattern(8, 9, 2);
    // Each request gets its own listen, and its answer is the records ahead of the reply.
    auto step = [&](const Bytes& request) {
        listenTo(4);
        Exchange x = exchange(kCodeSendData, 4, request);
        EXPECT_EQ(x.reply, reply(1, {}));
        endListen(4);
        return x.before;
    };
    // The count 0C is 8 data bytes + 4, for a block at 88.
    Bytes write{0x55, 0x0C, 0x29, 0x00, 0x88, 0x08};
    write.insert(write.end(), data.begin(), data.end());
    Bytes readBack{0x55, 0x0A, 0x00, 0x28};
    readBack.insert(readBack.end(), data.begin(), data.end());
    // The write and the read are each wrapped in their own open and close.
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
        // Raw data mode is switched on with block size 1 for both devices.
        ask(kCodeRawDataMode, device, u32s({1}), 0);
        ask(kCodeRawBlockSize, device, u32s({1}), 0);
    }
    // The mask includes raw bytes, so the answers arrive as records.
    setMask(kPointerXY | kPointerRawByte);
    const Bytes write{0x0A, 0x05, 0x57, 0x10, 0x00, 0x34, 0x12};
    // The TRS write goes over send-data, and its answer arrives as records ahead of the reply.
    EXPECT_EQ(exchange(kCodeSendData, 5, write).before, (Bytes{0x06, 0x77, 0x10, 0x00, 0x34, 0x12, 0x00}));
    Exchange x = exchangeText(kCodeSendMacroSync, 5, classDevice({0x0A, 0x03, 0x52, 0x10, 0x00}));
    EXPECT_EQ(x.before, (Bytes{0x06, 0x72, 0x10, 0x00, 0x34, 0x12}));
    EXPECT_EQ(x.reply, reply(1, {}));
    // Option word 0x104 is stored with no answer; its 00 00 shows at byte 0x208 below.
    EXPECT_TRUE(exchangeText(kCodeSendMacroSync, 5, classDevice({0x0A, 0x05, 0x57, 0x04, 0x01, 0x00, 0x00}))
                    .before.empty());

    // DataModul upper word 1 is bytes 514..515 (512 + 2).
    EXPECT_EQ(exchangeText(kCodeSendMacroSync, 6, classDevice({0x0A, 0x04, 0x7A, 0x01, 0xAB, 0xCD})).before,
              (Bytes{0x0A, 0x04, 0x7B, 0x01}));
    EXPECT_EQ(exchangeText(kCodeSendMacroSync, 6, classDevice({0x0A, 0x02, 0x78, 0x01}, 6)).before,
              (Bytes{0x0A, 0x04, 0x78, 0x01, 0xAB, 0xCD}));
    EXPECT_EQ(slice(daemon.controllerMemory(6), 514, 2), (Bytes{0xAB, 0xCD}));
    EXPECT_EQ(slice(daemon.controllerMemory(5), 0x208, 2), (Bytes{0x00, 0x00}));
    // Raw mode goes off again before the idle check.
    for (uint32_t device : {5u, 6u})
        ask(kCodeRawDataMode, device, u32s({0}), 0);
    EXPECT_TRUE(daemon.waitForOutgoingIdle(kWaitMs));
}

}  // namespace
