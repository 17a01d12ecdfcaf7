// The API lock is recursive and outermost; the trace level decides which
// entry lines print.
#include "vexoip/Hxapi.h"
#include "vexoip/Common.h"
#include "vexoip/Hxapi_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

// Sets the global level directly, runs the setter with stdout captured, and checks that the new
// level took effect whatever was printed.
std::string TraceOfSetLevel(int before, int after)
{
    gTraceLevel = before;
    testing::internal::CaptureStdout();
    HxApiSetApiTraceLevel(after);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(after, gTraceLevel.load());
    return out;
}

// Whether the entry line prints depends on the level before the call: only a positive old level
// prints, so 0 -> 2 is silent and 2 -> 0 prints.
TEST(Trace, EntryLineFollowsTheLevelBeforeTheChange)
{
    struct Case {
        int before, after;
        const char* printed;
    } cases[] = {
        {0, 2, ""},
        {0, 0, ""},
        {1, 0, "HxApiSetApiTraceLevel called\n"},
        {2, 0, "HxApiSetApiTraceLevel called\n"},
        {2, 5, "HxApiSetApiTraceLevel called\n"},
        {-1, 3, ""},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.printed, TraceOfSetLevel(c.before, c.after)) << c.before << " -> " << c.after;
    // The level is global, so it is reset for later tests.
    gTraceLevel = 0;
}

TEST(Trace, DetailTraceIsATruthValue)
{
    for (int value : {0, 1, 7, -1}) {
        detailtrace = value;
        // Any nonzero value, -1 included, reads as true.
        EXPECT_EQ(value != 0, HxApiGetDetailTrace()) << value;
    }
    detailtrace = 0;
}

TEST(Trace, OneIntegerLinesPrintAsFormatted)
{
    testing::internal::CaptureStdout();
    OutputDebugStringWithInt("value %d\n", 42);
    OutputDebugStringWithInt("%08X|", 0x1b);
    // The line is cut to the format's length + 31 characters.
    OutputDebugStringWithInt("%60d", 7);
    // The format is 4 characters long, so the output is cut at 35: the 60-wide field's leading
    // spaces remain and the 7 is lost.
    EXPECT_EQ("value 42\n0000001B|" + std::string(35, ' '), testing::internal::GetCapturedStdout());
}

TEST(ApiLock, HolderMayTakeItAgainAndOthersWait)
{
    EXPECT_EQ(0, HxApiLockDepth());
    std::atomic<int> otherGotIt{0};
    std::thread other;
    {
        // The depth is counted per thread: this thread sees 2 after nesting, while the other
        // thread sees 0.
        HxApiLock outer;
        // Public calls nest under the lock: this must not block.
        HxApiSetApiTraceLevel(0);
        HxApiLock inner;
        EXPECT_EQ(2, HxApiLockDepth());
        other = std::thread([&] {
            EXPECT_EQ(0, HxApiLockDepth());
            HxApiLock wait;
            otherGotIt = 1;
        });
        OurSleep(20000);
        EXPECT_EQ(0, otherGotIt.load());
        // Leaving once still holds it.
        LeaveCriticalSection(&HxApiCriticalSection);
        OurSleep(20000);
        EXPECT_EQ(0, otherGotIt.load());
        EnterCriticalSection(&HxApiCriticalSection);
    }
    // The other thread gets the lock only once both guards are gone at the end of the block.
    other.join();
    EXPECT_EQ(1, otherGotIt.load());
    EXPECT_EQ(0, HxApiLockDepth());
}

} // namespace
