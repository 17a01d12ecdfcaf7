// The TRS and DataModul answers, through the word exchanges with an
// in-process daemon (fake_exchange.h): each byte of a word's answer caught
// by the family's data callback, matched against the write's expected
// answer or stored as the read's word.
//
// Input: an operation byte (bits 0-1: TRS write, TRS read, DataModul write,
// DataModul read; bit 2: the TRS device over USB instead of the serial
// one), a 16-bit start and a 16-bit length, low bytes first, then the
// controller's answers. The failure lines go to standard output, which is
// thrown away here.
// Properties, on every path:
//  - the operation undoes its exchange (raw-data mode off, no callback
//    left) and parks the read pointer, so no later byte reaches the buffer;
//  - nothing is written outside the caller's buffer.
#include "fake_exchange.h"

#include "vexoip/apinotsetup.h"

#include <vector>

namespace {

const uint8_t kTrsSerial = 1;
const uint8_t kTrsUsb = 2;
const uint8_t kDataModul = 3;

void CheckParked()
{
    if (pTRSRead != nullptr || readTRSIX != kWordReadParked)
        abort();
    if (pDataModulRead != nullptr || readDataModulIX != kWordReadParked)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!freopen("/dev/null", "w", stdout))
        abort();
    SettingsMap devices;
    fake::Device(devices, kTrsSerial, "trs", 1);
    fake::Device(devices, kTrsUsb, "trs", 3);
    fake::Device(devices, kDataModul, "datamodul", 3);
    fake::Start(devices);
    // The parked state the first operation of each family leaves.
    pTRSRead = nullptr;
    readTRSIX = kWordReadParked;
    pDataModulRead = nullptr;
    readDataModulIX = kWordReadParked;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    const uint8_t op = data[0];
    const uint8_t trs = (op & 4) ? kTrsUsb : kTrsSerial;
    const uint32_t start = data[1] | (uint32_t)data[2] << 8;
    const uint32_t length = data[3] | (uint32_t)data[4] << 8;
    fake::Begin(data + 5, size - 5);

    std::vector<unsigned char> buffer(length);
    for (uint32_t i = 0; i < length; ++i)
        buffer[i] = (unsigned char)(i * 5);
    switch (op & 3) {
    case 0:
        HxApiWriteTRSEEPROM(trs, buffer.data(), start, length);
        break;
    case 1:
        HxApiReadTRSEEPROM(trs, buffer.data(), start, length);
        break;
    case 2:
        HxApiWriteDataModulEEPROM(kDataModul, buffer.data(), start, length);
        break;
    default:
        HxApiReadDataModulEEPROM(kDataModul, buffer.data(), start, length);
        break;
    }

    fake::CheckCleanedUp();
    CheckParked();
    fake::End();
    return 0;
}
