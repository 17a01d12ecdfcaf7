// The pending-change store: what Set records, what Get answers, which keys
// are refused, the dump file and the edition test.
#include "store_fixture.h"

#include <string.h>

#include <vector>

namespace {

// Settings path of device 1; several cases read it back in other letter cases and still find the
// same key.
const char* const kDevice1 = "vexo\\parameters\\1";

class StoreTest : public SettingsFileTest {
protected:
    void SetUp() override
    {
        SettingsFileTest::SetUp();
        // Each test starts from the same settings text: a device 1 section holding a string and a
        // DWORD, and the general section's Customisation value, which the edition test depends on.
        WriteSettings(
            "[vexo\\parameters\\1]\n"
            "Controller Type=Serial\n"
            "Rotate=0x00000000\n"
            "[vexo\\parameters]\n"
            "Customisation=orvokal\n");
    }
};

TEST_F(StoreTest, PathsOfEachLevel)
{
    EXPECT_STREQ(CStore::GetGlobalParmPath(), "vexo");
    EXPECT_STREQ(CStore::GetGeneralParmPath(), "vexo\\parameters");
    // Device 0 has no numbered subkey: it shares the general parameters path.
    EXPECT_STREQ(CStore::GetDeviceParmPath(0), "vexo\\parameters");
    EXPECT_STREQ(CStore::GetDeviceParmPath(3), "vexo\\parameters\\3");
    EXPECT_STREQ(CStore::GetDeviceParmPath(255), "vexo\\parameters\\255");
    EXPECT_STREQ(CStore::GetControllerPath(), "vexo\\parameters\\controller");
    EXPECT_STREQ(CStore::GetControllerTablePath(7), "vexo\\parameters\\controller\\TS007");
    // Table numbers are printed in three digits: 7 becomes TS007, and 1234 keeps only its last
    // three, TS234.
    EXPECT_STREQ(CStore::GetControllerTablePath(1234), "vexo\\parameters\\controller\\TS234");
    EXPECT_STREQ(CStore::GetDriverParmPath(), "System\\CurrentControlSet\\Services\\HXVEXO");
}

// One table of writes: whether each records a change, and what the store
// then answers for the key it names.
TEST_F(StoreTest, SetRecordsOnlyChangesAndGetReadsThemBack)
{
    // Each case names one write, how many entries it must add to an empty list, and where and how
    // to read the result back.
    struct Case {
        const char* what;
        // A plain function pointer: the captureless lambdas in the table convert to it.
        void (*write)();
        int recorded;           // entries added by the write
        unsigned long root;     // where to read back
        const char* path;
        const char* name;
        const char* text;       // expected string, or null for a DWORD
        unsigned int dword;
    };
    // Values compare with case and keys without: "SERIAL" over a stored "Serial" is a change,
    // while names and paths read back in any case. A value equal to what the settings hold, or an
    // absent sentinel on a key that holds nothing, records nothing.
    const Case cases[] = {
        {"same string as stored",
         [] { CStore::Set(HxMachineRoot, kDevice1, "Controller Type", "Serial"); }, 0,
         HxMachineRoot, kDevice1, "controller type", "Serial", 0},
        {"same string in other letter case",
         [] { CStore::Set(HxMachineRoot, kDevice1, "Controller Type", "SERIAL"); }, 1,
         HxMachineRoot, kDevice1, "CONTROLLER TYPE", "SERIAL", 0},
        {"absent DWORD set to the absent sentinel",
         [] { CStore::Set(HxMachineRoot, kDevice1, "Nowhere", 98765432u); }, 0, HxMachineRoot,
         kDevice1, "Nowhere", nullptr, 5},
        {"absent DWORD set to another value",
         [] { CStore::Set(HxMachineRoot, kDevice1, "Nowhere", 7u); }, 1, HxMachineRoot, kDevice1,
         "nowhere", nullptr, 7},
        {"stored DWORD set to its value", [] { CStore::Set(HxMachineRoot, kDevice1, "Rotate", 0u); },
         0, HxMachineRoot, kDevice1, "Rotate", nullptr, 0},
        {"stored DWORD changed, read in capitals",
         [] { CStore::Set(HxMachineRoot, kDevice1, "Rotate", 1u); }, 1, HxMachineRoot,
         "VEXO\\PARAMETERS\\1", "ROTATE", nullptr, 1},
        {"absent string set to the absent sentinel",
         [] { CStore::Set(HxMachineRoot, kDevice1, "Nothing", "__**__"); }, 0, HxMachineRoot,
         kDevice1, "Nothing", "dflt", 0},
        {"double-click speed goes under the user's mouse path",
         [] { CStore::Set(HxMachineRoot, kDevice1, "doubleclickspeed", "500"); }, 1, HxUserRoot,
         "control panel\\mouse", "DoubleClickSpeed", "500", 0},
        {"double-click width goes under the user's desktop path",
         [] { CStore::Set(HxMachineRoot, kDevice1, "DoubleClickWidth", "4"); }, 1, HxUserRoot,
         "control panel\\desktop", "DoubleClickWidth", "4", 0},
        {"a pending change is overwritten, not added",
         [] {
             // The second write names the same key in capitals, so it replaces the first entry's
             // value and the count stays 1.
             CStore::Set(HxMachineRoot, kDevice1, "Label", "one");
             CStore::Set(HxMachineRoot, kDevice1, "LABEL", "two");
         },
         1, HxMachineRoot, kDevice1, "label", "two", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The list is emptied before each write so counts are per case; the settings from SetUp
        // remain, so "Rotate" and "Controller Type" still count as stored.
        CStore::ClearAndDestroy();
        c.write();
        EXPECT_EQ(PendingCount(), c.recorded);
        // A null text selects the DWORD read with 5 as its default; string reads default to
        // "dflt", which the "Nothing" case expects back.
        if (c.text)
            EXPECT_STREQ(CStore::Get(c.root, c.path, c.name, "dflt", 1), c.text);
        else
            EXPECT_EQ(CStore::Get(c.root, c.path, c.name, 5u, 1), c.dword);
    }
    // The redirected value is not seen on the caller's own path.
    EXPECT_STREQ(CStore::Get(HxMachineRoot, kDevice1, "DoubleClickWidth", "none", 1), "none");
}

TEST_F(StoreTest, SetAfterCachedDeletionIsAppliedAsAValue)
{
    // A cached deletion is itself a pending entry, flagged deleted.
    CStore::DeleteRegistryValueCached(HxMachineRoot, kDevice1, "Rotate");
    ASSERT_EQ(PendingCount(), 1);
    EXPECT_TRUE(Pending(0)->deleted);

    // Setting the deleted key reuses that entry: the flag clears and the type becomes DWORD, so
    // the count stays 1.
    CStore::Set(HxMachineRoot, kDevice1, "Rotate", 3u);
    ASSERT_EQ(PendingCount(), 1);
    EXPECT_FALSE(Pending(0)->deleted);
    EXPECT_EQ(Pending(0)->valueType, (unsigned)HxValueDWORD);
    EXPECT_EQ(CStore::Get(HxMachineRoot, kDevice1, "Rotate", 0u, 1), 3u);

    // Branch deletions add entries of their own and change nothing else.
    CStore::RegDeleteBranchCached(HxMachineRoot, kDevice1);
    // The branch entry has an empty name and comes after the value entry.
    ASSERT_EQ(PendingCount(), 2);
    EXPECT_TRUE(Pending(1)->deleted);
    EXPECT_STREQ(Pending(1)->name, "");
}

// The first pending entry for a key, found by walking the list: what the
// store's lookups must keep answering.
CStoreData* FirstPendingByScan(unsigned long root, const char* path, const char* name)
{
    // The hive is compared as stored, an unsigned int; path and name go through SameText, and
    // later duplicates of a key are never reached.
    for (int i = 0; i < CStoreData::theData.m_Size; ++i) {
        CStoreData* entry = CStoreData::theData.m_Data[i];
        if (entry->hive == (unsigned int)root && SameText(entry->path, path) &&
            SameText(entry->name, name))
            return entry;
    }
    // No entry for the key: callers then expect Get to give its default.
    return nullptr;
}

// Writes, deletions (which add entries of their own, so a key can have
// several), letter-case variants, both roots, entries appended to the list
// directly and a clear: every read answers from the first matching entry,
// and the list keeps the order in which keys were first recorded.
TEST_F(StoreTest, LookupsFindTheFirstMatchingEntryWhateverTheHistory)
{
    const char* const paths[] = {"vexo\\parameters\\1", "VEXO\\Parameters\\1", "vexo\\parameters\\2"};
    const char* const names[] = {"Alpha", "ALPHA", "beta", "Gamma:0:1", "gamma:0:1"};
    const unsigned long roots[] = {HxMachineRoot, HxUserRoot};
    // Keys in the order they first entered the list; every step compares the real list against it.
    std::vector<std::string> expectedOrder;
    // A key is the hive, the lower-cased path and the name, so letter-case variants of one setting
    // give the same key.
    auto keyOf = [](CStoreData* e) {
        return std::to_string(e->hive) + LowerAscii((const char*)e->path) + "\\" +
               LowerAscii((const char*)e->name);
    };
    unsigned seed = 12345;
    // A fixed linear congruential generator makes the 3000 steps the same on every run; the shift
    // drops the low bits, whose cycles are short.
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 8; };
    for (int step = 0; step < 3000; ++step) {
        unsigned long root = roots[next() % 2];
        const char* path = paths[next() % 3];
        const char* name = names[next() % 5];
        const size_t before = (size_t)PendingCount();
        // Six choices: string set, DWORD set, deletion, direct append, rare clear, nothing. Direct
        // appends bypass Set, so they add duplicate entries for keys already listed.
        switch (next() % 6) {
        case 0: CStore::Set(root, path, name, std::to_string(next() % 4).c_str()); break;
        case 1: CStore::Set(root, path, name, (unsigned int)(next() % 4)); break;
        case 2: CStore::DeleteRegistryValueCached(root, path, name); break;
        case 3: {
            CStoreData* entry = new CStoreData;
            entry->path = path;
            entry->name = name;
            entry->hive = (unsigned int)root;
            entry->sValue = "appended";
            CStoreData::theData.Append(entry);
            break;
        }
        case 4:
            // Clears on about one in fifty of these steps, so the list usually grows long in
            // between.
            if (next() % 50 == 0) {
                CStore::ClearAndDestroy();
                expectedOrder.clear();
            }
            break;
        default: break;
        }
        // New entries can only appear at the end: a Set on a listed key must change that entry in
        // place, not move it.
        for (size_t k = before; k < (size_t)PendingCount(); ++k)
            expectedOrder.push_back(keyOf(Pending((int)k)));
        ASSERT_EQ(expectedOrder.size(), (size_t)PendingCount());
        for (int k = 0; k < PendingCount(); ++k)
            ASSERT_EQ(keyOf(Pending(k)), expectedOrder[k]) << "step " << step;
        // All 2 × 3 × 5 = 30 key spellings are read after each step, including spellings never
        // written.
        for (unsigned long r : roots)
            for (const char* p : paths)
                for (const char* n : names) {
                    CStoreData* first = FirstPendingByScan(r, p, n);
                    String text = CStore::Get(r, p, n, "absent", 1);
                    ASSERT_STREQ(text, first ? (const char*)first->sValue : "absent")
                        << "step " << step << " " << p << "\\" << n;
                    if (first) {
                        // The DWORD read must also come from that first entry, even when a string
                        // Set or an append recorded it.
                        ASSERT_EQ(CStore::Get(r, p, n, 99u, 1), first->dwValue);
                    }
                }
    }
}

TEST_F(StoreTest, KeysThatCouldBreakTheFileOrDoNotFitAreRefused)
{
    // Under this path the last component's length is checked: 255 characters pass, 256 do not.
    const std::string video =
        "system\\currentcontrolset\\hardware profiles\\current\\system\\currentcontrolset\\"
        "control\\video";
    // Names of 1023 characters pass and 1024 are refused; values likewise pass at 4095 and fail at
    // 4096.
    const std::string longName(1024, 'n');
    const std::string longValue(4096, 'v');
    struct Case {
        std::string path, name, value;
        bool accepted;
    };
    // Line breaks in a name or path, an empty name, "=" in a name or a leading "[" are refused; a
    // "[" inside a name is accepted.
    const Case cases[] = {
        {kDevice1, "Fine", "value", true},
        {kDevice1, "Line\nFeed", "v", false},
        {kDevice1, "Carriage\rReturn", "v", false},
        {"vexo\\parameters\n[evil]", "Name", "v", false},
        {kDevice1, "", "v", false},
        {kDevice1, "a=b", "v", false},
        {kDevice1, "[section", "v", false},
        {kDevice1, "Inner[bracket", "v", true},
        {kDevice1, longName.substr(1), "v", true},
        {kDevice1, longName, "v", false},
        {kDevice1, "Long", longValue.substr(1), true},
        {kDevice1, "Long", longValue, false},
        {video + "\\" + std::string(255, 'k'), "Mode", "v", true},
        {video + "\\" + std::string(256, 'k'), "Mode", "v", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 40) + " / " + c.name.substr(0, 20));
        CStore::ClearAndDestroy();
        EXPECT_EQ(CStore::Set(HxMachineRoot, c.path.c_str(), c.name.c_str(), c.value.c_str()),
                  c.accepted);
        // The DWORD carries no string, so a key refused only for its long value still takes it:
        // the 4096-character case gives false, then true.
        EXPECT_EQ(CStore::Set(HxMachineRoot, c.path.c_str(), c.name.c_str() , 42u),
                  c.accepted || c.value.size() >= 4096);
        // When both are accepted the DWORD overwrites the string's entry, so there is one entry at
        // most.
        EXPECT_EQ(PendingCount(), c.accepted || c.value.size() >= 4096 ? 1 : 0);
    }

    // One byte beyond the binary bound, which 4096 bytes just meet.
    unsigned char bytes[4097] = {0};
    CStore::ClearAndDestroy();
    EXPECT_FALSE(CStore::Set(HxMachineRoot, kDevice1, "Blob", bytes, 4097));
    // A negative length and a null pointer are refused too, and none of the three refusals records
    // an entry.
    EXPECT_FALSE(CStore::Set(HxMachineRoot, kDevice1, "Blob", bytes, -1));
    EXPECT_FALSE(CStore::Set(HxMachineRoot, kDevice1, "Blob", nullptr, 4));
    EXPECT_EQ(PendingCount(), 0);
    EXPECT_TRUE(CStore::Set(HxMachineRoot, kDevice1, "Blob", bytes, 4096));
    EXPECT_EQ(PendingCount(), 1);

    // A binary value goes into the in-memory settings as the text of its
    // bytes: that text may not hide the settings file's end marker either.
    unsigned char marker[] = {'x', '<', 'e', 'o', 'f', '>', 0, 'y'};
    // All 8 bytes contain the marker text and are refused; the first 4 stop before it and are
    // accepted as the second entry.
    EXPECT_FALSE(CStore::Set(HxMachineRoot, kDevice1, "Marked", marker, 8));
    EXPECT_TRUE(CStore::Set(HxMachineRoot, kDevice1, "Marked", marker, 4));
    EXPECT_EQ(PendingCount(), 2);
}

TEST_F(StoreTest, BinarySetKeepsItsOwnCopy)
{
    int modified = 0;
    // The callback is a plain function pointer, so the lambda cannot capture; it reaches the local
    // count through this static.
    static int* counter;
    counter = &modified;
    CStore::SetPropertyPageModifiedCallback([](int m) { *counter += m; });

    unsigned char bytes[3] = {1, 2, 3};
    // The store keeps its own copy: changing the caller's array afterwards leaves binData[0] at 1.
    CStore::Set(HxMachineRoot, kDevice1, "Blob", bytes, 3);
    bytes[0] = 9;
    ASSERT_EQ(PendingCount(), 1);
    EXPECT_EQ(Pending(0)->binLen, 3u);
    EXPECT_EQ(Pending(0)->binData[0], 1);
    EXPECT_EQ(modified, 1);

    unsigned char same[3] = {1, 2, 3};
    CStore::Set(HxMachineRoot, kDevice1, "Blob", same, 3);
    EXPECT_EQ(modified, 1) << "equal bytes are no change";
    // Two bytes against the stored three is a change: the count reaches 2 and binLen becomes 2.
    CStore::Set(HxMachineRoot, kDevice1, "Blob", bytes, 2);
    EXPECT_EQ(modified, 2);
    EXPECT_EQ(Pending(0)->binLen, 2u);
    // Unhooking keeps later Sets from writing through counter into this finished test's local.
    CStore::SetPropertyPageModifiedCallback(nullptr);
}

TEST_F(StoreTest, DumpRoundTrip)
{
    const std::string dump = folder + "/pending.bin";
    CStore::Set(HxMachineRoot, kDevice1, "Label", "text with spaces");
    CStore::Set(HxMachineRoot, "vexo", "Level", 12u);
    // This entry is stored under the user root's mouse path, so that is where it is read back
    // after loading.
    CStore::Set(HxMachineRoot, kDevice1, "DoubleClickSpeed", "300");
    // SaveToFile and LoadFromFile answer 1 on success and 0 on failure, as the bad-file test also
    // expects.
    ASSERT_EQ(CStore::SaveToFile(String(dump.c_str())), 1);

    CStore::ClearAndDestroy();
    ASSERT_EQ(CStore::LoadFromFile(String(dump.c_str())), 1);
    ASSERT_EQ(PendingCount(), 3);
    EXPECT_STREQ(CStore::Get(HxMachineRoot, kDevice1, "label", "", 1), "text with spaces");
    EXPECT_EQ(CStore::Get(HxMachineRoot, "VEXO", "level", 0u, 1), 12u);
    EXPECT_STREQ(CStore::Get(HxUserRoot, "control panel\\mouse", "DoubleClickSpeed", "", 1), "300");

    // Loading again finds every value unchanged.
    ASSERT_EQ(CStore::LoadFromFile(String(dump.c_str())), 1);
    // The reloaded values equal the pending ones, so no entry is added.
    EXPECT_EQ(PendingCount(), 3);
}

// A dump whose texts do not fit the staging buffer, or that ends early, is
// refused; what was read before the fault stays recorded and nothing else.
TEST_F(StoreTest, DumpLoaderRefusesBadFiles)
{
    // Words go in the machine's byte order, which the good file shows the loader accepts.
    auto word = [](std::string& out, uint32_t w) { out.append((const char*)&w, 4); };
    // A text is its length word, its bytes and a terminating zero.
    auto text = [&](std::string& out, const std::string& t) {
        word(out, (uint32_t)t.size());
        out += t;
        out += '\0';
    };
    // An entry is its DWORD value, its type and its hive, then the path, name and string texts.
    auto entry = [&](std::string& out, const std::string& name, uint32_t dw) {
        word(out, dw);
        word(out, HxValueDWORD);
        word(out, (uint32_t)HxMachineRoot);
        text(out, kDevice1);
        text(out, name);
        text(out, "");
    };
    // Each load starts from an empty list, so the count afterwards shows only what this file
    // recorded.
    auto load = [&](const std::string& bytes) {
        std::string path = folder + "/bad.bin";
        FILE* file = fopen(path.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), file);
        fclose(file);
        CStore::ClearAndDestroy();
        return CStore::LoadFromFile(String(path.c_str()));
    };

    std::string good;
    word(good, 1);
    entry(good, "First", 5);
    EXPECT_EQ(load(good), 1);
    EXPECT_EQ(PendingCount(), 1);

    // A text of 32000 characters needs one byte more than the staging
    // buffer holds with its zero; the entry is otherwise well formed.
    std::string huge;
    word(huge, 2);
    entry(huge, "First", 5);
    word(huge, 1);
    word(huge, HxValueDWORD);
    word(huge, (uint32_t)HxMachineRoot);
    text(huge, kDevice1);
    text(huge, "Second");
    // The second entry's string needs 32001 bytes with its zero, so the load answers 0 while the
    // first entry stays.
    text(huge, std::string(32000, 'p'));
    EXPECT_EQ(load(huge), 0);
    EXPECT_EQ(PendingCount(), 1);

    std::string fits;
    word(fits, 1);
    word(fits, 9);
    word(fits, HxValueDWORD);
    word(fits, (uint32_t)HxMachineRoot);
    text(fits, kDevice1);
    text(fits, std::string(1000, 'q'));
    // 31999 characters and a zero make 32000 bytes, which fit; a 1000-character name is accepted
    // too.
    text(fits, std::string(31999, 's'));
    EXPECT_EQ(load(fits), 1);
    EXPECT_EQ(PendingCount(), 1);

    // The good file ends with the empty string's length word and zero; dropping three bytes cuts
    // into that word, so its entry is never recorded.
    std::string cut = good.substr(0, good.size() - 3);
    EXPECT_EQ(load(cut), 0);
    EXPECT_EQ(PendingCount(), 0);

    std::string more;
    word(more, 3); // claims three entries, holds one
    entry(more, "Only", 6);
    // The loader answers 0 at the missing second entry but keeps the one it read.
    EXPECT_EQ(load(more), 0);
    EXPECT_EQ(PendingCount(), 1);

    // A zero inside a text, or in place of its terminator, means the text is
    // not what its length says: a cut name would address another setting.
    std::string inner;
    word(inner, 1);
    // A five-byte name with a zero inside; read as C text it would be "Fi", another key.
    entry(inner, std::string("Fi\0st", 5), 5);
    EXPECT_EQ(load(inner), 0);
    EXPECT_EQ(PendingCount(), 0);
    std::string unterminated = good;
    // The last byte is the zero after the empty string text.
    unterminated.back() = 'x';
    EXPECT_EQ(load(unterminated), 0);
    EXPECT_EQ(PendingCount(), 0);

    // An entry the store refuses is not recorded; the entries around it are.
    std::string refused;
    word(refused, 3);
    entry(refused, "First", 5);
    entry(refused, "Line\nFeed", 6);
    entry(refused, "Third", 7);
    // The newline name is refused as it would be by Set, yet the load answers 1 and keeps First
    // and Third.
    EXPECT_EQ(load(refused), 1);
    EXPECT_EQ(PendingCount(), 2);
    EXPECT_EQ(CStore::Get(HxMachineRoot, kDevice1, "Line\nFeed", 0u, 1), 0u);

    // An empty file has no entry count and fails.
    EXPECT_EQ(load(""), 0);
    EXPECT_EQ(CStore::LoadFromFile(String((folder + "/missing.bin").c_str())), 0);
    EXPECT_EQ(CStore::SaveToFile(String((folder + "/no/such/dir.bin").c_str())), 0);
}

TEST_F(StoreTest, EditionIsTestedOnceIgnoringCase)
{
    // isOrvo and orvoTested hold the edition answer; clearing both makes the next IsOrvo test
    // again.
    isOrvo = 0;
    orvoTested = 0;
    EXPECT_EQ(CStore::IsOrvo(), 1) << "orvokal is the second edition name in lower case";
    // A pending change to Customisation is visible to GetCustomisation at once.
    CStore::Set(HxMachineRoot, "vexo\\parameters", "Customisation", "Other");
    EXPECT_STREQ(CStore::GetCustomisation(), "Other");
    EXPECT_EQ(CStore::IsOrvo(), 1) << "the first answer is kept";

    isOrvo = 0;
    orvoTested = 0;
    // With the answer cleared, the pending "Other" is seen and the answer is 0.
    EXPECT_EQ(CStore::IsOrvo(), 0);
    // Cleared again so that later tests start with the edition untested.
    isOrvo = 0;
    orvoTested = 0;
}

TEST_F(StoreTest, MultiLineTranslationWorksInPlace)
{
    // "\\n" and "\\N" each stand for a line break; the final lone backslash has nothing after it
    // and stays.
    String s("a\\nb\\Nc\\");
    // shared uses the same buffer as s, so it shows the change made in place.
    String shared(s);
    String out = CStore::TranslateMLStringBinary(s);
    EXPECT_STREQ(shared, "a\r\nb\r\nc\\");
    EXPECT_STREQ(out, "a\r\nb\r\nc\\");
    // Converting back writes lower-case "\\n" for both breaks, so "\\N" does not survive a round
    // trip.
    CStore::TranslateMLStringText(s);
    EXPECT_STREQ(shared, "a\\nb\\nc\\");
}

TEST_F(StoreTest, ControllerDefaultIsCopiedToTheTarget)
{
    // The settings now hold only controller table TS007, with Speed 0x21.
    WriteSettings("[vexo\\parameters\\controller\\TS007]\nSpeed=0x00000021\n");
    // Table 7's Speed is copied to device 1's path as one pending DWORD.
    CStore::SetDefaultDWORD(7, String("Speed"), String(kDevice1));
    ASSERT_EQ(PendingCount(), 1);
    EXPECT_EQ(CStore::Get(HxMachineRoot, kDevice1, "Speed", 0u, 1), 0x21u);
    // CanUpdateRegistry answers 1 here and leaves the pending entry in place.
    EXPECT_EQ(CStore::CanUpdateRegistry(), 1);
    EXPECT_EQ(PendingCount(), 1);
    char buffer[4] = {'k', 'k', 'k', 'k'};
    // With no such binary value, the call answers false and leaves the caller's buffer untouched.
    EXPECT_FALSE(CStore::GetRawBinary(HxMachineRoot, kDevice1, "Blob", buffer, 4));
    EXPECT_EQ(buffer[0], 'k');
}

} // namespace
