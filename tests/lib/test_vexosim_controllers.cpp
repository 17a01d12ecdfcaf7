// The stand-in's controller framework (USB macro texts, fault rules, the
// scripted model; the gate, order and timing of controller bytes through
// the daemon) and its Ziruvodo and Zytronic models, driven directly and
// through the daemon as the library drives them.
#include "vexosim_client.h"
#include "vexosim_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace vexosim;
using namespace vexosimtest;

namespace {

// The library's serial-number texts: a command block (the poll is
// kZiruvodoPoll).
std::string ziruvodoCommand(const Bytes& block)
{
    // Builds the vendor request text that carries one command block. Each byte becomes two
    // uppercase hex digits and a blank, so the last byte's blank sits right before [END]. The
    // model claims only this exact shape, and a test below breaks it by lowercasing a digit or by
    // dropping that last blank.
    std::string text = "[USB type=VENDOR_DEVICE flags=0 bits=0 req=05 val=0000 idx=0 len=8]";
    // Room for two digits, the blank and the terminator; snprintf is bounded by the buffer's size.
    char hex[4];
    for (uint8_t b : block) {
        std::snprintf(hex, sizeof hex, "%2.2X ", b);
        text += hex;
    }
    return text + "[END]";
}

// Makes an eight-byte block: two command letters, then at most six data bytes, zero-padded. Longer
// data is cut at six, so block('U','N',"ABC123") fills all eight bytes and block('U','W') leaves
// six zeros.
Bytes block(char a, char b, const std::string& data = "")
{
    Bytes out(8, 0);
    out[0] = uint8_t(a);
    out[1] = uint8_t(b);
    for (size_t i = 0; i < data.size() && i < 6; ++i)
        out[2 + i] = uint8_t(data[i]);
    return out;
}

// The memory holds the six-character serial ABC123. zeroPolls is how many polls answer zeros
// before each queued answer shows, as the first test traces.
ControllerSpec ziruvodoSpec(uint32_t zeroPolls = 0)
{
    ControllerSpec setup;
    setup.kind = ControllerKind::Ziruvodo;
    setup.memory = {'A', 'B', 'C', '1', '2', '3'};
    setup.ziruvodo.zeroPolls = zeroPolls;
    return setup;
}

// What a poll returns when nothing is due or the model is silent.
const Bytes kZero8(8, 0);

TEST(VexosimZiruvodo, ReadQueuesTheSerialThenAcceptanceEachAfterTheZeroPolls)
{
    // With two zero polls, each queued answer waits two polls. The serial arrives on the third
    // poll and the acceptance on the sixth, and the seventh poll finds the queue empty.
    Model m(ziruvodoSpec(2));
    // The command is claimed with status 1 but carries no data; its answers come back only through
    // later polls.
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

    // One step for the command plus one per poll gives 1 + 7 = 8 steps, and the poll that returned
    // the serial is at index 3.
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
    // Both the write opening and the new serial are acknowledged with an 'A' block on the next
    // poll.
    for (const Bytes& b : {block('U', 'W'), block('U', 'N', "XYZ789")}) {
        m.text(ziruvodoCommand(b));
        EXPECT_EQ(m.poll()[0], 'A');
    }
    EXPECT_EQ(m->memory(), (Bytes{'A', 'B', 'C', '1', '2', '3'})) << "staged only";
    // Only this commit copies the staged serial into memory.
    m.text(ziruvodoCommand(block('U', 'R')));
    EXPECT_EQ(m.poll()[0], 'A');
    EXPECT_EQ(m->memory(), (Bytes{'X', 'Y', 'Z', '7', '8', '9'}));
    m.text(ziruvodoCommand(block('u', 'N')));
    EXPECT_EQ(m.poll(), block('U', 'N', "XYZ789"));

    // A new command drops the answers of the last one.
    m.text(ziruvodoCommand(block('u', 'N')));
    // This next command discards the read queued just above, so the poll sees only the write's
    // acceptance and then zeros; the serial never arrives.
    m.text(ziruvodoCommand(block('U', 'W')));
    EXPECT_EQ(m.poll()[0], 'A');
    EXPECT_EQ(m.poll(), kZero8);
}

TEST(VexosimZiruvodo, SilentLongPollsAndTextsThatAreNotItsOwn)
{
    ControllerSpec setup = ziruvodoSpec();
    // A silent model takes the command but never queues an answer, so every poll stays zero.
    setup.ziruvodo.silent = true;
    Model silent(setup);
    silent.text(ziruvodoCommand(block('u', 'N')));
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(silent.poll(), kZero8);

    setup = ziruvodoSpec();
    // A wider poll reply pads each answer to ten bytes with 0xEE, while an idle poll is ten zeros.
    setup.ziruvodo.pollReplyBytes = 10;
    Model wide(setup);
    wide.text(ziruvodoCommand(block('U', 'W')));
    EXPECT_EQ(wide.poll(), (Bytes{'A', 'W', 0, 0, 0, 0, 0, 0, 0xEE, 0xEE}));
    EXPECT_EQ(wide.poll(), Bytes(10, 0));

    // None of the texts below has the exact claimed shape, and none records a step. They are
    // lowercase hex, a missing blank before [END], a poll with a trailing blank, a bare [USB] tag,
    // the poll sent under kCodeSendMacro, and raw bytes.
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
    ControllerSpec setup = ziruvodoSpec();
    // Each rule gives a step name, the occurrence of that step it first hits, and how many
    // occurrences in a row it hits (kForever means all later ones). Then come the action, a
    // parameter and data.
    setup.faults = {
        {"UR", 1, 1, FaultAction::NotTaken, 0, {}},
        {"UN", 1, 1, FaultAction::Nak, 0, {}},
        {"poll", 4, 2, FaultAction::Status0, 0, {}},
        {"UW", 2, kForever, FaultAction::Silent, 0, {}},
    };
    Model m(setup);
    // First UN: the Nak rule makes the answer an 'N' block and nothing is staged; the second UN
    // stages normally.
    m.text(ziruvodoCommand(block('U', 'N', "QQQQQQ")));
    EXPECT_EQ(m.poll()[0], 'N');  // refused: nothing staged
    m.text(ziruvodoCommand(block('U', 'N', "RRRRRR")));
    EXPECT_EQ(m.poll()[0], 'A');
    // First UR: the rule makes it not taken, so the answer is still 'A' but memory keeps its old
    // serial.
    m.text(ziruvodoCommand(block('U', 'R')));
    EXPECT_EQ(m.poll()[0], 'A');   // acknowledged, not committed
    EXPECT_EQ(m->memory(), (Bytes{'A', 'B', 'C', '1', '2', '3'}));

    // Polls are counted across the whole run. Three polls came above, so these are the fourth and
    // fifth, both hit by the rule with occurrence 4 and repeat 2; the sixth poll is back to status
    // 1.
    EXPECT_EQ(m.text(kZiruvodoPoll).status, 0);
    EXPECT_EQ(m.text(kZiruvodoPoll).status, 0);
    EXPECT_EQ(m.text(kZiruvodoPoll).status, 1);

    // The first UW answers normally. From the second on, the silent rule hits every UW, so their
    // polls return zeros.
    m.text(ziruvodoCommand(block('U', 'W')));
    EXPECT_EQ(m.poll()[0], 'A');
    for (int i = 0; i < 3; ++i) {
        m.text(ziruvodoCommand(block('U', 'W')));
        EXPECT_EQ(m.poll(), kZero8);
    }
    // Steps alternate command and poll here. Index 0 is the refused UN, 4 is the UR, 5 is its
    // unfaulted poll, and 6 is the first poll with status 0.
    std::vector<ControllerStep> steps = m->steps();
    EXPECT_EQ(steps[0].fault, "nak");
    EXPECT_EQ(steps[4].fault, "not-taken");
    EXPECT_EQ(steps[5].fault, "");
    EXPECT_EQ(steps[6].fault, "status-0");
}

TEST(VexosimMacro, ParsesUsbTextsAndRefusesBrokenOnes)
{
    // Field values are read as hex. Blanks between payload pairs may repeat, and lowercase digits
    // are accepted in the payload.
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
    // The description lists every field except type, in the order given.
    EXPECT_EQ(m->describe(), "req=01 val=D5 len=3");

    // A leading [HEX] tag sets the hex flag, and pairs may run together without blanks. Numbers
    // are hex even without leading zeros: 305 is 0x305 and 40 is 64.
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
    // A blank after the last pair, right before [END], is allowed.
    ASSERT_TRUE(parseUsbMacro("[USB type=CLASS_DEVICE len=7]0A 05 57 10 00 34 12 [END]"));

    // Each bad text does at least one of these: lacks a closing [END], has a field missing its
    // name or value, or puts no blank after USB. Others have a broken pair or trailing text, or
    // use a lowercase [hex] tag.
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

// Builds a scripted setup. Each entry gives the bytes or whole text it matches, the answer queued
// for the client, the reply data and a step name.
ControllerSpec scriptSpec(std::vector<ScriptEntry> script, std::vector<FaultRule> faults = {})
{
    ControllerSpec setup;
    setup.kind = ControllerKind::Scripted;
    setup.script = std::move(script);
    setup.faults = std::move(faults);
    return setup;
}

TEST(VexosimFaults, EachActionShapesTheAnswerOfTheStepItHits)
{
    // Each case applies one rule against a script that answers 0xAA with 1 2 3 4 and reply data
    // 0x77, and gives the expected answer and status.
    struct Case {
        FaultRule rule;
        bool answered;
        Bytes bytes;
        uint8_t status;
    };
    const Bytes plain{1, 2, 3, 4};
    // WrongByte without data inverts the byte at the index, so 0x02 becomes 0xFD; BadChecksum
    // inverts the last byte, so 0x04 becomes 0xFB. ExtraBytes cycles its data, or 0xEE, up to the
    // count. An index or count past the end leaves the bytes alone (WrongByte), appends
    // (InsertBytes) or empties them (ShortBy).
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
        // A fresh model per case, so each rule meets the step's first occurrence.
        Model m(scriptSpec({{{0xAA}, "", plain, {0x77}, "AA"}}, {c.rule}));
        ControllerResult res = m.bytes({0xAA});
        ASSERT_TRUE(res.claimed);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.replyData, (Bytes{0x77})) << "faults hit the answer, not the reply";
        // An answer that is silenced or cut to nothing queues no answer, but the step is still
        // recorded with its answered flag and bytes.
        const bool queued = c.answered && !c.bytes.empty();
        ASSERT_EQ(res.answers.size(), queued ? 1u : 0u);
        if (queued) {
            EXPECT_EQ(res.answers[0].bytes, c.bytes);
        }
        ASSERT_EQ(m->steps().size(), 1u);
        EXPECT_EQ(m->steps()[0].answered, c.answered);
        EXPECT_EQ(m->steps()[0].answer, c.bytes);
    }

    // Pace and order: the setup's, or the rule's for the steps it hits.
    ControllerSpec setup = scriptSpec({{{0xAA}, "", plain, {}, "AA"}},
                                     {{"AA", 2, 1, FaultAction::Delay, 300, {}},
                                      {"AA", 3, 1, FaultAction::TrickleGap, 40, {}},
                                      {"AA", 4, 1, FaultAction::Order, 0, {}}});
    // The setup's order, delay and gap apply to every answer that no rule hits, so the first
    // answer carries 5 ms and 7 ms.
    setup.order = AnswerOrder::AfterReply;
    setup.answerDelayMs = 5;
    setup.trickleGapMs = 7;
    Model m(setup);
    std::vector<ControllerAnswer> a;
    for (int i = 0; i < 4; ++i) {
        ControllerResult res = m.bytes({0xAA});
        ASSERT_EQ(res.answers.size(), 1u);
        a.push_back(res.answers[0]);
    }
    EXPECT_EQ(a[0].order, AnswerOrder::AfterReply);
    EXPECT_EQ(a[0].delayMs, 5u);
    EXPECT_EQ(a[0].gapMs, 7u);
    // The Delay rule replaces the delay on the second step and TrickleGap replaces the gap on the
    // third. Order flips the fourth answer to before the reply, and that answer records its
    // zero-based step index, 3.
    EXPECT_EQ(a[1].delayMs, 300u);
    EXPECT_EQ(a[2].gapMs, 40u);
    EXPECT_EQ(a[3].order, AnswerOrder::BeforeReply);
    EXPECT_EQ(a[3].step, 3u);

    // With only reply data, the faults hit those.
    Model r(scriptSpec({{{0xBB}, "", {}, {5, 6}, ""}}, {{"BB", 1, 1, FaultAction::ShortBy, 1, {}},
                                                          {"BB", 2, 1, FaultAction::Silent, 0, {}},
                                                          {"BB", 3, 1, FaultAction::Delay, 50, {}}}));
    // ShortBy 1 cuts 5 6 down to 5, and Silent empties the reply data. Delay becomes the reply's
    // own delay of 50 ms.
    EXPECT_EQ(r.bytes({0xBB}).replyData, (Bytes{5}));
    EXPECT_EQ(r.bytes({0xBB}).replyData, Bytes());
    ControllerResult late = r.bytes({0xBB});
    EXPECT_EQ(late.replyData, (Bytes{5, 6}));
    EXPECT_EQ(late.replyDelayMs, 50u);
}

TEST(VexosimFaults, OccurrenceAndRepeatPickTheHitsPerStepName)
{
    // The wildcard rule counts all steps together, while each named rule counts only the
    // occurrences of its own name.
    ControllerSpec setup = scriptSpec({{{0xAA}, "", {1}, {}, "AA"}, {{0xBB}, "", {2}, {}, "BB"}},
                                     {{"*", 3, 1, FaultAction::Status0, 0, {}},
                                      {"AA", 2, 2, FaultAction::Silent, 0, {}},
                                      {"AA", 5, kForever, FaultAction::Nak, 0, {}},
                                      {"BB", 0, 1, FaultAction::WrongByte, 0, {0x22}}});
    Model m(setup);
    std::string got;
    for (uint8_t b : {0xBB, 0xAA, 0xBB, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}) {
        ControllerResult res = m.bytes({b});
        // Each result is written as a 0 when its status is 0, then either '-' for no answer or the
        // first answer byte in hex.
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
    // 0x55 alone matches nothing; it is held for later requests and recorded as a step with no
    // name.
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

    // A text entry matches only the whole text. An unmatched text is not claimed and records no
    // step, which is why five steps follow and not six.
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
    // An entry without a name takes the hex of the bytes it matched, and a text entry is named
    // text.
    EXPECT_EQ(steps[2].step, "13");
    EXPECT_EQ(steps[4].step, "text");
    EXPECT_EQ(steps[4].text, "[USB fetch][END]");
}

// The memory defaults to 256 bytes of 0xFF, so written bytes stand out.
ControllerSpec zytronicSpec(ControllerKind kind, Bytes memory = Bytes(256, 0xFF))
{
    ControllerSpec setup;
    setup.kind = kind;
    setup.memory = std::move(memory);
    return setup;
}

TEST(VexosimZytronic, SerialWritesAndReadsFromAddressZeroAfterItsOpening)
{
    Model m(zytronicSpec(ControllerKind::ZytronicSerial));
    // Before the CB opening, reads and writes get no answer at all, and a write also needs C8.
    EXPECT_EQ(answered(m.bytes({0xD6, 0x02, 0x00})), Bytes()) << "not opened";
    EXPECT_EQ(answered(m.bytes({0xD5, 0x01, 0x00, 0x42, 0x42})), Bytes());
    EXPECT_EQ(answered(m.bytes({0xCB})), (Bytes{0x06}));
    EXPECT_EQ(answered(m.bytes({0xD5, 0x01, 0x00, 0x42, 0x42})), Bytes()) << "C8 missing";
    EXPECT_EQ(answered(m.bytes({0xC8})), (Bytes{0x06}));
    EXPECT_EQ(m->memory()[0], 0xFF);

    // A write is D5, a two-byte little-endian count, the data and a one-byte sum. Here it is split
    // across three requests: count 2, data 10 20, and sum 0x10 + 0x20 = 0x30.
    EXPECT_EQ(answered(m.bytes({0xD5, 0x02, 0x00})), Bytes());
    EXPECT_EQ(answered(m.bytes({0x10, 0x20})), Bytes());
    EXPECT_EQ(answered(m.bytes({0x30})), (Bytes{0x06}));
    EXPECT_EQ(m->memory()[0], 0x10);
    EXPECT_EQ(m->memory()[1], 0x20);
    // A wrong sum and a count past the memory are refused; nothing is written.
    EXPECT_EQ(answered(m.bytes({0xD5, 0x01, 0x00, 0x77, 0x78})), (Bytes{0x15}));
    // D5 01 01 asks for 0x0101 = 257 bytes, one more than the 256-byte memory; 257 zero data bytes
    // and a zero sum follow.
    Bytes tooLong{0xD5, 0x01, 0x01};
    tooLong.resize(3 + 257, 0);
    tooLong.push_back(0);
    EXPECT_EQ(answered(m.bytes(tooLong)), (Bytes{0x15}));
    EXPECT_EQ(m->memory()[0], 0x10);
    // Zero bytes: the sum is 0.
    EXPECT_EQ(answered(m.bytes({0xD5, 0x00, 0x00, 0x00})), (Bytes{0x06}));

    // A three-byte read: the byte 0x2F after the data is the low byte of 0x10 + 0x20 + 0xFF =
    // 0x12F.
    EXPECT_EQ(answered(m.bytes({0xD6, 0x03, 0x00})),
              (Bytes{0x06, 0xD6, 0x03, 0x00, 0x00, 0x10, 0x20, 0xFF, 0x2F, 0x00, 0x06}));
    // A count of 257 is past the memory and is refused. After C9 closes, reads get no answer
    // again.
    EXPECT_EQ(answered(m.bytes({0xD6, 0x01, 0x01})), (Bytes{0x15}));
    EXPECT_EQ(answered(m.bytes({0xC9})), (Bytes{0x06}));
    EXPECT_EQ(answered(m.bytes({0xD6, 0x01, 0x00})), Bytes()) << "closed";

    // Only named steps are kept. The unanswered steps from before the opening are named too, so
    // the sixth named step is the first request of the three-part write.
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
    ControllerSpec setup = zytronicSpec(ControllerKind::ZytronicSerial);
    // One rule per occurrence: the first write is refused and the second is acknowledged but not
    // carried out. The C8 opening takes effect without an answer.
    setup.faults = {{"D5", 1, 1, FaultAction::Nak, 0, {}},
                   {"D5", 2, 1, FaultAction::NotTaken, 0, {}},
                   {"C8", 1, 1, FaultAction::Silent, 0, {}},
                   {"D6", 1, 1, FaultAction::BadChecksum, 0, {}},
                   {"D6", 2, 1, FaultAction::FlakyRead, 0, {}}};
    Model m(setup);
    EXPECT_EQ(answered(m.bytes({0xCB})), (Bytes{0x06}));
    EXPECT_EQ(answered(m.bytes({0xC8})), Bytes()) << "carried out, not answered";
    const Bytes write{0xD5, 0x01, 0x00, 0x42, 0x42};
    EXPECT_EQ(answered(m.bytes(write)), (Bytes{0x15}));
    EXPECT_EQ(answered(m.bytes(write)), (Bytes{0x06}));
    // Memory changes only on the third write, the first one that no rule hits.
    EXPECT_EQ(m->memory()[0], 0xFF);
    EXPECT_EQ(answered(m.bytes(write)), (Bytes{0x06}));
    EXPECT_EQ(m->memory()[0], 0x42);
    // The read's checksum byte is the one spoiled.
    EXPECT_EQ(answered(m.bytes({0xD6, 0x01, 0x00})),
              (Bytes{0x06, 0xD6, 0x01, 0x00, 0x00, 0x42, 0xBD, 0x00, 0x06}));
    // A flaky read answers other data with their own, right sum.
    EXPECT_EQ(answered(m.bytes({0xD6, 0x02, 0x00})),
              (Bytes{0x06, 0xD6, 0x02, 0x00, 0x00, 0xBD, 0x00, 0xBD, 0x00, 0x06}));
    // The spoiled byte 0xBD is 0x42 inverted, and the flaky read's data BD 00 sum to 0xBD. Neither
    // read touches memory.
    EXPECT_EQ(m->memory()[0], 0x42);
}

TEST(VexosimZytronic, UsbStagesChunksCommitsThemAndReadsAfterEntering)
{
    Model m(zytronicSpec(ControllerKind::ZytronicUsb));
    // A staging text: req is the chunk index k, len is the payload size in hex, and each byte
    // follows with a leading blank.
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
    // 130 bytes of i*7 (mod 256), sent as chunks of 64, 64 and 2 bytes; chunk k is staged at
    // offset 64*k.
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
    // req=10 commits what was staged. The mismatched req=03 chunk would land at 192 but staged
    // nothing, as memory[192] still holds 0xFF.
    ASSERT_TRUE(m.text("[USB type=VENDOR_DEVICE req=10 val=D5][END]", kCodeSendMacro).claimed);
    EXPECT_EQ(Bytes(m->memory().begin(), m->memory().begin() + 130), data);
    EXPECT_EQ(m->memory()[130], 0xFF);
    EXPECT_EQ(m->memory()[192], 0xFF);

    // A read text carries a little-endian count, here 5. It gets no answer until the C8 text
    // enters.
    const std::string read = "[USB type=VENDOR_DEVICE val=D6 len=2]05 00[END]";
    ControllerResult res = m.text(read, kCodeSendMacro);
    EXPECT_TRUE(res.claimed);
    EXPECT_TRUE(res.answers.empty()) << "not entered";
    EXPECT_TRUE(m.text("[USB type=VENDOR_DEVICE val=C8 len=0][END]", kCodeSendMacro).claimed);
    res = m.text(read, kCodeSendMacro);
    // The answer is 0x06, D6 and the count, then the data, with none of the extra bytes that the
    // serial kind's read answer adds.
    Bytes expected{0x06, 0xD6, 0x05, 0x00};
    expected.insert(expected.end(), data.begin(), data.begin() + 5);
    EXPECT_EQ(answered(res), expected);
    // The count 00 02 is 0x200 = 512, past the 256-byte memory.
    EXPECT_TRUE(m.text("[USB type=VENDOR_DEVICE val=D6 len=2]00 02[END]", kCodeSendMacro).answers.empty())
        << "past the memory";
    // This model claims only VENDOR_DEVICE texts and no raw bytes.
    EXPECT_FALSE(m.text("[USB type=CLASS_DEVICE val=D6 len=2]05 00[END]").claimed);
    EXPECT_FALSE(m.bytes({0xD6}).claimed);

    // Each named step's text is usb plus the description, and len=40 is hex for the 64-byte chunk.
    // The fifth named step is the commit, after the three chunks and the mismatched one.
    std::vector<std::string> texts;
    for (const ControllerStep& s : m->steps())
        if (!s.step.empty())
            texts.push_back(s.text);
    ASSERT_GE(texts.size(), 5u);
    EXPECT_EQ(texts[0], "usb req=00 val=D5 len=40");
    EXPECT_EQ(texts[4], "usb req=10 val=D5");
}

// ---------------------------------------------------------------- through the daemon

// The model answers its device's texts; the device's other texts and other
// devices' go to the reply tables.
TEST_F(VexosimDaemon, AZiruvodoModelAnswersItsDevicesTextsAndLeavesTheRest)
{
    // Device 2 gets the model with one zero poll. The reply table answers kCodeSendMacroSync with
    // 't' for every request the model does not claim.
    daemon.attachController(2, ziruvodoSpec(1));
    daemon.setReply(kCodeSendMacroSync, 1, {'t'});
    client.open(daemon.port());

    EXPECT_EQ(ask(kCodeSendMacroSync, 2, encodeWidenedText(ziruvodoCommand(block('u', 'N'))), 0),
              reply(1, {}));
    Bytes poll = encodeWidenedText(kZiruvodoPoll);
    // This first poll is the one zero poll. The device 3 poll and the unknown text in between are
    // not polls of this model, so the next poll on device 2 brings the serial.
    EXPECT_EQ(ask(kCodeSendMacroSync, 2, poll, 10), reply(1, kZero8));
    EXPECT_EQ(ask(kCodeSendMacroSync, 3, poll, 10), reply(1, {'t'}));
    EXPECT_EQ(ask(kCodeSendMacroSync, 2, encodeWidenedText("[USB other][END]"), 10), reply(1, {'t'}));
    EXPECT_EQ(ask(kCodeSendMacroSync, 2, poll, 10), reply(1, block('U', 'N', "ABC123")));

    // Steps carry the daemon's request number, which counts every request: the command was the
    // first request and the final poll the fifth.
    std::vector<ControllerStep> steps = daemon.controllerSteps(2);
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].request, 1u);
    EXPECT_EQ(steps[2].request, 5u);
    EXPECT_EQ(daemon.controllerMemory(2), (Bytes{'A', 'B', 'C', '1', '2', '3'}));
    EXPECT_TRUE(daemon.controllerSteps(3).empty());

    // Detaching returns device 2 to the reply table and leaves it with no memory.
    daemon.detachController(2);
    EXPECT_EQ(ask(kCodeSendMacroSync, 2, poll, 10), reply(1, {'t'}));
    EXPECT_TRUE(daemon.controllerMemory(2).empty());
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
    // Records go out only with raw mode on, a block size of 1 and a mask holding kPointerRawByte.
    // Each other case names the drop reason that the step records.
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
        // Raw mode is switched off first so that each case starts alike. A queued device reply of
        // 0 makes the next raw mode request fail.
        ask(kCodeRawDataMode, 1, u32s({0}), 0);
        if (c.refuseRaw)
            daemon.queueDeviceReply(kCodeRawDataMode, 1, 0);
        ask(kCodeRawDataMode, 1, u32s({c.raw}), 0);
        ask(kCodeRawBlockSize, 1, u32s({c.block}), 0);
        setMask(c.mask);
        // The reply is the same either way; only the bytes before it differ, and a dropped answer
        // still counts as answered.
        Exchange x = exchange(kCodeSendData, 1, {0xCB});
        EXPECT_EQ(x.reply, reply(1, {}));
        EXPECT_EQ(x.before, c.dropped ? Bytes() : Bytes{0x06});
        ControllerStep last = daemon.controllerSteps(1).back();
        EXPECT_EQ(last.dropped, c.dropped != nullptr);
        EXPECT_EQ(last.dropReason, c.dropped ? c.dropped : "");
        EXPECT_TRUE(last.answered);
    }
    // Waits for pending sends so that nothing from the cases leaks into the next exchange.
    EXPECT_TRUE(daemon.waitForOutgoingIdle(kWaitMs));
    // Another device's bytes are not this model's.
    const Bytes otherDevice = defaultReply(daemon.requestCount() + 1, kCodeSendData, 0);
    EXPECT_EQ(exchange(kCodeSendData, 2, {0xCB}).reply, otherDevice);
}

TEST_F(VexosimDaemon, AnswersComeBeforeOrAfterTheReplyDelayedOrTrickled)
{
    ControllerSpec setup = scriptSpec({{{0xAA}, "", {1, 2, 3}, {}, "AA"}},
                                     {{"AA", 2, 1, FaultAction::Delay, 200, {}},
                                      {"AA", 3, 1, FaultAction::TrickleGap, 60, {}},
                                      {"AA", 4, 1, FaultAction::Order, 0, {}}});
    // Answers follow the reply unless a rule says otherwise; the rules hit the second, third and
    // fourth steps.
    setup.order = AnswerOrder::AfterReply;
    daemon.attachController(1, setup);
    client.open(daemon.port());
    listenTo(1);

    Exchange x = exchange(kCodeSendData, 1, {0xAA});
    EXPECT_TRUE(x.before.empty());
    EXPECT_EQ(nextBytes(3, 1), (Bytes{1, 2, 3}));

    // The 200 ms delay is checked with 10 ms of slack.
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
    // The check uses the daemon's own send times from lastSent, with each frame holding one byte.
    std::vector<SentFrame> trickled = lastSent(3);
    for (size_t k = 0; k < trickled.size(); ++k) {
        EXPECT_EQ(rawBytesOf(trickled[k].payload, 1), Bytes{uint8_t(k + 1)});
        if (k > 0) {
            EXPECT_GE(trickled[k].time - trickled[k - 1].time, std::chrono::milliseconds(60)) << k;
        }
    }

    // The Order rule puts the fourth answer ahead of the reply.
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
    ControllerSpec setup = scriptSpec({{{0xAA}, "", {1, 2, 3}, {}, "AA"}});
    setup.order = AnswerOrder::AfterReply;
    setup.trickleGapMs = gapMs;
    daemon.attachController(1, setup);
    client.open(daemon.port());
    listenTo(1);

    // The first trickled byte goes out at once; the client then holds its ack for three gaps.
    EXPECT_TRUE(exchange(kCodeSendData, 1, {0xAA}).before.empty());
    Frame first = client.expect(kDataMessage);
    EXPECT_EQ(rawBytesOf(first.payload, 1), Bytes{1});
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * gapMs));  // the slow client
    const Clock::time_point acked = Clock::now();
    client.ack(first.header.id);
    EXPECT_EQ(nextBytes(2, 1), (Bytes{2, 3}));
    std::vector<SentFrame> sent = lastSent(3);
    // The second byte waited for the ack, and the third still keeps a full gap behind it.
    EXPECT_GE(sent[1].time, acked);
    EXPECT_GE(sent[2].time - sent[1].time, std::chrono::milliseconds(gapMs));
    EXPECT_TRUE(daemon.waitForOutgoingIdle(kWaitMs));
}

// One device's answers go out in order, as from a controller on one line:
// a late answer holds back the one after it, and a trickled one is not
// interleaved with the next; without the option each answer goes on its
// own time, and a later one overtakes.
TEST_F(VexosimDaemon, OneDevicesAnswersGoOutInOrder)
{
    // AA is answered with 1 2 3 and BB with 4 5 6, so any reordering shows in the byte sequence.
    const std::vector<ScriptEntry> script = {{{0xAA}, "", {1, 2, 3}, {}, "AA"}, {{0xBB}, "", {4, 5, 6}, {}, "BB"}};
    struct Case {
        const char* name;
        FaultRule first;  // what makes the answer to AA slow
        bool inOrder;
        Bytes beforeSecondReply;  // the bytes that come with BB's reply
        Bytes after;              // the bytes that come later, in arrival order
    };
    const Case cases[] = {
        {"late, in order", {"AA", 1, 1, FaultAction::Delay, 150, {}}, true, {}, {1, 2, 3, 4, 5, 6}},
        {"trickled, in order", {"AA", 1, 1, FaultAction::TrickleGap, 60, {}}, true, {}, {2, 3, 4, 5, 6}},
        {"late, each on its own time", {"AA", 1, 1, FaultAction::Delay, 150, {}}, false, {4, 5, 6}, {1, 2, 3}},
    };
    client.open(daemon.port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerSpec setup = scriptSpec(script, {c.first});
        setup.answersInOrder = c.inOrder;
        // Attaching again replaces the model for each case.
        daemon.attachController(1, setup);
        listenTo(1);
        Exchange first = exchange(kCodeSendData, 1, {0xAA});
        Exchange second = exchange(kCodeSendData, 1, {0xBB});
        // With the option on, the bytes are checked in arrival order across both exchanges. In the
        // trickled case, 1 comes before AA's reply, 2 and 3 come later, and BB's 4 5 6 wait behind
        // them.
        Bytes all = first.before;
        all.insert(all.end(), second.before.begin(), second.before.end());
        EXPECT_EQ(second.before, c.beforeSecondReply);
        const Bytes later = nextBytes(c.after.size(), 1);
        all.insert(all.end(), later.begin(), later.end());
        if (c.inOrder) {
            EXPECT_EQ(all, (Bytes{1, 2, 3, 4, 5, 6})) << "the bytes as they came";
        } else {
            // Without the option, BB's answer comes with its reply and AA's answer follows on its
            // own delay.
            EXPECT_EQ(later, c.after);
        }
        EXPECT_TRUE(daemon.waitForOutgoingIdle(kWaitMs));
    }

    // A model replaced takes its answers still to come with it: the new
    // one's answer is not held back behind them.
    daemon.attachController(1, scriptSpec(script, {{"AA", 1, 1, FaultAction::Delay, 60000, {}}}));
    EXPECT_TRUE(exchange(kCodeSendData, 1, {0xAA}).before.empty());
    daemon.attachController(1, scriptSpec(script));
    EXPECT_EQ(exchange(kCodeSendData, 1, {0xBB}).before, (Bytes{4, 5, 6}));
    EXPECT_TRUE(daemon.waitForOutgoingIdle(kWaitMs));
}

// A paced ZXY100 serial answer goes out packet by packet, each packet's
// bytes together (a 40-byte packet takes two frames of records), every
// packet at least the gap after the one before it.
TEST_F(VexosimDaemon, PacketGapPacesAZxy100AnswersPackets)
{
    const int gapMs = 80;
    ControllerSpec setup;
    setup.kind = ControllerKind::Zxy100Serial;
    setup.faults = {{"44", 1, 1, FaultAction::PacketGap, uint32_t(gapMs), {}}};
    daemon.attachController(1, setup);
    client.open(daemon.port());
    listenTo(1);
    // The request ends with a CRC-16/XMODEM over every byte after the first, low byte first,
    // followed by a closing 0x03.
    Bytes read{0x02, 0x07, 0x66, 0x44, 0x41, 0x00};  // 65 bytes: three packets
    const uint16_t crc = crc16Xmodem(read.data() + 1, read.size() - 1);
    read.insert(read.end(), {uint8_t(crc & 0xFF), uint8_t(crc >> 8), 0x03});
    // Only the first 40-byte packet comes before the reply; the second 40 bytes and the last 9
    // follow, each after the gap.
    EXPECT_EQ(exchange(kCodeSendData, 1, read).before.size(), 40u) << "the first packet";
    EXPECT_EQ(nextBytes(40 + 9, 1).size(), 40u + 9u);
    // The first packet's two frames, the reply, the second's two, the third.
    const std::vector<SentFrame> sent = lastSent(6);
    std::vector<size_t> sizes;
    for (const SentFrame& f : sent)
        sizes.push_back(f.payload[0] == kReplyKind ? 0 : rawBytesOf(f.payload, 1).size());
    EXPECT_EQ(sizes, (std::vector<size_t>{32, 8, 0, 32, 8, 9}));
    // Gaps are measured from the last frame of one packet to the first frame of the next.
    EXPECT_GE(sent[3].time - sent[1].time, std::chrono::milliseconds(gapMs));
    EXPECT_GE(sent[5].time - sent[4].time, std::chrono::milliseconds(gapMs));
    EXPECT_TRUE(daemon.waitForOutgoingIdle(kWaitMs));
}

// As the library's serial EEPROM code sends it: each step its own capture,
// the command, then the closing one.
TEST_F(VexosimDaemon, ZytronicSerialRoundTripThroughTheDaemon)
{
    ControllerSpec setup = zytronicSpec(ControllerKind::ZytronicSerial);
    // The second D5 write is refused.
    setup.faults = {{"D5", 2, 1, FaultAction::Nak, 0, {}}};
    daemon.attachController(1, setup);
    client.open(daemon.port());
    const Bytes data{0x10, 0x20, 0x30, 0x40, 0x50};
    // Each step is one capture: listen, send the requests, gather the bytes that came before each
    // reply, then stop listening.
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
        // Count 5, the data, and the sum 0x10 + 0x20 + 0x30 + 0x40 + 0x50 = 0xF0.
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
    // A read answer is the data plus eight more bytes, and the data start at index 5.
    ASSERT_EQ(read.size(), 5u + 8);
    EXPECT_EQ(Bytes(read.begin() + 5, read.begin() + 10), data);
    EXPECT_EQ(step({{0xC9}}), (Bytes{0x06}));

    // Bytes sent outside a capture are dropped, not kept for the next one.
    EXPECT_TRUE(exchange(kCodeSendData, 1, {0xCB}).before.empty());
    // A CB sent outside a capture is still recorded as a step, marked dropped.
    EXPECT_TRUE(daemon.controllerSteps(1).back().dropped);
    listenTo(1);
    // Listening afterwards brings none of the dropped bytes within 100 ms. The mouse port is off
    // only while a capture is open.
    EXPECT_TRUE(nextBytes(1, 1, 100).empty());
    EXPECT_FALSE(daemon.deviceState(1).mousePort);
    endListen(1);
    EXPECT_TRUE(daemon.deviceState(1).mousePort);

    // The data and sum requests are unnamed steps, and the last CB is the dropped one.
    std::vector<std::string> texts;
    for (const ControllerStep& s : daemon.controllerSteps(1))
        if (!s.step.empty())
            texts.push_back(s.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"CB", "C8", "D5 05 00", "D5 05 00", "D6 05 00", "C9", "CB"}));
}

TEST_F(VexosimDaemon, ZytronicUsbRoundTripThroughTheDaemon)
{
    ControllerSpec setup = zytronicSpec(ControllerKind::ZytronicUsb);
    // The second D6 text has its answer cut by three bytes.
    setup.faults = {{"usb D6", 2, 1, FaultAction::ShortBy, 3, {}}};
    daemon.attachController(1, setup);
    client.open(daemon.port());
    // Raw mode and block size are set, but no capture is open while staging, and the staging texts
    // get an empty reply.
    ask(kCodeRawDataMode, 1, u32s({1}), 0);
    ask(kCodeRawBlockSize, 1, u32s({1}), 0);
    EXPECT_EQ(exchangeText(kCodeSendMacroSync, 1,
                           "[USB type=VENDOR_DEVICE req=00 val=D5 len=03] 0A 0B 0C[END]")
                  .reply,
              reply(1, {}));
    EXPECT_EQ(exchangeText(kCodeSendMacroSync, 1, "[USB type=VENDOR_DEVICE req=01 val=D5 len=01] 0D[END]")
                  .reply,
              reply(1, {}));
    // req=10 commits both chunks: chunk 0 at offset 0 and chunk 1 at offset 64.
    exchangeText(kCodeSendMacro, 1, "[USB type=VENDOR_DEVICE req=10 val=D5][END]");
    ask(kCodeRawDataMode, 1, u32s({0}), 0);
    Bytes memory = daemon.controllerMemory(1);
    EXPECT_EQ(Bytes(memory.begin(), memory.begin() + 4), (Bytes{0x0A, 0x0B, 0x0C, 0xFF}));
    EXPECT_EQ(memory[64], 0x0D);

    // C8 enters. Then, inside a capture, the three-byte read's answer arrives before the reply.
    exchangeText(kCodeSendMacro, 1, "[USB type=VENDOR_DEVICE val=C8 len=0][END]");
    listenTo(1);
    const std::string read = "[USB type=VENDOR_DEVICE val=D6 len=2]03 00[END]";
    Exchange x = exchangeText(kCodeSendMacro, 1, read);
    EXPECT_EQ(x.before, (Bytes{0x06, 0xD6, 0x03, 0x00, 0x0A, 0x0B, 0x0C}));
    EXPECT_EQ(x.reply, reply(1, {}));
    // The second read loses its three data bytes to the ShortBy rule, leaving 06 D6 03 00.
    EXPECT_EQ(exchangeText(kCodeSendMacro, 1, read).before, (Bytes{0x06, 0xD6, 0x03, 0x00}));
    endListen(1);
    EXPECT_TRUE(daemon.waitForOutgoingIdle(kWaitMs));
}

}  // namespace
