// Device sub-key settings: the path below a device, the four accessors and
// their device checks, the records the daemon receives for each sub-key
// form, and the trace lines of these accessors and of the calibration
// styles at levels 0 and 1.
#include "vexoip/Hxapi.h"
#include "vexoip/Hxapi_internal.h"
#include "daemon_fixture.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Device 1 is valid, 2 removed, 3 has no controller type.
const char kDevices[] =
    "[vexo\\parameters]\nLevel=general\nCount=0x00000010\n"
    "[vexo\\parameters\\1]\nController Type=serial\n"
    "[vexo\\parameters\\1\\toolbars\\1]\nName=%s%n\nCount=0x00000021\n"
    "[vexo\\parameters\\2]\nController Type=serial\nLogically Deleted=0x00000001\n"
    "[vexo\\parameters\\2\\toolbars\\1]\nName=Removed\nCount=0x00000022\n"
    "[vexo\\parameters\\3\\toolbars\\1]\nCount=0x00000023\n";

// Fixture for the accessor tests: each test starts from kDevices as the settings file with tracing
// off, and teardown turns tracing off again so a level a test raised does not carry into the next
// test.
class SubKeySettingsTest : public SettingsFileTest {
protected:
    void SetUp() override
    {
        SettingsFileTest::SetUp();
        // Level 0 keeps the accessors silent; only EntryLinesAtLevelOneNoneAtLevelZero raises it,
        // and it compares stdout exactly.
        gTraceLevel = 0;
        WriteSettings(kDevices);
    }
    void TearDown() override
    {
        gTraceLevel = 0;
        SettingsFileTest::TearDown();
    }
};

// Runs without the settings fixture, since only the path text is checked. Device 0 drops any
// sub-key; an empty or null sub-key gives the device path with no trailing backslash; the sub-key
// keeps the letter case it was given; 255 is the highest unsigned char device.
TEST(KeyForDeviceEx, TheSubKeyFollowsTheDevicePathExceptAtTheGeneralLevel)
{
    struct Case {
        unsigned char device;
        const char* subKey;
        const char* path;
    };
    // The path doubles as the trace label, so a failing case names the path it expected.
    const Case cases[] = {
        {0, "Toolbars\\1", "vexo\\parameters"},
        {0, "", "vexo\\parameters"},
        {2, "", "vexo\\parameters\\2"},
        {2, nullptr, "vexo\\parameters\\2"},
        {2, "Toolbars\\1", "vexo\\parameters\\2\\Toolbars\\1"},
        {255, "a\\b\\c", "vexo\\parameters\\255\\a\\b\\c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_STREQ(KeyForDeviceEx(c.device, c.subKey), c.path);
    }
}

TEST_F(SubKeySettingsTest, AStringIsCopiedOnlyWhenItFitsWithItsTerminator)
{
    // A format-like text, which must come back verbatim, as the one under device 1's toolbar 1 in
    // kDevices.
    const std::string value = "%s%n";
    char buffer[16];
    // Filling with '#' and keeping a copy lets the memcmp below prove a refused read writes no
    // byte at all, not even a partial copy.
    memset(buffer, '#', sizeof buffer);
    char before[16];
    memcpy(before, buffer, sizeof buffer);
    // Size 4 holds the four characters but not the terminator, so the read fails with 0.
    EXPECT_EQ(HxApiGetSettingSZEx(1, "Toolbars\\1", "Name", buffer, (int32_t)value.size()), 0);
    EXPECT_EQ(memcmp(buffer, before, sizeof buffer), 0);
    // Size 5 fits "%s%n" and its terminator, so it succeeds with 1.
    ASSERT_EQ(HxApiGetSettingSZEx(1, "Toolbars\\1", "Name", buffer, (int32_t)value.size() + 1), 1);
    EXPECT_EQ(std::string(buffer), value);
    // buffer[5] is still '#': exactly the value's length plus one bytes are written.
    EXPECT_EQ(buffer[value.size() + 1], '#');

    // No device check; the general level drops the sub-key; a pending
    // change comes first.
    ASSERT_EQ(HxApiGetSettingSZEx(2, "TOOLBARS\\1", "name", buffer, sizeof buffer), 1);
    // Device 2 is logically deleted yet still read, and "TOOLBARS\\1" and "name" find the file's
    // "toolbars\\1" and "Name": sub-key and value names match whatever their letter case.
    EXPECT_STREQ(buffer, "Removed");
    // Device 0 reads "Level" from [vexo\parameters] although a sub-key was passed.
    ASSERT_EQ(HxApiGetSettingSZEx(0, "Toolbars\\1", "Level", buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "general");
    ASSERT_EQ(HxApiSetSettingSZEx(2, "Toolbars\\1", "Name", "Pending"), 1);
    // The read returns the queued "Pending" rather than the file's "Removed", without any apply.
    ASSERT_EQ(HxApiGetSettingSZEx(2, "Toolbars\\1", "Name", buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "Pending");

    // Snapshot of "Pending", so the three refused reads below are shown to leave the buffer
    // untouched.
    memcpy(before, buffer, sizeof buffer);
    // A negative size, a null name and a null buffer each fail with 0 on a valid device.
    EXPECT_EQ(HxApiGetSettingSZEx(1, "Toolbars\\1", "Name", buffer, -1), 0);
    EXPECT_EQ(HxApiGetSettingSZEx(1, "Toolbars\\1", nullptr, buffer, sizeof buffer), 0);
    EXPECT_EQ(HxApiGetSettingSZEx(1, "Toolbars\\1", "Name", nullptr, sizeof buffer), 0);
    EXPECT_EQ(memcmp(buffer, before, sizeof buffer), 0);
}

// The settings file holds lines of up to 65,534 characters, a String at
// most 32,766: a value longer than that fails to read, never reads as "".
TEST_F(SubKeySettingsTest, AValueTooLongForAStringFailsWhole)
{
    // 32,766 characters, the longest String, which must still read whole.
    const std::string longest(32766, 'a');
    WriteSettings(std::string(kDevices) + "[vexo\\parameters\\1\\toolbars\\0]\nActionData:0:0=" +
                  std::string(40000, 'h') + "\nLongest=" + longest + "\n");
    // A 65,536-byte buffer holds either value, so a failure can only come from the value's own
    // length.
    std::vector<char> buffer(65536, '#');
    // The 40,000-character value fails whole rather than being cut or read as an empty text.
    EXPECT_EQ(HxApiGetSettingSZEx(1, "Toolbars\\0", "ActionData:0:0", buffer.data(), (int32_t)buffer.size()), 0);
    EXPECT_EQ(buffer[0], '#') << "the buffer is untouched";
    ASSERT_EQ(HxApiGetSettingSZEx(1, "Toolbars\\0", "Longest", buffer.data(), (int32_t)buffer.size()), 1);
    EXPECT_EQ(std::string(buffer.data()), longest);
}

// Unlike the string accessors, both DWORD accessors check the device, but device 0 always passes.
TEST_F(SubKeySettingsTest, DwordsRefuseDevicesThatAreNotThereButNeverTheGeneralLevel)
{
    struct Case {
        uint8_t device;
        int result;
        uint32_t value;  // read, or 0xA5A5A5A5 when untouched
    };
    // Device 1 reads its toolbar's 0x21; 2 (removed), 3 (no controller type) and 4 (absent from
    // the file) are refused; 0 reads the general Count, 0x10.
    const Case cases[] = {
        {1, 1, 0x21},
        {2, 0, 0xA5A5A5A5},   // removed
        {3, 0, 0xA5A5A5A5},   // no controller type
        {0, 1, 0x10},         // the general level, the sub-key dropped
        {4, 0, 0xA5A5A5A5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.device));
        // The sentinel shows that a refused read leaves the output untouched.
        uint32_t value = 0xA5A5A5A5;
        EXPECT_EQ(HxApiGetSettingDWORDEx(c.device, "Toolbars\\1", "Count", &value), c.result);
        EXPECT_EQ(value, c.value);
        // The write uses the same device check: its result equals the read's in every case.
        EXPECT_EQ(HxApiSetSettingDWORDEx(c.device, "Toolbars\\1", "Written", 7), c.result);
    }
    // Only the writes for devices 1 and 0 were queued, in call order.
    ASSERT_EQ(PendingCount(), 2);
    EXPECT_STREQ(Pending(0)->path, "vexo\\parameters\\1\\Toolbars\\1");
    // The general-level write drops the sub-key, so "Written" lands in [vexo\parameters].
    EXPECT_STREQ(Pending(1)->path, "vexo\\parameters");
    EXPECT_EQ(Pending(1)->dwValue, 7u);

    // A null output pointer or a null name fails with 0 even on a valid device.
    EXPECT_EQ(HxApiGetSettingDWORDEx(1, "Toolbars\\1", "Count", nullptr), 0);
    EXPECT_EQ(HxApiGetSettingDWORDEx(1, "Toolbars\\1", nullptr, nullptr), 0);
}

// Each refused write returns 0 and queues nothing: "=" in a name, a line feed in the sub-key, a
// 4,096-character value, a null name or value, and a 1,024-character DWORD name.
TEST_F(SubKeySettingsTest, WritesTheStoreRefusesReportFailure)
{
    EXPECT_EQ(HxApiSetSettingSZEx(1, "Toolbars\\1", "a=b", "v"), 0);
    EXPECT_EQ(HxApiSetSettingSZEx(1, "Tool\nbars", "Name", "v"), 0);
    EXPECT_EQ(HxApiSetSettingSZEx(1, "Toolbars\\1", "Name", std::string(4096, 'v').c_str()), 0);
    EXPECT_EQ(HxApiSetSettingSZEx(1, "Toolbars\\1", nullptr, "v"), 0);
    EXPECT_EQ(HxApiSetSettingSZEx(1, "Toolbars\\1", "Name", nullptr), 0);
    EXPECT_EQ(HxApiSetSettingDWORDEx(1, "Toolbars\\1", std::string(1024, 'n').c_str(), 1), 0);
    EXPECT_EQ(HxApiSetSettingDWORDEx(1, "Toolbars\\1", nullptr, 1), 0);
    EXPECT_EQ(PendingCount(), 0);
    // A 1,023-character name is taken, one shorter than the 1,024 refused above, and it is the
    // only write queued.
    EXPECT_EQ(HxApiSetSettingSZEx(1, "Toolbars\\1", std::string(1023, 'n').c_str(), "v"), 1);
    EXPECT_EQ(PendingCount(), 1);
}

// The path is built whole or not at all: cut to what a String holds, two
// different sub-keys would name one setting.
TEST_F(SubKeySettingsTest, ASubKeyTooLongForThePathIsRefusedNeverCut)
{
    // The device part is 18 characters including its trailing backslash.
    const std::string device = "vexo\\parameters\\1\\";
    // 18 plus this length is exactly String::MaxLength, the longest path that can be built.
    const std::string fits((size_t)String::MaxLength - device.size(), 'k');
    // A section is planted at that exact path, so a read of it shows that the limit itself is
    // accepted.
    WriteSettings(std::string(kDevices) + "[" + device + fits + "]\nName=planted\nCount=0x00000007\n");
    char buffer[16];
    ASSERT_EQ(HxApiGetSettingSZEx(1, fits.c_str(), "Name", buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "planted");

    // One character past the limit, and a 40,000-character sub-key: all four accessors refuse,
    // leave their outputs untouched and queue nothing.
    for (const std::string& longer : {fits + "a", fits + std::string(40000 - fits.size(), 'b')}) {
        SCOPED_TRACE(longer.size());
        memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(HxApiGetSettingSZEx(1, longer.c_str(), "Name", buffer, sizeof buffer), 0);
        EXPECT_EQ(buffer[0], '#');
        uint32_t count = 0xA5A5A5A5;
        EXPECT_EQ(HxApiGetSettingDWORDEx(1, longer.c_str(), "Count", &count), 0);
        EXPECT_EQ(count, 0xA5A5A5A5);
        EXPECT_EQ(HxApiSetSettingSZEx(1, longer.c_str(), "Name", "v"), 0);
        EXPECT_EQ(HxApiSetSettingDWORDEx(1, longer.c_str(), "Count", 1), 0);
        EXPECT_EQ(PendingCount(), 0);
    }
    // The general level drops the sub-key, however long.
    EXPECT_EQ(HxApiGetSettingSZEx(0, (fits + "a").c_str(), "Level", buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "general");
}

// ---- What the daemon receives ----------------------------------------------

// A settings-change record names a sub-key only by its category and two
// numbers; a device whose controller type a misaddressed write would
// overwrite.
class SubKeyRecordsTest : public DaemonTest {
protected:
    // Only devices 1 and 3 are in the file; the path-based cases also address device 12, which the
    // file lacks, and still expect it to be taken.
    void SetUp() override
    {
        DaemonTest::SetUp();
        WriteSettings("[vexo\\parameters\\1]\nController Type=serial\n"
                      "[vexo\\parameters\\3]\nController Type=serial\n");
    }

    // Collects, in batch order, the records of every batch whose request index is greater than
    // after, the index LastIndex gave before the writes.
    std::vector<vexosim::SettingsChange> RecordsAfter(uint64_t after) const
    {
        std::vector<vexosim::SettingsChange> records;
        for (const auto& batch : daemon.settingsBatches())
            if (batch.requestIndex > after)
                records.insert(records.end(), batch.records.begin(), batch.records.end());
        return records;
    }

    // Category, unit and entry index are all a record carries to say which setting a change
    // belongs to.
    struct Addressed {
        uint32_t category, unit, entryIndex;
    };
    // After HxApiApply: exactly the records of `names`, in order, each
    // carrying `where` and no sub-key text; none when `where` is null.
    void ExpectRecords(uint64_t before, const std::vector<std::string>& names,
                       const Addressed* where) const
    {
        const std::vector<vexosim::SettingsChange> records = RecordsAfter(before);
        if (!where) {
            EXPECT_TRUE(records.empty());
            return;
        }
        // ASSERT stops the test before names is indexed past the records actually received.
        ASSERT_EQ(records.size(), names.size());
        for (size_t i = 0; i < records.size(); ++i) {
            SCOPED_TRACE(names[i]);
            EXPECT_EQ(records[i].name, names[i]);
            EXPECT_EQ(records[i].category, where->category);
            EXPECT_EQ(records[i].unit, where->unit);
            EXPECT_EQ(records[i].entryIndex, where->entryIndex);
            // The sub-key text is never sent; the three numbers alone address the setting.
            EXPECT_EQ(records[i].subKey, "");
        }
    }
};

// Category 1 is the device itself, 2 the general level, 5 calibration styles, 6 toolbars and 8
// macros. The entry index is plain decimal across the full uint32 range, and category names match
// in any letter case. A leading zero, a sign, a space, a missing or extra separator, a value past
// 4294967295, a deeper level, a forward slash or an unknown category is refused.
TEST_F(SubKeyRecordsTest, OnlySubKeysTheRecordAddressesAreTaken)
{
    struct Case {
        uint8_t device;
        std::string subKey;
        bool taken;
        Addressed where;
    };
    const Case cases[] = {
        {1, "", true, {1, 1, 0}},
        {1, "Toolbars\\0", true, {6, 1, 0}},
        {1, "TOOLBARS\\7", true, {6, 1, 7}},
        {1, "toolbars\\4294967295", true, {6, 1, 4294967295u}},
        {3, "Calibration Styles\\3", true, {5, 3, 3}},
        {1, "calibration STYLES\\0", true, {5, 1, 0}},
        {1, "Macros\\12", true, {8, 1, 12}},
        // The general level drops the sub-key, whatever it is.
        {0, "MyApp", true, {2, 0, 0}},
        // Each of these would reach the daemon as another setting: device 1
        // itself, toolbar 0 (three ways), style 0, toolbar 1, entry
        // 4294967295, the controller table, ...
        {1, "MyApp", false, {}},
        {1, "MyToolbars", false, {}},
        {1, "Toolbars\\0\\Deeper", false, {}},
        {1, "Toolbars\\4294967296", false, {}},
        {1, "Calibration Styles\\x", false, {}},
        {1, "Toolbars\\01", false, {}},
        {1, "Macros\\-1", false, {}},
        {1, "Controller\\TS001", false, {}},
        {1, "Toolbars\\+1", false, {}},
        {1, "Toolbars\\ 1", false, {}},
        {1, "Toolbars\\1 ", false, {}},
        {1, "Toolbars\\", false, {}},
        {1, "Toolbars", false, {}},
        {1, "\\Toolbars\\1", false, {}},
        {1, "Toolbars\\1\\", false, {}},
        {1, "Toolbars/1", false, {}},
        {1, "Macros\\99999999999999999999", false, {}},
        {1, "Toolbars\\1\\" + std::string(40000, 'k'), false, {}},
    };
    for (const Case& c : cases) {
        // The first 40 characters keep the trace of the 40,000-character case readable.
        SCOPED_TRACE(std::to_string(c.device) + " " + c.subKey.substr(0, 40));
        const uint64_t before = LastIndex();
        // The string and DWORD writes are taken or refused together; the bool taken compares as 1
        // or 0.
        EXPECT_EQ(HxApiSetSettingSZEx(c.device, c.subKey.c_str(), "Controller Type", "garbage"), c.taken);
        EXPECT_EQ(HxApiSetSettingDWORDEx(c.device, c.subKey.c_str(), "Number", 5), c.taken);
        EXPECT_EQ(PendingCount(), c.taken ? 2 : 0);
        // The apply succeeds even when nothing was queued, so the refused cases still check that
        // no records arrive.
        EXPECT_EQ(HxApiApply(), 1);
        ExpectRecords(before, {"Controller Type", "Number"}, c.taken ? &c.where : nullptr);
    }
}

// Full paths go through the same rule: "vexo" is category 7 and the controller table category 3;
// device 12 is taken although the file lacks it.
TEST_F(SubKeyRecordsTest, SiliconMotionPathsBelowADeviceFollowTheSameRule)
{
    struct Case {
        std::string path;
        bool taken;
        Addressed where;
    };
    const Case cases[] = {
        {"vexo\\parameters\\1", true, {1, 1, 0}},
        {"VEXO\\Parameters\\1\\Toolbars\\2", true, {6, 1, 2}},
        {"vexo\\parameters\\3\\macros\\0", true, {8, 3, 0}},
        {"vexo\\parameters\\12\\Calibration Styles\\4", true, {5, 12, 4}},
        // Not below a device: as before.
        {"vexo\\parameters", true, {2, 0, 0}},
        {"vexo", true, {7, 0, 0}},
        {"vexo\\parameters\\controller\\TS004", true, {3, 0, 0}},
        {"vexo\\parameters\\1\\MyApp", false, {}},
        {"vexo\\parameters\\1\\", false, {}},
        {"vexo\\parameters\\01", false, {}},
        {"vexo\\parameters\\01\\Toolbars\\1", false, {}},
        {"vexo\\parameters\\1\\Toolbars\\01", false, {}},
        {"vexo\\parameters\\1\\Toolbars\\1\\Deeper", false, {}},
        {"vexo\\parameters\\4294967296", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const uint64_t before = LastIndex();
        // Its result is not checked; whether the path was taken shows only in PendingCount.
        HxApiSetSettingSiliconMotion(c.path.c_str(), "Number", 9);
        EXPECT_EQ(PendingCount(), c.taken ? 1 : 0);
        EXPECT_EQ(HxApiApply(), 1);
        ExpectRecords(before, {"Number"}, c.taken ? &c.where : nullptr);
    }
}

// The device's active calibration shows swapped axes; style 0 is "Std".
const char kStyles[] =
    "[vexo\\parameters\\1]\nController Type=serial\nNumber Of Calibration Styles=0x00000001\n"
    "Calibration Background=0x00000001\nCalibration Points=0x00000002\n"
    "CalX0=0x00000064\nCalY0=0x00000064\nCalX1=0x00000078\nCalY1=0x00000BB8\n"
    "RefY0=0x00001999\nRefY1=0x00001999\n"
    "[vexo\\parameters\\1\\calibration styles\\0]\nCalibration Background=0x00000001\n"
    "Calibration Style=Std\n"
    "[vexo\\parameters\\1\\toolbars\\1]\nName=%s%n\n";

// At level 1 each call prints its own entry line followed by those of the calls it makes in turn:
// activating a style prints the by-name lookup, then GetCalibrationStyle and its device check.
// Cases run in vector order, and later ones depend on earlier ones (RemoveCalibrationStyle comes
// last and removes "Std").
TEST_F(SubKeySettingsTest, EntryLinesAtLevelOneNoneAtLevelZero)
{
    // Static, so the captureless lambdas below can reach them.
    static _CalStyle style;
    static char buffer[64];
    const std::string validate = "HxApiValidateDevice called\n";
    const std::string getStyle = "HxApiGetCalibrationStyle called\n" + validate;
    struct Case {
        const char* name;
        std::function<int()> call;
        std::string trace;  // at level 1
        // Most calls succeed; the few cases that expect another result set it, such as -1 for the
        // unknown style name.
        int result = 1;
    };
    const std::vector<Case> cases = {
        // Before the activation below replaces the active calibration.
        {"AutoSetSwapXY", [] { return HxApiAutoSetSwapXY(1); },
         "HxApiGetCalibrationAsStyle called\n" + validate + "HxApiGetSettingDWORD called\n"
         "HxApiGetSettingDWORD called\nHxApiGetSettingDWORD called\nHxApiGetMaxX called\n"
         "HxApiGetMaxY called\n"},
        {"GetSettingSZEx", [] { return HxApiGetSettingSZEx(1, "Toolbars\\1", "Name", buffer, 64); },
         "HxApiInit - HxApiGetSettingSZ returns -\n%s%n\n"},
        {"GetSettingSZEx, no room", [] { return HxApiGetSettingSZEx(1, "Toolbars\\1", "Name", buffer, 4); }, "", 0},
        {"GetSettingDWORDEx", [] { uint32_t v; return HxApiGetSettingDWORDEx(1, "", "x", &v); },
         "HxApiGetSettingDWORDEx called\n" + validate},
        {"GetSettingDWORDEx, general", [] { uint32_t v; return HxApiGetSettingDWORDEx(0, "", "x", &v); },
         "HxApiGetSettingDWORDEx called\n"},
        {"SetSettingDWORDEx", [] { return HxApiSetSettingDWORDEx(1, "Toolbars\\1", "x", 3); },
         "HxApiSetSettingDWORDEx called\n" + validate},
        {"SetSettingSZEx", [] { return HxApiSetSettingSZEx(1, "Toolbars\\1", "x", "%s%n"); },
         "HxApiSetSettingSZEx called\n"},
        {"SetSettingSZEx, style", [] { return HxApiSetSettingSZEx(1, "", "Calibration Style", "Std"); },
         "HxApiSetSettingSZEx called\nHxApiActivateCalibrationStyle called\n"
         "HxApiGetCalibrationStyleByName called\n" + getStyle},
        {"GetCalibrationStyle", [] { return int(HxApiGetCalibrationStyle(1, 0, &style)); }, getStyle},
        {"SetCalibrationStyle", [] { return HxApiSetCalibrationStyle(1, 0, &style); },
         "HxApiSetCalibrationStyle called\n"},
        {"GetCalibrationAsStyle", [] { return int(HxApiGetCalibrationAsStyle(1, &style)); },
         "HxApiGetCalibrationAsStyle called\n" + validate},
        {"GetCalibrationStyleByName", [] { return HxApiGetCalibrationStyleByName(1, "%s%n"); },
         "HxApiGetCalibrationStyleByName called\n", -1},
        {"GetCalibrationStyleNames", [] { return int(HxApiGetCalibrationStyleNames(1, buffer, 64)); },
         "HxApiGetCalibrationStyleNames called\n"},
        {"RemoveCalibrationStyle", [] { return HxApiRemoveCalibrationStyle(1, "Std"); },
         "HxApiRemoveCalibrationStyle called\n" + getStyle},
    };
    // The same cases run twice: level 0 must print nothing, level 1 exactly each trace.
    for (int level : {0, 1}) {
        WriteSettings(kStyles);
        // Rewriting the file and dropping the store makes the second pass start from kStyles, not
        // from what the first pass changed.
        CStore::ClearAndDestroy();
        gTraceLevel = level;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(level));
            // Capture spans only the call, so only that call's output is compared.
            testing::internal::CaptureStdout();
            const int result = c.call();
            const std::string printed = testing::internal::GetCapturedStdout();
            EXPECT_EQ(printed, level > 0 ? c.trace : "");
            EXPECT_EQ(result, c.result);
        }
        gTraceLevel = 0;
    }
}

} // namespace
