// The controller soak's cases: the simulated kinds it drives, the failure
// texts each protocol may leave, the timing it runs with and the figures it
// keeps. For test_controller_soak.cpp only.
#pragma once

#include "protocol_fixture.h"
#include "soak_timing.h"
#include "vexoip/Commonsocket.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace soak {

// The long run's arguments, from the test binary's command line.
struct SoakArguments {
    double minutes = 10;
    std::optional<unsigned> seed;
};

inline SoakArguments ParseArguments()
{
    SoakArguments a;
    for (const std::string& arg : testing::internal::GetArgvs()) {
        if (arg.rfind("--soak_minutes=", 0) == 0)
            a.minutes = atof(arg.c_str() + 15);
        else if (arg.rfind("--soak_seed=", 0) == 0)
            a.seed = (unsigned)strtoul(arg.c_str() + 12, nullptr, 10);
    }
    return a;
}

enum class Api {
    Dispatch,   // HxApiReadEEPROM / HxApiWriteEEPROM with tries
    Trs,        // dispatch, or the TRS entry points themselves
    DataModul,  // the DataModul entry points
};

struct Kind {
    const char* name;
    uint8_t device;
    ControllerKind model;
    const char* controllerType;
    const char* protocol;
    int portType;
    Api api;
};

inline const Kind kKinds[] = {
    {"Zytronic serial", 1, ControllerKind::ZytronicSerial, "Zytronic,serial", "zytronic-serial", 1, Api::Dispatch},
    {"Zytronic USB", 2, ControllerKind::ZytronicUsb, "Zytronic,usb", "zytronic-usb", 3, Api::Dispatch},
    {"ZXY100 serial", 3, ControllerKind::Zxy100Serial, "ZXY100,serial", "zxy100-serial", 1, Api::Dispatch},
    {"ZXY100 HID", 4, ControllerKind::Zxy100Hid, "ZXY100,usb", "zxy100-usb", 3, Api::Dispatch},
    {"TSHARC", 5, ControllerKind::Tsharc, "TSHARC,usb", "tsharc-usb", 3, Api::Dispatch},
    {"AR1xxx", 6, ControllerKind::Ar1xxx, "AR1xxx,serial", "ar1xxx-serial", 1, Api::Dispatch},
    {"TRS serial", 7, ControllerKind::Trs, "TRS,serial", "trs", 1, Api::Trs},
    {"TRS USB", 8, ControllerKind::Trs, "TRS,usb", "trs", 3, Api::Trs},
    {"DataModul", 9, ControllerKind::DataModul, "DataModul,usb", nullptr, 3, Api::DataModul},
};
inline const size_t kKindCount = sizeof kKinds / sizeof kKinds[0];

enum class OpType { Read, Write, Save, Restore };
inline const char* OpName(OpType t)
{
    switch (t) {
    case OpType::Read: return "read";
    case OpType::Write: return "write";
    case OpType::Save: return "save";
    default: return "restore";
    }
}

// The texts a failed transfer of each kind may leave (besides the kept one
// where the protocol sets none).
inline std::set<std::string> FailureTexts(ControllerKind k)
{
    switch (k) {
    case ControllerKind::ZytronicSerial:
    case ControllerKind::Ar1xxx:
        return {"Timed out waiting for response", "Incorrect response",
                "HxApiMousePortInterfaceEnableEx returned false"};
    case ControllerKind::ZytronicUsb:
        return {"HxApiSendMacro returned false", "HxApiSendMacroSynchronous returned false"};
    case ControllerKind::Zxy100Serial:
        return {"Timed out waiting for response from controller", "Received too many NAKS",
                "Return buffer too small", ""};
    case ControllerKind::Zxy100Hid:
        return {"HxApiSendMacroSynchronous returned false", "Timed out waiting for response from controller",
                "Received too many NAKS", ""};
    case ControllerKind::Tsharc:
        return {"TSHARC command not acknowledged", "HxApiSendMacroSynchronous returned false",
                "HxApiMousePortInterfaceEnableEx returned false"};
    default:
        return {};
    }
}

// Whether a failed transfer of this kind may leave the text as it was: the
// Zytronic USB read's two time-outs set none, TRS sets none ever, and a
// verification that only saw unequal data adds none of its own.
inline bool MayKeepText(ControllerKind k, bool verified)
{
    return verified || k == ControllerKind::ZytronicUsb || k == ControllerKind::Trs;
}

inline const char kTrsWriteTimeout[] = "HxApiWriteTRSEEPROM failed - timeout\n";
inline const char kDmWriteTimeout[] = "HxApiWriteDataModulEEPROM failed - timeout\n";
inline const char kDmReadTimeout[] = "HxApiReadDataModulEEPROM failed - timeout\n";

struct FaultChoice {
    FaultAction action;
    uint32_t param;
    const char* label;
};

// The faults that only pace an answer that comes back as raw bytes: a true
// result they made wrong is never the protocol's blind spot, as each answer
// belongs to its own send. (A TSHARC or ZXY100 HID answer is a request's
// reply; a rule that hits a TSHARC step at all disturbs its command, as a
// byte the controller lost.)
inline bool PacesARawAnswer(ControllerKind k, const std::string& action)
{
    if (k == ControllerKind::Tsharc || k == ControllerKind::Zxy100Hid)
        return false;
    for (FaultAction a : {FaultAction::Delay, FaultAction::TrickleGap, FaultAction::PacketGap})
        if (action == vexosim::faultActionName(a))
            return true;
    return false;
}

// The bytes of the answer a step of the operation waits for, about: the
// read's data answer where there is one, else an acknowledgement.
inline uint32_t AnswerBytesEstimate(ControllerKind k, bool write, uint32_t length)
{
    switch (k) {
    case ControllerKind::ZytronicSerial: return write ? 1 : length + 8;
    case ControllerKind::ZytronicUsb: return length + 4;
    case ControllerKind::Zxy100Serial: return write ? 9 : length + 8 * (length / 32 + 1);
    case ControllerKind::Ar1xxx: return write ? 4 : 12;
    case ControllerKind::Trs: return write ? 7 : 6;
    case ControllerKind::DataModul: return write ? 4 : 6;
    default: return 1;
    }
}

// Faults of one kind of controller, besides those every kind may show: a
// ZXY100 HID controller silent or refusing throughout, a ZXY100 serial read
// answered short (the first packet's length byte says 10 data bytes), a TRS
// answer later than one read wait and earlier than two.
struct KindFault {
    ControllerKind model;
    FaultRule rule;
    const char* label;
};

inline const KindFault kKindFaults[] = {
    {ControllerKind::Zxy100Hid, {"*", 1, vexosim::kForever, FaultAction::Silent, 0, {}}, "silent HID controller"},
    {ControllerKind::Zxy100Hid, {"*", 1, vexosim::kForever, FaultAction::Nak, 0, {}}, "NAKing HID controller"},
    {ControllerKind::Zxy100Serial, {"44", 1, 1, FaultAction::WrongByte, 1, {0x10}}, "short serial answer"},
    {ControllerKind::Trs, {"52", 1, 1, FaultAction::Delay, 250, {}}, "late TRS answer"},
};

// The kinds whose exchanges switch the pointer output off and on again
// (Listen and EndListen): the link may drop on the switch back.
inline bool SwitchesPointerOutput(ControllerKind k)
{
    return k == ControllerKind::ZytronicSerial || k == ControllerKind::Tsharc || k == ControllerKind::Ar1xxx;
}

struct Op {
    size_t kind = 0;
    OpType type = OpType::Read;
    uint32_t start = 0, length = 0;
    int tries = 0;
    bool direct = false;       // TRS: its own entry points
    bool refusal = false;      // arguments the protocol refuses before sending
    std::string refusalText;   // what it then reports
    std::optional<FaultRule> fault;
    std::string faultLabel;
    std::optional<int> dropAtMs;
    bool dropInCleanUp = false;  // the link dropped on the pointer output's switch back on
    // Then the link closed while it is still down, and opened again: the
    // switches it refused are kept across the close and the open sends them.
    bool closeAndReopen = false;
    Bytes data;
};

struct KindFigures {
    int ops[4] = {}, opsTrue[4] = {}, opsFalse[4] = {};
    int faultsHit = 0, drops = 0, refusals = 0;
    double longestMs = 0, longestRatio = 0, longestBoundMs = 0;
};

struct Figures {
    KindFigures kinds[kKindCount];
    std::map<std::string, int> faults;           // by label, those that hit a step
    int cleanUpDrops = 0;                        // links dropped on the switch back on
    std::map<std::string, int> undetectable;     // true but wrong, by reason
    int exceptions = 0;
    int drops = 0;
    int linkLost = 0;          // ended by the link's own time-outs under load
    int reopened = 0;          // closes and opens after a drop on the switch back on
    int reopenedKept = 0;      // of them, with clean-up switches kept at the close
    int connections = 0;
    double seconds = 0;
};

// Pauses gone, every wait at its floor, 200 ms; the quiet gaps of the
// framed answers one and one and a half waits.
inline const unsigned kSoakWaitMs = 200;
inline EepromTiming SoakEepromTiming()
{
    EepromTiming t = EepromTimingDefaults();
    t.zytronicSerialWaitMs = 200;
    t.zytronicUsbEnterPauseMs = 0;
    t.zytronicUsbReadWaitMs = 200;
    t.zytronicUsbQuietGapMs = 200;
    t.zxy100ReplyWaitMs = 200;
    t.zxy100QuietGapMs = 300;
    t.zxy100FailurePauseMs = 0;
    t.zxy100SavePauseMs = 0;
    t.tsharcPauseMs = 0;
    t.ar1xxxWaitMs = 200;
    t.ar1xxxPauseMs = 0;
    t.trsWriteWaitMs = 200;
    t.trsReadWaitMs = 200;
    t.dataModulWriteWaitMs = 200;
    t.dataModulReadWaitMs = 200;
    return t;
}

inline LinkTiming SoakLinkTiming()
{
    return SoakLinkTimingWithTick(20000);  // ack time-out 420 ms
}

inline const char* kCalDwords[] = {"Calibration Points", "Calibration Start Pct", "Calibration Rotation", "SwapXY",
                            "monitor width", "monitor height"};

inline std::vector<std::string> CalibrationNames()
{
    std::vector<std::string> names(std::begin(kCalDwords), std::end(kCalDwords));
    names.push_back("Calibration Style");
    for (const char* prefix : {"CalX", "CalY", "RefX", "RefY"})
        for (int i = 0; i < 25; ++i)
            names.push_back(prefix + std::to_string(i));
    return names;
}


}  // namespace soak
