// Answers that come late, slowly, paused or not at all, for the exchanges
// whose answers are framed (the Zytronic USB read's reply, ZXY100 serial
// packets) and for the Zytronic serial and AR1xxx steps, against the
// stand-in's models answering in order (as a controller on one line).
// Through the public calls with tries 0 and 1, every case ends in result 0,
// or result 1 with exactly the controller's bytes (and its memory holding
// a write's); a read right after, on the same controller, must not get an
// answer the call left behind.
#include "late_answers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class LateFramedTest : public LateAnswersTest {
protected:
    static constexpr uint8_t kZytronicSerial = 21;
    static constexpr uint8_t kZytronicUsb = 22;
    static constexpr uint8_t kZxySerial100 = 23;
    static constexpr uint8_t kAr = 24;

    std::vector<ControllerDevice> Devices() const override
    {
        return {
            {kZytronicSerial, "Zytronic,serial", "zytronic-serial", 1},
            {kZytronicUsb, "Zytronic,usb", "zytronic-usb", 3},
            {kZxySerial100, "ZXY100,serial", "zxy100-serial", 1},
            {kAr, "AR1xxx,serial", "ar1xxx-serial", 1},
        };
    }

    // The test-scale waits every case below is timed against.
    void SetUp() override
    {
        LateAnswersTest::SetUp();
        ASSERT_EQ(gEepromTiming.zytronicUsbReadWaitMs, 1000u);
        ASSERT_EQ(gEepromTiming.zytronicUsbQuietGapMs, 300u);
        ASSERT_EQ(gEepromTiming.zxy100ReplyWaitMs, 300u);
        ASSERT_EQ(gEepromTiming.zxy100QuietGapMs, 450u);
        ASSERT_EQ(gEepromTiming.zytronicSerialWaitMs, 300u);
        ASSERT_EQ(gEepromTiming.ar1xxxWaitMs, 300u);
    }

    void AttachPaced(uint8_t device, ControllerKind kind, const Pace& pace)
    {
        LateAnswersTest::AttachPaced(device, kind, pace, kind == ControllerKind::Ar1xxx ? 256 : 65536);
    }

    // A read right after on the same controller: an answer the call left
    // behind would land in it.
    void NothingLeftBehind(uint8_t device, uint32_t start, uint32_t length)
    {
        Bytes back(length, 0);
        if (HxApiReadEEPROM(device, start, length, back.data(), 0) == 1) {
            EXPECT_EQ(back, Memory(device, start, length)) << "the read after the call got an answer it left behind";
        }
    }

    // One read through the dispatch, judged, then the read right after.
    void ReadJudged(uint8_t device, const Pace& pace, uint32_t start, uint32_t length, int tries)
    {
        Bytes buffer(length, 0);
        int result = -1;
        const double seconds = Timed([&] { result = HxApiReadEEPROM(device, start, length, buffer.data(), tries); });
        Judge(pace, result, buffer, Memory(device, start, length), seconds);
        if (pace.promise != Promise::Bounded)
            NothingLeftBehind(device, start, length);
        EXPECT_TRUE(CleanedUp(device));
    }
};

// The Zytronic USB read's reply (the data and 4 bytes before them) against
// its 1 s wait, 300 ms quiet gap and 4 s forget time.
TEST_F(LateFramedTest, ZytronicUsbReads)
{
    struct Case {
        Pace pace;
        uint32_t length;
    };
    const Case cases[] = {
        {{"trickled across the wait (60 ms a byte)", {}, 0, 60, Promise::Right}, 16},
        {{"paused 100 ms between bytes, below the quiet gap, across the wait", {}, 0, 100, Promise::Right}, 12},
        {{"paused 400 ms between bytes, above the quiet gap: taken as cut short, and going on",
          {Once("usb D6", FaultAction::TrickleGap, 400)}, 0, 0, Promise::RightOrNone},
         4},
        {{"later than the wait", {Once("usb D6", FaultAction::Delay, 1300)}, 0, 0, Promise::Right}, 16},
        {{"persistently slow, every reply 1300 ms late", {}, 1300, 0, Promise::Right}, 16},
        {{"lost: the call pays one forget time", {Once("usb D6", FaultAction::Silent)}, 0, 0, Promise::Right,
          1.0 + 4.0 - 0.05, 1.0 + 4.0 + kLateMargin},
         16},
        {{"beyond the forget time", {Once("usb D6", FaultAction::Delay, 6500)}, 0, 0, Promise::Bounded,
          1.0 + 4.0 - 0.05, 1.0 + 4.0 + kLateMargin + 6},
         16},
    };
    for (const Case& c : cases) {
        for (int tries : {0, 1}) {
            SCOPED_TRACE(testing::Message() << c.pace.name << "; tries " << tries);
            AttachPaced(kZytronicUsb, ControllerKind::ZytronicUsb, c.pace);
            ReadJudged(kZytronicUsb, c.pace, 0, c.length, tries);
        }
    }
    // The trickled reply is waited for: one request.
    const Pace trickled = {"trickled", {}, 0, 60, Promise::Right};
    AttachPaced(kZytronicUsb, ControllerKind::ZytronicUsb, trickled);
    const uint64_t before = LastIndex();
    ReadJudged(kZytronicUsb, trickled, 0, 16, 0);
    size_t requests = 0;
    for (const auto& r : RequestsWithCode(vexosim::kCodeSendMacro, before))
        requests += r.text.find("val=D6") != std::string::npos;
    EXPECT_EQ(requests, 2u) << "the read's one request, and the next read's";
}

// ZXY100 serial reads of 64 bytes (two packets) against the 300 ms wait,
// 450 ms quiet gap and 1.2 s forget time.
TEST_F(LateFramedTest, Zxy100SerialReads)
{
    const Pace paces[] = {
        {"trickled across the wait (10 ms a byte)", {}, 0, 10, Promise::Right},
        {"later than the wait", {Once("44", FaultAction::Delay, 400)}, 0, 0, Promise::Right},
        {"persistently slow, every reply 400 ms late", {}, 400, 0, Promise::Right},
        // A packet every one and a quarter waits, the first after as long:
        // slower than the wait, within the quiet gap.
        {"a packet every 375 ms, every reply", {Always("44", FaultAction::PacketGap, 375)}, 375, 0, Promise::Right},
        {"its packets 300 ms apart, below the quiet gap", {Once("44", FaultAction::PacketGap, 300)}, 0, 0,
         Promise::Right},
        {"its packets 600 ms apart, above the quiet gap: taken as cut short", {Once("44", FaultAction::PacketGap, 600)},
         0, 0, Promise::RightOrNone},
        {"lost: the command pays one forget time", {Once("44", FaultAction::Silent)}, 0, 0, Promise::Right,
         0.3 + 1.2 - 0.05, 0.3 + 1.2 + kLateMargin},
        {"beyond the forget time", {Once("44", FaultAction::Delay, 3500)}, 0, 0, Promise::Bounded, 1.5 + 1.2 - 0.05,
         1.5 + 1.2 + kLateMargin + 3},
    };
    for (const Pace& pace : paces) {
        for (int tries : {0, 1}) {
            SCOPED_TRACE(testing::Message() << pace.name << "; tries " << tries);
            AttachPaced(kZxySerial100, ControllerKind::Zxy100Serial, pace);
            ReadJudged(kZxySerial100, pace, 0, 64, tries);
        }
    }
}

// A write chunk is written only when an answer to one of its own sends
// acknowledged it: chunk 0's acknowledgements late (the first after its
// wait, the resend's later still), chunk 1 never answered, fails the write
// (the resend's acknowledgement is chunk 0's, not chunk 1's).
TEST_F(LateFramedTest, Zxy100SerialWriteChunksAcknowledgedByTheirOwnSends)
{
    const Pace pace = {"chunk 0 acknowledged late, chunk 1 never",
                       {Once("43", FaultAction::Delay, 450),
                        {"43", 2, 1, FaultAction::Delay, 600, {}},
                        {"43", 3, vexosim::kForever, FaultAction::Silent, 0, {}}},
                       0,
                       0,
                       Promise::RightOrNone};
    AttachPaced(kZxySerial100, ControllerKind::Zxy100Serial, pace);
    const Bytes data = Pattern(64, 77);
    SetLastErrorText(kSentinel);
    const int result = HxApiWriteEEPROM(kZxySerial100, 0, 64, data.data(), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(LastError(), "Timed out waiting for response from controller");
    size_t chunkSends = 0;
    for (const vexosim::ControllerStep& step : daemon.controllerSteps(kZxySerial100))
        chunkSends += step.step == "43";
    EXPECT_EQ(chunkSends, 2u + 6u) << "chunk 0 twice, chunk 1 until its sixth time-out";
    EXPECT_TRUE(CleanedUp(kZxySerial100));

    // The same chunks acknowledged, one of them late: written.
    const Pace late = {"chunk 0 acknowledged late", {Once("43", FaultAction::Delay, 450)}, 0, 0, Promise::Right};
    AttachPaced(kZxySerial100, ControllerKind::Zxy100Serial, late);
    for (int tries : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "tries " << tries);
        EXPECT_EQ(HxApiWriteEEPROM(kZxySerial100, 0, 64, data.data(), tries), 1);
        EXPECT_EQ(Memory(kZxySerial100, 0, 64), data);
        NothingLeftBehind(kZxySerial100, 0, 64);
    }
}

// A write chunk answered by a packet too short to be an acknowledgement is
// not written; the force equalisation still takes a short answer.
TEST_F(LateFramedTest, Zxy100SerialWriteChunkNeedsItsAcknowledgement)
{
    Zxy100Frame chunk;
    Bytes payload{0x00};
    const Bytes data = Pattern(32, 5);
    payload.insert(payload.end(), data.begin(), data.end());
    ASSERT_TRUE(MakeZxy100Frame(0x66, 0x43, payload.data(), (unsigned)payload.size(), &chunk));
    ControllerSpec setup;
    setup.kind = ControllerKind::Scripted;
    setup.script = {vexosim::ScriptEntry{Bytes(chunk.bytes, chunk.bytes + chunk.length), "", {0x02, 0x00, 0x03}, {}, "43"}};
    Attach(kZxySerial100, setup);
    SetLastErrorText(kSentinel);
    EXPECT_EQ(HxApiWriteEEPROM(kZxySerial100, 0, 32, data.data(), 0), 0);
    EXPECT_EQ(LastError(), "");
    EXPECT_TRUE(CleanedUp(kZxySerial100));
}

// Zytronic serial: every answer 250 ms late, within its 300 ms silence, and
// the first call's opening acknowledgement later than its wait (its closing
// byte never answered). The late acknowledgement belongs to the first
// call, which waits for it and for the closing byte's: the second call's
// steps each get their own, and its read its own bytes.
TEST_F(LateFramedTest, ZytronicSerialLateAcknowledgementStaysWithItsCall)
{
    for (int tries : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "tries " << tries);
        const Pace pace = {"slow, and the first opening later than the wait",
                           {Once("CB", FaultAction::Delay, 700), Once("C9", FaultAction::Silent)},
                           250,
                           0,
                           Promise::RightOrNone};
        AttachPaced(kZytronicSerial, ControllerKind::ZytronicSerial, pace);
        Bytes buffer(16, 0);
        SetLastErrorText(kSentinel);
        EXPECT_EQ(ReadZXYEEPROMSerial(kZytronicSerial, 0, 16, buffer.data()), false);
        EXPECT_EQ(LastError(), "Timed out waiting for response");
        ReadJudged(kZytronicSerial, pace, 0, 16, tries);
    }
}

// AR1xxx: the first call's read reply later than its wait; the second
// call's open never answered, so its read step is the first to listen when
// the late reply comes. The first call waits for its reply: the second
// reads its own block.
TEST_F(LateFramedTest, Ar1xxxLateReadReplyStaysWithItsCall)
{
    for (int tries : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "tries " << tries);
        const Pace pace = {"late read reply, then an unanswered open",
                           {Once("read", FaultAction::Delay, 800), {"open", 2, 1, FaultAction::Silent, 0, {}}},
                           0,
                           0,
                           Promise::RightOrNone};
        AttachPaced(kAr, ControllerKind::Ar1xxx, pace);
        Bytes first(8, 0);
        SetLastErrorText(kSentinel);
        EXPECT_EQ(HxApiReadEEPROM(kAr, 0x80, 8, first.data(), 0), 0);
        EXPECT_EQ(LastError(), "Timed out waiting for response");
        ReadJudged(kAr, pace, 0x88, 8, tries);
    }
}
