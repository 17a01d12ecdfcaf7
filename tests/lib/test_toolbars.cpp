// Toolbars against the stand-in daemon: what add, find and remove leave in
// the pending changes, the recent-button query's requests and answers, and
// the enable request.
#include "toolbar_fixture.h"

#include <string.h>
#include <unistd.h>

using namespace toolbars;
using vexosim::Bytes;

// Registering the environment in a static initializer makes it run before any test; gtest takes
// ownership of the object, and the variable exists only to force the call.
static auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new live::Environment);

namespace {

// Request code the enable test looks up in the daemon's log; its value is only matched, never
// interpreted here.
constexpr uint32_t kCodeEnable = 0x1C2584;
// Code of the recent-button query; data replies for it are keyed by the request's leading words,
// so each (toolbar, button) pair can get its own answer.
constexpr uint32_t kCodeRecent = 0x1B2480;

// Packs each word as four little-endian bytes, lowest first: LE32({1, 2}) gives 01 00 00 00 02 00
// 00 00. It builds both the (toolbar, button, 0) request prefixes and the reply payloads.
Bytes LE32(std::initializer_list<uint32_t> words)
{
    Bytes out;
    for (uint32_t w : words)
        for (int s = 0; s < 32; s += 8)
            out.push_back(uint8_t(w >> s));
    return out;
}

// ---- Add and find ----

TEST_F(ToolbarTest, AddMakesToolbarZeroOnADeviceWithoutCountAndRefusesItsNameTwice)
{
    // Device 3 starts with no count at all: find reports -1, remove reports 0, and neither queues
    // a write.
    EXPECT_EQ(HxApiGetNamedToolbar(3, "Keys"), -1);
    EXPECT_EQ(HxApiRemoveToolbar(3, "Keys"), 0);
    EXPECT_EQ(PendingCount(), 0);

    // On success add returns 1 and queues six writes, in the order the table below fixes.
    ASSERT_EQ(HxApiAddToolbar(3, "Keys"), 1);
    // The five values of the new sub-key in order, then the count.
    struct Expected {
        // Slot the value's path belongs to; -1 selects the device-level path, where the count
        // lives.
        int toolbar;
        const char* name;
        const char* text;  // null for a DWORD
        unsigned dword;
    };
    // Without a count the new toolbar takes slot 0 and the count is written last, as 1; a fresh
    // toolbar is a 1 x 1 grid with edge "None" and styles "*".
    const Expected expected[] = {{0, "Toolbar", "Keys", 0}, {0, "Edge", "None", 0},
                                 {0, "Styles", "*", 0},     {0, "Columns", nullptr, 1},
                                 {0, "Rows", nullptr, 1},   {-1, "Number Of Toolbars", nullptr, 1}};
    ASSERT_EQ(PendingCount(), 6);
    // Each pending change is checked for path, name and type; strings compare sValue and DWORDs
    // compare dwValue, so a value of the wrong type fails even when its number matches.
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_TRUE(SameText(Pending(i)->path, PathOf(3, expected[i].toolbar).c_str()));
        EXPECT_STREQ(Pending(i)->name, expected[i].name);
        if (expected[i].text) {
            EXPECT_EQ(Pending(i)->valueType, (unsigned)HxValueString);
            EXPECT_STREQ(Pending(i)->sValue, expected[i].text);
        } else {
            EXPECT_EQ(Pending(i)->valueType, (unsigned)HxValueDWORD);
            EXPECT_EQ(Pending(i)->dwValue, expected[i].dword);
        }
    }

    // A repeated name is refused with 0 before anything is queued.
    EXPECT_EQ(HxApiAddToolbar(3, "Keys"), 0);
    EXPECT_EQ(PendingCount(), 6) << "a refused add wrote something";
    // Find now returns the slot the add chose.
    EXPECT_EQ(HxApiGetNamedToolbar(3, "Keys"), 0);
    EXPECT_EQ(HxApiGetNamedToolbar(3, "keys"), -1) << "names are compared with regard to case";
    // Remove is just as strict about case, so "KEYS" is not found.
    EXPECT_EQ(HxApiRemoveToolbar(3, "KEYS"), 0);
}

TEST_F(ToolbarTest, AddRefusesLongNamesNullsAndDevicesWithoutSettings)
{
    // 19 characters is the longest name accepted: twenty is refused below and nineteen is accepted
    // at the end of the test.
    const std::string nineteen(19, 'n'), twenty(20, 't');
    EXPECT_EQ(HxApiAddToolbar(1, twenty.c_str()), 0);
    // A null name is refused by all three calls: add gives 0, find -1, remove 0.
    EXPECT_EQ(HxApiAddToolbar(1, nullptr), 0);
    // Names the setters refuse (they would hide the file's end marker) stop
    // the add before its other values are written.
    EXPECT_EQ(HxApiAddToolbar(1, "Keys<eof>"), 0);
    EXPECT_EQ(HxApiAddToolbar(1, "Keys crc=1"), 0);
    EXPECT_EQ(HxApiGetNamedToolbar(1, nullptr), -1);
    EXPECT_EQ(HxApiRemoveToolbar(1, nullptr), 0);
    // The general level and a removed device carry no toolbars.
    for (uint8_t device : {0, 4, 9}) {
        SCOPED_TRACE(device);
        EXPECT_EQ(HxApiAddToolbar(device, "Keys"), 0);
        EXPECT_EQ(HxApiGetNamedToolbar(device, "Keys"), -1);
        EXPECT_EQ(HxApiRemoveToolbar(device, "Keys"), 0);
    }
    // None of the refused calls above queued anything.
    EXPECT_EQ(PendingCount(), 0);

    // The 19-character name is stored whole as the toolbar's name.
    ASSERT_EQ(HxApiAddToolbar(1, nineteen.c_str()), 1);
    EXPECT_EQ(SZ(1, 0, "Toolbar"), nineteen);
}

TEST_F(ToolbarTest, CountsBeyondTheModelAreDamaged)
{
    // At 1024 toolbars the device is full; a count above it is no count.
    UseSettings({{DeviceKey(1, "Number Of Toolbars"), Hex(1024)},
                 {ToolbarKey(1, 0, "Toolbar"), "First"}});
    // A count of exactly 1024 still works for find, but add is refused because no slot is left.
    EXPECT_EQ(HxApiGetNamedToolbar(1, "First"), 0);
    EXPECT_EQ(HxApiAddToolbar(1, "More"), 0);
    EXPECT_EQ(PendingCount(), 0);

    UseSettings({{DeviceKey(1, "Number Of Toolbars"), Hex(1025)},
                 {ToolbarKey(1, 0, "Toolbar"), "First"}});
    // At 1025 the count is treated as damaged: even slot 0's name is not found, and add and remove
    // are both refused.
    EXPECT_EQ(HxApiGetNamedToolbar(1, "First"), -1);
    EXPECT_EQ(HxApiAddToolbar(1, "More"), 0);
    EXPECT_EQ(HxApiRemoveToolbar(1, "First"), 0);
    EXPECT_EQ(PendingCount(), 0);

    uint16_t button = 0;
    uint32_t value = 0;
    // The recent-button query goes through the same lookup and prints the missing toolbar as
    // 0xffffffff, find's -1 shown unsigned.
    EXPECT_EQ(Printed([&] { HxApiGetRecentToolbarButton(1, "First", 0, 0, &button, &value); }),
              "HxApiGetRecentToolbarButton failed toolbar == 0xffffffff\n");

    // A count that reads negative is none.
    UseSettings({{DeviceKey(1, "Number Of Toolbars"), "0xFFFFFFFF"},
                 {ToolbarKey(1, 0, "Toolbar"), "First"}});
    // 0xFFFFFFFF reads as -1 and counts as zero toolbars, so find misses "First", while add writes
    // "Again" over slot 0 and sets the count to 1.
    EXPECT_EQ(HxApiGetNamedToolbar(1, "First"), -1);
    ASSERT_EQ(HxApiAddToolbar(1, "Again"), 1);
    EXPECT_EQ(SZ(1, 0, "Toolbar"), "Again");
    EXPECT_EQ(DW(1, -1, "Number Of Toolbars"), 1u);
}

TEST_F(ToolbarTest, EveryEntryPointPrintsItsTraceLineAboveLevelZero)
{
    // One toolbar "Keys" so that enable and the recent-button query name a real toolbar; "Pad" is
    // never found, which still prints the entry line.
    UseSettings({{DeviceKey(1, "Number Of Toolbars"), Hex(1)}, {ToolbarKey(1, 0, "Toolbar"), "Keys"}});
    uint16_t button = 0;
    uint32_t value = 0;
    // Save and load need a real path; the file is removed at the end of the test.
    const std::string file = live::Environment::folder() + "/trace-toolbar.txt";
    struct Case {
        const char* line;
        std::function<void()> call;
    };
    // The entry lines differ in form, some with " - called", so each is spelled out.
    const Case cases[] = {
        {"HxApiAddToolbar called\n", [] { HxApiAddToolbar(1, "Pad"); }},
        {"HxApiGetNamedToolbar called\n", [] { HxApiGetNamedToolbar(1, "Pad"); }},
        {"HxApiRemoveToolbar called\n", [] { HxApiRemoveToolbar(1, "Pad"); }},
        {"HxApiEnableToolbar - called\n", [] { HxApiEnableToolbar(1, "Keys", 1); }},
        {"HxApiGetRecentToolbarButton called\n",
         [&] { HxApiGetRecentToolbarButton(1, "Keys", 1, 0, &button, &value); }},
        {"HxApiSaveToolbar - called\n", [&] { HxApiSaveToolbar(1, 0, file.c_str()); }},
        {"HxApiLoadToolbar - called\n", [&] { HxApiLoadToolbar(1, file.c_str(), nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // At level 0 these calls print nothing at all.
        HxApiSetApiTraceLevel(0);
        EXPECT_EQ(Printed(c.call), "");
        HxApiSetApiTraceLevel(1);
        // At level 1 only the start of the output is compared, since a call may print more lines
        // after its entry line.
        EXPECT_EQ(Printed(c.call).compare(0, strlen(c.line), c.line), 0);
    }
    // The trace level is global, so it is reset for the tests that follow.
    HxApiSetApiTraceLevel(0);
    unlink(file.c_str());
}

// ---- Removal ----

// Device 1: toolbar 0 "A" 1 x 1; 1 "B" 3 x 3, edge "Top", calibration
// 11..14; 2 "C" 2 rows x 3 columns, "Left", calibration 21..24. Every cell
// value of B and C is its own, and one of C's strings has 2,000 characters.
class RemovalTest : public ToolbarTest {
protected:
    // One toolbar of the fixture: its header values, grid size and first calibration value.
    struct Toolbar {
        char letter;
        const char* edge;
        int rows, columns;
        uint32_t calibration;  // first of four consecutive values
    };
    // Calibration 0 means none: Describe writes no calibration values for A and ExpectToolbarAt
    // checks none.
    static constexpr Toolbar kA{'A', "None", 1, 1, 0};
    static constexpr Toolbar kB{'B', "Top", 3, 3, 11};
    static constexpr Toolbar kC{'C', "Left", 2, 3, 21};

    // Gives each string cell a text unique to toolbar, key index, row and column, e.g. ('B', 0, 1,
    // 2) gives "B-", key 0's name, "-1-2"; one cell of C is 2,000 'z' instead, to see a long value
    // moved whole.
    static std::string CellText(char letter, int key, int r, int c)
    {
        if (letter == 'C' && key == 0 && r == 1 && c == 2)
            return std::string(2000, 'z');
        return std::string(1, letter) + "-" + kToolbarCellKeys[key].key + "-" + std::to_string(r) +
               "-" + std::to_string(c);
    }
    // A unique, never-zero DWORD per cell, so a moved value is told apart from a cleared 0: B (2),
    // key 3, row 1, column 2 gives 200000 + 3000 + 10 + 2 + 1 = 203013.
    static uint32_t CellDword(char letter, int key, int r, int c)
    {
        return (uint32_t)(letter - 'A' + 1) * 100000 + key * 1000 + r * 10 + c + 1;
    }

    // Fills `map` with toolbar t in `slot`: the header under the toolbar's sub-key, calibration at
    // device level under names built from the slot, and every cell key of every row and column,
    // strings as CellText and DWORDs as hex text.
    static void Describe(SettingsMap* map, int slot, const Toolbar& t, int device = 1)
    {
        (*map)[ToolbarKey(device, slot, "Toolbar")] = std::string(1, t.letter);
        (*map)[ToolbarKey(device, slot, "Edge")] = t.edge;
        (*map)[ToolbarKey(device, slot, "Styles")] = std::string("styles ") + t.letter;
        (*map)[ToolbarKey(device, slot, "Rows")] = Hex(t.rows);
        (*map)[ToolbarKey(device, slot, "Columns")] = Hex(t.columns);
        // Calibration values are named after the slot, so a moved toolbar's values must be written
        // again under its new number.
        if (t.calibration)
            for (int which = 0; which < 4; ++which)
                (*map)[DeviceKey(device, ToolbarCalibrationName(which, slot))] =
                    Hex(t.calibration + which);
        for (int r = 0; r < t.rows; ++r)
            for (int c = 0; c < t.columns; ++c)
                for (int k = 0; k < kToolbarCellKeyCount; ++k)
                    (*map)[ToolbarKey(device, slot, ToolbarCellName(kToolbarCellKeys[k].key, r, c))] =
                        kToolbarCellKeys[k].isString ? CellText(t.letter, k, r, c)
                                                     : Hex(CellDword(t.letter, k, r, c));
    }

    // A fresh map on each call, so a case can change its own copy without touching the others.
    static SettingsMap ThreeToolbars()
    {
        SettingsMap map;
        map[DeviceKey(1, "Number Of Toolbars")] = Hex(3);
        Describe(&map, 0, kA);
        Describe(&map, 1, kB);
        Describe(&map, 2, kC);
        return map;
    }

    void SetUp() override
    {
        // The base fixture is set up before these settings are put in place.
        ToolbarTest::SetUp();
        UseSettings(ThreeToolbars());
    }

    // Slot `slot` holds toolbar t's header, grid and calibration.
    static void ExpectToolbarAt(int slot, const Toolbar& t)
    {
        SCOPED_TRACE(std::string("toolbar ") + t.letter + " at " + std::to_string(slot));
        EXPECT_EQ(SZ(1, slot, "Toolbar"), std::string(1, t.letter));
        EXPECT_EQ(SZ(1, slot, "Edge"), t.edge);
        EXPECT_EQ(SZ(1, slot, "Styles"), std::string("styles ") + t.letter);
        EXPECT_EQ(DW(1, slot, "Rows"), (unsigned)t.rows);
        EXPECT_EQ(DW(1, slot, "Columns"), (unsigned)t.columns);
        // Skipped for A, whose calibration is 0; the values are read at device level (-1) under
        // the slot's names.
        for (int which = 0; t.calibration && which < 4; ++which)
            EXPECT_EQ(DW(1, -1, ToolbarCalibrationName(which, slot)), t.calibration + which);
    }

    // Cells rows x columns of `slot` hold `letter`'s values (0 for cleared).
    static void ExpectCells(int slot, int firstRow, int rows, int columns, char letter)
    {
        // Rows run from firstRow up to, not through, rows: ExpectCells(1, 2, 3, 3, 'B') checks
        // only row 2, columns 0 to 2. A letter of 0 expects "" and 0.
        for (int r = firstRow; r < rows; ++r)
            for (int c = 0; c < columns; ++c)
                for (int k = 0; k < kToolbarCellKeyCount; ++k) {
                    const std::string name = ToolbarCellName(kToolbarCellKeys[k].key, r, c);
                    SCOPED_TRACE(name + " of slot " + std::to_string(slot));
                    if (kToolbarCellKeys[k].isString)
                        EXPECT_EQ(SZ(1, slot, name), letter ? CellText(letter, k, r, c) : "");
                    else
                        EXPECT_EQ(DW(1, slot, name), letter ? CellDword(letter, k, r, c) : 0u);
                }
    }
};

// Out-of-class definitions give the constexpr members storage, which they need because Describe
// and ExpectToolbarAt bind them to references.
constexpr RemovalTest::Toolbar RemovalTest::kA;
constexpr RemovalTest::Toolbar RemovalTest::kB;
constexpr RemovalTest::Toolbar RemovalTest::kC;

TEST_F(RemovalTest, RemovingTheMiddleOneMovesTheLastIntoItsSlot)
{
    // Removing slot 1 of three moves only the last toolbar, C, into slot 1; nothing else shifts.
    ASSERT_EQ(HxApiRemoveToolbar(1, "B"), 1);
    ExpectToolbarAt(1, kC);
    ExpectCells(1, 0, 2, 3, 'C');  // the moved grid, the long value whole
    ExpectCells(1, 2, 3, 3, 'B');  // outside it, B's cells stay
    // The count drops from 3 to 2, so slot 2 now lies beyond it.
    EXPECT_EQ(DW(1, -1, "Number Of Toolbars"), 2u);
    // The vacated slot: cells cleared over its own grid, the rest kept.
    ExpectCells(2, 0, 2, 3, 0);
    // Slot 2 keeps C's header and calibration; only its cells were cleared.
    ExpectToolbarAt(2, kC);
    ExpectToolbarAt(0, kA);
}

TEST_F(RemovalTest, RemovingTheFirstMovesEveryOtherDown)
{
    // Removing slot 0 moves every later toolbar down by one, B to 0 and C to 1, unlike the middle
    // case, where only the last one moves.
    ASSERT_EQ(HxApiRemoveToolbar(1, "A"), 1);
    ExpectToolbarAt(0, kB);
    ExpectCells(0, 0, 3, 3, 'B');
    ExpectToolbarAt(1, kC);
    ExpectCells(1, 0, 2, 3, 'C');
    // C's 2 x 3 grid covers rows 0 and 1 of slot 1, which held B's 3 x 3 grid, so B's row 2 stays.
    ExpectCells(1, 2, 3, 3, 'B');
    EXPECT_EQ(DW(1, -1, "Number Of Toolbars"), 2u);
    ExpectCells(2, 0, 2, 3, 0);
}

TEST_F(RemovalTest, RemovingTheLastOnlyClearsItsCells)
{
    // The last toolbar needs no move: its name stays in slot 2, and only the count and its cells
    // change.
    ASSERT_EQ(HxApiRemoveToolbar(1, "C"), 1);
    EXPECT_EQ(DW(1, -1, "Number Of Toolbars"), 2u);
    ExpectCells(2, 0, 2, 3, 0);
    EXPECT_EQ(SZ(1, 2, "Toolbar"), "C");
    ExpectToolbarAt(1, kB);
    ExpectCells(1, 0, 3, 3, 'B');
    // Only the count and C's 6 x 20 cell values were written.
    EXPECT_EQ(PendingCount(), 1 + 6 * 20);
}

TEST_F(RemovalTest, RemovingTheOnlyToolbarLeavesNoneAndItsCellCleared)
{
    // Device 2 holds just A, a 1 x 1 grid, so slot 0 is both the first and the last.
    SettingsMap map;
    map[DeviceKey(2, "Number Of Toolbars")] = Hex(1);
    Describe(&map, 0, kA, 2);
    UseSettings(map);
    ASSERT_EQ(HxApiRemoveToolbar(2, "A"), 1);
    EXPECT_EQ(DW(2, -1, "Number Of Toolbars"), 0u);
    for (const ToolbarCellKey& cell : kToolbarCellKeys) {
        const std::string name = ToolbarCellName(cell.key, 0, 0);
        if (cell.isString)
            EXPECT_EQ(SZ(2, 0, name), "") << name;
        else
            EXPECT_EQ(DW(2, 0, name), 0u) << name;
    }
    // The name value stays, but with the count at 0 find no longer reaches it.
    EXPECT_EQ(SZ(2, 0, "Toolbar"), "A");
    EXPECT_EQ(HxApiGetNamedToolbar(2, "A"), -1);
}

// Every case must fail with 0 and queue nothing, so a removal is checked in full before its first
// write.
TEST_F(RemovalTest, ARemovalThatCannotFinishWritesNothing)
{
    struct Case {
        const char* what;
        std::string key, value;  // changed in the settings first, when set
        uint8_t device;
        const char* name;
    };
    // The grid cases raise C or B past 1,024 cells (3 x 400 = 1,200); removing A would have to
    // move both.
    const Case cases[] = {
        {"name in other case", "", "", 1, "b"},
        {"last grid of 1,200 cells", ToolbarKey(1, 2, "Rows"), Hex(400), 1, "A"},
        {"moved grid 40 x 40", ToolbarKey(1, 1, "Columns"), Hex(400), 1, "A"},
        {"a moved value the setters refuse", ToolbarKey(1, 2, "Press:0:1"), std::string(5000, 'p'), 1,
         "B"},
        {"a moved name the setters refuse", ToolbarKey(1, 2, "Toolbar"), std::string(4096, 'n'), 1,
         "A"},
        // Files written before the setters refused such texts may hold them:
        // moved, they would hide the end marker of a file written later.
        {"a moved value holding the end marker", ToolbarKey(1, 2, "Sound:0:0"), "x<eof>y", 1, "A"},
        {"a moved value holding the checksum lead", ToolbarKey(1, 1, "Press:0:0"), "crc=1", 1, "A"},
        {"a moved name holding the end marker", ToolbarKey(1, 2, "Toolbar"), "C<eof>", 1, "B"},
        // Longer than a String: unreadable, never an empty value to move,
        // nor an empty name to find.
        {"a moved value too long to read", ToolbarKey(1, 1, "ActionData:0:0"), std::string(40000, 'a'),
         1, "A"},
        {"a moved name too long to read", ToolbarKey(1, 2, "Toolbar"), std::string(40000, 'n'), 1, "B"},
        {"a name too long to read is no name", ToolbarKey(1, 0, "Toolbar"), std::string(40000, 'n'), 1,
         ""},
        {"general level", "", "", 0, "B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the three toolbars with at most one value changed.
        SettingsMap map = ThreeToolbars();
        if (!c.key.empty())
            map[c.key] = c.value;
        UseSettings(map);
        CStore::ClearAndDestroy();
        EXPECT_EQ(HxApiRemoveToolbar(c.device, c.name), 0);
        EXPECT_EQ(PendingCount(), 0);
    }
    // Columns x rows of exactly 1,024 cells move whole.
    SettingsMap map = ThreeToolbars();
    // 32 x 32 is exactly 1,024 cells, the largest grid that moves; Sound:31:31 is its last cell.
    map[ToolbarKey(1, 2, "Rows")] = Hex(32);
    map[ToolbarKey(1, 2, "Columns")] = Hex(32);
    map[ToolbarKey(1, 2, "Sound:31:31")] = "corner.wav";
    UseSettings(map);
    // Removing A moves C from slot 2 to slot 1, corner cell included.
    ASSERT_EQ(HxApiRemoveToolbar(1, "A"), 1);
    EXPECT_EQ(SZ(1, 1, "Sound:31:31"), "corner.wav");
    EXPECT_EQ(DW(1, 1, "Rows"), 32u);
}

TEST_F(RemovalTest, AToolbarAddedAfterARemovalTakesTheCalibrationLeftAtItsNumber)
{
    // Once B is gone the count is 2, so D is added at slot 2, where C's calibration values were
    // left behind.
    ASSERT_EQ(HxApiRemoveToolbar(1, "B"), 1);
    ASSERT_EQ(HxApiAddToolbar(1, "D"), 1);
    EXPECT_EQ(HxApiGetNamedToolbar(1, "D"), 2);
    int calibration = 0;
    ASSERT_EQ(HxApiGetSettingDWORD(1, "CalX0 Toolbar 2", &calibration), 1);
    // 21 is kC's first calibration value, still stored under slot 2's name.
    EXPECT_EQ(calibration, 21);
}

// ---- The recent-button query ----

class RecentButtonTest : public ToolbarTest {
protected:
    // Keys is toolbar 1 of device 1; any data replies left for its buttons 0 to 2 are cleared
    // first, because every test shares the daemon.
    void SetUp() override
    {
        ToolbarTest::SetUp();
        UseSettings({{DeviceKey(1, "Number Of Toolbars"), Hex(2)},
                     {ToolbarKey(1, 0, "Toolbar"), "Other"},
                     {ToolbarKey(1, 1, "Toolbar"), "Keys"}});
        for (uint32_t b = 0; b < 3; ++b)
            live::Daemon().clearDataReply(kCodeRecent, LE32({1, b}));
    }
    void TearDown() override
    {
        // Clears every (1, button) prefix these tests answer, up to 0xFFFF, so no reply outlives
        // its test.
        for (uint32_t b : {0u, 1u, 2u, 3u, 0xFFFEu, 0xFFFFu})
            live::Daemon().clearDataReply(kCodeRecent, LE32({1, b}));
        ToolbarTest::TearDown();
    }
    static void Answer(uint32_t button, uint8_t status, const Bytes& data)
    {
        // A standing reply to every query whose data begins with toolbar 1 and `button`.
        live::Daemon().setDataReply(kCodeRecent, LE32({1, button}), status, data);
    }
    // The (toolbar, button, 0) words of every query request after `after`.
    static std::vector<Bytes> QueriesSince(uint64_t after)
    {
        // Only requests logged after index `after` count; each must ask for an 8-byte answer and
        // target device 1.
        std::vector<Bytes> sent;
        for (const auto& entry : live::Daemon().requestsWithCode(kCodeRecent))
            if (entry.index > after) {
                EXPECT_EQ(entry.outLength, 8u);
                EXPECT_EQ(entry.device, 1u);
                sent.push_back(entry.data);
            }
        return sent;
    }
};

TEST_F(RecentButtonTest, TheLargestValueWinsTheLowestButtonAmongEquals)
{
    // Buttons 1 and 2 tie at 9, above button 0's 7.
    Answer(0, 1, LE32({7}));
    Answer(1, 1, LE32({9}));
    Answer(2, 1, LE32({9}));
    uint64_t before = live::LastRequestIndex();
    uint16_t button = 77;
    uint32_t value = 77;
    // The query compares names without regard to case.
    ASSERT_EQ(HxApiGetRecentToolbarButton(1, "keys", 0, 2, &button, &value), 1);
    // Of the tied buttons, the first one queried wins.
    EXPECT_EQ(button, 1);
    EXPECT_EQ(value, 9u);
    // One request per button, in order, each of the form (toolbar, button, 0).
    EXPECT_EQ(QueriesSince(before),
              (std::vector<Bytes>{LE32({1, 0, 0}), LE32({1, 1, 0}), LE32({1, 2, 0})}));
}

TEST_F(RecentButtonTest, RangesSendOneRequestPerButton)
{
    struct Case {
        uint16_t first, last;
        size_t requests;
    };
    // A reversed range sends nothing, a single button sends one, and 0xFFFE..0xFFFF sends exactly
    // two, so the loop stops at the last button instead of wrapping past 0xFFFF.
    for (const Case& c : {Case{5, 4, 0}, Case{3, 3, 1}, Case{0xFFFE, 0xFFFF, 2}}) {
        SCOPED_TRACE(c.first);
        uint64_t before = live::LastRequestIndex();
        uint16_t button = 77;
        uint32_t value = 77;
        ASSERT_EQ(HxApiGetRecentToolbarButton(1, "Keys", c.first, c.last, &button, &value), 1);
        EXPECT_EQ(QueriesSince(before).size(), c.requests);
        // With nothing queried, the outputs are set to 0 rather than left at 77.
        if (c.requests == 0) {
            EXPECT_EQ(button, 0);
            EXPECT_EQ(value, 0u);
        }
    }
}

TEST_F(RecentButtonTest, EachReplyIsReadIntoItsOwnZeroedEightBytes)
{
    // A reply longer than asked for is cut to 8 bytes; a short one after a
    // full one does not inherit its upper bytes.
    Answer(0, 1, LE32({0x00AA0003, 0x11111111, 0x22222222}));
    // Only two bytes: read into a zeroed buffer the value is 4, while keeping the earlier reply's
    // upper bytes would give 0x00AA0004 and beat button 0's 0x00AA0003.
    Answer(1, 1, Bytes{0x04, 0x00});
    uint16_t button = 77;
    uint32_t value = 77;
    ASSERT_EQ(HxApiGetRecentToolbarButton(1, "Keys", 0, 1, &button, &value), 1);
    EXPECT_EQ(button, 0);
    EXPECT_EQ(value, 0x00AA0003u);
}

TEST_F(RecentButtonTest, EveryFailurePrintsItsLineAtTraceLevelZero)
{
    const std::string prefix = "HxApiGetRecentToolbarButton failed ";
    uint16_t button = 77;
    uint32_t value = 77;
    // A status-0 answer for button 1 makes the whole query fail.
    Answer(1, 0, LE32({5}));
    std::string out =
        Printed([&] { EXPECT_EQ(HxApiGetRecentToolbarButton(1, "Keys", 0, 2, &button, &value), 0); });
    EXPECT_EQ(out, prefix + "CIOCtl::IoControl = false\n");
    EXPECT_EQ(value, 77u) << "a failed query wrote the value";

    // Device 4 is refused by device validation before any name lookup.
    out = Printed([&] { EXPECT_EQ(HxApiGetRecentToolbarButton(4, "Keys", 0, 2, &button, &value), 0); });
    EXPECT_EQ(out, prefix + "HxApiValidateDevice\n");
    out = Printed([&] { EXPECT_EQ(HxApiGetRecentToolbarButton(1, "None", 0, 2, &button, &value), 0); });
    EXPECT_EQ(out, prefix + "toolbar == 0xffffffff\n");
    out = Printed([&] { EXPECT_EQ(HxApiGetRecentToolbarButton(2, "Keys", 0, 2, &button, &value), 0); });
    EXPECT_EQ(out, prefix + "toolbar == 0xffffffff\n") << "device 2 has no toolbars";

    uint64_t before = live::LastRequestIndex();
    // With the connection closed the query fails on the driver check; reopening restores the
    // connection for later tests, and no query reached the daemon.
    HxApiClose();
    out = Printed([&] { EXPECT_EQ(HxApiGetRecentToolbarButton(1, "Keys", 0, 2, &button, &value), 0); });
    EXPECT_EQ(out, prefix + "IsDriverOpen\n");
    ASSERT_EQ(HxApiOpen(), 1);
    EXPECT_TRUE(QueriesSince(before).empty());
}

// ---- Enable ----

TEST_F(ToolbarTest, EnableSendsDisabledAndTheZeroPaddedName)
{
    struct Case {
        int enable;
        uint32_t disabled;
    };
    // Disabled is the inverse of enable, and any nonzero enable, such as 7, sends 0.
    for (const Case& c : {Case{0, 1}, Case{1, 0}, Case{7, 0}}) {
        SCOPED_TRACE(c.enable);
        vexosim::RequestLogEntry sent;
        uint64_t before = live::LastRequestIndex();
        ASSERT_EQ(HxApiEnableToolbar(2, "Keys", c.enable), 1);
        // Waits up to 5000 for the first enable request logged after `before`.
        ASSERT_TRUE(live::Daemon().waitForCode(kCodeEnable, 5000, before, &sent));
        EXPECT_EQ(sent.device, 2u);
        // 260 bytes of input, 4 for the flag and 256 for the name, with no answer data expected.
        EXPECT_EQ(sent.inLength, 260u);
        EXPECT_EQ(sent.outLength, 0u);
        // The expected bytes: the flag word, "Keys", then zeros up to 260.
        Bytes expected = LE32({c.disabled});
        expected.resize(260, 0);
        memcpy(&expected[4], "Keys", 4);
        EXPECT_EQ(sent.data, expected);
    }
    // The daemon's refusal is the result.
    live::Daemon().queueReply(kCodeEnable, 0);
    EXPECT_EQ(HxApiEnableToolbar(2, "Keys", 1), 0);

    // 255 characters fill bytes 4 to 258 and leave byte 259 for the terminating 0; 256 characters
    // would leave no room and are refused.
    const std::string longest(255, 'e'), tooLong(256, 'e');
    vexosim::RequestLogEntry sent;
    uint64_t before = live::LastRequestIndex();
    ASSERT_EQ(HxApiEnableToolbar(1, longest.c_str(), 1), 1);
    ASSERT_TRUE(live::Daemon().waitForCode(kCodeEnable, 5000, before, &sent));
    EXPECT_EQ(std::string(sent.data.begin() + 4, sent.data.begin() + 259), longest);
    EXPECT_EQ(sent.data[259], 0);
    before = live::LastRequestIndex();
    EXPECT_EQ(HxApiEnableToolbar(1, tooLong.c_str(), 1), 0);
    EXPECT_EQ(HxApiEnableToolbar(1, nullptr, 1), 0);
    // Neither refused call sent a request: the newest enable request is no later than `before`.
    EXPECT_TRUE(live::Daemon().requestsWithCode(kCodeEnable).back().index <= before);
}

}  // namespace
