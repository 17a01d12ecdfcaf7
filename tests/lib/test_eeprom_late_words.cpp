// TRS and DataModul answers that come late, slowly or not at all, against
// the stand-in's models answering in order (as a controller on one line):
// each word's answer belongs to the send that asked for it. Through the
// public calls (TRS over raw bytes and USB, directly and through the
// dispatch with tries 0 and 1; DataModul in both banks), every case ends
// in result 0, or result 1 with exactly the controller's bytes and, after
// a write, its memory holding them; a read of other words right after, on
// the same controller, must not get an answer the call left behind. The
// waits are 200 ms, the forget time four of them.
#include "late_answers.h"
#include "vexoip/frameworkbasedeeprom_answers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// The read wait, and the forget time after the last send.
const double kWait = 0.2;
const double kForget = OwedAnswerForgetUs(200) / 1e6;

// The same cases for every word family, on its read step.
std::vector<Pace> ReadPaces(const char* step)
{
    return {
        {"trickled across the wait, every answer (60 ms a byte)", {}, 0, 60, Promise::Right},
        {"later than the wait", {Once(step, FaultAction::Delay, 300)}, 0, 0, Promise::Right},
        {"every answer later than the old drain, within the forget time", {}, 450, 0, Promise::Right},
        {"persistently slow, every answer 300 ms late", {}, 300, 0, Promise::Right},
        {"lost: the call pays one forget time", {Once(step, FaultAction::Silent)}, 0, 0, Promise::Right,
         kWait + kForget - 0.05, kWait + kForget + kLateMargin},
        {"in order behind a late one: the owed answers right behind it", {Once(step, FaultAction::Delay, 450)}, 0, 0,
         Promise::Right},
        {"a cut-short answer, then whole ones", {Once(step, FaultAction::ShortBy, 2)}, 0, 0, Promise::RightOrNone},
    };
}

}  // namespace

class LateWordsTest : public LateAnswersTest {
protected:
    static constexpr uint8_t kTrsSerial = 11;
    static constexpr uint8_t kTrsUsb = 12;
    static constexpr uint8_t kDataModul = 13;

    std::vector<ControllerDevice> Devices() const override
    {
        return {
            {kTrsSerial, "TRS,serial", "trs", 1},
            {kTrsUsb, "TRS,usb", "trs", 3},
            {kDataModul, "DataModul,usb", nullptr, 3},
        };
    }

    void SetUp() override
    {
        LateAnswersTest::SetUp();
        gTraceLevel = 0;
        ASSERT_EQ(gEepromTiming.trsReadWaitMs, 200u);
        ASSERT_EQ(gEepromTiming.trsWriteWaitMs, 200u);
        ASSERT_EQ(gEepromTiming.dataModulReadWaitMs, 200u);
        ASSERT_EQ(gEepromTiming.dataModulWriteWaitMs, 200u);
    }

    void AttachPaced(uint8_t device, const Pace& pace)
    {
        if (device == kDataModul)
            LateAnswersTest::AttachPaced(device, ControllerKind::DataModul, pace, 1022);
        else
            LateAnswersTest::AttachPaced(device, ControllerKind::Trs, pace, 128 * 1024);
    }

    // A read of other words on the same controller right after: an answer
    // the call left behind would land in it.
    void NothingLeftBehind(uint8_t device, const Pace& pace)
    {
        const uint32_t at = device == kDataModul ? 700 : 0x4000;
        Bytes back(2, 0);
        testing::internal::CaptureStdout();
        const int result = device == kDataModul ? HxApiReadDataModulEEPROM(device, back.data(), at, 2)
                                                : HxApiReadTRSEEPROM(device, back.data(), at, 2);
        testing::internal::GetCapturedStdout();
        if (pace.promise != Promise::Bounded && result == 1) {
            EXPECT_EQ(back, Memory(device, at, 2)) << "the read after the call got an answer it left behind";
        }
    }
};

// TRS reads of two words over raw bytes, directly and through the dispatch
// (verified or not), and over USB.
TEST_F(LateWordsTest, TrsReads)
{
    struct Road {
        const char* name;
        uint8_t device;
        std::function<int(uint8_t, uint32_t, uint32_t, void*)> read;
    };
    const auto direct = [](uint8_t d, uint32_t s, uint32_t n, void* b) { return HxApiReadTRSEEPROM(d, b, s, n); };
    const Road roads[] = {
        {"HxApiReadTRSEEPROM", kTrsSerial, direct},
        {"HxApiReadTRSEEPROM over USB", kTrsUsb, direct},
        {"HxApiReadEEPROM, tries 0", kTrsSerial,
         [](uint8_t d, uint32_t s, uint32_t n, void* b) { return HxApiReadEEPROM(d, s, n, b, 0); }},
        {"HxApiReadEEPROM, tries 1", kTrsSerial,
         [](uint8_t d, uint32_t s, uint32_t n, void* b) { return HxApiReadEEPROM(d, s, n, b, 1); }},
    };
    for (const Pace& pace : ReadPaces("52")) {
        for (const Road& road : roads) {
            SCOPED_TRACE(testing::Message() << pace.name << "; " << road.name);
            AttachPaced(road.device, pace);
            Bytes buffer(4, 0);
            int result = -1;
            const double seconds = Timed([&] { result = road.read(road.device, 518, 4, buffer.data()); });
            Judge(pace, result, buffer, Memory(road.device, 518, 4), seconds);
            NothingLeftBehind(road.device, pace);
            EXPECT_TRUE(CleanedUp(road.device));
        }
    }
}

// The whole read of 1022 bytes with its first answer late: the answers to
// the resends come right behind it, and no word gets another's data. From
// a controller whose answers each go on their own time, the resend's comes
// first: the late one is then owed, and waited for, not taken by a later
// word.
TEST_F(LateWordsTest, TrsLongReadWithItsFirstAnswerLate)
{
    for (bool inOrder : {true, false})
    for (uint32_t lateMs : {450u, 700u}) {
        SCOPED_TRACE(testing::Message() << "first answer " << lateMs << " ms late"
                                        << (inOrder ? "" : ", answers on their own time"));
        Pace pace = {"late first answer", {Once("52", FaultAction::Delay, lateMs)}, 0, 0, Promise::Right};
        pace.answersInOrder = inOrder;
        AttachPaced(kTrsSerial, pace);
        Bytes buffer(1022, 0);
        EXPECT_EQ(HxApiReadTRSEEPROM(kTrsSerial, buffer.data(), 0, 1022), 1);
        EXPECT_EQ(buffer, Memory(kTrsSerial, 0, 1022));
        NothingLeftBehind(kTrsSerial, pace);
    }
}

// The option words read as words: a slow controller's answer is the word's.
TEST_F(LateWordsTest, TrsOptionReadFromASlowController)
{
    const Pace pace = {"trickled", {}, 0, 60, Promise::Right};
    AttachPaced(kTrsSerial, pace);
    uint16_t value = 0;
    EXPECT_EQ(HxApiGetTRSControllerOption(kTrsSerial, 259, &value), 1);
    const Bytes word = Memory(kTrsSerial, 2 * 259, 2);
    EXPECT_EQ(value, uint16_t(word[0] | word[1] << 8));
}

TEST_F(LateWordsTest, DataModulReads)
{
    for (uint32_t start : {100u, 518u}) {
        for (const Pace& pace : ReadPaces(start < 512 ? "43" : "78")) {
            SCOPED_TRACE(testing::Message() << pace.name << "; from " << start);
            AttachPaced(kDataModul, pace);
            Bytes buffer(4, 0);
            int result = -1;
            testing::internal::CaptureStdout();
            const double seconds =
                Timed([&] { result = HxApiReadDataModulEEPROM(kDataModul, buffer.data(), start, 4); });
            const std::string printed = testing::internal::GetCapturedStdout();
            Judge(pace, result, buffer, Memory(kDataModul, start, 4), seconds);
            EXPECT_EQ(printed, result == 1 ? "" : "HxApiReadDataModulEEPROM failed - timeout\n");
            NothingLeftBehind(kDataModul, pace);
            EXPECT_TRUE(CleanedUp(kDataModul));
        }
    }
}

// Writes: acknowledged only by an answer to one of the word's own sends;
// the memory holds the data where the call says so. A DataModul write is
// sent once, so a late answer fails it, and is waited for all the same.
TEST_F(LateWordsTest, Writes)
{
    const Bytes data = {0x10, 0x32, 0x54, 0x76};
    struct Case {
        Pace pace;
        uint8_t device;
        std::function<int()> write;
        const char* printedOnFailure;
    };
    const auto trsDirect = [&] { return HxApiWriteTRSEEPROM(kTrsSerial, data.data(), 0x300, 4); };
    const auto trsVerified = [&] { return HxApiWriteEEPROM(kTrsSerial, 0x300, 4, data.data(), 1); };
    const auto dataModul = [&] { return HxApiWriteDataModulEEPROM(kDataModul, data.data(), 0x300, 4); };
    const char* trsLine = "HxApiWriteTRSEEPROM failed - timeout\n";
    const char* dmLine = "HxApiWriteDataModulEEPROM failed - timeout\n";
    const Case cases[] = {
        {{"TRS: trickled across the wait", {}, 0, 60, Promise::Right}, kTrsSerial, trsDirect, trsLine},
        {{"TRS: later than the wait", {Once("57", FaultAction::Delay, 300)}, 0, 0, Promise::Right}, kTrsSerial,
         trsDirect, trsLine},
        {{"TRS: every answer 450 ms late", {}, 450, 0, Promise::Right}, kTrsSerial, trsDirect, trsLine},
        {{"TRS: lost, verified", {Once("57", FaultAction::Silent)}, 0, 0, Promise::Right}, kTrsSerial, trsVerified,
         trsLine},
        {{"TRS: a cut-short answer", {Once("57", FaultAction::ShortBy, 2)}, 0, 0, Promise::Right}, kTrsSerial,
         trsDirect, trsLine},
        {{"DataModul: trickled past the wait", {}, 0, 80, Promise::RightOrNone}, kDataModul, dataModul, dmLine},
        {{"DataModul: later than the wait", {Once("7A", FaultAction::Delay, 300)}, 0, 0, Promise::RightOrNone},
         kDataModul, dataModul, dmLine},
        {{"DataModul: lost", {Once("7A", FaultAction::Silent)}, 0, 0, Promise::RightOrNone, kForget - 0.05,
          kForget + kLateMargin},
         kDataModul, dataModul, dmLine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pace.name);
        AttachPaced(c.device, c.pace);
        int result = -1;
        testing::internal::CaptureStdout();
        const double seconds = Timed([&] { result = c.write(); });
        const std::string printed = testing::internal::GetCapturedStdout();
        Judge(c.pace, result, Memory(c.device, 0x300, 4), data, seconds);
        if (result == 0) {
            EXPECT_NE(printed.find(c.printedOnFailure), std::string::npos);
        }
        NothingLeftBehind(c.device, c.pace);
        EXPECT_TRUE(CleanedUp(c.device));
    }
}

// The forget time at its edge. The first send's answer is late, so the
// resend's is owed; when it comes within the forget time after the resend
// it is waited for and dropped. When it comes later the call does not wait
// for it: it ends a forget time after its last send (and that answer may
// land in what follows, as the README says).
TEST_F(LateWordsTest, ForgetTimeAtItsEdge)
{
    struct Case {
        const char* name;
        uint32_t owedLateMs;
        Promise promise;
        double atLeast, atMost;
    };
    const Case cases[] = {
        {"owed answer at half the forget time", uint32_t(kForget * 500), Promise::Right, kWait + kForget / 2 - 0.05,
         kWait + kForget + kLateMargin},
        {"owed answer at twice the forget time", uint32_t(kForget * 2000), Promise::Bounded, kWait + kForget - 0.05,
         kWait + kForget + kLateMargin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Pace pace = {c.name,
                           {{"52", 1, 1, FaultAction::Delay, 300, {}}, {"52", 2, 1, FaultAction::Delay, c.owedLateMs, {}}},
                           0,
                           0,
                           c.promise,
                           c.atLeast,
                           c.atMost};
        AttachPaced(kTrsSerial, pace);
        Bytes buffer(2, 0);
        int result = -1;
        const double seconds = Timed([&] { result = HxApiReadTRSEEPROM(kTrsSerial, buffer.data(), 518, 2); });
        Judge(pace, result, buffer, Memory(kTrsSerial, 518, 2), seconds);
        EXPECT_EQ(result, 1) << "the first answer is the word's";
        NothingLeftBehind(kTrsSerial, pace);
    }
}

// With the link down a send goes nowhere, and no answer is owed to it: the
// call ends at its wait, not a forget time later.
TEST_F(LateWordsTest, ASendThatWentNowhereOwesNoAnswer)
{
    const double kOneWait = 1.0;
    gEepromTiming.dataModulWriteWaitMs = 1000;
    AttachPaced(kDataModul, {"prompt", {}, 0, 0, Promise::Right});
    CIOCtl::CloseDriver();
    const unsigned char data[] = {1, 2};
    testing::internal::CaptureStdout();
    const double seconds = Timed([&] { EXPECT_EQ(HxApiWriteDataModulEEPROM(kDataModul, data, 0, 2), 0); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "HxApiWriteDataModulEEPROM failed - timeout\n");
    EXPECT_GE(seconds, kOneWait - 0.05);
    EXPECT_LT(seconds, kOneWait + 2.0) << "far below the forget time of " << OwedAnswerForgetUs(1000) / 1e6 << " s";
}
