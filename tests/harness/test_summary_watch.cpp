// What the test runner takes for a finished run: each framework's summary
// after every run it began, however the output is cut into reads.
#include "summary_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using testharness::Framework;
using testharness::SummaryWatch;

// Output up to the middle of the second test, with one opening mark ("Running 2 tests"); each
// gtest case appends one of the endings below, or nothing.
const std::string kGtestStart =
    "Running main() from gtest_main.cc\n"
    "[==========] Running 2 tests from 1 test suite.\n"
    "[----------] Global test environment set-up.\n"
    "[ RUN      ] Suite.First\n"
    "[       OK ] Suite.First (0 ms)\n"
    "[ RUN      ] Suite.Second\n";
// A failed run still prints the " ran." summary line, so the watch counts it closed; telling the
// failure is left to the exit status.
const std::string kGtestFailedEnd =
    "file.cpp:12: Failure\n"
    "[  FAILED  ] Suite.Second (1 ms)\n"
    "[----------] Global test environment tear-down\n"
    "[==========] 2 tests from 1 test suite ran. (1 ms total)\n"
    "[  PASSED  ] 1 test.\n"
    "[  FAILED  ] 1 test, listed below:\n"
    "[  FAILED  ] Suite.Second\n\n 1 FAILED TEST\n";
const std::string kGtestPassedEnd =
    "[       OK ] Suite.Second (0 ms)\n"
    "[==========] 2 tests from 1 test suite ran. (0 ms total)\n"
    "[  PASSED  ] 2 tests.\n";
// QtTest's opening mark; a run closes only on the "Finished testing of" line in kQtestEnd.
const std::string kQtestStart =
    "********* Start testing of TestCanvas *********\n"
    "Config: Using QtTest library 5.15.8\n"
    "PASS   : TestCanvas::initTestCase()\n";
const std::string kQtestEnd =
    "PASS   : TestCanvas::cleanupTestCase()\n"
    "Totals: 2 passed, 0 failed, 0 skipped, 0 blacklisted, 5ms\n"
    "********* Finished testing of TestCanvas *********\n";

// One output as the program would print it, the framework the watch is built for, and what
// Complete() must then return.
struct Case {
    const char* what;
    Framework framework;
    std::string output;
    bool complete;
};

TEST(SummaryWatch, FinishedOnlyWhenEveryRunPrintedItsSummary)
{
    // The unfinished summary has no newline, so its line never ends and is never counted. The
    // "Repeating" line between runs is no mark. Coloured marks only match once their escape
    // sequences are stripped. A mark inside a test's own line does not sit at the line's start.
    const Case cases[] = {
        {"gtest, all passed", Framework::GoogleTest, kGtestStart + kGtestPassedEnd, true},
        {"gtest, a failure (the status tells)", Framework::GoogleTest, kGtestStart + kGtestFailedEnd, true},
        {"gtest, ended in a test", Framework::GoogleTest, kGtestStart + "file.cpp:12: Failure\n", false},
        {"gtest, the summary line unfinished", Framework::GoogleTest,
         kGtestStart + "[==========] 2 tests from 1 test suite ran.", false},
        {"gtest, repeated, both finished", Framework::GoogleTest,
         kGtestStart + kGtestPassedEnd + "\nRepeating all tests (iteration 2) . . .\n\n" + kGtestStart +
             kGtestPassedEnd,
         true},
        {"gtest, repeated, the second ended early", Framework::GoogleTest,
         kGtestStart + kGtestPassedEnd + kGtestStart, false},
        {"gtest, in colour", Framework::GoogleTest,
         "\033[0;32m[==========] \033[mRunning 1 test from 1 test suite.\n"
         "\033[0;32m[==========] \033[m1 test from 1 test suite ran. (0 ms total)\n",
         true},
        {"gtest, the mark inside a test's own line", Framework::GoogleTest,
         kGtestStart + "said: [==========] 2 tests from 1 test suite ran.\n", false},
        {"gtest, a QtTest summary", Framework::GoogleTest, kQtestStart + kQtestEnd, false},
        {"nothing printed", Framework::GoogleTest, "", false},
        {"qtest, finished", Framework::QtTest, kQtestStart + kQtestEnd, true},
        {"qtest, ended in a test", Framework::QtTest, kQtestStart + "PASS   : TestCanvas::first()\n", false},
        {"qtest, a gtest summary", Framework::QtTest, kGtestStart + kGtestPassedEnd, false},
    };
    for (const Case& c : cases) {
        // Each output is fed whole in one call (size + 1 exceeds it), a byte at a time, and 7
        // bytes at a time, so lines and escape sequences are cut at varied places.
        for (size_t piece : {c.output.size() + 1, size_t(1), size_t(7)}) {
            SummaryWatch watch(c.framework);
            // The last piece is trimmed: 10 bytes at 7 go in as 7 then 3. An empty output feeds
            // nothing.
            for (size_t at = 0; at < c.output.size(); at += piece)
                watch.Feed(c.output.data() + at, std::min(piece, c.output.size() - at));
            EXPECT_EQ(c.complete, watch.Complete()) << c.what << ", read " << piece << " bytes at a time";
        }
    }
}

TEST(SummaryWatch, ALongLineDoesNotHideTheNextMark)
{
    SummaryWatch watch(Framework::GoogleTest);
    const std::string opening = "[==========] Running 1 test from 1 test suite.\n";
    // 100000 bytes is far beyond the 256 kept; the surplus is dropped, but its newline still ends
    // and clears the line, so the closing mark after it starts a fresh line.
    const std::string longLine = std::string(100000, 'x') + "\n";
    const std::string closing = "[==========] 1 test from 1 test suite ran. (0 ms total)\n";
    for (const std::string* part : {&opening, &longLine, &closing})
        watch.Feed(part->data(), part->size());
    EXPECT_TRUE(watch.Complete());
}

} // namespace
