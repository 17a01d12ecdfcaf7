// The Zytronic protocols' reading of controller answers, through their own
// exchanges with an in-process daemon (fake_exchange.h): over a serial
// port, the acknowledgement of each step and the read's answer; over USB,
// the read's answer behind its four header bytes and the refusals of the
// write's transfers.
//
// Input: an operation byte (bit 0: write instead of read; bit 1: the USB
// device instead of the serial one; bits 2-7 all set: start address 1), a
// 16-bit length, low byte first, then the controller's answers.
// Properties, on every path:
//  - the operation undoes its capture (raw-data mode off, the pointer output
//    on, no callback left, not listening);
//  - a failed operation leaves one of the protocol's texts (a USB read
//    whose answer never came leaves the text as it was), a successful one
//    leaves the text as it was;
//  - a USB read succeeds only once the whole answer, header and data, is in.
#include "fake_exchange.h"

#include <set>
#include <vector>

namespace {

const uint8_t kSerial = 1;
const uint8_t kUsb = 2;
const char kKept[] = "kept";

bool FailureText(const std::string& text)
{
    static const std::set<std::string> texts = {
        "ZXY does not support start address != 0",
        "Length out of range",
        "Timed out waiting for response",
        "Incorrect response",
        "HxApiSendMacroSynchronous returned false",
        "HxApiSendMacro returned false",
    };
    return texts.count(text) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SettingsMap devices;
    fake::Device(devices, kSerial, "zytronic-serial", 1);
    fake::Device(devices, kUsb, "zytronic-usb", 3);
    fake::Start(devices);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const uint8_t op = data[0];
    const bool write = (op & 1) != 0;
    const bool usb = (op & 2) != 0;
    const uint32_t start = (op >> 2) == 63 ? 1 : 0;
    const uint32_t length = data[1] | (uint32_t)data[2] << 8;
    fake::Begin(data + 3, size - 3);
    SetLastErrorText(kKept);

    std::vector<unsigned char> buffer(length);
    for (uint32_t i = 0; i < length; ++i)
        buffer[i] = (unsigned char)(i * 7);
    bool ok;
    if (usb)
        ok = write ? WriteZXYEEPROM(kUsb, start, length, buffer.data())
                   : ReadZXYEEPROM(kUsb, start, length, buffer.data());
    else
        ok = write ? WriteZXYEEPROMSerial(kSerial, start, length, buffer.data())
                   : ReadZXYEEPROMSerial(kSerial, start, length, buffer.data());

    fake::CheckCleanedUp();
    const std::string text = fake::LastError();
    const bool keptAllowed = ok || (usb && !write);
    if (!(FailureText(text) && !ok) && !(keptAllowed && text == kKept))
        abort();
    if (ok && usb && !write && ReceivedCount() < length + 4)
        abort();
    fake::End();
    return 0;
}
