// The toolbar file against the stand-in daemon: the export byte for byte
// (against an independent writer's golden file), how it replaces its
// target, the import's records as the daemon decodes them, the load's
// results, and the reader on its own.
#include "toolbar_fixture.h"

#include "file_bytes.h"
#include "reference_script.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <regex>

using namespace toolbars;
using vexosim::SettingsChange;

static auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new live::Environment);

namespace {

const std::string kDataDir = VEXO_TEST_DATA_DIR;

// toolbar_map.txt: one "key<TAB>value" per line.
SettingsMap ToolbarMap()
{
    SettingsMap map;
    std::ifstream in(kDataDir + "/toolbar_map.txt", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        if (tab != std::string::npos)
            map[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return map;
}

std::vector<std::string> FolderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class ToolbarFileTest : public ToolbarFolderTest {
protected:
    // The records of toolbar `toolbar` the daemon received after `before`,
    // as name -> "S:" text or "D:" the DWORD as the settings hold it.
    static std::map<std::string, std::string> ToolbarRecordsSince(uint64_t before, uint32_t toolbar)
    {
        std::map<std::string, std::string> written;
        for (const SettingsChange& record : RecordsSince(before))
            if (record.category == 6 && record.entryIndex == toolbar)
                written[record.name] =
                    record.valueType == 0 ? "D:" + Hex(record.dwValue) : "S:" + record.valueText();
        return written;
    }

    // Device 2 with toolbars 0 "Keys" and 1 "Pad".
    static void TwoToolbarsOnDevice2()
    {
        UseSettings({{DeviceKey(2, "Number Of Toolbars"), Hex(2)},
                     {ToolbarKey(2, 0, "Toolbar"), "Keys"},
                     {ToolbarKey(2, 1, "Toolbar"), "Pad"}});
    }
};

std::string FiveLines(const char* calx0 = "0x00000000")
{
    return std::string("[extra-CONTROLLER_NAME]\n") + "calx0 toolbar TOOLBAR_NUMBER=" + calx0 +
           "\ncalx1 toolbar TOOLBAR_NUMBER=0x00000000\ncaly0 toolbar TOOLBAR_NUMBER=0x00000000\n"
           "caly1 toolbar TOOLBAR_NUMBER=0x00000000\n";
}

// ---- Export ----

// The golden file comes from tests/data/make_toolbar_golden.py, a writer of
// the format that shares no code with the library.
TEST_F(ToolbarFileTest, ExportEqualsTheIndependentWriterByteForByte)
{
    UseSettings(ToolbarMap());
    const std::string golden = ReadBytes(kDataDir + "/toolbar_golden.txt");
    ASSERT_FALSE(golden.empty());
    ASSERT_EQ(HxApiSaveToolbar(1, 0, File("out.txt").c_str()), 1);
    EXPECT_EQ(ReadBytes(File("out.txt")), golden);
}

TEST(ToolbarGolden, GoldenFileIsWhatTheReferenceWriterMakes)
{
    if (!PythonAvailable())
        GTEST_SKIP() << "python3 not installed";
    std::string output;
    ASSERT_TRUE(RunReferenceScript(kDataDir + "/make_toolbar_golden.py", &output));
    EXPECT_EQ(output, ReadBytes(kDataDir + "/toolbar_golden.txt"));
}

TEST_F(ToolbarFileTest, ExportReadsTheLoadedToolbarAndPendingCalibration)
{
    // No values: the calibration section alone.
    ASSERT_EQ(HxApiSaveToolbar(1, 5, File("none.txt").c_str()), 1);
    EXPECT_EQ(ReadBytes(File("none.txt")), FiveLines());

    // Added but not applied: the toolbar's values are not in the loaded
    // settings yet, its pending calibration is read as every read is.
    ASSERT_EQ(HxApiAddToolbar(2, "New"), 1);
    ASSERT_EQ(HxApiSetSettingDWORD(2, "CalX0 Toolbar 0", 77), 1);
    ASSERT_EQ(HxApiSaveToolbar(2, 0, File("new.txt").c_str()), 1);
    EXPECT_EQ(ReadBytes(File("new.txt")), FiveLines("0x0000004D"));

    // Devices are unsigned 8-bit: 200 is device 200.
    UseSettings({{ToolbarKey(200, 0, "Toolbar"), "High"}});
    ASSERT_EQ(HxApiSaveToolbar(200, 0, File("high.txt").c_str()), 1);
    EXPECT_EQ(ReadBytes(File("high.txt")),
              FiveLines() + "\n[extra-toolbar-CONTROLLER_NAME\\TOOLBAR_NUMBER]\ntoolbar=High\n");
}

TEST_F(ToolbarFileTest, ExportReplacesItsTargetWholeOrNotAtAll)
{
    const std::string target = File("target.txt");
    Write("target.txt", std::string(5000, 'o') + "\nold=1\n");
    ASSERT_EQ(HxApiSaveToolbar(1, 5, target.c_str()), 1);
    EXPECT_EQ(ReadBytes(target), FiveLines());
    mode_t mask = umask(0);
    umask(mask);
    struct stat status;
    ASSERT_EQ(stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"target.txt"});

    // A folder in the target's place, or no folder at all: 0, nothing left.
    ASSERT_EQ(mkdir(File("dir").c_str(), 0755), 0);
    EXPECT_EQ(HxApiSaveToolbar(1, 5, File("dir").c_str()), 0);
    EXPECT_EQ(HxApiSaveToolbar(1, 5, File("missing/x.txt").c_str()), 0);
    EXPECT_EQ(HxApiSaveToolbar(1, 5, nullptr), 0);
    EXPECT_EQ(FolderEntries(folder), (std::vector<std::string>{"dir", "target.txt"}));
    EXPECT_TRUE(FolderEntries(File("dir")).empty());
    EXPECT_EQ(ReadBytes(target), FiveLines());
}

// ---- Import ----

// A hand-made file: CR LF line ends, lines before the first header, a second
// header, lines to skip, blanks around "=", and a last line without a line
// feed.
std::string HandMadeFile()
{
    return "calx1 toolbar TOOLBAR_NUMBER=0x00000009\r\n"
           "Logically Deleted=0x00000001\r\n"
           "\r\n"
           "[extra-CONTROLLER_NAME]\r\n"
           "calx0 toolbar TOOLBAR_NUMBER=0x00000064\r\n"
           "[other]\r\n"
           "actiondata:0:0=0x1F\r\n"
           "toolbar=Keys2\r\n"
           "Toolbars\\0\\toolbar=Evil\r\n"
           "=x\r\n"
           "no equals\r\n"
           "   \r\n"
           "columns = 0x1\r\n"
           "edge=0x\r\n"
           "press:0:0=0xZZ\r\n"
           "sound:0:0=  ding.wav  \r\n"
           "styles=0X1F\r\n"
           + std::string(65534, ' ') + "enabled:0:0=0x1\r\n"
           "actiondata:0:0=0x20\r\n"
           "imagenormal:0:0=last";
}

TEST_F(ToolbarFileTest, HandMadeFileBecomesTheNextToolbarInByteOrderGroups)
{
    TwoToolbarsOnDevice2();
    Write("hand.txt", HandMadeFile());
    const uint64_t before = live::LastRequestIndex();
    int number = 77;
    ASSERT_EQ(HxApiLoadToolbar(2, File("hand.txt").c_str(), &number), 1);
    EXPECT_EQ(number, 2);

    struct Expected {
        uint32_t category, entryIndex;
        const char* name;
        const char* text;  // null for a DWORD
        uint32_t dword;
    };
    const Expected expected[] = {
        {1, 0, "Number Of Toolbars", nullptr, 3},
        {1, 0, "calx1 toolbar 2", nullptr, 9},
        {1, 0, "calx0 toolbar 2", nullptr, 100},
        // A string cell key: its text stays a string.
        {6, 2, "actiondata:0:0", "0x20", 0},
        // The grid the file does not give is the one a new toolbar gets.
        {6, 2, "columns", nullptr, 1},
        {6, 2, "columns ", " 0x1", 0},
        {6, 2, "edge", "0x", 0},
        {6, 2, "imagenormal:0:0", "last", 0},
        {6, 2, "press:0:0", "0xZZ", 0},
        {6, 2, "rows", nullptr, 1},
        {6, 2, "sound:0:0", "  ding.wav", 0},
        {6, 2, "styles", "0X1F", 0},
        {6, 2, "toolbar", "Keys2", 0},
    };
    const std::vector<SettingsChange> records = RecordsSince(before);
    ASSERT_EQ(records.size(), sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(records[i].name, expected[i].name);
        EXPECT_EQ(records[i].category, expected[i].category);
        EXPECT_EQ(records[i].unit, 2u);
        EXPECT_EQ(records[i].entryIndex, expected[i].entryIndex);
        if (expected[i].text) {
            EXPECT_EQ(records[i].valueType, 1u);
            EXPECT_EQ(records[i].valueText(), expected[i].text);
        } else {
            EXPECT_EQ(records[i].valueType, 0u);
            EXPECT_EQ(records[i].dwValue, expected[i].dword);
        }
    }
    // Ten records and three, then the reload request.
    std::vector<uint64_t> batches;
    for (const auto& batch : live::Daemon().settingsBatches())
        if (batch.requestIndex > before)
            batches.push_back(batch.requestIndex);
    ASSERT_EQ(batches.size(), 2u);
    vexosim::RequestLogEntry apply;
    ASSERT_TRUE(live::Daemon().waitForCode(kCodeApply, 5000, batches.back(), &apply));
}

TEST_F(ToolbarFileTest, LoadResults)
{
    int number = 77;
    // A file that cannot be read: 0 and number 0; what was pending is applied.
    ASSERT_EQ(HxApiSetSettingDWORD(1, "Pending Before", 5), 1);
    uint64_t before = live::LastRequestIndex();
    EXPECT_EQ(HxApiLoadToolbar(1, File("missing.txt").c_str(), &number), 0);
    EXPECT_EQ(number, 0);
    std::vector<SettingsChange> records = RecordsSince(before);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "Pending Before");
    EXPECT_EQ(HxApiLoadToolbar(1, nullptr, nullptr), 0);

    // A duplicate, with and without a pointer: only the unchanged count goes.
    TwoToolbarsOnDevice2();
    Write("dup.txt", "[x]\ntoolbar=Keys\nedge=Top\n");
    Write("Dup.txt", "[x]\nToolbar=Keys\n");
    for (int* pointer : {&number, (int*)nullptr}) {
        for (const char* name : {"dup.txt", "Dup.txt"}) {
            SCOPED_TRACE(name);
            memset(gDuplicateToolbarName, 0, sizeof gDuplicateToolbarName);
            number = 77;
            before = live::LastRequestIndex();
            EXPECT_EQ(HxApiLoadToolbar(2, File(name).c_str(), pointer), 0);
            if (pointer) {
                EXPECT_EQ(number, -1);
            }
            EXPECT_STREQ(gDuplicateToolbarName, "Keys");
            records = RecordsSince(before);
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].name, "Number Of Toolbars");
            EXPECT_EQ(records[0].dwValue, 2u);
        }
    }

    // A name differing only in case is no duplicate.
    Write("lower.txt", "[x]\ntoolbar=keys\n");
    EXPECT_EQ(HxApiLoadToolbar(2, File("lower.txt").c_str(), &number), 1);
    EXPECT_EQ(number, 2);

    // No header: nothing written, nothing sent.
    Write("flat.txt", "toolbar=Flat\ncalx0 toolbar TOOLBAR_NUMBER=0x00000001\n");
    before = live::LastRequestIndex();
    EXPECT_EQ(HxApiLoadToolbar(2, File("flat.txt").c_str(), &number), 0);
    EXPECT_EQ(number, 0);
    EXPECT_TRUE(RecordsSince(before).empty());

    // The first toolbar of a device is number 0, and made.
    EXPECT_EQ(HxApiLoadToolbar(3, File("lower.txt").c_str(), &number), 1);
    EXPECT_EQ(number, 0);
    // A device that cannot carry toolbars, and one that has no room left.
    for (uint8_t device : {0, 4}) {
        EXPECT_EQ(HxApiLoadToolbar(device, File("lower.txt").c_str(), &number), 0);
        EXPECT_EQ(number, 0);
    }
    UseSettings({{DeviceKey(2, "Number Of Toolbars"), Hex(1024)}});
    before = live::LastRequestIndex();
    EXPECT_EQ(HxApiLoadToolbar(2, File("lower.txt").c_str(), &number), 0);
    EXPECT_EQ(number, 0);
    EXPECT_TRUE(RecordsSince(before).empty());
}

// Files that would make a toolbar without a name of its own, lose a value or
// spoil the settings file: refused before anything is written, with no
// duplicate reported.
TEST_F(ToolbarFileTest, ImportRefusesAFileThatNamesNoToolbarOrHoldsAValueTooLong)
{
    // Device 2: one toolbar "Keys", and slot 1 still holding what a removed
    // toolbar left there, its name "Keys" among it.
    UseSettings({{DeviceKey(2, "Number Of Toolbars"), Hex(1)},
                 {ToolbarKey(2, 0, "Toolbar"), "Keys"},
                 {ToolbarKey(2, 1, "Toolbar"), "Keys"},
                 {ToolbarKey(2, 1, "Edge"), "Top"}});
    // Two ordinary calls write a file without a name: the export of a
    // number without values, and of a toolbar added but not yet applied.
    ASSERT_EQ(HxApiSaveToolbar(2, 7, File("none.txt").c_str()), 1);
    ASSERT_EQ(HxApiAddToolbar(3, "New"), 1);
    ASSERT_EQ(HxApiSaveToolbar(3, 0, File("unapplied.txt").c_str()), 1);
    CStore::ClearAndDestroy();

    const std::string big(4096, 'p');
    const std::string named = "[x]\ntoolbar=Big\n";
    struct Case {
        const char* what;
        std::string file;  // empty: the file is already there
    } cases[] = {
        {"none.txt", ""},
        {"unapplied.txt", ""},
        {"values but no name", "[x]\nedge=Top\ncolumns=0x2\n"},
        {"a name before the header only", "toolbar=Big\n[x]\nedge=Top\n"},
        {"a value one past the limit", named + "press:0:0=" + big + "\n"},
        {"a calibration value one past", named + "calx0 toolbar TOOLBAR_NUMBER=0x" + big + "\n"},
        {"a line too long to read whole", named + "press:0:0=" + std::string(70000, 'p') + "\n"},
        {"a value with a zero byte", named + std::string("press:0:0=a\0b\n", 14)},
        {"a long value and no name", "[x]\npress:0:0=" + big + "\n"},
        // Texts that would put an end marker or a checksum line before the
        // settings file's own, where the programs sharing it stop reading.
        {"a value holding the end marker", named + "press:0:0=a<eof>b\n"},
        {"a value holding a checksum line", named + "press:0:0=x crc=1\n"},
        {"a name ending in crc", named + "toolcrc=v\n"},
        {"a device-level value holding a checksum line",
         named + "calx0 toolbar TOOLBAR_NUMBER=crc=0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.file.empty())
            Write("case.txt", c.file);
        const std::string path = File(c.file.empty() ? c.what : "case.txt");
        memset(gDuplicateToolbarName, '#', sizeof gDuplicateToolbarName);
        const uint64_t before = live::LastRequestIndex();
        int number = 77;
        EXPECT_EQ(HxApiLoadToolbar(2, path.c_str(), &number), 0);
        EXPECT_EQ(number, 0);
        EXPECT_TRUE(RecordsSince(before).empty());
        EXPECT_EQ(PendingCount(), 0);
        EXPECT_EQ(gDuplicateToolbarName[0], '#');
        EXPECT_EQ(DW(2, -1, "Number Of Toolbars"), 1u);
    }
}

// What the export writes, the import writes back unchanged, up to the
// longest value a settings-change record carries.
TEST_F(ToolbarFileTest, ExportThenImportRoundTripsValuesUpToTheLimit)
{
    for (size_t length : {(size_t)HxRegValueSize - 1, (size_t)HxRegValueSize}) {
        SCOPED_TRACE(length);
        const std::string press(length, 'p');
        UseSettings({{DeviceKey(1, "Number Of Toolbars"), Hex(1)},
                     {ToolbarKey(1, 0, "Toolbar"), "Big"},
                     {ToolbarKey(1, 0, "Press:0:0"), press},
                     {ToolbarKey(1, 0, "Sound:0:0"), "ding.wav"}});
        ASSERT_EQ(HxApiSaveToolbar(1, 0, File("big.txt").c_str()), 1);
        ASSERT_NE(ReadBytes(File("big.txt")).find("press:0:0=" + press + "\n"), std::string::npos);

        const uint64_t before = live::LastRequestIndex();
        int number = 77;
        const bool fits = length < (size_t)HxRegValueSize;
        EXPECT_EQ(HxApiLoadToolbar(3, File("big.txt").c_str(), &number), fits ? 1 : 0);
        EXPECT_EQ(number, 0);
        if (fits) {
            // The head values the toolbar lacks are those of a new toolbar.
            EXPECT_EQ(ToolbarRecordsSince(before, 0),
                      (std::map<std::string, std::string>{{"columns", "D:0x00000001"},
                                                          {"edge", "S:None"},
                                                          {"press:0:0", "S:" + press},
                                                          {"rows", "D:0x00000001"},
                                                          {"sound:0:0", "S:ding.wav"},
                                                          {"styles", "S:*"},
                                                          {"toolbar", "S:Big"}}));
        } else {
            EXPECT_TRUE(RecordsSince(before).empty());
        }
    }
}

// A name holding the settings file's escape for a line feed: the file holds
// it as the settings file does, the accessors read it decoded.
TEST_F(ToolbarFileTest, ANameWithTheLineFeedEscapeIsADuplicateAtHome)
{
    UseSettings({{DeviceKey(2, "Number Of Toolbars"), Hex(1)},
                 {ToolbarKey(2, 0, "Toolbar"), "Two\\nLines"}});
    ASSERT_EQ(SZ(2, 0, "Toolbar"), "Two\nLines");
    ASSERT_EQ(HxApiSaveToolbar(2, 0, File("two.txt").c_str()), 1);
    ASSERT_NE(ReadBytes(File("two.txt")).find("toolbar=Two\\nLines\n"), std::string::npos);

    int number = 77;
    EXPECT_EQ(HxApiLoadToolbar(2, File("two.txt").c_str(), &number), 0);
    EXPECT_EQ(number, -1);
    EXPECT_STREQ(gDuplicateToolbarName, "Two\\nLines");
    EXPECT_EQ(HxApiLoadToolbar(3, File("two.txt").c_str(), &number), 1);
    EXPECT_EQ(number, 0);
}

TEST_F(ToolbarFileTest, ExportedToolbarImportsElsewhereAndIsADuplicateAtHome)
{
    SettingsMap map = ToolbarMap();
    map[DeviceKey(2, "Number Of Toolbars")] = Hex(2);
    UseSettings(map);
    ASSERT_EQ(HxApiSaveToolbar(1, 0, File("keys.txt").c_str()), 1);

    int number = 77;
    uint64_t before = live::LastRequestIndex();
    ASSERT_EQ(HxApiLoadToolbar(2, File("keys.txt").c_str(), &number), 1);
    EXPECT_EQ(number, 2);
    std::map<std::string, SettingsChange> byName;
    for (const SettingsChange& record : RecordsSince(before))
        byName[record.name] = record;
    const SettingsMap exported = ToolbarMap();
    for (const auto& entry : exported) {
        const std::string prefix = "vexo\\parameters\\1\\toolbars\\0\\";
        if (entry.first.compare(0, prefix.size(), prefix) != 0 ||
            entry.first.find('\\', prefix.size()) != std::string::npos)
            continue;
        const std::string name = entry.first.substr(prefix.size());
        SCOPED_TRACE(name);
        ASSERT_EQ(byName.count(name), 1u);
        const SettingsChange& record = byName[name];
        EXPECT_EQ(record.category, 6u);
        EXPECT_EQ(record.entryIndex, 2u);
        unsigned long dword = 0;
        if (DecodeDword(entry.second, &dword)) {
            EXPECT_EQ(record.valueType, 0u);
            EXPECT_EQ(record.dwValue, dword);
        } else {
            EXPECT_EQ(record.valueType, 1u);
            EXPECT_EQ(record.valueText(), entry.second);
        }
    }
    for (const char* name : {"calx0 toolbar 2", "calx1 toolbar 2", "caly0 toolbar 2", "caly1 toolbar 2"})
        EXPECT_EQ(byName.count(name), 1u) << name;
    EXPECT_EQ(byName["caly0 toolbar 2"].dwValue, 0xABCDu);
    EXPECT_EQ(byName["calx1 toolbar 2"].dwValue, 0u);
    EXPECT_EQ(byName.count("deeper\\x"), 0u);

    EXPECT_EQ(HxApiLoadToolbar(1, File("keys.txt").c_str(), &number), 0);
    EXPECT_EQ(number, -1);
    EXPECT_STREQ(gDuplicateToolbarName, "Keys");
}

// ---- Names and values that look like DWORDs ----

// A toolbar named like a DWORD keeps that name: written as a DWORD it would
// be held as "0x00000041", another toolbar's name.
TEST_F(ToolbarFileTest, AHexLookingNameStaysTheNameTheFileGave)
{
    UseSettings({{DeviceKey(3, "Number Of Toolbars"), Hex(1)},
                 {ToolbarKey(3, 0, "Toolbar"), "0x41"},
                 {DeviceKey(2, "Number Of Toolbars"), Hex(1)},
                 {ToolbarKey(2, 0, "Toolbar"), "0x00000041"}});
    ASSERT_EQ(HxApiSaveToolbar(3, 0, File("hex.txt").c_str()), 1);
    int number = 77;
    EXPECT_EQ(HxApiLoadToolbar(3, File("hex.txt").c_str(), &number), 0);
    EXPECT_EQ(number, -1);

    const uint64_t before = live::LastRequestIndex();
    ASSERT_EQ(HxApiLoadToolbar(2, File("hex.txt").c_str(), &number), 1);
    EXPECT_EQ(number, 1);
    EXPECT_EQ(ToolbarRecordsSince(before, 1)["toolbar"], "S:0x41");
}

// Before the apply the names are read from the pending changes: the second
// import of one name is a duplicate there too.
TEST_F(ToolbarFileTest, TwoImportsOfOneHexLookingNameMakeOneToolbar)
{
    Write("hex.txt", "[x]\ntoolbar=0x41\n");
    HxApiLock lock;
    ToolbarImport outcome = ToolbarImport::Refused;
    EXPECT_EQ(ImportToolbarFromFile(3, File("hex.txt").c_str(), &outcome), 0);
    EXPECT_EQ(outcome, ToolbarImport::Made);
    EXPECT_EQ(SZ(3, 0, "Toolbar"), "0x41");
    memset(gDuplicateToolbarName, 0, sizeof gDuplicateToolbarName);
    EXPECT_EQ(ImportToolbarFromFile(3, File("hex.txt").c_str(), &outcome), -1);
    EXPECT_EQ(outcome, ToolbarImport::Duplicate);
    EXPECT_STREQ(gDuplicateToolbarName, "0x41");
    EXPECT_EQ(DW(3, -1, "Number Of Toolbars"), 1u);
}

// Generated toolbars whose names and values look like DWORDs, or nearly:
// the import gives back every value the export wrote, as the same text,
// but for a short hexadecimal text under a key whose values are not
// strings, which becomes that DWORD ("0x1F" comes back as 0x0000001F).
// Head values a toolbar lacks come back as a new toolbar has them.
TEST_F(ToolbarFileTest, GeneratedToolbarsWithHexLookingTextsRoundTrip)
{
    const std::vector<std::string> texts = {
        "0x41", "0x1F", "0x0000001F", "0x00000000", "0xFFFFFFFF", "0xffffffff", "0x0",
        "0x12345678", "0x123456789", "0x100000001", "0x20 then Enter", "0x", "0X1F",
        "0xZZ", " 0x1", "0x1F0x", "plain", ""};
    // Independent of the library's own test: 1 to 8 hexadecimal digits.
    const std::regex shortHex("0x[0-9A-Fa-f]{1,8}");
    std::mt19937 random(35);
    auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
    auto chance = [&](int percent) { return (int)(random() % 100) < percent; };

    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // name -> (text, string-typed)
        std::map<std::string, std::pair<std::string, bool>> values;
        values["toolbar"] = {pick(texts), true};
        for (const char* head : {"edge", "styles"})
            if (chance(70))
                values[head] = {pick(texts), true};
        for (const char* head : {"columns", "rows"})
            if (chance(70))
                values[head] = {chance(50) ? pick(texts) : Hex(random() % 4), false};
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 3; ++c)
                for (const ToolbarCellKey& cell : kToolbarCellKeys)
                    if (chance(40))
                        values[Lower(ToolbarCellName(cell.key, r, c))] = {
                            !cell.isString && chance(50) ? Hex(random()) : pick(texts), cell.isString};
        values["0x10"] = {pick(texts), false};
        values["custom:0:0"] = {pick(texts), false};

        SettingsMap map;
        for (const auto& entry : values)
            map[ToolbarKey(1, 0, entry.first)] = entry.second.first;
        UseSettings(map);
        ASSERT_EQ(HxApiSaveToolbar(1, 0, File("round.txt").c_str()), 1);
        const uint64_t before = live::LastRequestIndex();
        int number = 77;
        ASSERT_EQ(HxApiLoadToolbar(2, File("round.txt").c_str(), &number), 1);
        ASSERT_EQ(number, 0);

        std::map<std::string, std::string> expected = {
            {"edge", "S:None"}, {"styles", "S:*"}, {"columns", "D:" + Hex(1)}, {"rows", "D:" + Hex(1)}};
        for (const auto& entry : values) {
            const std::string& text = entry.second.first;
            const bool dword = !entry.second.second && std::regex_match(text, shortHex);
            expected[entry.first] =
                dword ? "D:" + Hex((uint32_t)strtoul(text.c_str() + 2, nullptr, 16)) : "S:" + text;
        }
        const std::map<std::string, std::string> written = ToolbarRecordsSince(before, 0);
        EXPECT_EQ(written, expected);
        // As the settings hold them, the values are the texts exported.
        for (const auto& entry : values) {
            const auto found = written.find(entry.first);
            ASSERT_NE(found, written.end()) << entry.first;
            const std::string held = found->second.substr(2);
            if (entry.second.second || !std::regex_match(entry.second.first, shortHex))
                EXPECT_EQ(held, entry.second.first) << entry.first;
        }
    }
}

// What a removed toolbar left in the slot is not the new toolbar's: the
// head values the file lacks are written as HxApiAddToolbar writes them.
// Cells outside the new grid stay as they are; nothing reads them.
TEST_F(ToolbarFileTest, HeadValuesTheFileLacksAreThoseOfANewToolbar)
{
    UseSettings({{DeviceKey(2, "Number Of Toolbars"), Hex(1)},
                 {ToolbarKey(2, 0, "Toolbar"), "Keys"},
                 {ToolbarKey(2, 1, "Toolbar"), "Old"},
                 {ToolbarKey(2, 1, "Edge"), "Top"},
                 {ToolbarKey(2, 1, "Styles"), "old-style"},
                 {ToolbarKey(2, 1, "Columns"), Hex(32)},
                 {ToolbarKey(2, 1, "Rows"), Hex(32)},
                 {ToolbarKey(2, 1, "Press:5:5"), "stale"}});
    struct Case {
        const char* file;
        std::map<std::string, std::string> written;
    };
    const Case cases[] = {
        {"[x]\ntoolbar=New\n",
         {{"toolbar", "S:New"}, {"edge", "S:None"}, {"styles", "S:*"},
          {"columns", "D:0x00000001"}, {"rows", "D:0x00000001"}}},
        // Given in any letter case, a head value is the file's own.
        {"[x]\ntoolbar=New\nEdge=Left\nROWS=0x00000002\nstyles=\n",
         {{"toolbar", "S:New"}, {"Edge", "S:Left"}, {"styles", "S:"},
          {"columns", "D:0x00000001"}, {"ROWS", "D:0x00000002"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Write("new.txt", c.file);
        const uint64_t before = live::LastRequestIndex();
        int number = 77;
        ASSERT_EQ(HxApiLoadToolbar(2, File("new.txt").c_str(), &number), 1);
        EXPECT_EQ(number, 1);
        EXPECT_EQ(ToolbarRecordsSince(before, 1), c.written);
    }
}

// ---- The reader on its own ----

TEST(ToolbarFileReader, LinesAndValuesAtTheirLimits)
{
    // The longest line is read whole; one byte more and it is skipped whole,
    // here a header that then never was.
    for (size_t length : {kToolbarLineLimit, kToolbarLineLimit + 1}) {
        SCOPED_TRACE(length);
        ToolbarFileContent content;
        const std::string file = "[" + std::string(length - 1, 'h') + "\nt=1\n";
        ParseToolbarFile(file.data(), file.size(), 0, &content);
        EXPECT_EQ(content.sawHeader, length == kToolbarLineLimit);
        EXPECT_EQ(content.toolbar.size(), length == kToolbarLineLimit ? 1u : 0u);
    }

    // A name with a zero byte is skipped; values too long for a
    // settings-change record, or with a zero byte (which would cut them
    // short), are read and then refuse the import; the last line has no
    // line feed.
    ToolbarFileContent content;
    const std::string file = "[h]\nc=" + std::string(4095, 'c') + "\nd=" + std::string(4096, 'd') +
                             "\n" + std::string("e\0=1\nf=1\0\ng=ok", 14);
    ParseToolbarFile(file.data(), file.size(), 3, &content);
    std::vector<std::string> names;
    for (const auto& pair : content.toolbar)
        names.push_back(pair.first);
    EXPECT_EQ(names, (std::vector<std::string>{"c", "d", "f", "g"}));
    EXPECT_FALSE(content.lineTooLong);
    std::vector<ToolbarWrite> writes;
    EXPECT_FALSE(PlanToolbarImport(content, 1, 3, &writes));

    // Which lines spoil the file: those that would be written.
    auto spoiled = [](const ToolbarFileContent& parsed) {
        std::vector<ToolbarWrite> planned;
        return parsed.lineTooLong || !PlanToolbarImport(parsed, 1, 3, &planned);
    };
    struct Spoils {
        std::string file;
        bool refused;
    };
    const std::string big(4096, 'v');
    const Spoils spoils[] = {
        {"[h]\nc=" + std::string(4095, 'c') + "\n", false},
        {"[h]\nc=" + big + "\n", true},
        {"[h]\ncalx0 toolbar TOOLBAR_NUMBER=" + big + "\n", true},
        {"calx0 toolbar TOOLBAR_NUMBER=" + big + "\n[h]\n", true},
        {"[h]\nc=" + std::string(kToolbarLineLimit, 'c') + "\n", true},
        {"[h]\nc=1" + std::string(kToolbarLineLimit, ' ') + "\n", true},  // not read whole
        {"other=" + big + "\n[h]\n", false},       // before the header: never written
        {"[h]\nbad\\name=" + big + "\n", false},  // a name the settings cannot take
        {"[h]\n" + std::string(kToolbarLineLimit, ' ') + "c=1\n", false},
    };
    for (const Spoils& c : spoils) {
        SCOPED_TRACE(c.file.substr(0, 40));
        ParseToolbarFile(c.file.data(), c.file.size(), 3, &content);
        EXPECT_EQ(spoiled(content), c.refused);
    }
}

// A DWORD only where the settings would hold one, and never under the keys
// whose values are strings: the text the export wrote comes back.
TEST(ToolbarFileReader, WhichValuesAreDwords)
{
    struct Case {
        const char* name;
        const char* text;
        bool dword;
        uint32_t value;
    };
    const Case cases[] = {
        {"columns", "0x1F", true, 31},
        {"columns", "0x0000FFFF", true, 65535},
        {"columns", "0xFFFFFFFF", true, ~0u},
        {"columns", "0xffffffff", true, ~0u},
        {"columns", "0x0", true, 0},
        {"toggle:0:0", "0x00000001", true, 1},
        {"custom", "0xABCDEF12", true, 0xABCDEF12},
        // Not a cell of a string key, so not string-typed.
        {"actiondata:x:0", "0x1", true, 1},
        {"actiondata:0", "0x1", true, 1},
        {"sound:0:0:0", "0x1", true, 1},
        // More than eight digits, or anything after them: the text stays.
        {"columns", "0x100000001", false, 0},
        {"columns", "0x123456789", false, 0},
        {"columns", "0x000000001", false, 0},
        {"press:1:2x", "0x20 then Enter", false, 0},
        {"columns", "0x20 then Enter", false, 0},
        {"columns", "0x1F ", false, 0},
        {"columns", "0x", false, 0},
        {"columns", "0xZZ", false, 0},
        {"columns", "0X1F", false, 0},
        {"columns", " 0x1", false, 0},
        {"columns", "31", false, 0},
        // The string-typed keys, in any letter case.
        {"toolbar", "0x41", false, 0},
        {"Toolbar", "0x00000041", false, 0},
        {"EDGE", "0x1F", false, 0},
        {"styles", "0x0", false, 0},
        {"actiondata:0:2", "0x1", false, 0},
        {"ActionData2:10:3", "0x1", false, 0},
        {"releasesound:0:0", "0x1", false, 0},
        {"toggleitem:3:4", "0x1", false, 0},
        {"togglevalue:0:0", "0x1", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.text);
        uint32_t value = 0xA5A5A5A5;
        EXPECT_EQ(ToolbarValueIsDword(c.name, c.text, &value), c.dword);
        EXPECT_EQ(value, c.dword ? c.value : 0xA5A5A5A5);
    }
    for (const ToolbarHeadKey& head : kToolbarHeadKeys)
        EXPECT_EQ(ToolbarKeyIsString(head.key), head.isString) << head.key;
    for (const ToolbarCellKey& cell : kToolbarCellKeys)
        EXPECT_EQ(ToolbarKeyIsString(ToolbarCellName(cell.key, 31, 0)), cell.isString) << cell.key;
}

// The bound on a file's size counts the export's own head lines.
TEST(ToolbarFileReader, TheHeadOfAFileIsWhatTheExportWrites)
{
    const uint32_t calibration[4] = {0, 0, 0, 0};
    EXPECT_EQ(FormatToolbarFile(ToolbarValues{{"a", "b"}}, calibration).size(),
              kToolbarFileHeadBytes + 4);
}

TEST(ToolbarFileReader, PlaceholderNamesTakeTheNewNumber)
{
    ToolbarFileContent content;
    const std::string file =
        "caly1 toolbar TOOLBAR_NUMBER=0x1\n"      // before the header: kept, numbered
        "CALY0 TOOLBAR TOOLBAR_NUMBER=0x2\n"      // not as the export writes it
        "[a]\n"
        "caly1 toolbar TOOLBAR_NUMBER=0x3\n"
        "long name with toolbar TOOLBAR_NUMBER=4\n"
        "Toolbar=First\n"
        "toolbar=Second\n";
    ParseToolbarFile(file.data(), file.size(), 12, &content);
    EXPECT_EQ(content.early, (ToolbarValues{{"caly1 toolbar 12", "0x1"}}));
    EXPECT_EQ(content.device,
              (ToolbarValues{{"caly1 toolbar 12", "0x3"}, {"long name with12", "4"}}));
    // Both name the toolbar; the one written last holds.
    std::string name;
    ASSERT_TRUE(ToolbarFileName(content, &name));
    EXPECT_EQ(name, "Second");
    ParseToolbarFile(file.data(), file.find("Toolbar="), 12, &content);
    EXPECT_FALSE(ToolbarFileName(content, &name));
}

}  // namespace
