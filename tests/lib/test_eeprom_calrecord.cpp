// The calibration record in controller EEPROM against a reference made from
// the record's layout alone (tests/data/make_calrecord_golden.py, rerun
// here): saves from settings into the models' memory at each protocol's
// start address, restores of records into settings (seen as the daemon's
// settings-change records, in order), the format errors, and what the save's
// verification and the apply around it do.
#include "controller_fixture.h"
#include "file_bytes.h"
#include "reference_script.h"
#include "vexoip/frameworkbasedeepromcal.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using vexosim::Bytes;
using vexosim::ControllerKind;
using vexosim::ControllerSpec;
using vexosim::FaultAction;
using vexosim::FaultRule;

namespace {

const std::string kDataDir = VEXO_TEST_DATA_DIR;
const std::string kGolden = kDataDir + "/calrecord_golden.txt";
constexpr uint32_t kCodeSettingsChange = 0x1B2404;
constexpr uint32_t kCodeApply = 0x1B2434;

struct SaveCase {
    std::string name, protocol;
    uint32_t start = 0;
    std::vector<std::string> settings;  // "Name=Value" lines of the settings file
    Bytes memory;                       // what is stored from start
};

struct RestoreCase {
    std::string name;
    Bytes record;
    bool good = false;
    std::vector<std::string> settings;  // "Name=Value", in the order written
};

Bytes HexBytes(const std::string& text)
{
    std::istringstream in(text);
    Bytes bytes;
    std::string pair;
    while (in >> pair)
        bytes.push_back(uint8_t(std::stoul(pair, nullptr, 16)));
    return bytes;
}

// The golden file: blocks "save NAME" or "restore NAME" ... "end".
void ReadGolden(std::vector<SaveCase>* saves, std::vector<RestoreCase>* restores)
{
    std::istringstream in(ReadBytes(kGolden));
    std::string line;
    SaveCase save;
    RestoreCase restore;
    bool inSave = false;
    auto rest = [&](size_t from) { return line.substr(from); };
    while (std::getline(in, line)) {
        if (line.rfind("save ", 0) == 0) {
            save = SaveCase();
            save.name = rest(5);
            inSave = true;
        } else if (line.rfind("restore ", 0) == 0) {
            restore = RestoreCase();
            restore.name = rest(8);
            inSave = false;
        } else if (line.rfind("protocol ", 0) == 0) {
            save.protocol = rest(9);
        } else if (line.rfind("start ", 0) == 0) {
            save.start = (uint32_t)std::stoul(rest(6));
        } else if (line.rfind("set ", 0) == 0) {
            save.settings.push_back(rest(4));
        } else if (line.rfind("memory ", 0) == 0) {
            save.memory = HexBytes(rest(7));
        } else if (line.rfind("record ", 0) == 0) {
            restore.record = HexBytes(rest(7));
        } else if (line.rfind("good ", 0) == 0) {
            restore.good = rest(5) == "1";
        } else if (line.rfind("expect ", 0) == 0) {
            restore.settings.push_back(rest(7));
        } else if (line == "end") {
            if (inSave)
                saves->push_back(save);
            else
                restores->push_back(restore);
        }
    }
}

ControllerSpec Model(ControllerKind kind, std::vector<FaultRule> faults = {}, Bytes memory = {})
{
    ControllerSpec setup;
    setup.kind = kind;
    setup.faults = std::move(faults);
    setup.memory = std::move(memory);
    return setup;
}

}  // namespace

class CalRecordTest : public ControllerTest {
protected:
    static constexpr uint8_t kTrs = 1;
    static constexpr uint8_t kAr1xxx = 2;
    static constexpr uint8_t kTsharc = 3;

    std::vector<ControllerDevice> Devices() const override
    {
        return {
            {kTrs, "TRS,serial", "trs", 1},
            {kAr1xxx, "AR1xxx,serial", "ar1xxx-serial", 1},
            {kTsharc, "TSHARC,usb", "tsharc-usb", 3},
        };
    }

    void SetUp() override
    {
        ControllerTest::SetUp();
        gEepromTiming.tsharcPauseMs = 0;
        gEepromTiming.ar1xxxWaitMs = 300;
        gEepromTiming.ar1xxxPauseMs = 0;
        ReadGolden(&saves, &restores);
        ASSERT_FALSE(saves.empty());
        ASSERT_FALSE(restores.empty());
        AttachAll();
    }

    void AttachAll(std::vector<FaultRule> trsFaults = {}, Bytes trsMemory = {})
    {
        Attach(kTrs, Model(ControllerKind::Trs, std::move(trsFaults), std::move(trsMemory)));
        Attach(kAr1xxx, Model(ControllerKind::Ar1xxx));
        Attach(kTsharc, Model(ControllerKind::Tsharc));
    }

    static uint8_t DeviceOf(const std::string& protocol)
    {
        return protocol == "trs" ? kTrs : protocol == "ar1xxx-serial" ? kAr1xxx : kTsharc;
    }

    // The devices' sections, with `lines` below the one of `device`.
    void WriteDeviceSettings(uint8_t device, const std::vector<std::string>& lines)
    {
        std::string body;
        for (const ControllerDevice& d : Devices()) {
            body += ControllerSettings({d});
            if (d.device == device)
                for (const std::string& line : lines)
                    body += line + "\n";
        }
        WriteSettings(body);
    }

    // Every setting a restore writes, at a value no record gives: each write
    // is then a change the apply sends.
    void OtherValuesBefore(uint8_t device)
    {
        std::vector<std::string> lines = {"Calibration Style=before"};
        for (const char* name : {"Calibration Points", "Calibration Start Pct", "Calibration Rotation", "SwapXY",
                                 "monitor width", "monitor height"})
            lines.push_back(std::string(name) + "=0x00ABCDEF");
        for (const char* prefix : {"CalX", "CalY", "RefX", "RefY"})
            for (int i = 0; i < 25; ++i)
                lines.push_back(prefix + std::to_string(i) + "=0x00ABCDEF");
        WriteDeviceSettings(device, lines);
    }

    // The settings-change records the daemon received after `after`, as
    // "Name=Value" for this device.
    std::vector<std::string> ChangesSent(uint8_t device, uint64_t after) const
    {
        std::vector<std::string> out;
        for (const auto& batch : daemon.settingsBatches()) {
            if (batch.requestIndex <= after)
                continue;
            for (const auto& r : batch.records) {
                EXPECT_EQ(r.unit, device) << r.name;
                out.push_back(r.name + "=" + (r.valueType == 0 ? std::to_string(r.dwValue) : r.valueText()));
            }
        }
        return out;
    }

    Bytes Memory(uint8_t device, size_t at, size_t count) const
    {
        const Bytes m = daemon.controllerMemory(device);
        return Bytes(m.begin() + at, m.begin() + at + count);
    }

    static Bytes TrsMemoryWith(const Bytes& record, size_t at = 0)
    {
        Bytes memory(128 * 1024, 0xFF);
        std::copy(record.begin(), record.end(), memory.begin() + at);
        return memory;
    }

    std::vector<SaveCase> saves;
    std::vector<RestoreCase> restores;
};

TEST_F(CalRecordTest, GoldenFileIsWhatTheReferenceScriptWrites)
{
    if (!PythonAvailable())
        GTEST_SKIP() << "python3 not installed";
    std::string rerun;
    ASSERT_TRUE(RunReferenceScript(kDataDir + "/make_calrecord_golden.py", &rerun));
    EXPECT_EQ(ReadBytes(kGolden), rerun);
}

// The record built from the settings is what is stored from the protocol's
// start address, and nothing beyond it; the apply and the reload wait follow.
TEST_F(CalRecordTest, SavesStoreTheReferenceRecord)
{
    for (const SaveCase& c : saves) {
        SCOPED_TRACE(c.name);
        const uint8_t device = DeviceOf(c.protocol);
        AttachAll();
        WriteDeviceSettings(device, c.settings);
        const uint64_t before = LastIndex();
        SetLastErrorText(kSentinel);
        EXPECT_EQ(HxApiWriteEEPROMCalibrationData(device), 1) << LastError();
        EXPECT_EQ(Memory(device, c.start, c.memory.size()), c.memory);
        const size_t after = c.start + c.memory.size();
        EXPECT_EQ(Memory(device, after, c.start + 126 - after), Bytes(c.start + 126 - after, 0xFF));
        if (c.start > 0) {
            EXPECT_EQ(Memory(device, c.start - 1, 1), Bytes{0xFF});
        }
        EXPECT_EQ(StartAddressForProtocol(device), c.start);
        EXPECT_EQ(RequestsWithCode(kCodeWaitForReload, before).size(), 1u);
        EXPECT_TRUE(CleanedUp(device));
    }
}

// The write's verification rewrites a record not taken once; one never taken
// fails, and the apply and the reload wait run all the same.
TEST_F(CalRecordTest, SaveVerification)
{
    const SaveCase& zero = saves.front();
    ASSERT_EQ(zero.protocol, "trs");
    WriteDeviceSettings(kTrs, zero.settings);

    AttachAll({{"57", 1, 1, FaultAction::NotTaken, 0, {}}});
    EXPECT_EQ(HxApiWriteEEPROMCalibrationData(kTrs), 1);
    EXPECT_EQ(Memory(kTrs, 0, 26), zero.memory);

    AttachAll({{"57", 1, vexosim::kForever, FaultAction::NotTaken, 0, {}}});
    ASSERT_EQ(HxApiSetSettingDWORD(kTrs, "Unrelated", 7), 1);
    const uint64_t before = LastIndex();
    EXPECT_EQ(HxApiWriteEEPROMCalibrationData(kTrs), 0) << "a record never written is a failure";
    EXPECT_EQ(Memory(kTrs, 0, 26), Bytes(26, 0xFF));
    size_t writes = 0;
    for (const auto& s : daemon.controllerSteps(kTrs))
        writes += s.step == "57";
    EXPECT_EQ(writes, 7u * 13) << "the write and six rewrites of 13 words";
    EXPECT_EQ(ChangesSent(kTrs, before), (std::vector<std::string>{"Unrelated=7"}));
    EXPECT_EQ(RequestsWithCode(kCodeApply, before).size(), 1u);
    EXPECT_EQ(RequestsWithCode(kCodeWaitForReload, before).size(), 1u);
    EXPECT_EQ(PendingCount(), 0);
    EXPECT_TRUE(CleanedUp(kTrs));
}

// Good records become settings in the record's order, reference points last;
// wrong ones set the format flag and change nothing.
TEST_F(CalRecordTest, RestoresOfReferenceRecords)
{
    for (const RestoreCase& c : restores) {
        SCOPED_TRACE(c.name);
        OtherValuesBefore(kTrs);
        AttachAll({}, TrsMemoryWith(c.record));
        gEEPROMFormatError = c.good;  // the opposite of what the read must leave
        SetLastErrorText(kSentinel);
        const uint64_t before = LastIndex();
        EXPECT_EQ(HxApiReadEEPROMCalibrationData(kTrs), c.good ? 1 : 0);
        EXPECT_EQ(gEEPROMFormatError, !c.good);
        EXPECT_EQ(LastError(), kSentinel) << "the record adds no text of its own";
        EXPECT_EQ(ChangesSent(kTrs, before), c.settings);
        EXPECT_EQ(RequestsWithCode(kCodeApply, before).size(), c.good ? 1u : 0u);
        EXPECT_EQ(RequestsWithCode(kCodeSettingsChange, before).empty(), !c.good);
        EXPECT_EQ(PendingCount(), 0);
        EXPECT_TRUE(CleanedUp(kTrs));
    }

    // The same record from another protocol's start address.
    const RestoreCase& three = restores.front();
    OtherValuesBefore(kAr1xxx);
    Bytes memory(256, 0xFF);
    std::copy(three.record.begin(), three.record.end(), memory.begin() + 0x80);
    Attach(kAr1xxx, Model(ControllerKind::Ar1xxx, {}, memory));
    const uint64_t before = LastIndex();
    EXPECT_EQ(HxApiReadEEPROMCalibrationData(kAr1xxx), 1);
    EXPECT_EQ(ChangesSent(kAr1xxx, before), three.settings);
}

// A count that changed between the two reads is a format error; a failed
// exchange is not one and clears the flag; a good read clears it too.
TEST_F(CalRecordTest, FormatFlag)
{
    const RestoreCase& three = restores.front();
    ASSERT_TRUE(three.good);
    const RestoreCase* twin = nullptr;
    for (const RestoreCase& c : restores)
        if (c.name == "3 points whose check byte also fits 2")
            twin = &c;
    ASSERT_NE(twin, nullptr);
    // The second read's count byte (the fifth byte of its first answer)
    // comes back 2: the check byte fits that as well, the first count not.
    OtherValuesBefore(kTrs);
    AttachAll({{"52", 2, 1, FaultAction::WrongByte, 4, {0x02}}}, TrsMemoryWith(twin->record));
    uint64_t before = LastIndex();
    EXPECT_EQ(HxApiReadEEPROMCalibrationData(kTrs), 0);
    EXPECT_TRUE(gEEPROMFormatError);
    EXPECT_TRUE(ChangesSent(kTrs, before).empty());
    EXPECT_EQ(PendingCount(), 0);

    AttachAll({{"52", 1, vexosim::kForever, FaultAction::Silent, 0, {}}}, TrsMemoryWith(three.record));
    SetLastErrorText(kSentinel);
    EXPECT_EQ(HxApiReadEEPROMCalibrationData(kTrs), 0);
    EXPECT_FALSE(gEEPROMFormatError);
    EXPECT_EQ(LastError(), kSentinel) << "the TRS read prints nothing and leaves no text";

    gEEPROMFormatError = true;
    AttachAll({}, TrsMemoryWith(three.record));
    before = LastIndex();
    EXPECT_EQ(HxApiReadEEPROMCalibrationData(kTrs), 1);
    EXPECT_FALSE(gEEPROMFormatError);
    EXPECT_EQ(ChangesSent(kTrs, before), three.settings);

    // The record as read stays in the one record buffer.
    EXPECT_EQ(Bytes(reinterpret_cast<const uint8_t*>(&fwbcal), reinterpret_cast<const uint8_t*>(&fwbcal) + 126),
              three.record);
}

// A restore whose first read (count and version) succeeds and whose second
// (the whole record) fails: false, the format flag clear, no setting
// changed and no apply.
TEST_F(CalRecordTest, RestoreWhoseSecondReadFails)
{
    const RestoreCase& three = restores.front();
    ASSERT_TRUE(three.good);
    struct Case {
        const char* name;
        uint8_t device;
        const char* readStep;
        const char* text;
    };
    const Case cases[] = {
        {"TRS: its second read unanswered, no text", kTrs, "52", kSentinel},
        {"AR1xxx: its second read unanswered", kAr1xxx, "read", "Timed out waiting for response"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OtherValuesBefore(c.device);
        const FaultRule fromTheSecondRead = {c.readStep, 2, vexosim::kForever, FaultAction::Silent, 0, {}};
        if (c.device == kTrs) {
            AttachAll({fromTheSecondRead}, TrsMemoryWith(three.record));
        } else {
            Bytes memory(256, 0xFF);
            std::copy(three.record.begin(), three.record.end(), memory.begin() + 0x80);
            Attach(kAr1xxx, Model(ControllerKind::Ar1xxx, {fromTheSecondRead}, memory));
        }
        gEEPROMFormatError = true;
        SetLastErrorText(kSentinel);
        const uint64_t before = LastIndex();
        testing::internal::CaptureStdout();
        EXPECT_EQ(HxApiReadEEPROMCalibrationData(c.device), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_FALSE(gEEPROMFormatError);
        EXPECT_EQ(LastError(), c.text);
        size_t reads = 0;
        for (const auto& s : daemon.controllerSteps(c.device))
            reads += s.step == c.readStep;
        EXPECT_GE(reads, 2u) << "the second read was made";
        EXPECT_TRUE(ChangesSent(c.device, before).empty());
        EXPECT_TRUE(RequestsWithCode(kCodeApply, before).empty());
        EXPECT_EQ(PendingCount(), 0);
        EXPECT_TRUE(CleanedUp(c.device));
    }
}
