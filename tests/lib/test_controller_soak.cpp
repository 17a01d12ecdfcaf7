// Fault soak of the controller EEPROM paths against the stand-in daemon's
// controller models over real TCP, seeded and reproducible in its choices:
// EEPROM writes and reads of random lengths and addresses on every simulated
// controller kind, and calibration-record saves and restores, while each
// operation's model carries one random fault rule (silence, a refusal, a bad
// checksum, a short or long answer, a late or trickled answer, a store not
// taken, a read answering other data; and faults of one kind: a ZXY100 HID
// controller silent or refusing throughout, a ZXY100 serial read answered
// short, a TRS answer later than its wait), answers late or trickled at the
// waits' edges (the models answering in order, as a controller on one
// line), and the stand-in drops the link at random points and on the
// pointer output's switch back on.
//
// Checked and printed as figures, per kind: operations, true and false; an
// operation that returned true left the model's memory exactly as asked
// (writes: the asked bytes, nothing else) or returned exactly its bytes
// (reads); one that returned false left the failure as its protocol reports
// it (its text for HxApiGetLastError, the text kept where the protocol sets
// none, the printed line of TRS and DataModul with standard output captured);
// no operation printed what its protocol does not print; none left raw mode
// on or the pointer output off (after a dropped link, once the link is back
// and the switches it refused went out); no operation ran
// past its bound, derived from gEepromTiming (a generous one: every wait the
// protocol allows, a slack per request and per link drop); a restore that
// failed changed no setting, one that succeeded set the record's values. A
// true result that a fault made wrong, where the protocol by design cannot
// see that fault, is counted apart with its reason (never one a late or
// slow answer made: each answer belongs to the send that asked for it);
// every other departure is an exception, printed with the operation and
// its fault.
//
// The short run is a regular test; the long one runs for a given time:
//   build/plain/tests/lib_test_controller_soak --gtest_also_run_disabled_tests
//       --gtest_filter='*Long*' [--soak_minutes=10] [--soak_seed=N]
// (one command line).
#include "controller_soak_cases.h"
#include "protocol_fixture.h"
#include "vexoip/Commonsocket.h"
#include "vexoip/frameworkbasedeeprom_answers.h"
#include "vexoip/frameworkbasedeepromcal.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

using namespace soak;

class ControllerSoak : public ControllerTest {
protected:
    std::vector<ControllerDevice> Devices() const override
    {
        std::vector<ControllerDevice> devices;
        for (const Kind& k : kKinds)
            devices.push_back({k.device, k.controllerType, k.protocol, k.portType});
        return devices;
    }

    void SetUp() override
    {
        gLinkTiming = SoakLinkTiming();
        ControllerTest::SetUp();
        gLinkTiming.replyDeadlineUs = SoakLinkTiming().replyDeadlineUs;
        gEepromTiming = SoakEepromTiming();
        // The applies of saves and restores write the in-memory settings, as
        // during an installation: an apply whose records meet a dropped link
        // ends the process by design, and the soak drops the link at random.
        WriteSettings(std::string("[vexo\\parameters]\nInstall In Progress=0x00000001\n") +
                      ControllerSettings(Devices()));
        for (const Kind& k : kKinds)
            memories[k.device] = Bytes();
    }

    void TearDown() override
    {
        ControllerTest::TearDown();
        gLinkTiming = LinkTimingDefaults();
    }

    // ---- the run ------------------------------------------------------------

    void Run(unsigned seed, int opsPerKind, double minutes)
    {
        random.seed(seed);
        const auto started = Clock::now();
        const auto end = started + std::chrono::milliseconds((long long)(minutes * 60000));
        for (int round = 0;; ++round) {
            if (opsPerKind > 0 && round >= opsPerKind)
                break;
            if (opsPerKind <= 0 && Clock::now() >= end)
                break;
            for (size_t k = 0; k < kKindCount; ++k) {
                OpType type = PickType(kKinds[k]);
                if (type == OpType::Restore && Chance(0.7)) {
                    // Mostly restore what was just saved, so restores succeed too.
                    RunOp(MakeOp(k, OpType::Save));
                }
                RunOp(MakeOp(k, type));
            }
        }
        CloseAndReopenPhase();
        figures.connections = daemon.connectionCount();
        figures.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        Report(seed);
    }

    // Each kind that switches the pointer output reads once more with the
    // link dropped on the switch back on, then closed while still down and
    // opened again: the close meets the switch kept, the open sends it.
    void CloseAndReopenPhase()
    {
        for (size_t k = 0; k < kKindCount; ++k) {
            if (!SwitchesPointerOutput(kKinds[k].model))
                continue;
            Op op;
            do
                op = MakeOp(k, OpType::Read);
            while (op.refusal);
            op.fault.reset();
            op.dropAtMs.reset();
            op.dropInCleanUp = true;
            op.closeAndReopen = true;
            RunOp(op);
        }
    }

    bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; }
    uint32_t Uniform(uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(random); }

    OpType PickType(const Kind& k)
    {
        // DataModul has no calibration record.
        const bool record = k.api != Api::DataModul;
        const double r = std::uniform_real_distribution<double>(0, 1)(random);
        if (!record || r < 0.8)
            return r < 0.4 || (!record && r < 0.5) ? OpType::Write : OpType::Read;
        return r < 0.9 ? OpType::Save : OpType::Restore;
    }

    // ---- choosing an operation ------------------------------------------------

    Op MakeOp(size_t kind, OpType type)
    {
        const Kind& k = kKinds[kind];
        Op op;
        op.kind = kind;
        op.type = type;
        op.tries = type == OpType::Read || type == OpType::Write ? (int)Uniform(0, 2) : 0;
        if (type == OpType::Read || type == OpType::Write)
            ChooseRange(k, op);
        if (op.type == OpType::Write) {
            op.data.resize(op.length);
            for (uint8_t& b : op.data)
                b = (uint8_t)Uniform(0, 255);
        }
        if (!op.refusal) {
            if (Chance(0.65))
                ChooseFault(k, op);
            if (SwitchesPointerOutput(k.model) && Chance(0.1)) {
                op.dropInCleanUp = true;
                op.closeAndReopen = Chance(0.5);
            } else if (Chance(0.15))
                op.dropAtMs = (int)Uniform(0, 60);
        }
        return op;
    }

    void ChooseRange(const Kind& k, Op& op)
    {
        const bool write = op.type == OpType::Write;
        auto refuse = [&](uint32_t start, uint32_t length, const char* text) {
            op.refusal = true;
            op.tries = 0;
            op.start = start;
            op.length = length;
            op.refusalText = text;
        };
        const bool tryRefusal = Chance(0.05);
        switch (k.model) {
        case ControllerKind::ZytronicSerial:
        case ControllerKind::ZytronicUsb:
            if (tryRefusal)
                return refuse(Uniform(1, 300), Uniform(1, 40), "ZXY does not support start address != 0");
            op.length = Uniform(write ? 0 : 1, 300);
            return;
        case ControllerKind::Zxy100Serial:
        case ControllerKind::Zxy100Hid:
            if (tryRefusal)
                return refuse(Uniform(1, 300), Uniform(1, 40), "ZXY100 does not support start address != 0");
            op.length = Uniform(write ? 0 : 1, 300);
            return;
        case ControllerKind::Tsharc: {
            if (tryRefusal)
                return refuse(Uniform(0, 0x6F), Uniform(0, 8), "start address out of range, must be >= 0x70");
            const uint32_t last = write ? 0xFC : 0xFD;
            op.start = Uniform(0x70, last);
            op.length = Uniform(0, std::min<uint32_t>(12, last + 1 - op.start));
            return;
        }
        case ControllerKind::Ar1xxx:
            if (tryRefusal) {
                if (Chance(0.5))
                    return refuse(Uniform(0, 0x7F), Uniform(0, 8), "AX1XXX does not support start address < 0x80");
                const uint32_t length = Uniform(1, 8);
                return refuse(Uniform(0x101 - length, 0xFF), length, "End address out of range");
            }
            op.start = Uniform(0x80, 0xFF);
            op.length = Uniform(0, std::min<uint32_t>(40, 0x100 - op.start));
            return;
        case ControllerKind::Trs:
            op.direct = Chance(0.5);
            if (op.direct)
                op.tries = 0;
            // Words 0x102 to 0x104 are option words some writes do not wait for.
            do {
                op.length = 2 * Uniform(0, 24);
                op.start = 2 * Uniform(0, (128 * 1024 - op.length) / 2);
            } while (write && op.start + op.length > 0x200 && op.start < 0x20A);
            return;
        default:  // DataModul: its own entry points, no verification
            op.tries = 0;
            op.length = 2 * Uniform(0, 24);
            op.start = 2 * Uniform(0, (1022 - op.length) / 2);
            return;
        }
    }

    // How many model steps the operation is likely to make, so that a fault
    // rule's occurrence lands inside it.
    uint32_t StepEstimate(const Kind& k, const Op& op) const
    {
        const bool write = op.type == OpType::Write || op.type == OpType::Save;
        const uint32_t n = op.type == OpType::Save || op.type == OpType::Restore ? 60 : op.length;
        const uint32_t transfers = op.type == OpType::Save ? 3 : op.type == OpType::Restore ? 2 : 1 + (op.tries > 0);
        uint32_t per = 1;
        switch (k.model) {
        case ControllerKind::ZytronicSerial: per = 4; break;
        case ControllerKind::ZytronicUsb: per = write ? n / 64 + 2 : 2; break;
        case ControllerKind::Zxy100Serial: per = write ? n / 32 + 2 : 1; break;
        case ControllerKind::Zxy100Hid: per = write ? 2 * (n / 32) + 4 : n / 32 + 2; break;
        case ControllerKind::Tsharc: per = (write ? 10 : 8) * std::min<uint32_t>(std::max<uint32_t>(n, 1), 20); break;
        case ControllerKind::Ar1xxx: per = 3 * (n / 8 + 1); break;
        default: per = n / 2 + 1; break;
        }
        return std::max<uint32_t>(1, per * transfers);
    }

    void ChooseFault(const Kind& k, Op& op)
    {
        static const FaultChoice choices[] = {
            {FaultAction::Silent, 0, "silence"},
            {FaultAction::Nak, 0, "NAK"},
            {FaultAction::BadChecksum, 0, "bad checksum"},
            {FaultAction::ShortBy, 1, "short answer"},
            {FaultAction::ShortBy, 3, "short answer"},
            {FaultAction::ExtraBytes, 1, "long answer"},
            {FaultAction::ExtraBytes, 3, "long answer"},
            {FaultAction::Delay, 60, "late answer, within the wait"},
            {FaultAction::Delay, kSoakWaitMs * 4 / 5, "late answer, just within the wait"},
            {FaultAction::Delay, kSoakWaitMs * 6 / 5, "late answer, just past the wait"},
            {FaultAction::Delay, 350, "late answer, past the wait"},
            {FaultAction::Delay, kSoakWaitMs * 3, "late answer, three waits"},
            {FaultAction::TrickleGap, 4, "trickled answer"},
            {FaultAction::TrickleGap, 0, "trickled answer, across the wait"},
            {FaultAction::PacketGap, kSoakWaitMs * 3 / 4, "answer's packets apart, across the wait"},
            {FaultAction::NotTaken, 0, "store not taken"},
            {FaultAction::FlakyRead, 0, "other data read"},
            {FaultAction::WrongByte, 0, "wrong first byte"},
        };
        std::vector<const KindFault*> own;
        for (const KindFault& f : kKindFaults)
            if (f.model == k.model)
                own.push_back(&f);
        if (!own.empty() && Chance(0.3)) {
            const KindFault& f = *own[Uniform(0, (uint32_t)own.size() - 1)];
            op.fault = f.rule;
            op.faultLabel = f.label;
            return;
        }
        const FaultChoice& c = choices[Uniform(0, sizeof choices / sizeof choices[0] - 1)];
        FaultRule rule;
        rule.step = "*";
        rule.occurrence = Uniform(1, StepEstimate(k, op));
        rule.repeat = 1;
        rule.action = c.action;
        rule.param = c.param;
        // Trickled so that the answer takes a little longer than the wait.
        if (c.action == FaultAction::TrickleGap && c.param == 0)
            rule.param = std::max<uint32_t>(
                1, kSoakWaitMs * 6 / 5 / AnswerBytesEstimate(k.model, op.type == OpType::Write, op.length));
        op.fault = rule;
        op.faultLabel = c.label;
    }

    // ---- running one --------------------------------------------------------

    struct Outcome {
        bool result = false;
        std::string text, printed;
        double ms = 0;
        Bytes before, after, readBack;
        std::vector<vexosim::ControllerStep> steps;
        size_t requests = 0;
        bool dropped = false;
        std::string hitAction, hitStep;
        size_t hitIndex = 0;
        // Restores.
        std::map<std::string, std::string> settingsBefore, settingsAfter;
        bool formatError = false;
        uint64_t firstIndex = 0;
        vexosim::DeviceState state;
        int callbacks = 0;
    };

    void RunOp(const Op& op)
    {
        const Kind& k = kKinds[op.kind];
        ControllerSpec setup;
        setup.kind = k.model;
        setup.memory = memories[k.device];
        if (op.fault)
            setup.faults = {*op.fault};
        Attach(k.device, setup);

        Outcome o;
        o.before = daemon.controllerMemory(k.device);
        if (op.type == OpType::Save)
            savedRecord[k.device] = SetCalibrationSettings(k);
        if (op.type == OpType::Restore) {
            OtherCalibrationValues(k);
            o.settingsBefore = CalibrationSettings(k.device);
        }
        SetLastErrorText(kSentinel);
        o.firstIndex = daemon.requestCount();
        const int connections = daemon.connectionCount();
        daemon.clearFaults();
        if (op.dropInCleanUp) {
            // The first switch (off) goes through, the next (back on) drops the link.
            daemon.injectFault(vexosim::Fault::DelayAck, vexosim::kCodeMousePortEnable, 0);
            daemon.injectFault(vexosim::Fault::DropBeforeAck, vexosim::kCodeMousePortEnable);
        }
        // No connection after that drop before the close: the clean-up's
        // switches are refused by the link, and kept.
        if (op.closeAndReopen)
            daemon.closeListener();

        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::thread dropper;
        const auto begin = Clock::now();
        if (op.dropAtMs) {
            dropper = std::thread([&] {
                std::unique_lock<std::mutex> lock(m);
                if (!cv.wait_until(lock, begin + std::chrono::milliseconds(*op.dropAtMs), [&] { return done; })) {
                    daemon.dropConnection();
                    o.dropped = true;
                }
            });
        }
        if (op.dropInCleanUp) {
            // Kept down until the switch that dropped it has been given up,
            // so that the link refuses the clean-up rather than carrying the
            // switch again on the next connection.
            dropper = std::thread([&] {
                std::unique_lock<std::mutex> lock(m);
                const auto end = begin + std::chrono::seconds(30);
                while (!done && daemon.connected() && Clock::now() < end)
                    cv.wait_for(lock, std::chrono::milliseconds(1));
                if (done || daemon.connected())
                    return;
                daemon.closeListener();
                // Before the close and open, kept down for the rest of the
                // operation.
                if (op.closeAndReopen)
                    cv.wait(lock, [&] { return done; });
                else
                    cv.wait_for(lock, std::chrono::microseconds(gLinkTiming.replyDeadlineUs + 100000), [&] { return done; });
                daemon.reopenListener();
            });
        }
        Bytes buffer(std::max<uint32_t>(op.length, 1), 0xA5);
        testing::internal::CaptureStdout();
        o.result = Call(k, op, buffer);
        o.printed = WithoutLifecycleLines(testing::internal::GetCapturedStdout());
        o.ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        if (op.closeAndReopen)
            CloseWhileTheLinkIsDown();
        {
            std::lock_guard<std::mutex> lock(m);
            done = true;
        }
        cv.notify_all();
        if (dropper.joinable())
            dropper.join();
        if (op.closeAndReopen)
            ReopenTheLink();
        o.text = LastError();
        o.formatError = gEEPROMFormatError;
        if (op.type == OpType::Read)
            o.readBack = Bytes(buffer.begin(), buffer.begin() + op.length);
        if (op.type == OpType::Restore)
            o.settingsAfter = CalibrationSettings(k.device);
        Settle(op);
        if (op.dropInCleanUp && daemon.connectionCount() != connections && !o.dropped) {
            o.dropped = true;
            ++figures.cleanUpDrops;
        }
        // A loaded machine may end the link by its own time-outs too.
        if (daemon.connectionCount() != connections && !o.dropped) {
            o.dropped = true;
            ++figures.linkLost;
        }
        o.after = daemon.controllerMemory(k.device);
        o.steps = daemon.controllerSteps(k.device);
        o.state = daemon.deviceState(k.device);
        o.callbacks = ReadDataCallbackCount();
        for (size_t i = 0; i < o.steps.size(); ++i)
            if (!o.steps[i].fault.empty()) {
                o.hitAction = o.steps[i].fault;
                o.hitStep = o.steps[i].step;
                o.hitIndex = i;
            }
        o.requests = daemon.requestCount() - o.firstIndex;
        memories[k.device] = o.after;
        Judge(op, o);
    }

    // As an apply closes and opens the link, with the API lock held; the
    // stand-in still refuses connections (its dropper reopens it next).
    void CloseWhileTheLinkIsDown()
    {
        ++figures.reopened;
        figures.reopenedKept += KeptSwitchCountForTest() > 0;
        HxApiLock lock;
        CIOCtl::CloseDriver();
        EXPECT_FALSE(KeptSwitchSenderAliveForTest()) << "the close left the sender running";
    }
    void ReopenTheLink()
    {
        EXPECT_TRUE(daemon.reopenListener());
        HxApiLock lock;
        CIOCtl::OpenDriver();
    }

    // The apply of a save or a restore reopens a link that is down; the API
    // was never initialised here, so that open prints its refusal. It is the
    // lifecycle's line, not a controller's report.
    static std::string WithoutLifecycleLines(std::string printed)
    {
        const std::string line = "HxApiOpen - !healthy\n";
        for (size_t at; (at = printed.find(line)) != std::string::npos;)
            printed.erase(at, line.size());
        return printed;
    }

    bool Call(const Kind& k, const Op& op, Bytes& buffer)
    {
        const uint8_t d = k.device;
        switch (op.type) {
        case OpType::Save: return HxApiWriteEEPROMCalibrationData(d) == 1;
        case OpType::Restore: return HxApiReadEEPROMCalibrationData(d) == 1;
        default: break;
        }
        const bool write = op.type == OpType::Write;
        const void* data = op.data.empty() ? buffer.data() : op.data.data();
        if (k.api == Api::DataModul)
            return write ? HxApiWriteDataModulEEPROM(d, static_cast<const unsigned char*>(data), op.start, op.length) == 1
                         : HxApiReadDataModulEEPROM(d, buffer.data(), op.start, op.length) == 1;
        if (op.direct)
            return write ? HxApiWriteTRSEEPROM(d, data, op.start, op.length) == 1
                         : HxApiReadTRSEEPROM(d, buffer.data(), op.start, op.length) == 1;
        return write ? HxApiWriteEEPROM(d, op.start, op.length, data, op.tries) == 1
                     : HxApiReadEEPROM(d, op.start, op.length, buffer.data(), op.tries) == 1;
    }

    // The link back and the stand-in's queue drained. A late answer is left
    // to the library, which waits for every answer still owed before it
    // ends an operation: one that reached the next would show as wrong data.
    void Settle(const Op&)
    {
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (!CIOCtl::IsDriverOpen() && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_TRUE(CIOCtl::IsDriverOpen()) << "the link did not come back";
        // The clean-up switches a dropped link refused go out once it is back.
        while ((KeptSwitchCountForTest() > 0 || KeptSwitchSenderBusyForTest()) && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_TRUE(daemon.waitForOutgoingIdle(10000)) << "the stand-in's frames did not drain";
    }

    // ---- calibration settings --------------------------------------------------

    // Random calibration settings for a save; the record it should store.
    Bytes SetCalibrationSettings(const Kind& k)
    {
        const uint8_t d = k.device;
        // A TSHARC byte costs ten report transfers: fewer points there.
        uint32_t points = Uniform(0, k.model == ControllerKind::Tsharc ? 6 : 27);
        uint32_t count = points > 25 ? 4 : points;
        Bytes record(126, 0);
        record[0] = (uint8_t)count;
        record[1] = 2;
        uint32_t pct = Uniform(0, 30), rotation = Uniform(0, 3), swap = Uniform(0, 1);
        uint32_t width = Uniform(0, 0xFFFF), height = Uniform(0, 0xFFFF);
        record[3] = (uint8_t)rotation;
        record[4] = (uint8_t)swap;
        record[5] = (uint8_t)pct;
        record[6] = (uint8_t)width, record[7] = (uint8_t)(width >> 8);
        record[8] = (uint8_t)height, record[9] = (uint8_t)(height >> 8);
        EXPECT_EQ(HxApiSetSettingDWORD(d, "Calibration Points", (int)points), 1);
        EXPECT_EQ(HxApiSetSettingDWORD(d, "Calibration Start Pct", (int)pct), 1);
        EXPECT_EQ(HxApiSetSettingDWORD(d, "Calibration Rotation", (int)rotation), 1);
        EXPECT_EQ(HxApiSetSettingDWORD(d, "SwapXY", (int)swap), 1);
        EXPECT_EQ(HxApiSetSettingDWORD(d, "monitor width", (int)width), 1);
        EXPECT_EQ(HxApiSetSettingDWORD(d, "monitor height", (int)height), 1);
        std::string style;
        for (uint32_t i = Uniform(0, 15); i > 0; --i)
            style += (char)Uniform('a', 'z');
        EXPECT_EQ(HxApiSetSettingSZ(d, "Calibration Style", style.c_str()), 1);
        std::copy(style.begin(), style.end(), record.begin() + 10);
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t x = Uniform(0, 0xFFFF), y = Uniform(0, 0xFFFF);
            EXPECT_EQ(HxApiSetSettingDWORD(d, ("CalX" + std::to_string(i)).c_str(), (int)x), 1);
            EXPECT_EQ(HxApiSetSettingDWORD(d, ("CalY" + std::to_string(i)).c_str(), (int)y), 1);
            record[26 + 4 * i] = (uint8_t)x, record[27 + 4 * i] = (uint8_t)(x >> 8);
            record[28 + 4 * i] = (uint8_t)y, record[29 + 4 * i] = (uint8_t)(y >> 8);
        }
        record[2] = (uint8_t)vexosim::crc16Xmodem(record.data(), record.size());
        record.resize(26 + 4 * count);
        return record;
    }

    // Values no record gives, so that a restore's every write shows.
    void OtherCalibrationValues(const Kind& k)
    {
        for (const std::string& name : CalibrationNames())
            if (name == "Calibration Style")
                HxApiSetSettingSZ(k.device, name.c_str(), "soak before");
            else
                HxApiSetSettingDWORD(k.device, name.c_str(), 0x00ABCDEF);
    }

    // The settings a restore writes, as the library reads them now.
    std::map<std::string, std::string> CalibrationSettings(uint8_t device) const
    {
        std::map<std::string, std::string> values;
        for (const std::string& name : CalibrationNames()) {
            if (name == "Calibration Style") {
                char text[64] = {};
                HxApiGetSettingSZ(device, name.c_str(), text, sizeof text);
                values[name] = text;
            } else {
                int value = 0;
                int found = HxApiGetSettingDWORD(device, name.c_str(), &value);
                values[name] = found ? std::to_string((uint32_t)value) : "-";
            }
        }
        return values;
    }

    static uint32_t RecordStart(const Kind& k)
    {
        return k.model == ControllerKind::Tsharc ? 0x71 : k.model == ControllerKind::Ar1xxx ? 0x80 : 0;
    }

    // ---- bounds -------------------------------------------------------------------

    // Every wait and pause the operation's protocol allows, with a slack per
    // request and per link drop.
    double BoundMs(const Kind& k, const Op& op, const Outcome& o) const
    {
        const EepromTiming& t = gEepromTiming;
        const bool save = op.type == OpType::Save, restore = op.type == OpType::Restore;
        const bool write = op.type == OpType::Write || save;
        const uint32_t n = save || restore ? 126 : op.length;
        // Transfers: a verified write alternates read-backs and rewrites.
        uint32_t transfers = 1;
        if (save)
            transfers = 1 + 2 * 6;
        else if (restore)
            transfers = 2;
        else if (op.tries > 0)
            transfers = write ? 1 + 2 * op.tries : op.tries + 1;
        const uint32_t chunks32 = (n + 31) / 32, blocks = n / 8 + 1, words = n / 2 + 1;
        double perTransfer = 0;
        switch (k.model) {
        case ControllerKind::ZytronicSerial: perTransfer = 5.0 * t.zytronicSerialWaitMs; break;
        // Each reply waited for while it keeps coming, up to the forget time
        // after its request.
        case ControllerKind::ZytronicUsb:
            perTransfer = t.zytronicUsbEnterPauseMs + t.zytronicUsbReadWaitMs +
                          OwedAnswerForgetUs(t.zytronicUsbReadWaitMs) / 1000.0;
            break;
        case ControllerKind::Zxy100Serial:
            // One command's six time-outs, each up to the quiet gap after a
            // reply under way, and its pause, per command; a write reads its
            // padding first.
            perTransfer = (write ? chunks32 + 1 : 1) *
                          (6.0 * std::max(t.zxy100ReplyWaitMs, t.zxy100QuietGapMs) + t.zxy100FailurePauseMs);
            break;
        case ControllerKind::Zxy100Hid: perTransfer = chunks32 * (double)t.zxy100SavePauseMs; break;
        case ControllerKind::Tsharc: perTransfer = n * 10.0 * 5 * 2 * t.tsharcPauseMs; break;
        case ControllerKind::Ar1xxx:
            perTransfer = blocks * (3.0 * t.ar1xxxWaitMs + 2.0 * t.ar1xxxPauseMs);
            break;
        // A read waits once more for the answers owed after each word sent
        // again, and after giving up.
        case ControllerKind::Trs:
            perTransfer = write ? 11.0 * t.trsWriteWaitMs : (12.0 + 13.0) * t.trsReadWaitMs;
            break;
        default:
            perTransfer = write ? (double)t.dataModulWriteWaitMs : words * 5.0 * t.dataModulReadWaitMs;
            break;
        }
        double bound = transfers * perTransfer;
        // An answer still owed after a fault or a dropped link is waited for
        // until the forget time.
        if (op.fault || o.dropped)
            bound += (transfers + (o.dropped ? 1 : 0)) * ForgetMs(k, write);
        if (op.fault && (op.fault->action == FaultAction::Delay))
            bound += op.fault->param;
        if (op.fault && (op.fault->action == FaultAction::TrickleGap))
            bound += (n + 16.0) * op.fault->param;
        const LinkTiming& l = gLinkTiming;
        if (o.dropped)
            bound += (l.replyDeadlineUs + l.owedReplyWaitUs + l.connectTimeoutUs + 21 * l.tickUs) / 1000.0;
        // The request round trips, very generously, and the apply's.
        bound += 25.0 * o.requests + (save || restore ? 2000 : 0) + 500;
        return bound;
    }

    // The forget time of the kind's answers owed: four waits after a send.
    static double ForgetMs(const Kind& k, bool write)
    {
        const EepromTiming& t = gEepromTiming;
        unsigned wait = 0;
        switch (k.model) {
        case ControllerKind::ZytronicSerial: wait = t.zytronicSerialWaitMs; break;
        case ControllerKind::ZytronicUsb: wait = t.zytronicUsbReadWaitMs; break;
        case ControllerKind::Zxy100Serial: wait = t.zxy100ReplyWaitMs; break;
        case ControllerKind::Ar1xxx: wait = t.ar1xxxWaitMs; break;
        case ControllerKind::Trs: wait = write ? t.trsWriteWaitMs : t.trsReadWaitMs; break;
        case ControllerKind::DataModul: wait = write ? t.dataModulWriteWaitMs : t.dataModulReadWaitMs; break;
        default: break;  // answers that are replies: the request engine's own
        }
        return OwedAnswerForgetUs(wait) / 1000.0;
    }

    // ---- judging ------------------------------------------------------------------

    void Exception(const Op& op, const Outcome& o, const std::string& what)
    {
        ++figures.exceptions;
        const Kind& k = kKinds[op.kind];
        printf("soak exception: %s %s start 0x%X length %u tries %d%s: returned %s, %s; fault %s%s%s "
               "(step %s #%zu)%s; text \"%s\", printed \"%s\", %.0f ms\n",
               k.name, OpName(op.type), op.start, op.length, op.tries, op.direct ? " (direct)" : "",
               o.result ? "true" : "false", what.c_str(), op.fault ? op.faultLabel.c_str() : "none",
               op.fault ? " at step " : "", op.fault ? std::to_string(op.fault->occurrence).c_str() : "",
               o.hitStep.empty() ? "-" : o.hitStep.c_str(), o.hitIndex, o.dropped ? ", link dropped" : "",
               o.text.c_str(), o.printed.c_str(), o.ms);
        // The model's steps around the fault, to retrace the exchange.
        const size_t from = o.hitIndex > 12 ? o.hitIndex - 12 : 0;
        for (size_t i = from; i < o.steps.size() && i < from + 40; ++i) {
            const vexosim::ControllerStep& s = o.steps[i];
            printf("    #%llu %s %s%s%s%s%s%s\n", (unsigned long long)s.request, s.step.c_str(), s.text.c_str(),
                   s.fault.empty() ? "" : " fault ", s.fault.c_str(), s.answered ? " -> " : "",
                   s.answered ? HexPairs(s.answer).c_str() : "", s.dropped ? " (dropped)" : "");
        }
    }

    // Faults that change the bytes of a read's answer: other data, a wrong
    // byte, and an inverted last byte where the answer carries no checksum.
    static bool ChangesData(const std::string& action)
    {
        for (FaultAction a : {FaultAction::FlakyRead, FaultAction::WrongByte, FaultAction::BadChecksum})
            if (action == vexosim::faultActionName(a))
                return true;
        return false;
    }

    // Why a true result that a fault made wrong is invisible to the protocol;
    // "" when it is not.
    std::string Undetectable(const Kind& k, const Op& op, const Outcome& o, bool write, bool verified) const
    {
        const std::string& a = o.hitAction;
        const bool hit = !a.empty();
        if (verified || PacesARawAnswer(k.model, a))
            return "";
        if (write) {
            if (hit && a == vexosim::faultActionName(FaultAction::NotTaken))
                return "a store acknowledged and not taken, no read-back asked for";
            if (k.model == ControllerKind::ZytronicUsb || k.model == ControllerKind::Zxy100Hid)
                return "a write reported done whatever its transfers did, no read-back asked for";
            if (k.model == ControllerKind::Ar1xxx &&
                ((hit && (o.hitStep == "open" || o.hitStep == "write")) || o.dropped))
                return "an AR1xxx open or write step unanswered or refused, its close acknowledged";
            return "";
        }
        if (hit && ChangesData(a)) {
            if (k.model == ControllerKind::Zxy100Serial || k.model == ControllerKind::Zxy100Hid)
                return "read data under an ignored ZXY100 reply checksum";
            return "read data the protocol carries without a check";
        }
        // Whatever answers the closing byte is stored as the value: a byte
        // the controller lost earlier makes that its refusal.
        if (hit && k.model == ControllerKind::Tsharc)
            return "a TSHARC read's value taken without a test";
        return "";
    }

    void JudgeTransfer(const Kind& k, const Op& op, const Outcome& o)
    {
        const bool write = op.type == OpType::Write;
        const bool verified = op.tries > 0;
        // Bytes outside the asked range never change; the ZXY100 write pads
        // its last chunk with the bytes read from there.
        size_t from = op.start, to = op.start + op.length;
        if (write && (k.model == ControllerKind::Zxy100Serial || k.model == ControllerKind::Zxy100Hid))
            to = std::min<size_t>(o.before.size(), (to + 31) / 32 * 32);
        if (!write && o.after != o.before)
            Exception(op, o, "a read changed the memory");
        if (write) {
            Bytes outsideBefore = o.before, outsideAfter = o.after;
            for (size_t i = from; i < std::min(to, outsideBefore.size()); ++i)
                outsideBefore[i] = outsideAfter[i] = 0;
            bool paddingChanged = false;
            for (size_t i = op.start + op.length; i < std::min(to, o.before.size()); ++i)
                paddingChanged |= o.before[i] != o.after[i];
            if (outsideBefore != outsideAfter)
                Exception(op, o, "bytes outside the asked range changed");
            else if (paddingChanged) {
                if (ChangesData(o.hitAction))
                    ++figures.undetectable["a ZXY100 write's padding read under an ignored reply checksum"];
                else if (k.model == ControllerKind::Zxy100Hid && !o.hitAction.empty())
                    ++figures.undetectable["a ZXY100 HID write's padding read taken without a check"];
                else
                    Exception(op, o, "the padding of the last chunk changed");
                return;
            }
        }
        if (op.refusal) {
            ++figures.kinds[op.kind].refusals;
            if (o.result || o.text != op.refusalText || o.after != o.before || !o.printed.empty())
                Exception(op, o, "a refused transfer: expected false, \"" + op.refusalText + "\", nothing changed");
            return;
        }
        if (o.result) {
            bool right = write ? Slice(o.after, op.start, op.length) == op.data
                               : o.readBack == Slice(o.before, op.start, op.length);
            if (!right) {
                std::string why = Undetectable(k, op, o, write, verified);
                if (why.empty())
                    Exception(op, o, write ? "the memory is not what was written" : "the bytes read are not the memory's");
                else
                    ++figures.undetectable[why];
            }
            if (!o.printed.empty() && !(k.model == ControllerKind::Trs && !op.direct && verified))
                Exception(op, o, "printed on success");
            else if (!o.printed.empty() && !OnlyLines(o.printed, kTrsWriteTimeout))
                Exception(op, o, "printed other lines");
            return;
        }
        // False: the protocol's own report.
        if (k.api == Api::DataModul) {
            if (o.printed != (write ? kDmWriteTimeout : kDmReadTimeout) || o.text != kSentinel)
                Exception(op, o, "not the DataModul time-out line alone");
            return;
        }
        if (k.model == ControllerKind::Trs) {
            const bool lines = op.direct ? o.printed == (write ? kTrsWriteTimeout : "")
                                         : OnlyLines(o.printed, kTrsWriteTimeout) && (write || verified || o.printed.empty());
            if (!lines || o.text != kSentinel)
                Exception(op, o, "not the TRS report (its line, no text)");
            return;
        }
        ReportedAsTheProtocolDoes(k, op, o, verified);
    }

    void ReportedAsTheProtocolDoes(const Kind& k, const Op& op, const Outcome& o, bool verified)
    {
        if (!o.printed.empty()) {
            Exception(op, o, "printed a line");
            return;
        }
        const std::set<std::string> texts = FailureTexts(k.model);
        if (texts.count(o.text))
            return;
        if (o.text == kSentinel && MayKeepText(k.model, verified))
            return;
        Exception(op, o, "not a failure text of the protocol");
    }

    static bool OnlyLines(const std::string& printed, const std::string& line)
    {
        for (size_t at = 0; at < printed.size(); at += line.size())
            if (printed.compare(at, line.size(), line) != 0)
                return false;
        return true;
    }

    void JudgeSave(const Kind& k, const Op& op, const Outcome& o)
    {
        const Bytes& record = savedRecord[k.device];
        const uint32_t start = RecordStart(k);
        if (o.result) {
            if (Slice(o.after, start, record.size()) != record)
                Exception(op, o, "a save returned true, the record is not in the memory");
        } else {
            if (k.model == ControllerKind::Trs) {
                if (!OnlyLines(o.printed, kTrsWriteTimeout) || o.text != kSentinel)
                    Exception(op, o, "not the TRS report (its line, no text)");
            } else {
                ReportedAsTheProtocolDoes(k, op, o, true);
            }
        }
        Bytes outsideBefore = o.before, outsideAfter = o.after;
        size_t to = start + record.size();
        if (k.model == ControllerKind::Zxy100Serial || k.model == ControllerKind::Zxy100Hid)
            to = (to + 31) / 32 * 32;
        for (size_t i = start; i < to; ++i)
            outsideBefore[i] = outsideAfter[i] = 0;
        if (outsideBefore != outsideAfter)
            Exception(op, o, "a save changed bytes outside the record");
        if (o.result && k.model != ControllerKind::Trs && !o.printed.empty())
            Exception(op, o, "printed on success");
    }

    void JudgeRestore(const Kind& k, const Op& op, const Outcome& o)
    {
        const uint32_t start = RecordStart(k);
        const Bytes stored = Slice(o.before, start, 126);
        if (!o.result) {
            if (o.settingsAfter != o.settingsBefore)
                Exception(op, o, "a failed restore changed settings");
            if (o.formatError) {
                // A step that did not decide the read may have left its text.
                if (o.text != kSentinel && !FailureTexts(k.model).count(o.text))
                    Exception(op, o, "a format error with a text of its own");
            } else if (k.model == ControllerKind::Trs) {
                if (!o.printed.empty() || o.text != kSentinel)
                    Exception(op, o, "not the TRS report of a read");
            } else {
                ReportedAsTheProtocolDoes(k, op, o, false);
            }
            return;
        }
        if (!o.printed.empty())
            Exception(op, o, "printed on success");
        // What the stored record says, against what was set.
        const uint32_t count = stored[0];
        std::map<std::string, std::string> want = {
            {"Calibration Points", std::to_string(count)},
            {"Calibration Start Pct", std::to_string(stored[5])},
            {"Calibration Rotation", std::to_string(stored[3])},
            {"SwapXY", std::to_string(stored[4])},
            {"monitor width", std::to_string(stored[6] | stored[7] << 8)},
            {"monitor height", std::to_string(stored[8] | stored[9] << 8)},
            {"Calibration Style", std::string((const char*)&stored[10], strnlen((const char*)&stored[10], 16))},
        };
        for (uint32_t i = 0; i < count && i < 25; ++i) {
            want["CalX" + std::to_string(i)] = std::to_string(stored[26 + 4 * i] | stored[27 + 4 * i] << 8);
            want["CalY" + std::to_string(i)] = std::to_string(stored[28 + 4 * i] | stored[29 + 4 * i] << 8);
        }
        for (const auto& w : want) {
            const std::string got = o.settingsAfter.at(w.first);
            if (got != w.second) {
                if (ChangesData(o.hitAction))
                    ++figures.undetectable["a record read wrong whose 8-bit check byte still matched"];
                else
                    Exception(op, o, "a restore set " + w.first + "=" + got + ", the record holds " + w.second);
                return;
            }
        }
    }

    void Judge(const Op& op, const Outcome& o)
    {
        const Kind& k = kKinds[op.kind];
        KindFigures& f = figures.kinds[op.kind];
        const int t = (int)op.type;
        ++f.ops[t];
        ++(o.result ? f.opsTrue[t] : f.opsFalse[t]);
        if (!o.hitAction.empty()) {
            ++f.faultsHit;
            ++figures.faults[op.faultLabel];
        }
        if (o.dropped) {
            ++f.drops;
            ++figures.drops;
        }
        const double bound = BoundMs(k, op, o);
        f.longestMs = std::max(f.longestMs, o.ms);
        if (o.ms / bound > f.longestRatio) {
            f.longestRatio = o.ms / bound;
            f.longestBoundMs = bound;
        }
        if (o.ms > bound)
            Exception(op, o, "ran past its bound of " + std::to_string((int)bound) + " ms");
        // Every path ends them; what a dropped link refused, once it is back.
        if (o.state.rawMode || !o.state.mousePort)
            Exception(op, o, o.state.rawMode ? "raw mode left on" : "pointer output left off");
        if (o.callbacks != callbacksBefore_)
            Exception(op, o, "a data callback left registered");
        switch (op.type) {
        case OpType::Save: JudgeSave(k, op, o); break;
        case OpType::Restore: JudgeRestore(k, op, o); break;
        default: JudgeTransfer(k, op, o); break;
        }
    }

    void Report(unsigned seed)
    {
        printf("controller soak (seed %u): %.1f s, %d link drops during operations (%d of them on the switch "
               "back on, %d by the link's own time-outs), %d connections, %d closes and opens after a drop "
               "on the switch back on (%d with switches kept)\n",
               seed, figures.seconds, figures.drops, figures.cleanUpDrops, figures.linkLost, figures.connections,
               figures.reopened, figures.reopenedKept);
        printf("  %-16s %14s %14s %14s %14s %7s %6s %5s %9s %8s\n", "kind", "read t/f", "write t/f",
               "save t/f", "restore t/f", "faults", "drops", "refd", "max ms", "max/bnd");
        for (size_t i = 0; i < kKindCount; ++i) {
            const KindFigures& f = figures.kinds[i];
            char cells[4][32];
            for (int t = 0; t < 4; ++t)
                snprintf(cells[t], sizeof cells[t], "%d/%d", f.opsTrue[t], f.opsFalse[t]);
            printf("  %-16s %14s %14s %14s %14s %7d %6d %5d %9.0f %8.2f\n", kKinds[i].name, cells[0], cells[1],
                   cells[2], cells[3], f.faultsHit, f.drops, f.refusals, f.longestMs, f.longestRatio);
        }
        printf("  faults that hit a step:");
        for (const auto& e : figures.faults)
            printf(" %s %d,", e.first.c_str(), e.second);
        printf("\n  true results a fault made wrong, which the protocol cannot see:");
        if (figures.undetectable.empty())
            printf(" none");
        for (const auto& e : figures.undetectable)
            printf("\n    %s: %d", e.first.c_str(), e.second);
        printf("\n  exceptions: %d\n", figures.exceptions);
        fflush(stdout);
    }

    std::mt19937 random;
    std::map<uint8_t, Bytes> memories;      // each model's memory, kept across re-attachments
    std::map<uint8_t, Bytes> savedRecord;   // the record the last save should store
    Figures figures;
};

TEST_F(ControllerSoak, ShortControllerSoak)
{
    Run(20261216u, 12, 0);
    EXPECT_EQ(figures.exceptions, 0);
    int total = 0, truths = 0;
    for (const KindFigures& f : figures.kinds)
        for (int t = 0; t < 4; ++t)
            total += f.ops[t], truths += f.opsTrue[t];
    EXPECT_GT(truths, total / 3) << "the controllers hardly worked";
    EXPECT_GT(figures.drops, 0) << "the link was never dropped during an operation";
    EXPECT_GT(figures.reopenedKept, 0) << "no close met a clean-up switch kept";
}

TEST_F(ControllerSoak, DISABLED_LongControllerSoak)
{
    const SoakArguments a = ParseArguments();
    Run(a.seed.value_or(20261217u), 0, a.minutes);
    EXPECT_EQ(figures.exceptions, 0);
}
