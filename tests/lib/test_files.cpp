// Morph and help file lookup in a private workspace (current folder, test
// folder, temporary folder by its seam, "VEXO Folder"), the token functions,
// the token callback and the 8.3 names against make_shorten_cases.py.
#include "store_fixture.h"

#include "vexoip/Hxapi.h"
#include "vexoip/Hxapi_files.h"
#include "vexoip/Hxapi_internal.h"

#include "file_bytes.h"
#include "reference_script.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kDataDir = VEXO_TEST_DATA_DIR;
const char kMorphName[] = "help-[LANG].qm";

void Touch(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
        ASSERT_EQ(system(("mkdir -p '" + path.substr(0, slash) + "'").c_str()), 0);
    }
    WriteBytes(path, "x");
}

std::string Locate(const char* name)
{
    return std::string(LocateMorphFile(name));
}

// The current folder, the temporary folder and the "VEXO Folder" are
// folders of one private workspace; "Language" is DE.
class FileLookupTest : public SettingsFileTest {
protected:
    void SetUp() override
    {
        SettingsFileTest::SetUp();
        char pattern[] = "/tmp/vexo-files-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        cwd = root + "/cwd";
        temp = root + "/tmp";
        vexo = root + "/vexo";
        ASSERT_EQ(system(("mkdir -p '" + cwd + "/c:/TestMorph' '" + temp + "/HXTEMP' '" + vexo + "'")
                             .c_str()),
                  0);
        ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
        ASSERT_EQ(chdir(cwd.c_str()), 0);
        SetMorphTempFolderForTest(temp.c_str());
        Settings("Acme");
    }
    void TearDown() override
    {
        HxApiSetApiTraceLevel(0);
        SetMorphTempFolderForTest(nullptr);
        EXPECT_EQ(chdir(previous), 0);
        EXPECT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
        SettingsFileTest::TearDown();
    }

    void Settings(const std::string& customisation)
    {
        WriteSettings("[vexo\\parameters]\nLanguage=DE\nCustomisation=" + customisation
                      + "\nVEXO Folder=" + vexo + "\n");
    }

    // The seven candidates of kMorphName in order, as the lookup names them.
    std::vector<std::string> Candidates() const
    {
        return {kMorphName,
                "c:/TestMorph/help-DE.qm",
                "c:/TestMorph/help-EN.qm",
                temp + "/HXTEMP/help-DE.qm",
                temp + "/HXTEMP/help-EN.qm",
                vexo + "/help-DE.qm",
                vexo + "/help-EN.qm"};
    }

    std::string root, cwd, temp, vexo;
    char previous[PATH_MAX];
};

} // namespace

TEST_F(FileLookupTest, EachCandidateAloneIsFound)
{
    const auto candidates = Candidates();
    for (size_t k = 0; k < candidates.size(); ++k) {
        SCOPED_TRACE(candidates[k]);
        Touch(candidates[k]);
        EXPECT_EQ(Locate(kMorphName), candidates[k]);
        char buffer[PATH_MAX];
        EXPECT_TRUE(HxApiLocateMorphFile(kMorphName, buffer, sizeof buffer));
        EXPECT_EQ(std::string(buffer), candidates[k]);
        ASSERT_EQ(unlink(candidates[k].c_str()), 0);
    }
    // A temporary folder given with its slash gets no second one.
    SetMorphTempFolderForTest((temp + "/").c_str());
    Touch(candidates[4]);
    EXPECT_EQ(Locate(kMorphName), candidates[4]);
}

TEST_F(FileLookupTest, AnEarlierCandidateBeatsEveryLaterOne)
{
    const auto candidates = Candidates();
    for (const auto& path : candidates)
        Touch(path);
    for (size_t k = 0; k < candidates.size(); ++k) {
        EXPECT_EQ(Locate(kMorphName), candidates[k]);
        ASSERT_EQ(unlink(candidates[k].c_str()), 0);
    }
    EXPECT_EQ(Locate(kMorphName), "");
}

TEST_F(FileLookupTest, TracesWhatItFindsAndWhatItDoesNot)
{
    HxApiSetApiTraceLevel(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Locate(kMorphName), "");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("LocateMorphFile fails to locate help-[LANG].qm\n"), std::string::npos) << out;

    Touch(vexo + "/help-EN.qm");
    testing::internal::CaptureStdout();
    EXPECT_EQ(Locate(kMorphName), vexo + "/help-EN.qm");
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("LocateMorphFile returns " + vexo + "/help-EN.qm\n"), std::string::npos) << out;

    // Names are printed as they stand, never as a format.
    testing::internal::CaptureStdout();
    Locate("%s%n%d");
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("LocateMorphFile fails to locate %s%n%d\n"), std::string::npos) << out;

    HxApiSetApiTraceLevel(0);
    testing::internal::CaptureStdout();
    Locate(kMorphName);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Group write is allowed (a user's own group is common); write for others
// is not, sticky or not: another user could make the first name tried.
TEST_F(FileLookupTest, FoldersOthersCouldWriteToAreSkipped)
{
    const std::string testFile = "c:/TestMorph/help-DE.qm";
    const std::string tempFile = temp + "/HXTEMP/help-DE.qm";
    const std::string vexoFile = vexo + "/help-DE.qm";
    Touch(testFile);
    Touch(tempFile);
    Touch(vexoFile);
    struct Case {
        std::string folder;
        mode_t mode;
        std::string found;
    };
    auto check = [](const Case& c) {
        char mode[16];
        snprintf(mode, sizeof mode, " mode %04o", (unsigned)c.mode);
        SCOPED_TRACE(c.folder + mode);
        ASSERT_EQ(chmod(c.folder.c_str(), c.mode), 0);
        EXPECT_EQ(Locate(kMorphName), c.found);
        ASSERT_EQ(chmod(c.folder.c_str(), 0755), 0);
    };
    // Whoever may write to the current folder may swap "c:" there.
    const Case currentFolderCases[] = {
        {".", 0775, testFile}, {".", 0777, tempFile}, {".", 01777, tempFile}, {".", 0757, tempFile},
    };
    for (const Case& c : currentFolderCases)
        check(c);

    const Case testFolderCases[] = {
        {"c:", 0755, testFile},           {"c:", 0775, testFile},
        {"c:", 0777, tempFile},           {"c:", 01777, tempFile},
        {"c:", 01757, tempFile},          {"c:/TestMorph", 0775, testFile},
        {"c:/TestMorph", 0777, tempFile}, {"c:/TestMorph", 01777, tempFile},
    };
    for (const Case& c : testFolderCases)
        check(c);

    // The test folder as a link to a real folder.
    ASSERT_EQ(rename("c:/TestMorph", "real"), 0);
    ASSERT_EQ(symlink((cwd + "/real").c_str(), "c:/TestMorph"), 0);
    EXPECT_EQ(Locate(kMorphName), tempFile);

    const Case tempFolderCases[] = {
        {temp + "/HXTEMP", 0755, tempFile},  {temp + "/HXTEMP", 0775, tempFile},
        {temp + "/HXTEMP", 0777, vexoFile},  {temp + "/HXTEMP", 01777, vexoFile},
        {temp + "/HXTEMP", 01757, vexoFile},
    };
    for (const Case& c : tempFolderCases)
        check(c);

    ASSERT_EQ(rename((temp + "/HXTEMP").c_str(), (temp + "/elsewhere").c_str()), 0);
    ASSERT_EQ(symlink((temp + "/elsewhere").c_str(), (temp + "/HXTEMP").c_str()), 0);
    EXPECT_EQ(Locate(kMorphName), vexoFile);
}

// Another user swaps "c:" for a link to a folder of their own between the
// trust check and the open: the lookup opens the folders it checked, never
// the link, and finds nothing there.
std::string* gSwapFolder = nullptr;
int gSwaps = 0;

void SwapTestFolderForALink()
{
    ++gSwaps;
    const std::string& cwd = *gSwapFolder;
    ASSERT_EQ(rename((cwd + "/c:").c_str(), (cwd + "/checked").c_str()), 0);
    ASSERT_EQ(symlink((cwd + "/planted").c_str(), (cwd + "/c:").c_str()), 0);
}

TEST_F(FileLookupTest, AFolderSwappedAfterItsCheckIsNotFollowed)
{
    Touch("c:/TestMorph/help-EN.qm");
    Touch("planted/TestMorph/help-DE.qm");
    gSwapFolder = &cwd;
    gSwaps = 0;
    SetMorphFolderCheckedHookForTest(&SwapTestFolderForALink);
    const std::string found = Locate(kMorphName);
    SetMorphFolderCheckedHookForTest(nullptr);
    EXPECT_EQ(gSwaps, 1);
    EXPECT_EQ(found, "");
    // With the link in place from the start, no check passes: no swap.
    EXPECT_EQ(Locate(kMorphName), "");
}

TEST_F(FileLookupTest, FolderOfAnotherUserIsSkipped)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder away";
    Touch("c:/TestMorph/help-EN.qm");
    EXPECT_EQ(Locate(kMorphName), "c:/TestMorph/help-EN.qm");
    ASSERT_EQ(chown("c:", 65534, 65534), 0);
    EXPECT_EQ(Locate(kMorphName), "");
    ASSERT_EQ(chown("c:", 0, 0), 0);
    ASSERT_EQ(chown((temp + "/HXTEMP").c_str(), 65534, 65534), 0);
    Touch(temp + "/HXTEMP/help-EN.qm");
    ASSERT_EQ(unlink("c:/TestMorph/help-EN.qm"), 0);
    EXPECT_EQ(Locate(kMorphName), "");

    // Our own folder, sticky and open to all, with another user's file in it.
    ASSERT_EQ(chown((temp + "/HXTEMP").c_str(), 0, 0), 0);
    ASSERT_EQ(chmod((temp + "/HXTEMP").c_str(), 01777), 0);
    ASSERT_EQ(chown((temp + "/HXTEMP/help-EN.qm").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod((temp + "/HXTEMP/help-EN.qm").c_str(), 0666), 0);
    EXPECT_EQ(Locate(kMorphName), "");
}

TEST_F(FileLookupTest, PipesAndFoldersAreNotFilesAndNeverBlock)
{
    ASSERT_EQ(mkfifo(kMorphName, 0600), 0);
    ASSERT_EQ(mkdir("c:/TestMorph/help-DE.qm", 0755), 0);
    Touch(vexo + "/help-EN.qm");
    auto lookup = std::async(std::launch::async, [] { return Locate(kMorphName); });
    if (lookup.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Release the blocked open so the process can end.
        close(open(kMorphName, O_WRONLY | O_NONBLOCK));
        FAIL() << "the lookup waited on a named pipe";
    }
    EXPECT_EQ(lookup.get(), vexo + "/help-EN.qm");
}

TEST_F(FileLookupTest, LocateCopiesOnlyAPathThatFitsWithItsTerminator)
{
    Touch("c:/TestMorph/help-EN.qm");
    const std::string path = "c:/TestMorph/help-EN.qm";
    char buffer[64];
    memset(buffer, '#', sizeof buffer);
    EXPECT_FALSE(HxApiLocateMorphFile(kMorphName, buffer, (unsigned)path.size()));
    EXPECT_EQ(buffer[0], '#');
    EXPECT_TRUE(HxApiLocateMorphFile(kMorphName, buffer, (unsigned)path.size() + 1));
    EXPECT_EQ(std::string(buffer), path);

    // Not found: "" when it fits, nothing at all when not even that does.
    memset(buffer, '#', sizeof buffer);
    EXPECT_FALSE(HxApiLocateMorphFile("absent.qm", buffer, 1));
    EXPECT_EQ(buffer[0], 0);
    buffer[0] = '#';
    EXPECT_FALSE(HxApiLocateMorphFile("absent.qm", buffer, 0));
    EXPECT_EQ(buffer[0], '#');
    EXPECT_FALSE(HxApiLocateMorphFile(nullptr, buffer, sizeof buffer));
    EXPECT_FALSE(HxApiLocateMorphFile(kMorphName, nullptr, sizeof buffer));
}

TEST_F(FileLookupTest, HelpNamesInOrderOfPreference)
{
    const std::vector<std::string> names = {
        "Acme-DE.chm",    "Acme-DE.hlp",    "Acme-EN.chm",    "Acme-EN.hlp",
        "General-DE.chm", "General-DE.hlp", "General-EN.chm", "General-EN.hlp"};
    char buffer[PATH_MAX];
    for (int k = 8; k >= 1; --k) {
        // Any folder of the lookup will do: the least preferred lies in the
        // "VEXO Folder", the others in the current folder.
        const std::string path = k == 8 ? vexo + "/" + names[k - 1] : names[k - 1];
        Touch(path);
        HxApiGetHelpFileName(buffer, sizeof buffer);
        EXPECT_EQ(std::string(buffer), path) << k;
    }
    Settings("");
    Touch("-DE.chm");
    HxApiGetHelpFileName(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "-DE.chm");
}

TEST_F(FileLookupTest, HelpPathMustLeaveRoomForItsTerminator)
{
    Touch("General-EN.hlp");
    const int size = (int)strlen("General-EN.hlp");
    char buffer[32];
    memset(buffer, '#', sizeof buffer);
    HxApiGetHelpFileName(buffer, size + 1);
    EXPECT_STREQ(buffer, "General-EN.hlp");
    memset(buffer, '#', sizeof buffer);
    HxApiGetHelpFileName(buffer, size);
    EXPECT_EQ(std::string(buffer, size), std::string(size, '\0'));
    EXPECT_EQ(buffer[size], '#');
    // Not found: zeros throughout.
    ASSERT_EQ(unlink("General-EN.hlp"), 0);
    memset(buffer, '#', sizeof buffer);
    HxApiGetHelpFileName(buffer, 20);
    EXPECT_EQ(std::string(buffer, 20), std::string(20, '\0'));
    EXPECT_EQ(buffer[20], '#');
    // No length, no buffer: nothing written.
    memset(buffer, '#', sizeof buffer);
    HxApiGetHelpFileName(buffer, 0);
    HxApiGetHelpFileName(buffer, -1);
    HxApiGetHelpFileName(nullptr, 20);
    EXPECT_EQ(buffer[0], '#');

    HxApiSetApiTraceLevel(1);
    testing::internal::CaptureStdout();
    HxApiGetHelpFileName(buffer, 20);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("HxApiGetHelpFileName called\n", 0), 0u) << out;
}

TEST_F(FileLookupTest, OverlongSettingsReadAsEmpty)
{
    // A "Language" of 16 characters does not fit its buffer: "[LANG]"
    // then stands for "" and the "EN" candidates are still tried.
    WriteSettings("[vexo\\parameters]\nLanguage=ABCDEFGHIJKLMNOP\nVEXO Folder=" + vexo + "\n");
    Touch("c:/TestMorph/help-.qm");
    EXPECT_EQ(Locate(kMorphName), "c:/TestMorph/help-.qm");
    ASSERT_EQ(unlink("c:/TestMorph/help-.qm"), 0);
    Touch(vexo + "/help-EN.qm");
    EXPECT_EQ(Locate(kMorphName), vexo + "/help-EN.qm");
}

// ---- Token functions ---------------------------------------------------------

// ReplaceTokens repeats until no occurrence is left, also one that an
// earlier replacement made; only where that would never end (an empty
// token, a replacement holding the token) is it a single pass.
TEST(ReplaceToken, FirstOccurrenceOnlyOrUntilNoneIsLeft)
{
    struct Case {
        const char* text;
        const char* token;
        const char* replacement;
        bool replaced;
        const char* once;
        const char* all;
    } cases[] = {
        {"a[LANG]b[LANG]", "[LANG]", "EN", true, "aENb[LANG]", "aENbEN"},
        {"ab[LANG]", "[LANG]", "EN", true, "abEN", "abEN"},
        {"[LANG]", "[LANG]", "EN", true, "EN", "EN"},
        {"abc", "[LANG]", "EN", false, "abc", "abc"},
        {"a[lang]", "[LANG]", "EN", false, "a[lang]", "a[lang]"},  // case counts
        {"abc", "", "X", true, "Xabc", "abc"},                     // empty token
        {"xax", "a", "aa", true, "xaax", "xaax"},                  // token in its replacement
        {"aXa", "a", "", true, "Xa", "X"},
        {"abb", "ab", "a", true, "ab", "a"},                       // made by the replacement
        {"aabb", "ab", "", true, "ab", ""},
        {"aab", "ab", "ba", true, "aba", "baa"},                   // same length
        {"xaab", "ab", "bxa", true, "xabxa", "xbxaxa"},            // longer
        {"", "a", "b", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.token);
        String once = c.text;
        EXPECT_EQ(ReplaceToken(once, c.token, c.replacement), c.replaced);
        EXPECT_STREQ(once, c.once);
        String all = c.text;
        ReplaceTokens(all, c.token, c.replacement);
        EXPECT_STREQ(all, c.all);
    }

    // Each replacement makes a new occurrence and the text grows: it stops
    // before the text outgrows a String, with every replacement whole.
    String growing = "aab";
    ReplaceTokens(growing, "ab", "bbaa");
    EXPECT_LE(growing.GetLength(), (int)String::MaxLength);
    EXPECT_GT(growing.GetLength(), (int)String::MaxLength - 2);
    EXPECT_EQ((growing.GetLength() - 3) % 2, 0);
}

namespace {

struct Collected {
    std::vector<std::string> tokens;
    std::string language;
};
Collected* gCollected = nullptr;

void Collect(uint32_t context, const char* token)
{
    EXPECT_EQ(context, 0xC0FFEEu);
    gCollected->tokens.push_back(token);
    // The callback runs under the API lock and may call the API.
    char language[16] = "";
    if (HxApiGetSettingSZ(0, "Language", language, sizeof language) == 1)
        gCollected->language = language;
}

std::vector<std::string> Enumerate(const char* text, const char* separator)
{
    Collected collected;
    gCollected = &collected;
    HxApiEnumStringTokens(Collect, 0xC0FFEE, text, separator);
    gCollected = nullptr;
    return collected.tokens;
}

using Tokens = std::vector<std::string>;

} // namespace

TEST_F(FileLookupTest, EnumStringTokensCallsBackPerPiece)
{
    EXPECT_EQ(Enumerate("a;;b", ";"), Tokens({"a", "", "b"}));
    EXPECT_EQ(Enumerate("a;;b;", ";"), Tokens({"a", "", "b"}));
    EXPECT_EQ(Enumerate("xABy", "ab"), Tokens({"x", "y"}));
    EXPECT_EQ(Enumerate("", ";"), Tokens());
    EXPECT_EQ(Enumerate(nullptr, ";"), Tokens());
    EXPECT_EQ(Enumerate("a;b", nullptr), Tokens());
    HxApiEnumStringTokens(nullptr, 0, "a;b", ";");

    Collected collected;
    gCollected = &collected;
    HxApiSetApiTraceLevel(1);
    testing::internal::CaptureStdout();
    HxApiEnumStringTokens(Collect, 0xC0FFEE, "one", ";");
    const std::string out = testing::internal::GetCapturedStdout();
    HxApiSetApiTraceLevel(0);
    gCollected = nullptr;
    EXPECT_EQ(out.rfind("HxApiEnumStringTokens called\n", 0), 0u) << out;
    EXPECT_EQ(collected.tokens, Tokens({"one"}));
    EXPECT_EQ(collected.language, "DE");
}

// ---- 8.3 names ---------------------------------------------------------------

TEST(ShortenFileName, MatchesTheReferenceSteps)
{
    std::istringstream lines(ReadBytes(kDataDir + "/shorten_cases.txt"));
    std::string line;
    int checked = 0;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        String name = line.substr(0, tab).c_str();
        ShortenFileName(name);
        EXPECT_EQ(std::string(name), line.substr(tab + 1)) << line.substr(0, tab);
        ++checked;
    }
    EXPECT_GE(checked, 200);

    // Upper-cased in place: a handle sharing the buffer sees it.
    String name = "strings.qm";
    String sharing = name;
    ShortenFileName(name);
    EXPECT_STREQ(sharing, "STRINGS.QM");
}

TEST(ShortenFileName, ReferenceStillMakesTheCheckedInCases)
{
    if (!PythonAvailable())
        GTEST_SKIP() << "python3 not installed";
    std::string output;
    ASSERT_TRUE(RunReferenceScript(kDataDir + "/make_shorten_cases.py", &output));
    EXPECT_EQ(output, ReadBytes(kDataDir + "/shorten_cases.txt"));
}
