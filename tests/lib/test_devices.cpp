// The device operations against the stand-in daemon over real TCP: the
// searches over the device slots and their hiding rules, the default name of
// a new device, name and segment look-ups, and what each per-device command
// sends and does with the daemon's answer.
#include "vexoip/Hxapi.h"
#include "vexoip/Hxapi_devices.h"
#include "vexoip/Hxapi_internal.h"
#include "daemon_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using vexosim::Bytes;

namespace {

constexpr uint32_t kCodeProduct = 0x1B24CC;

Bytes TextBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string DwordText(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Six slots: 1 plain; 2 removed; 3 a USB boot loader with a product; 4 a USB
// device without a product; 5 a serial one without; 6 a USB device whose
// binding key names a boot loader but is too long to be read.
std::string SlotSettings()
{
    std::string longKey = std::string(500, 'k') + "U:0:5320:10:" + std::string(518, 'k');
    return "[vexo\\parameters]\nNumber Of Devices=" + DwordText(6) + "\n"
           "[vexo\\parameters\\2]\nLogically Deleted=" + DwordText(1) + "\n"
           "[vexo\\parameters\\3]\nPortType=" + DwordText(3) + "\ncontrollerbindkey=x U:0:2576:5: y\n"
           "[vexo\\parameters\\4]\nPortType=" + DwordText(3) + "\n"
           "[vexo\\parameters\\5]\nPortType=" + DwordText(0) + "\n"
           "[vexo\\parameters\\6]\nPortType=" + DwordText(3) + "\ncontrollerbindkey=" + longKey + "\n";
}

class SlotScanTest : public DaemonTest {
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        WriteSettings(SlotSettings());
        daemon.setDeviceReply(kCodeProduct, 3, 1, LE32({0x1234}));
        daemon.setDeviceReply(kCodeProduct, 4, 1, LE32({0xFFFFFFFF}));
        daemon.setDeviceReply(kCodeProduct, 5, 1, LE32({0xFFFFFFFF}));
        // 1, 2 and 6 get the default reply: the request's running number.
    }
    void TearDown() override
    {
        gShowBootLoaders = false;
        DaemonTest::TearDown();
    }

    void SetGeneral(const char* name, uint32_t value)
    {
        ASSERT_TRUE(CStore::Set(HxMachineRoot, "vexo\\parameters", name, value));
    }
    // The devices a product was asked for since `after`, in order.
    std::vector<uint32_t> ProductRequestsAfter(uint64_t after) const
    {
        std::vector<uint32_t> devices;
        for (const auto& r : RequestsAfter(after)) {
            EXPECT_EQ(r.code, kCodeProduct);
            devices.push_back(r.device);
        }
        return devices;
    }
};

using Search = std::function<int(int)>;

struct SearchCase {
    const char* name;
    Search search;
    std::vector<int> byOrdinal;  // results for ordinals 0, 1, ...
};

void ExpectOrdinals(const SearchCase& c)
{
    SCOPED_TRACE(c.name);
    for (size_t n = 0; n < c.byOrdinal.size(); ++n)
        EXPECT_EQ(c.search(int(n)), c.byOrdinal[n]) << "ordinal " << n;
    EXPECT_EQ(c.search(-1), 0);
}

TEST_F(SlotScanTest, EachSearchCountsTheDevicesItsRuleShows)
{
    const std::vector<int> every = {1, 3, 4, 5, 6, 0};
    const std::vector<SearchCase> cases = {
        {"IgnoreSlotUsed", HxApiGetRelativeDeviceIgnoreSlotUsed, every},
        {"IncHidden", HxApiGetRelativeDeviceIncHidden, every},
        // the boot loader of slot 3 is hidden; slot 6's key is too long to count
        {"GetRelativeDevice", HxApiGetRelativeDevice, {1, 4, 5, 6, 0}},
        // a missing product hides USB devices only (slot 4, not 5)
        {"NoHidden", HxApiGetRelativeDeviceNoHidden, {1, 3, 5, 6, 0}},
    };
    for (const SearchCase& c : cases)
        ExpectOrdinals(c);

    gShowBootLoaders = true;
    ExpectOrdinals({"GetRelativeDevice showing boot loaders", HxApiGetRelativeDevice, every});
    gShowBootLoaders = false;

    // While the link is down no product can be asked for, so none is missing.
    CIOCtl::CloseDriver();
    const size_t sent = daemon.requestCount();
    ExpectOrdinals({"NoHidden, link down", HxApiGetRelativeDeviceNoHidden, every});
    EXPECT_EQ(daemon.requestCount(), sent);
}

TEST_F(SlotScanTest, FromHandleIsTheInverseOfTheSearchTheSettingPicks)
{
    // "Show Hidden Devices" missing reads 1: every device that is not removed.
    const std::vector<int> showing = {-1, 0, -1, 1, 2, 3, 4, -1};
    for (int handle = 0; handle < 8; ++handle)
        EXPECT_EQ(HxApiGetRelativeDeviceFromHandle(uint8_t(handle)), showing[handle]) << handle;

    SetGeneral("Show Hidden Devices", 0);
    const std::vector<int> hiding = {-1, 0, -1, 1, -1, 2, 3, -1};
    for (int handle = 0; handle < 8; ++handle)
        EXPECT_EQ(HxApiGetRelativeDeviceFromHandle(uint8_t(handle)), hiding[handle]) << handle;
    for (int n = 0; n < 4; ++n)
        EXPECT_EQ(HxApiGetRelativeDeviceFromHandle(HxApiGetRelativeDeviceNoHidden(n)), n);
}

TEST_F(SlotScanTest, ProductsAreAskedForEverySlotPassedAndOnlyThere)
{
    uint64_t before = LastIndex();
    EXPECT_EQ(HxApiGetRelativeDeviceNoHidden(1), 3);
    EXPECT_EQ(ProductRequestsAfter(before), (std::vector<uint32_t>{1, 2, 3}));

    before = LastIndex();
    EXPECT_EQ(HxApiGetRelativeDeviceFromHandle(5), 3);
    EXPECT_EQ(ProductRequestsAfter(before), (std::vector<uint32_t>{1, 2, 3, 4, 5}));

    // The searches that read only settings ask nothing and print nothing.
    before = LastIndex();
    HxApiSetApiTraceLevel(1);
    testing::internal::CaptureStdout();
    const std::vector<int> found = {HxApiGetRelativeDevice(3), HxApiGetRelativeDeviceIncHidden(4),
                                    HxApiGetRelativeDeviceIgnoreSlotUsed(0)};
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(found, (std::vector<int>{6, 6, 1}));
    HxApiSetApiTraceLevel(0);
    EXPECT_TRUE(RequestsAfter(before).empty());
}

TEST_F(SlotScanTest, TheSlotCountBoundsEveryScan)
{
    // Missing, 0 or negative: no devices. 1 and 2 reach slot 1 only, since
    // slot 2 is removed; slot 1 has no segment and no name, so it matches "".
    struct Case {
        const char* count;
        int first, second;     // every search's ordinals 0 and 1
        int ordinalOfSlot1;
        size_t productsAsked;  // by NoHidden(0), NoHidden(1) and FromHandle(1)
    };
    const Case cases[] = {
        {"", 0, 0, -1, 0},
        {"0x00000000", 0, 0, -1, 0},
        {"0xFFFFFFFF", 0, 0, -1, 0},
        {"0x00000001", 1, 0, 0, 1 + 1 + 1},
        {"0x00000002", 1, 0, 0, 1 + 2 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count[0] ? c.count : "missing");
        std::string settings = SlotSettings();
        const size_t at = settings.find("Number Of Devices=");
        settings.erase(at, settings.find('\n', at) + 1 - at);
        if (c.count[0])
            settings = "[vexo\\parameters]\nNumber Of Devices=" + std::string(c.count) + "\n" + settings;
        WriteSettings(settings);
        const uint64_t before = LastIndex();
        for (const Search& search : {Search(HxApiGetRelativeDevice), Search(HxApiGetRelativeDeviceIncHidden),
                                     Search(HxApiGetRelativeDeviceIgnoreSlotUsed),
                                     Search(HxApiGetRelativeDeviceNoHidden)}) {
            EXPECT_EQ(search(0), c.first);
            EXPECT_EQ(search(1), c.second);
        }
        EXPECT_EQ(HxApiGetRelativeDeviceFromHandle(1), c.ordinalOfSlot1);
        EXPECT_EQ(HxApiGetDeviceFromSegment(""), c.first);
        EXPECT_EQ(HxApiGetNamedDevice(""), c.first);
        EXPECT_EQ(ProductRequestsAfter(before).size(), c.productsAsked);
    }

    // More slots than one-byte handles can name: the scan ends at 255, where
    // a 256th slot would be the general level and a 257th device 1 again.
    SetGeneral("Number Of Devices", 300);
    EXPECT_EQ(HxApiGetRelativeDeviceIncHidden(253), 255);  // slot 2 is removed
    EXPECT_EQ(HxApiGetRelativeDeviceIncHidden(254), 0);
    EXPECT_EQ(HxApiGetRelativeDeviceIncHidden(255), 0);
    EXPECT_EQ(HxApiGetRelativeDeviceFromHandle(255), 253);
    const uint64_t before = LastIndex();
    EXPECT_EQ(HxApiGetRelativeDeviceNoHidden(300), 0);
    EXPECT_EQ(ProductRequestsAfter(before).size(), 255u);
}

// Every slot read parks texts; a search frees them as it returns, unless it
// runs inside another call that may still hold pointers into them.
TEST_F(SlotScanTest, SearchesKeepNoParkedTextsPastTheirReturn)
{
    String::OnIdle();
    for (int round = 0; round < 50; ++round) {
        EXPECT_EQ(HxApiGetRelativeDeviceIncHidden(4), 6);
        EXPECT_EQ(HxApiGetRelativeDeviceFromHandle(6), 4);
        EXPECT_EQ(HxApiGetNamedDevice("none"), 0);
        ASSERT_EQ(String::m_IdleListSize, 0) << "round " << round;
    }

    HxApiLock outer;
    const char* kept;
    {
        String temporary("held by the outer call");
        kept = temporary;
    }
    EXPECT_EQ(HxApiGetRelativeDeviceIncHidden(4), 6);
    EXPECT_GT(String::m_IdleListSize, 1);
    EXPECT_STREQ(kept, "held by the outer call");  // AddressSanitizer checks the read
}

TEST_F(SlotScanTest, RemovalIsAPendingMarkSeenAtOnce)
{
    const uint64_t before = LastIndex();
    EXPECT_EQ(HxApiRemoveDevice(3), 1);
    // Handle 0 is the general level: nothing to remove, nothing recorded.
    EXPECT_EQ(HxApiRemoveDevice(0), 0);
    EXPECT_TRUE(RequestsAfter(before).empty());
    ASSERT_EQ(PendingCount(), 1);
    EXPECT_STREQ(Pending(0)->path, "vexo\\parameters\\3");
    EXPECT_STREQ(Pending(0)->name, "Logically Deleted");
    EXPECT_EQ(Pending(0)->dwValue, 1u);

    EXPECT_EQ(HxApiGetRelativeDeviceIncHidden(1), 4);
    EXPECT_EQ(HxApiGetRelativeDeviceFromHandle(3), -1);
    int count = 0;
    ASSERT_EQ(HxApiGetSettingDWORD(0, "Number Of Devices", &count), 1);
    EXPECT_EQ(count, 6);
}

// ---- The per-device commands -------------------------------------------------

// Device 1 is valid; 9 has no settings.
class DeviceCommandsTest : public DaemonTest {
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        WriteSettings("[vexo\\parameters\\1]\nController Type=serial\n");
    }

    // Exactly one request arrived since `before`; it is returned.
    vexosim::RequestLogEntry OnlyRequestAfter(uint64_t before)
    {
        const auto sent = RequestsAfter(before);
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? vexosim::RequestLogEntry{} : sent[0];
    }
};

uint32_t gWord;

struct DeviceCommandCase {
    const char* name;
    std::function<int()> call;
    std::string trace;  // at trace level 1
    uint32_t code;
    uint32_t device;
    Bytes data;
    uint32_t outLength;
};

std::vector<DeviceCommandCase> DeviceCommandCases()
{
    const std::string validate = "HxApiValidateDevice called\n";
    const std::string scaling = "HxApiDeviceSetMouseScaling called\n" + validate;
    return {
        {"SetRotate", [] { return HxApiSetRotate(2, -90); }, "HxApiSetRotate called\nHxApiSetSettingDWORD called\n", 0x1B246C, 2, LE32({0xFFFFFFA6}), 0},
        {"AddDevice", [] { return HxApiAddDevice(5, 3, "a", nullptr, 77, "b"); }, "HxApiAddDevice called\n", 0x1B2550, 0, TextBytes(std::string("5\n3\na\n\nb", 8) + '\0'), 0},
        {"DeviceSetMouseScaling", [] { return HxApiDeviceSetMouseScaling(1, -1, 2, 3, 4); }, scaling, 0x1B2484, 1, LE32({0xFFFFFFFF, 2, 3, 4}), 0},
        {"DeviceStopMouseScaling", [] { return HxApiDeviceStopMouseScaling(1); }, "HxApiDeviceStopMouseScaling called\n" + scaling, 0x1B2484, 1, LE32({0xFFFFFFFF, 0, 0, 0}), 0},
        {"RawDataModeBlockSize 1", [] { return HxApiRawDataModeBlockSize(1, 1); }, "HxApiRawDataModeBlockSize called\n" + validate, 0x1B24B0, 1, LE32({1}), 0},
        {"RawDataModeBlockSize 64", [] { return HxApiRawDataModeBlockSize(1, 64); }, "HxApiRawDataModeBlockSize called\n" + validate, 0x1B24B0, 1, LE32({64}), 0},
        {"GetRawEventState", [] { return int(HxApiGetRawEventState(1, 7, &gWord)); }, "HxApiGetRawEventState called\n" + validate, 0x1B24BC, 1, LE32({7}), 4},
        {"GetDeviceIrq", [] { return HxApiGetDeviceIrq(1, &gWord); }, "HxApiGetDeviceIrq called\n" + validate, 0x1B2494, 1, {}, 4},
        {"GetDeviceAddress", [] { return HxApiGetDeviceAddress(1, &gWord); }, "HxApiGetDeviceAddress called\n" + validate, 0x1B2490, 1, {}, 4},
    };
}

TEST_F(DeviceCommandsTest, EachCommandSendsItsRequestAndNothingWithTheLinkDown)
{
    HxApiSetApiTraceLevel(1);
    for (const DeviceCommandCase& c : DeviceCommandCases()) {
        SCOPED_TRACE(c.name);
        const uint64_t before = LastIndex();
        testing::internal::CaptureStdout();
        const int result = c.call();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.trace);
        EXPECT_EQ(result, 1);
        const auto entry = OnlyRequestAfter(before);
        EXPECT_EQ(entry.code, c.code);
        EXPECT_EQ(entry.device, c.device);
        EXPECT_EQ(entry.inLength, c.data.size());
        EXPECT_EQ(entry.outLength, c.outLength);
        EXPECT_EQ(entry.data, c.data);
    }
    HxApiSetApiTraceLevel(0);

    CIOCtl::CloseDriver();
    CStore::ClearAndDestroy();
    const size_t sent = daemon.requestCount();
    for (const DeviceCommandCase& c : DeviceCommandCases()) {
        SCOPED_TRACE(std::string(c.name) + ", link down");
        gWord = 0xA5A5A5A5;
        EXPECT_EQ(c.call(), 0);
        if (c.code == 0x1B2494 || c.code == 0x1B2490)
            EXPECT_EQ(gWord, 0u) << "the variable is cleared first";
        else
            EXPECT_EQ(gWord, 0xA5A5A5A5u);
    }
    EXPECT_EQ(daemon.requestCount(), sent);
    EXPECT_EQ(PendingCount(), 0) << "no rotation is recorded while the link is down";
}

TEST_F(DeviceCommandsTest, RotationIsRecordedWhateverTheDaemonAnswers)
{
    daemon.queueReply(0x1B246C, 0);
    EXPECT_EQ(HxApiSetRotate(2, -90), 0);
    int rotation = 0;
    ASSERT_EQ(HxApiGetSettingDWORD(2, "Rotate", &rotation), 1);
    EXPECT_EQ(rotation, -90);
    EXPECT_EQ(PendingCount(), 1);
}

TEST_F(DeviceCommandsTest, RepliesReachTheCallerAsEachCommandSays)
{
    // The raw event state is stored only when the daemon answered.
    uint32_t answer = 0xA5A5A5A5;
    daemon.queueReply(0x1B24BC, 0, LE32({0x11223344}));
    EXPECT_FALSE(HxApiGetRawEventState(1, 7, &answer));
    EXPECT_EQ(answer, 0xA5A5A5A5u);
    daemon.queueReply(0x1B24BC, 1, LE32({0x11223344}));
    EXPECT_TRUE(HxApiGetRawEventState(1, 7, &answer));
    EXPECT_EQ(answer, 0x11223344u);

    // IRQ and address start from 0, so a short reply fills the low bytes only.
    daemon.setReply(0x1B2494, 1, {0x34, 0x12});
    daemon.setReply(0x1B2490, 1, {0x34, 0x12});
    for (auto read : {HxApiGetDeviceIrq, HxApiGetDeviceAddress}) {
        uint32_t value = 0xA5A5A5A5;
        EXPECT_EQ(read(1, &value), 1);
        EXPECT_EQ(value, 0x1234u);
    }
}

TEST_F(DeviceCommandsTest, InvalidArgumentsAreRefusedUnsent)
{
    const uint64_t before = LastIndex();
    uint32_t value = 0xA5A5A5A5;
    EXPECT_EQ(HxApiGetDeviceIrq(9, &value), 0);
    EXPECT_EQ(value, 0u);
    value = 0xA5A5A5A5;
    EXPECT_EQ(HxApiGetDeviceAddress(9, &value), 0);
    EXPECT_EQ(value, 0u);
    value = 0xA5A5A5A5;
    EXPECT_FALSE(HxApiGetRawEventState(9, 7, &value));
    EXPECT_EQ(value, 0xA5A5A5A5u);
    EXPECT_EQ(HxApiDeviceSetMouseScaling(9, 1, 2, 3, 4), 0);
    EXPECT_EQ(HxApiDeviceStopMouseScaling(9), 0);
    for (uint32_t size : {0u, 65u, 0xFFFFFFFFu})
        EXPECT_EQ(HxApiRawDataModeBlockSize(1, size), 0) << size;
    EXPECT_EQ(HxApiRawDataModeBlockSize(9, 1), 0);
    // Null variables.
    EXPECT_FALSE(HxApiGetRawEventState(1, 7, nullptr));
    EXPECT_EQ(HxApiGetDeviceIrq(1, nullptr), 0);
    EXPECT_EQ(HxApiGetDeviceAddress(1, nullptr), 0);
    EXPECT_TRUE(RequestsAfter(before).empty());
}

TEST_F(DeviceCommandsTest, RegistrationTextMustFitOneRequest)
{
    // "5\n3\n" + third + "\n\nb": the third text makes up the rest.
    const std::string longest(65534 - 7, 't');
    uint64_t before = LastIndex();
    EXPECT_EQ(HxApiAddDevice(5, 3, (longest + "t").c_str(), nullptr, 0, "b"), 0);
    EXPECT_TRUE(RequestsAfter(before).empty());

    EXPECT_EQ(HxApiAddDevice(5, 3, longest.c_str(), nullptr, 0, "b"), 1);
    auto entry = OnlyRequestAfter(before);
    EXPECT_EQ(entry.inLength, 65535u);
    EXPECT_EQ(std::string(entry.data.begin(), entry.data.end()),
              "5\n3\n" + longest + "\n\nb" + std::string(1, '\0'));

    // Every text missing, and the first two arguments at their extremes.
    before = LastIndex();
    EXPECT_EQ(HxApiAddDevice(-2147483647 - 1, 255, nullptr, nullptr, 0, nullptr), 1);
    entry = OnlyRequestAfter(before);
    EXPECT_EQ(entry.data, TextBytes(std::string("-2147483648\n255\n\n\n") + '\0'));
}

// ---- Names and segments ------------------------------------------------------

// Slot 3's name holds "Kind" but is too long to be read; slot 4 is removed;
// slot 7's name and slot 1's segment are too long for a String, and so is
// the type of controller 11.
std::string NameSettings()
{
    const std::string longName = "Kind" + std::string(1100, 'x');
    const std::string huge(40000, 'h');
    return "[vexo\\parameters]\nNumber Of Devices=" + DwordText(7) + "\n"
           "[vexo\\parameters\\1]\nDevice Name=Kind(2)\nLogical Desktop Segment=" + huge + "\n"
           "[vexo\\parameters\\2]\nDevice Name=My Kind\n"
           "[vexo\\parameters\\3]\nDevice Name=" + longName + "\n"
           "[vexo\\parameters\\4]\nDevice Name=Kind\nLogical Desktop Segment=Left half\n"
           "Logically Deleted=" + DwordText(1) + "\n"
           "[vexo\\parameters\\5]\nDevice Name=kind\nLogical Desktop Segment=LEFT Half\n"
           "[vexo\\parameters\\6]\nDevice Name=\\\\Panel\n"
           "[vexo\\parameters\\7]\nDevice Name=" + huge + "\n"
           "[vexo\\parameters\\controller\\TS234]\nController Type=Wrong table\n"
           "[vexo\\parameters\\controller\\TS011]\nController Type=" + huge + "\n";
}

class DeviceNamesTest : public SettingsFileTest {
protected:
    void SetUp() override
    {
        SettingsFileTest::SetUp();
        WriteSettings(NameSettings());
    }
    // Pending, so that trailing blanks survive (the file trims them).
    void SetControllerType(const char* table, const char* type)
    {
        ASSERT_TRUE(CStore::Set(HxMachineRoot,
                                (std::string("vexo\\parameters\\controller\\") + table).c_str(),
                                "Controller Type", type));
    }
    std::string DefaultName(int controller, uint32_t length = 64)
    {
        char buffer[64];
        memset(buffer, '#', sizeof buffer);
        HxApiGetDefaultDeviceName(controller, buffer, length);
        return std::string(buffer, strnlen(buffer, sizeof buffer));
    }
};

TEST_F(DeviceNamesTest, DefaultNameIsTheKindCountedAmongTheDeviceNames)
{
    SetControllerType("TS007", "Kind, Var ");
    SetControllerType("TS008", "Kind ");
    SetControllerType("TS009", "A,B, C");
    SetControllerType("TS1234", "Wide");
    struct Case {
        int controller;
        const char* proposal;
    };
    const Case cases[] = {
        // "Kind(2)" and "My Kind": not the removed "Kind", not "kind", and
        // not slot 3, whose name cannot be read (nor slot 2's name again)
        {7, "Kind(3)"},
        {8, "Kind "},  // no comma: kept whole, trailing blank included
        {9, "A,B"},    // only the last comma ends the kind
        {10, "(5)"},   // no type: every readable name holds it (1, 2, 5, 6)
        {11, ""},      // a type that cannot be read proposes nothing
        {1234, "Wide"},  // TS1234, not TS234
    };
    std::vector<std::string> proposals;
    HxApiSetApiTraceLevel(1);
    testing::internal::CaptureStdout();
    for (const Case& c : cases)
        proposals.push_back(DefaultName(c.controller));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no trace line of its own or of its reads";
    HxApiSetApiTraceLevel(0);
    for (size_t k = 0; k < proposals.size(); ++k)
        EXPECT_EQ(proposals[k], cases[k].proposal) << cases[k].controller;

    ASSERT_TRUE(CStore::Set(HxMachineRoot, "vexo\\parameters", "Number Of Devices", 2u));
    EXPECT_EQ(DefaultName(10), "(3)");
}

TEST_F(DeviceNamesTest, DefaultNameThatDoesNotFitLeavesAnEmptyText)
{
    SetControllerType("TS009", "A,B, C");
    EXPECT_EQ(DefaultName(9, 4), "A,B");
    EXPECT_EQ(DefaultName(9, 3), "");
    EXPECT_EQ(DefaultName(9, 1), "");
    char buffer[4] = {'#', '#', '#', '#'};
    HxApiGetDefaultDeviceName(9, buffer, 0);
    EXPECT_EQ(std::string(buffer, 4), "####");
    HxApiGetDefaultDeviceName(9, nullptr, 64);  // nothing to write to
}

TEST_F(DeviceNamesTest, NamedDeviceComparesNamesWithoutTheirEscape)
{
    EXPECT_EQ(HxApiGetNamedDevice("PANEL"), 6);
    EXPECT_EQ(HxApiGetNamedDevice("\\\\panel"), 6);
    EXPECT_EQ(HxApiGetNamedDevice("Kind"), 5) << "the removed \"Kind\" is passed";
    EXPECT_EQ(HxApiGetNamedDevice(("Kind" + std::string(1100, 'x')).c_str()), 0);
    EXPECT_EQ(HxApiGetNamedDevice("Panel2"), 0);
    EXPECT_EQ(HxApiGetNamedDevice(""), 0) << "slot 7's name cannot be read, so it is no empty one";
    EXPECT_EQ(HxApiGetNamedDevice(nullptr), 0);

    struct Case {
        const char* text;
        const char* plain;
    };
    const Case cases[] = {
        {"\\\\", "\\\\"}, {"\\Panel", "\\Panel"}, {"\\\\\\", "\\"},
        {"\\\\Panel", "Panel"}, {"", ""}, {nullptr, ""},
    };
    for (const Case& c : cases) {
        const String plain = NonEscaped(c.text);
        EXPECT_STREQ(plain, c.plain) << (c.text ? c.text : "null");
    }
}

TEST_F(DeviceNamesTest, SegmentIsFoundAmongTheDevicesNotRemoved)
{
    EXPECT_EQ(HxApiGetDeviceFromSegment("left HALF"), 5);
    EXPECT_EQ(HxApiGetDeviceFromSegment("right half"), 0);
    EXPECT_EQ(HxApiGetDeviceFromSegment(""), 2) << "slot 1's segment cannot be read, so it is no empty one";
    EXPECT_EQ(HxApiGetDeviceFromSegment(nullptr), 0);
}

}  // namespace
