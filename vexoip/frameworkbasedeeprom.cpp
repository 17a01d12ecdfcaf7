// Controller EEPROM transport: the capture of controller bytes, the waits for
// them, USB report transfers, the CRC and the exchange lock that every
// protocol shares (frameworkbasedeeprom.h).
#include "frameworkbasedeeprom.h"

#include "Hxapi.h"
#include "Hxapi_internal.h"
#include "IOCtl.h"
#include "ReadData.h"
#include "settings2.h"

#include <ace/Guard_T.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

// ==== Exchange lock, timing and texts =======================================

ACE_Recursive_Thread_Mutex theEepromExchangeMutex;
// How often this thread holds the exchange lock through EepromExchange.
static thread_local int theExchangeDepth = 0;
static void ExchangeLetGo();

bool EepromCallRefused()
{
    // With the API lock held, taking the exchange lock would reverse the
    // lock order against an exchange that waits for the API lock.
    return InsideDataCallback() || HxApiLockDepth() > 0;
}

EepromExchange::EepromExchange() : refused_(EepromCallRefused())
{
    if (refused_)
        return;
    theEepromExchangeMutex.acquire();
    ++theExchangeDepth;
}

EepromExchange::~EepromExchange()
{
    if (refused_)
        return;
    const bool last = --theExchangeDepth == 0;
    theEepromExchangeMutex.release();
    if (last)
        ExchangeLetGo();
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
// off again as a disabled device). So a switch the link refused is kept and
// sent once the link is back, by the sender: one thread that lives with the
// open link. An open starts it when switches are kept, so does the first
// switch kept while the link is open; the close tells it to stop and waits
// for it, and so does HxApiTerminate. Kept switches outlive a close: the next
// open sends them.
//
// A close may hold the API lock (an apply opens and closes the link itself)
// or the exchange lock (a calibration save applies inside its exchange) while
// it waits for the sender, so the sender never waits for either: it only
// tries them, and when one is busy it sleeps until its holder lets go (the
// exchange's end, the API lock's last release) or the close stops it. Nor
// does it send while a reply is owed, when every request would hold back for
// the owed-reply wait with the API lock held and every caller behind it: it
// waits for the reply or for the time it is forgotten. Holding both locks,
// it is the only one that can change the kept switches: keeping and dropping
// them happens inside exchanges, and superseding them inside public calls.
//
// A switch is tried again only when something changed that can let it
// through: the link came back, the owed reply came or was forgotten, the
// settings changed (for a device that did not validate: a pending empty
// "Controller Type" is temporary), or a lock found busy was let go; a try
// that found nothing changed for it is not made. A caller's own switch of the
// same kind for the device supersedes a kept one; an exchange that begins
// drops those its own clean-up will make again.

namespace {

struct KeptSwitch {
    unsigned char device;
    CleanUpSwitch what;
    // The device did not validate when the settings had changed this often:
    // not tried again before they change.
    bool waitsForSettings;
    unsigned settingsSeen;
};

std::thread StartThread(void (*run)()) { return std::thread(run); }

// Built on first use and never destroyed: whatever runs at exit still finds
// it, and a sender thread never meets a joinable thread object's destructor.
struct KeptSwitchState {
    // Innermost: never held across a library call or another lock.
    std::mutex mutex;
    std::condition_variable wakeUp;
    std::deque<KeptSwitch> kept;   // in clean-up order, per device
    std::thread sender;
    bool senderMayRun = false;     // from an open to the next close
    bool busy = false;             // the sender is in a round
    unsigned events = 0;           // things that may let a switch through
    unsigned tries = 0;            // switches tried
    std::thread (*startThread)(void (*)()) = StartThread;
    // What the sender sleeps on besides what always wakes it (a connection,
    // an owed reply paid, a switch kept, the close). Set before it tries the
    // lock, read after a full fence by whoever lets it go.
    std::atomic<bool> wantsTheExchange{false};
    std::atomic<bool> wantsTheApiLock{false};
    std::atomic<bool> watchesSettings{false};
    std::atomic<unsigned> settingsSeen{0};
};

KeptSwitchState& Kept()
{
    static KeptSwitchState* state = new KeptSwitchState;
    return *state;
}

typedef std::lock_guard<std::mutex> KeptGuard;

void WakeTheSender()
{
    KeptSwitchState& k = Kept();
    {
        KeptGuard guard(k.mutex);
        ++k.events;
    }
    k.wakeUp.notify_all();
}

SwitchOutcome SendSwitch(const KeptSwitch& s)
{
    return s.what == CleanUpSwitch::PointerOutputOn ? SwitchPointerOutput(s.device, 1, SwitchBy::CleanUp)
                                                    : SwitchRawDataMode(s.device, 0, SwitchBy::CleanUp);
}

size_t KeptCount()
{
    KeptSwitchState& k = Kept();
    KeptGuard guard(k.mutex);
    return k.kept.size();
}

bool SettingsUnchangedFor(const KeptSwitch& s)
{
    return s.waitsForSettings && SettingsChangeCount() == s.settingsSeen;
}

// After a round: the oldest settings count a kept switch waits beyond, so
// that the API lock's release wakes the sender once they change.
void WatchSettings()
{
    KeptSwitchState& k = Kept();
    KeptGuard guard(k.mutex);
    bool any = false;
    unsigned oldest = 0;
    for (const KeptSwitch& s : k.kept)
        if (s.waitsForSettings && (!any || (int)(s.settingsSeen - oldest) < 0)) {
            oldest = s.settingsSeen;
            any = true;
        }
    k.settingsSeen = oldest;
    k.watchesSettings = any;
}

// One pass over the kept switches, holding the exchange lock and the API
// lock. A switch whose device did not validate is passed over (with the
// rest of that device's, to keep their order) until the settings change;
// the first the link refuses ends the pass. Returns when to look again (0:
// at the next event).
long long SendUnderTheLocks()
{
    KeptSwitchState& k = Kept();
    if (!CIOCtl::IsDriverOpen())
        return 0;
    if (long long forgottenAtUs = CIOCtl::OwedReplyForgottenAtUs())
        return forgottenAtUs;
    std::set<unsigned char> passedOver;
    for (size_t i = 0;;) {
        KeptSwitch s;
        {
            KeptGuard guard(k.mutex);
            if (i >= k.kept.size())
                break;
            s = k.kept[i];
            if (passedOver.count(s.device) || SettingsUnchangedFor(s)) {
                passedOver.insert(s.device);
                ++i;
                continue;
            }
            ++k.tries;
        }
        const SwitchOutcome outcome = SendSwitch(s);
        if (outcome == SwitchOutcome::NotSent || outcome == SwitchOutcome::NoReply) {
            // The link: its return wakes the sender, or the owed reply's
            // payment; its forget time is the deadline.
            return CIOCtl::OwedReplyForgottenAtUs();
        }
        // Counted after the try: with the API lock held, only the try's own
        // reading of the settings could have changed them meanwhile.
        const unsigned seen = SettingsChangeCount();
        KeptGuard guard(k.mutex);
        if (outcome == SwitchOutcome::DeviceNotValid) {
            k.kept[i].waitsForSettings = true;
            k.kept[i].settingsSeen = seen;
            passedOver.insert(s.device);
            ++i;
        } else {
            k.kept.erase(k.kept.begin() + (long)i);
        }
    }
    return 0;
}

// One round of the sender. Returns when to look again (0: at the next event).
long long SendWhatCanGo()
{
    KeptSwitchState& k = Kept();
    k.wantsTheExchange = false;
    k.wantsTheApiLock = false;
    k.watchesSettings = false;
    if (KeptCount() == 0 || !CIOCtl::IsDriverOpen())
        return 0;
    if (long long forgottenAtUs = CIOCtl::OwedReplyForgottenAtUs())
        return forgottenAtUs;
    k.wantsTheExchange = true;
    if (theEepromExchangeMutex.tryacquire() != 0)
        return 0;
    k.wantsTheExchange = false;
    long long again = 0;
    {
        k.wantsTheApiLock = true;
        ApiLockIfFree api;
        if (api.Held()) {
            k.wantsTheApiLock = false;
            again = SendUnderTheLocks();
        }
    }
    theEepromExchangeMutex.release();
    WatchSettings();
    return again;
}

// The sender's thread: rounds until the close, each after something that
// may let a switch through.
void SendKeptSwitches()
{
    KeptSwitchState& k = Kept();
    std::unique_lock<std::mutex> lock(k.mutex);
    while (k.senderMayRun) {
        const unsigned events = k.events;
        k.busy = true;
        lock.unlock();
        const long long lookAgainAtUs = SendWhatCanGo();
        lock.lock();
        k.busy = false;
        auto woken = [&] { return !k.senderMayRun || k.events != events; };
        if (lookAgainAtUs == 0) {
            k.wakeUp.wait(lock, woken);
        } else {
            const auto at = std::chrono::steady_clock::time_point(std::chrono::microseconds(lookAgainAtUs));
            k.wakeUp.wait_until(lock, at, woken);
        }
    }
}

// At most one sender, only while the link is open and only once something is
// kept. A thread that cannot be started leaves everything as it was: the
// next switch kept, connection or open tries again. Called on the reactor
// thread too, where nothing may be thrown.
void StartSender() noexcept
{
    KeptSwitchState& k = Kept();
    KeptGuard guard(k.mutex);
    if (!k.senderMayRun || k.sender.joinable() || k.kept.empty())
        return;
    try {
        k.sender = k.startThread(SendKeptSwitches);
    } catch (const std::exception&) {
    }
}

void OnOpening()
{
    {
        KeptSwitchState& k = Kept();
        KeptGuard guard(k.mutex);
        k.senderMayRun = true;
    }
    StartSender();
}

void OnConnected()
{
    StartSender();
    WakeTheSender();
}

// Tells the sender to stop and waits for it. It never waits for a lock
// whose holder may be here, so the wait is at most its request in flight.
void OnClosing()
{
    KeptSwitchState& k = Kept();
    std::thread sender;
    {
        KeptGuard guard(k.mutex);
        k.senderMayRun = false;
        sender = std::move(k.sender);
    }
    k.wakeUp.notify_all();
    if (sender.joinable())
        sender.join();
}

// The API lock's last release on any thread (after a full fence).
void OnApiLockReleased()
{
    KeptSwitchState& k = Kept();
    if (k.wantsTheApiLock || (k.watchesSettings && SettingsChangeCount() != k.settingsSeen))
        WakeTheSender();
}

const LinkHooks kSenderHooks = {OnOpening, OnConnected, WakeTheSender, OnClosing};

// Before main: a hook is only a pointer stored.
[[maybe_unused]] const bool theHooksSet =
    (SetLinkHooks(&kSenderHooks), SetTrackedSectionReleasedHook(OnApiLockReleased), true);

bool HasKeptSwitch(unsigned char device)
{
    KeptSwitchState& k = Kept();
    KeptGuard guard(k.mutex);
    return std::any_of(k.kept.begin(), k.kept.end(),
                       [device](const KeptSwitch& s) { return s.device == device; });
}

// Kept behind the device's others; one kept before of the same kind goes,
// its place taken by this later one.
void KeepSwitch(const KeptSwitch& s)
{
    {
        KeptSwitchState& k = Kept();
        KeptGuard guard(k.mutex);
        k.kept.erase(std::remove_if(k.kept.begin(), k.kept.end(),
                                    [&](const KeptSwitch& o) { return o.device == s.device && o.what == s.what; }),
                     k.kept.end());
        k.kept.push_back(s);
    }
    StartSender();
    WakeTheSender();
}

// Behind a kept switch of the same device it is kept too, so that the
// switches reach the daemon in clean-up order. One the daemon refused is not
// kept: it would refuse it again.
void CleanUp(unsigned char device, CleanUpSwitch what)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return;
    KeptSwitch s = {device, what, false, 0};
    if (!HasKeptSwitch(device)) {
        const unsigned seen = SettingsChangeCount();
        switch (SendSwitch(s)) {
        case SwitchOutcome::Done:
        case SwitchOutcome::Refused:
            return;
        case SwitchOutcome::DeviceNotValid:
            s.waitsForSettings = true;
            s.settingsSeen = seen;
            break;
        default:
            break;
        }
    }
    KeepSwitch(s);
}

void DropKeptSwitches(const std::function<bool(const KeptSwitch&)>& dropped)
{
    KeptSwitchState& k = Kept();
    KeptGuard guard(k.mutex);
    k.kept.erase(std::remove_if(k.kept.begin(), k.kept.end(), dropped), k.kept.end());
}

}  // namespace

// An exchange's outermost hold ends: the sender may be waiting for it.
static void ExchangeLetGo()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (Kept().wantsTheExchange)
        WakeTheSender();
}

void ExchangeBegins(unsigned char device, bool pointerOutput, bool rawDataMode)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return;
    DropKeptSwitches([=](const KeptSwitch& s) {
        return s.device == device && (s.what == CleanUpSwitch::PointerOutputOn ? pointerOutput : rawDataMode);
    });
}

void SupersedeKeptSwitches(CleanUpSwitch what, int device)
{
    DropKeptSwitches([=](const KeptSwitch& s) {
        return s.what == what && (device == kEveryDevice || s.device == (unsigned char)device);
    });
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

size_t KeptSwitchCountForTest() { return KeptCount(); }

bool KeptSwitchSenderBusyForTest()
{
    KeptSwitchState& k = Kept();
    KeptGuard guard(k.mutex);
    return k.busy;
}

bool KeptSwitchSenderAliveForTest()
{
    KeptSwitchState& k = Kept();
    KeptGuard guard(k.mutex);
    return k.sender.joinable();
}

unsigned KeptSwitchTriesForTest()
{
    KeptSwitchState& k = Kept();
    KeptGuard guard(k.mutex);
    return k.tries;
}

void SetSenderThreadStarterForTest(std::thread (*start)(void (*run)()))
{
    KeptSwitchState& k = Kept();
    KeptGuard guard(k.mutex);
    k.startThread = start ? start : StartThread;
}

void ForgetKeptSwitchesForTest()
{
    // Not while the sender is in its pass: it holds the exchange lock there.
    EepromExchange exchange;
    DropKeptSwitches([](const KeptSwitch&) { return true; });
}

// ==== Listening =============================================================

bool Listen(unsigned char device, bool capture)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return false;
    if (!HxApiMousePortInterfaceEnableEx(device, 0)) {
        SetLastErrorText(kTextMousePortRefused);
        return false;
    }
    // Only now is it known what its EndListen will switch back: a Listen
    // that failed leaves the capture flag, and so the raw-data mode switch,
    // of the one before.
    ExchangeBegins(device, true, capture);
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
