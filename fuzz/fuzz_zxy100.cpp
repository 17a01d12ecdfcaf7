// The ZXY100 protocol's reading of controller replies, through its own
// exchanges with an in-process daemon (fake_exchange.h): the serial packet
// capture and walk, the HID reply reports, and the save replies of a write.
//
// Input: an operation byte (bits 0-1: read, write or force equalisation;
// bit 2: the HID device instead of the serial one; bits 3-7 all set: start
// address 1), a 16-bit length, low byte first, then the controller's
// answers.
// Properties, on every path:
//  - the operation undoes its capture (raw-data mode off, no callback left);
//  - a failed read or write leaves one of the protocol's texts (empty for a
//    reply that answers another command), a successful one leaves the text
//    as it was;
//  - the serial capture stays inside its buffer and its counts in range.
#include "fake_exchange.h"

#include <set>
#include <vector>

namespace {

const uint8_t kSerial = 1;
const uint8_t kHid = 2;
const char kKept[] = "kept";

const std::set<std::string>& FailureTexts()
{
    static const std::set<std::string> texts = {
        "",
        "ZXY100 does not support start address != 0",
        "Length out of range",
        "Timed out waiting for response from controller",
        "Received too many NAKS",
        "Return buffer too small",
        "HxApiSendMacroSynchronous returned false",
    };
    return texts;
}

void CheckCaptureState()
{
    if (zxy100ReceivingByte < 0 || zxy100ReceivingByte > kZxy100RcvbuffSize - 1)
        abort();
    if (zxy100ReceivingByteInPacket < 0 || zxy100ReceivingByteInPacket > kZxy100RcvbuffSize - 1)
        abort();
    if (zxy100Result != 0 && zxy100Result != 6 && zxy100Result != 0x15)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SettingsMap devices;
    fake::Device(devices, kSerial, "zxy100-serial", 1);
    fake::Device(devices, kHid, "zxy100-usb", 3);
    fake::Start(devices);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const uint8_t op = data[0];
    const uint8_t device = (op & 4) ? kHid : kSerial;
    const uint32_t start = (op >> 3) == 31 ? 1 : 0;
    const uint32_t length = data[1] | (uint32_t)data[2] << 8;
    fake::Begin(data + 3, size - 3);
    SetLastErrorText(kKept);

    std::vector<unsigned char> buffer(length);
    for (uint32_t i = 0; i < length; ++i)
        buffer[i] = (unsigned char)i;
    bool ok = false;
    switch (op & 3) {
    case 0:
        ok = ReadZXY100EEPROM(device, start, length, buffer.data());
        break;
    case 1:
        ok = WriteZXY100EEPROM(device, start, length, buffer.data());
        break;
    default: {
        // The reply area as a caller sizes it, from the length's low byte.
        std::vector<unsigned char> reply(length & 0xFF);
        HxApiCustomControllerAction(device, "zxy100:forceequalisation", reply.data(), (int)reply.size());
        // Its failure leaves no text.
        if (fake::LastError() != kKept)
            abort();
        ok = true;
        break;
    }
    }

    fake::CheckCleanedUp();
    CheckCaptureState();
    const std::string text = fake::LastError();
    if (ok ? text != kKept : FailureTexts().count(text) == 0)
        abort();
    fake::End();
    return 0;
}
