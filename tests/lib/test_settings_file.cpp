// The settings file format: writer against an independent reference, the
// validity test, the line parser and the shared key check.
#include "vexoip/settings.h"

#include <ace/Guard_T.h>
#include <gtest/gtest.h>

#include "file_bytes.h"
#include "latin1_locale.h"
#include "reference_script.h"
#include "settings_validator.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kDataDir = VEXO_TEST_DATA_DIR;

SettingsMap ReferenceMap()
{
    SettingsMap map;
    std::istringstream lines(ReadBytes(kDataDir + "/settings_map.txt"));
    std::string line;
    while (std::getline(lines, line)) {
        size_t tab = line.find('\t');
        if (tab != std::string::npos)
            map[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return map;
}

SettingsMap Parse(const std::string& bytes, bool* sawEnd = nullptr)
{
    SettingsMap map;
    bool seen = ParseSettingsBuffer(bytes.data(), bytes.size(), &map);
    if (sawEnd)
        *sawEnd = seen;
    return map;
}

class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/vexo-settings-file-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { (void)!system(("rm -rf '" + path_ + "'").c_str()); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A well-formed file of exactly `size` bytes (one setting padded to fit).
std::string ImageOfSize(size_t size)
{
    SettingsMap map{{"vexo\\k", ""}};
    size_t base = FormatSettingsFile(map).size();
    map["vexo\\k"] = std::string(size - base, 'v');
    return FormatSettingsFile(map);
}

} // namespace

TEST(SettingsFormat, Crc32IsTheStandardOne)
{
    EXPECT_EQ(0xCBF43926UL, SettingsCrc32("123456789", 9));
    EXPECT_EQ(0UL, SettingsCrc32("", 0));
}

// The golden file comes from tests/data/make_settings_golden.py, a writer of
// its own built on zlib.crc32: section order by smallest key, lines ordered
// as whole "name=value" texts, "[]" for each key of the empty section, a
// dropped key without backslash, bytes above 127 ordered unsigned.
TEST(SettingsFormat, WriterMatchesTheReferenceByteForByte)
{
    const std::string golden = ReadBytes(kDataDir + "/settings_golden.ini");
    ASSERT_GT(golden.size(), 2048u);
    const SettingsMap map = ReferenceMap();
    EXPECT_EQ(golden, FormatSettingsFile(map));

    TempDir dir;
    {
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(myglobs::instance()->mapLock);
        settings = map;
        WriteSettingsToFile(dir.file("hxvexo.ini"));
        settings.clear();
    }
    EXPECT_EQ(golden, ReadBytes(dir.file("hxvexo.ini")));
    EXPECT_TRUE(TestFile(dir.file("hxvexo.ini")));
    EXPECT_EQ(static_cast<long>(golden.size()), OurGetFileSize(dir.file("hxvexo.ini")));
    EXPECT_EQ(-1, OurGetFileSize(dir.file("missing.ini")));
}

TEST(SettingsFormat, ReferenceWriterStillMakesTheCheckedInGolden)
{
    if (!PythonAvailable())
        GTEST_SKIP() << "python3 not installed";
    std::string output;
    ASSERT_TRUE(RunReferenceScript(kDataDir + "/make_settings_golden.py", &output));
    EXPECT_EQ(ReadBytes(kDataDir + "/settings_golden.ini"), output);
}

TEST(SettingsFormat, GoldenLoadsBackToTheSameMap)
{
    bool sawEnd = false;
    SettingsMap loaded = Parse(ReadBytes(kDataDir + "/settings_golden.ini"), &sawEnd);
    EXPECT_TRUE(sawEnd);
    SettingsMap expected = ReferenceMap();
    expected.erase("nobackslash");
    EXPECT_EQ(expected, loaded);
}

TEST(SettingsFormat, HeaderIsFiveLinesOf75Bytes)
{
    std::string image = FormatSettingsFile(SettingsMap());
    ASSERT_EQ(375u + 5 + 13, image.size());
    for (int line = 0; line < 5; ++line) {
        EXPECT_EQ('\n', image[line * 75 + 74]) << line;
        EXPECT_EQ(";; \n", image.substr(line * 75 + 71, 4)) << line;
    }
    EXPECT_EQ(image.substr(0, 75), image.substr(300, 75));
    EXPECT_EQ(";;                          VEXO Settings", image.substr(75, 41));
    EXPECT_EQ("<eof>\ncrc=", image.substr(375, 10));
    EXPECT_NE('\n', image.back());
}

TEST(SettingsFormat, ValueIsWrittenOnlyUpToItsSecondLineFeed)
{
    // The store keeps the first line feed escaped; a raw one is a second.
    SettingsMap map{{"s\\text", "one\\ntwo\nthree\nfour"}, {"s\\next", "kept"}};
    std::string image = FormatSettingsFile(map);
    EXPECT_NE(std::string::npos, image.find("[s]\nnext=kept\ntext=one\\ntwo\n<eof>"));
    SettingsMap loaded = Parse(image);
    EXPECT_EQ("one\\ntwo", loaded["s\\text"]);
    EXPECT_EQ(2u, loaded.size());
}

TEST(SettingsFormat, ValidityTable)
{
    const std::string valid = ImageOfSize(2048);
    ASSERT_EQ(2048u, valid.size());
    const size_t marker = valid.rfind("<eof>");
    std::string lowerDigits = valid;
    for (size_t i = marker + 10; i < lowerDigits.size(); ++i)
        lowerDigits[i] = static_cast<char>(tolower(static_cast<unsigned char>(lowerDigits[i])));
    auto changed = [&](size_t at) {
        std::string image = valid;
        image[at] = image[at] == 'x' ? 'y' : 'x';
        return image;
    };
    auto withZero = [&](size_t at) {
        std::string image = valid;
        image[at] = '\0';
        return image;
    };
    std::string noMarker = valid;
    noMarker.erase(marker, 5);
    std::string noDigits = valid.substr(0, marker + 10) + "zz";

    struct Case {
        const char* what;
        std::string image;
        bool valid;
    } cases[] = {
        {"well formed, 2048 bytes", valid, true},
        {"well formed, 2047 bytes", ImageOfSize(2047), false},
        {"end marker removed", noMarker, false},
        {"first byte changed", changed(0), false},
        {"a setting byte changed", changed(400), false},
        {"last byte of the end marker changed", changed(marker + 4), false},
        {"checksum digit changed", changed(valid.size() - 1), false},
        {"checksum digits in lower case", lowerDigits, true},
        {"no checksum digits", noDigits, false},
        {"zero byte in the header", withZero(10), false},
        {"zero byte just before the end marker", withZero(marker - 1), false},
        {"line end after the checksum line", valid + "\n", true},
        {"empty", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.valid, TestSettingsBuffer(c.image.data(), c.image.size())) << c.what;

    TempDir dir;
    WriteBytes(dir.file("ok.ini"), valid);
    WriteBytes(dir.file("short.ini"), ImageOfSize(2047));
    EXPECT_TRUE(TestFile(dir.file("ok.ini")));
    EXPECT_FALSE(TestFile(dir.file("short.ini")));
    EXPECT_FALSE(TestFile(dir.file("missing.ini")));
    // A named pipe in the file's place is refused at once, never waited on.
    ASSERT_EQ(0, mkfifo(dir.file("pipe.ini").c_str(), 0600));
    EXPECT_FALSE(TestFile(dir.file("pipe.ini")));
    EXPECT_EQ(-1, OurGetFileSize(dir.file("pipe.ini")));
}

namespace {

struct ValidityCase {
    bool validByTheRule;  // the independent validator's verdict
    bool lookalike;       // refused by that rule, accepted on purpose
    std::string name;
    std::string bytes;
};

// Undoes the table's escape: \xNN for every byte outside printable ASCII
// and for the backslash.
std::string Unescape(const std::string& text)
{
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            bytes += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            bytes += text[i];
        }
    }
    return bytes;
}

std::vector<ValidityCase> ValidityCases(const std::string& table)
{
    std::vector<ValidityCase> cases;
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string verdict, mark, name, bytes;
        std::getline(fields, verdict, '\t');
        std::getline(fields, mark, '\t');
        std::getline(fields, name, '\t');
        std::getline(fields, bytes);
        cases.push_back({verdict == "valid", mark == "lookalike", name, Unescape(bytes)});
    }
    return cases;
}

} // namespace

// tests/data/make_validity_cases.py judges each file by the format's own
// validity rule, written without looking at the library; the library must
// agree on every file, except the marked lookalikes, which it accepts on
// purpose. The buffer test and the file test answer alike.
TEST(SettingsFormat, ValidityAgreesWithTheIndependentValidator)
{
    const std::vector<ValidityCase> cases = ValidityCases(ReadBytes(kDataDir + "/validity_cases.txt"));
    ASSERT_GE(cases.size(), 30u);
    TempDir dir;
    int n = 0;
    for (const ValidityCase& c : cases) {
        const bool expected = c.validByTheRule || c.lookalike;
        EXPECT_EQ(expected, TestSettingsBuffer(c.bytes.data(), c.bytes.size())) << c.name;
        const std::string file = dir.file("case" + std::to_string(n++) + ".ini");
        WriteBytes(file, c.bytes);
        EXPECT_EQ(expected, TestFile(file)) << c.name;
    }
}

TEST(SettingsFormat, IndependentValidatorStillMakesTheCheckedInCases)
{
    if (!PythonAvailable())
        GTEST_SKIP() << "python3 not installed";
    const std::string checkedIn = ReadBytes(kDataDir + "/validity_cases.txt");
    std::string rerun;
    ASSERT_TRUE(RunReferenceScript(kDataDir + "/make_validity_cases.py", &rerun));
    std::istringstream a(checkedIn), b(rerun);
    std::string lineA, lineB;
    for (int n = 1; std::getline(a, lineA); ++n) {
        ASSERT_TRUE(std::getline(b, lineB)) << "the rerun stops before line " << n;
        EXPECT_EQ(lineA, lineB) << "line " << n;
    }
    EXPECT_FALSE(std::getline(b, lineB)) << "the rerun has more lines";
}

// The end marker is the "<eof>" directly followed by "\ncrc=": setting
// names ending in "crc" and values holding "<eof>" do not confuse the test.
TEST(SettingsFormat, MarkerLookalikesInSettingsStayValid)
{
    const SettingsMap maps[] = {
        {{"vexo\\lastcrc", "0x00000001"}},
        {{"vexo\\a", "<eof>"}},
        {{"vexo\\a", "x<eof>"}, {"vexo\\crc", "CBF43926"}},
        {{"vexo\\a", "crc=00000000"}},
    };
    for (const SettingsMap& base : maps) {
        SettingsMap map(base);
        map["vexo\\padding"] = std::string(2000, 'p');
        std::string image = FormatSettingsFile(map);
        EXPECT_TRUE(TestSettingsBuffer(image.data(), image.size())) << base.begin()->first;
        bool sawEnd = false;
        EXPECT_EQ(map, Parse(image, &sawEnd));
        EXPECT_TRUE(sawEnd);
        // ... and a real fault in such a file is still caught.
        image[380] ^= 1;
        EXPECT_FALSE(TestSettingsBuffer(image.data(), image.size())) << base.begin()->first;
    }
}

TEST(SettingsFormat, ParserTable)
{
    const std::string longValue(65532, 'v'); // "k=" + this fills one read
    struct Case {
        const char* what;
        std::string text;
        SettingsMap expected;
        bool sawEnd;
    } cases[] = {
        {"section and name lower-cased, value kept",
         "[Vexo\\Parameters]\nName Of Thing=Some Value\n",
         {{"vexo\\parameters\\name of thing", "Some Value"}}, false},
        {"spaces around = belong to name and value", "[s]\nName = Value\n",
         {{"s\\name ", " Value"}}, false},
        {"trailing spaces and CR LF trimmed", "[s]\nk=v  \r\n\r\n   \n", {{"s\\k", "v"}}, false},
        {"section without closing bracket", "[abc\nk=1\n", {{"ab\\k", "1"}}, false},
        {"section line holding =", "[s=x]\nk=1\n", {{"s=x\\k", "1"}}, false},
        {"keys before the first section", "k=1\n[s]\nj=2\n", {{"\\k", "1"}, {"s\\j", "2"}}, false},
        {"last line without line end is not used", "[s]\na=1\nb=2", {{"s\\a", "1"}}, false},
        {"lines without = are skipped", "; comment\n[s]\njunk\nk=a=b\n", {{"s\\k", "a=b"}}, false},
        {"later line wins", "[s]\nk=1\n[S]\nK=2\n", {{"s\\k", "2"}}, false},
        {"end marker line", "[s]\nk=1\n<eof>\ncrc=1234ABCD", {{"s\\k", "1"}}, true},
        {"end marker with trailing spaces", "<eof>  \n", {}, true},
        {"end marker as the unterminated last line", "[s]\n<eof>", {}, false},
        {"end marker inside a line", "[s]\nk=<eof>\n", {{"s\\k", "<eof>"}}, false},
        {"line end after the checksum line", "[s]\n<eof>\ncrc=0000000A\n",
         {{"s\\crc", "0000000A"}}, true},
        {"installer placeholder for the folder", "[Vexo]\nVexo Folder=%24%\\%APPDIR%\n",
         {{"vexo\\vexo folder", "/opt/hxvexolx/"}}, false},
        {"other folder values stay", "[vexo]\nvexo folder=%24%\\%APPDIR%\\x\n",
         {{"vexo\\vexo folder", "%24%\\%APPDIR%\\x"}}, false},
        {"lower-casing is ASCII only", "[\xC0Z]\n\xC9T=1\n", {{"\xC0z\\\xC9t", "1"}}, false},
        {"a line longer than one read arrives in pieces",
         "[s]\nk=" + longValue + "x=tail\n", {{"s\\k", longValue}, {"s\\x", "tail"}}, false},
        {"a zero byte ends the line's text", std::string("[s]\nk=ab\0cd\n", 12),
         {{"s\\k", "ab"}}, false},
    };
    // The row on lower-casing can fail only where the C library folds more.
    Latin1Locale latin1;
    for (const Case& c : cases) {
        bool sawEnd = !c.sawEnd;
        EXPECT_EQ(c.expected, Parse(c.text, &sawEnd)) << c.what;
        EXPECT_EQ(c.sawEnd, sawEnd) << c.what;
    }
}

TEST(SettingsFormat, LowerAsciiIgnoresTheLocale)
{
    Latin1Locale latin1;
    ASSERT_TRUE(latin1.Folds());
    EXPECT_EQ("vexo\\parameters\\\xC4\xD6", LowerAscii("VEXO\\Parameters\\\xC4\xD6"));
    EXPECT_EQ("", LowerAscii(""));
}

TEST(SettingsFormat, KeyCheckRefusesKeysThatCannotBeOneLine)
{
    struct Case {
        std::string key;
        bool writable;
    } cases[] = {
        {"vexo\\parameters\\name", true},
        {"vexo\\parameters\\1\\a b", true},
        {"\\orphan", true},
        {"nobackslash", true},
        {"vexo\\na[me", true},
        {"vexo\\name\n", false},
        {"vexo\nx\\name", false},
        {"vexo\\na\rme", false},
        {"vexo\\", false},
        {"", false},
        {"vexo\\a=b", false},
        {"vexo\\[section]", false},
        {"vexo\\[", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.writable, SettingsKeyIsWritable(c.key)) << c.key;
}

// The shared check of a setting on its way into the file: nothing that the
// first-occurrence reading would find before the real end marker and
// checksum line, in the section line or the setting's own line, as the
// writer puts them (section and name lower-case, the value as it is).
TEST(SettingsFormat, SettingCheckRefusesTextsThatWouldHideTheEndMarker)
{
    struct Case {
        std::string path, name, value;
        bool kept;
    } cases[] = {
        {"vexo\\parameters\\1", "Name", "value", true},
        {"vexo\\parameters\\1", "Name", "x<eof>y", false},
        {"vexo\\parameters\\1", "Name", "<eof>", false},
        {"vexo\\parameters\\1", "Name", "crc=12345678", false},
        {"vexo\\parameters\\1", "Name", "see crc=", false},
        {"vexo\\parameters\\1", "Name", "first\n<eof>", false},
        {"vexo\\parameters\\1", "Name", "a\nb\ncrc=1", false},
        // The value keeps its case in the file: upper case is no marker.
        {"vexo\\parameters\\1", "Name", "<EOF> CRC=1", true},
        {"vexo\\parameters\\1", "Name", "crc", true},
        {"vexo\\parameters\\1", "Name", "crc =1", true},
        {"vexo\\parameters\\1", "Name", "<eof", true},
        // A name ending in "crc" makes "crc=" with the line's own "=".
        {"vexo\\parameters\\1", "LastCRC", "1", false},
        {"vexo\\parameters\\1", "crc", "1", false},
        {"vexo\\parameters\\1", "crcs", "1", true},
        {"vexo\\parameters\\1", "crc x", "1", true},
        {"vexo\\parameters\\1", "My<EOF>", "1", false},
        {"vexo\\parameters\\1\\Toolbars\\<EOF>", "Toolbar", "t", false},
        {"vexo\\parameters\\1\\CRC=2", "Toolbar", "t", false},
        {"vexo\\parameters\\1\\crc", "Toolbar", "t", true},
        // The line checks still hold.
        {"vexo\\parameters\\1", "a=b", "v", false},
        {"vexo\\parameters\\1", "", "v", false},
        {"vexo\\parameters\n[s]", "Name", "v", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.kept, SettingKeepsFileValid(c.path, c.name, c.value))
            << c.path << " / " << c.name << " = " << c.value;
}

namespace {

// A small generator of settings texts, many of them holding a piece of the
// end marker, of the checksum lead or the whole of either.
class Lookalikes {
public:
    explicit Lookalikes(unsigned seed) : state_(seed) {}

    std::string Text(bool allowEquals)
    {
        static const char* const pieces[] = {
            "a", "b", "9", " ", "x", "<", ">", "<eof", "eof>", "<eof>", "crc", "cr", "c",
            "rc=", "crc=", "crc=", "=", "<EOF>", "CRC=", "\\", "[", "]",
        };
        std::string text;
        for (int n = 1 + Next(4); n > 0; --n) {
            std::string piece = pieces[Next(sizeof pieces / sizeof *pieces)];
            if (!allowEquals && piece.find_first_of("=[]\\") != std::string::npos)
                piece = "k";
            text += piece;
        }
        return text;
    }

    unsigned Next(unsigned bound)
    {
        state_ = state_ * 1103515245u + 12345u;
        return (state_ >> 8) % bound;
    }

private:
    unsigned state_;
};

} // namespace

// Generated maps whose texts mix pieces of both markers: the writer's file
// passes the independent first-occurrence validator exactly when every one
// of its settings passes the shared check, so refusing what the check
// refuses is all it takes for the peers to accept every file written.
TEST(SettingsFormat, SettingCheckAgreesWithTheIndependentValidatorOnGeneratedFiles)
{
    Lookalikes gen(20240613u);
    int accepted = 0, refused = 0;
    for (int n = 0; n < 1500; ++n) {
        SettingsMap map{{"vexo\\padding", std::string(2048, 'p')}};
        bool allKept = true;
        for (int k = 1 + gen.Next(3); k > 0; --k) {
            const std::string path = LowerAscii("vexo\\" + gen.Text(false));
            const std::string name = LowerAscii(gen.Text(false));
            const std::string value = gen.Text(true);
            if (name.empty() || !SettingsKeyIsWritable(path + "\\" + name))
                continue;
            map[path + "\\" + name] = value;
        }
        for (const auto& entry : map) {
            const size_t slash = entry.first.rfind('\\');
            allKept = allKept && SettingKeepsFileValid(entry.first.substr(0, slash),
                                                       entry.first.substr(slash + 1), entry.second);
        }
        const std::string image = FormatSettingsFile(map);
        ASSERT_EQ(allKept, validator::ValidByFirstOccurrence(image)) << image.substr(375);
        const SettingsImageCheck check = CheckSettingsBuffer(image.data(), image.size());
        EXPECT_TRUE(check.valid);
        EXPECT_EQ(allKept, check.firstOccurrence);
        ++(allKept ? accepted : refused);
    }
    EXPECT_GT(accepted, 100);
    EXPECT_GT(refused, 100);
}

// Generated valid files with bytes outside the checksum: after the checksum
// line, and between the end marker and the checksum line. The independent
// validator takes each file; a load gives exactly the settings of the
// pristine file, whatever the extra bytes say.
TEST(SettingsFormat, LoadTakesOnlyTheCheckedBytesOfGeneratedFiles)
{
    Lookalikes gen(7u);
    for (int n = 0; n < 300; ++n) {
        SettingsMap map{{"vexo\\padding", std::string(2048, 'p')}};
        for (int k = gen.Next(5); k > 0; --k)
            map["vexo\\parameters\\" + std::to_string(gen.Next(4)) + "\\k" + std::to_string(gen.Next(9))] =
                "v" + std::to_string(gen.Next(1000));
        const std::string pristine = FormatSettingsFile(map);
        const size_t marker = pristine.rfind("<eof>") + 5;
        const std::string extra = "\n[vexo\\parameters]\nnumber of devices=0x00000009\nk=extra\n";
        const std::string files[] = {
            pristine + extra,
            pristine + std::string(gen.Next(40), 'q') + extra,
            pristine.substr(0, marker) + extra + pristine.substr(marker),
        };
        for (const std::string& file : files) {
            ASSERT_TRUE(validator::ValidByFirstOccurrence(file));
            SettingsMap loaded;
            ASSERT_TRUE(LoadSettingsImage(file.data(), file.size(), &loaded));
            EXPECT_EQ(map, loaded);
        }
    }
}
