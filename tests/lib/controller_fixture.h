// Controller-EEPROM tests against the stand-in daemon's controller models:
// devices described by "Controller Type", "EEPROM Protocol" and "PortType",
// the link open to a daemon on its own port (DaemonTest), short EEPROM
// timing, a sentinel last-error text, the reload wait answered at its first
// poll, the requests of a case as readable
// lines, and the clean-up check every case ends with: raw mode off, pointer
// output on, no raw-byte registration left, not listening.
//
// A protocol's test derives from ControllerTest (overriding Devices() when
// it needs other devices), attaches a model with Attach, runs an operation
// and checks Wire(before) and EXPECT_TRUE(CleanedUp(device)).
#ifndef TESTS_LIB_CONTROLLER_FIXTURE_H
#define TESTS_LIB_CONTROLLER_FIXTURE_H

#include "daemon_fixture.h"
#include "vexoip/Hxapi.h"
#include "vexoip/Hxapi_internal.h"
#include "vexoip/ReadData.h"
#include "vexoip/frameworkbasedeeprom.h"
#include "vexosim.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

struct ControllerDevice {
    int device;
    const char* controllerType;
    const char* protocol;  // "EEPROM Protocol"; nullptr: unset
    int portType;          // "PortType"; below 0: unset
};

// The settings-file sections of the devices.
inline std::string ControllerSettings(const std::vector<ControllerDevice>& devices)
{
    std::string body;
    for (const ControllerDevice& d : devices) {
        body += "[vexo\\parameters\\" + std::to_string(d.device) + "]\n";
        body += std::string("Controller Type=") + d.controllerType + "\n";
        if (d.protocol != nullptr)
            body += std::string("EEPROM Protocol=") + d.protocol + "\n";
        if (d.portType >= 0) {
            char dword[16];
            snprintf(dword, sizeof dword, "0x%8.8X", (unsigned)d.portType);
            body += std::string("PortType=") + dword + "\n";
        }
    }
    return body;
}

// Bytes as upper-case hex pairs with blanks between ("" for none).
inline std::string HexPairs(const vexosim::Bytes& bytes)
{
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        char pair[4];
        snprintf(pair, sizeof pair, i ? " %2.2X" : "%2.2X", bytes[i]);
        text += pair;
    }
    return text;
}

class ControllerTest : public DaemonTest {
protected:
    // Devices 1 and 2 are the Zytronic serial and USB controllers; 3, 4 and 5
    // have "PortType" 0, 2 and none.
    static constexpr uint8_t kSerial = 1;
    static constexpr uint8_t kUsb = 2;
    static constexpr const char* kSentinel = "sentinel: no text set";
    static constexpr uint32_t kCodeWaitForReload = 0x1C2564;

    virtual std::vector<ControllerDevice> Devices() const
    {
        return {
            {kSerial, "Zytronic,serial", "zytronic-serial", 1},
            {kUsb, "Zytronic,usb", "zytronic-usb", 3},
            {3, "Zytronic,other", "zytronic-usb", 0},
            {4, "Zytronic,other", "zytronic-usb", 2},
            {5, "Zytronic,other", nullptr, -1},
        };
    }

    // Pauses gone, waits short: no test waits for the production values
    // unless it sets them itself.
    static EepromTiming FastTiming()
    {
        EepromTiming t = EepromTimingDefaults();
        t.zytronicSerialWaitMs = 300;
        t.zytronicUsbEnterPauseMs = 0;
        t.zytronicUsbReadWaitMs = 1000;
        t.zytronicUsbQuietGapMs = 300;
        t.trsWriteWaitMs = 200;
        t.dataModulWriteWaitMs = 200;
        t.dataModulReadWaitMs = 200;
        return t;
    }

    void SetUp() override
    {
        DaemonTest::SetUp();
        WriteSettings(ControllerSettings(Devices()));
        gEepromTiming = FastTiming();
        // The reload wait polls until the daemon reports 0; the stand-in's
        // default reply data are not 0, which would keep it polling.
        daemon.setReply(kCodeWaitForReload, 1, LE32({0}));
        callbacksBefore_ = ReadDataCallbackCount();
        SetLastErrorText(kSentinel);
    }

    void TearDown() override
    {
        gEepromTiming = EepromTimingDefaults();
        SetLastErrorText("");
        DaemonTest::TearDown();
        // Clean-up switches a dropped link refused concern no later test.
        ForgetKeptSwitchesForTest();
    }

    // The ZXY100, TSHARC and AR1xxx waits a test does not time, short, and
    // their pauses off.
    static void ShortenProtocolWaits()
    {
        gEepromTiming.zxy100ReplyWaitMs = 300;
        gEepromTiming.zxy100QuietGapMs = 450;
        gEepromTiming.zxy100FailurePauseMs = 0;
        gEepromTiming.zxy100SavePauseMs = 0;
        gEepromTiming.tsharcPauseMs = 0;
        gEepromTiming.ar1xxxWaitMs = 300;
        gEepromTiming.ar1xxxPauseMs = 0;
    }

    void Attach(uint8_t device, const vexosim::ControllerSpec& setup)
    {
        daemon.attachController(device, setup);
    }

    static vexosim::ControllerSpec Zytronic(vexosim::ControllerKind kind,
                                            vexosim::AnswerOrder order = vexosim::AnswerOrder::BeforeReply,
                                            std::vector<vexosim::FaultRule> faults = {})
    {
        vexosim::ControllerSpec setup;
        setup.kind = kind;
        setup.order = order;
        setup.faults = std::move(faults);
        return setup;
    }

    // gLastError as a caller reads it.
    static std::string LastError()
    {
        char buffer[256] = {};
        HxApiGetLastError(buffer, sizeof buffer - 1);
        return buffer;
    }

    // One line per request after `after`: the code in hex, then the macro
    // text or the data bytes in brackets ("1B2524 [00]").
    static std::string Describe(const vexosim::RequestLogEntry& r)
    {
        char code[16];
        snprintf(code, sizeof code, "%6.6X ", r.code);
        const bool text = r.code == vexosim::kCodeSendMacro || r.code == vexosim::kCodeSendMacroSync;
        return code + (text ? r.text : "[" + HexPairs(r.data) + "]");
    }
    // Type-mask pushes are not awaited: waits until the last one arrived.
    void SettleMasks() const
    {
        daemon.waitUntil([this] { return daemon.lastTypeMask().value_or(0) == ReadDataLastTypes(); },
                         kWaitMs);
    }
    std::vector<std::string> Wire(uint64_t after, bool withMasks = true) const
    {
        SettleMasks();
        std::vector<std::string> lines;
        for (const auto& r : daemon.requestsAfter(after))
            if (withMasks || r.code != vexosim::kCodeSetReadDataType)
                lines.push_back(Describe(r));
        return lines;
    }
    // The data of the raw-byte requests after `after`, one line each.
    std::vector<std::string> SentBytes(uint64_t after) const
    {
        std::vector<std::string> lines;
        for (const auto& r : daemon.requestsWithCode(vexosim::kCodeSendData))
            if (r.index > after)
                lines.push_back(HexPairs(r.data));
        return lines;
    }
    std::vector<vexosim::RequestLogEntry> RequestsWithCode(uint32_t code, uint64_t after) const
    {
        std::vector<vexosim::RequestLogEntry> out;
        for (const auto& r : daemon.requestsWithCode(code))
            if (r.index > after)
                out.push_back(r);
        return out;
    }

    // What every operation leaves behind, on every path.
    testing::AssertionResult CleanedUp(uint8_t device) const
    {
        SettleMasks();
        const vexosim::DeviceState state = daemon.deviceState(device);
        const uint32_t mask = daemon.lastTypeMask().value_or(0);
        if (state.rawMode)
            return testing::AssertionFailure() << "raw mode left on";
        if (!state.mousePort)
            return testing::AssertionFailure() << "pointer output left off";
        if (mask & PointerDataRawByte)
            return testing::AssertionFailure() << "last mask 0x" << std::hex << mask << " has bit 8";
        if (ReadDataCallbackCount() != callbacksBefore_)
            return testing::AssertionFailure()
                   << ReadDataCallbackCount() << " registrations, " << callbacksBefore_ << " before";
        if (gListening)
            return testing::AssertionFailure() << "still listening";
        return testing::AssertionSuccess();
    }

    int callbacksBefore_ = 0;
};

#endif // TESTS_LIB_CONTROLLER_FIXTURE_H
