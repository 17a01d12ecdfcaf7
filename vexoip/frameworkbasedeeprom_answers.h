// Controller EEPROM: which of a controller's answers belongs to which send,
// and how long the ones still owed are waited for. Pure arithmetic on counts
// and times (microseconds on the monotonic clock, passed in), shared by the
// exchanges that wait for answers captured byte by byte; each family keeps
// only its own framing and calls these from its capture callback and its
// waits.
//
// A step of an exchange is one command, sent once or more: a send after the
// first follows a wait that ran out, and every send asks for the same
// thing. A controller on one line answers in order, so counted from the
// step's first send its answers come one after another, each `answerUnits`
// long (bytes; packets for a ZXY100 reply). The step's answer is the first
// whole one, and the others are owed. While answers are owed the exchange
// neither starts its next step nor ends: it waits until they have come (and
// drops them) or until the forget time has passed since the step's last
// send. A lost answer so costs one forget time, once, and an answer later
// than the forget time can still land in whatever comes next.
//
// Where answers are framed (a ZXY100 reply's packets, the Zytronic USB
// reply of length + 4 bytes) a new capture begins only once no earlier
// answer can still be arriving: an answer that has begun is waited for
// while its units keep coming, each within the quiet gap of the one before,
// and one that falls silent for the quiet gap is taken as cut short. After
// a cut-short answer the wait for the owed ones runs to the forget time,
// and the capture begun after it is taken only with no more units than the
// owed answers add up to: more means the cut-short answer went on inside
// it.
#ifndef VEXOIP_FRAMEWORKBASEDEEPROM_ANSWERS_H
#define VEXOIP_FRAMEWORKBASEDEEPROM_ANSWERS_H

#include <stdint.h>

// The forget time is this many times the wait after each send of the step:
// long enough for a controller as slow as that, every time, to have
// answered each send.
const unsigned kOwedAnswerForgetWaits = 4;
inline long long OwedAnswerForgetUs(unsigned waitMs)
{
    return 1000LL * kOwedAnswerForgetWaits * waitMs;
}

struct StepAnswers {
    uint32_t answerUnits = 1;
    uint32_t sends = 0;
    uint32_t closed = 0;        // answers before captureFrom: taken, or cut short
    uint64_t received = 0;      // units since the step's first send
    uint64_t captureFrom = 0;   // where the current capture began
    long long lastSendUs = 0;
    long long lastHeardUs = 0;  // the last unit, or part of one, came
    bool cutShort = false;      // an answer of the step was taken as cut short
};

// The durations a step's waits run on.
struct AnswerWaits {
    long long waitUs = 0;     // after each send, for the answer
    long long quietUs = 0;    // framed answers: the silence that ends one
    long long forgetUs = 0;   // after the last send, for the answers owed
    bool framed = false;      // a timed-out send waits for an answer under way
};

// The waits of a step whose wait after each send is `waitMs`, its forget
// time four of them; with a quiet gap, of framed answers.
AnswerWaits StepWaits(unsigned waitMs, unsigned quietGapMs = 0);

void BeginStep(StepAnswers& s, uint32_t answerUnits);
void StepSent(StepAnswers& s, long long nowUs);
// The send just counted went nowhere (its request failed with the link
// down): no answer to it is owed.
void StepSendWithdrawn(StepAnswers& s);
// A unit came: its place in the current capture (0 for the capture's first).
uint64_t StepUnit(StepAnswers& s, long long nowUs);
// A whole answer's units at once: a reply that stands for a whole answer
// whatever its size (a ZXY100 refusal, one packet).
void StepWholeAnswer(StepAnswers& s, long long nowUs);
// Part of a unit came (a byte of a packet): the line is not quiet.
void StepHeard(StepAnswers& s, long long nowUs);

uint64_t CapturedUnits(const StepAnswers& s);
bool FirstAnswerWhole(const StepAnswers& s);
// An answer has begun in the capture and not ended; `partUnit`: a unit of
// one has begun (a packet's first bytes).
bool AnswerUnderWay(const StepAnswers& s, bool partUnit);
bool LineQuiet(const StepAnswers& s, long long nowUs, long long quietUs);
// The units in the capture that the answers of every send not closed add
// up to, and those of them still to come.
uint64_t ExpectedUnits(const StepAnswers& s);
uint64_t OwedUnits(const StepAnswers& s);

// The capture moves past its first answer, which was taken (a refusal).
void TakeFirstAnswer(StepAnswers& s);
// The answer under way is given up as cut short: a new capture begins here.
void CutShortAnswer(StepAnswers& s);

// The wait after the step's last send.
enum class AnswerWait {
    Waiting,
    Whole,      // the capture's first answer is whole
    TimedOut,   // the wait ran out with no answer under way (or, counted, any)
    CutShort,   // framed: the answer under way fell silent for the quiet gap
    GaveUp,     // framed: still under way when the forget time ran out
};
AnswerWait AwaitAnswer(const StepAnswers& s, long long nowUs, const AnswerWaits& w, bool partUnit);
// When AwaitAnswer changes next unless a unit comes first.
long long AwaitAnswerUntilUs(const StepAnswers& s, long long nowUs, const AnswerWaits& w, bool partUnit);

// The wait for the answers owed once the step has its answer, or has none
// to come: over when they have come or the forget time has passed (after
// a cut-short answer, at the forget time only), and then whether the
// capture's first answer stands as the step's.
struct OwedWait {
    bool over = false;
    bool answerStands = false;
};
OwedWait AwaitOwedAnswers(const StepAnswers& s, long long nowUs, const AnswerWaits& w, bool partUnit);
long long AwaitOwedAnswersUntilUs(const StepAnswers& s, long long nowUs, const AnswerWaits& w, bool partUnit);

#endif // VEXOIP_FRAMEWORKBASEDEEPROM_ANSWERS_H
