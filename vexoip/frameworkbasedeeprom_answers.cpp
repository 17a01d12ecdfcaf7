// Which answer a controller's units belong to, and the waits for the ones
// owed (frameworkbasedeeprom_answers.h). No clock, no lock: the callers
// pass the time and hold their family's lock.
#include "frameworkbasedeeprom_answers.h"

#include <algorithm>

AnswerWaits StepWaits(unsigned waitMs, unsigned quietGapMs)
{
    AnswerWaits w;
    w.waitUs = 1000LL * waitMs;
    w.quietUs = 1000LL * quietGapMs;
    w.forgetUs = OwedAnswerForgetUs(waitMs);
    w.framed = quietGapMs > 0;
    return w;
}

void BeginStep(StepAnswers& s, uint32_t answerUnits)
{
    s = StepAnswers();
    s.answerUnits = std::max<uint32_t>(answerUnits, 1);
}

void StepSent(StepAnswers& s, long long nowUs)
{
    ++s.sends;
    s.lastSendUs = nowUs;
}

void StepSendWithdrawn(StepAnswers& s)
{
    if (s.sends > s.closed)
        --s.sends;
}

uint64_t StepUnit(StepAnswers& s, long long nowUs)
{
    s.lastHeardUs = nowUs;
    return s.received++ - s.captureFrom;
}

// Only at an answer's start does a reply stand for a whole answer; inside
// one it is a unit like any other.
void StepWholeAnswer(StepAnswers& s, long long nowUs)
{
    s.lastHeardUs = nowUs;
    const uint64_t inAnswer = CapturedUnits(s) % s.answerUnits;
    s.received += inAnswer == 0 ? s.answerUnits : 1;
}

void StepHeard(StepAnswers& s, long long nowUs) { s.lastHeardUs = nowUs; }

uint64_t CapturedUnits(const StepAnswers& s) { return s.received - s.captureFrom; }

bool FirstAnswerWhole(const StepAnswers& s) { return CapturedUnits(s) >= s.answerUnits; }

bool AnswerUnderWay(const StepAnswers& s, bool partUnit)
{
    return partUnit || CapturedUnits(s) % s.answerUnits != 0;
}

bool LineQuiet(const StepAnswers& s, long long nowUs, long long quietUs)
{
    return nowUs - std::max(s.lastHeardUs, s.lastSendUs) >= quietUs;
}

uint64_t ExpectedUnits(const StepAnswers& s)
{
    return s.sends > s.closed ? (uint64_t)(s.sends - s.closed) * s.answerUnits : 0;
}

uint64_t OwedUnits(const StepAnswers& s)
{
    const uint64_t expected = ExpectedUnits(s);
    return expected > CapturedUnits(s) ? expected - CapturedUnits(s) : 0;
}

void TakeFirstAnswer(StepAnswers& s)
{
    s.captureFrom += std::min<uint64_t>(s.answerUnits, CapturedUnits(s));
    ++s.closed;
}

// Whole answers before it in the capture count as closed with it.
void CutShortAnswer(StepAnswers& s)
{
    const uint64_t captured = CapturedUnits(s);
    s.closed += (uint32_t)((captured + s.answerUnits - 1) / s.answerUnits);
    s.captureFrom = s.received;
    s.cutShort = true;
}

static long long ForgetAtUs(const StepAnswers& s, const AnswerWaits& w) { return s.lastSendUs + w.forgetUs; }

AnswerWait AwaitAnswer(const StepAnswers& s, long long nowUs, const AnswerWaits& w, bool partUnit)
{
    if (FirstAnswerWhole(s))
        return AnswerWait::Whole;
    if (nowUs - s.lastSendUs < w.waitUs)
        return AnswerWait::Waiting;
    if (!w.framed || !AnswerUnderWay(s, partUnit))
        return AnswerWait::TimedOut;
    if (LineQuiet(s, nowUs, w.quietUs))
        return AnswerWait::CutShort;
    if (nowUs >= ForgetAtUs(s, w))
        return AnswerWait::GaveUp;
    return AnswerWait::Waiting;
}

long long AwaitAnswerUntilUs(const StepAnswers& s, long long nowUs, const AnswerWaits& w, bool partUnit)
{
    const long long waitEnd = s.lastSendUs + w.waitUs;
    if (nowUs < waitEnd || !w.framed || !AnswerUnderWay(s, partUnit))
        return waitEnd;
    return std::min(std::max(s.lastHeardUs, s.lastSendUs) + w.quietUs, ForgetAtUs(s, w));
}

// Only whole answers in the capture, none under way: the ones still
// missing never began.
static bool OnlyWholeAnswers(const StepAnswers& s, bool partUnit)
{
    return FirstAnswerWhole(s) && !AnswerUnderWay(s, partUnit);
}

OwedWait AwaitOwedAnswers(const StepAnswers& s, long long nowUs, const AnswerWaits& w, bool partUnit)
{
    const bool forgotten = nowUs >= ForgetAtUs(s, w);
    if (!s.cutShort) {
        if (OwedUnits(s) == 0)
            return {true, FirstAnswerWhole(s)};
        if (forgotten)
            return {true, OnlyWholeAnswers(s, partUnit)};
        return {false, false};
    }
    // After a cut-short answer the count no longer tells when the owed
    // answers are all in (the cut-short one may go on, as may a reply whose
    // every pause is longer than the quiet gap): the wait runs to the forget
    // time, and the capture stands only with no more units than owed.
    if (!forgotten)
        return {false, false};
    return {true, OnlyWholeAnswers(s, partUnit) && CapturedUnits(s) <= ExpectedUnits(s)};
}

long long AwaitOwedAnswersUntilUs(const StepAnswers& s, long long, const AnswerWaits& w, bool)
{
    return ForgetAtUs(s, w);
}
