// Controller EEPROM by a device's protocol: the choice of the protocol
// operation, the start address of the calibration record, and the public
// read and write with their verification by repetition.
#include "frameworkbasedeeprom.h"

#include "Hxapi.h"
#include "Hxapi_internal.h"

#include <stdint.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>

namespace {

// The setting is read through a buffer of this size, as every caller of the
// protocol name always has.
const int kProtocolBufferSize = 1024;
const char kProtocolSetting[] = "EEPROM Protocol";

typedef bool (*ReadOperation)(unsigned char device, uint32_t start, uint32_t length, void* buffer);
typedef bool (*WriteOperation)(unsigned char device, uint32_t start, uint32_t length, const void* data);

// The TRS operations take their arguments in another order and report in
// int; any non-zero result is a success.
bool ReadTrs(unsigned char device, uint32_t start, uint32_t length, void* buffer)
{
    return HxApiReadTRSEEPROM(device, buffer, start, length) != 0;
}

bool WriteTrs(unsigned char device, uint32_t start, uint32_t length, const void* data)
{
    return HxApiWriteTRSEEPROM(device, data, start, length) != 0;
}

struct ProtocolRow {
    const char* name;
    ReadOperation read;
    WriteOperation write;
};

// In the order the dispatch tests them.
const ProtocolRow kProtocols[] = {
    {"tsharc-usb", ReadTSHARCEEPROM, WriteTSHARCEEPROM},
    {"ar1xxx-serial", ReadAR1XXXSerialEEPROM, WriteAR1XXXSerialEEPROM},
    {"zxy100-usb", ReadZXY100EEPROM, WriteZXY100EEPROM},
    {"zxy100-serial", ReadZXY100EEPROM, WriteZXY100EEPROM},
    {"zytronic-usb", ReadZXYEEPROM, WriteZXYEEPROM},
    {"zytronic-serial", ReadZXYEEPROMSerial, WriteZXYEEPROMSerial},
    {"trs", ReadTrs, WriteTrs},
};

const unsigned char kTsharcRecordStart = 0x71;
const unsigned char kAr1xxxRecordStart = 0x80;

// The row whose name is `protocol` exactly; null for none, after leaving the
// text that says so. The name is joined into the text, never used as a
// format.
const ProtocolRow* RowFor(const std::string& protocol)
{
    for (const ProtocolRow& row : kProtocols)
        if (protocol == row.name)
            return &row;
    SetLastErrorText(("protocol \"" + protocol + "\" not recognised").c_str());
    return nullptr;
}

// The setting as stored; "" when it is missing or too long for the buffer.
std::string StoredProtocol(unsigned char device)
{
    char value[kProtocolBufferSize] = {};
    if (!HxApiGetSettingSZ(device, kProtocolSetting, value, sizeof value))
        return "";
    return value;
}

void ZeroFill(void* buffer, uint32_t length)
{
    if (length > 0)
        memset(buffer, 0, length);
}

// A private buffer of `length` bytes; null when it cannot be had.
std::unique_ptr<unsigned char[]> PrivateBuffer(uint32_t length)
{
    return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[length > 0 ? length : 1]);
}

bool SameBytes(const void* a, const void* b, uint32_t length)
{
    return length == 0 || memcmp(a, b, length) == 0;
}

// tries above 0: attempts 0 to tries, each into a zero-filled buffer. A
// failed read is only counted; a good one ends the reads when it equals the
// last good one before it, and otherwise becomes the reference.
bool ReadUntilTwoAgree(unsigned char device, uint32_t start, uint32_t length, void* buffer, int tries)
{
    std::unique_ptr<unsigned char[]> reference = PrivateBuffer(length);
    if (!reference)
        return false;
    bool haveReference = false;
    for (int64_t attempt = 0; attempt <= (int64_t)tries; ++attempt) {
        ZeroFill(buffer, length);
        if (!_HxApiReadEEPROM(device, start, length, buffer))
            continue;
        if (haveReference && SameBytes(reference.get(), buffer, length))
            return true;
        if (length > 0)
            memcpy(reference.get(), buffer, length);
        haveReference = true;
    }
    return false;
}

}  // namespace

std::string GetEEPROMProtocolForDevice(unsigned char device)
{
    std::string protocol = StoredProtocol(device);
    for (char& c : protocol)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return protocol;
}

bool _HxApiReadEEPROM(unsigned char device, uint32_t start, uint32_t length, void* buffer)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return false;
    const ProtocolRow* row = RowFor(GetEEPROMProtocolForDevice(device));
    return row != nullptr && row->read(device, start, length, buffer);
}

bool _HxApiWriteEEPROM(unsigned char device, uint32_t start, uint32_t length, const void* data)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return false;
    const ProtocolRow* row = RowFor(GetEEPROMProtocolForDevice(device));
    return row != nullptr && row->write(device, start, length, data);
}

unsigned char StartAddressForProtocol(unsigned char device)
{
    const std::string protocol = StoredProtocol(device);
    if (protocol == "tsharc-usb")
        return kTsharcRecordStart;
    if (protocol == "ar1xxx-serial")
        return kAr1xxxRecordStart;
    return 0;
}

bool IsFrameworkBased(const std::string& protocol)
{
    for (const ProtocolRow& row : kProtocols)
        if (protocol == row.name)
            return true;
    return false;
}

int HxApiReadEEPROM(unsigned char device, unsigned int start, unsigned int length, void* buffer, int tries)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return 0;
    if (buffer == nullptr && length > 0)
        return 0;
    if (tries > 0)
        return ReadUntilTwoAgree(device, start, length, buffer, tries) ? 1 : 0;
    ZeroFill(buffer, length);
    const bool read = _HxApiReadEEPROM(device, start, length, buffer);
    return tries == 0 && read ? 1 : 0;
}

// With verification the first write's own result does not matter: a write
// whose data nevertheless read back equal succeeded.
int HxApiWriteEEPROM(unsigned char device, unsigned int start, unsigned int length, const void* data,
                     int tries)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return 0;
    if (data == nullptr && length > 0)
        return 0;
    if (tries <= 0)
        return _HxApiWriteEEPROM(device, start, length, data) ? 1 : 0;
    std::unique_ptr<unsigned char[]> back = PrivateBuffer(length);
    if (!back)
        return 0;
    _HxApiWriteEEPROM(device, start, length, data);
    for (int pass = 0; pass < tries; ++pass) {
        ZeroFill(back.get(), length);
        if (_HxApiReadEEPROM(device, start, length, back.get()) && SameBytes(back.get(), data, length))
            return 1;
        _HxApiWriteEEPROM(device, start, length, data);
    }
    return 0;
}
