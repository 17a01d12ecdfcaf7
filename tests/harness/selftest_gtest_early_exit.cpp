// A test program that ends with status 0 in the middle of its second test,
// once through exit() (exit handlers run) and once through _exit() (none
// run, as where the library ends the process). CTest must count it failed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

TEST(EarlyExit, ATestBeforeTheExitPasses)
{
    SUCCEED();
}

TEST(EarlyExit, TheProcessEndsWithStatusZeroHere)
{
#ifdef VEXO_SELFTEST_BARE_EXIT
    _exit(0);
#else
    exit(0);
#endif
}

TEST(EarlyExit, ATestAfterTheExitNeverRuns)
{
    SUCCEED();
}
