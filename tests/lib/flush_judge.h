// Every file a flush writes is judged by the independent validator before
// it takes the settings file's place. The settings fixtures install the
// judge around each test; a file it rejects fails the test that flushed it.
#ifndef TESTS_LIB_FLUSH_JUDGE_H
#define TESTS_LIB_FLUSH_JUDGE_H

#include <gtest/gtest.h>

#include <string>

#include "file_bytes.h"
#include "settings_validator.h"
#include "vexoip/settings2.h"

// Files judged since the judge was installed.
inline int& FlushedFileCount()
{
    static int count = 0;
    return count;
}

inline void JudgeFlushedFile(const std::string& writtenPath)
{
    ++FlushedFileCount();
    EXPECT_TRUE(validator::ValidByFirstOccurrence(ReadBytes(writtenPath)))
        << "a flush wrote a file the first-occurrence reading rejects: " << writtenPath;
}

inline void JudgeEveryFlushedFile()
{
    FlushedFileCount() = 0;
    SetSettingsFlushObserverForTest(&JudgeFlushedFile);
}

#endif  // TESTS_LIB_FLUSH_JUDGE_H
