// Calibration styles in a device's settings: what storing, reading, listing,
// finding, activating and removing styles record as pending changes and
// read back, the axis-swap detection with the stand-in daemon answering the
// device's maximum X and Y, and what an apply sends for a style.
#include "vexoip/Hxapi.h"
#include "vexoip/Hxapi_internal.h"
#include "vexoip/Hxapi_toolbars.h"
#include "vexoip/IOCtl.h"
#include "daemon_fixture.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

using vexosim::RequestLogEntry;

namespace {

// Request codes the swap tests expect the library to send, in this order, when it asks device 1
// for its maximum X and then its maximum Y; queued replies are keyed by them too.
constexpr uint32_t kCodeMaxX = 0x1B24C0;
constexpr uint32_t kCodeMaxY = 0x1B24C4;

// Formats a value as the settings file writes a DWORD: eight upper-case hex digits after 0x. For
// example, 6553 gives 0x00001999, and a negative int32_t such as -5 passes through uint32_t as
// 0xFFFFFFFB.
std::string Dw(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

const std::string kD1 = "vexo\\parameters\\1";
// Section of device 1's style k. Style numbers start at zero, so S1(2) is the third style.
std::string S1(int k) { return kD1 + "\\Calibration Styles\\" + std::to_string(k); }

// Device 1 is valid, 2 removed, 3 has no controller type.
const std::string kDevices =
    "[vexo\\parameters\\2]\nController Type=serial\nLogically Deleted=0x00000001\n"
    "Number Of Calibration Styles=0x00000001\n";

// A style as the settings file holds it. `background` is the stored value
// (the record's XOR 1); none when omitted.
struct Stored {
    std::string name;
    // Written as Calibration Points unless pointsText overrides it; Named sizes xy to twice this.
    int32_t pointCount = 0;
    // Written as Calibration Start Pct; the setter tests show values outside 0..100 being refused.
    int32_t startPct = 0;
    std::vector<int32_t> xy;    // CalX0 CalY0 CalX1 ...
    std::vector<uint32_t> ref;  // RefX0 RefY0 RefX1 ...
    // False leaves the Calibration Background line out entirely, which reads back as -2.
    bool hasBackground = true;
    // The default 1 reads as a record background of 0, and 0xFFFFFFFE marks a style that is not
    // there.
    uint32_t background = 1;
    // Lets a test write a count the record cannot hold, such as 26 or 0xFFFFFFFF, without also
    // writing that many points.
    std::string pointsText;     // "Calibration Points" as written, when not the count
};

// Builds one section in key order, with Rotation fixed at 2 and Timeout at 7, which the reading
// tests check. Coordinate pairs are numbered by i / 2, so xy {11,12,13,14} gives CalX0=11,
// CalY0=12, CalX1=13, CalY1=14.
std::string Lines(const std::string& section, const Stored& s)
{
    std::string text = "[" + section + "]\n";
    if (s.hasBackground)
        text += "Calibration Background=" + Dw(s.background) + "\n";
    text += "Calibration Points=" + (s.pointsText.empty() ? Dw(s.pointCount) : s.pointsText) + "\n";
    text += "Calibration Rotation=0x00000002\nCalibration Start Pct=" + Dw(s.startPct) + "\n";
    text += "Calibration Style=" + s.name + "\nCalibration Timeout=0x00000007\n";
    for (size_t i = 0; i < s.xy.size(); ++i)
        text += std::string(i % 2 ? "CalY" : "CalX") + std::to_string(i / 2) + "=" + Dw(s.xy[i]) + "\n";
    for (size_t i = 0; i < s.ref.size(); ++i)
        text += std::string(i % 2 ? "RefY" : "RefX") + std::to_string(i / 2) + "=" + Dw(s.ref[i]) + "\n";
    return text;
}

// Device 1 with these styles, its count and the rest of its settings.
std::string Device1(const std::vector<Stored>& styles, const std::string& extra = "",
                    long long count = -1)
{
    std::string text = "[vexo\\parameters\\1]\nController Type=serial\n";
    // A count of -1 means the number of styles given. Any other count, even one above the bound or
    // 0xFFFFFFFF, is written as given so tests can store a damaged count.
    text += "Number Of Calibration Styles=" + Dw(count < 0 ? (uint32_t)styles.size() : (uint32_t)count) + "\n";
    text += extra;
    for (size_t k = 0; k < styles.size(); ++k)
        text += Lines(S1((int)k), styles[k]);
    return text;
}

// A style with default settings and pointCount points. The resize pads missing coordinates with
// zeros or drops extra ones, so Named("Zero", 2) has four zero coordinates.
Stored Named(const std::string& name, int32_t pointCount = 0, std::vector<int32_t> xy = {})
{
    Stored s;
    s.name = name;
    s.pointCount = pointCount;
    s.xy = xy;
    s.xy.resize(2 * pointCount);
    return s;
}

// A record as a caller passes it to the setter. Zeroing every byte first keeps the name
// NUL-terminated after strncpy. All 25 points are filled (point i is 10i+1, 10i+2) though only
// pointCount are expected, which shows the setter stops at the count. Rotation 3 and timeout 9
// differ from the stored 2 and 7, so a written value can be told from a kept one.
_CalStyle Record(const char* name, int32_t pointCount, int32_t startPct)
{
    _CalStyle style;
    memset(&style, 0, sizeof style);
    strncpy(style.name, name, sizeof style.name - 1);
    style.background = 0;
    style.pointCount = pointCount;
    style.rotation = 3;
    style.startPct = startPct;
    style.timeout = 9;
    for (int i = 0; i < 25; ++i)
        style.points[i] = _CalPoint{10 * i + 1, 10 * i + 2};
    return style;
}

// One pending change: path, name, and the DWORD or string it records.
struct Change {
    std::string path, name;
    uint32_t dw;
    const char* text;  // non-null for a string change
};

// Expected pending changes for storing s at path, in the order the setter records them: the six
// fixed values, then CalX/CalY for each of pointCount points, then the reference values the caller
// gives. The background is recorded XOR 1, so a record's 0 is stored as 1.
std::vector<Change> StyleChanges(const std::string& path, const _CalStyle& s,
                                 const std::vector<uint32_t>& refs)
{
    std::vector<Change> out = {
        {path, "Calibration Background", uint32_t(s.background ^ 1), nullptr},
        {path, "Calibration Points", uint32_t(s.pointCount), nullptr},
        {path, "Calibration Rotation", uint32_t(s.rotation), nullptr},
        {path, "Calibration Start Pct", uint32_t(s.startPct), nullptr},
        {path, "Calibration Style", 0, s.name},
        {path, "Calibration Timeout", uint32_t(s.timeout), nullptr},
    };
    for (int i = 0; i < s.pointCount; ++i) {
        out.push_back({path, "CalX" + std::to_string(i), uint32_t(s.points[i].x), nullptr});
        out.push_back({path, "CalY" + std::to_string(i), uint32_t(s.points[i].y), nullptr});
    }
    // Refs alternate RefX and RefY per target. For 2 points at startPct 10 the tests pass 6553 (10
    // percent of 65535, rounded down) for target 0 and 58982 = 65535 - 6553 for target 1.
    for (size_t i = 0; i < refs.size(); ++i)
        out.push_back({path, std::string(i % 2 ? "RefY" : "RefX") + std::to_string(i / 2), refs[i], nullptr});
    return out;
}

class CalStylesTest : public DaemonTest {
protected:
    // DaemonTest::SetUp runs first, so the zero trace level set after it is the one the tests run
    // with.
    void SetUp() override
    {
        DaemonTest::SetUp();
        gTraceLevel = 0;
    }

    // Writes the whole settings file: device 2's removed section, then device 1's text. Devices 3
    // and 4 get no section.
    void Settings(const std::string& device1) { WriteSettings(kDevices + device1); }

    // Checks the pending list exactly: same count, and entry i matches expected[i] in path, name,
    // value type and value, so a missing change and one out of order both fail. ASSERT_EQ returns
    // early on a count mismatch, so Pending is never read past the end.
    static void ExpectPending(const std::vector<Change>& expected)
    {
        ASSERT_EQ(PendingCount(), (int)expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            const Change& c = expected[i];
            SCOPED_TRACE(c.path + " " + c.name);
            CStoreData* entry = Pending((int)i);
            EXPECT_STREQ(entry->path, c.path.c_str());
            EXPECT_STREQ(entry->name, c.name.c_str());
            if (c.text) {
                EXPECT_EQ(entry->valueType, (unsigned)HxValueString);
                EXPECT_STREQ(entry->sValue, c.text);
            } else {
                EXPECT_EQ(entry->valueType, (unsigned)HxValueDWORD);
                EXPECT_EQ(entry->dwValue, c.dw);
            }
        }
    }

    static uint32_t Dword(const std::string& path, const char* name)
    {
        // Reads through CStore, which returns a pending change over the file's value; the checks
        // made after a set rely on this. 0xDEAD comes back when the value is absent.
        return CStore::Get(HxMachineRoot, path.c_str(), name, 0xDEADu, 1);
    }
};

TEST_F(CalStylesTest, AppendingStoresTheStyleAfterTheLastAndCountsIt)
{
    Settings(Device1({Named("Standard"), Named("Wide")}));
    const _CalStyle style = Record("Third", 2, 10);
    // -1 appends: the count change comes first, then the style under the old count's number,
    // S1(2).
    ASSERT_EQ(HxApiSetCalibrationStyle(1, -1, &style), 1);
    std::vector<Change> expected = {{kD1, "Number Of Calibration Styles", 3, nullptr}};
    for (const Change& c : StyleChanges(S1(2), style, {6553, 6553, 58982, 58982}))
        expected.push_back(c);
    ExpectPending(expected);

    // Any other number is written where it says; the count stays, so style
    // 5 of a device with three is stored but not listed.
    CStore::ClearAndDestroy();
    // Clearing the pending changes puts the file's count of 2 back in force, so style 5 lies past
    // it and the name lookup finds nothing.
    ASSERT_EQ(HxApiSetCalibrationStyle(1, 5, &style), 1);
    ExpectPending(StyleChanges(S1(5), style, {6553, 6553, 58982, 58982}));
    EXPECT_EQ(HxApiGetCalibrationStyleByName(1, "Third"), -1);
}

TEST_F(CalStylesTest, StylesThatWouldReachTheDaemonMalformedAreRefusedWhole)
{
    const _CalStyle good = Record("Good", 1, 0);
    // 26 points is one more than the 25 a record holds.
    _CalStyle tooMany = Record("Many", 26, 0), negative = Record("Neg", -1, 0);
    // Targets off the screen: RefX0 would be 66190 at 101 percent.
    _CalStyle wide = Record("Wide", 4, 101), below = Record("Below", 4, -10),
              lowest = Record("Lowest", 4, INT_MIN), highest = Record("Highest", 4, INT_MAX);
    struct Case {
        const char* name;
        uint8_t device;
        int32_t k;
        const _CalStyle* style;
        // Count written to the file for the case: 2 unless the case is about the count itself.
        uint32_t storedCount;
    };
    const Case cases[] = {
        {"26 points", 1, 0, &tooMany, 2},
        {"-1 points", 1, -1, &negative, 2},
        {"startPct 101", 1, 0, &wide, 2},
        {"startPct 101, appended", 1, -1, &wide, 2},
        {"startPct -10", 1, 0, &below, 2},
        {"startPct INT_MIN", 1, 0, &lowest, 2},
        {"startPct INT_MAX", 1, 0, &highest, 2},
        {"no record", 1, 0, nullptr, 2},
        {"k below -1", 1, -2, &good, 2},
        {"k INT_MIN", 1, INT_MIN, &good, 2},
        {"general level", 0, 0, &good, 2},
        {"append to a negative count", 1, -1, &good, 0xFFFFFFFF},
        {"append to the largest count", 1, -1, &good, 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from its own file and an empty pending list, so a refusal must leave no
        // partial style recorded.
        Settings(Device1({}, "", c.storedCount));
        CStore::ClearAndDestroy();
        EXPECT_EQ(HxApiSetCalibrationStyle(c.device, c.k, c.style), 0);
        EXPECT_EQ(PendingCount(), 0);
    }
    // One below the bound still takes an append, which writes the count up to
    // kMaxCalibrationStyles.
    Settings(Device1({}, "", kMaxCalibrationStyles - 1));
    EXPECT_EQ(HxApiSetCalibrationStyle(1, -1, &good), 1);
    EXPECT_EQ(Dword(kD1, "Number Of Calibration Styles"), (uint32_t)kMaxCalibrationStyles);

    // The edges: every target of 25 points on the screen.
    for (int32_t startPct : {0, 100}) {
        SCOPED_TRACE(startPct);
        CStore::ClearAndDestroy();
        const _CalStyle edge = Record("Edge", 25, startPct);
        ASSERT_EQ(HxApiSetCalibrationStyle(1, 0, &edge), 1);
        for (int i = 0; i < 25; ++i) {
            EXPECT_LE(Dword(S1(0), ("RefX" + std::to_string(i)).c_str()), 0xFFFFu);
            EXPECT_LE(Dword(S1(0), ("RefY" + std::to_string(i)).c_str()), 0xFFFFu);
        }
    }
}

TEST_F(CalStylesTest, ReadingAStyleTakesWhatIsStoredAndKeepsTheRest)
{
    Stored stored = Named("Standard", 2, {11, 12, 13, 14});
    stored.background = 1;
    stored.startPct = 10;
    // A 40-character name with no background line.
    Stored missing = Named(std::string(40, 'L'));
    missing.hasBackground = false;
    Stored absent = Named("Absent");
    absent.background = 0xFFFFFFFE;
    Stored many = Named("Many"), huge = Named("Huge");
    // Counts written as text, so these styles have no points stored: 26 is above the record's 25,
    // and 0xFFFFFFFF far above it.
    many.pointsText = Dw(26);
    huge.pointsText = Dw(0xFFFFFFFF);
    Settings(Device1({stored, missing, absent, many, huge}));

    // Filled with 0x5A so any byte the reader leaves alone can be told from one it wrote.
    _CalStyle canary;
    memset(&canary, 0x5A, sizeof canary);
    _CalStyle style = canary;
    ASSERT_TRUE(HxApiGetCalibrationStyle(1, 0, &style));
    EXPECT_STREQ(style.name, "Standard");
    // The name field is 32 bytes. "Standard" fills bytes 0..7 with its NUL at 8, and bytes 9..31
    // must be zero too.
    EXPECT_EQ(memcmp(style.name + 9, std::string(23, '\0').data(), 23), 0) << "NUL-filled";
    EXPECT_EQ(style.background, 0) << "stored as 1";
    EXPECT_EQ(style.pointCount, 2);
    EXPECT_EQ(style.rotation, 2);
    EXPECT_EQ(style.startPct, 10);
    EXPECT_EQ(style.timeout, 7);
    EXPECT_EQ(style.points[1].y, 14);
    // Only pointCount points are written; points 2..24 keep the canary bytes.
    EXPECT_EQ(memcmp(&style.points[2], &canary.points[2], 23 * sizeof(_CalPoint)), 0);

    // No stored background reads as -2; a long name is cut to 31.
    style = canary;
    ASSERT_TRUE(HxApiGetCalibrationStyle(1, 1, &style));
    EXPECT_EQ(style.background, -2);
    EXPECT_EQ(std::string(style.name), std::string(31, 'L'));

    // A stored -2 marks a style that is not there: only the background is
    // written.
    style = canary;
    // 0xFFFFFFFE is -2 stored, and XOR 1 gives the -1 reported. Skipping 36 bytes (the 32-byte
    // name and the 4-byte background) checks that everything from pointCount on is untouched.
    EXPECT_FALSE(HxApiGetCalibrationStyle(1, 2, &style));
    EXPECT_EQ(style.background, -1);
    EXPECT_EQ(memcmp(&style.pointCount, &canary.pointCount, sizeof style - 36), 0);

    // Counts the record cannot hold, numbers outside the styles, devices
    // that are not valid: nothing is written.
    const std::pair<uint8_t, int32_t> refused[] = {{1, 3}, {1, 4}, {1, 5}, {1, -1}, {2, 0}, {3, 0}};
    for (auto [device, k] : refused) {
        SCOPED_TRACE("device " + std::to_string(device) + " style " + std::to_string(k));
        style = canary;
        EXPECT_FALSE(HxApiGetCalibrationStyle(device, k, &style));
        EXPECT_EQ(memcmp(&style, &canary, sizeof style), 0);
    }
    EXPECT_FALSE(HxApiGetCalibrationStyle(1, 0, nullptr));
}

TEST_F(CalStylesTest, TheActiveCalibrationReadsLikeAStyleWithoutANumber)
{
    Stored active = Named("Active", 1, {-5, 6});
    // Drops the header line of Lines, so the style's keys land in device 1's own section, where
    // the active calibration lives; with no styles, the count there is 0.
    Settings(Device1({}) + Lines(kD1, active).substr(Lines(kD1, active).find('\n') + 1));
    _CalStyle style;
    memset(&style, 0x5A, sizeof style);
    ASSERT_TRUE(HxApiGetCalibrationAsStyle(1, &style));
    EXPECT_STREQ(style.name, "Active");
    EXPECT_EQ(style.points[0].x, -5);
    // The stored background defaults to 1, which reads back as 0.
    EXPECT_EQ(style.background, 0);
    EXPECT_FALSE(HxApiGetCalibrationAsStyle(2, &style));

    Stored many = Named("Many");
    // 0x80000000 points is far above what a record holds, so the read fails.
    many.pointsText = Dw(0x80000000);
    Settings(Device1({}) + Lines(kD1, many).substr(Lines(kD1, many).find('\n') + 1));
    EXPECT_FALSE(HxApiGetCalibrationAsStyle(1, &style));
}

TEST_F(CalStylesTest, NamesAreListedFoundAndMatchedIgnoringCase)
{
    Settings(Device1({Named("Standard"), Named("Wide")}));
    char buffer[32];
    memset(buffer, '#', sizeof buffer);
    // "Standard;Wide" is 13 characters plus a NUL. A length of 13 is refused with the buffer
    // untouched, and 14 is the least that succeeds.
    EXPECT_FALSE(HxApiGetCalibrationStyleNames(1, buffer, 13));
    EXPECT_EQ(buffer[0], '#');
    ASSERT_TRUE(HxApiGetCalibrationStyleNames(1, buffer, 14));
    EXPECT_STREQ(buffer, "Standard;Wide");
    EXPECT_FALSE(HxApiGetCalibrationStyleNames(1, nullptr, 14));
    EXPECT_FALSE(HxApiGetCalibrationStyleNames(1, buffer, -1));

    // The lookup ignores letter case but wants the whole name, so a prefix such as "Wid" finds
    // nothing.
    EXPECT_EQ(HxApiGetCalibrationStyleByName(1, "standard"), 0);
    EXPECT_EQ(HxApiGetCalibrationStyleByName(1, "WIDE"), 1);
    EXPECT_EQ(HxApiGetCalibrationStyleByName(1, "Wid"), -1);
    EXPECT_EQ(HxApiGetCalibrationStyleByName(1, nullptr), -1);

    // No styles: the empty list fits any positive length.
    EXPECT_TRUE(HxApiGetCalibrationStyleNames(4, buffer, 1));
    EXPECT_STREQ(buffer, "");
    EXPECT_FALSE(HxApiGetCalibrationStyleNames(4, buffer, 0));
    EXPECT_EQ(HxApiGetCalibrationStyleByName(4, "Standard"), -1);
}

// A list longer than a String can hold must not pass for one that fits:
// the most styles a device keeps, each with the longest name a record
// carries, make one character more than a String's 32,766.
TEST_F(CalStylesTest, AListLongerThanAStringHoldsIsRefusedNotCut)
{
    std::vector<Stored> styles;
    // Each name is 31 characters, with a last digit that varies over ten values. The list is 31
    // characters per name plus a ';' between names: kMaxCalibrationStyles * 32 - 1 in all.
    for (int k = 0; k < kMaxCalibrationStyles; ++k)
        styles.push_back(Named(std::string(30, 'a') + std::to_string(k % 10)));
    Settings(Device1(styles));
    std::vector<char> buffer(40000, '#');
    // A length of 32767 is refused without writing even the first byte, rather than a cut list
    // being returned.
    EXPECT_FALSE(HxApiGetCalibrationStyleNames(1, buffer.data(), 32767));
    EXPECT_EQ(buffer[0], '#');
    ASSERT_TRUE(HxApiGetCalibrationStyleNames(1, buffer.data(), (int32_t)buffer.size()));
    EXPECT_EQ(strlen(buffer.data()), kMaxCalibrationStyles * 32u - 1);
    EXPECT_GT(strlen(buffer.data()), (size_t)String::MaxLength);
}

TEST_F(CalStylesTest, RemovingRewritesTheOthersInOrderAndHidesTheRest)
{
    Settings(Device1({Named("Standard", 1, {1, 2}), Named("Wide", 1, {3, 4}), Named("Tall", 1, {5, 6})}));
    // Letter case counts here: nothing goes, every style stays where it was.
    EXPECT_EQ(HxApiRemoveCalibrationStyle(1, "standard"), 1);
    EXPECT_EQ(Dword(kD1, "Number Of Calibration Styles"), 3u);
    EXPECT_EQ(Dword(S1(0), "CalX0"), 1u);
    // The match failed on letter case, yet the call still returns 1; no pending change may rename
    // a style.
    for (int i = 0; i < PendingCount(); ++i)
        EXPECT_STRNE(Pending(i)->name, "Calibration Style") << "a name was rewritten";

    CStore::ClearAndDestroy();
    // Removing style 0 moves old style 1 to number 0 and old style 2 to number 1. So CalX0 under
    // S1(0) is now Wide's 3, and CalY0 under S1(1) is Tall's 6.
    EXPECT_EQ(HxApiRemoveCalibrationStyle(1, "Standard"), 1);
    EXPECT_EQ(Dword(kD1, "Number Of Calibration Styles"), 2u);
    char names[64];
    ASSERT_TRUE(HxApiGetCalibrationStyleNames(1, names, sizeof names));
    EXPECT_STREQ(names, "Wide;Tall");
    EXPECT_EQ(Dword(S1(0), "CalX0"), 3u);
    EXPECT_EQ(Dword(S1(1), "CalY0"), 6u);
    // The old third style stays below the count.
    EXPECT_EQ(CStore::Get(HxMachineRoot, S1(2).c_str(), "Calibration Style", "", 1), String("Tall"));
    for (int i = 0; i < PendingCount(); ++i)
        EXPECT_STRNE(Pending(i)->path, S1(2).c_str());

    // Every style matching the name goes: both A's are removed, the count drops from 3 to 1, and X
    // moves to number 0.
    Settings(Device1({Named("A"), Named("X"), Named("A")}));
    CStore::ClearAndDestroy();
    EXPECT_EQ(HxApiRemoveCalibrationStyle(1, "A"), 1);
    EXPECT_EQ(Dword(kD1, "Number Of Calibration Styles"), 1u);
    EXPECT_EQ(HxApiGetCalibrationStyleByName(1, "x"), 0);
}

TEST_F(CalStylesTest, RemovingWritesNothingWhenAStyleCannotBeRead)
{
    Stored absent = Named("Gone");
    // A stored background of -2 marks a style that is not there.
    absent.background = 0xFFFFFFFE;
    Stored many = Named("Many");
    // 30 points cannot be read into a record.
    many.pointsText = Dw(30);
    // Read whole, but stored again it would be refused: its targets lie off
    // the screen.
    Stored offScreen = Named("Off screen", 1, {1, 2});
    offScreen.startPct = 101;
    // Each bad style sits between A and B, so removing A must move it down to number 0. The
    // refusal then leaves no pending change at all, not a half-moved list.
    for (const Stored& bad : {absent, many, offScreen}) {
        SCOPED_TRACE(bad.name);
        Settings(Device1({Named("A"), bad, Named("B")}));
        CStore::ClearAndDestroy();
        EXPECT_EQ(HxApiRemoveCalibrationStyle(1, "A"), 0);
        EXPECT_EQ(PendingCount(), 0);
    }
    // Only device 2's removed section remains, so device 1 now has no styles.
    Settings(kDevices);
    EXPECT_EQ(HxApiRemoveCalibrationStyle(2, "A"), 0) << "a removed device";
    EXPECT_EQ(HxApiRemoveCalibrationStyle(1, nullptr), 0);
    // Device 0 is refused here, as the setter refused it.
    EXPECT_EQ(HxApiRemoveCalibrationStyle(0, "A"), 0);
    EXPECT_EQ(PendingCount(), 0);
}

// A kept style is rewritten with its stored name, not the record's copy cut
// to 31 characters, so it is still found by its whole name. One the
// setters would refuse cannot be carried: nothing is written then.
TEST_F(CalStylesTest, RemovingKeepsTheOtherStylesStoredNamesWhole)
{
    const std::string longName = "Wide screen, four targets, long time-out";
    // The 40-character name is longer than the record's 31.
    Settings(Device1({Named("A"), Named(longName, 1, {3, 4})}));
    ASSERT_EQ(HxApiRemoveCalibrationStyle(1, "A"), 1);
    EXPECT_EQ(HxApiGetCalibrationStyleByName(1, longName.c_str()), 0);
    EXPECT_EQ(std::string((const char*)CStore::Get(HxMachineRoot, S1(0).c_str(), "Calibration Style", "", 1)),
              longName);
    EXPECT_EQ(Dword(S1(0), "CalY0"), 4u);

    const std::string unwritable(5000, 'n');
    // A 5000-character name can be read, cut to 31 in the record, but cannot be stored again, so
    // moving it down to number 0 is refused.
    Settings(Device1({Named("A"), Named(unwritable)}));
    CStore::ClearAndDestroy();
    EXPECT_EQ(HxApiRemoveCalibrationStyle(1, "A"), 0);
    EXPECT_EQ(PendingCount(), 0);
    // The style that goes is not carried, whatever its name.
    EXPECT_EQ(HxApiRemoveCalibrationStyle(1, unwritable.substr(0, 31).c_str()), 1);
    EXPECT_EQ(Dword(kD1, "Number Of Calibration Styles"), 1u);
}

// A name longer than a String can carry fails every read of it: it is
// neither an empty name nor one cut to 31 characters.
TEST_F(CalStylesTest, ANameTooLongForAStringFailsEveryReadOfIt)
{
    const std::string huge(40000, 'n');
    // The huge name is stored for style 1 and also as device 1's own Calibration Style, so both
    // the style read and the active read meet it.
    Settings(Device1({Named("A"), Named(huge)},
                     "Calibration Background=0x00000001\nCalibration Style=" + huge + "\n"));
    _CalStyle canary;
    memset(&canary, 0x5A, sizeof canary);
    _CalStyle style = canary;
    EXPECT_FALSE(HxApiGetCalibrationStyle(1, 1, &style));
    EXPECT_FALSE(HxApiGetCalibrationAsStyle(1, &style));
    EXPECT_EQ(memcmp(&style, &canary, sizeof style), 0) << "nothing is written";
    // Style 0 is unaffected; only reads that touch the huge name fail.
    EXPECT_TRUE(HxApiGetCalibrationStyle(1, 0, &style));

    // The lookup passes over style 1 rather than failing: "" finds nothing, while "a" still finds
    // style 0, case ignored.
    EXPECT_EQ(HxApiGetCalibrationStyleByName(1, ""), -1);
    EXPECT_EQ(HxApiGetCalibrationStyleByName(1, "a"), 0);
    char names[64];
    memset(names, '#', sizeof names);
    // Listing needs every name, so one unreadable name fails the whole list and leaves the buffer
    // untouched.
    EXPECT_FALSE(HxApiGetCalibrationStyleNames(1, names, sizeof names));
    EXPECT_EQ(names[0], '#');
    EXPECT_EQ(HxApiRemoveCalibrationStyle(1, "A"), 0);
    EXPECT_EQ(PendingCount(), 0);
}

// More styles than a device's calibration program ever makes is a damaged
// count: nothing walks the phantom styles below it, and nothing is written.
// A style stored at a given number reads no count.
TEST_F(CalStylesTest, AStyleCountAboveTheBoundIsDamaged)
{
    struct Case {
        uint32_t count;
        bool usable;
    };
    // kMaxCalibrationStyles is the last usable count; one more, and far larger counts, are
    // damaged.
    const Case cases[] = {
        {(uint32_t)kMaxCalibrationStyles, true},
        {(uint32_t)kMaxCalibrationStyles + 1, false},
        {1000000, false},
        {0x7FFFFFFF, false},
    };
    const _CalStyle style = Record("New", 1, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        // One real style, A, sits at number 0 whatever count is written.
        Settings(Device1({Named("A", 1, {1, 2})}, "", c.count));
        CStore::ClearAndDestroy();
        _CalStyle read{};
        EXPECT_EQ(HxApiGetCalibrationStyle(1, 0, &read), c.usable);
        EXPECT_EQ(HxApiGetCalibrationStyleByName(1, "A"), c.usable ? 0 : -1);
        std::vector<char> names(4096, '#');
        EXPECT_EQ(HxApiGetCalibrationStyleNames(1, names.data(), (int32_t)names.size()), c.usable);
        if (!c.usable)
            EXPECT_EQ(names[0], '#');
        // Activation looks the name up, so it fails with the same damaged counts.
        EXPECT_EQ(HxApiActivateCalibrationStyle(1, "A", 1), c.usable);
        CStore::ClearAndDestroy();
        // The append fails in every case: at the bound there is no room, and above it the count is
        // damaged.
        EXPECT_EQ(HxApiSetCalibrationStyle(1, -1, &style), 0) << "no room to append";
        EXPECT_EQ(PendingCount(), 0);
        EXPECT_EQ(HxApiRemoveCalibrationStyle(1, "A"), c.usable ? 1 : 0);
        if (!c.usable)
            EXPECT_EQ(PendingCount(), 0);

        CStore::ClearAndDestroy();
        // Storing at a given number needs no count, so it succeeds, and the count read back is the
        // file's, unchanged.
        EXPECT_EQ(HxApiSetCalibrationStyle(1, 0, &style), 1);
        EXPECT_EQ(Dword(kD1, "Number Of Calibration Styles"), c.count);
    }
}

TEST_F(CalStylesTest, ActivatingCopiesTheStyleIntoTheActiveCalibration)
{
    // Named pads both points with zero coordinates, so every CalX and CalY of Zero is 0.
    Stored zero = Named("Zero", 2);
    zero.ref = {100, 200, 300, 400};
    Stored marked = Named("Marked", 2, {0, 0, 0, 8});
    marked.ref = {1, 2, 3, 4};
    // The active calibration has more points than the styles.
    Settings(Device1({zero, marked}, "CalX2=0x00000063\nSuppress Autocal=0x00000005\n"));

    // The lookup ignores case, so "zero" finds Zero.
    ASSERT_TRUE(HxApiActivateCalibrationStyle(1, "zero", 1));
    // Unlike storing a style, activation writes each point's CalX, CalY, RefX and RefY together.
    // It ends with Suppress Autocal set to the flag, since every point of Zero is 0.
    std::vector<Change> expected = {
        {kD1, "Calibration Background", 1, nullptr}, {kD1, "Calibration Points", 2, nullptr},
        {kD1, "Calibration Rotation", 2, nullptr},   {kD1, "Calibration Start Pct", 0, nullptr},
        {kD1, "Calibration Style", 0, "Zero"},       {kD1, "Calibration Timeout", 7, nullptr},
        {kD1, "CalX0", 0, nullptr},   {kD1, "CalY0", 0, nullptr},
        {kD1, "RefX0", 100, nullptr}, {kD1, "RefY0", 200, nullptr},
        {kD1, "CalX1", 0, nullptr},   {kD1, "CalY1", 0, nullptr},
        {kD1, "RefX1", 300, nullptr}, {kD1, "RefY1", 400, nullptr},
        {kD1, "Suppress Autocal", 1, nullptr},
    };
    ExpectPending(expected);
    // Points past the style's count are left as they were, not cleared.
    EXPECT_EQ(Dword(kD1, "CalX2"), 0x63u);

    // With the flag 0, Suppress Autocal is written as 0.
    ASSERT_TRUE(HxApiActivateCalibrationStyle(1, "Zero", 0));
    EXPECT_EQ(Dword(kD1, "Suppress Autocal"), 0u);

    CStore::ClearAndDestroy();
    ASSERT_TRUE(HxApiActivateCalibrationStyle(1, "Marked", 1));
    EXPECT_EQ(Dword(kD1, "Suppress Autocal"), 5u) << "a style with a point is left to the driver";
    EXPECT_EQ(Dword(kD1, "CalY1"), 8u);
    EXPECT_EQ(Dword(kD1, "RefY1"), 4u);

    CStore::ClearAndDestroy();
    // An unknown name, a null name and a removed device each fail before anything is recorded.
    EXPECT_FALSE(HxApiActivateCalibrationStyle(1, "Missing", 1));
    EXPECT_FALSE(HxApiActivateCalibrationStyle(1, nullptr, 1));
    EXPECT_FALSE(HxApiActivateCalibrationStyle(2, "Zero", 1));
    EXPECT_EQ(PendingCount(), 0);
}

// Setting the device's "Calibration Style" itself chooses the style.
TEST_F(CalStylesTest, SettingTheStyleNameWithoutASubKeyActivatesIt)
{
    Stored wide = Named("Wide", 1, {4, 5});
    Settings(Device1({wide}));
    // An empty or null sub-key with this exact value name activates the style, copying its point
    // and count into device 1's own section.
    EXPECT_EQ(HxApiSetSettingSZEx(1, "", "Calibration Style", "Wide"), 1);
    EXPECT_EQ(Dword(kD1, "CalY0"), 5u);
    EXPECT_EQ(Dword(kD1, "Calibration Points"), 1u);
    CStore::ClearAndDestroy();
    // An unknown style makes the whole set fail, recording no plain string either.
    EXPECT_EQ(HxApiSetSettingSZEx(1, nullptr, "Calibration Style", "Missing"), 0);
    EXPECT_EQ(PendingCount(), 0);

    // Another sub-key, or the name in other letter case, is a plain value.
    EXPECT_EQ(HxApiSetSettingSZEx(1, "Toolbars\\0", "Calibration Style", "Wide"), 1);
    EXPECT_EQ(HxApiSetSettingSZEx(1, "", "calibration style", "Tall"), 1);
    ExpectPending({{kD1 + "\\Toolbars\\0", "Calibration Style", 0, "Wide"},
                   {kD1, "calibration style", 0, "Tall"}});
}

TEST_F(CalStylesTest, AStoredStyleIsAppliedAsCategoryFiveWithItsNumber)
{
    // Three stored styles, so the appended one is number 3.
    Settings(Device1({Named("A"), Named("B"), Named("C")}));
    const _CalStyle style = Record("Fourth", 1, 0);
    ASSERT_EQ(HxApiSetCalibrationStyle(1, -1, &style), 1);
    // Apply sends the pending changes to the daemon and leaves none pending.
    ASSERT_EQ(HxApiApply(), 1);
    int styleRecords = 0;
    // The count goes as category 1 for unit 1; each value of the style goes as category 5 with
    // entryIndex 3, the style's number.
    for (const auto& batch : daemon.settingsBatches())
        for (const auto& change : batch.records) {
            SCOPED_TRACE(change.name);
            if (change.name == "Number Of Calibration Styles") {
                EXPECT_EQ(change.category, 1u);
                EXPECT_EQ(change.unit, 1u);
                continue;
            }
            ++styleRecords;
            EXPECT_EQ(change.category, 5u);
            EXPECT_EQ(change.unit, 1u);
            EXPECT_EQ(change.entryIndex, 3u);
        }
    // Six fixed values, plus CalX0/CalY0 for the one point, plus RefX0/RefY0 for its one target.
    EXPECT_EQ(styleRecords, 6 + 2 + 2);
    EXPECT_EQ(PendingCount(), 0);
}

// ---- axis swap --------------------------------------------------------------

// The active calibration of device 1: two targets on one row whose
// controller positions moved far more in y than in x.
std::string SwappedCalibration(const std::string& extra = "", int points = 2, uint32_t refY1 = 6553)
{
    // Point 0 is at (100, 100) and point 1 at (120, 3000): x moves by 20 and y by 2900 between two
    // targets with equal RefY (0x1999 is 6553), so the axes read as swapped. A refY1 other than
    // 6553 puts the targets on different rows; no RefX is written.
    std::string text = "[vexo\\parameters\\1]\nController Type=serial\n";
    text += "Calibration Background=0x00000001\nCalibration Points=" + Dw(points) + "\n";
    text += "CalX0=0x00000064\nCalY0=0x00000064\nCalX1=0x00000078\nCalY1=0x00000BB8\n";
    text += "RefY0=0x00001999\nRefY1=" + Dw(refY1) + "\nSwapXY=0x00000000\n";
    return text + extra;
}

TEST_F(CalStylesTest, SwappedAxesAreDetectedAndThePointsExchanged)
{
    Settings(SwappedCalibration());
    // Index of the last logged request, so only the requests this call makes are counted.
    const uint64_t before = LastIndex();
    ASSERT_EQ(HxApiAutoSetSwapXY(1), 1);
    // The swap is recorded and each point's x and y are exchanged: point 1 (120, 3000) becomes
    // (3000, 120).
    EXPECT_EQ(Dword(kD1, "SwapXY"), 1u);
    EXPECT_EQ(Dword(kD1, "CalX0"), 100u);
    EXPECT_EQ(Dword(kD1, "CalY0"), 100u);
    EXPECT_EQ(Dword(kD1, "CalX1"), 3000u);
    EXPECT_EQ(Dword(kD1, "CalY1"), 120u);
    // Both invert flags are written as 0.
    EXPECT_EQ(Dword(kD1, "InvertX"), 0u);
    EXPECT_EQ(Dword(kD1, "InvertY"), 0u);
    EXPECT_EQ(Dword(kD1, "RefY1"), 6553u) << "reference points stay";

    // The device's maximum X, then Y.
    const std::vector<RequestLogEntry> asked = RequestsAfter(before);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].code, kCodeMaxX);
    EXPECT_EQ(asked[1].code, kCodeMaxY);
    // Each request asks device 1, sends no input and expects a 4-byte answer.
    for (const auto& r : asked) {
        EXPECT_EQ(r.device, 1u);
        EXPECT_EQ(r.inLength, 0u);
        EXPECT_EQ(r.outLength, 4u);
    }
}

TEST_F(CalStylesTest, AnInvertedAxisIsMirroredAgainstTheDevicesMaximum)
{
    Settings(SwappedCalibration("InvertX=0x00000001\n"));
    // With InvertX and a maximum X of 4095, the old x is mirrored into the new y: 4095 - 100 =
    // 3995 and 4095 - 120 = 3975. InvertX is then cleared.
    daemon.queueReply(kCodeMaxX, 1, LE32({4095}));
    ASSERT_EQ(HxApiAutoSetSwapXY(1), 1);
    EXPECT_EQ(Dword(kD1, "CalY0"), 3995u);
    EXPECT_EQ(Dword(kD1, "CalY1"), 3975u);
    EXPECT_EQ(Dword(kD1, "CalX1"), 3000u);
    EXPECT_EQ(Dword(kD1, "InvertX"), 0u);

    Settings(SwappedCalibration("InvertY=0x00000001\n"));
    CStore::ClearAndDestroy();
    // With InvertY and a maximum Y of 2047, the old y is mirrored into the new x: 2047 - 100 =
    // 1947, and 2047 - 3000 = -953, stored as 0xFFFFFC47.
    daemon.queueReply(kCodeMaxY, 1, LE32({2047}));
    ASSERT_EQ(HxApiAutoSetSwapXY(1), 1);
    EXPECT_EQ(Dword(kD1, "CalX0"), 1947u);
    EXPECT_EQ(Dword(kD1, "CalX1"), 0xFFFFFC47u) << "2047 - 3000, unsigned";
    EXPECT_EQ(Dword(kD1, "CalY1"), 120u);

    // Without the maximum an inverted axis cannot be mirrored.
    Settings(SwappedCalibration("InvertY=0x00000001\n"));
    CStore::ClearAndDestroy();
    // The reply is queued with 0 where the others pass 1; no maximum is then had, the swap is
    // refused and nothing is pending.
    daemon.queueReply(kCodeMaxY, 0, LE32({2047}));
    EXPECT_EQ(HxApiAutoSetSwapXY(1), 0);
    EXPECT_EQ(PendingCount(), 0);
}

TEST_F(CalStylesTest, NoSwapIsReportedWithoutTwoTargetsOnARow)
{
    struct Case {
        const char* name;
        std::string settings;
    };
    // One point has no second target, and RefY 6554 puts the targets on different rows. CalX1 of
    // 0x10000 moves x by 65436, more than y's 2900. 26 points is above the record's count, and a
    // removed device is refused.
    const Case cases[] = {
        {"one point", SwappedCalibration("", 1)},
        {"no equal RefY", SwappedCalibration("", 2, 6554)},
        {"moved more in x", SwappedCalibration("CalX1=0x00010000\n")},
        {"26 points", SwappedCalibration("", 26)},
        {"removed device", SwappedCalibration("Logically Deleted=0x00000001\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings(c.settings);
        CStore::ClearAndDestroy();
        EXPECT_EQ(HxApiAutoSetSwapXY(1), 0);
        EXPECT_EQ(PendingCount(), 0);
    }
    // Coordinates far apart: the differences need more than 32 bits.
    Settings(SwappedCalibration("CalX0=0x80000000\nCalX1=0x7FFFFFFF\nCalY1=0x00000000\n"));
    EXPECT_EQ(HxApiAutoSetSwapXY(1), 0);
    // The same span in y makes y move more, and the swap is made.
    Settings(SwappedCalibration("CalY0=0x80000000\nCalY1=0x7FFFFFFF\n"));
    EXPECT_EQ(HxApiAutoSetSwapXY(1), 1);
}

TEST_F(CalStylesTest, WithTheLinkDownOnlyAnInversionStopsTheSwap)
{
    // With the driver closed no maximum can be asked for. An inverted axis then makes the swap
    // fail, while one without inversion needs no maximum and still swaps.
    CIOCtl::CloseDriver();
    Settings(SwappedCalibration("InvertX=0x00000001\n"));
    EXPECT_EQ(HxApiAutoSetSwapXY(1), 0);
    EXPECT_EQ(PendingCount(), 0);
    Settings(SwappedCalibration());
    EXPECT_EQ(HxApiAutoSetSwapXY(1), 1);
    EXPECT_EQ(Dword(kD1, "CalX1"), 3000u);
}

} // namespace
