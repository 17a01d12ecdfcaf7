// Scale rectangles, the field splitter, the segment table and the monitor
// layout, against tests/data/scaling_cases.txt (worked out by
// make_scaling_cases.py) and a table of layouts in the settings file.
#include "store_fixture.h"

#include "vexoip/Hxapi.h"
#include "vexoip/Hxapi_internal.h"
#include "vexoip/Hxapi_scaling.h"

#include "file_bytes.h"
#include "reference_script.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Directory of the case data, fixed at build time.
const std::string kDataDir = VEXO_TEST_DATA_DIR;
// A value no call computes, so an output still equal to it was never written.
constexpr int kSentinel = -7777;

// One line of the cases file split at tabs, empty fields kept.
std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    // Each pass takes the text up to the next tab; once no tab is left, npos minus start makes
    // substr take the rest, so "a\t\tb" yields "a", "", "b" and a trailing tab yields an empty
    // last field.
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

// Reads the whole cases file on each call and keeps the rows whose first field names the kind;
// blank lines and lines starting with # are skipped.
std::vector<std::vector<std::string>> Cases(const std::string& kind)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(ReadBytes(kDataDir + "/scaling_cases.txt"));
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty() && line[0] != '#' && Fields(line)[0] == kind)
            rows.push_back(Fields(line));
    return rows;
}

// Base 10 only; a field with no leading number reads as 0.
long long Number(const std::string& field) { return strtoll(field.c_str(), nullptr, 10); }

// Value-initialised, so every field besides type and position is zero.
_PointerData Record(uint32_t type, uint32_t x, uint32_t y)
{
    _PointerData record{};
    record.type = type;
    record._pd.xy.x = x;
    record._pd.xy.y = y;
    return record;
}

class ScalingTest : public ::testing::Test {
protected:
    // Scale rectangles are shared state of the API, so they are cleared under its lock before and
    // after each test.
    void SetUp() override
    {
        HxApiLock lock;
        theScaleRects.SetSize(0);
    }
    void TearDown() override
    {
        HxApiLock lock;
        theScaleRects.SetSize(0);
    }
    // Index -1 asks for a new rectangle; the call writes back the index it assigned.
    static int AddRect(int left, int top, int right, int bottom)
    {
        int index = -1;
        EXPECT_EQ(HxApiSetScaleDimensions(&index, left, top, right, bottom), 1);
        return index;
    }
};

} // namespace

TEST_F(ScalingTest, BothMappingsMatchTheReferenceTable)
{
    // Row fields: kind, left, top, right, bottom, input x and y, then the expected x and y of the
    // newer mapping and of the older one.
    const auto rows = Cases("scale");
    ASSERT_EQ(rows.size(), 7u * 7u * 7u);
    // The 343 rows use 7 distinct rectangles; each is added once and its index reused, which is
    // why the table holds 7 at the end.
    std::map<std::tuple<int, int, int, int>, int> handles;
    int checked = 0;
    for (const auto& row : rows) {
        const int left = (int)Number(row[1]), top = (int)Number(row[2]);
        const int right = (int)Number(row[3]), bottom = (int)Number(row[4]);
        const auto key = std::make_tuple(left, top, right, bottom);
        if (!handles.count(key))
            handles[key] = AddRect(left, top, right, bottom);
        int index = handles[key];
        // Alternate the two position types the mapping accepts.
        const _PointerData record = Record(checked % 2 ? PointerDataAltXY : PointerDataXY,
                                           (uint32_t)Number(row[5]), (uint32_t)Number(row[6]));
        SCOPED_TRACE(row[1] + "," + row[2] + "," + row[3] + "," + row[4] + " at " + row[5] + ","
                     + row[6]);
        // Outputs start at 1, so a call that wrote nothing fails the comparison unless 1 is the
        // expected value.
        uint32_t x = 1, y = 1;
        uint16_t oldX = 1, oldY = 1;
        ASSERT_EQ(HxApiScaleCoordinates(&index, &record, &x, &y), 1);
        ASSERT_EQ(HxApiScaleCoordinatesOld(&index, &record, &oldX, &oldY), 1);
        EXPECT_EQ(x, (uint32_t)Number(row[7]));
        EXPECT_EQ(y, (uint32_t)Number(row[8]));
        EXPECT_EQ(oldX, (uint16_t)Number(row[9]));
        EXPECT_EQ(oldY, (uint16_t)Number(row[10]));
        ++checked;
    }
    EXPECT_EQ(checked, 343);
    EXPECT_EQ(theScaleRects.m_Size, 7);
}

TEST_F(ScalingTest, TheDocumentedExamplesHold)
{
    // Worked cases: on 0..1023, input 65535 gives 1024 in the newer mapping, one past the right
    // edge, and 1023 in the older; the box 100..199 likewise gives 200 and 199.
    int screen = AddRect(0, 0, 1023, 767);
    int box = AddRect(100, 50, 199, 149);
    int wrap = AddRect(0, 0, 65535, 0);
    struct Case {
        int* index;
        uint32_t px, py, x, y, oldX, oldY;
    } cases[] = {
        {&screen, 65535, 65535, 1024, 768, 1023, 767},
        {&screen, 32768, 32768, 512, 384, 511, 383},
        {&box, 0, 0, 100, 50, 100, 50},
        {&box, 65535, 65535, 200, 150, 199, 149},
        {&wrap, 65535, 0, 0, 0, 65535, 0},  // 65536 keeps only its low 16 bits
    };
    for (const Case& c : cases) {
        const _PointerData record = Record(PointerDataXY, c.px, c.py);
        uint32_t x = 0, y = 0;
        uint16_t oldX = 0, oldY = 0;
        EXPECT_EQ(HxApiScaleCoordinates(c.index, &record, &x, &y), 1);
        EXPECT_EQ(HxApiScaleCoordinatesOld(c.index, &record, &oldX, &oldY), 1);
        EXPECT_EQ(std::make_tuple(x, y, oldX, oldY),
                  std::make_tuple(c.x, c.y, (uint16_t)c.oldX, (uint16_t)c.oldY))
            << c.px << "," << c.py;
    }
}

TEST_F(ScalingTest, RectanglesAppendOverwriteAndRefuseUnknownIndexes)
{
    int index = -1;
    // Index -1 appends at the end: first 0, then 1.
    EXPECT_EQ(HxApiSetScaleDimensions(&index, 0, 0, 9, 9), 1);
    EXPECT_EQ(index, 0);
    index = -1;
    EXPECT_EQ(HxApiSetScaleDimensions(&index, 0, 0, 99, 99), 1);
    EXPECT_EQ(index, 1);
    index = 5;
    // An index past the end, even one equal to the size, is refused and left as it was, and
    // nothing is appended.
    EXPECT_EQ(HxApiSetScaleDimensions(&index, 1, 2, 3, 4), 0);
    index = 2;
    EXPECT_EQ(HxApiSetScaleDimensions(&index, 1, 2, 3, 4), 0);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(theScaleRects.m_Size, 2);
    EXPECT_EQ(HxApiSetScaleDimensions(nullptr, 1, 2, 3, 4), 0);

    index = 0;
    // An existing index is overwritten in place, so the size stays 2.
    EXPECT_EQ(HxApiSetScaleDimensions(&index, 1000, 2000, 1000, 2000), 1);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(theScaleRects.m_Size, 2);
    const _PointerData record = Record(PointerDataXY, 65535, 65535);
    uint32_t x = 0, y = 0;
    EXPECT_EQ(HxApiScaleCoordinates(&index, &record, &x, &y), 1);
    // With left and right both 1000, full-scale input lands one past the edge at 1001, and y at
    // 2001.
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(1001u, 2001u));
}

TEST_F(ScalingTest, OtherRecordsAndUnknownIndexesLeaveTheOutputs)
{
    // Indexes 0 and 1 exist; -1, 2 and INT_MAX do not.
    AddRect(0, 0, 1023, 767);
    AddRect(0, 0, 99, 99);
    // Gesture, TouchState, 0x1001 and 0 are not position records, and the XY cases use missing
    // indexes.
    struct Case {
        uint32_t type;
        int index;
    } cases[] = {
        {PointerDataGesture, 0}, {0x1001, 0}, {PointerDataTouchState, 0}, {0, 0},
        {PointerDataXY, -1},     {PointerDataXY, 2}, {PointerDataAltXY, INT_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        SCOPED_TRACE(c.index);
        int index = c.index;
        const _PointerData record = Record(c.type, 100, 100);
        // Distinct preset values, so a write by either mapping on failure would show.
        uint32_t x = 11, y = 12;
        uint16_t oldX = 13, oldY = 14;
        EXPECT_EQ(HxApiScaleCoordinates(&index, &record, &x, &y), 0);
        EXPECT_EQ(HxApiScaleCoordinatesOld(&index, &record, &oldX, &oldY), 0);
        EXPECT_EQ(std::make_tuple(x, y, oldX, oldY),
                  std::make_tuple(11u, 12u, (uint16_t)13, (uint16_t)14));
        EXPECT_EQ(index, c.index);
    }
    int index = 0;
    const _PointerData record = Record(PointerDataXY, 1, 1);
    uint32_t x = 0;
    uint16_t old = 0;
    // A null argument in any position makes the call fail.
    EXPECT_EQ(HxApiScaleCoordinates(nullptr, &record, &x, &x), 0);
    EXPECT_EQ(HxApiScaleCoordinates(&index, nullptr, &x, &x), 0);
    EXPECT_EQ(HxApiScaleCoordinates(&index, &record, nullptr, &x), 0);
    EXPECT_EQ(HxApiScaleCoordinatesOld(&index, &record, &old, nullptr), 0);
}

// Runs the reference script and compares its output byte for byte with the checked-in table, so
// the table cannot drift from the script.
TEST(ScalingCases, ReferenceStillMakesTheCheckedInTable)
{
    if (!PythonAvailable())
        GTEST_SKIP() << "python3 not installed";
    std::string output;
    ASSERT_TRUE(RunReferenceScript(kDataDir + "/make_scaling_cases.py", &output));
    EXPECT_EQ(output, ReadBytes(kDataDir + "/scaling_cases.txt"));
}

TEST(Tokenise, FieldsMatchTheReferenceSplit)
{
    // Row fields: kind, keep-empty flag, separator, input text, field count, then the expected
    // fields.
    const auto rows = Cases("tokenise");
    ASSERT_GE(rows.size(), 400u);
    for (const auto& row : rows) {
        const bool keepEmpty = row[1] == "1";
        SCOPED_TRACE("'" + row[3] + "' at '" + row[2] + "'" + (keepEmpty ? " keeping empty" : ""));
        HxCArray<String, String> tokens;
        tokens.Append(String("before"));  // fields are appended, not replacing
        Tokenise(row[3].c_str(), tokens, row[2].c_str(), keepEmpty);
        const size_t count = (size_t)Number(row[4]);
        // The row must hold exactly as many expected fields as its count says.
        ASSERT_EQ(row.size(), 5 + count);
        ASSERT_EQ((size_t)tokens.m_Size, 1 + count);
        EXPECT_STREQ(tokens.m_Data[0], "before");
        for (size_t k = 0; k < count; ++k)
            EXPECT_EQ(std::string(tokens.m_Data[1 + k]), row[5 + k]) << k;
    }
}

TEST(SegmentTable, FractionsThenNinetyNineMonitors)
{
    // 18 fraction entries followed by "Monitor 1" to "Monitor 99": 18 + 99 = 117.
    ASSERT_EQ(sizeDeviceData.size(), 117u);
    const SegmentEntry& whole = sizeDeviceData[0];
    EXPECT_STREQ(whole.name, "Whole");
    EXPECT_EQ(std::make_tuple(whole.xOrigin, whole.xExtent, whole.yOrigin, whole.yExtent,
                              whole.monitor, whole.mode),
              std::make_tuple(0, 65535, 0, 65535, 0, 1));
    // The stretched entries have mode 2; the loop below finds exactly two of them among the
    // fractions.
    const SegmentEntry& stretched = sizeDeviceData[2];
    EXPECT_STREQ(stretched.name, "Right half - stretched");
    EXPECT_EQ(std::make_tuple(stretched.xOrigin, stretched.xExtent, stretched.mode),
              std::make_tuple(32768, 32767, 2));
    const SegmentEntry& quarter = sizeDeviceData[13];
    EXPECT_STREQ(quarter.name, "Right quarter");
    EXPECT_EQ(std::make_tuple(quarter.xOrigin, quarter.xExtent), std::make_tuple(49151, 16384));
    const SegmentEntry& corner = sizeDeviceData[17];
    EXPECT_STREQ(corner.name, "Bottom right");
    EXPECT_EQ(std::make_tuple(corner.xOrigin, corner.xExtent, corner.yOrigin, corner.yExtent),
              std::make_tuple(32768, 32767, 32768, 32767));
    int modeTwo = 0;
    for (int i = 0; i < 18; ++i) {
        EXPECT_EQ(sizeDeviceData[i].monitor, 0) << i;
        modeTwo += sizeDeviceData[i].mode == 2;
    }
    EXPECT_EQ(modeTwo, 2);
    // Entry 17 + n is "Monitor n" and covers the whole range on monitor n.
    for (int n = 1; n <= 99; ++n) {
        const SegmentEntry& row = sizeDeviceData[17 + n];
        EXPECT_EQ(std::string(row.name), "Monitor " + std::to_string(n));
        EXPECT_EQ(std::make_tuple(row.xOrigin, row.xExtent, row.yOrigin, row.yExtent, row.monitor,
                                  row.mode),
                  std::make_tuple(0, 65535, 0, 65535, n, 1));
        // NUL-padded to the end of the field.
        for (size_t k = strlen(row.name); k < sizeof row.name; ++k)
            ASSERT_EQ(row.name[k], 0);
    }
}

// ---- Monitor layout --------------------------------------------------------

namespace {

// Groups of four fields, read as left:top:bottom:right; the first group is the whole desktop and
// each later group is a monitor, so monitor 2 of kLayoutB is 1920:0:1079:3839.
const char kLayoutA[] = "0:0:767:1023:0:0:767:1023";
const char kLayoutB[] = "0:0:1079:3839:0:0:1079:1919:1920:0:1079:3839";

struct Rect {
    // Every field starts at kSentinel, so a default Rect stands for outputs the call left
    // untouched.
    int width = kSentinel, height = kSentinel, left = kSentinel, top = kSentinel;
    bool operator==(const Rect& o) const
    {
        return width == o.width && height == o.height && left == o.left && top == o.top;
    }
};
// Compared against results to show that nothing was written.
const Rect kUntouched;

Rect R(int width, int height, int left, int top)
{
    Rect r;
    r.width = width;
    r.height = height;
    r.left = left;
    r.top = top;
    return r;
}

std::ostream& operator<<(std::ostream& out, const Rect& r)
{
    return out << r.width << "x" << r.height << " at " << r.left << "," << r.top;
}

struct Metrics {
    Rect desktop, segment;
};

class MonitorTest : public SettingsFileTest {
protected:
    // general: extra lines of the general level; segment: device 1's
    // "Logical Desktop Segment" (none when null).
    void Layout(const std::string& metrics, int count, const std::string& general = "",
                const char* segment = nullptr)
    {
        // Writes a settings file with the general level (metrics, the count as eight hex digits,
        // then the extra lines) followed by device 1's level.
        char line[64];
        snprintf(line, sizeof line, "monitorsetupcount=0x%08X\n", (unsigned)count);
        std::string body = "[vexo\\parameters]\n";
        if (!metrics.empty())
            body += "monitorsetupmetrics=" + metrics + "\n";
        body += line + general;
        body += "[vexo\\parameters\\1]\nController Type=serial\n";
        if (segment)
            body += std::string("Logical Desktop Segment=") + segment + "\n";
        WriteSettings(body);
    }

    // A detected monitor's name and the monitor it is linked to, written as two general-level
    // lines.
    static std::string Detected(int i, const std::string& name, unsigned linked)
    {
        char text[128];
        snprintf(text, sizeof text, "detectedmonitor-%d=%s\ndetectedmonitor-%d-linked=0x%08X\n", i,
                 name.c_str(), i, linked);
        return text;
    }

    // Returns the call's result together with the rectangle; widths here are right - left + 1, so
    // kLayoutA's 0..1023 becomes 1024.
    static std::pair<int, Rect> ForMonitor(uint32_t monitor)
    {
        Rect r;
        int result =
            HxApiGetMonitorMetricsForMonitor(monitor, &r.width, &r.height, &r.left, &r.top);
        return {result, r};
    }

    // Device metrics use right - left without the +1: kLayoutB's desktop reads 3839 by 1079, and
    // monitor 2 reads 1919 wide starting at 1920.
    static Metrics OfDevice(uint8_t device)
    {
        Metrics m;
        HxApiGetMonitorMetrics(device, &m.desktop.width, &m.desktop.height, &m.segment.width,
                               &m.segment.height, &m.segment.left, &m.segment.top);
        return m;
    }

    // Outputs start at kSentinel, yet failing cases return 0, 0, so a failure writes zeros.
    static std::tuple<int, int, int> FromScreen(int x, int y)
    {
        int dx = kSentinel, dy = kSentinel;
        int result = HxApiVEXOCoordinateFromScreen(x, y, &dx, &dy);
        return std::make_tuple(result, dx, dy);
    }
};

Rect Size(int width, int height)
{
    Rect r;
    r.width = width;
    r.height = height;
    return r;
}

} // namespace

TEST_F(MonitorTest, SingleMonitorLayout)
{
    Layout(kLayoutA, 1, "", "whole");
    EXPECT_EQ(ForMonitor(1), std::make_pair(1, R(1024, 768, 0, 0)));
    EXPECT_EQ(ForMonitor(0), std::make_pair(1, R(1024, 768, 0, 0)));
    // kLayoutA has only two groups, so monitor 2 has none.
    EXPECT_EQ(ForMonitor(2), std::make_pair(0, kUntouched));
    const Metrics m = OfDevice(1);
    EXPECT_EQ(m.desktop, Size(1023, 767));
    EXPECT_EQ(m.segment, R(1023, 767, 0, 0));

    Layout(kLayoutA, 20);
    EXPECT_EQ(ForMonitor(16), std::make_pair(1, kUntouched));
    EXPECT_EQ(ForMonitor(15), std::make_pair(0, kUntouched)) << "group 15 is not in the text";
}

TEST_F(MonitorTest, TwoMonitorLayout)
{
    Layout(kLayoutB, 2, "", "Monitor 2");
    EXPECT_EQ(ForMonitor(2), std::make_pair(1, R(1920, 1080, 1920, 0)));
    Metrics m = OfDevice(1);
    EXPECT_EQ(m.desktop, Size(3839, 1079));
    EXPECT_EQ(m.segment, R(1919, 1079, 1920, 0));

    // A fraction of the desktop yields the whole desktop: the fractions are
    // the daemon's business.
    Layout(kLayoutB, 2, "", "Left half");
    m = OfDevice(1);
    EXPECT_EQ(m.desktop, Size(3839, 1079));
    EXPECT_EQ(m.segment, R(3839, 1079, 0, 0));

    // Points are taken against the whole desktop, 0..3839 by 0..1079; -1 and 3840 fall outside and
    // fail, and the far corner maps to 65535.
    EXPECT_EQ(FromScreen(2880, 540), std::make_tuple(1, 49164, 32797));
    EXPECT_EQ(FromScreen(-1, 0), std::make_tuple(0, 0, 0));
    EXPECT_EQ(FromScreen(3839, 1079), std::make_tuple(1, 65535, 65535));
    EXPECT_EQ(FromScreen(3840, 0), std::make_tuple(0, 0, 0));
}

TEST_F(MonitorTest, DetectedMonitorNamesStandForTheirMonitor)
{
    // Found exactly; any other case is no segment at all.
    Layout(kLayoutB, 2, "numberdetectedmonitors=0x00000002\n" + Detected(0, "DELL", 0)
                            + Detected(1, "Wall 24", 2), "Wall 24");
    // "Wall 24", linked to 2, gives the same segment as "Monitor 2".
    Metrics m = OfDevice(1);
    EXPECT_EQ(m.segment, R(1919, 1079, 1920, 0));
    const std::string one = "numberdetectedmonitors=0x00000001\n";
    Layout(kLayoutB, 2, one + Detected(0, "Wall 24", 0), "Wall 24");
    m = OfDevice(1);
    EXPECT_EQ(m.segment, R(1919, 1079, 0, 0));
    // Detected names match only in the same case: "wall 24" finds no entry, so both outputs stay
    // untouched.
    Layout(kLayoutB, 2, one + Detected(0, "Wall 24", 2), "wall 24");
    m = OfDevice(1);
    EXPECT_EQ(m.desktop, kUntouched);
    EXPECT_EQ(m.segment, kUntouched);
    // Segment-table names match whatever their case.
    Layout(kLayoutB, 2, "", "MONITOR 2");
    EXPECT_EQ(OfDevice(1).segment, R(1919, 1079, 1920, 0));
}

// A device mapped to no segment, or to one that cannot be read, reads as ""
// like a detected monitor whose name is missing or too long: they must not
// meet, or the device would get that monitor's rectangle.
TEST_F(MonitorTest, AnEmptySegmentMatchesNoDetectedMonitor)
{
    // 300 characters, longer than a detected name can be read.
    const std::string tooLong(300, 'w');
    const std::string linkedOnly = "detectedmonitor-0-linked=0x00000002\n";
    struct Case {
        const char* what;
        std::string detected;  // general-level lines after the count
        std::string segment;   // device 1's, none when empty
    };
    const Case cases[] = {
        {"no segment, a detected name missing", linkedOnly, ""},
        {"no segment, a detected name too long", Detected(0, tooLong, 2), ""},
        {"a segment too long, a detected name missing", linkedOnly, std::string(1100, 's')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Layout(kLayoutB, 2, "numberdetectedmonitors=0x00000001\n" + c.detected,
               c.segment.empty() ? nullptr : c.segment.c_str());
        const Metrics m = OfDevice(1);
        EXPECT_EQ(m.desktop, kUntouched);
        EXPECT_EQ(m.segment, kUntouched);
    }
    // An empty segment passed in directly stays empty rather than taking a monitor's name.
    char empty[16] = "";
    GetInternalSegment(empty, sizeof empty);
    EXPECT_STREQ(empty, "");
}

TEST_F(MonitorTest, DetectedMonitorScanIsBounded)
{
    char buffer[64];
    struct Case {
        unsigned count;
        int at;
        const char* expected;
    } cases[] = {
        {1000, 255, "Monitor 7"},  // the last entry the scan reads
        {1000, 256, "Wall"},       // past the bound
        {0xFFFFFFFF, 0, "Wall"},   // -1 as int: nothing scanned
        {0, 0, "Wall"},
        {3, 3, "Wall"},            // beyond the count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        char line[64];
        snprintf(line, sizeof line, "numberdetectedmonitors=0x%08X\n", c.count);
        // Each case writes one detected entry named "Wall", at index at, linked to 7.
        Layout(kLayoutB, 2, line + Detected(c.at, "Wall", 7));
        // The segment starts as "Wall" and becomes "Monitor 7" only if the scan reaches that
        // entry.
        snprintf(buffer, sizeof buffer, "Wall");
        GetInternalSegment(buffer, sizeof buffer);
        EXPECT_STREQ(buffer, c.expected);
    }
    // The rewrite never runs past the segment's buffer.
    Layout(kLayoutB, 2, "numberdetectedmonitors=0x00000001\n" + Detected(0, "W", 0x7FFFFFFF));
    // Linked 0x7FFFFFFF gives "Monitor 2147483647"; with a limit of 10, only nine characters and
    // the NUL fit, giving "Monitor 2", and byte 10 keeps its '#'.
    char small[12] = "W";
    memset(small + 2, '#', sizeof small - 2);
    GetInternalSegment(small, 10);
    EXPECT_STREQ(small, "Monitor 2");
    EXPECT_EQ(small[10], '#');
}

TEST_F(MonitorTest, ScreenPointsAgainstTheDesktopsSize)
{
    // A single group of four fields: the desktop alone.
    Layout("0:0:768:1024", 1);
    EXPECT_EQ(FromScreen(512, 384), std::make_tuple(1, 32767, 32767));
    EXPECT_EQ(FromScreen(2000, 10), std::make_tuple(0, 0, 0));
    // Empty fields are dropped here, kept by the per-monitor form.
    Layout("0::0:768:1024", 1);
    EXPECT_EQ(FromScreen(512, 384), std::make_tuple(1, 32767, 32767));
    // Keeping the empty field, group 0 reads 0, "", 0, 768, so left 0, top 0, bottom 0 and right
    // 768 make it 769 wide and 1 high.
    EXPECT_EQ(ForMonitor(0), std::make_pair(1, R(769, 1, 0, 0)));
}

TEST_F(MonitorTest, ScreenPointsMatchTheReferenceTable)
{
    const auto rows = Cases("screen");
    ASSERT_GT(rows.size(), 300u);
    std::string current;
    for (const auto& row : rows) {
        if (row[1] != current) {
            current = row[1];
            Layout(current, 2);
        }
        SCOPED_TRACE(row[1] + " at " + row[2] + "," + row[3]);
        EXPECT_EQ(FromScreen((int)Number(row[2]), (int)Number(row[3])),
                  std::make_tuple((int)Number(row[4]), (int)Number(row[5]), (int)Number(row[6])));
    }
}

TEST_F(MonitorTest, ShortOrMissingLayouts)
{
    // No layout at all.
    Layout("", 0, "", "Whole");
    EXPECT_EQ(ForMonitor(0), std::make_pair(1, kUntouched));
    EXPECT_EQ(FromScreen(1, 1), std::make_tuple(0, 0, 0));
    EXPECT_EQ(OfDevice(1).desktop, kUntouched);

    // Too short for the group asked for.
    Layout("0:0:767", 1, "", "Whole");
    EXPECT_EQ(ForMonitor(0), std::make_pair(0, kUntouched));
    EXPECT_EQ(FromScreen(5, 10), std::make_tuple(0, 0, 0));
    EXPECT_EQ(OfDevice(1).segment, kUntouched);
    Layout(kLayoutA, 1, "", "Monitor 2");
    EXPECT_EQ(OfDevice(1).segment, kUntouched);
    EXPECT_EQ(ForMonitor(1), std::make_pair(1, R(1024, 768, 0, 0)));
    Layout("0:0:767:1023:0:0:767", 2);
    EXPECT_EQ(ForMonitor(1), std::make_pair(0, kUntouched));

    // A desktop of no width or height converts nothing.
    Layout("5:0:767:5", 1);
    // Left and right are both 5, so the width is 0.
    EXPECT_EQ(FromScreen(5, 10), std::make_tuple(0, 0, 0));
    // Top and bottom are both 7, so the height is 0.
    Layout("0:7:7:100", 1);
    EXPECT_EQ(FromScreen(5, 7), std::make_tuple(0, 0, 0));

    // A segment on a monitor beyond group 15, and a device with no segment.
    Layout(kLayoutA, 20, "", "Monitor 16");
    EXPECT_EQ(OfDevice(1).desktop, kUntouched);
    Layout(kLayoutA, 1);
    EXPECT_EQ(OfDevice(1).desktop, kUntouched);
    EXPECT_EQ(OfDevice(2).desktop, kUntouched);
}

TEST_F(MonitorTest, FieldsReadAsClampedDecimalNumbers)
{
    // Fields beyond int clamp to INT_MIN and INT_MAX, and the width, right - left + 1, clamps to
    // INT_MAX.
    Layout("-99999999999:0:767:99999999999", 0);
    EXPECT_EQ(ForMonitor(0), std::make_pair(1, R(INT_MAX, 768, INT_MIN, 0)));
    // Leading blanks and a sign, stopping at the first other character.
    Layout(" 10:+20:300px:-5", 0);
    // The fields read as 10, 20, 300 and -5, so the width is -5 - 10 + 1 = -14 and the height 300
    // - 20 + 1 = 281.
    EXPECT_EQ(ForMonitor(0), std::make_pair(1, R(-14, 281, 10, 20)));
    Layout("-2147483648:-2147483648:2147483647:2147483647", 0, "", "Whole");
    const Metrics m = OfDevice(1);
    EXPECT_EQ(m.desktop, Size(INT_MAX, INT_MAX));
    EXPECT_EQ(std::get<0>(FromScreen(INT_MAX, INT_MIN)), 1);
    // A product beyond int is clamped before it is truncated.
    Layout("0:0:1:1:0:0:1:2147483647:-2147483648:0:1:1", 0);
    EXPECT_EQ(FromScreen(INT_MAX, 1), std::make_tuple(1, INT_MAX, 65535));
    EXPECT_EQ(FromScreen(INT_MIN, 0), std::make_tuple(1, INT_MIN, 0));
}

TEST_F(MonitorTest, NullOutputsWriteNothing)
{
    Layout(kLayoutA, 1, "", "Whole");
    int a = kSentinel, b = kSentinel, c = kSentinel;
    // A null output makes the call fail and write nothing, not even to the outputs that were
    // given.
    EXPECT_EQ(HxApiGetMonitorMetricsForMonitor(0, &a, &b, &c, nullptr), 0);
    EXPECT_EQ(HxApiVEXOCoordinateFromScreen(1, 1, &a, nullptr), 0);
    // With some outputs null, HxApiGetMonitorMetrics writes none of the others either.
    HxApiGetMonitorMetrics(1, &a, &b, &c, nullptr, nullptr, nullptr);
    EXPECT_EQ(std::make_tuple(a, b, c), std::make_tuple(kSentinel, kSentinel, kSentinel));
}
