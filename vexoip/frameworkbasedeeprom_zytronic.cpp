// Zytronic controller EEPROM, over a serial port (one command byte stream,
// each step acknowledged with 06) and over USB (vendor macros). Both start at
// address 0 only.
#include "frameworkbasedeeprom.h"

#include "Hxapi.h"
#include "linux.h"

#include <stdio.h>

#include <algorithm>
#include <initializer_list>
#include <string>

namespace {

const unsigned char kAck[] = {0x06};
const unsigned char kOpen = 0xCB;
const unsigned char kEnter = 0xC8;
const unsigned char kWrite = 0xD5;
const unsigned char kRead = 0xD6;
const unsigned char kClose = 0xC9;

// The controller's read answer: 06 D6 lo hi 00, the data, sum 00 06.
const uint32_t kSerialReadHead = 5;
const uint32_t kSerialReadTail = 3;

const char kUsbEnter[] = "[USB type=VENDOR_DEVICE val=C8 len=0][END]";
const char kUsbReadFormat[] = "[USB type=VENDOR_DEVICE val=D6 len=2]%2.2X %2.2X[END]";
const char kUsbCommit[] = "[USB type=VENDOR_DEVICE req=10 val=D5][END]";
// The USB read answer: 06 D6 lo hi, then the data.
const uint32_t kUsbReadHead = 4;
const int kUsbReadAttempts = 2;

// The checks every operation makes before anything is sent.
bool TransferAccepted(uint32_t start, uint32_t length, const void* buffer, uint32_t limit)
{
    if (start != 0) {
        SetLastErrorText(kTextZxyStartAddress);
        return false;
    }
    if (length > limit || (buffer == nullptr && length > 0)) {
        SetLastErrorText(kTextLengthOutOfRange);
        return false;
    }
    return true;
}

// ---- Serial ----

struct Piece {
    const unsigned char* bytes;
    uint32_t count;
};

// A step whose answer did not come whole in its wait still owes the rest,
// if its command may have reached the controller: waited for before
// listening ends, so that no later step or call takes it for its own.
void AwaitSerialAnswerOwed(bool reached, size_t count, long long sentUs)
{
    if (reached && CapturedLength() < count)
        AwaitOwedCapture(count, sentUs, gEepromTiming.zytronicSerialWaitMs);
}

// One step: listen, the pieces each as one request, the acknowledgement.
bool SerialStep(unsigned char device, std::initializer_list<Piece> pieces)
{
    Listen(device, true);
    const long long sentUs = MonotonicNowUs();
    bool reached = false;
    for (const Piece& piece : pieces)
        reached = MayHaveReachedController(HxApiSendData(device, piece.bytes, piece.count, 0)) || reached;
    const bool acknowledged = WaitForExpected(kAck, 1, gEepromTiming.zytronicSerialWaitMs);
    AwaitSerialAnswerOwed(reached, 1, sentUs);
    EndListen(device);
    return acknowledged;
}

bool SerialByteStep(unsigned char device, unsigned char command)
{
    return SerialStep(device, {{&command, 1}});
}

// After a failed step: the closing byte, whose acknowledgement decides
// nothing and so leaves the failed step's text in place.
bool SerialAbort(unsigned char device)
{
    if (gListening)
        EndListen(device);
    Listen(device, true);
    const long long sentUs = MonotonicNowUs();
    const bool reached = MayHaveReachedController(HxApiSendData(device, &kClose, 1, 0));
    AwaitCapturedQuietly(1, gEepromTiming.zytronicSerialWaitMs);
    AwaitSerialAnswerOwed(reached, 1, sentUs);
    EndListen(device);
    return false;
}

bool SerialOpen(unsigned char device)
{
    return SerialByteStep(device, kOpen) && SerialByteStep(device, kEnter);
}

unsigned char Sum8(const unsigned char* bytes, uint32_t count)
{
    unsigned sum = 0;
    for (uint32_t i = 0; i < count; ++i)
        sum += bytes[i];
    return (unsigned char)sum;
}

// The read: 06 and the echo of the command, the data, then 3 bytes; the data
// are copied out before the closing step.
bool SerialReadStep(unsigned char device, uint32_t length, void* buffer)
{
    const unsigned char command[] = {kRead, (unsigned char)(length & 0xFF),
                                     (unsigned char)((length >> 8) & 0xFF)};
    const uint32_t answer = length + kSerialReadHead + kSerialReadTail;
    Listen(device, true);
    const long long sentUs = MonotonicNowUs();
    const bool reached = MayHaveReachedController(HxApiSendData(device, command, sizeof command, 0));
    const bool complete = WaitForNBytes(answer, gEepromTiming.zytronicSerialWaitMs);
    if (complete)
        CopyCaptured(kSerialReadHead, length, buffer);
    AwaitSerialAnswerOwed(reached, answer, sentUs);
    EndListen(device);
    return complete;
}

// ---- USB ----

std::string UsbReadText(uint32_t length)
{
    char text[64];
    snprintf(text, sizeof text, kUsbReadFormat, length & 0xFF, (length >> 8) & 0xFF);
    return text;
}

// "[USB type=VENDOR_DEVICE req=KK val=D5 len=SS]" and " XX" for each byte.
std::string UsbChunkText(uint32_t chunk, const unsigned char* bytes, uint32_t size)
{
    char head[64];
    snprintf(head, sizeof head, "[USB type=VENDOR_DEVICE req=%2.2X val=D5 len=%2.2X]", chunk, size);
    std::string text = head;
    for (uint32_t i = 0; i < size; ++i) {
        char pair[4];
        snprintf(pair, sizeof pair, " %2.2X", bytes[i]);
        text += pair;
    }
    return text + "[END]";
}

// The attempts, each a request and the wait for a whole reply after it.
// The wait bounds a reply's start, not its length: one that is still
// coming when it ends is waited for while it keeps coming. One that fell
// silent for the quiet gap is given up, and the next attempt's capture
// begins then; one still coming at the forget time ends the attempts, as a
// capture begun then would begin inside it. One that never began may still
// come: whole, into the capture the next request leaves as it is.
bool UsbReadAttempts(unsigned char device, uint32_t length, const AnswerWaits& waits)
{
    const std::string request = UsbReadText(length);
    for (int attempt = 0; attempt < kUsbReadAttempts; ++attempt) {
        ZytronicUsbRequestSent();
        if (!MayHaveReachedController(HxApiSendMacro(device, request.c_str())))
            ZytronicUsbRequestWithdrawn();
        switch (AwaitZytronicUsbReply(waits)) {
        case AnswerWait::Whole:
            return true;
        case AnswerWait::CutShort:
            CutShortZytronicUsbReply();
            break;
        case AnswerWait::GaveUp:
            return false;
        default:
            break;
        }
    }
    return false;
}

}  // namespace

bool WriteZXYEEPROMSerial(unsigned char device, uint32_t start, uint32_t length, const void* data)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return false;
    if (!TransferAccepted(start, length, data, kZytronicSerialLimit))
        return false;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    const unsigned char command[] = {kWrite, (unsigned char)(length & 0xFF),
                                     (unsigned char)((length >> 8) & 0xFF)};
    const unsigned char sum = Sum8(bytes, length);
    if (!SerialOpen(device) ||
        !SerialStep(device, {{command, sizeof command}, {bytes, length}, {&sum, 1}}) ||
        !SerialByteStep(device, kClose))
        return SerialAbort(device);
    return true;
}

bool ReadZXYEEPROMSerial(unsigned char device, uint32_t start, uint32_t length, void* buffer)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return false;
    if (!TransferAccepted(start, length, buffer, kZytronicSerialLimit))
        return false;
    if (!SerialOpen(device) || !SerialReadStep(device, length, buffer) ||
        !SerialByteStep(device, kClose))
        return SerialAbort(device);
    return true;
}

// Two attempts that time out leave no text of their own: gLastError keeps
// whatever it held. Answered or not, the replies still owed are waited for
// before the capture ends; a reply taken after one cut short stands only
// if the cut-short one did not go on inside its capture.
bool ReadZXYEEPROM(unsigned char device, uint32_t start, uint32_t length, void* buffer)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return false;
    if (!TransferAccepted(start, length, buffer, kZytronicUsbReadLimit))
        return false;
    ExchangeBegins(device, false, true);
    HxApiSendMacro(device, kUsbEnter);
    OurSleep((unsigned long)gEepromTiming.zytronicUsbEnterPauseMs * 1000);
    HxApiRawDataMode(device, 1);
    HxApiRawDataModeBlockSize(device, 1);
    // Complete once the header and the data are in: the data start after the
    // header, so counting only `length` bytes would race the last four.
    BeginZytronicUsbCapture(length + kUsbReadHead);
    HxApiRegisterDataCallback(device, length + kUsbReadHead, PointerDataRawByte,
                              _RawDataBytesCallbackZytronic);
    const AnswerWaits waits = StepWaits(gEepromTiming.zytronicUsbReadWaitMs, gEepromTiming.zytronicUsbQuietGapMs);
    const bool answered = UsbReadAttempts(device, length, waits);
    const bool stands = AwaitZytronicUsbOwedReplies(waits);
    if (!answered)
        RawDataModeOff(device);
    HxApiUnregisterDataCallback(_RawDataBytesCallbackZytronic);
    CopyReceived(kUsbReadHead, length, buffer);
    RawDataModeOff(device);
    return answered && stands;
}

// Every chunk and the closing text go out whatever happens to the others; a
// refused one makes the write fail with the first refusal's text.
bool WriteZXYEEPROM(unsigned char device, uint32_t start, uint32_t length, const void* data)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return false;
    if (!TransferAccepted(start, length, data, kZytronicUsbWriteLimit))
        return false;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    ExchangeBegins(device, false, true);
    HxApiRawDataMode(device, 1);
    HxApiRawDataModeBlockSize(device, 1);
    const char* failure = nullptr;
    for (uint32_t chunk = 0; chunk * kZytronicUsbChunk < length; ++chunk) {
        const uint32_t offset = chunk * kZytronicUsbChunk;
        const uint32_t size = std::min(kZytronicUsbChunk, length - offset);
        const std::string text = UsbChunkText(chunk, bytes + offset, size);
        if (!HxApiSendMacroSynchronous(device, text.c_str(), nullptr, 0) && failure == nullptr)
            failure = kTextSendMacroSyncFailed;
    }
    if (!HxApiSendMacro(device, kUsbCommit) && failure == nullptr)
        failure = kTextSendMacroFailed;
    RawDataModeOff(device);
    if (failure != nullptr) {
        SetLastErrorText(failure);
        return false;
    }
    return true;
}
