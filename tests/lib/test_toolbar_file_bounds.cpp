// The toolbar file's bounds against the stand-in daemon: a file may name as
// many values as the largest toolbar holds and no more, no file larger than
// the largest toolbar's is read, and a load whose memory runs out returns 0
// (in a child process under an address-space limit).
#include "toolbar_fixture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

using namespace toolbars;

static auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new live::Environment);

namespace {

class ToolbarFileBoundsTest : public ToolbarFolderTest {
protected:

    // `head`, then zero bytes up to `size`: a hole in the file, not on disk.
    void WriteSparse(const std::string& name, const std::string& head, off_t size) const
    {
        const int fd = open(File(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, head.data(), head.size()), (ssize_t)head.size());
        ASSERT_EQ(ftruncate(fd, size), 0);
        ASSERT_EQ(close(fd), 0);
    }

    // Imports under the API lock without applying: what the import recorded
    // stays pending for the test to count.
    static int Import(const std::string& path, ToolbarImport* outcome)
    {
        HxApiLock lock;
        return ImportToolbarFromFile(3, path.c_str(), outcome);
    }
};

// The export's lines of a toolbar of kMaxToolbarCells cells: its four
// calibration values, its five head values and 20 values per cell.
std::string LargestToolbarFile()
{
    std::string file = "[extra-CONTROLLER_NAME]\n";
    for (const char* which : {"calx0", "calx1", "caly0", "caly1"})
        file += std::string(which) + " toolbar TOOLBAR_NUMBER=0x00000001\n";
    file += "\n[extra-toolbar-CONTROLLER_NAME\\TOOLBAR_NUMBER]\n";
    file += "columns=0x00000020\nedge=Top\nrows=0x00000020\nstyles=*\ntoolbar=Largest\n";
    for (int r = 0; r < 32; ++r)
        for (int c = 0; c < 32; ++c)
            for (const ToolbarCellKey& cell : kToolbarCellKeys)
                file += Lower(ToolbarCellName(cell.key, r, c)) + (cell.isString ? "=v\n" : "=0x00000001\n");
    return file;
}

TEST_F(ToolbarFileBoundsTest, AFileNamesAtMostTheValuesOfTheLargestToolbar)
{
    ASSERT_EQ(kMaxToolbarValues, 5u + 20u * 1024u);
    const std::string largest = LargestToolbarFile();
    std::string many = "[x]\ntoolbar=Many\n";
    for (int i = 0; i < 100000; ++i)
        many += std::to_string(i) + "K=v\n";
    struct Case {
        const char* what;
        std::string file;
        bool taken;
    };
    const Case cases[] = {
        {"the largest toolbar", largest, true},
        // Lines that name a value again replace it; lines that name none
        // are skipped, as ever.
        {"with repeated, blank and skipped lines",
         largest + "toolbar=Largest\nedge=Left\n\n   \nno equals\n[again]\n"
                   "calx0 toolbar TOOLBAR_NUMBER=0x00000002\nenabled:31:31=0x00000000\n",
         true},
        {"one value of the toolbar more", largest + "extra=1\n", false},
        {"one device-level value more", largest + "extra toolbar TOOLBAR_NUMBER=0x1\n", false},
        {"100,000 distinct values", many, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Write("case.txt", c.file);
        ToolbarImport outcome = ToolbarImport::Refused;
        EXPECT_EQ(Import(File("case.txt"), &outcome), 0);
        EXPECT_EQ(outcome, c.taken ? ToolbarImport::Made : ToolbarImport::TooManyValues);
        // The count, the four calibration values and every toolbar value.
        EXPECT_EQ(PendingCount(), c.taken ? int(1 + 4 + kMaxToolbarValues) : 0);
        CStore::ClearAndDestroy();
    }

    // Through the entry point: 0, and nothing reaches the daemon.
    Write("more.txt", largest + "extra=1\n");
    const uint64_t before = live::LastRequestIndex();
    int number = 77;
    EXPECT_EQ(HxApiLoadToolbar(3, File("more.txt").c_str(), &number), 0);
    EXPECT_EQ(number, 0);
    EXPECT_TRUE(RecordsSince(before).empty());
}

// No toolbar the import takes is written as a larger file, so a larger one
// is refused by its size before any of it is read.
TEST_F(ToolbarFileBoundsTest, AFileLargerThanTheLargestToolbarFileIsNotRead)
{
    ASSERT_EQ(kMaxToolbarFileBytes, 104903917u);
    for (size_t size : {kMaxToolbarFileBytes, kMaxToolbarFileBytes + 1}) {
        SCOPED_TRACE(size);
        const bool taken = size == kMaxToolbarFileBytes;
        WriteSparse("big.txt", "[x]\ntoolbar=Big\n", (off_t)size);
        const uint64_t before = live::LastRequestIndex();
        int number = 77;
        EXPECT_EQ(HxApiLoadToolbar(3, File("big.txt").c_str(), &number), taken ? 1 : 0);
        EXPECT_EQ(number, 0);
        bool named = false;
        for (const vexosim::SettingsChange& record : RecordsSince(before))
            named = named || (record.name == "toolbar" && record.valueText() == "Big");
        EXPECT_EQ(named, taken);
        if (!taken) {
            EXPECT_TRUE(RecordsSince(before).empty());
        }
    }
}

// What this process has mapped now, in bytes.
unsigned long long AddressSpaceInUse()
{
    std::ifstream statm("/proc/self/statm");
    unsigned long long pages = 0;
    statm >> pages;
    return pages * (unsigned long long)sysconf(_SC_PAGESIZE);
}

// A C caller cannot catch an exception: a load whose memory runs out must
// return. The child has room for its ordinary work, not for a file of 3 GB
// read whole, and calls the entry point where no exception may pass.
TEST_F(ToolbarFileBoundsTest, ALoadUnderAnAddressSpaceLimitReturnsZero)
{
    WriteSparse("huge.txt", "[x]\ntoolbar=Huge\n", (off_t)3 << 30);
    const std::string path = File("huge.txt");
    fflush(stdout);
    fflush(stderr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = AddressSpaceInUse() + (512ull << 20);
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(3);
        [&path]() noexcept {
            int number = 77;
            const int result = HxApiLoadToolbar(3, path.c_str(), &number);
            _exit(result == 0 && number == 0 ? 0 : 2);
        }();
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
