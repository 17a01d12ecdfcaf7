// The TSHARC and AR1xxx protocols' reading of controller answers, through
// their own exchanges with an in-process daemon (fake_exchange.h): each
// TSHARC command byte's answer report, the read's value byte, and the
// AR1xxx replies to the open, the block and the close.
//
// Input: an operation byte (bit 0: write instead of read; bits 1-2: the
// TSHARC device over USB, the AR1xxx device, or a TSHARC device on a
// serial port), the start address, the length, then the controller's
// answers.
// Properties, on every path:
//  - the operation undoes its listening (pointer output on, raw-data mode
//    off, no callback left, not listening);
//  - a failed operation leaves one of the protocol's texts; a successful
//    one leaves the text as it was, or a text that a step whose outcome
//    decides nothing left behind.
#include "fake_exchange.h"

#include <set>
#include <vector>

namespace {

const uint8_t kTsharc = 1;
const uint8_t kAr1xxx = 2;
const uint8_t kTsharcSerial = 3;
const char kKept[] = "kept";

bool FailureText(uint8_t device, const std::string& text)
{
    static const std::set<std::string> tsharc = {
        "start address out of range, must be >= 0x70",
        "end address out of range, must be <= 0xfd",
        "end address out of range, must be <= 0xfe",
        "TSHARC command not acknowledged",
        "Length out of range",
    };
    static const std::set<std::string> ar1xxx = {
        "AX1XXX does not support start address < 0x80",
        "End address out of range",
        "Timed out waiting for response",
        "Incorrect response",
        "Length out of range",
    };
    return (device == kAr1xxx ? ar1xxx : tsharc).count(text) != 0;
}

// A TSHARC attempt refused on the way, or an AR1xxx open or write step that
// failed, may leave its text behind a success.
bool TextAfterSuccess(uint8_t device, const std::string& text)
{
    if (text == kKept)
        return true;
    if (device == kAr1xxx)
        return text == "Timed out waiting for response" || text == "Incorrect response";
    return text == "HxApiSendMacroSynchronous returned false" ||
           text == "SendCommand returns false (probably failed to get expected response)";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SettingsMap devices;
    fake::Device(devices, kTsharc, "tsharc-usb", 3);
    fake::Device(devices, kAr1xxx, "ar1xxx-serial", 1);
    fake::Device(devices, kTsharcSerial, "tsharc-usb", 1);
    fake::Start(devices);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const uint8_t op = data[0];
    const bool write = (op & 1) != 0;
    const uint8_t pick = (op >> 1) & 3;
    const uint8_t device = pick == 1 ? kAr1xxx : pick == 2 ? kTsharcSerial : kTsharc;
    const uint32_t start = data[1];
    const uint32_t length = data[2];
    fake::Begin(data + 3, size - 3);
    SetLastErrorText(kKept);

    std::vector<unsigned char> buffer(length);
    for (uint32_t i = 0; i < length; ++i)
        buffer[i] = (unsigned char)(i * 3);
    bool ok;
    if (device == kAr1xxx)
        ok = write ? WriteAR1XXXSerialEEPROM(device, start, length, buffer.data())
                   : ReadAR1XXXSerialEEPROM(device, start, length, buffer.data());
    else
        ok = write ? WriteTSHARCEEPROM(device, start, length, buffer.data())
                   : ReadTSHARCEEPROM(device, start, length, buffer.data());

    fake::CheckCleanedUp();
    const std::string text = fake::LastError();
    if (ok ? !TextAfterSuccess(device, text) : !FailureText(device, text))
        abort();
    fake::End();
    return 0;
}
