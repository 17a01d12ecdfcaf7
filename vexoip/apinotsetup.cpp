// TRS and DataModul controller EEPROM and the TRS option words
// (apinotsetup.h): one exchange per 16-bit word, each answer caught byte by
// byte by a data callback of this file and handed over through the family's
// condition.
#include "apinotsetup.h"

#include "Hxapi.h"
#include "Hxapi_internal.h"
#include "frameworkbasedeeprom.h"
#include "frameworkbasedeeprom_answers.h"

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

int SendText(uint8_t device, const char* text)
{
    return HxApiSendMacroSynchronous(device, text, nullptr, 0);
}

// ---- The answers of a word ----

struct Family {
    ACE_Recursive_Thread_Mutex& mutex;
    FamilyCondition& condition;
};
const Family kTrs = {theMutexTRS, theConditionTRS};
const Family kDataModul = {theMutexDataModul, theConditionDataModul};

// The word in exchange, as the answer rule counts it: a word sent again
// after a time-out may still get the earlier send's answer, late, and a
// controller answers in order, so each answer byte is counted from the
// word's first send. A read takes its data from the first whole answer;
// the other sends' answers are owed, and the next word is not aimed before
// they have come or the forget time has passed. Under the family's mutex.
StepAnswers theTrsWord;
StepAnswers theDataModulWord;
// A TRS write: whether the answer counted so far from the word's first
// send, in whole answers of seven, still equals expectedTRS, and whether
// one answer did.
bool theTrsAnswerMatching = false;
bool theTrsAcknowledged = false;

// Under the family's mutex, right before a send goes out: the answer
// cannot come before it.
void NoteWordSent(const Family& family, StepAnswers& word)
{
    FamilyGuard guard(family.mutex);
    StepSent(word, MonotonicNowUs());
}

// After the send, from the request's result: one that went nowhere owes
// no answer.
void NoteWordSendResult(const Family& family, StepAnswers& word, int result)
{
    if (MayHaveReachedController(result))
        return;
    FamilyGuard guard(family.mutex);
    StepSendWithdrawn(word);
}

// In a callback: wakes the caller once the answer it waits for is in, and
// once the owed ones are.
void SignalWordAnswers(FamilyCondition& condition, const StepAnswers& word, bool answered)
{
    if (answered || OwedUnits(word) == 0)
        condition.signal();
}

void WaitFor(FamilyCondition& condition, long long us)
{
    const MonotonicTime deadline = MonotonicDeadline(us);
    condition.wait(&deadline);
}

// Called right after a send: true once `answered` holds (tested under the
// family's mutex, first of all, so an answer that came before the wait
// counts), false when the wait after this send ran out. The mutex is taken
// here only, so the wait releases it wholly.
bool AwaitWordAnswer(const Family& family, const StepAnswers& word, unsigned waitMs, bool (*answered)())
{
    FamilyGuard guard(family.mutex);
    for (;;) {
        if (answered())
            return true;
        const long long left = word.lastSendUs + 1000LL * waitMs - MonotonicNowUs();
        if (left <= 0)
            return false;
        WaitFor(family.condition, left);
    }
}

// Once the word has its answer, or has given up: until the owed answers
// have come or the forget time has passed. True when the first whole
// answer stands as the word's (no answer before it was cut short).
bool AwaitOwedWordAnswers(const Family& family, const StepAnswers& word, unsigned waitMs)
{
    const AnswerWaits w = StepWaits(waitMs);
    FamilyGuard guard(family.mutex);
    for (;;) {
        const long long now = MonotonicNowUs();
        const OwedWait owed = AwaitOwedAnswers(word, now, w, false);
        if (owed.over)
            return owed.answerStands;
        WaitFor(family.condition, AwaitOwedAnswersUntilUs(word, now, w, false) - now);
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

bool TrsWriteAnswered() { return theTrsAcknowledged; }
bool TrsReadAnswered() { return FirstAnswerWhole(theTrsWord); }

// A new word to write: its expected answer, nothing counted yet.
void ExpectTrsWriteAnswer(uint32_t word, unsigned char d0, unsigned char d1)
{
    FamilyGuard guard(theMutexTRS);
    const unsigned char answer[kTrsWriteAnswerLength] = {0x06, 0x77, LowByte(word), HighByte(word),
                                                         d0,   d1,   0x00};
    memcpy(expectedTRS, answer, sizeof answer);
    BeginStep(theTrsWord, kTrsWriteAnswerLength);
    theTrsAnswerMatching = true;
    theTrsAcknowledged = false;
}

// Each send of the word starts the match of the first seven bytes after it
// again, as well: it takes the answer that follows an earlier one cut short.
void SendingTrsWrite()
{
    FamilyGuard guard(theMutexTRS);
    nTRSIX = 0;
    nn = 0;
    StepSent(theTrsWord, MonotonicNowUs());
}

// The word's bytes land at the caller's buffer from the first whole answer
// on; readTRSIX follows that answer.
void AimTrsRead(unsigned char* at)
{
    FamilyGuard guard(theMutexTRS);
    pTRSRead = at;
    readTRSIX = 0;
    BeginStep(theTrsWord, kWordReadAnswerLength);
}

int SendTrsWrite(uint8_t device, bool usb, uint32_t word, unsigned char d0, unsigned char d1)
{
    if (usb) {
        char text[kMacroTextSize];
        snprintf(text, sizeof text, kTrsWriteText, LowByte(word), HighByte(word), d0, d1);
        return SendText(device, text);
    }
    const unsigned char bytes[] = {kFrameStart, 0x05, 0x57, LowByte(word), HighByte(word), d0, d1};
    return HxApiSendData(device, bytes, sizeof bytes, 0);
}

int SendTrsRead(uint8_t device, bool usb, uint32_t word)
{
    TracePoint(kTraceReadBeforeCommand);
    char text[kMacroTextSize];
    const unsigned char bytes[] = {kFrameStart, 0x03, 0x52, LowByte(word), HighByte(word)};
    if (usb)
        snprintf(text, sizeof text, kTrsReadText, LowByte(word), HighByte(word));
    TracePoint(kTraceReadSending);
    const int result = usb ? SendText(device, text) : HxApiSendData(device, bytes, sizeof bytes, 0);
    TracePoint(kTraceReadSendReturned);
    return result;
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
// Acknowledged or not, the word's owed answers are waited for before the
// next word or the end, so that none is taken for another word's.
bool WriteTrsWord(uint8_t device, bool usb, uint32_t word, const unsigned char* d, bool unanswered,
                  unsigned& timeouts)
{
    const unsigned wait = gEepromTiming.trsWriteWaitMs;
    ExpectTrsWriteAnswer(word, d[0], d[1]);
    for (;;) {
        SendingTrsWrite();
        NoteWordSendResult(kTrs, theTrsWord, SendTrsWrite(device, usb, word, d[0], d[1]));
        if (unanswered)
            return true;
        if (AwaitWordAnswer(kTrs, theTrsWord, wait, TrsWriteAnswered)) {
            AwaitOwedWordAnswers(kTrs, theTrsWord, wait);
            return true;
        }
        if (++timeouts == kTrsWriteTimeouts) {
            TraceText(kLineTrsWriteTimeout);
            AwaitOwedWordAnswers(kTrs, theTrsWord, wait);
            return false;
        }
    }
}

// The word's sends until its first whole answer is in; false when the
// time-outs ran out (the pointer parked, the owed answers waited for).
bool ReadTrsAnswer(uint8_t device, bool usb, uint32_t word, unsigned limit, unsigned& timeouts)
{
    for (;;) {
        TracePoint(kTraceReadAttempt);
        NoteWordSent(kTrs, theTrsWord);
        NoteWordSendResult(kTrs, theTrsWord, SendTrsRead(device, usb, word));
        TracePoint(kTraceReadSent);
        TracePoint(kTraceReadWaiting);
        if (AwaitWordAnswer(kTrs, theTrsWord, gEepromTiming.trsReadWaitMs, TrsReadAnswered))
            return true;
        TracePoint(kTraceReadTimedOut);
        TracePoint(kTraceReadTimeoutCounted);
        if (++timeouts >= limit) {
            TracePoint(kTraceReadGivingUp);
            ParkTrsRead();
            AwaitOwedWordAnswers(kTrs, theTrsWord, gEepromTiming.trsReadWaitMs);
            return false;
        }
    }
}

// A word whose first whole answer does not stand (an answer before it was
// cut short, so the count is off) is read again, as after a time-out.
bool ReadTrsWord(uint8_t device, bool usb, uint32_t word, unsigned char* to, unsigned& timeouts)
{
    TracePoint(kTraceReadWord);
    const unsigned limit = gNoTRSRetry ? kTrsQuickProbeTimeouts : kTrsReadTimeouts;
    for (;;) {
        AimTrsRead(to);
        if (!ReadTrsAnswer(device, usb, word, limit, timeouts))
            return false;
        TracePoint(kTraceReadWordDone);
        if (AwaitOwedWordAnswers(kTrs, theTrsWord, gEepromTiming.trsReadWaitMs))
            return true;
        TracePoint(kTraceReadTimedOut);
        TracePoint(kTraceReadTimeoutCounted);
        if (++timeouts >= limit) {
            TracePoint(kTraceReadGivingUp);
            return false;
        }
    }
}

// ---- DataModul ----

bool DataModulWriteAnswered() { return FirstAnswerWhole(theDataModulWord); }
bool DataModulReadAnswered() { return FirstAnswerWhole(theDataModulWord); }

// A write's answer is one unit of the word's count, once its four bytes
// matched: bytes between them are skipped, so its length is not known.
void ExpectDataModulWriteAnswer(bool upper, uint32_t w)
{
    FamilyGuard guard(theMutexDataModul);
    const unsigned char lower[] = {kFrameStart, 0x02, 0x58, LowByte(w)};
    const unsigned char upperAnswer[] = {kFrameStart, 0x04, 0x7B, LowByte(w)};
    memcpy(expectedDataModul, upper ? upperAnswer : lower, kDataModulWriteAnswerLength);
    expectedDataModul[4] = 0;
    writeDataModulIX = 0;
    BeginStep(theDataModulWord, 1);
}

void AimDataModulRead(unsigned char* at)
{
    FamilyGuard guard(theMutexDataModul);
    pDataModulRead = at;
    readDataModulIX = 0;
    BeginStep(theDataModulWord, kWordReadAnswerLength);
}

// The bank's word number: byte addresses from 512 on are the upper bank.
bool InUpperBank(uint64_t a) { return a >= kDataModulUpperBank; }
uint32_t BankWord(uint64_t a) { return (uint32_t)((InUpperBank(a) ? a - kDataModulUpperBank : a) / 2); }

// No second send: a time-out ends the write, once its answer, owed now,
// has come or been forgotten.
bool WriteDataModulWord(uint8_t device, uint64_t a, const unsigned char* d)
{
    const bool upper = InUpperBank(a);
    const uint32_t w = BankWord(a);
    const unsigned wait = gEepromTiming.dataModulWriteWaitMs;
    ExpectDataModulWriteAnswer(upper, w);
    char text[kMacroTextSize];
    snprintf(text, sizeof text, upper ? kDataModulWriteUpperText : kDataModulWriteLowerText,
             LowByte(w), d[0], d[1]);
    NoteWordSent(kDataModul, theDataModulWord);
    NoteWordSendResult(kDataModul, theDataModulWord, SendText(device, text));
    if (AwaitWordAnswer(kDataModul, theDataModulWord, wait, DataModulWriteAnswered))
        return true;
    TraceText(kLineDataModulWriteTimeout);
    AwaitOwedWordAnswers(kDataModul, theDataModulWord, wait);
    return false;
}

// A time-out sends the word again; the fourth of one word ends the read,
// and so does a fourth whose count of answers was off (as for TRS).
bool ReadDataModulWord(uint8_t device, uint64_t a, unsigned char* to)
{
    char text[kMacroTextSize];
    snprintf(text, sizeof text, InUpperBank(a) ? kDataModulReadUpperText : kDataModulReadLowerText,
             LowByte(BankWord(a)));
    const unsigned wait = gEepromTiming.dataModulReadWaitMs;
    unsigned timeouts = 0;
    for (;;) {
        AimDataModulRead(to);
        bool answered = false;
        while (!answered) {
            NoteWordSent(kDataModul, theDataModulWord);
            NoteWordSendResult(kDataModul, theDataModulWord, SendText(device, text));
            answered = AwaitWordAnswer(kDataModul, theDataModulWord, wait, DataModulReadAnswered);
            if (!answered && ++timeouts == kDataModulReadTimeoutsPerWord)
                break;
        }
        if (!answered)
            ParkDataModulRead();
        const bool stands = AwaitOwedWordAnswers(kDataModul, theDataModulWord, wait);
        if (answered && stands)
            return true;
        if (answered && ++timeouts < kDataModulReadTimeoutsPerWord)
            continue;
        TraceText(kLineDataModulReadTimeout);
        return false;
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

// Two matches: the first seven bytes after the latest send (nTRSIX, nn,
// actual), and each whole answer counted from the word's first send; either
// one equal to expectedTRS acknowledges the word. The first takes the
// answer to a send after one cut short, the second one that came late or
// slowly, behind the earlier send's answer.
void _PointerDataCallbackWriteTRS(unsigned long, _PointerData* record)
{
    FamilyGuard guard(theMutexTRS);
    const unsigned char b = record->_pd.rawByte;
    const uint64_t at = StepUnit(theTrsWord, MonotonicNowUs()) % kTrsWriteAnswerLength;
    if (at == 0)
        theTrsAnswerMatching = true;
    theTrsAnswerMatching = theTrsAnswerMatching && b == expectedTRS[at];
    if (theTrsAnswerMatching && at + 1 == kTrsWriteAnswerLength)
        theTrsAcknowledged = true;
    if (nn < kTrsWriteAnswerLength) {
        actual[nn++] = b;
        if (b == expectedTRS[nTRSIX] && ++nTRSIX == kTrsWriteAnswerLength)
            theTrsAcknowledged = true;
    }
    SignalWordAnswers(theConditionTRS, theTrsWord, theTrsAcknowledged);
}

// The word's data are the fifth and sixth bytes counted from its first
// send; later bytes belong to the answers owed and are only counted.
// readTRSIX follows the first answer, and stays parked between operations.
void _PointerDataCallbackReadTRS(unsigned long, _PointerData* record)
{
    TracePoint(kTraceReadCallbackByte);
    FamilyGuard guard(theMutexTRS);
    const uint64_t at = StepUnit(theTrsWord, MonotonicNowUs());
    if (pTRSRead != nullptr && at == 4) {
        TracePoint(kTraceReadCallbackFirst);
        pTRSRead[0] = record->_pd.rawByte;
    } else if (pTRSRead != nullptr && at == 5) {
        TracePoint(kTraceReadCallbackSecond);
        pTRSRead[1] = record->_pd.rawByte;
    }
    if (readTRSIX < kWordReadAnswerLength)
        readTRSIX = (uint32_t)std::min<uint64_t>(at + 1, kWordReadAnswerLength);
    const bool complete = at + 1 == kWordReadAnswerLength;
    if (complete && pTRSRead != nullptr)
        TracePoint(kTraceReadCallbackComplete);
    SignalWordAnswers(theConditionTRS, theTrsWord, complete);
}

void _PointerDataCallbackWriteDataModul(unsigned long, _PointerData* record)
{
    FamilyGuard guard(theMutexDataModul);
    if (writeDataModulIX >= kDataModulWriteAnswerLength)
        return;
    if (record->_pd.rawByte == expectedDataModul[writeDataModulIX] &&
        ++writeDataModulIX == kDataModulWriteAnswerLength) {
        StepUnit(theDataModulWord, MonotonicNowUs());
        theConditionDataModul.signal();
    }
}

void _PointerDataCallbackReadDataModul(unsigned long, _PointerData* record)
{
    FamilyGuard guard(theMutexDataModul);
    const uint64_t at = StepUnit(theDataModulWord, MonotonicNowUs());
    if (pDataModulRead != nullptr && at == 4)
        pDataModulRead[0] = record->_pd.rawByte;
    else if (pDataModulRead != nullptr && at == 5)
        pDataModulRead[1] = record->_pd.rawByte;
    if (readDataModulIX < kWordReadAnswerLength)
        readDataModulIX = (uint32_t)std::min<uint64_t>(at + 1, kWordReadAnswerLength);
    SignalWordAnswers(theConditionDataModul, theDataModulWord, at + 1 == kWordReadAnswerLength);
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
