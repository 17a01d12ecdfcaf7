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

class ToolbarFileTest : public ToolbarTest {
protected:
    void SetUp() override
    {
        ToolbarTest::SetUp();
        char pattern[] = "/tmp/vexo-toolbar-file-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override
    {
        std::string command = "rm -rf '" + folder + "'";
        EXPECT_EQ(system(command.c_str()), 0);
        ToolbarTest::TearDown();
    }
    std::string File(const std::string& name) const { return folder + "/" + name; }
    void Write(const std::string& name, const std::string& bytes) const
    {
        live::WriteFile(File(name), bytes);
    }

    // Device 2 with toolbars 0 "Keys" and 1 "Pad".
    static void TwoToolbarsOnDevice2()
    {
        UseSettings({{DeviceKey(2, "Number Of Toolbars"), Hex(2)},
                     {ToolbarKey(2, 0, "Toolbar"), "Keys"},
                     {ToolbarKey(2, 1, "Toolbar"), "Pad"}});
    }

    std::string folder;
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
        {6, 2, "actiondata:0:0", nullptr, 0x20},
        {6, 2, "columns ", " 0x1", 0},
        {6, 2, "edge", "0x", 0},
        {6, 2, "imagenormal:0:0", "last", 0},
        {6, 2, "press:0:0", "0xZZ", 0},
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
    // Ten records and one, then the reload request.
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

// Files that would make a toolbar without a name of its own, or lose a
// value: refused before anything is written, with no duplicate reported.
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
        std::map<std::string, std::string> written;
        for (const SettingsChange& record : RecordsSince(before))
            if (record.category == 6)
                written[record.name] = record.valueText();
        if (fits) {
            EXPECT_EQ(written, (std::map<std::string, std::string>{
                                   {"press:0:0", press}, {"sound:0:0", "ding.wav"}, {"toolbar", "Big"}}));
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

    // Values that fit a settings-change record, and names and values with a
    // zero byte (which would cut them short); the last line has no line feed.
    ToolbarFileContent content;
    const std::string file = "[h]\nc=" + std::string(4095, 'c') + "\nd=" + std::string(4096, 'd') +
                             "\n" + std::string("e\0=1\nf=1\0\ng=ok", 14);
    ParseToolbarFile(file.data(), file.size(), 3, &content);
    std::vector<std::string> names;
    for (const auto& pair : content.toolbar)
        names.push_back(pair.first);
    EXPECT_EQ(names, (std::vector<std::string>{"c", "g"}));
    EXPECT_TRUE(content.valueRefused);

    // Which lines spoil the file: those that would be written.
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
        EXPECT_EQ(content.valueRefused, c.refused);
    }

    struct Case {
        const char* text;
        bool dword;
        uint32_t value;
    };
    const Case cases[] = {{"0x1F", true, 31},         {"0x0000FFFF", true, 65535},
                          {"0xFFFFFFFF", true, ~0u},  {"0x100000001", true, 1},
                          {"0x", false, 0},           {"0xZZ", false, 0},
                          {"0X1F", false, 0},         {" 0x1", false, 0},
                          {"31", false, 0}};
    for (const Case& c : cases) {
        uint32_t value = 0;
        EXPECT_EQ(ToolbarValueIsDword(c.text, &value), c.dword) << c.text;
        if (c.dword) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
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
