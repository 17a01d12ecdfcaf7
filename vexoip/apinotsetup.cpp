// TRS and DataModul controller EEPROM and the TRS option words
// (apinotsetup.h): one exchange per 16-bit word, each answer caught byte by
// byte by a data callback of this file and handed over through the family's
// condition.
#include "apinotsetup.h"

#include "Hxapi.h"
#include "Hxapi_internal.h"
#include "frameworkbasedeeprom.h"

#include <ace/Guard_T.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>

// ==== Exchange state ========================================================
//
// Built in this order before main; the condition attributes come first so
// that both conditions wait on the monotonic clock.

static MonotonicConditionAttributes theWordConditionAttributes;
ACE_Recursive_Thread_Mutex theMutexDataModul;
ACE_Condition<ACE_Recursive_Thread_Mutex> theConditionDataModul(theMutexDataModul,
                                                                theWordConditionAttributes);
ACE_Recursive_Thread_Mutex theMutexTRS;
ACE_Condition<ACE_Recursive_Thread_Mutex> theConditionTRS(theMutexTRS, theWordConditionAttributes);

unsigned char* pDataModulRead = nullptr;
uint32_t readDataModulIX = 0;
uint32_t writeDataModulIX = 0;
unsigned char expectedDataModul[5] = {};
unsigned char* pTRSRead = nullptr;
uint32_t readTRSIX = 0;
uint32_t nTRSIX = 0;
uint32_t nn = 0;
unsigned char expectedTRS[7] = {};
unsigned char actual[7] = {};
bool gNoTRSRetry = false;

namespace {

typedef ACE_Guard<ACE_Recursive_Thread_Mutex> FamilyGuard;
typedef ACE_Condition<ACE_Recursive_Thread_Mutex> FamilyCondition;

// ---- Printed lines (every trace level) ----

const char kLineTrsWriteAlignment[] = "HxApiWriteTRSEEPROM failed - buffer size alignment error\n";
const char kLineTrsWriteTooLarge[] = "HxApiWriteTRSEEPROM failed - buffer size too large\n";
const char kLineTrsWriteTimeout[] = "HxApiWriteTRSEEPROM failed - timeout\n";
const char kLineTrsReadAlignment[] = "HxApiReadTRSEEPROM failed - buffer size alignment error\n";
const char kLineTrsReadTooLarge[] = "HxApiReadTRSEEPROM failed - buffer size too large\n";
const char kLineSetOptionInactive[] = "HxApiSetTRSControllerOption failed - api not active\n";
const char kLineSetOptionBad[] = "HxApiSetTRSControllerOption failed - bad option for set\n";
const char kLineSetOptionArgument[] =
    "HxApiSetTRSControllerOption failed - option does not take argument\n";
const char kLineGetOptionInactive[] = "HxApiGetTRSControllerOption failed - api not active\n";
const char kLineGetOptionBad[] = "HxApiGetTRSControllerOption failed - bad option for get\n";
const char kLineDataModulWriteAlignment[] =
    "HxApiWriteDataModulEEPROM failed - buffer size alignment error\n";
const char kLineDataModulWriteTooLarge[] = "HxApiWriteDataModulEEPROM failed - buffer size too large\n";
const char kLineDataModulWriteTimeout[] = "HxApiWriteDataModulEEPROM failed - timeout\n";
const char kLineDataModulReadAlignment[] =
    "HxApiReadDataModulEEPROM failed - buffer size alignment error\n";
const char kLineDataModulReadTooLarge[] = "HxApiReadDataModulEEPROM failed - buffer size too large\n";
const char kLineDataModulReadTimeout[] = "HxApiReadDataModulEEPROM failed - timeout\n";

// ---- Trace points ("apinotsetup, N" while detail trace is on) ----

enum TracePointLine {
    kTraceReadCallbackByte = 241,
    kTraceReadCallbackFirst = 244,
    kTraceReadCallbackSecond = 249,
    kTraceReadCallbackComplete = 255,
    kTraceReadEntry = 262,
    kTraceReadAlignmentRefused = 265,
    kTraceReadTooLargeRefused = 271,
    kTraceReadChecked = 276,
    kTraceReadWord = 290,
    kTraceReadAttempt = 294,
    kTraceReadBeforeCommand = 311,
    kTraceReadSending = 316,
    kTraceReadSendReturned = 319,
    kTraceReadSent = 321,
    kTraceReadWaiting = 327,
    kTraceReadTimedOut = 331,
    kTraceReadTimeoutCounted = 337,
    kTraceReadGivingUp = 340,
    kTraceReadWordDone = 348,
    kTraceReadEnd = 354,
    kTraceReadRawModeOff = 357,
    kTraceGetOptionEntry = 627,
    kTraceGetOptionInactive = 630,
    kTraceGetOptionActive = 634,
    kTraceGetOptionReadable = 726,
    kTraceGetOptionQuickProbe = 730,
    kTraceGetOptionRead = 735,
};

void TracePoint(TracePointLine line)
{
    if (HxApiGetDetailTrace())
        printf("%s, %d\n", "apinotsetup", (int)line);
}

// ---- Wire forms ----

const size_t kMacroTextSize = 1024;
const char kTrsWriteText[] = "[USB type=CLASS_DEVICE flags=0 bits=0 req=00 val=0000 idx=0 len=7]"
                             "0A 05 57 %2.2x %2.2x %2.2x %2.2x [END]";
const char kTrsReadText[] =
    "[USB type=CLASS_DEVICE flags=0 bits=0 req=00 val=0000 idx=0 len=5]0A 03 52 %2.2x %2.2x[END]";
const char kDataModulWriteLowerText[] =
    "[USB type=CLASS_DEVICE flags=0 bits=0 req=00 val=0000 idx=0 len=6]0A 04 42 %2.2x %2.2x %2.2x [END]";
const char kDataModulWriteUpperText[] =
    "[USB type=CLASS_DEVICE flags=0 bits=0 req=00 val=0000 idx=0 len=6]0A 04 7a %2.2x %2.2x %2.2x [END]";
const char kDataModulReadLowerText[] =
    "[USB type=CLASS_DEVICE flags=0 bits=0 req=00 val=0000 idx=0 len=4]0A 02 43 %2.2x[END]";
// len=6 as the controllers have always been sent it.
const char kDataModulReadUpperText[] =
    "[USB type=CLASS_DEVICE flags=0 bits=0 req=00 val=0000 idx=0 len=6]0A 02 78 %2.2x[END]";

const unsigned char kFrameStart = 0x0A;
const uint32_t kTrsWriteAnswerLength = 7;
const uint32_t kWordReadAnswerLength = 6;   // the fifth and sixth bytes are the data
const uint32_t kDataModulWriteAnswerLength = 4;

unsigned char LowByte(uint32_t word) { return (unsigned char)(word & 0xFF); }
unsigned char HighByte(uint32_t word) { return (unsigned char)((word >> 8) & 0xFF); }

bool OverUsb(uint8_t device)
{
    int portType = 0;
    HxApiGetSettingDWORD(device, "PortType", &portType);
    return portType == 3;
}

void SendText(uint8_t device, const char* text)
{
    HxApiSendMacroSynchronous(device, text, nullptr, 0);
}

// ---- The wait for an answer ----

struct Family {
    ACE_Recursive_Thread_Mutex& mutex;
    FamilyCondition& condition;
};
const Family kTrs = {theMutexTRS, theConditionTRS};
const Family kDataModul = {theMutexDataModul, theConditionDataModul};

// The answers a read word is still owed. A word sent again after a time-out
// may get the earlier send's answer late: counted blind, its six bytes would
// fill whatever word is aimed when they come. So every answer byte to a
// word is counted from the word's first send, and after a resend (or when
// the call gives up) the reader waits, storing nothing, until the other
// sends' answers have come or one more read wait has passed. Under the
// family's mutex.
struct OwedAnswers {
    uint32_t wordBytes = 0;    // answer bytes since the word's first send
    uint32_t drainUntil = 0;   // while draining: the count that ends it; else 0
};
OwedAnswers theTrsOwed;
OwedAnswers theDataModulOwed;

// In a read callback, for every byte.
void CountOwedByte(OwedAnswers& owed, FamilyCondition& condition)
{
    if (owed.wordBytes < UINT32_MAX)
        ++owed.wordBytes;
    if (owed.drainUntil != 0 && owed.wordBytes >= owed.drainUntil)
        condition.signal();
}

bool TrsDrained() { return theTrsOwed.wordBytes >= theTrsOwed.drainUntil; }
bool DataModulDrained() { return theDataModulOwed.wordBytes >= theDataModulOwed.drainUntil; }

// Called right after a send: true once `answered` holds (tested under the
// family's mutex, first of all, so an answer that came before the wait
// counts), false when `milliseconds` passed first. Wake-ups without an
// answer wait again for the rest of the period. The mutex is taken here
// only, so the wait releases it wholly.
bool AwaitAnswer(const Family& family, bool (*answered)(), unsigned milliseconds)
{
    const MonotonicTime deadline = EepromWaitDeadline(milliseconds);
    FamilyGuard guard(family.mutex);
    for (;;) {
        if (answered())
            return true;
        if (MonotonicDeadline(0) >= deadline)
            return false;
        family.condition.wait(&deadline);
    }
}

// ---- The common frame ----

void ParkTrsRead()
{
    FamilyGuard guard(theMutexTRS);
    pTRSRead = nullptr;
    readTRSIX = kWordReadParked;
}

void ParkDataModulRead()
{
    FamilyGuard guard(theMutexDataModul);
    pDataModulRead = nullptr;
    readDataModulIX = kWordReadParked;
}

// After a word sent `sends` times: until the other sends' answers (six bytes
// each) have come or one more read wait has passed, with the read pointer
// parked so that they store nothing. No time-out: nothing is counted,
// printed or traced.
void DrainOwedAnswers(const Family& family, OwedAnswers& owed, bool (*drained)(), void (*park)(),
                      unsigned sends, unsigned milliseconds)
{
    park();
    {
        FamilyGuard guard(family.mutex);
        owed.drainUntil = sends * kWordReadAnswerLength;
    }
    AwaitAnswer(family, drained, milliseconds);
    FamilyGuard guard(family.mutex);
    owed.drainUntil = 0;
}

// Raw-data mode on with block size 1 and the operation's callback in. The
// read pointer rests before the registration, so bytes that reach the
// callback before the first word is aimed store nothing.
void BeginWordExchange(uint8_t device, DataCallback callback, void (*park)())
{
    park();
    ExchangeBegins(device, false, true);
    HxApiRawDataMode(device, 1);
    HxApiRawDataModeBlockSize(device, 1);
    HxApiRegisterDataCallback(device, 0, PointerDataRawByte, callback);
}

// On every path out: raw-data mode off, the callback out, the read pointer
// parked, so no later byte writes into the caller's buffer.
void EndWordExchange(uint8_t device, DataCallback callback, void (*park)(),
                     bool traceRawModeOff = false)
{
    RawDataModeOff(device);
    if (traceRawModeOff)
        TracePoint(kTraceReadRawModeOff);
    HxApiUnregisterDataCallback(callback);
    park();
}

// Start and length must be even: a word's bytes are the caller's bytes at
// a - start and a - start + 1.
bool WordAligned(uint32_t start, uint32_t length) { return start % 2 == 0 && length % 2 == 0; }

uint64_t EndOf(uint32_t start, uint32_t length) { return (uint64_t)start + length; }

// ---- TRS ----

bool TrsWriteAnswered() { return nTRSIX >= kTrsWriteAnswerLength; }
bool TrsReadAnswered() { return readTRSIX >= kWordReadAnswerLength; }

void ExpectTrsWriteAnswer(uint32_t word, unsigned char d0, unsigned char d1)
{
    FamilyGuard guard(theMutexTRS);
    const unsigned char answer[kTrsWriteAnswerLength] = {0x06, 0x77, LowByte(word), HighByte(word),
                                                         d0,   d1,   0x00};
    memcpy(expectedTRS, answer, sizeof answer);
    nTRSIX = 0;
    nn = 0;
}

void AimTrsRead(unsigned char* at, bool firstSend)
{
    FamilyGuard guard(theMutexTRS);
    pTRSRead = at;
    readTRSIX = 0;
    if (firstSend)
        theTrsOwed.wordBytes = 0;
}

void SendTrsWrite(uint8_t device, bool usb, uint32_t word, unsigned char d0, unsigned char d1)
{
    if (usb) {
        char text[kMacroTextSize];
        snprintf(text, sizeof text, kTrsWriteText, LowByte(word), HighByte(word), d0, d1);
        SendText(device, text);
        return;
    }
    const unsigned char bytes[] = {kFrameStart, 0x05, 0x57, LowByte(word), HighByte(word), d0, d1};
    HxApiSendData(device, bytes, sizeof bytes, 0);
}

void SendTrsRead(uint8_t device, bool usb, uint32_t word)
{
    TracePoint(kTraceReadBeforeCommand);
    char text[kMacroTextSize];
    const unsigned char bytes[] = {kFrameStart, 0x03, 0x52, LowByte(word), HighByte(word)};
    if (usb)
        snprintf(text, sizeof text, kTrsReadText, LowByte(word), HighByte(word));
    TracePoint(kTraceReadSending);
    if (usb)
        SendText(device, text);
    else
        HxApiSendData(device, bytes, sizeof bytes, 0);
    TracePoint(kTraceReadSendReturned);
}

// The option writes 260 and 258 with their fixed words are stored without
// an answer; the test looks at the whole write's start and first bytes.
bool WrittenWithoutAnswer(uint32_t start, uint32_t length, const unsigned char* data)
{
    if (start == 0x208 || start == 0x209)
        return true;
    return (start == 0x204 || start == 0x205) && length >= 2 && data[0] == 0x11 && data[1] == 0xB0;
}

// One word, sent again after each time-out; `timeouts` counts over the call.
bool WriteTrsWord(uint8_t device, bool usb, uint32_t word, const unsigned char* d, bool unanswered,
                  unsigned& timeouts)
{
    for (;;) {
        ExpectTrsWriteAnswer(word, d[0], d[1]);
        SendTrsWrite(device, usb, word, d[0], d[1]);
        if (unanswered || AwaitAnswer(kTrs, TrsWriteAnswered, gEepromTiming.trsWriteWaitMs))
            return true;
        if (++timeouts == kTrsWriteTimeouts) {
            TraceText(kLineTrsWriteTimeout);
            return false;
        }
    }
}

bool ReadTrsWord(uint8_t device, bool usb, uint32_t word, unsigned char* to, unsigned& timeouts)
{
    TracePoint(kTraceReadWord);
    const unsigned limit = gNoTRSRetry ? kTrsQuickProbeTimeouts : kTrsReadTimeouts;
    const unsigned wait = gEepromTiming.trsReadWaitMs;
    for (unsigned sends = 0;;) {
        TracePoint(kTraceReadAttempt);
        AimTrsRead(to, sends == 0);
        SendTrsRead(device, usb, word);
        ++sends;
        TracePoint(kTraceReadSent);
        TracePoint(kTraceReadWaiting);
        if (AwaitAnswer(kTrs, TrsReadAnswered, wait)) {
            TracePoint(kTraceReadWordDone);
            if (sends > 1)
                DrainOwedAnswers(kTrs, theTrsOwed, TrsDrained, ParkTrsRead, sends, wait);
            return true;
        }
        TracePoint(kTraceReadTimedOut);
        TracePoint(kTraceReadTimeoutCounted);
        if (++timeouts >= limit) {
            TracePoint(kTraceReadGivingUp);
            DrainOwedAnswers(kTrs, theTrsOwed, TrsDrained, ParkTrsRead, sends, wait);
            return false;
        }
    }
}

// ---- DataModul ----

bool DataModulWriteAnswered() { return writeDataModulIX >= kDataModulWriteAnswerLength; }
bool DataModulReadAnswered() { return readDataModulIX >= kWordReadAnswerLength; }

void ExpectDataModulWriteAnswer(bool upper, uint32_t w)
{
    FamilyGuard guard(theMutexDataModul);
    const unsigned char lower[] = {kFrameStart, 0x02, 0x58, LowByte(w)};
    const unsigned char upperAnswer[] = {kFrameStart, 0x04, 0x7B, LowByte(w)};
    memcpy(expectedDataModul, upper ? upperAnswer : lower, kDataModulWriteAnswerLength);
    expectedDataModul[4] = 0;
    writeDataModulIX = 0;
}

void AimDataModulRead(unsigned char* at, bool firstSend)
{
    FamilyGuard guard(theMutexDataModul);
    pDataModulRead = at;
    readDataModulIX = 0;
    if (firstSend)
        theDataModulOwed.wordBytes = 0;
}

// The bank's word number: byte addresses from 512 on are the upper bank.
bool InUpperBank(uint64_t a) { return a >= kDataModulUpperBank; }
uint32_t BankWord(uint64_t a) { return (uint32_t)((InUpperBank(a) ? a - kDataModulUpperBank : a) / 2); }

bool WriteDataModulWord(uint8_t device, uint64_t a, const unsigned char* d)
{
    const bool upper = InUpperBank(a);
    const uint32_t w = BankWord(a);
    ExpectDataModulWriteAnswer(upper, w);
    char text[kMacroTextSize];
    snprintf(text, sizeof text, upper ? kDataModulWriteUpperText : kDataModulWriteLowerText,
             LowByte(w), d[0], d[1]);
    SendText(device, text);
    if (AwaitAnswer(kDataModul, DataModulWriteAnswered, gEepromTiming.dataModulWriteWaitMs))
        return true;
    TraceText(kLineDataModulWriteTimeout);
    return false;
}

// A time-out sends the word again; the fourth of one word ends the read.
bool ReadDataModulWord(uint8_t device, uint64_t a, unsigned char* to)
{
    char text[kMacroTextSize];
    snprintf(text, sizeof text, InUpperBank(a) ? kDataModulReadUpperText : kDataModulReadLowerText,
             LowByte(BankWord(a)));
    const unsigned wait = gEepromTiming.dataModulReadWaitMs;
    for (unsigned timeouts = 0;;) {
        AimDataModulRead(to, timeouts == 0);
        SendText(device, text);
        if (AwaitAnswer(kDataModul, DataModulReadAnswered, wait)) {
            if (timeouts > 0)
                DrainOwedAnswers(kDataModul, theDataModulOwed, DataModulDrained, ParkDataModulRead,
                                 timeouts + 1, wait);
            return true;
        }
        if (++timeouts == kDataModulReadTimeoutsPerWord) {
            TraceText(kLineDataModulReadTimeout);
            DrainOwedAnswers(kDataModul, theDataModulOwed, DataModulDrained, ParkDataModulRead,
                             timeouts, wait);
            return false;
        }
    }
}

// The byte addresses of the two banks a DataModul transfer covers, lower
// bank first: [start, min(end, 512)) and [max(start, 512), min(end, 1022)).
template <typename WordStep>
bool EachDataModulWord(uint32_t start, uint32_t length, WordStep step)
{
    const uint64_t end = EndOf(start, length);
    for (uint64_t a = start; a < end && a < kDataModulUpperBank; a += 2)
        if (!step(a))
            return false;
    for (uint64_t a = std::max<uint64_t>(start, kDataModulUpperBank); a < end && a < kDataModulEnd; a += 2)
        if (!step(a))
            return false;
    return true;
}

// ---- TRS options ----

// Options 257 to 260 write these words (the controller's commands).
const uint16_t kFixedOptionWords[] = {0xD011, 0xB011, 0x1E51, 0xD00F};
const uint32_t kFirstFixedOption = 257;
const uint32_t kLastFixedOption = 260;

bool OptionTakesValue(uint32_t option)
{
    return option == 264 || (option >= 268 && option <= 275) || (option >= 512 && option <= 524);
}

bool OptionReadable(uint32_t option)
{
    return option == 256 || option == 259 || (option >= 261 && option <= 265) ||
           (option >= 512 && option <= 524);
}

const uint32_t kQuickProbeOption = 256;
const uint16_t kQuickProbeValue = 255;

}  // namespace

// ==== Data callbacks (reactor thread) =======================================

void _PointerDataCallbackWriteTRS(unsigned long, _PointerData* record)
{
    FamilyGuard guard(theMutexTRS);
    if (nn >= kTrsWriteAnswerLength)
        return;
    const unsigned char b = record->_pd.rawByte;
    actual[nn++] = b;
    if (b == expectedTRS[nTRSIX] && ++nTRSIX == kTrsWriteAnswerLength)
        theConditionTRS.signal();
}

void _PointerDataCallbackReadTRS(unsigned long, _PointerData* record)
{
    TracePoint(kTraceReadCallbackByte);
    FamilyGuard guard(theMutexTRS);
    if (pTRSRead != nullptr && readTRSIX == 4) {
        TracePoint(kTraceReadCallbackFirst);
        pTRSRead[0] = record->_pd.rawByte;
    } else if (pTRSRead != nullptr && readTRSIX == 5) {
        TracePoint(kTraceReadCallbackSecond);
        pTRSRead[1] = record->_pd.rawByte;
    }
    if (readTRSIX < kWordReadParked)
        ++readTRSIX;
    CountOwedByte(theTrsOwed, theConditionTRS);
    if (readTRSIX == kWordReadAnswerLength) {
        TracePoint(kTraceReadCallbackComplete);
        theConditionTRS.signal();
    }
}

void _PointerDataCallbackWriteDataModul(unsigned long, _PointerData* record)
{
    FamilyGuard guard(theMutexDataModul);
    if (writeDataModulIX >= kDataModulWriteAnswerLength)
        return;
    if (record->_pd.rawByte == expectedDataModul[writeDataModulIX] &&
        ++writeDataModulIX == kDataModulWriteAnswerLength)
        theConditionDataModul.signal();
}

void _PointerDataCallbackReadDataModul(unsigned long, _PointerData* record)
{
    FamilyGuard guard(theMutexDataModul);
    if (pDataModulRead != nullptr && readDataModulIX == 4)
        pDataModulRead[0] = record->_pd.rawByte;
    else if (pDataModulRead != nullptr && readDataModulIX == 5)
        pDataModulRead[1] = record->_pd.rawByte;
    if (readDataModulIX < kWordReadParked)
        ++readDataModulIX;
    CountOwedByte(theDataModulOwed, theConditionDataModul);
    if (readDataModulIX == kWordReadAnswerLength)
        theConditionDataModul.signal();
}

// ==== Public entry points ===================================================

int HxApiWriteTRSEEPROM(uint8_t device, const void* data, uint32_t start, uint32_t length)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return 0;
    if (!WordAligned(start, length)) {
        TraceText(kLineTrsWriteAlignment);
        return 0;
    }
    // Past word 0xFFFF the 16-bit word address would wrap onto word 0.
    if (EndOf(start, length) > kTrsAddressEnd) {
        TraceText(kLineTrsWriteTooLarge);
        return 0;
    }
    if (data == nullptr && length > 0)
        return 0;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    BeginWordExchange(device, _PointerDataCallbackWriteTRS, ParkTrsRead);
    const bool usb = OverUsb(device);
    const bool unanswered = WrittenWithoutAnswer(start, length, bytes);
    unsigned timeouts = 0;
    bool written = true;
    for (uint32_t offset = 0; offset < length && written; offset += 2)
        written = WriteTrsWord(device, usb, (start + offset) / 2, bytes + offset, unanswered, timeouts);
    EndWordExchange(device, _PointerDataCallbackWriteTRS, ParkTrsRead);
    return written ? 1 : 0;
}

// Giving up after the last time-out prints nothing.
int HxApiReadTRSEEPROM(uint8_t device, void* buffer, uint32_t start, uint32_t length)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return 0;
    TracePoint(kTraceReadEntry);
    if (!WordAligned(start, length)) {
        TracePoint(kTraceReadAlignmentRefused);
        TraceText(kLineTrsReadAlignment);
        return 0;
    }
    if (length > kWordReadLimit || EndOf(start, length) > kTrsAddressEnd) {
        TracePoint(kTraceReadTooLargeRefused);
        TraceText(kLineTrsReadTooLarge);
        return 0;
    }
    if (buffer == nullptr && length > 0)
        return 0;
    TracePoint(kTraceReadChecked);
    unsigned char* bytes = static_cast<unsigned char*>(buffer);
    BeginWordExchange(device, _PointerDataCallbackReadTRS, ParkTrsRead);
    const bool usb = OverUsb(device);
    unsigned timeouts = 0;
    bool read = true;
    for (uint32_t offset = 0; offset < length && read; offset += 2)
        read = ReadTrsWord(device, usb, (start + offset) / 2, bytes + offset, timeouts);
    TracePoint(kTraceReadEnd);
    EndWordExchange(device, _PointerDataCallbackReadTRS, ParkTrsRead, true);
    return read ? 1 : 0;
}

int HxApiSetTRSControllerOption(uint8_t device, uint32_t option, int value)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return 0;
    if (!HxApiIsApiActive()) {
        TraceText(kLineSetOptionInactive);
        return 0;
    }
    uint16_t word = 0;
    if (option >= kFirstFixedOption && option <= kLastFixedOption) {
        if ((value & 0xFFFF) != 0) {
            TraceText(kLineSetOptionArgument);
            return 0;
        }
        word = kFixedOptionWords[option - kFirstFixedOption];
    } else if (OptionTakesValue(option)) {
        word = (uint16_t)(value & 0xFFFF);
    } else {
        TraceText(kLineSetOptionBad);
        return 0;
    }
    const unsigned char bytes[2] = {LowByte(word), HighByte(word)};
    return HxApiWriteTRSEEPROM(device, bytes, 2 * option, sizeof bytes);
}

int HxApiGetTRSControllerOption(uint8_t device, uint32_t option, uint16_t* value)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return 0;
    TracePoint(kTraceGetOptionEntry);
    if (!HxApiIsApiActive()) {
        TracePoint(kTraceGetOptionInactive);
        TraceText(kLineGetOptionInactive);
        return 0;
    }
    TracePoint(kTraceGetOptionActive);
    if (!OptionReadable(option)) {
        TraceText(kLineGetOptionBad);
        return 0;
    }
    if (value == nullptr)
        return 0;
    TracePoint(kTraceGetOptionReadable);
    if (option == kQuickProbeOption && *value == kQuickProbeValue) {
        gNoTRSRetry = true;
        *value = 0;
        TracePoint(kTraceGetOptionQuickProbe);
    }
    const int result = HxApiReadTRSEEPROM(device, value, 2 * option, sizeof *value);
    gNoTRSRetry = false;
    TracePoint(kTraceGetOptionRead);
    return result;
}

int HxApiWriteDataModulEEPROM(uint8_t device, const unsigned char* data, uint32_t start,
                              uint32_t length)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return 0;
    if (!WordAligned(start, length)) {
        TraceText(kLineDataModulWriteAlignment);
        return 0;
    }
    if (EndOf(start, length) > kDataModulEnd) {
        TraceText(kLineDataModulWriteTooLarge);
        return 0;
    }
    if (data == nullptr && length > 0)
        return 0;
    BeginWordExchange(device, _PointerDataCallbackWriteDataModul, ParkDataModulRead);
    const bool written = EachDataModulWord(start, length, [&](uint64_t a) {
        return WriteDataModulWord(device, a, data + (a - start));
    });
    EndWordExchange(device, _PointerDataCallbackWriteDataModul, ParkDataModulRead);
    return written ? 1 : 0;
}

int HxApiReadDataModulEEPROM(uint8_t device, void* buffer, uint32_t start, uint32_t length)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return 0;
    if (!WordAligned(start, length)) {
        TraceText(kLineDataModulReadAlignment);
        return 0;
    }
    // The whole range must lie in the EEPROM, as for the write: a longer one
    // would read part of it and report success.
    if (length > kWordReadLimit || EndOf(start, length) > kDataModulEnd) {
        TraceText(kLineDataModulReadTooLarge);
        return 0;
    }
    if (buffer == nullptr && length > 0)
        return 0;
    unsigned char* bytes = static_cast<unsigned char*>(buffer);
    BeginWordExchange(device, _PointerDataCallbackReadDataModul, ParkDataModulRead);
    const bool read = EachDataModulWord(start, length, [&](uint64_t a) {
        return ReadDataModulWord(device, a, bytes + (a - start));
    });
    EndWordExchange(device, _PointerDataCallbackReadDataModul, ParkDataModulRead);
    return read ? 1 : 0;
}
