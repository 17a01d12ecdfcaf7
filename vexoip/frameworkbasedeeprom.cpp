// Controller EEPROM transport: the capture of controller bytes, the waits for
// them, USB report transfers, the CRC and the exchange lock that every
// protocol shares (frameworkbasedeeprom.h).
#include "frameworkbasedeeprom.h"

#include "Hxapi.h"
#include "Hxapi_internal.h"
#include "IOCtl.h"
#include "ReadData.h"

#include <ace/Guard_T.h>

#include <string.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

// ==== Exchange lock, timing and texts =======================================

ACE_Recursive_Thread_Mutex theEepromExchangeMutex;

bool EepromCallRefused()
{
    // With the API lock held, taking the exchange lock would reverse the
    // lock order against an exchange that waits for the API lock.
    return InsideDataCallback() || HxApiLockDepth() > 0;
}

EepromExchange::EepromExchange() : refused_(EepromCallRefused())
{
    if (!refused_)
        theEepromExchangeMutex.acquire();
}

EepromExchange::~EepromExchange()
{
    if (!refused_)
        theEepromExchangeMutex.release();
}

EepromTiming EepromTimingDefaults() { return EepromTiming(); }

EepromTiming gEepromTiming;

const char kTextMousePortRefused[] = "HxApiMousePortInterfaceEnableEx returned false";
const char kTextTimedOut[] = "Timed out waiting for response";
const char kTextIncorrectResponse[] = "Incorrect response";
const char kTextSendMacroSyncFailed[] = "HxApiSendMacroSynchronous returned false";
const char kTextSendCommandSerial[] =
    "SendCommand returns false (probably failed to get expected response)";
const char kTextSendMacroFailed[] = "HxApiSendMacro returned false";
const char kTextLengthOutOfRange[] = "Length out of range";
const char kTextZxyStartAddress[] = "ZXY does not support start address != 0";

// ==== Capture state =========================================================
//
// Built in this order before main, destroyed in reverse at exit. The capture
// lock comes first so that it outlives everything it guards.

ACE_Thread_Mutex theCaptureMutex;
MonotonicEvent ackevent(1 /* manual reset */, 0 /* not signalled */);
HxCArray<unsigned char, unsigned char> gResponse;
ACE_Recursive_Thread_Mutex zxy100Mutex;
static MonotonicConditionAttributes theMonotonicConditionAttributes;
ACE_Condition<ACE_Recursive_Thread_Mutex> zxy100Condition(zxy100Mutex,
                                                          theMonotonicConditionAttributes);
bool gListening = false;
bool gListeningToStream = false;
unsigned char receiveBuff[kReceiveBuffSize];
uint32_t receiveIndex = 0;

typedef ACE_Guard<ACE_Thread_Mutex> CaptureGuard;

size_t CapturedLength()
{
    CaptureGuard guard(theCaptureMutex);
    return (size_t)gResponse.m_Size;
}

std::vector<unsigned char> CapturedResponse()
{
    CaptureGuard guard(theCaptureMutex);
    return std::vector<unsigned char>(gResponse.m_Data, gResponse.m_Data + gResponse.m_Size);
}

bool CopyCaptured(size_t offset, size_t count, void* to)
{
    CaptureGuard guard(theCaptureMutex);
    const size_t size = (size_t)gResponse.m_Size;
    if (offset > size || count > size - offset)
        return false;
    if (count > 0)
        memcpy(to, gResponse.m_Data + offset, count);
    return true;
}

static void EmptyCapture()
{
    CaptureGuard guard(theCaptureMutex);
    gResponse.SetSize(0);
}

uint32_t ReceivedCount()
{
    CaptureGuard guard(theCaptureMutex);
    return receiveIndex;
}

void CopyReceived(size_t offset, size_t count, void* to)
{
    CaptureGuard guard(theCaptureMutex);
    if (offset >= kReceiveBuffSize || count == 0)
        return;
    memcpy(to, receiveBuff + offset, std::min(count, kReceiveBuffSize - offset));
}

// The Zytronic USB read's replies: under theCaptureMutex, in step with
// receiveIndex (both begin again where a capture does).
static StepAnswers theZytronicUsbReplies;

void BeginZytronicUsbCapture(uint32_t replyLength)
{
    CaptureGuard guard(theCaptureMutex);
    BeginStep(theZytronicUsbReplies, replyLength);
    receiveIndex = 0;
}

void ZytronicUsbRequestSent()
{
    CaptureGuard guard(theCaptureMutex);
    StepSent(theZytronicUsbReplies, MonotonicNowUs());
}

void ZytronicUsbRequestWithdrawn()
{
    CaptureGuard guard(theCaptureMutex);
    StepSendWithdrawn(theZytronicUsbReplies);
}

void CutShortZytronicUsbReply()
{
    CaptureGuard guard(theCaptureMutex);
    CutShortAnswer(theZytronicUsbReplies);
    receiveIndex = 0;
}

// Each verdict is taken under the capture lock, and ackevent cleared there:
// a byte counted after it signals the wait (the callback signals once the
// reply is complete, and for every byte from then on).
template <typename Verdict, typename Until>
static void AwaitZytronicUsb(Verdict over, Until untilUs)
{
    for (;;) {
        long long now = 0, until = 0;
        {
            CaptureGuard guard(theCaptureMutex);
            now = MonotonicNowUs();
            if (over(now))
                return;
            until = untilUs(now);
            ackevent.reset();
        }
        MonotonicTime deadline = MonotonicDeadline(until - now);
        ackevent.wait(&deadline, 1);
    }
}

AnswerWait AwaitZytronicUsbReply(const AnswerWaits& waits)
{
    AnswerWait result = AnswerWait::TimedOut;
    EepromExchange exchange;
    if (exchange.Refused())
        return result;
    AwaitZytronicUsb(
        [&](long long now) {
            result = AwaitAnswer(theZytronicUsbReplies, now, waits, false);
            return result != AnswerWait::Waiting;
        },
        [&](long long now) { return AwaitAnswerUntilUs(theZytronicUsbReplies, now, waits, false); });
    return result;
}

bool AwaitZytronicUsbOwedReplies(const AnswerWaits& waits)
{
    OwedWait owed;
    EepromExchange exchange;
    if (exchange.Refused())
        return false;
    AwaitZytronicUsb(
        [&](long long now) {
            owed = AwaitOwedAnswers(theZytronicUsbReplies, now, waits, false);
            return owed.over;
        },
        [&](long long now) { return AwaitOwedAnswersUntilUs(theZytronicUsbReplies, now, waits, false); });
    return owed.answerStands;
}

// ==== Capture callbacks (reactor thread) ====================================

void _RawDataBytesCallbackStandard(unsigned long, _PointerData* record)
{
    {
        CaptureGuard guard(theCaptureMutex);
        gResponse.Append(record->_pd.rawByte);
    }
    ackevent.signal();
}

// The context is the count that completes the reply. Signalling on every
// byte from there on (not only on reaching it) keeps a reader that cleared
// the event in between from waiting for a byte that already came. Every
// byte is counted among the read's replies, stored or not: the last of
// the replies owed signals too.
void _RawDataBytesCallbackZytronic(unsigned long context, _PointerData* record)
{
    bool wake = false;
    {
        CaptureGuard guard(theCaptureMutex);
        StepUnit(theZytronicUsbReplies, MonotonicNowUs());
        wake = OwedUnits(theZytronicUsbReplies) == 0 && theZytronicUsbReplies.sends > 0;
        if (receiveIndex < kReceiveBuffSize) {
            receiveBuff[receiveIndex++] = record->_pd.rawByte;
            wake = wake || receiveIndex >= context;
        }
    }
    if (wake)
        ackevent.signal();
}

// ==== Waits =================================================================

MonotonicTime EepromWaitDeadline(unsigned int milliseconds)
{
    return MonotonicDeadline((long long)milliseconds * 1000);
}

bool WaitForAckEvent(unsigned int milliseconds)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return false;
    MonotonicTime deadline = EepromWaitDeadline(milliseconds);
    return ackevent.wait(&deadline, 1) == 0;
}

bool MayHaveReachedController(int result) { return result != 0 || CIOCtl::IsDriverOpen(); }

void AwaitOwedCapture(size_t count, long long sentUs, unsigned waitMs)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return;
    StepAnswers step;
    BeginStep(step, (uint32_t)std::min<size_t>(count, UINT32_MAX));
    StepSent(step, sentUs);
    const AnswerWaits waits = StepWaits(waitMs);
    for (;;) {
        // Cleared before the count is read: a byte after it signals.
        ackevent.reset();
        step.received = CapturedLength();
        const long long now = MonotonicNowUs();
        if (AwaitOwedAnswers(step, now, waits, false).over)
            return;
        MonotonicTime deadline = MonotonicDeadline(AwaitOwedAnswersUntilUs(step, now, waits, false) - now);
        ackevent.wait(&deadline, 1);
    }
}

bool AwaitCapturedQuietly(unsigned int count, unsigned int milliseconds)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return false;
    for (;;) {
        if (!WaitForAckEvent(milliseconds))
            return false;
        // Cleared before the count is read: a byte that comes in between
        // signals the next wait.
        ackevent.reset();
        if (CapturedLength() >= count)
            return true;
    }
}

bool WaitForNBytes(unsigned int count, unsigned int milliseconds)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return false;
    if (AwaitCapturedQuietly(count, milliseconds))
        return true;
    SetLastErrorText(kTextTimedOut);
    return false;
}

bool WaitForExpected(const unsigned char* expected, unsigned int length, unsigned int milliseconds)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return false;
    if (!WaitForNBytes(length, milliseconds))
        return false;
    std::vector<unsigned char> got = CapturedResponse();
    if (got.size() > length || (length > 0 && memcmp(got.data(), expected, length) != 0)) {
        SetLastErrorText(kTextIncorrectResponse);
        return false;
    }
    return true;
}

// ==== Clean-up switches the link refused =====================================
//
// An exchange ends by switching the device's pointer output back on and raw-
// data mode off. While the link is down those switches fail, and the device
// would be left without pointer output (and, after the reconnection, switched
// off again as a disabled device). So a refused switch is kept and sent once
// the link is back, by a short-lived sender thread: the reactor thread, which
// learns of the connection, cannot wait for replies. The sender takes the
// exchange lock first, so it never runs inside an exchange, and an exchange
// that begins with the device first drops the kept switches its own clean-up
// makes again.

namespace {

enum class CleanUpSwitch { PointerOutputOn, RawDataModeOff };

struct KeptSwitch {
    unsigned char device;
    CleanUpSwitch what;
};

// Innermost: never held across a library call.
std::mutex theKeptSwitchesMutex;
std::deque<KeptSwitch> theKeptSwitches;   // in clean-up order
bool theSenderRunning = false;
// Connections made since the hook was first set: a switch that failed while
// this changed failed with the link, whatever the link says now.
std::atomic<unsigned> theConnections{0};

void StartSender();

void OnConnected()
{
    ++theConnections;
    StartSender();
}

enum class SwitchOutcome { Done, RefusedByTheDaemon, RefusedByTheLink };

SwitchOutcome SendSwitch(const KeptSwitch& s)
{
    gConnectedHook.store(OnConnected);
    const unsigned connection = theConnections.load();
    const bool open = CIOCtl::IsDriverOpen();
    const bool done = s.what == CleanUpSwitch::PointerOutputOn ? HxApiMousePortInterfaceEnableEx(s.device, 1) == 1
                                                               : HxApiRawDataMode(s.device, 0) == 1;
    if (done)
        return SwitchOutcome::Done;
    // Held back for a reply owed to a request given up (one the link lost,
    // whose reply never comes): the daemon never saw the switch.
    if (CIOCtl::LastRequestHeldBack())
        return SwitchOutcome::RefusedByTheLink;
    if (open && CIOCtl::IsDriverOpen() && theConnections.load() == connection)
        return SwitchOutcome::RefusedByTheDaemon;
    return SwitchOutcome::RefusedByTheLink;
}

bool HasKeptSwitch(unsigned char device)
{
    std::lock_guard<std::mutex> guard(theKeptSwitchesMutex);
    return std::any_of(theKeptSwitches.begin(), theKeptSwitches.end(),
                       [device](const KeptSwitch& s) { return s.device == device; });
}

// Sends the kept switches in order until none is left or the link refuses
// one (kept again, in front).
void SendWhileTheLinkHolds()
{
    EepromExchange exchange;
    for (;;) {
        KeptSwitch s;
        {
            std::lock_guard<std::mutex> guard(theKeptSwitchesMutex);
            if (theKeptSwitches.empty())
                return;
            s = theKeptSwitches.front();
            theKeptSwitches.pop_front();
        }
        if (SendSwitch(s) != SwitchOutcome::RefusedByTheLink)
            continue;
        std::lock_guard<std::mutex> guard(theKeptSwitchesMutex);
        theKeptSwitches.push_front(s);
        return;
    }
}

// The sender's thread. It ends only once the exchange lock is released, so
// that whoever sees it ended sees the lock free.
void SendKeptSwitches()
{
    for (;;) {
        SendWhileTheLinkHolds();
        std::lock_guard<std::mutex> guard(theKeptSwitchesMutex);
        // Link back already, its connection hook past: at once; else at the
        // next connection. A switch held back for an owed reply is tried
        // again at once too: each try holds until the reply comes or is
        // forgotten, which paces the tries and ends them.
        if (theKeptSwitches.empty() || !CIOCtl::IsDriverOpen()) {
            theSenderRunning = false;
            return;
        }
    }
}

// At most one sender at a time; none while nothing is kept.
void StartSender()
{
    std::lock_guard<std::mutex> guard(theKeptSwitchesMutex);
    if (theSenderRunning || theKeptSwitches.empty())
        return;
    theSenderRunning = true;
    std::thread(SendKeptSwitches).detach();
}

void KeepSwitch(const KeptSwitch& s)
{
    {
        std::lock_guard<std::mutex> guard(theKeptSwitchesMutex);
        theKeptSwitches.push_back(s);
    }
    // The link may have come back since the switch failed.
    if (CIOCtl::IsDriverOpen())
        StartSender();
}

// Behind a kept switch of the same device it is kept too, so that the
// switches reach the daemon in clean-up order.
void CleanUp(unsigned char device, CleanUpSwitch what)
{
    const KeptSwitch s = {device, what};
    if (!HasKeptSwitch(device) && SendSwitch(s) != SwitchOutcome::RefusedByTheLink)
        return;
    KeepSwitch(s);
}

}  // namespace

void ExchangeBegins(unsigned char device, bool pointerOutput, bool rawDataMode)
{
    auto redone = [=](const KeptSwitch& s) {
        return s.device == device && (s.what == CleanUpSwitch::PointerOutputOn ? pointerOutput : rawDataMode);
    };
    std::lock_guard<std::mutex> guard(theKeptSwitchesMutex);
    theKeptSwitches.erase(std::remove_if(theKeptSwitches.begin(), theKeptSwitches.end(), redone),
                          theKeptSwitches.end());
}

void PointerOutputBackOn(unsigned char device)
{
    // Its operation is over, whatever the link does: not a disabled device.
    // Taken out first, so that a reconnection while the switch travels does
    // not switch the device off again behind it.
    DisabledDevicesChange(device, false);
    CleanUp(device, CleanUpSwitch::PointerOutputOn);
}

void RawDataModeOff(unsigned char device) { CleanUp(device, CleanUpSwitch::RawDataModeOff); }

size_t KeptSwitchCountForTest()
{
    std::lock_guard<std::mutex> guard(theKeptSwitchesMutex);
    return theKeptSwitches.size();
}

bool KeptSwitchSenderRunningForTest()
{
    std::lock_guard<std::mutex> guard(theKeptSwitchesMutex);
    return theSenderRunning;
}

void ForgetKeptSwitchesForTest()
{
    // A sender still running may keep its switch again when the link is gone.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(theKeptSwitchesMutex);
            theKeptSwitches.clear();
            if (!theSenderRunning || std::chrono::steady_clock::now() >= end)
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// ==== Listening =============================================================

bool Listen(unsigned char device, bool capture)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return false;
    ExchangeBegins(device, true, capture);
    if (!HxApiMousePortInterfaceEnableEx(device, 0)) {
        SetLastErrorText(kTextMousePortRefused);
        return false;
    }
    gListening = true;
    gListeningToStream = capture;
    EmptyCapture();
    if (capture) {
        HxApiRawDataMode(device, 1);
        HxApiRawDataModeBlockSize(device, 1);
        ackevent.reset();
        HxApiRegisterDataCallback(device, 0, PointerDataRawByte, _RawDataBytesCallbackStandard);
    }
    return true;
}

void EndListen(unsigned char device)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return;
    PointerOutputBackOn(device);
    if (gListeningToStream) {
        RawDataModeOff(device);
        HxApiUnregisterDataCallback(_RawDataBytesCallbackStandard);
    }
    gListening = false;
}

// ==== USB report transfers ==================================================

bool SendCommand(unsigned char device, const char* macro, void* reply, unsigned int replyLength,
                 uint32_t* replied)
{
    if (replied != nullptr)
        *replied = 0;
    EepromExchange exchange;
    if (exchange.Refused())
        return false;
    int portType = 0;
    HxApiGetSettingDWORD(device, "PortType", &portType);
    switch (portType) {
    case 3:
        if (!SendMacroSynchronousCounted(device, macro, reply, replyLength, replied)) {
            SetLastErrorText(kTextSendMacroSyncFailed);
            return false;
        }
        return true;
    case 1:
        SetLastErrorText(kTextSendCommandSerial);
        return false;
    default:
        return true;
    }
}

// ==== CRC ===================================================================

unsigned short GetCRC16(const unsigned char* data, unsigned short length)
{
    unsigned short crc = 0;
    for (unsigned short i = 0; i < length; ++i) {
        crc ^= (unsigned short)(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? (unsigned short)((crc << 1) ^ 0x1021) : (unsigned short)(crc << 1);
    }
    return crc;
}
