// Platform layer: the monotonic clock every timed wait of the library runs
// on, and the bounded busy wait of the link's hand-offs. Used by the frame
// layer, the request engine and the controller-EEPROM transport alike.
#ifndef VEXOIP_LINUX_CLOCK_H
#define VEXOIP_LINUX_CLOCK_H

#include <ace/Condition_Attributes.h>
#include <ace/Event.h>
#include <ace/Monotonic_Time_Policy.h>
#include <ace/Time_Value_T.h>

#include <sched.h>

#include <chrono>

// Every timed wait of the library runs on the monotonic clock, so that a
// wall clock stepped back never holds a wait for the size of the step, and
// one stepped forward never ends every wait at once. What ACE 7.0.8 does,
// checked with a probe that shifted this process's view of the wall clock by
// an hour either way:
//   - a condition (over a recursive or a plain thread mutex) built with
//     MonotonicConditionAttributes and waited on with a MonotonicDeadline
//     times out after the duration, with errno ETIME, whatever the shift; a
//     condition built without them takes the same value for a wall-clock
//     time and returns at once;
//   - a MonotonicEvent's wait(&deadline, 1) does the same (a plain ACE_Event
//     follows the wall clock);
//   - the select reactor's timers follow its timer queue's time policy:
//     scheduling adds the delay to the queue's own clock, so the link gives
//     its reactor a timer heap on the monotonic policy (Clientsocket.cpp);
//     with the default queue a timer scheduled before the wall clock was
//     stepped back an hour did not fire at all.
// The sum of a MonotonicTime and a duration is a plain ACE_Time_Value, which
// does not convert back: add with +=, as MonotonicDeadline does.
typedef ACE_Time_Value_T<ACE_Monotonic_Time_Policy> MonotonicTime;
typedef ACE_Condition_Attributes_T<ACE_Monotonic_Time_Policy> MonotonicConditionAttributes;
typedef ACE_Event_T<ACE_Monotonic_Time_Policy> MonotonicEvent;

// The monotonic clock's time `durationUs` microseconds from now (a negative
// duration counts as none): the absolute deadline that condition and event
// waits take.
MonotonicTime MonotonicDeadline(long long durationUs);

// The monotonic clock's time in microseconds, for timestamps kept as plain
// numbers (a wait takes a MonotonicDeadline instead).
inline long long MonotonicNowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One pause of a busy wait: tells the processor a thread is spinning (fewer
// wasted cycles, and the sibling hardware thread gets them).
inline void SpinPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Watches `done` for at most `us` microseconds without sleeping; true once
// it held. For a hand-off between two threads that usually completes within
// tens of microseconds: seen here, it costs neither thread a sleep and a
// wake-up. Every few polls the thread yields its processor, which returns
// at once when no other thread wants it; when one does, it is often the
// very thread being waited for (the scheduler likes to queue a woken thread
// beside its waker), and spinning on would hold it off for the whole watch.
// Costs CPU only while it watches, never while nothing goes on; `us` <= 0
// watches not at all.
template <class Done>
bool SpinUntil(long long us, Done done)
{
    if (us <= 0)
        return done();
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    for (;;) {
        for (int i = 0; i < 16; ++i) {
            if (done())
                return true;
            SpinPause();
        }
        if (std::chrono::steady_clock::now() >= end)
            return done();
        sched_yield();
    }
}

#endif
