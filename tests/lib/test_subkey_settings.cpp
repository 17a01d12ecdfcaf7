// Device sub-key settings: the path below a device, the four accessors and
// their device checks, and the trace lines of these accessors and of the
// calibration styles at levels 0 and 1.
#include "vexoip/Hxapi.h"
#include "vexoip/Hxapi_internal.h"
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

class SubKeySettingsTest : public SettingsFileTest {
protected:
    void SetUp() override
    {
        SettingsFileTest::SetUp();
        gTraceLevel = 0;
        WriteSettings(kDevices);
    }
    void TearDown() override
    {
        gTraceLevel = 0;
        SettingsFileTest::TearDown();
    }
};

TEST(KeyForDeviceEx, TheSubKeyFollowsTheDevicePathExceptAtTheGeneralLevel)
{
    struct Case {
        unsigned char device;
        const char* subKey;
        const char* path;
    };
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
    const std::string value = "%s%n";
    char buffer[16];
    memset(buffer, '#', sizeof buffer);
    char before[16];
    memcpy(before, buffer, sizeof buffer);
    EXPECT_EQ(HxApiGetSettingSZEx(1, "Toolbars\\1", "Name", buffer, (int32_t)value.size()), 0);
    EXPECT_EQ(memcmp(buffer, before, sizeof buffer), 0);
    ASSERT_EQ(HxApiGetSettingSZEx(1, "Toolbars\\1", "Name", buffer, (int32_t)value.size() + 1), 1);
    EXPECT_EQ(std::string(buffer), value);
    EXPECT_EQ(buffer[value.size() + 1], '#');

    // No device check; the general level drops the sub-key; a pending
    // change comes first.
    ASSERT_EQ(HxApiGetSettingSZEx(2, "TOOLBARS\\1", "name", buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "Removed");
    ASSERT_EQ(HxApiGetSettingSZEx(0, "Toolbars\\1", "Level", buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "general");
    ASSERT_EQ(HxApiSetSettingSZEx(2, "Toolbars\\1", "Name", "Pending"), 1);
    ASSERT_EQ(HxApiGetSettingSZEx(2, "Toolbars\\1", "Name", buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "Pending");

    memcpy(before, buffer, sizeof buffer);
    EXPECT_EQ(HxApiGetSettingSZEx(1, "Toolbars\\1", "Name", buffer, -1), 0);
    EXPECT_EQ(HxApiGetSettingSZEx(1, "Toolbars\\1", nullptr, buffer, sizeof buffer), 0);
    EXPECT_EQ(HxApiGetSettingSZEx(1, "Toolbars\\1", "Name", nullptr, sizeof buffer), 0);
    EXPECT_EQ(memcmp(buffer, before, sizeof buffer), 0);
}

// The settings file holds lines of up to 65,534 characters, a String at
// most 32,766: a value longer than that fails to read, never reads as "".
TEST_F(SubKeySettingsTest, AValueTooLongForAStringFailsWhole)
{
    const std::string longest(32766, 'a');
    WriteSettings(std::string(kDevices) + "[vexo\\parameters\\1\\toolbars\\0]\nActionData:0:0=" +
                  std::string(40000, 'h') + "\nLongest=" + longest + "\n");
    std::vector<char> buffer(65536, '#');
    EXPECT_EQ(HxApiGetSettingSZEx(1, "Toolbars\\0", "ActionData:0:0", buffer.data(), (int32_t)buffer.size()), 0);
    EXPECT_EQ(buffer[0], '#') << "the buffer is untouched";
    ASSERT_EQ(HxApiGetSettingSZEx(1, "Toolbars\\0", "Longest", buffer.data(), (int32_t)buffer.size()), 1);
    EXPECT_EQ(std::string(buffer.data()), longest);
}

TEST_F(SubKeySettingsTest, DwordsRefuseDevicesThatAreNotThereButNeverTheGeneralLevel)
{
    struct Case {
        uint8_t device;
        int result;
        uint32_t value;  // read, or 0xA5A5A5A5 when untouched
    };
    const Case cases[] = {
        {1, 1, 0x21},
        {2, 0, 0xA5A5A5A5},   // removed
        {3, 0, 0xA5A5A5A5},   // no controller type
        {0, 1, 0x10},         // the general level, the sub-key dropped
        {4, 0, 0xA5A5A5A5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.device));
        uint32_t value = 0xA5A5A5A5;
        EXPECT_EQ(HxApiGetSettingDWORDEx(c.device, "Toolbars\\1", "Count", &value), c.result);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(HxApiSetSettingDWORDEx(c.device, "Toolbars\\1", "Written", 7), c.result);
    }
    ASSERT_EQ(PendingCount(), 2);
    EXPECT_STREQ(Pending(0)->path, "vexo\\parameters\\1\\Toolbars\\1");
    EXPECT_STREQ(Pending(1)->path, "vexo\\parameters");
    EXPECT_EQ(Pending(1)->dwValue, 7u);

    EXPECT_EQ(HxApiGetSettingDWORDEx(1, "Toolbars\\1", "Count", nullptr), 0);
    EXPECT_EQ(HxApiGetSettingDWORDEx(1, "Toolbars\\1", nullptr, nullptr), 0);
}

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
    EXPECT_EQ(HxApiSetSettingSZEx(1, "Toolbars\\1", std::string(1023, 'n').c_str(), "v"), 1);
    EXPECT_EQ(PendingCount(), 1);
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

TEST_F(SubKeySettingsTest, EntryLinesAtLevelOneNoneAtLevelZero)
{
    static _CalStyle style;
    static char buffer[64];
    const std::string validate = "HxApiValidateDevice called\n";
    const std::string getStyle = "HxApiGetCalibrationStyle called\n" + validate;
    struct Case {
        const char* name;
        std::function<int()> call;
        std::string trace;  // at level 1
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
    for (int level : {0, 1}) {
        WriteSettings(kStyles);
        CStore::ClearAndDestroy();
        gTraceLevel = level;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(level));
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
