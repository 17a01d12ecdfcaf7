// Applying pending changes: the category of each path, the records and
// batches the daemon receives, the in-memory path while nobody can take the
// records, the end of the process on a refusal, the three apply calls and
// the reload wait.
#include "vexoip/Hxapi.h"
#include "vexoip/Hxapi_internal.h"
#include "vexoip/IOCtl.h"
#include "vexoip/Commonsocket.h"
#include "store_fixture.h"
#include "vexosim.h"

#include "vexoip/settings.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using vexosim::Bytes;
using vexosim::RequestLogEntry;

namespace {

constexpr int kWaitMs = 5000;
const uint32_t kCodeApply = 0x1B2434;
const uint32_t kCodeApplyNoMacro = 0x1B2598;
const uint32_t kCodeApplyNoReload = 0x1B2554;
const uint32_t kCodeReloadState = 0x1C2564;

const std::string kVideo =
    "system\\currentcontrolset\\hardware profiles\\current\\system\\currentcontrolset\\control\\video";
const std::string kSmimini =
    "system\\currentcontrolset\\hardware profiles\\current\\system\\currentcontrolset\\services"
    "\\smimini\\device0";

Bytes LE32(uint32_t w) { return Bytes{uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)}; }

// ---- the category table, as pure code -------------------------------------

struct CategoryCase {
    std::string path;
    HxChangeRoute route;
    uint32_t category, unit, entryIndex;
    std::string subKey;
};

TEST(ChangeCategory, EachPathFindsItsCategoryUnitAndIndex)
{
    const CategoryCase cases[] = {
        {"vexo\\parameters", HxChangeSend, 2, 0, 0, ""},
        {"VEXO\\Parameters", HxChangeSend, 2, 0, 0, ""},
        {"vexo", HxChangeSend, 7, 0, 0, ""},
        {"control panel\\mouse", HxChangeSkip, 0, 0, 0, ""},
        {kSmimini, HxChangeSend, 10, 0, 0, ""},
        {kVideo + "\\monitor1\\mode", HxChangeSend, 11, 0, 0, "monitor1\\mode"},
        // Exactly the 89 characters: nothing follows, the sub-key is empty.
        {kVideo, HxChangeSend, 11, 0, 0, ""},
        {kVideo + "\\" + std::string(255, 'k'), HxChangeSend, 11, 0, 0, std::string(255, 'k')},
        // One character more than the field holds with its terminator.
        {kVideo + "\\" + std::string(256, 'k'), HxChangeRefused, 11, 0, 0, ""},
        {"control panel\\desktop", HxChangeSkip, 4, 0, 0, ""},
        {"vexo\\parameters\\controller\\ts004", HxChangeSend, 3, 0, 0, ""},
        {"vexo\\parameters\\2\\calibration styles\\3", HxChangeSend, 5, 2, 3, ""},
        {"vexo\\parameters\\2\\toolbars\\7", HxChangeSend, 6, 2, 7, ""},
        {"vexo\\parameters\\4\\macros\\11", HxChangeSend, 8, 4, 11, ""},
        {"vexo\\parameters\\12", HxChangeSend, 1, 12, 0, ""},
        {"vexo\\parameters\\x", HxChangeSend, 1, 0, 0, ""},
        {"vexo\\parameters\\9\\calibration styles\\x", HxChangeSend, 5, 9, 0, ""},
        // Shorter than the general path and its separator: no number is read.
        {"macros", HxChangeSend, 8, 0, 0, ""},
        {"a\\toolbars\\5", HxChangeSend, 6, 0, 0, ""},
        {"vexo\\parameter", HxChangeSend, 1, 0, 0, ""},
        {"", HxChangeSend, 1, 0, 0, ""},
    };
    for (const CategoryCase& c : cases) {
        SCOPED_TRACE(c.path);
        // Exactly as long as the text, so reading past it is caught.
        std::unique_ptr<char[]> path(new char[c.path.size() + 1]);
        memcpy(path.get(), c.path.c_str(), c.path.size() + 1);
        _HxVEXOReg record;
        memset(&record, 0, sizeof record);
        ASSERT_EQ(FindChangeCategory(path.get(), record), c.route);
        if (c.route == HxChangeRefused)
            continue;
        EXPECT_EQ(record.category, c.category);
        EXPECT_EQ(record.unit, c.unit);
        EXPECT_EQ(record.entryIndex, c.entryIndex);
        EXPECT_EQ(std::string(record.subKey), c.subKey);
    }
}

// ---- against the stand-in daemon -------------------------------------------

// A settings file, an empty pending list, and a link to a stand-in daemon
// when a test opens one.
class ApplyTest : public SettingsFileTest {
protected:
    void SetUp() override
    {
        SettingsFileTest::SetUp();
        WriteSettings("[vexo\\parameters\\1]\nGone=kept\n");
        gTraceLevel = 0;
        gLinkTiming.replyDeadlineUs = 10000000;  // a missing reply fails the test, not the run
        gLinkTiming.openWaitUs = 300000;
        gLinkTiming.firstConnectTimeoutUs = 300000;
    }
    void TearDown() override
    {
        CIOCtl::CloseDriver();
        daemon.stop();
        gLinkTiming = LinkTimingDefaults();
        gDriverReloadPollLimit = kDriverReloadPollLimit;
        CStore::theProgressCallback = nullptr;
        SettingsFileTest::TearDown();
    }

    void OpenLink()
    {
        ASSERT_TRUE(daemon.start(0));
        gIOCtlPort = daemon.port();
        // The short waits of SetUp are for the daemon-less cases; a daemon
        // that is there may be slow to answer on a loaded machine. (The
        // record is only changed while no link runs; TearDown restores it.)
        gLinkTiming.openWaitUs = 10000000;
        gLinkTiming.firstConnectTimeoutUs = 5000000;
        CIOCtl::OpenDriver();
        ASSERT_TRUE(CIOCtl::IsDriverOpen());
        ASSERT_TRUE(daemon.waitForCode(vexosim::kCodeOpen, kWaitMs));
    }
    // A daemon that takes no connection: the link stays down.
    void NoDaemon()
    {
        ASSERT_TRUE(daemon.start(0));
        daemon.closeListener();
        gIOCtlPort = daemon.port();
    }

    // The requests after the open, the link's type-mask pushes left out.
    std::vector<RequestLogEntry> Requests() const
    {
        std::vector<RequestLogEntry> out;
        for (const auto& r : daemon.requests())
            if (r.code != vexosim::kCodeSetReadDataType && r.code != vexosim::kCodeOpen)
                out.push_back(r);
        return out;
    }

    static int Apply()
    {
        HxApiLock lock;
        return CStore::ApplyChanges();
    }

    vexosim::Daemon daemon;
};

// One change as recorded, and the record the daemon must receive for it.
struct Change {
    std::string path, name;
    unsigned int type;
    std::string text;   // string value, or the binary bytes
    uint32_t dword;
    uint32_t category, unit, entryIndex;
    std::string subKey;
};

void Record(const Change& c)
{
    if (c.type == HxValueString)
        ASSERT_TRUE(CStore::Set(HxMachineRoot, c.path.c_str(), c.name.c_str(), c.text.c_str()));
    else if (c.type == HxValueBinary)
        ASSERT_TRUE(CStore::Set(HxMachineRoot, c.path.c_str(), c.name.c_str(),
                                (unsigned char*)c.text.data(), (int)c.text.size()));
    else
        ASSERT_TRUE(CStore::Set(HxMachineRoot, c.path.c_str(), c.name.c_str(), c.dword));
}

// Built field by field at the offsets the daemon reads.
Bytes ExpectedRecord(const Change& c)
{
    Bytes r(5396, 0);
    auto put32 = [&](size_t at, uint32_t v) { memcpy(&r[at], LE32(v).data(), 4); };
    put32(0, c.unit);
    put32(4, c.entryIndex);
    put32(8, c.type);
    put32(12, c.category);
    memcpy(&r[16], c.subKey.data(), c.subKey.size());
    memcpy(&r[272], c.name.data(), c.name.size());
    if (c.type != HxValueDWORD)
        memcpy(&r[1296], c.text.data(), c.text.size());
    put32(5392, c.type == HxValueDWORD ? c.dword : c.type == HxValueBinary ? c.text.size() : 0);
    return r;
}

// 23 changes of every sent category, recorded with mixed-case paths.
std::vector<Change> TwentyThreeChanges()
{
    std::vector<Change> out;
    for (int i = 0; i < 23; ++i) {
        std::string n = std::to_string(i);
        std::string name = "MixedName" + n;
        uint32_t unit = uint32_t(i % 5 + 1);
        switch (i % 9) {
        case 0: out.push_back({"VEXO\\Parameters", name, HxValueDWORD, "", 1000u + i, 2, 0, 0, ""}); break;
        case 1: out.push_back({"Vexo", name, HxValueString, "Global " + n, 0, 7, 0, 0, ""}); break;
        case 2: out.push_back({"vexo\\parameters\\" + std::to_string(unit), name, HxValueString,
                               "Text " + n, 0, 1, unit, 0, ""}); break;
        case 3: out.push_back({"VEXO\\Parameters\\" + std::to_string(unit) + "\\Calibration Styles\\" + n,
                               name, HxValueDWORD, "", 0xFFFF0000u + i, 5, unit, uint32_t(i), ""}); break;
        case 4: out.push_back({"vexo\\parameters\\" + std::to_string(unit) + "\\Toolbars\\" + n, name,
                               HxValueString, "Bar " + n, 0, 6, unit, uint32_t(i), ""}); break;
        case 5: out.push_back({"vexo\\parameters\\" + std::to_string(unit) + "\\Macros\\" + n, name,
                               HxValueBinary, std::string("\x01\x00\x02", 3) + n, 0, 8, unit, uint32_t(i), ""}); break;
        case 6: out.push_back({"vexo\\parameters\\Controller\\TS00" + n, name, HxValueDWORD, "", uint32_t(i),
                               3, 0, 0, ""}); break;
        case 7: out.push_back({kVideo + "\\Monitor" + n, name, HxValueString, "Mode " + n, 0, 11, 0, 0,
                               "monitor" + n}); break;
        default: out.push_back({kSmimini, name, HxValueDWORD, "", uint32_t(i), 10, 0, 0, ""}); break;
        }
    }
    return out;
}

TEST_F(ApplyTest, TwentyThreeRecordsGoOutInThreeBatchesByteForByte)
{
    OpenLink();
    std::vector<Change> changes = TwentyThreeChanges();
    for (size_t i = 0; i < changes.size(); ++i) {
        Record(changes[i]);
        // Entries that are never sent, among the others.
        if (i == 3)
            CStore::DeleteRegistryValueCached(HxMachineRoot, "vexo\\parameters\\1", "Gone");
        if (i == 8)
            CStore::Set(HxMachineRoot, "vexo\\parameters", "DoubleClickSpeed", "300");
        if (i == 15)
            CStore::Set(HxMachineRoot, "vexo\\parameters", "DoubleClickHeight", "4");
    }
    ASSERT_EQ(PendingCount(), 26);

    EXPECT_EQ(Apply(), 1);

    Bytes expected;
    for (const Change& c : changes) {
        Bytes r = ExpectedRecord(c);
        expected.insert(expected.end(), r.begin(), r.end());
    }
    std::vector<RequestLogEntry> sent = Requests();
    ASSERT_EQ(sent.size(), 3u);
    const uint32_t lengths[] = {53960, 53960, 16188};
    size_t at = 0;
    for (size_t b = 0; b < 3; ++b) {
        SCOPED_TRACE(b);
        EXPECT_EQ(sent[b].code, HxCodeSettingsChanges);
        EXPECT_EQ(sent[b].device, 0u);
        EXPECT_EQ(sent[b].outLength, 0u);
        ASSERT_EQ(sent[b].inLength, lengths[b]);
        ASSERT_EQ(sent[b].data.size(), lengths[b]);
        EXPECT_TRUE(std::equal(sent[b].data.begin(), sent[b].data.end(), expected.begin() + at));
        at += lengths[b];
    }
    std::vector<vexosim::SettingsBatch> batches = daemon.settingsBatches();
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[2].records.size(), 3u);
    EXPECT_EQ(batches[2].records[2].name, "MixedName22");

    EXPECT_EQ(PendingCount(), 0);
    // The next access reloads the file the daemon wrote.
    EXPECT_TRUE(lastReadTime.empty());
    // The deletion was not applied.
    EXPECT_EQ(Settings::GetSettingSZ("vexo\\parameters\\1\\gone", "", false), "kept");
}

// Whenever nobody can take the records, the changes go into the in-memory
// settings, which are flushed; no record is sent and the list is cleared.
struct InMemoryReason {
    const char* what;
    bool linkUp;
    bool installInProgress;  // the settings file says so
    bool unixInstalling;
};

class InMemoryApplyTest : public ApplyTest,
                          public ::testing::WithParamInterface<InMemoryReason> {};

TEST_P(InMemoryApplyTest, ChangesGoIntoTheInMemorySettingsAndAreFlushed)
{
    const InMemoryReason& r = GetParam();
    WriteSettings(std::string("[vexo\\parameters\\1]\nGone=kept\n") +
                  (r.installInProgress ? "[vexo\\parameters]\nInstall In Progress=0x00000001\n" : ""));
    if (r.linkUp)
        OpenLink();
    else
        NoDaemon();
    gAllowFlushHack = true;
    gUnixInstalling = r.unixInstalling;
    CStore::Set(HxMachineRoot, "Vexo\\Parameters\\2", "Rotate", 3u);
    CStore::Set(HxMachineRoot, "vexo", "Owner", "Ann\nBee");
    unsigned char bytes[] = {'a', 'b', 'c'};
    CStore::Set(HxMachineRoot, "vexo\\parameters\\2\\macros\\1", "Keys", bytes, 3);

    EXPECT_EQ(Apply(), 1);

    EXPECT_EQ(PendingCount(), 0);
    EXPECT_TRUE(Requests().empty());
    // Back from the file itself: the map was flushed.
    ResetSettingsStoreForTest();
    Settings::SetSettingPath(folder);
    EXPECT_EQ(Settings::GetSettingDWORD("vexo\\parameters\\2\\rotate", 0, false), 3u);
    EXPECT_EQ(Settings::GetSettingSZ("vexo\\owner", "", false), "Ann\nBee");
    EXPECT_EQ(Settings::GetSettingSZ("vexo\\parameters\\2\\macros\\1\\keys", "", false), "abc");
}

INSTANTIATE_TEST_SUITE_P(Reasons, InMemoryApplyTest,
                         ::testing::Values(InMemoryReason{"LinkDown", false, false, false},
                                           InMemoryReason{"InstallInProgress", true, true, false},
                                           InMemoryReason{"InstallerMode", true, false, true}),
                         [](const ::testing::TestParamInfo<InMemoryReason>& info) {
                             return std::string(info.param.what);
                         });

// The three apply entry points and the request each sends after the changes.
struct ApplyCall {
    const char* name;
    int (*apply)();
    uint32_t code;
};
const ApplyCall kApplyCalls[] = {
    {"HxApiApply", HxApiApply, kCodeApply},
    {"HxApiApplyNoMacro", HxApiApplyNoMacro, kCodeApplyNoMacro},
    {"HxApiApplyNoReload", HxApiApplyNoReload, kCodeApplyNoReload},
};

struct ChildResult {
    int exitStatus = -1;
    std::string out;
};

// Runs `body` in a child process with its standard output captured; the
// child ends with status 99 if `body` returns. A child that runs longer than
// 20 s is killed.
ChildResult RunInChild(const std::function<void()>& body)
{
    ChildResult result;
    int outPipe[2];
    if (pipe(outPipe) != 0)
        return result;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        close(outPipe[0]);
        body();
        fflush(stdout);
        _exit(99);
    }
    close(outPipe[1]);
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        struct pollfd pfd = {outPipe[0], POLLIN, 0};
        if (poll(&pfd, 1, 100) > 0) {
            char buf[4096];
            ssize_t got = read(outPipe[0], buf, sizeof buf);
            if (got <= 0)
                break;
            result.out.append(buf, (size_t)got);
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > 20) {
            kill(pid, SIGKILL);
            break;
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(outPipe[0]);
    if (WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    return result;
}

// A refusal ends the process with status 4 and prints nothing: when the
// daemon refuses the records, and when the one in-memory write is refused
// with nothing sent.
TEST_F(ApplyTest, RefusalEndsTheProcessWithStatusFourSilently)
{
    ChildResult refusedByDaemon = RunInChild([] {
        vexosim::Daemon child;
        if (!child.start(0))
            return;
        child.setReply(HxCodeSettingsChanges, 0);
        gIOCtlPort = child.port();
        CIOCtl::OpenDriver();
        if (!CIOCtl::IsDriverOpen())
            return;
        CStore::Set(HxMachineRoot, "vexo\\parameters\\1", "Rotate", 2u);
        Apply();
    });
    EXPECT_EQ(refusedByDaemon.exitStatus, 4);
    EXPECT_EQ(refusedByDaemon.out, "");

    ChildResult refusedInMemory = RunInChild([] {
        HxApiSetInstalling();  // the apply opens no link
        CStoreData* bad = new CStoreData;
        bad->path = "vexo\\parameters\\1";
        bad->name = "[bad";
        bad->valueType = HxValueString;
        bad->sValue = "x";
        CStoreData::theData.Append(bad);
        Apply();
    });
    EXPECT_EQ(refusedInMemory.exitStatus, 4);
    EXPECT_EQ(refusedInMemory.out, "");
}

// Four changes, of which the third cannot be written into the in-memory
// settings (a key the settings file could not hold, as no setter would
// record it), applied while nobody can take records. The progress callback
// prints each entry's index.
void RecordChangesOneOfWhichIsDropped()
{
    CStore::Set(HxMachineRoot, "vexo\\parameters\\1", "First", 1u);
    CStore::Set(HxMachineRoot, "vexo\\parameters\\1", "Second", 2u);
    CStoreData* bad = new CStoreData;
    bad->path = "vexo\\parameters\\1";
    bad->name = "bad=name";
    bad->valueType = HxValueDWORD;
    bad->hive = (unsigned int)HxMachineRoot;
    CStoreData::theData.Append(bad);
    CStore::Set(HxMachineRoot, "vexo\\parameters\\1", "Fourth", 4u);
    CStore::theProgressCallback = [](int, int index, int) { printf("%d ", index); };
}

// A refused in-memory write: processing stops at that entry and, nothing
// having been sent (an apply either sends every change or writes every one
// into the in-memory settings), the process ends with status 4, silently,
// through each apply entry point. The changes written before it are not
// flushed: the file stays as it was.
TEST_F(ApplyTest, ARefusedInMemoryWriteEndsEveryApply)
{
    const std::string before = ReadBytes(folder + "/hxvexo.ini");
    for (const ApplyCall& call : kApplyCalls) {
        SCOPED_TRACE(call.name);
        ChildResult child = RunInChild([&call] {
            HxApiSetInstalling();  // the apply opens no link
            gAllowFlushHack = true;
            RecordChangesOneOfWhichIsDropped();
            call.apply();
        });
        EXPECT_EQ(child.exitStatus, 4);
        EXPECT_EQ(child.out, "0 1 2 ") << "processing goes on to the refused entry, no further";
        EXPECT_EQ(ReadBytes(folder + "/hxvexo.ini"), before);
    }
}

// ---- another writer, and the route, between two entries of one apply --------

const char* const kDevice1 = "vexo\\parameters\\1";
const char* const kNames[] = {"A", "B", "C"};

// Sets the settings file's modification time to the given second and
// nanosecond.
void StampFile(const std::string& path, time_t seconds, long nanoseconds)
{
    struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

// Where every change of one apply must end up: in the in-memory settings
// and, with the flush switch, in the file, beside the other writer's value.
void ExpectEveryChangeKept(const std::string& file, bool flushed, const char* toolValue)
{
    for (const char* name : kNames) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Settings::GetSettingSZ(std::string(kDevice1) + "\\" + name, "", false),
                  std::string("new-") + name);
    }
    EXPECT_EQ(Settings::GetSettingSZ("vexo\\tool", "", false), toolValue);
    if (!flushed)
        return;
    SettingsMap onDisk;
    const std::string bytes = ReadBytes(file);
    ASSERT_TRUE(validator::ValidByFirstOccurrence(bytes));
    ASSERT_TRUE(LoadSettingsImage(bytes.data(), bytes.size(), &onDisk));
    for (const char* name : kNames)
        EXPECT_EQ(onDisk[LowerAscii(std::string(kDevice1) + "\\" + name)], std::string("new-") + name)
            << name;
    EXPECT_EQ(onDisk["vexo\\tool"], toolValue);
}

// The other program's rewrite, for the progress callback: at entry
// `theRewriteAt`, the file gains "tool=wrote" and keeps the old values, its
// time either a later second or the same second as the loaded file.
std::string theFile;
int theRewriteAt = -1;
bool theRewriteInSameSecond = false;
const time_t kLoadedSecond = 16000000;
vexosim::Daemon* theDaemon = nullptr;

void OtherWriterRewrites()
{
    static long rewrites = 0;
    const SettingsMap map = {{"vexo\\parameters\\1\\a", "old"}, {"vexo\\parameters\\1\\b", "old"},
                             {"vexo\\parameters\\1\\c", "old"}, {"vexo\\tool", "wrote"},
                             {"vexo\\padding", std::string(2048, 'p')}};
    WriteBytes(theFile, FormatSettingsFile(map));
    // A time of its own at every rewrite, as a file written anew has.
    StampFile(theFile, theRewriteInSameSecond ? kLoadedSecond : kLoadedSecond + 5, 900 + ++rewrites);
}

// With the link down, the file another program rewrites between any two
// entries of one apply, in a later second or within the second of the last
// load: every change of the apply ends up in the in-memory settings and,
// with the flush switch, in the file, and the other program's setting
// survives in both.
TEST_F(ApplyTest, AnotherWriterBetweenTwoEntriesLosesNothing)
{
    NoDaemon();
    theFile = folder + "/hxvexo.ini";
    for (bool flush : {false, true})
        for (bool sameSecond : {false, true})
            for (int at = 1; at < 3; ++at) {
                SCOPED_TRACE(std::string(flush ? "flushed" : "not flushed") +
                             (sameSecond ? ", same second" : ", later second") + ", before entry " +
                             std::to_string(at));
                CStore::ClearAndDestroy();
                gAllowFlushHack = flush;
                WriteSettings("[vexo\\parameters\\1]\nA=old\nB=old\nC=old\n");
                StampFile(theFile, kLoadedSecond, 100);
                ASSERT_EQ(Settings::GetSettingSZ("vexo\\parameters\\1\\a", "", false), "old");
                for (const char* name : kNames)
                    ASSERT_TRUE(CStore::Set(HxMachineRoot, kDevice1, name,
                                            (std::string("new-") + name).c_str()));
                theRewriteAt = at;
                theRewriteInSameSecond = sameSecond;
                CStore::theProgressCallback = [](int, int index, int) {
                    if (index == theRewriteAt)
                        OtherWriterRewrites();
                };

                EXPECT_EQ(Apply(), 1);

                EXPECT_EQ(PendingCount(), 0);
                EXPECT_TRUE(Requests().empty());
                ExpectEveryChangeKept(theFile, flush, "wrote");
            }
}

// For the before-rename hook: the other program rewrites the file between
// the flush's last test and its rename, on the first `theLateRewrites`
// flushes.
int theLateRewrites = 0;
void OtherWriterRewritesLate()
{
    if (theLateRewrites-- > 0)
        OtherWriterRewrites();
}

// A rewrite that the flush itself finds just before its rename: the apply
// loads the other program's file, writes its changes again and flushes that.
TEST_F(ApplyTest, AnotherWriterBeforeTheRenameIsReloadedAndKept)
{
    NoDaemon();
    gAllowFlushHack = true;
    theFile = folder + "/hxvexo.ini";
    theRewriteInSameSecond = true;
    for (const char* name : kNames)
        ASSERT_TRUE(CStore::Set(HxMachineRoot, kDevice1, name, (std::string("new-") + name).c_str()));
    theLateRewrites = 1;
    SetSettingsBeforeRenameHookForTest(OtherWriterRewritesLate);

    EXPECT_EQ(Apply(), 1);

    SetSettingsBeforeRenameHookForTest(nullptr);
    EXPECT_EQ(FlushedFileCount(), 2);
    ExpectEveryChangeKept(theFile, true, "wrote");
}

// An in-memory apply that cannot keep its changes in the file ends as a
// refused in-memory write with nothing sent does: status 4, silently. So
// when another program rewrites the file before every one of the flush's
// three tries (the file is then the other program's), and when the map
// holds a setting that would make a file the other programs reject (the
// file is left as it is).
TEST_F(ApplyTest, AnInMemoryApplyThatCannotFlushEndsTheProcess)
{
    theFile = folder + "/hxvexo.ini";
    ChildResult alwaysRewritten = RunInChild([] {
        HxApiSetInstalling();
        gAllowFlushHack = true;
        theLateRewrites = 3;
        SetSettingsBeforeRenameHookForTest(OtherWriterRewritesLate);
        CStore::Set(HxMachineRoot, kDevice1, "A", "new-A");
        Apply();
    });
    EXPECT_EQ(alwaysRewritten.exitStatus, 4);
    EXPECT_EQ(alwaysRewritten.out, "");
    EXPECT_EQ(Settings::GetSettingSZ("vexo\\tool", "", false), "wrote");
    EXPECT_EQ(Settings::GetSettingSZ("vexo\\parameters\\1\\a", "", false), "old");

    // Written by the writer's own form, as a file of an older release may be.
    SettingsMap lookalike{{"vexo\\lastcrc", "0x00000001"}, {"vexo\\padding", std::string(2048, 'p')}};
    WriteBytes(theFile, FormatSettingsFile(lookalike));
    Settings::SetDriverUpdateDone();
    const std::string before = ReadBytes(theFile);
    ChildResult peersWouldReject = RunInChild([] {
        HxApiSetInstalling();
        gAllowFlushHack = true;
        CStore::Set(HxMachineRoot, kDevice1, "A", "new-A");
        Apply();
    });
    EXPECT_EQ(peersWouldReject.exitStatus, 4);
    EXPECT_EQ(peersWouldReject.out, "");
    EXPECT_EQ(ReadBytes(theFile), before);
}

// The route is decided once, before the first entry: an installation that
// starts between two entries of an apply that sends records does not turn
// the later entries into in-memory writes, which the reload after the send
// would drop.
TEST_F(ApplyTest, AnInstallationStartingMidApplyKeepsTheRoute)
{
    OpenLink();
    for (int at = 1; at < 3; ++at) {
        SCOPED_TRACE(at);
        WriteSettings("[vexo\\parameters\\1]\nA=old\nB=old\nC=old\n");
        const size_t before = daemon.settingsBatches().size();
        for (const char* name : kNames)
            ASSERT_TRUE(CStore::Set(HxMachineRoot, kDevice1, name, (std::string("new-") + name).c_str()));
        theRewriteAt = at;
        CStore::theProgressCallback = [](int, int index, int) {
            if (index == theRewriteAt)
                Settings::SetSettingDWORD("vexo\\parameters\\install in progress", 1);
        };

        EXPECT_EQ(Apply(), 1);

        std::vector<vexosim::SettingsBatch> batches = daemon.settingsBatches();
        ASSERT_EQ(batches.size(), before + 1);
        ASSERT_EQ(batches.back().records.size(), 3u);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(batches.back().records[i].name, kNames[i]);
        EXPECT_EQ(PendingCount(), 0);
        EXPECT_TRUE(lastReadTime.empty()) << "the next access reloads the daemon's file";
    }
}

// Each apply sends the records first, then its own request, and returns the
// daemon's answer to that request.
TEST_F(ApplyTest, EachApplySendsTheRecordsThenItsOwnRequest)
{
    OpenLink();
    uint32_t value = 10;
    for (const ApplyCall& call : kApplyCalls) {
        for (uint8_t status : {1, 0}) {
            SCOPED_TRACE(std::string(call.name) + " status " + std::to_string(status));
            size_t before = Requests().size();
            daemon.setReply(call.code, status);
            CStore::Set(HxMachineRoot, "vexo\\parameters\\1", "Rotate", ++value);
            EXPECT_EQ(call.apply(), status);
            std::vector<RequestLogEntry> sent = Requests();
            ASSERT_EQ(sent.size(), before + 2);
            EXPECT_EQ(sent[before].code, HxCodeSettingsChanges);
            EXPECT_EQ(sent[before + 1].code, call.code);
            EXPECT_EQ(sent[before + 1].inLength, 0u);
            EXPECT_EQ(sent[before + 1].outLength, 0u);
            EXPECT_EQ(sent[before + 1].device, 0u);
            EXPECT_EQ(PendingCount(), 0);
        }
    }
    EXPECT_TRUE(CIOCtl::IsDriverOpen());
}

// With nothing pending the two reloading applies answer 1 without a word to
// the daemon; the one without reload still sends its request.
TEST_F(ApplyTest, NothingPendingSendsNothing)
{
    OpenLink();
    gTraceLevel = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(HxApiApply(), 1);
    EXPECT_EQ(HxApiApplyNoMacro(), 1);
    std::string trace = testing::internal::GetCapturedStdout();
    gTraceLevel = 0;
    EXPECT_EQ(trace,
              "HxApiApply - called\nHxApiApply - returns 0x1\n"
              "HxApiApplyNoMacro - called\nHxApiApply - returns 0x1\n");
    EXPECT_TRUE(Requests().empty());

    EXPECT_EQ(HxApiApplyNoReload(), 1);
    std::vector<RequestLogEntry> sent = Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, kCodeApplyNoReload);
}

TEST_F(ApplyTest, ReloadWaitPollsUntilTheDaemonReportsZero)
{
    OpenLink();
    daemon.queueReply(kCodeReloadState, 1, LE32(1));
    daemon.queueReply(kCodeReloadState, 1, LE32(1));
    daemon.queueReply(kCodeReloadState, 1, LE32(0));
    EXPECT_EQ(HxApiWaitForDriverReload(), 1);
    std::vector<RequestLogEntry> polls = daemon.requestsWithCode(kCodeReloadState);
    ASSERT_EQ(polls.size(), 3u);
    for (const RequestLogEntry& poll : polls) {
        EXPECT_EQ(poll.outLength, 4u);
        EXPECT_EQ(poll.inLength, 0u);
    }
    EXPECT_EQ(Requests().size(), 3u);
}

// A daemon that never reports the reload done: the wait gives up after its
// bound and says so.
TEST_F(ApplyTest, ReloadWaitGivesUpAfterItsBound)
{
    OpenLink();
    gDriverReloadPollLimit = 4;
    daemon.setReply(kCodeReloadState, 1, LE32(1));
    EXPECT_EQ(HxApiWaitForDriverReload(), 0);
    EXPECT_EQ(daemon.requestsWithCode(kCodeReloadState).size(), 4u);
}

// The daemon goes away while the wait polls (it keeps answering "still
// reloading" until then): the wait ends with 0 soon after, not at its poll
// bound (a minute).
TEST_F(ApplyTest, ReloadWaitEndsWhenTheLinkDropsDuringIt)
{
    OpenLink();
    daemon.setReply(kCodeReloadState, 1, LE32(1));
    std::thread dropper([this] {
        daemon.waitUntil([this] { return daemon.requestsWithCode(kCodeReloadState).size() >= 3; },
                         kWaitMs);
        daemon.closeListener();
        daemon.dropConnection();
    });
    const auto start = std::chrono::steady_clock::now();
    const int result = HxApiWaitForDriverReload();
    const auto waited = std::chrono::steady_clock::now() - start;
    dropper.join();
    EXPECT_EQ(result, 0);
    EXPECT_LT(waited, std::chrono::seconds(20)) << "the wait ran on towards its bound";
    EXPECT_GE(daemon.requestsWithCode(kCodeReloadState).size(), 3u);
    EXPECT_FALSE(CIOCtl::IsDriverOpen());
}

TEST_F(ApplyTest, ReloadWaitWithTheLinkDownReturnsAtOnce)
{
    NoDaemon();
    EXPECT_EQ(HxApiWaitForDriverReload(), 0);
    EXPECT_EQ(daemon.requestCount(), 0u);
}

// ---- the link an apply opens for itself ------------------------------------

// The library initialised on the fixture's settings file, so that an apply
// can open the link itself.
class OpeningApplyTest : public ApplyTest {
protected:
    void SetUp() override
    {
        ApplyTest::SetUp();
        gLinkTiming.reconnectFirstUs = 100000;
        gLinkTiming.connectTimeoutUs = 300000;
        ASSERT_EQ(HxApiInit(folder.c_str()), 1);
    }
    void TearDown() override
    {
        gInstalling = 0;
        ApplyTest::TearDown();
    }
    std::vector<uint32_t> Codes() const
    {
        std::vector<uint32_t> codes;
        for (const auto& r : daemon.requests())
            if (r.code != vexosim::kCodeSetReadDataType)
                codes.push_back(r.code);
        return codes;
    }
};

// With the API inactive, the changes and the reload request each open the
// link and close it again.
TEST_F(OpeningApplyTest, ApplyWithTheLinkDownOpensItAndClosesItAgain)
{
    ASSERT_TRUE(daemon.start(0));
    gIOCtlPort = daemon.port();
    CStore::Set(HxMachineRoot, "vexo\\parameters\\1", "Rotate", 2u);

    EXPECT_EQ(HxApiApply(), 1);

    const std::vector<uint32_t> expected = {vexosim::kCodeOpen, HxCodeSettingsChanges,
                                            vexosim::kCodeOpen, kCodeApply};
    EXPECT_EQ(Codes(), expected);
    EXPECT_FALSE(CIOCtl::IsDriverOpen());
    EXPECT_FALSE(CIOCtl::IsReactorThreadAlive());
    EXPECT_EQ(PendingCount(), 0);
}

// An installer applies without the link: nothing connects, the changes go
// into the in-memory settings.
TEST_F(OpeningApplyTest, InstallerAppliesWithoutOpeningTheLink)
{
    ASSERT_TRUE(daemon.start(0));
    gIOCtlPort = daemon.port();
    HxApiSetInstalling();
    CStore::Set(HxMachineRoot, "vexo\\parameters\\1", "Rotate", 2u);

    EXPECT_EQ(Apply(), 1);

    EXPECT_EQ(daemon.connectionCount(), 0);
    EXPECT_FALSE(CIOCtl::IsReactorThreadAlive());
    EXPECT_EQ(Settings::GetSettingDWORD("vexo\\parameters\\1\\rotate", 0, false), 2u);
}

// The route is decided once, before the first entry: a link that comes back
// between two entries of an apply begun with the link down does not send
// the later entries as records while the earlier ones sit in the in-memory
// settings, which the reload after the send would drop. Every change goes
// into the in-memory settings (and, with the flush switch, the file).
TEST_F(OpeningApplyTest, ALinkComingBackMidApplyKeepsTheRoute)
{
    NoDaemon();
    EXPECT_EQ(HxApiOpen(), 0);
    ASSERT_TRUE(CIOCtl::IsReactorThreadAlive());
    theFile = folder + "/hxvexo.ini";
    for (bool flush : {false, true}) {
        SCOPED_TRACE(flush ? "flushed" : "not flushed");
        gAllowFlushHack = flush;
        WriteSettings("[vexo\\parameters\\1]\nA=old\nB=old\nC=old\n[vexo]\ntool=wrote\n");
        for (const char* name : kNames)
            ASSERT_TRUE(CStore::Set(HxMachineRoot, kDevice1, name, (std::string("new-") + name).c_str()));
        theDaemon = &daemon;
        CStore::theProgressCallback = [](int, int index, int) {
            if (index == 1 && !CIOCtl::IsDriverOpen()) {
                ASSERT_TRUE(theDaemon->reopenListener());
                ASSERT_TRUE(theDaemon->waitUntil([] { return CIOCtl::IsDriverOpen() != 0; }, 20000));
            }
        };

        EXPECT_EQ(Apply(), 1);

        EXPECT_TRUE(CIOCtl::IsDriverOpen());
        EXPECT_TRUE(daemon.settingsBatches().empty());
        EXPECT_EQ(PendingCount(), 0);
        ExpectEveryChangeKept(theFile, flush, "wrote");
        CIOCtl::CloseDriver();
        daemon.closeListener();
        daemon.dropConnection();
        ASSERT_EQ(HxApiOpen(), 0);
    }
}

// The caller opened the API while the daemon was unreachable; its reactor
// thread keeps reconnecting. An apply in between must not stop it: the link
// still comes up afterwards by itself.
TEST_F(OpeningApplyTest, ApplyLeavesTheCallersReconnectingLinkRunning)
{
    NoDaemon();
    EXPECT_EQ(HxApiOpen(), 0);
    ASSERT_TRUE(CIOCtl::IsReactorThreadAlive());
    CStore::Set(HxMachineRoot, "vexo\\parameters\\1", "Rotate", 2u);

    EXPECT_EQ(HxApiApply(), 0);  // the reload request could not be sent

    EXPECT_TRUE(CIOCtl::IsReactorThreadAlive());
    EXPECT_EQ(PendingCount(), 0);
    ASSERT_TRUE(daemon.reopenListener());
    EXPECT_TRUE(daemon.waitUntil([] { return CIOCtl::IsDriverOpen() != 0; }, kWaitMs));
}

} // namespace
