// TSHARC controller EEPROM over USB (one command byte per HID report, each
// byte's answer fetched with a report of its own) and AR1xxx controller
// EEPROM over a serial port (raw-byte commands in blocks of 8, each block
// between an open and a close).
#include "frameworkbasedeeprom.h"

#include "Hxapi.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

namespace {

// ==== TSHARC ================================================================

const char kTextTsharcStart[] = "start address out of range, must be >= 0x70";
const char kTextTsharcWriteEnd[] = "end address out of range, must be <= 0xfd";
const char kTextTsharcReadEnd[] = "end address out of range, must be <= 0xfe";
const char kTextTsharcNotAcknowledged[] = "TSHARC command not acknowledged";

const char kTsharcByteFormat[] =
    "[USB type=CLASS_INTERFACE flags=0 bits=22 req=09 val=0300 idx=0 len=1]%2.2X[END]";
const char kTsharcAnswer[] = "[USB type=CLASS_INTERFACE flags=1 bits=22 req=01 val=0300 idx=0 len=1][END]";

const uint32_t kTsharcLowest = 0x70;
const uint32_t kTsharcLastWritten = 0xFC;
const uint32_t kTsharcLastRead = 0xFD;
const unsigned char kTsharcStart = 0x01;
const unsigned char kTsharcWrite = 0xFA;
const unsigned char kTsharcRead = 0xF9;
const unsigned char kTsharcEnd = 0x0D;
const unsigned char kTsharcAck = 0x06;

bool SendTsharcByte(unsigned char device, unsigned char byte)
{
    char text[96];
    snprintf(text, sizeof text, kTsharcByteFormat, byte);
    return SendCommand(device, text, nullptr, 0);
}

// The write's bytes each acknowledged by 06; a refused report or any other
// answer ends the attempt. The answer fetch's own result does not count:
// a failed fetch leaves the answer 0.
bool TsharcWriteAttempt(unsigned char device, const unsigned char* command, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const bool sent = SendTsharcByte(device, command[i]);
        EepromPause(gEepromTiming.tsharcPauseMs);
        if (!sent)
            return false;
        unsigned char answer = 0;
        SendCommand(device, kTsharcAnswer, &answer, 1);
        EepromPause(gEepromTiming.tsharcPauseMs);
        if (answer != kTsharcAck)
            return false;
    }
    return true;
}

// The read's first three bytes each acknowledged by 06; the answer to its
// last byte is the value, taken as it comes. A failed fetch ends the
// attempt at once, without a pause; so does a last fetch that brought no
// byte, which holds no value (an ordinary byte 0 is one).
bool TsharcReadAttempt(unsigned char device, const unsigned char* command, size_t count, unsigned char* value)
{
    for (size_t i = 0; i < count; ++i) {
        unsigned char answer = 0;
        if (!SendTsharcByte(device, command[i])) {
            EepromPause(gEepromTiming.tsharcPauseMs);
            return false;
        }
        EepromPause(gEepromTiming.tsharcPauseMs);
        uint32_t replied = 0;
        if (!SendCommand(device, kTsharcAnswer, &answer, 1, &replied))
            return false;
        if (i + 1 == count && replied == 0)
            return false;
        EepromPause(gEepromTiming.tsharcPauseMs);
        if (i + 1 == count) {
            *value = answer;
            return true;
        }
        if (answer != kTsharcAck)
            return false;
    }
    return true;
}

// A command is started again from its first byte while it is not
// acknowledged, a bounded number of times: a controller that refuses for
// ever, or a port type that sends nothing, would otherwise keep the
// caller here for good.
bool TsharcWriteCommand(unsigned char device, const unsigned char* command, size_t count)
{
    for (int attempt = 0; attempt < kTsharcAttempts; ++attempt)
        if (TsharcWriteAttempt(device, command, count))
            return true;
    return false;
}

bool TsharcReadCommand(unsigned char device, const unsigned char* command, size_t count, unsigned char* value)
{
    for (int attempt = 0; attempt < kTsharcAttempts; ++attempt)
        if (TsharcReadAttempt(device, command, count, value))
            return true;
    return false;
}

// The checks a read or write makes before the pointer output is touched.
bool TsharcTransferAccepted(uint32_t start, uint32_t length, const void* buffer)
{
    if (start < kTsharcLowest) {
        SetLastErrorText(kTextTsharcStart);
        return false;
    }
    if (buffer == nullptr && length > 0) {
        SetLastErrorText(kTextLengthOutOfRange);
        return false;
    }
    return true;
}

// Listening ends before the text is set, on every failure after Listen.
bool TsharcFail(unsigned char device, const char* text)
{
    EndListen(device);
    SetLastErrorText(text);
    return false;
}

// ==== AR1xxx ================================================================

const char kTextAr1xxxStart[] = "AX1XXX does not support start address < 0x80";
const char kTextAr1xxxEnd[] = "End address out of range";

const unsigned char kAr1xxxHead = 0x55;
const unsigned char kAr1xxxOpen = 0x13;
const unsigned char kAr1xxxClose = 0x12;
const unsigned char kAr1xxxWriteBlock = 0x29;
const unsigned char kAr1xxxReadBlock = 0x28;
const uint32_t kAr1xxxLowest = 0x80;
const uint32_t kAr1xxxEnd = 0x100;
// Each reply begins 55, the count of the bytes after it, 00, the command.
const unsigned kAr1xxxReplyHead = 4;

const unsigned char kAr1xxxOpenCommand[] = {kAr1xxxHead, 0x01, kAr1xxxOpen};
const unsigned char kAr1xxxCloseCommand[] = {kAr1xxxHead, 0x01, kAr1xxxClose};
const unsigned char kAr1xxxOpenReply[] = {kAr1xxxHead, 0x02, 0x00, kAr1xxxOpen};
const unsigned char kAr1xxxWriteReply[] = {kAr1xxxHead, 0x02, 0x00, kAr1xxxWriteBlock};
const unsigned char kAr1xxxCloseReply[] = {kAr1xxxHead, 0x02, 0x00, kAr1xxxClose};

// A block lies in 0x80..0x100, written so that no sum wraps around.
bool Ar1xxxBlockAccepted(uint32_t start, uint32_t count)
{
    if (start < kAr1xxxLowest) {
        SetLastErrorText(kTextAr1xxxStart);
        return false;
    }
    if (start > kAr1xxxEnd || count > kAr1xxxEnd - start) {
        SetLastErrorText(kTextAr1xxxEnd);
        return false;
    }
    return true;
}

// A step whose reply did not come whole in its wait still owes the rest:
// waited for before listening ends, so that the next step (whatever the
// outcome of this one, the open's and the write's decide nothing) or the
// next call does not take it for its own.
void AwaitAr1xxxReplyOwed(bool reached, size_t count, long long sentUs)
{
    if (reached && CapturedLength() < count)
        AwaitOwedCapture(count, sentUs, gEepromTiming.ar1xxxWaitMs);
}

// One step: its own capture, the bytes as one request, the expected reply.
bool Ar1xxxStep(unsigned char device, const unsigned char* bytes, uint32_t count, const unsigned char* reply,
                bool pauseAfter)
{
    Listen(device, true);
    const long long sentUs = MonotonicNowUs();
    const bool reached = MayHaveReachedController(HxApiSendData(device, bytes, count, 0));
    const bool answered = WaitForExpected(reply, kAr1xxxReplyHead, gEepromTiming.ar1xxxWaitMs);
    AwaitAr1xxxReplyOwed(reached, kAr1xxxReplyHead, sentUs);
    if (pauseAfter)
        EepromPause(gEepromTiming.ar1xxxPauseMs);
    EndListen(device);
    return answered;
}

// The open's answer decides nothing: a text it leaves may stay behind a
// block that succeeds.
void Ar1xxxOpen(unsigned char device) { Ar1xxxStep(device, kAr1xxxOpenCommand, sizeof kAr1xxxOpenCommand, kAr1xxxOpenReply, true); }

bool Ar1xxxClose(unsigned char device)
{
    return Ar1xxxStep(device, kAr1xxxCloseCommand, sizeof kAr1xxxCloseCommand, kAr1xxxCloseReply, false);
}

bool WriteAr1xxxBlock(unsigned char device, uint32_t start, uint32_t count, const unsigned char* data)
{
    if (!Ar1xxxBlockAccepted(start, count))
        return false;
    Ar1xxxOpen(device);
    unsigned char command[6 + kAr1xxxBlock];
    const unsigned char head[] = {kAr1xxxHead, (unsigned char)(count + 4), kAr1xxxWriteBlock, 0x00,
                                  (unsigned char)(start & 0xFF), (unsigned char)count};
    memcpy(command, head, sizeof head);
    if (count > 0)
        memcpy(command + sizeof head, data, count);
    Ar1xxxStep(device, command, (uint32_t)sizeof head + count, kAr1xxxWriteReply, true);
    return Ar1xxxClose(device);
}

// The data are in place before the close; a close that is not acknowledged
// still fails the block.
bool ReadAr1xxxBlock(unsigned char device, uint32_t start, uint32_t count, unsigned char* buffer)
{
    if (!Ar1xxxBlockAccepted(start, count))
        return false;
    Ar1xxxOpen(device);
    const unsigned char command[] = {kAr1xxxHead, 0x04, kAr1xxxReadBlock, 0x00, (unsigned char)(start & 0xFF),
                                     (unsigned char)count};
    Listen(device, true);
    const long long sentUs = MonotonicNowUs();
    const bool reached = MayHaveReachedController(HxApiSendData(device, command, sizeof command, 0));
    if (!WaitForNBytes(count + kAr1xxxReplyHead, gEepromTiming.ar1xxxWaitMs)) {
        AwaitAr1xxxReplyOwed(reached, count + kAr1xxxReplyHead, sentUs);
        EndListen(device);
        return false;
    }
    const unsigned char expected[] = {kAr1xxxHead, (unsigned char)(count + 2), 0x00, kAr1xxxReadBlock};
    unsigned char head[kAr1xxxReplyHead];
    if (!CopyCaptured(0, sizeof head, head) || memcmp(head, expected, sizeof head) != 0) {
        EndListen(device);
        SetLastErrorText(kTextIncorrectResponse);
        return false;
    }
    EepromPause(gEepromTiming.ar1xxxPauseMs);
    CopyCaptured(kAr1xxxReplyHead, count, buffer);
    EndListen(device);
    return Ar1xxxClose(device);
}

// Blocks of 8 that cover the transfer exactly, in order; the first that
// fails ends it. Offsets count up to the length without wrapping, and a
// block whose address would pass 32 bits is out of range like any other.
template <typename Block, typename Bytes>
bool Ar1xxxBlocks(unsigned char device, uint32_t start, uint32_t length, Bytes bytes, Block block)
{
    if (bytes == nullptr && length > 0) {
        SetLastErrorText(kTextLengthOutOfRange);
        return false;
    }
    if (length <= kAr1xxxBlock)
        return block(device, start, length, bytes);
    for (uint32_t offset = 0; offset < length;) {
        const uint32_t count = std::min(kAr1xxxBlock, length - offset);
        if (offset > UINT32_MAX - start) {
            SetLastErrorText(kTextAr1xxxEnd);
            return false;
        }
        if (!block(device, start + offset, count, bytes + offset))
            return false;
        offset += count;
    }
    return true;
}

}  // namespace

// ==== TSHARC ================================================================

bool WriteTSHARCEEPROM(unsigned char device, uint32_t start, uint32_t length, const void* data)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return false;
    if (!TsharcTransferAccepted(start, length, data))
        return false;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    Listen(device, false);
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t address = start + i;
        if (start > kTsharcLastWritten || i > kTsharcLastWritten - start)
            return TsharcFail(device, kTextTsharcWriteEnd);
        const unsigned char command[] = {kTsharcStart, kTsharcWrite, (unsigned char)address, bytes[i],
                                         kTsharcEnd};
        if (!TsharcWriteCommand(device, command, sizeof command))
            return TsharcFail(device, kTextTsharcNotAcknowledged);
    }
    EndListen(device);
    return true;
}

bool ReadTSHARCEEPROM(unsigned char device, uint32_t start, uint32_t length, void* buffer)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return false;
    if (!TsharcTransferAccepted(start, length, buffer))
        return false;
    unsigned char* bytes = static_cast<unsigned char*>(buffer);
    Listen(device, false);
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t address = start + i;
        if (start > kTsharcLastRead || i > kTsharcLastRead - start)
            return TsharcFail(device, kTextTsharcReadEnd);
        const unsigned char command[] = {kTsharcStart, kTsharcRead, (unsigned char)address, kTsharcEnd};
        if (!TsharcReadCommand(device, command, sizeof command, &bytes[i]))
            return TsharcFail(device, kTextTsharcNotAcknowledged);
    }
    EndListen(device);
    return true;
}

// ==== AR1xxx ================================================================

bool WriteAR1XXXSerialEEPROM(unsigned char device, uint32_t start, uint32_t length, const void* data)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return false;
    return Ar1xxxBlocks(device, start, length, static_cast<const unsigned char*>(data), WriteAr1xxxBlock);
}

bool ReadAR1XXXSerialEEPROM(unsigned char device, uint32_t start, uint32_t length, void* buffer)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return false;
    return Ar1xxxBlocks(device, start, length, static_cast<unsigned char*>(buffer), ReadAr1xxxBlock);
}
