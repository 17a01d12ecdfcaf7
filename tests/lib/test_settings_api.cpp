// The public settings accessors: buffer rules, levels and controller tables,
// device validity, ad-hoc values and trace lines.
#include "store_fixture.h"

#include "vexoip/Hxapi.h"
#include "vexoip/Hxapi_internal.h"

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Fixture whose settings file has a global level, a general level of type General, device 2 of
// type Serial with Controller Id 7, and two controller tables, TS007 and TS234.
class SettingsApiTest : public SettingsFileTest {
protected:
    void SetUp() override
    {
        SettingsFileTest::SetUp();
        // "Nine" holds exactly nine characters so the buffer tests can hit the exact-fit boundary,
        // and EnumeratedSerial# is what the serial-number read returns.
        WriteSettings(
            "[vexo]\n"
            "Global Name=globalval\n"
            "Global Level=0x00000011\n"
            "[vexo\\parameters]\n"
            "Controller Type=General\n"
            "[vexo\\parameters\\2]\n"
            "Controller Type=Serial\n"
            "Controller Id=0x00000007\n"
            "Nine=123456789\n"
            "EnumeratedSerial#=SN42\n"
            "[vexo\\parameters\\controller\\TS007]\n"
            "Speed=0x00000021\n"
            "Model=ts-seven\n"
            "[vexo\\parameters\\controller\\TS234]\n"
            "Speed=0x00000234\n");
    }
};

TEST_F(SettingsApiTest, StringReadMustFitTheBuffer)
{
    char buffer[16];
    memset(buffer, '#', sizeof buffer);
    // Nine characters plus the terminator need 10 bytes, so a length of 9 fails and leaves the
    // buffer untouched, while 10 succeeds.
    EXPECT_EQ(HxApiGetSettingSZ(2, "Nine", buffer, 9), 0);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(HxApiGetSettingSZ(2, "Nine", buffer, 10), 1);
    EXPECT_STREQ(buffer, "123456789");

    memset(buffer, '#', sizeof buffer);
    // A negative length or a null buffer fails outright, whatever the value's size.
    EXPECT_EQ(HxApiGetSettingSZ(2, "Nine", buffer, -1), 0);
    EXPECT_EQ(HxApiGetSettingSZ(2, "Nine", nullptr, 16), 0);
    // An absent name reads as an empty string that still needs one byte for its terminator: length
    // 0 fails untouched, length 1 succeeds.
    EXPECT_EQ(HxApiGetSettingSZ(2, "Absent", buffer, 0), 0);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(HxApiGetSettingSZ(2, "Absent", buffer, 1), 1);
    EXPECT_STREQ(buffer, "");

    // Only the device number's low byte counts.
    EXPECT_EQ(HxApiReadSerialNumber(0x102, buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "SN42");
    // "SN42" needs five bytes with its terminator, so four is refused.
    EXPECT_EQ(HxApiReadSerialNumber(2, buffer, 4), 0);

    memset(buffer, '#', sizeof buffer);
    // The global level keeps the same rule: "globalval" is nine characters, so it needs a 10-byte
    // buffer.
    EXPECT_EQ(HxApiGetGlobalSettingSZ("Global Name", buffer, 9), 0);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(HxApiGetGlobalSettingSZ("Global Name", buffer, 10), 1);
    EXPECT_STREQ(buffer, "globalval");
    // A negative length fails at the global level too.
    EXPECT_EQ(HxApiGetGlobalSettingSZ("Global Name", buffer, -5), 0);
}

// The settings file holds lines of up to 65,534 characters, a String at
// most 32,766: a value it cannot carry whole fails to read (buffer
// untouched) at every level, and a write that would be cut is refused.
TEST_F(SettingsApiTest, ValuesLongerThanAStringFailWhole)
{
    // 32,766 is the longest value that reads back; one character more fails, and 40,000 is well
    // past the limit.
    const std::string longest(32766, 'a'), tooLong(32767, 'b'), huge(40000, 'c');
    WriteSettings("[vexo]\nHuge=" + huge + "\n"
                  "[vexo\\parameters\\2]\nController Id=0x00000007\nLongest=" + longest +
                  "\nTooLong=" + tooLong + "\nHuge=" + huge + "\n"
                  "[vexo\\parameters\\controller\\TS007]\nHuge=" + huge + "\n");
    // The 65,536-byte buffer is larger than any value here, so a failed read comes from the
    // value's length and never from the buffer's size.
    std::vector<char> buffer(65536, '#');
    // Each entry pairs one level's accessor with a label for failure messages; the lambdas capture
    // nothing, so they convert to plain function pointers.
    struct Read {
        const char* what;
        int (*read)(const char* name, char* buffer, int length);
    } reads[] = {
        {"device", [](const char* n, char* b, int l) { return HxApiGetSettingSZ(2, n, b, l); }},
        {"global", [](const char* n, char* b, int l) { return HxApiGetGlobalSettingSZ(n, b, l); }},
        {"default", [](const char* n, char* b, int l) { return HxApiGetDefaultSZ(2, n, b, l); }},
        {"controller", [](const char* n, char* b, int l) { return HxApiGetControllerSZ(7, n, b, l); }},
    };
    for (const Read& r : reads) {
        // Controller 7 and device 2's defaults both reach the TS007 table, so every entry meets
        // its own 40,000-character Huge.
        EXPECT_EQ(r.read("Huge", buffer.data(), (int)buffer.size()), 0) << r.what;
        EXPECT_EQ(buffer[0], '#') << r.what << ": the buffer is untouched";
    }
    // One character over the limit fails the same way as the huge value.
    EXPECT_EQ(HxApiGetSettingSZ(2, "TooLong", buffer.data(), (int)buffer.size()), 0);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(HxApiGetSettingSZ(2, "Longest", buffer.data(), (int)buffer.size()), 1);
    EXPECT_EQ(std::string(buffer.data()), longest);

    // Writes: too long a value for a change record, or too long a path for
    // the String that records it, records nothing.
    EXPECT_EQ(HxApiSetSettingSZ(2, "Huge", huge.c_str()), 0);
    EXPECT_EQ(HxApiSetGlobalSettingSZ("Huge", huge.c_str()), 0);
    // This setter returns nothing, so the pending count below is the only sign that the overlong
    // path was refused.
    HxApiSetSettingSiliconMotion(("vexo\\parameters\\" + huge).c_str(), "Mode", 3);
    EXPECT_EQ(PendingCount(), 0);
}

TEST_F(SettingsApiTest, WritesArePendingAndReadBackAtEachLevel)
{
    int value = -1;
    EXPECT_EQ(HxApiGetGlobalSettingDWORD("Global Level", &value), 1);
    EXPECT_EQ(value, 0x11);
    // The write is pending, yet the read sees it at once, and names match regardless of case.
    EXPECT_EQ(HxApiSetGlobalSettingDWORD("Global Level", 12), 1);
    EXPECT_EQ(HxApiGetGlobalSettingDWORD("GLOBAL LEVEL", &value), 1);
    EXPECT_EQ(value, 12);

    EXPECT_EQ(HxApiSetGlobalSettingSZ("Global Name", "changed"), 1);
    EXPECT_EQ(HxApiSetSettingSZ(2, "Label", "two"), 1);
    // -1 passes through the DWORD setter and getter unchanged.
    EXPECT_EQ(HxApiSetSettingDWORD(2, "Rotate", -1), 1);
    EXPECT_EQ(HxApiGetSettingDWORD(2, "rotate", &value), 1);
    EXPECT_EQ(value, -1);
    // Device 3 does not see device 2's pending Rotate.
    EXPECT_EQ(HxApiGetSettingDWORD(3, "rotate", &value), 1);
    EXPECT_EQ(value, 0) << "another device's level";
    // A null output pointer makes the read fail.
    EXPECT_EQ(HxApiGetSettingDWORD(2, "rotate", nullptr), 0);

    char buffer[32];
    EXPECT_EQ(HxApiGetSettingSZ(2, "label", buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "two");
    // Four records so far: Global Level, Global Name, Label and Rotate.
    EXPECT_EQ(PendingCount(), 4);

    // The path names device 5's level, so the value reads back through the ordinary device
    // accessor.
    HxApiSetSettingSiliconMotion("vexo\\parameters\\5", "Mode", 3);
    EXPECT_EQ(HxApiGetSettingDWORD(5, "mode", &value), 1);
    EXPECT_EQ(value, 3);

    // Refused keys record nothing and report failure.
    EXPECT_EQ(HxApiSetSettingSZ(2, "Bad\nName", "x"), 0);
    EXPECT_EQ(HxApiSetSettingSZ(2, "Fine", "line\none"), 1) << "a value's line feed is escaped";
    // A name holding '=', one starting with '[' and an empty name are refused, as is a name with a
    // line feed.
    EXPECT_EQ(HxApiSetSettingDWORD(2, "a=b", 1), 0);
    EXPECT_EQ(HxApiSetGlobalSettingSZ("[x", "y"), 0);
    EXPECT_EQ(HxApiSetGlobalSettingDWORD("", 1), 0);
    // Six: the earlier four, plus Mode and Fine.
    EXPECT_EQ(PendingCount(), 6);

    // The root handle is passed as an int; the branch delete and the value delete each add one
    // record, making eight.
    EXPECT_EQ(HxApiRegDeleteBranchCached((int)0x80000002u, "vexo\\parameters\\2"), 1);
    HxApiDeleteRegistryValueCached((int)0x80000002u, "vexo\\parameters\\2", "Label");
    EXPECT_EQ(PendingCount(), 8);
}

TEST_F(SettingsApiTest, ControllerTablesByControllerId)
{
    int value = 0;
    // Default reads go through the device's Controller Id to pick the controller table.
    EXPECT_EQ(HxApiGetDefaultDWORD(2, "Speed", &value), 1);
    EXPECT_EQ(value, 0x21) << "Controller Id 7 reads TS007";
    EXPECT_EQ(HxApiGetControllerDWORD(1234, "Speed", &value), 1);
    EXPECT_EQ(value, 0x234) << "1234 reads TS234";
    EXPECT_EQ(HxApiGetControllerDWORD(7, "Speed", &value), 1);
    EXPECT_EQ(value, 0x21);

    // A pending Controller Id is seen at once.
    ASSERT_EQ(HxApiSetSettingDWORD(2, "Controller Id", 234), 1);
    EXPECT_EQ(HxApiGetDefaultDWORD(2, "Speed", &value), 1);
    EXPECT_EQ(value, 0x234);
    // Restored to 7 so the copies below read TS007's Model.
    ASSERT_EQ(HxApiSetSettingDWORD(2, "Controller Id", 7), 1);

    // The bounded copies pad with zeros and may leave no terminator.
    char buffer[12];
    memset(buffer, '#', sizeof buffer);
    // "ts-seven" is eight characters; the rest of the 12-byte buffer is zero-filled, down to the
    // last byte.
    EXPECT_EQ(HxApiGetDefaultSZ(2, "Model", buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "ts-seven");
    EXPECT_EQ(buffer[11], 0);
    memset(buffer, '#', sizeof buffer);
    // A length equal to the value's length copies all eight characters with no terminator, so byte
    // 8 keeps its '#'.
    EXPECT_EQ(HxApiGetControllerSZ(7, "Model", buffer, 8), 1);
    EXPECT_EQ(std::string(buffer, 9), "ts-seven#");
    memset(buffer, '#', sizeof buffer);
    // A zero length succeeds and writes nothing; a negative length or null buffer fails.
    EXPECT_EQ(HxApiGetControllerSZ(7, "Model", buffer, 0), 1);
    EXPECT_EQ(HxApiGetDefaultSZ(2, "Model", buffer, 0), 1);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(HxApiGetControllerSZ(7, "Model", buffer, -1), 0);
    EXPECT_EQ(HxApiGetDefaultSZ(2, "Model", buffer, -1), 0);
    EXPECT_EQ(HxApiGetDefaultSZ(2, "Model", nullptr, 8), 0);
    EXPECT_EQ(buffer[0], '#');
}

TEST_F(SettingsApiTest, DeviceValidity)
{
    struct Case {
        const char* controllerType; // null: not set
        int logicallyDeleted;       // -1: not set
        int valid;
    };
    // A device is valid only with a non-empty Controller Type and a Logically Deleted that is
    // unset or 0; both 1 and 2 make it invalid, and a type is needed even when the flag is 0.
    const Case cases[] = {
        {nullptr, -1, 0}, {"", -1, 0}, {"Usb", -1, 1}, {"Usb", 0, 1},
        {"Usb", 1, 0},    {"Usb", 2, 0}, {nullptr, 0, 0},
    };
    // Each case gets a fresh device, 10 to 16, so one case's settings never leak into the next.
    int device = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(device);
        if (c.controllerType)
            HxApiSetSettingSZ(device, "Controller Type", c.controllerType);
        if (c.logicallyDeleted >= 0)
            HxApiSetSettingDWORD(device, "Logically Deleted", c.logicallyDeleted);
        EXPECT_EQ(HxApiValidateDevice(device), c.valid);
        ++device;
    }
    // Device 0 is the general level, whose file entry has Controller Type=General.
    EXPECT_EQ(HxApiValidateDevice(0), 1) << "the general level has a type";
    EXPECT_EQ(HxApiValidateDevice(0x100), 1) << "low byte only";

    // Clearing the flag makes the device valid before any apply.
    HxApiSetSettingDWORD(14, "Logically Deleted", 0);
    EXPECT_EQ(HxApiValidateDevice(14), 1);
}

// One record per callback, so the test can check order and contents afterwards.
struct AdhocSeen {
    std::string name, text;
    unsigned int dword;
    int isString;
};

void CollectAdhoc(void* context, const char* name, const char* text, unsigned int dword,
                  int isString)
{
    // The strings are copied into the record, so it keeps no pointer handed to the callback.
    static_cast<std::vector<AdhocSeen>*>(context)->push_back({name, text, dword, isString});
}

TEST_F(SettingsApiTest, AdhocValuesOfExactlyThreePieces)
{
    // Only entries with exactly three ';' pieces and a non-empty last piece are reported, so
    // TwoFields, Trailing, Four and the blank line are skipped; S or s means a string and D or an
    // empty type means a DWORD.
    std::string list = "Depth;D;0\r\n"
                       "Title;s;1\r\n"
                       "TwoFields;D\r\n"
                       "Trailing;D;\r\n"
                       "Four;D;0;x\r\n"
                       "\r\n"
                       "Missing;S;1\r\n"
                       "Untyped;;1";
    ASSERT_EQ(HxApiSetSettingSZ(2, "Ad Hoc Settings", list.c_str()), 1);
    ASSERT_EQ(HxApiSetSettingDWORD(2, "Depth", 40), 1);
    ASSERT_EQ(HxApiSetSettingSZ(2, "Title", "hello"), 1);
    ASSERT_EQ(HxApiSetSettingDWORD(2, "Untyped", 3), 1);

    std::vector<AdhocSeen> seen;
    // Entries are reported in list order, with each value read at the time of the call, so pending
    // writes are seen.
    HxApiEnumAdhocValues(2, &CollectAdhoc, &seen);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].name, "Depth");
    EXPECT_EQ(seen[0].dword, 40u);
    EXPECT_EQ(seen[0].isString, 0);
    EXPECT_EQ(seen[0].text, "");
    EXPECT_EQ(seen[1].name, "Title");
    EXPECT_EQ(seen[1].text, "hello");
    EXPECT_EQ(seen[1].isString, 1);
    // Missing has no value, yet it is still reported as an empty string.
    EXPECT_EQ(seen[2].name, "Missing");
    EXPECT_EQ(seen[2].text, "");
    EXPECT_EQ(seen[2].isString, 1);
    EXPECT_EQ(seen[3].name, "Untyped");
    EXPECT_EQ(seen[3].dword, 3u);

    seen.clear();
    // Device 3 has no Ad Hoc Settings, so nothing is reported.
    HxApiEnumAdhocValues(3, &CollectAdhoc, &seen);
    EXPECT_TRUE(seen.empty());
    // A null callback must be tolerated without a call.
    HxApiEnumAdhocValues(2, nullptr, nullptr);
}

// A string value too long for a String is not reported as an empty one.
TEST_F(SettingsApiTest, AdhocValuesThatCannotBeReadWholeAreNotReported)
{
    // Depth is 0x28, which is 40.
    WriteSettings("[vexo\\parameters\\2]\nController Type=Serial\nTitle=hello\n"
                  "Huge=" + std::string(40000, 'h') + "\nDepth=0x00000028\n");
    // The list is pending while the values come from the file, so the enumeration reads both
    // together.
    ASSERT_EQ(HxApiSetSettingSZ(2, "Ad Hoc Settings", "Title;S;1\r\nHuge;S;1\r\nDepth;D;1"), 1);
    std::vector<AdhocSeen> seen;
    HxApiEnumAdhocValues(2, &CollectAdhoc, &seen);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, "Title");
    EXPECT_EQ(seen[0].text, "hello");
    EXPECT_EQ(seen[1].name, "Depth");
    EXPECT_EQ(seen[1].dword, 40u);
}

TEST_F(SettingsApiTest, TraceLinesPrintNamesAsText)
{
    char buffer[32];
    // Level 1 turns tracing on; it is reset before the checks, so a failed expectation cannot
    // leave it on.
    gTraceLevel = 1;
    testing::internal::CaptureStdout();
    // Both the name and the value hold format specifiers, and they must come out literally.
    HxApiSetSettingSZ(2, "Odd%sName%n", "val%d%s");
    HxApiGetSettingSZ(2, "Odd%sName%n", buffer, sizeof buffer);
    HxApiGetGlobalSettingSZ("Global Name", buffer, sizeof buffer);
    HxApiValidateDevice(2);
    std::string out = testing::internal::GetCapturedStdout();
    gTraceLevel = 0;
    // A setter prints only its call line; a device read that finds its value prints the name and
    // result on their own lines; the global read prints nothing here.
    EXPECT_EQ(out,
              "HxApiSetSettingSZ called\n"
              "HxApiGetSettingSZ called\n"
              "HxApiInit - HxApiGetSettingSZ called for -\n"
              "Odd%sName%n\n"
              "HxApiInit - HxApiGetSettingSZ returns -\n"
              "val%d%s\n"
              "HxApiValidateDevice called\n");

    testing::internal::CaptureStdout();
    // Tracing is back at 0, so even a read that finds nothing prints nothing.
    HxApiGetSettingSZ(2, "Nothing", buffer, sizeof buffer);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(SettingsApiTest, PublicEditionAndPlainSettingsRead)
{
    // Clearing both flags makes the next IsOrvo work the edition out afresh; this file has no
    // Customisation, so the answer is 0.
    isOrvo = 0;
    orvoTested = 0;
    EXPECT_EQ(IsOrvo(), 0);
    // The plain reader takes the whole path, including the value name, and matches it regardless
    // of case.
    EXPECT_EQ(Settings_GetSettingSZ("VEXO\\Parameters\\2\\Controller Type", "none"), "Serial");
    // An absent value returns the given default.
    EXPECT_EQ(Settings_GetSettingSZ("vexo\\parameters\\2\\absent", "none"), "none");
    HxApiSetSettingSZ(2, "Controller Type", "Pending");
    EXPECT_EQ(Settings_GetSettingSZ("vexo\\parameters\\2\\controller type", ""), "Serial")
        << "pending changes are not in the file";
}

} // namespace

namespace {

// One setter call, its result and whether it records a change.
struct SetterCase {
    const char* what;
    int (*call)();
    bool accepted;
};

// Wraps the void setter in the table's int() form; its constant 0 is never checked.
int SiliconMotionCrc()
{
    // A name ending in Crc is refused even under this path.
    HxApiSetSettingSiliconMotion("vexo\\parameters\\2", "LastCrc", 1);
    return 0;
}

// Every public setter refuses a path, name or value that would hide the
// settings file's end marker or checksum line (0, nothing recorded), so an
// apply made while the link is down never meets one, and every file it
// flushes passes the first-occurrence reading the other programs apply.
TEST_F(SettingsApiTest, SettersRefuseTextsThatWouldHideTheEndMarker)
{
    // Lower-case markers and names ending in crc, in any case, are refused; upper-case lookalikes
    // in a value and crc in the middle of a name are the only two accepted.
    const SetterCase cases[] = {
        {"value holding the end marker", [] { return HxApiSetSettingSZ(2, "Name", "x<eof>y"); }, false},
        {"value holding the checksum lead", [] { return HxApiSetSettingSZ(2, "Name", "crc=1"); }, false},
        {"name ending in crc", [] { return HxApiSetSettingSZ(2, "LastCRC", "1"); }, false},
        {"DWORD of a name ending in crc", [] { return HxApiSetSettingDWORD(2, "BootCrc", 1); }, false},
        {"global value", [] { return HxApiSetGlobalSettingSZ("Name", "a\n<eof>"); }, false},
        {"global DWORD", [] { return HxApiSetGlobalSettingDWORD("crc", 5); }, false},
        {"sub-key holding the end marker",
         [] { return HxApiSetSettingSZEx(2, "Toolbars\\<EOF>", "Toolbar", "t"); }, false},
        {"sub-key holding the checksum lead", [] { return HxApiSetSettingDWORDEx(2, "X crc=", "Y", 1); },
         false},
        {"another program's path", SiliconMotionCrc, false},
        {"upper-case lookalikes in a value", [] { return HxApiSetSettingSZ(2, "Name", "<EOF> CRC=1"); },
         true},
        {"crc inside a name", [] { return HxApiSetSettingDWORD(2, "crc count", 7); }, true},
    };
    for (const SetterCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared before each case so the pending count reflects that case alone.
        CStore::ClearAndDestroy();
        const int result = c.call();
        // The function-pointer comparison skips the result check for the void setter.
        if (c.call != SiliconMotionCrc)
            EXPECT_EQ(result, c.accepted ? 1 : 0);
        EXPECT_EQ(PendingCount(), c.accepted ? 1 : 0);
    }

    // All of them at once, applied while nobody can take records: what was
    // recorded goes into the file, and the file is one the peers accept.
    CStore::ClearAndDestroy();
    for (const SetterCase& c : cases)
        c.call();
    // Only the two accepted setters recorded anything.
    ASSERT_EQ(PendingCount(), 2);
    gAllowFlushHack = true;
    HxApiSetInstalling();  // the apply opens no link
    {
        HxApiLock lock;
        // ApplyChanges runs while HxApiLock is held.
        EXPECT_EQ(CStore::ApplyChanges(), 1);
    }
    gInstalling = 0;
    EXPECT_EQ(FlushedFileCount(), 1);
    // The single flushed file must pass the peers' first-occurrence check.
    EXPECT_TRUE(validator::ValidByFirstOccurrence(ReadBytes(folder + "/hxvexo.ini")));
    // The accepted upper-case value reads back from the file exactly as it was written.
    EXPECT_EQ(Settings::GetSettingSZ("vexo\\parameters\\2\\name", "", false), "<EOF> CRC=1");
}

// The edition is worked out on its first call from the pending changes,
// which another thread's setters change at the same time: every call is
// made a first call here. The answer never changes (the sanitizer builds
// check the locking).
TEST_F(SettingsApiTest, EditionAnswersWhileAnotherThreadRecordsChanges)
{
    // Customisation=OrvoTW at the general level makes every correct answer 1.
    WriteSettings("[vexo\\parameters]\nCustomisation=OrvoTW\n[vexo\\parameters\\1]\n"
                  "Controller Type=Serial\n");
    std::atomic<bool> done{false};
    // 4,000 writes cycle through 300 names, and every 300th write clears the pending changes under
    // the lock, so the set IsOrvo reads keeps growing and emptying.
    std::thread setter([&done] {
        for (int i = 0; i < 4000; ++i) {
            HxApiSetSettingSZ(1, ("Name" + std::to_string(i % 300)).c_str(), std::to_string(i).c_str());
            if (i % 300 == 299) {
                HxApiLock lock;
                CStore::ClearAndDestroy();
            }
        }
        done = true;
    });
    int asked = 0, wrong = 0;
    // Asks until the setter is done and at least 500 answers have been counted.
    while (!done || asked < 500) {
        // Forces each IsOrvo call to work the edition out afresh, racing the setter thread.
        orvoTested = 0;
        wrong += IsOrvo() == 1 ? 0 : 1;
        ++asked;
    }
    setter.join();
    EXPECT_EQ(wrong, 0) << asked << " answers";
}

} // namespace
