// The calibration style record: reference points and style texts against
// an independent reference model (tests/data/make_calstyle_golden.py and
// its checked-in output), the comparison and copy operators, and the
// point-selection table.
#include "vexoip/CalStyle.h"

#include <gtest/gtest.h>

#include "file_bytes.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Folder that holds both the checked-in golden file and the script that generates it; the path is
// fixed at build time.
const std::string kDataDir = VEXO_TEST_DATA_DIR;

typedef HxCArray<String, String> Names;
typedef HxCArray<unsigned int, unsigned int const&> Values;
typedef HxCArray<CCalStyle, CCalStyle const&> Styles;

// Turns pairs of hex digits into bytes, so "4142" becomes "AB". A lone "-" gives an empty string,
// because a bare empty field could not be read back as a token. A trailing odd digit is dropped.
std::string FromHex(const std::string& hex)
{
    std::string out;
    if (hex == "-")
        return out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += char(strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

// Collects integers until the stream ends or the next token does not parse as one.
std::vector<long long> Numbers(std::istringstream& in)
{
    std::vector<long long> out;
    long long n;
    while (in >> n)
        out.push_back(n);
    return out;
}

// One "ref" line of the golden: the count, the margin, then 2 × count coordinates in x, y order.
struct RefCase {
    int count;
    int startPct;
    std::vector<long long> xy;  // x y of each target
};

// One "text" line and the "style" lines after it; names[k] and numbers[k] describe the same style.
struct TextCase {
    std::string text;
    std::vector<std::string> names;
    std::vector<std::vector<long long>> numbers;  // background ... timeout, then x y
};

struct Golden {
    std::vector<RefCase> refs;
    std::vector<TextCase> texts;
};

// Style lines attach to the most recent text line, so their order in the file matters. A style
// line before any text is dropped, and so is any line of unknown kind.
Golden ReadGolden()
{
    Golden golden;
    std::istringstream lines(ReadBytes(kDataDir + "/calstyle_golden.txt"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "ref") {
            RefCase c;
            in >> c.count >> c.startPct;
            c.xy = Numbers(in);
            golden.refs.push_back(c);
        } else if (kind == "text") {
            std::string hex;
            in >> hex;
            golden.texts.push_back(TextCase{FromHex(hex), {}, {}});
        } else if (kind == "style" && !golden.texts.empty()) {
            std::string hex;
            in >> hex;
            golden.texts.back().names.push_back(FromHex(hex));
            golden.texts.back().numbers.push_back(Numbers(in));
        }
    }
    return golden;
}

// Every byte is cleared first, so padding and all unused points compare as zero. strncpy copies at
// most one byte fewer than the field holds, so the last byte stays the zero written by memset and
// the name always ends with a terminator.
CCalStyle Style(const char* name, int32_t pointCount = 0, int32_t startPct = 0)
{
    CCalStyle style;
    memset((void*)&style, 0, sizeof style);
    strncpy(style.name, name, sizeof style.name - 1);
    style.pointCount = pointCount;
    style.startPct = startPct;
    return style;
}

// The reference points of a style appended after what the arrays held.
std::vector<long long> RefPoints(int32_t pointCount, int32_t startPct)
{
    // Each array starts with one sentinel entry, so the checks below show that the calculation
    // appends after existing entries rather than replacing them.
    Names names;
    Values values;
    names.Append(String("Kept"));
    values.Append(77u);
    CCalStyle style = Style("Any", pointCount, startPct);
    // A non-zero rotation and a stray stored point; the expected lists leave them out, so any
    // match shows that they do not change the result.
    style.rotation = 3;
    style.points[0].x = 999;
    CCalStyle::CalculateRefPoints(9, style, names, values, true);
    EXPECT_EQ(names.m_Size, values.m_Size);
    EXPECT_STREQ(names.m_Data[0], "Kept");
    EXPECT_EQ(values.m_Data[0], 77u);
    std::vector<long long> out;
    // After the sentinel, names alternate between x and y per point: entry 1 is RefX0, 2 is RefY0,
    // 3 is RefX1. The values come out as one flat x, y list that matches RefCase::xy.
    for (int i = 1; i < names.m_Size; ++i) {
        const int point = (i - 1) / 2;
        const std::string expected = std::string(i % 2 ? "RefX" : "RefY") + std::to_string(point);
        EXPECT_STREQ(names.m_Data[i], expected.c_str());
        out.push_back(values.m_Data[i]);
    }
    return out;
}

// Regenerates the golden file into a fresh temporary folder and requires it to match the
// checked-in copy byte for byte. The test is skipped when python3 is absent, and timeout caps the
// script at 30 seconds.
TEST(CalStyleGolden, ReferenceModelStillMakesTheCheckedInGolden)
{
    if (system("command -v python3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 not installed";
    char pattern[] = "/tmp/vexo-calstyle-XXXXXX";
    // mkdtemp rewrites the XXXXXX in pattern in place, which is why pattern is read again on the
    // next line.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    const std::string command = "timeout 30 python3 '" + kDataDir + "/make_calstyle_golden.py' '" +
                                folder + "/golden.txt'";
    ASSERT_EQ(system(command.c_str()), 0);
    EXPECT_EQ(ReadBytes(kDataDir + "/calstyle_golden.txt"), ReadBytes(folder + "/golden.txt"));
    ASSERT_EQ(system(("rm -rf '" + folder + "'").c_str()), 0);
}

TEST(CalStyleGolden, ReferencePointsOfEveryCountAndMarginMatchTheModel)
{
    const Golden golden = ReadGolden();
    // The golden must hold 26 × 12 = 312 ref lines. A truncated file fails here instead of passing
    // on fewer cases.
    ASSERT_EQ(golden.refs.size(), 26u * 12u);
    for (const RefCase& c : golden.refs) {
        SCOPED_TRACE(std::to_string(c.count) + " points, startPct " + std::to_string(c.startPct));
        // Checks the line's own length before comparing, so a malformed line is reported on its
        // own.
        ASSERT_EQ(c.xy.size(), 2u * c.count);
        EXPECT_EQ(RefPoints(c.count, c.startPct), c.xy);
    }
}

TEST(CalStyleGolden, StyleTextsGiveTheModelsStylesAfterTheOnesThere)
{
    const Golden golden = ReadGolden();
    ASSERT_GE(golden.texts.size(), 20u);
    for (const TextCase& c : golden.texts) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        Styles styles;
        // A style already in the array, with startPct 5, must come through parsing untouched.
        styles.Append(Style("Kept", 1, 5));
        CCalStyle::StringToStyles(String(c.text.c_str()), styles);
        ASSERT_EQ(styles.m_Size, 1 + (int)c.names.size());
        EXPECT_STREQ(styles.m_Data[0].name, "Kept");
        EXPECT_EQ(styles.m_Data[0].startPct, 5);
        for (size_t k = 0; k < c.names.size(); ++k) {
            SCOPED_TRACE("style " + std::to_string(k));
            const CCalStyle& s = styles.m_Data[k + 1];
            EXPECT_EQ(std::string(s.name), c.names[k]);
            // The same field order that the golden's style lines use: background, pointCount,
            // rotation, startPct, timeout, then each point's x and y.
            std::vector<long long> numbers = {s.background, s.pointCount, s.rotation, s.startPct,
                                              s.timeout};
            // Bounded by kCalMaxPoints as well as by pointCount, so a stored count beyond the
            // array never reads past it.
            for (int i = 0; i < s.pointCount && i < kCalMaxPoints; ++i) {
                numbers.push_back(s.points[i].x);
                numbers.push_back(s.points[i].y);
            }
            EXPECT_EQ(numbers, c.numbers[k]);
            // Points past the count must stay zero.
            for (int i = s.pointCount; i < kCalMaxPoints; ++i)
                EXPECT_TRUE(s.points[i].x == 0 && s.points[i].y == 0) << "point " << i;
        }
    }
}

// The model and the library could share a misreading; these are the
// targets and styles worked out by hand.
TEST(CalStyleRecord, ReferencePointsWorkedOutByHand)
{
    struct Case {
        int32_t count, startPct;
        std::vector<long long> xy;
    };
    // Worked example for 5 points at margin 10: 10% of 65535 is 6553.5, which truncates to 6553,
    // and the far edge is 65535 − 6553 = 58982. Counts of 0 and of 26 or more, negative counts and
    // both integer extremes give no points at all.
    const Case cases[] = {
        {5, 0, {0, 0, 0, 65535, 32767, 32767, 65535, 0, 65535, 65535}},
        {5, 10, {6553, 6553, 6553, 58982, 32767, 32767, 58982, 6553, 58982, 58982}},
        // Column by column, each in increasing y: cells 0 2 4 10 12 14 20 22 24.
        {9, 10, {6553, 6553, 6553, 32767, 6553, 58982, 32767, 6553, 32767, 32767, 32767, 58982,
                 58982, 6553, 58982, 32767, 58982, 58982}},
        // Above 50 the grid is mirrored; the centre's share -6553.5 truncates
        // toward zero (a floor would give 32767).
        {5, 60, {39321, 39321, 39321, 26214, 32768, 32768, 26214, 39321, 26214, 26214}},
        // A negative margin wraps like the unsigned product it is.
        {2, -10, {42943119, 42943119, 43021761, 43021761}},
        {0, 10, {}},
        {26, 10, {}},
        {-1, 10, {}},
        {INT_MAX, 10, {}},
        {INT_MIN, 10, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " points, startPct " + std::to_string(c.startPct));
        EXPECT_EQ(RefPoints(c.count, c.startPct), c.xy);
    }
}

TEST(CalStyleRecord, EveryRowOfThePointTableNamesDistinctCells)
{
    // Row count of the table lists count cell indices. All must lie below 25 and none may repeat,
    // so the set's size equals count.
    for (int count = 0; count <= kCalMaxPoints; ++count) {
        SCOPED_TRACE(count);
        std::set<int> cells;
        for (int i = 0; i < count; ++i) {
            EXPECT_LT(RefPointTable[count][i], 25);
            cells.insert(RefPointTable[count][i]);
        }
        EXPECT_EQ((int)cells.size(), count);
    }
}

TEST(CalStyleRecord, StyleTextsWorkedOutByHand)
{
    Styles styles;
    // Fields are read as name, startPct, pointCount, in that order.
    CCalStyle::StringToStyles(String("Standard,10,4"), styles);
    ASSERT_EQ(styles.m_Size, 1);
    EXPECT_STREQ(styles.m_Data[0].name, "Standard");
    EXPECT_EQ(styles.m_Data[0].startPct, 10);
    EXPECT_EQ(styles.m_Data[0].pointCount, 4);

    // A startPct too large for int32 saturates to INT_MAX instead of wrapping.
    CCalStyle::StringToStyles(String("N,99999999999,1"), styles);
    ASSERT_EQ(styles.m_Size, 2);
    EXPECT_EQ(styles.m_Data[1].startPct, INT_MAX);

    // A 40-character name keeps its first 31 characters, leaving room for the terminator.
    CCalStyle::StringToStyles(String((std::string(40, 'n') + ",1").c_str()), styles);
    ASSERT_EQ(styles.m_Size, 3);
    EXPECT_EQ(std::string(styles.m_Data[2].name), std::string(31, 'n'));

    // A bare line feed does not end a line: the fields run on.
    CCalStyle::StringToStyles(String("A,1,1\nB,2,1"), styles);
    ASSERT_EQ(styles.m_Size, 4);
    EXPECT_EQ(styles.m_Data[3].timeout, 2);
    EXPECT_EQ(styles.m_Data[3].background, 1);

    // Point counts the record cannot hold give no style; an empty line
    // gives one made of padding fields alone.
    CCalStyle::StringToStyles(String("N,10,26\r\n\r\nN,10,-1"), styles);
    // Of the three lines, only the empty middle one adds a style: both point counts, 26 and −1,
    // are rejected.
    ASSERT_EQ(styles.m_Size, 5);
    EXPECT_STREQ(styles.m_Data[4].name, "0");
    EXPECT_EQ(styles.m_Data[4].pointCount, 0);
    EXPECT_EQ(styles.m_Data[4].startPct, 0);

    // Five empty fields still make one style, with an empty name.
    CCalStyle::StringToStyles(String(",,,,,"), styles);
    ASSERT_EQ(styles.m_Size, 6);
    EXPECT_STREQ(styles.m_Data[5].name, "");
}

TEST(CalStyleRecord, EqualityAndOrderCompareNamesByteForByte)
{
    // Equality looks only at the name. Ordering compares raw bytes, so 'Z' (0x5A) sorts before 'a'
    // (0x61).
    EXPECT_TRUE(Style("Wide") == Style("Wide", 5, 10));
    EXPECT_FALSE(Style("Wide") == Style("wide"));
    EXPECT_FALSE(Style("Wide") == Style("Wider"));
    EXPECT_TRUE(Style("Zeta") < Style("alpha"));
    EXPECT_FALSE(Style("alpha") < Style("Zeta"));
    EXPECT_FALSE(Style("Same") < Style("Same"));

    // Names that fill their field with no terminator are compared within it.
    CCalStyle a = Style(""), b = Style("");
    memset(a.name, 'q', sizeof a.name);
    memset(b.name, 'q', sizeof b.name);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a < b);
}

TEST(CalStyleRecord, AssignmentCopiesTheCountedPointsAndABoundedName)
{
    // The canary is 0x5A in every byte plus the name "LongerName". Copying "Ab" and its NUL writes
    // only three bytes, so name[3] keeps 'g' from the old name.
    CCalStyle canary;
    memset((void*)&canary, 0x5A, sizeof canary);
    strcpy(canary.name, "LongerName");

    CCalStyle source = Style("Ab", 3, 10);
    source.background = 1;
    source.rotation = 2;
    source.timeout = 4;
    for (int i = 0; i < kCalMaxPoints; ++i)
        source.points[i] = _CalPoint{100 + i, 200 + i};

    CCalStyle target = canary;
    target = source;
    EXPECT_STREQ(target.name, "Ab");
    EXPECT_EQ(target.name[3], 'g') << "bytes after the name's NUL are kept";
    EXPECT_EQ(target.background, 1);
    EXPECT_EQ(target.pointCount, 3);
    EXPECT_EQ(target.rotation, 2);
    EXPECT_EQ(target.startPct, 10);
    EXPECT_EQ(target.timeout, 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(target.points[i].x, 100 + i);
    // Only the three counted points are copied; the other 22 of the 25 keep the canary's bytes.
    EXPECT_EQ(memcmp(&target.points[3], &canary.points[3], 22 * sizeof(_CalPoint)), 0);

    // Counts beyond the record copy what the record holds and no more; a
    // name without a terminator is cut to 31 characters.
    for (int32_t count : {26, INT_MAX, -1, INT_MIN}) {
        // Any positive count copies all 25 points; zero or a negative count copies none. The count
        // itself is copied unchanged.
        SCOPED_TRACE(count);
        source.pointCount = count;
        memset(source.name, 'x', sizeof source.name);
        target = canary;
        target = source;
        EXPECT_EQ(target.pointCount, count);
        EXPECT_EQ(std::string(target.name), std::string(31, 'x'));
        const int copied = count > 0 ? kCalMaxPoints : 0;
        for (int i = 0; i < kCalMaxPoints; ++i)
            EXPECT_EQ(target.points[i].x, i < copied ? 100 + i : canary.points[i].x) << i;
    }

    // Assigning to itself must keep the 31-character cut name intact.
    target = source;
    target = target;
    EXPECT_EQ(std::string(target.name), std::string(31, 'x'));
}

} // namespace
