// The ZXY100, TSHARC and AR1xxx protocol tests' devices, timing and helpers,
// on top of the controller fixture: one device per protocol and port type,
// pauses gone and waits at their floor unless a case sets them itself.
#ifndef TESTS_LIB_PROTOCOL_FIXTURE_H
#define TESTS_LIB_PROTOCOL_FIXTURE_H

#include "controller_fixture.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <chrono>
#include <string>
#include <vector>

using vexosim::AnswerOrder;
using vexosim::Bytes;
using vexosim::ControllerKind;
using vexosim::ControllerSpec;
using vexosim::FaultAction;
using vexosim::FaultRule;

// Byte i of the test pattern is (7 i + seed) mod 256 (tests/data/make_eeprom_golden.py
// writes its frames with seed 3).
inline Bytes Pattern(size_t count, unsigned seed = 3)
{
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = uint8_t(7 * i + seed);
    return bytes;
}

inline Bytes Slice(const Bytes& bytes, size_t from, size_t count)
{
    return Bytes(bytes.begin() + long(from), bytes.begin() + long(from + count));
}

inline long long MsBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

class ProtocolTest : public ControllerTest {
protected:
    // ZXY100 by port type (the name does not choose the transport: device 4
    // is called "zxy100-usb" and is serial; device 10 has no "PortType"),
    // and in capitals; TSHARC by port type; one AR1xxx.
    static constexpr uint8_t kZxySerial = 1;
    static constexpr uint8_t kZxyHid = 2;
    static constexpr uint8_t kZxyHidPort0 = 3;
    static constexpr uint8_t kZxyNamedUsbOnSerial = 4;
    static constexpr uint8_t kZxyCapitals = 5;
    static constexpr uint8_t kTsharc = 6;
    static constexpr uint8_t kTsharcPort0 = 7;
    static constexpr uint8_t kTsharcSerial = 8;
    static constexpr uint8_t kAr1xxx = 9;
    static constexpr uint8_t kZxyNoPortType = 10;

    std::vector<ControllerDevice> Devices() const override
    {
        return {
            {kZxySerial, "ZXY100,serial", "zxy100-serial", 1},
            {kZxyHid, "ZXY100,usb", "zxy100-usb", 3},
            {kZxyHidPort0, "ZXY100,usb", "zxy100-usb", 0},
            {kZxyNamedUsbOnSerial, "ZXY100,serial", "zxy100-usb", 1},
            {kZxyCapitals, "ZXY100,usb", "ZXY100-USB", 3},
            {kTsharc, "TSHARC,usb", "tsharc-usb", 3},
            {kTsharcPort0, "TSHARC,usb", "tsharc-usb", 0},
            {kTsharcSerial, "TSHARC,serial", "tsharc-usb", 1},
            {kAr1xxx, "AR1xxx,serial", "ar1xxx-serial", 1},
            {kZxyNoPortType, "ZXY100,usb", "zxy100-usb", -1},
        };
    }

    void SetUp() override
    {
        ControllerTest::SetUp();
        ShortenProtocolWaits();
    }

    static ControllerSpec Model(ControllerKind kind, std::vector<FaultRule> faults = {},
                                AnswerOrder order = AnswerOrder::BeforeReply, Bytes memory = {})
    {
        ControllerSpec setup;
        setup.kind = kind;
        setup.order = order;
        setup.faults = std::move(faults);
        setup.memory = std::move(memory);
        return setup;
    }
    Bytes Memory(uint8_t device, size_t from, size_t count) const
    {
        return Slice(daemon.controllerMemory(device), from, count);
    }
    // The macro texts of 0x1B24DC after `after`, in order.
    std::vector<std::string> SyncTexts(uint64_t after) const
    {
        std::vector<std::string> texts;
        for (const auto& r : RequestsWithCode(vexosim::kCodeSendMacroSync, after))
            texts.push_back(r.text);
        return texts;
    }
    size_t CountCode(uint32_t code, uint64_t after) const { return RequestsWithCode(code, after).size(); }
};

#endif // TESTS_LIB_PROTOCOL_FIXTURE_H
