// The late-answer tests' cases, on top of the protocol fixture: what a case
// promises, how the controller paces its answers (the stand-in's models
// answer in order, as a controller on one line), and the judgement of one
// call. For test_eeprom_late_words.cpp and test_eeprom_late_framed.cpp.
#ifndef TESTS_LIB_LATE_ANSWERS_H
#define TESTS_LIB_LATE_ANSWERS_H

#include "protocol_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

enum class Promise {
    Right,        // result 1 with the controller's bytes
    RightOrNone,  // that, or result 0
    Bounded,      // beyond the forget time: only that the call ends in its time
};

// How a controller answers in a case: rules on its steps, or every answer
// late or trickled; what the call promises, and in how long.
struct Pace {
    const char* name;
    std::vector<FaultRule> rules;
    uint32_t everyAnswerLateMs = 0;
    uint32_t everyByteGapMs = 0;
    Promise promise = Promise::Right;
    double atLeastSeconds = 0;  // a wait the library promises
    double atMostSeconds = 60;  // with a generous margin for a loaded machine
    bool answersInOrder = true; // false: each answer on its own time
};

inline FaultRule Once(const char* step, FaultAction action, uint32_t param = 0)
{
    return {step, 1, 1, action, param, {}};
}

inline FaultRule Always(const char* step, FaultAction action, uint32_t param = 0)
{
    return {step, 1, vexosim::kForever, action, param, {}};
}

// Added to a bound on a call's time: the library's own waits are lower
// bounds, this is room for a loaded machine.
const double kLateMargin = 3.0;

class LateAnswersTest : public ProtocolTest {
protected:
    void AttachPaced(uint8_t device, ControllerKind kind, const Pace& pace, size_t memory)
    {
        ControllerSpec setup = Model(kind, pace.rules, AnswerOrder::BeforeReply, Pattern(memory, device));
        setup.answerDelayMs = pace.everyAnswerLateMs;
        setup.trickleGapMs = pace.everyByteGapMs;
        setup.answersInOrder = pace.answersInOrder;
        Attach(device, setup);
    }

    static void Judge(const Pace& pace, int result, const Bytes& got, const Bytes& want, double seconds)
    {
        if (pace.promise == Promise::Right) {
            EXPECT_EQ(result, 1);
        }
        if (pace.promise != Promise::Bounded && result == 1) {
            EXPECT_EQ(got, want) << "result 1 with other bytes than the controller's";
        }
        EXPECT_GE(seconds, pace.atLeastSeconds);
        EXPECT_LT(seconds, pace.atMostSeconds);
    }

    template <typename Call>
    static double Timed(Call call)
    {
        const auto start = std::chrono::steady_clock::now();
        call();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

#endif // TESTS_LIB_LATE_ANSWERS_H
