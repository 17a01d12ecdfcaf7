// The rule that gives each controller answer to the send that asked for it
// (frameworkbasedeeprom_answers.h), as a table of answer timings: sends,
// units arriving and the verdicts of the two waits at given times, with a
// 200 ms wait, a 100 ms quiet gap and the forget time of four waits.
#include "vexoip/frameworkbasedeeprom_answers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Event times are written in milliseconds, and the loop multiplies them by this to get the
// microsecond times that the answer functions take and return, so 200 ms becomes 200000.
const long long kMs = 1000;

// One line of a timeline: something happens at `ms`, or a wait is judged.
struct Event {
    // Send through Take feed the step's state through one call each; Await, AwaitUntil, Owed and
    // OwedUntil are checks that compare a verdict or a deadline with the expected field.
    enum Kind { Send, Withdraw, Units, WholeAnswer, Heard, Cut, Take, Await, AwaitUntil, Owed, OwedUntil } kind;
    // Withdraw, Cut and Take keep the default 0 here, and the loop does not read the time for
    // those kinds.
    long long ms = 0;
    uint32_t units = 0;
    // Read only by Await events as the expected verdict.
    AnswerWait await = AnswerWait::Waiting;
    // Read only by Owed events: `over` and `stands` are compared with the returned OwedWait's
    // `over` and `answerStands`.
    bool over = false, stands = false;
    long long untilMs = 0;
    bool partUnit = false;
};

// Aggregate initialisation fills kind, then ms, then units in declaration order; every field not
// given keeps its default.
Event Send(long long ms) { return {Event::Send, ms}; }
Event WentNowhere() { return {Event::Withdraw}; }
Event Units(uint32_t n, long long ms) { return {Event::Units, ms, n}; }
// A refusal arrives as one whole answer in a single call, unlike Units, which are fed one StepUnit
// call at a time.
Event Refusal(long long ms) { return {Event::WholeAnswer, ms}; }
Event PartOfAUnit(long long ms)
{
    Event e{Event::Heard, ms};
    e.partUnit = true;
    return e;
}
Event CutShort() { return {Event::Cut}; }
Event TakeFirst() { return {Event::Take}; }
Event Await(long long ms, AnswerWait expected)
{
    Event e{Event::Await, ms};
    e.await = expected;
    return e;
}
Event AwaitUntil(long long ms, long long untilMs)
{
    Event e{Event::AwaitUntil, ms};
    e.untilMs = untilMs;
    return e;
}
// `stands` defaults to false, so Owed(t, false) expects "not over" and, with it, no standing
// answer.
Event Owed(long long ms, bool over, bool stands = false)
{
    Event e{Event::Owed, ms};
    e.over = over;
    e.stands = stands;
    return e;
}
Event OwedUntil(long long ms, long long untilMs)
{
    Event e{Event::OwedUntil, ms};
    e.untilMs = untilMs;
    return e;
}

// `count` single units, the first at `fromMs`, then every `gapMs`.
std::vector<Event> Trickle(uint32_t count, long long fromMs, long long gapMs)
{
    std::vector<Event> events;
    // For example, Trickle(4, 0, 60) gives single units at 0, 60, 120 and 180 ms.
    for (uint32_t i = 0; i < count; ++i)
        events.push_back(Units(1, fromMs + i * gapMs));
    return events;
}

// Concatenates the parts in order, so a timeline can mix hand-written events with trickles.
std::vector<Event> Join(std::vector<std::vector<Event>> parts)
{
    std::vector<Event> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Verdicts are compared as names, so a failing check prints readable words instead of enum
// numbers; "?" covers values outside the switch.
const char* Name(AnswerWait w)
{
    switch (w) {
    case AnswerWait::Waiting: return "waiting";
    case AnswerWait::Whole: return "whole";
    case AnswerWait::TimedOut: return "timed out";
    case AnswerWait::CutShort: return "cut short";
    case AnswerWait::GaveUp: return "gave up";
    }
    return "?";
}

struct Timeline {
    const char* name;
    // The number of units that make one whole answer, passed to BeginStep.
    uint32_t answerUnits;
    // Chooses the framed waits (with the 100 ms quiet gap) instead of the counted ones.
    bool framed;
    std::vector<Event> events;
};

}  // namespace

TEST(EepromAnswers, ForgetTimeIsFourWaits)
{
    EXPECT_EQ(OwedAnswerForgetUs(200), 800 * kMs);
    EXPECT_EQ(OwedAnswerForgetUs(10000), 40000 * kMs);
    // A zero wait gives a zero forget time: four times 0.
    EXPECT_EQ(OwedAnswerForgetUs(0), 0);
}

TEST(EepromAnswers, AnswerTimings)
{
    using W = AnswerWait;
    // Second timeline traced: units at 0, 60, 120 and 180 ms make four of six, so the wait times
    // out at 200; the units at 240 and 300 complete the first answer at 300, and the next five
    // plus one more at 600 complete the resend's owed answer.
    const Timeline timelines[] = {
        {"a prompt answer", 6, false,
         {Send(0), Await(5, W::Waiting), Units(6, 10), Await(10, W::Whole), Owed(10, true, true)}},
        {"trickled across the wait: the first answer, then the resend's owed", 6, false,
         Join({{Send(0)}, Trickle(4, 0, 60), {Await(199, W::Waiting), Await(200, W::TimedOut), Send(200)},
               Trickle(2, 240, 60), {Await(300, W::Whole), Owed(300, false), OwedUntil(300, 1000)},
               Trickle(5, 330, 60), {Owed(599, false), Units(1, 600), Owed(600, true, true)}})},
        {"later than the wait, in order with the resend's", 6, false,
         {Send(0), Await(200, W::TimedOut), Send(200), Await(349, W::Waiting), Units(6, 350), Await(350, W::Whole),
          Owed(350, false), Units(6, 351), Owed(351, true, true)}},
        {"in order behind a late one: three sends, one late answer first", 6, false,
         {Send(0), Send(200), Send(400), Units(6, 700), Await(700, W::Whole), Owed(700, false), Units(12, 700),
          Owed(700, true, true)}},
        {"lost: the resend's answer stands after one forget time", 6, false,
         {Send(0), Await(200, W::TimedOut), Send(200), Units(6, 210), Await(210, W::Whole), Owed(999, false),
          Owed(1000, true, true)}},
        {"never answered: over at the forget time, nothing stands", 6, false,
         {Send(0), Send(200), Send(400), Await(600, W::TimedOut), Owed(1199, false), Owed(1200, true, false)}},
        {"cut short, counted: the resend's answer misaligned, never stands", 6, false,
         {Send(0), Units(5, 10), Await(200, W::TimedOut), Send(200), Units(6, 210), Await(210, W::Whole),
          Owed(999, false), Owed(1000, true, false)}},
        {"framed, trickled across the wait: waited for while it comes", 10, true,
         Join({{Send(0)}, Trickle(4, 0, 60), {Await(200, W::Waiting), AwaitUntil(200, 280)}, Trickle(5, 240, 60),
               {Await(500, W::Waiting), Units(1, 540), Await(540, W::Whole), Owed(540, true, true)}})},
        {"framed, silent after the send: timed out at the wait", 20, true,
         {Send(0), Await(199, W::Waiting), Await(200, W::TimedOut), AwaitUntil(100, 200)}},
        {"framed, a pause inside below the quiet gap: waited for", 12, true,
         {Send(0), Units(6, 150), Await(200, W::Waiting), Await(249, W::Waiting), Units(6, 249),
          Await(249, W::Whole), Owed(249, true, true)}},
        {"framed, silent for the quiet gap: cut short; the next capture stands at the forget time", 12, true,
         {Send(0), Units(11, 5), Await(200, W::CutShort), CutShort(), Send(200), Units(12, 210),
          Await(210, W::Whole), Owed(210, false), OwedUntil(210, 1000), Owed(999, false), Owed(1000, true, true)}},
        {"framed, cut short and going on inside the next capture: never stands", 12, true,
         {Send(0), Units(6, 5), Await(200, W::CutShort), CutShort(), Send(200), Units(6, 400), Units(6, 400),
          Await(400, W::Whole), Owed(400, false), Units(1, 400), Owed(999, false), Owed(1000, true, false)}},
        {"framed, cut short, then a whole answer and part of one at the forget time", 12, true,
         {Send(0), Units(6, 5), Await(200, W::CutShort), CutShort(), Send(200), Units(12, 210), Owed(210, false),
          PartOfAUnit(305), Owed(999, false), Owed(1000, true, false)}},
        {"framed, still coming at the forget time: given up", 20, true,
         Join({{Send(0)}, Trickle(16, 0, 50), {Await(750, W::Waiting), Await(800, W::GaveUp)}})},
        {"framed, a packet's first bytes keep the line busy", 2, true,
         {Send(0), Units(1, 10), PartOfAUnit(150), Await(200, W::Waiting), PartOfAUnit(240), Await(300, W::Waiting),
          Await(340, W::CutShort)}},
        {"framed, a refusal: a whole answer, taken, then the resend's", 4, true,
         {Send(0), Refusal(10), Await(10, W::Whole), TakeFirst(), Await(10, W::Waiting), Send(20), Units(4, 30),
          Await(30, W::Whole), Owed(30, true, true)}},
        {"framed, a refusal inside an answer is a unit of it", 4, true,
         {Send(0), Units(1, 10), Refusal(11), Await(11, W::Waiting), Units(2, 12), Await(12, W::Whole)}},
        {"a send that went nowhere owes nothing: the one before it is answered", 6, false,
         {Send(0), Await(200, W::TimedOut), Send(200), WentNowhere(), Units(6, 300), Await(300, W::Whole),
          Owed(300, true, true)}},
        {"persistently late, every answer 300 ms after its send", 6, false,
         {Send(0), Await(200, W::TimedOut), Send(200), Units(6, 300), Await(300, W::Whole), Owed(300, false),
          Units(6, 500), Owed(500, true, true)}},
    };
    // Counted waits have only the 200 ms wait; framed ones add the 100 ms quiet gap.
    const AnswerWaits counted = StepWaits(200);
    const AnswerWaits framed = StepWaits(200, 100);
    ASSERT_FALSE(counted.framed);
    ASSERT_TRUE(framed.framed);
    // 4 × 200 ms = 800 ms, the forget time the timelines rely on, such as over at 1000 ms after a
    // resend at 200.
    ASSERT_EQ(framed.forgetUs, 800 * kMs);
    for (const Timeline& t : timelines) {
        SCOPED_TRACE(t.name);
        // A fresh state for each timeline, so no sends or units leak from one case to the next.
        StepAnswers s;
        BeginStep(s, t.answerUnits);
        const AnswerWaits& w = t.framed ? framed : counted;
        // Whether the line last heard part of a unit. Only Heard sets it; Units and Cut clear it;
        // Send, WholeAnswer and Take leave it as it was. Every check receives it.
        bool partUnit = false;
        for (size_t i = 0; i < t.events.size(); ++i) {
            const Event& e = t.events[i];
            // The trace names the event's index and time, so a failure points at one line of the
            // table.
            SCOPED_TRACE(testing::Message() << "event " << i << " at " << e.ms << " ms");
            const long long now = e.ms * kMs;
            switch (e.kind) {
            case Event::Send: StepSent(s, now); break;
            case Event::Withdraw: StepSendWithdrawn(s); break;
            case Event::Units:
                partUnit = false;
                for (uint32_t u = 0; u < e.units; ++u)
                    StepUnit(s, now);
                break;
            case Event::WholeAnswer: StepWholeAnswer(s, now); break;
            case Event::Heard:
                partUnit = true;
                StepHeard(s, now);
                break;
            case Event::Cut:
                partUnit = false;
                CutShortAnswer(s);
                break;
            case Event::Take: TakeFirstAnswer(s); break;
            case Event::Await:
                // In "framed, trickled across the wait" the expected deadline at 200 ms is 280:
                // the last unit at 180 ms plus the 100 ms quiet gap.
                EXPECT_STREQ(Name(AwaitAnswer(s, now, w, partUnit)), Name(e.await));
                break;
            case Event::AwaitUntil: EXPECT_EQ(AwaitAnswerUntilUs(s, now, w, partUnit), e.untilMs * kMs); break;
            case Event::Owed: {
                // `over` says the owed answers need no more waiting; `answerStands` says whether
                // the captured answer is the one the step's last send asked for.
                const OwedWait got = AwaitOwedAnswers(s, now, w, partUnit);
                EXPECT_EQ(got.over, e.over);
                EXPECT_EQ(got.answerStands, e.stands);
                break;
            }
            case Event::OwedUntil: EXPECT_EQ(AwaitOwedAnswersUntilUs(s, now, w, partUnit), e.untilMs * kMs); break;
            }
        }
    }
}

// Each unit's place in the capture: counted from the step's first send,
// and from where a capture began again.
TEST(EepromAnswers, UnitPlaces)
{
    StepAnswers s;
    BeginStep(s, 6);
    // One send, then eight units: more than one six-unit answer, so the last two spill past it.
    StepSent(s, 0);
    std::vector<uint64_t> places;
    for (int i = 0; i < 8; ++i)
        places.push_back(StepUnit(s, 0));
    EXPECT_EQ(places, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    // The test expects six units for one send and none owed once they have arrived.
    EXPECT_EQ(ExpectedUnits(s), 6u);
    EXPECT_EQ(OwedUnits(s), 0u);
    CutShortAnswer(s);  // the two after the first answer
    EXPECT_EQ(s.closed, 2u);
    EXPECT_EQ(CapturedUnits(s), 0u);
    // Two more sends after the cut, so three sends in all on this step.
    StepSent(s, 0);
    StepSent(s, 0);
    // The first unit after the cut is placed at 0 again, because the capture began anew.
    EXPECT_EQ(StepUnit(s, 0), 0u);
    EXPECT_EQ(ExpectedUnits(s), 6u) << "three sends, two answers closed";
    // The test expects five units owed after one of the six has arrived.
    EXPECT_EQ(OwedUnits(s), 5u);
    // A step asking for zero units still expects answers of one unit.
    BeginStep(s, 0);
    EXPECT_EQ(s.answerUnits, 1u) << "an answer is one unit at least";
}
