// Data callbacks: dispatch by type and device, the masks the daemon is told,
// removal, callbacks that call back into the API, and reconnection.
#include "live_api.h"
#include "vexoip/ReadData.h"
#include <algorithm>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

using live::Daemon;
using live::LastRequestIndex;
using live::MasksSince;
using live::WaitMasks;

// Registers the shared live environment during static initialisation, so it is in place before any
// test runs; gtest takes ownership of the object.
static auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new live::Environment);

namespace {

// One callback invocation as the recording callbacks saw it, kept so a test can check which
// callback got which record with which context.
struct Delivery {
    int callback;           // which of the recording callbacks
    // Kept at full unsigned long width, so a context cut short anywhere on the way shows as a
    // mismatch against kCtxA or kCtxB.
    unsigned long context;
    uint32_t type;
    uint8_t device;
};

// Guards gDeliveries, because records from the daemon are delivered on a thread other than the
// test's.
std::mutex gDeliveryMutex;
std::vector<Delivery> gDeliveries;

// Each N gives a distinct function, so registrations can be told apart by the pointer the API
// stores and by the N written into each Delivery.
template <int N>
void Record(unsigned long context, _PointerData* record)
{
    std::lock_guard<std::mutex> lock(gDeliveryMutex);
    gDeliveries.push_back({N, context, record->type, record->device});
}

// Swapping under the lock returns the log and empties it in one step, so each call yields only the
// deliveries since the previous call; SetUp uses this to discard leftovers.
std::vector<Delivery> TakeDeliveries()
{
    std::lock_guard<std::mutex> lock(gDeliveryMutex);
    std::vector<Delivery> out;
    out.swap(gDeliveries);
    return out;
}

// Zeroes the whole record first, so fields other than type and device carry no stale bytes into
// dispatch.
_PointerData MakeRecord(uint32_t type, uint8_t device)
{
    _PointerData record;
    memset(&record, 0, sizeof record);
    record.type = type;
    record.device = device;
    return record;
}

class DataCallbacks : public ::testing::Test {
protected:
    // Every test starts with an open link, no registrations and an empty delivery log, and the
    // simulated daemon honours the pushed type mask, so it drops records outside that mask.
    void SetUp() override
    {
        ASSERT_TRUE(CIOCtl::IsDriverOpen());
        HxApiUnregisterDataCallback(nullptr);
        TakeDeliveries();
        Daemon().setHonourTypeMask(true);
    }
    // Unregistering with nullptr removes every registration, so no callback outlives the statics
    // of its test.
    void TearDown() override { HxApiUnregisterDataCallback(nullptr); }
};

}  // namespace

// Contexts that need all 64 bits, so a truncated context shows.
constexpr unsigned long kCtxA = 0x1122334455667788UL;
// Cut to 32 bits this becomes 1, which is a different context; the removal test relies on that.
constexpr unsigned long kCtxB = 0x8000000000000001UL;

TEST_F(DataCallbacks, RecordsReachEveryRegistrationWhoseTypeAndDeviceMatch)
{
    // Registrations: {callback, device, context, mask}.
    ASSERT_EQ(HxApiRegisterDataCallback(0, kCtxA, 0x40008201, Record<1>), 1);  // the demo's mask
    // Device 3 only; apart from the record, the context is all the callback receives, so here it
    // identifies the registration.
    ASSERT_EQ(HxApiRegisterDataCallback(3, kCtxB, PointerDataXY, Record<2>), 1);
    ASSERT_EQ(HxApiRegisterDataCallback(0x103, 7, PointerDataRawByte, Record<3>), 1);  // low byte: 3
    // Two bits in one mask: a record of either type reaches this registration.
    ASSERT_EQ(HxApiRegisterDataCallback(0, 9, PointerDataAltXY | PointerDataRawByte, Record<4>), 1);

    // Record<1> and Record<4> are registered on device 0 and take records from every device; types
    // 0x2 and 0x80000000 match no mask, so no callback receives them.
    struct Case {
        uint32_t type;
        uint8_t device;
        std::vector<int> receivers;  // in registration order
    } cases[] = {
        {PointerDataXY, 1, {1}},
        {PointerDataXY, 3, {1, 2}},
        {PointerDataTouchState, 3, {1}},
        {PointerDataGesture, 2, {1}},
        {PointerDataExitRequest, 1, {1}},
        {PointerDataRawByte, 3, {3, 4}},
        {PointerDataRawByte, 2, {4}},
        {PointerDataAltXY, 3, {4}},
        {0x2, 3, {}},
        {0x80000000u, 1, {}},
    };
    // Each record is dispatched synchronously on this thread, so the deliveries taken right after
    // it belong to that record alone.
    for (const Case& c : cases) {
        DoReadPointerData(MakeRecord(c.type, c.device));
        std::vector<int> got;
        for (const Delivery& d : TakeDeliveries()) {
            got.push_back(d.callback);
            EXPECT_EQ(d.type, c.type);
            EXPECT_EQ(d.device, c.device);
            // Maps each callback back to the context its registration passed; the delivery must
            // carry that exact 64-bit value.
            unsigned long expected = d.callback == 1 ? kCtxA : d.callback == 2 ? kCtxB
                                   : d.callback == 3 ? 7UL : 9UL;
            EXPECT_EQ(d.context, expected) << "callback " << d.callback;
        }
        EXPECT_EQ(got, c.receivers) << "type 0x" << std::hex << c.type << " device "
                                    << std::dec << int(c.device);
    }
}

TEST_F(DataCallbacks, RecordsFromTheDaemonArriveOnTheReactorThread)
{
    // Static so the capture-less lambda converts to the plain function pointer the API takes.
    static std::atomic<bool> inside{false};
    static std::atomic<bool> onReactor{false};
    static std::atomic<int> seen{0};
    auto probe = [](unsigned long, _PointerData*) {
        inside = InsideDataCallback();
        onReactor = CIOCtl::OnReactorThread();
        ++seen;
    };
    // Reset, because the statics keep their values across repeated runs in one process.
    seen = 0;
    inside = onReactor = false;
    ASSERT_EQ(HxApiRegisterDataCallback(0, 0, PointerDataTouchState | PointerDataXY, probe), 1);
    // Waits until the masks pushed to the daemon have settled, so the daemon does not drop the
    // records as unwanted.
    ASSERT_TRUE(live::MasksSettled());
    Daemon().sendPointerRecords({vexosim::makeTouchState(1, 0, true), vexosim::makeXY(1, 0, 5, 6),
                                 vexosim::makeGesture(1, 0, 3, 1, 2)},
                                3);
    // Two of the three records match the mask; the gesture record is filtered out, so seen stops
    // at 2.
    ASSERT_TRUE(live::Eventually([] { return seen == 2; }));
    EXPECT_TRUE(inside);
    EXPECT_TRUE(onReactor) << "delivered on another thread";
    // The flag belongs to the callback: the test thread itself is not inside one.
    EXPECT_FALSE(InsideDataCallback());
}

TEST_F(DataCallbacks, TheDaemonIsToldTheUnionOfTheRemainingMasks)
{
    // Each step changes the registrations and names the union the daemon must be told afterwards:
    // 0x1 | 0x8000 = 0x8001, removing A leaves 0x8000, A's two new masks give 0x40000000 | 0x200 |
    // 0x8000 = 0x40008200, and removing all leaves 0.
    struct Step {
        const char* what;
        std::function<void()> act;
        uint32_t mask;
    } steps[] = {
        {"register A", [] { HxApiRegisterDataCallback(0, 1, 0x1, Record<1>); }, 0x1},
        {"register B", [] { HxApiRegisterDataCallback(2, 2, 0x8000, Record<2>); }, 0x8001},
        {"unregister A", [] { HxApiUnregisterDataCallback(Record<1>); }, 0x8000},
        {"register A twice",
         [] {
             // Same callback, two registrations: both stay, and both masks join the union.
             HxApiRegisterDataCallback(0, 3, 0x40000000, Record<1>);
             HxApiRegisterDataCallback(0, 4, 0x200, Record<1>);
         },
         0x40008200},
        {"unregister all", [] { HxApiUnregisterDataCallback(nullptr); }, 0},
    };
    for (const Step& step : steps) {
        // Only pushes made after this index count, so a mask left from an earlier step cannot
        // satisfy the wait.
        uint64_t before = LastRequestIndex();
        step.act();
        ASSERT_TRUE(live::Eventually([&] {
            auto masks = MasksSince(before);
            // The last push since the step must be the new union; pushes made in between are
            // allowed.
            return !masks.empty() && masks.back() == step.mask;
        })) << step.what;
        // The mask the API remembers must agree with the one it sent.
        EXPECT_EQ(ReadDataLastTypes(), step.mask) << step.what;
    }
    EXPECT_FALSE(AnyDataCallbacks());
    EXPECT_EQ(ReadDataCallbackCount(), 0);
}

TEST_F(DataCallbacks, OneCallRemovesEveryRegistrationOfACallbackAndContext)
{
    // Three registrations share Record<1>, two of them with kCtxA; Record<2> with kCtxA is a
    // different callback and must survive the removal.
    ASSERT_EQ(HxApiRegisterDataCallback(0, kCtxA, 0x1, Record<1>), 1);
    ASSERT_EQ(HxApiRegisterDataCallback(0, kCtxA, 0x8, Record<1>), 1);
    ASSERT_EQ(HxApiRegisterDataCallback(0, kCtxB, 0x200, Record<1>), 1);
    ASSERT_EQ(HxApiRegisterDataCallback(0, kCtxA, 0x8000, Record<2>), 1);

    // Lets earlier pushes finish, so MasksSince sees only the push caused by the removal.
    ASSERT_TRUE(live::MasksSettled());
    uint64_t before = LastRequestIndex();
    EXPECT_TRUE(HxApiUnregisterDataCallbackContext(Record<1>, kCtxA));
    ASSERT_TRUE(WaitMasks(before, 1));
    // Left are Record<1> with kCtxB (0x200) and Record<2> (0x8000): 0x200 | 0x8000 = 0x8200.
    EXPECT_EQ(MasksSince(before), std::vector<uint32_t>{0x8200});
    EXPECT_EQ(ReadDataCallbackCount(), 2);

    // A context that differs only in its upper half is another context.
    EXPECT_FALSE(HxApiUnregisterDataCallbackContext(Record<1>, kCtxB & 0xFFFFFFFFUL));
    // Nothing registered under that pair any more: nothing changes, nothing is sent.
    before = LastRequestIndex();
    // before is taken ahead of this call, so the single push checked at the end shows that this
    // call, which removes nothing, sent nothing.
    EXPECT_FALSE(HxApiUnregisterDataCallbackContext(Record<1>, kCtxA));
    EXPECT_EQ(ReadDataCallbackCount(), 2);

    // Only Record<1> with kCtxB has 0x200 in its mask; Record<2> wants 0x8000.
    DoReadPointerData(MakeRecord(0x200, 1));
    auto got = TakeDeliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].context, kCtxB);

    EXPECT_TRUE(HxApiUnregisterDataCallback(nullptr));
    EXPECT_FALSE(AnyDataCallbacks());
    ASSERT_TRUE(WaitMasks(before, 1));
    // Exactly one push, the empty union, since before.
    EXPECT_EQ(MasksSince(before), std::vector<uint32_t>{0});
}

// ---- callbacks that change the registrations during the walk ---------------

namespace {

// What the callback of registration N does at its first call, then never.
std::function<void()> gDuringWalk[5];

// Records the delivery first, then takes its armed action out of the slot and runs it, so the
// action fires only at the first call and later records find an empty slot.
template <int N>
void Actor(unsigned long context, _PointerData* record)
{
    Record<N>(context, record);
    std::function<void()> act;
    act.swap(gDuringWalk[N]);
    if (act)
        act();
}

// The contexts of the deliveries of one record, in order.
std::vector<unsigned long> ContextsOfOneRecord()
{
    // An XY record for device 1 reaches every registration in these cases, since all of them use
    // device 0 and the XY mask.
    DoReadPointerData(MakeRecord(PointerDataXY, 1));
    std::vector<unsigned long> contexts;
    for (const Delivery& d : TakeDeliveries())
        contexts.push_back(d.context);
    return contexts;
}

}  // namespace

// Registrations A, B and C (contexts 1, 2, 3) want XY records; one of them
// changes the list at its first call. Every registration present when a
// record arrives and not removed before its turn gets it exactly once; one
// added during the walk gets records from the next one on.
TEST_F(DataCallbacks, ChangesDuringTheWalkNeitherSkipNorRepeat)
{
    // Contexts double as registration names; A2 is A's new registration, so the second record
    // shows which of A's registrations was delivered.
    constexpr unsigned long A = 1, B = 2, C = 3, D = 4, A2 = 11;
    // first lists the contexts reached by the record during which the actor acts, and second those
    // reached by the next record; for example, when B removes every registration, C is gone before
    // its turn, so the first record reaches only A and B and the second reaches none.
    struct Case {
        const char* what;
        int actor;  // 1 = A, 2 = B
        std::function<void()> act;
        std::vector<unsigned long> first, second;
    } cases[] = {
        {"A removes itself", 1, [] { HxApiUnregisterDataCallback(Actor<1>); }, {A, B, C}, {B, C}},
        {"B removes A, before it", 2, [] { HxApiUnregisterDataCallbackContext(Actor<1>, A); },
         {A, B, C}, {B, C}},
        {"A removes C, after it", 1, [] { HxApiUnregisterDataCallbackContext(Actor<3>, C); },
         {A, B}, {A, B}},
        {"A removes B and C", 1,
         [] {
             HxApiUnregisterDataCallback(Actor<2>);
             HxApiUnregisterDataCallback(Actor<3>);
         },
         {A}, {A}},
        {"A registers again with another mask", 1,
         [] {
             HxApiUnregisterDataCallback(Actor<1>);
             HxApiRegisterDataCallback(0, A2, PointerDataXY | PointerDataTouchState, Actor<1>);
         },
         {A, B, C}, {B, C, A2}},
        {"B registers D", 2, [] { HxApiRegisterDataCallback(0, D, PointerDataXY, Actor<4>); },
         {A, B, C}, {A, B, C, D}},
        {"B removes every registration", 2, [] { HxApiUnregisterDataCallback(nullptr); }, {A, B},
         {}},
    };
    for (Case& c : cases) {
        // Each case starts from the same three registrations, in the order A, B, C, and an empty
        // log.
        HxApiUnregisterDataCallback(nullptr);
        TakeDeliveries();
        ASSERT_EQ(HxApiRegisterDataCallback(0, A, PointerDataXY, Actor<1>), 1);
        ASSERT_EQ(HxApiRegisterDataCallback(0, B, PointerDataXY, Actor<2>), 1);
        ASSERT_EQ(HxApiRegisterDataCallback(0, C, PointerDataXY, Actor<3>), 1);
        // Clears every action, so only the actor of this case does anything.
        for (auto& act : gDuringWalk)
            act = nullptr;
        gDuringWalk[c.actor] = c.act;
        EXPECT_EQ(ContextsOfOneRecord(), c.first) << c.what << ": the record it ran for";
        EXPECT_EQ(ContextsOfOneRecord(), c.second) << c.what << ": the next record";
    }
}

// Device 9 and device 4 are refused, and so is a null callback; device 2 is accepted.
TEST_F(DataCallbacks, RegistrationIsRefusedForAnInvalidDeviceOrWithoutTheLink)
{
    EXPECT_EQ(HxApiRegisterDataCallback(9, 0, 0x1, Record<1>), 0);  // no controller type
    EXPECT_EQ(HxApiRegisterDataCallback(4, 0, 0x1, Record<1>), 0);  // logically deleted
    EXPECT_EQ(HxApiRegisterDataCallback(0, 0, 0x1, nullptr), 0);
    // None of the refused calls added an entry.
    EXPECT_EQ(ReadDataCallbackCount(), 0);
    EXPECT_EQ(HxApiRegisterDataCallback(2, 0, 0x1, Record<1>), 1);
    // Only the low byte names the device, so this is a second registration for device 2.
    EXPECT_EQ(HxApiRegisterDataCallback(0x102, 0, 0x1, Record<1>), 1);
    EXPECT_EQ(ReadDataCallbackCount(), 2);
}

// ---- callbacks that call back into the API ----------------------------------

namespace {

// What one run of Reentrant got from each API call; -1 marks a call not made, and calls counts
// runs, so a waiter can tell a new result from an old one.
struct ReentryResults {
    int registerAny = -1;
    int registerValid = -1;
    int registerInvalid = -1;
    int isApiActive = -1;
    int open = -1;
    int flush = -1;
    int version = -1;
    int init = -1;
    int removedSelf = -1;
    int calls = 0;
};

std::mutex gReentryMutex;
std::condition_variable gReentryDone;
ReentryResults gReentry;
std::atomic<bool> gRemoveSelf{false};

void Reentrant(unsigned long, _PointerData*)
{
    // Results go into a local copy first and are published under the lock in one step, so a reader
    // never sees half a run.
    ReentryResults r;
    r.registerAny = HxApiRegisterDataCallback(0, 5, PointerDataTouchState, Record<2>);
    r.registerValid = HxApiRegisterDataCallback(1, 6, PointerDataTouchState, Record<3>);
    r.registerInvalid = HxApiRegisterDataCallback(9, 7, PointerDataTouchState, Record<3>);
    r.isApiActive = HxApiIsApiActive();
    r.open = HxApiOpen();
    r.flush = HxApiFlushPendingRequests();
    char version[16] = "";
    r.version = HxApiGetApiVersion(version);
    r.init = HxApiInitEx(nullptr);
    HxApiClose();  // must neither close the link nor wait for this thread's end
    // Only the second round removes itself, which tests removing the running registration from
    // inside its own callback.
    if (gRemoveSelf)
        r.removedSelf = HxApiUnregisterDataCallback(Reentrant);
    std::lock_guard<std::mutex> lock(gReentryMutex);
    // Carries the run count forward, because the whole struct is replaced below.
    r.calls = gReentry.calls + 1;
    gReentry = r;
    gReentryDone.notify_all();
}

bool WaitReentryCalls(int n)
{
    std::unique_lock<std::mutex> lock(gReentryMutex);
    // Returns false after five seconds, so a callback that blocked fails the test instead of
    // hanging it.
    return gReentryDone.wait_for(lock, std::chrono::seconds(5), [&] { return gReentry.calls >= n; });
}

// The copy is taken under the lock, so it is a consistent snapshot.
ReentryResults Reentry()
{
    std::lock_guard<std::mutex> lock(gReentryMutex);
    return gReentry;
}

}  // namespace

TEST_F(DataCallbacks, ACallbackMayRegisterAndRemoveButNeverWaits)
{
    {
        // Resets the shared results, since an earlier run of this test in the same process leaves
        // them set.
        std::lock_guard<std::mutex> lock(gReentryMutex);
        gReentry = ReentryResults();
    }
    gRemoveSelf = false;
    // First round: another thread holds the API lock, as a caller waiting
    // for a reply would. The callback must neither block nor fail to return.
    ASSERT_EQ(HxApiRegisterDataCallback(0, 0, PointerDataTouchState, Reentrant), 1);
    ASSERT_TRUE(live::MasksSettled());
    std::promise<void> release;
    std::promise<void> holding;
    // Holds the API lock until released; holding is signalled only after the lock is taken, so the
    // record is sent while the lock is held.
    std::thread holder([&] {
        EnterCriticalSection(&HxApiCriticalSection);
        holding.set_value();
        release.get_future().wait();
        LeaveCriticalSection(&HxApiCriticalSection);
    });
    holding.get_future().wait();
    Daemon().sendPointerRecords({vexosim::makeTouchState(1, 0, true)});
    // Waits before releasing: a callback stuck on the lock would finish only after the release,
    // and done would then be false.
    bool done = WaitReentryCalls(1);
    // Releases and joins before checking done, so a failed assert never destroys a thread that is
    // still joinable.
    release.set_value();
    holder.join();
    ASSERT_TRUE(done) << "the callback blocked";

    ReentryResults busy = Reentry();
    EXPECT_EQ(busy.registerAny, 1);      // device 0 needs no lock
    EXPECT_EQ(busy.registerValid, 0);    // the device check could not take the lock
    EXPECT_EQ(busy.registerInvalid, 0);
    EXPECT_EQ(busy.isApiActive, 0);
    EXPECT_EQ(busy.open, 0);
    EXPECT_EQ(busy.flush, 0);
    EXPECT_EQ(busy.version, 0);
    EXPECT_EQ(busy.init, 0);
    EXPECT_TRUE(CIOCtl::IsDriverOpen());
    // The registration made inside the callback gets records from the next
    // one on, not the one being dispatched.
    EXPECT_TRUE(TakeDeliveries().empty());

    // Second round: the lock is free, so the device check runs as usual.
    uint64_t before = live::LastRequestIndex();
    // Also removes the Record<2> registration made in the first round, so the count checked later
    // covers the second round alone.
    HxApiUnregisterDataCallback(nullptr);
    gRemoveSelf = true;
    ASSERT_EQ(HxApiRegisterDataCallback(0, 0, PointerDataTouchState, Reentrant), 1);
    // The last mask is the same before and after, so wait for one sent after
    // the removal (the removal's empty mask, if still queued, was superseded
    // by it): a record sent before it arrives would be filtered out by the
    // daemon.
    ASSERT_TRUE(Daemon().waitUntil(
        [&] {
            std::vector<uint32_t> masks = live::MasksSince(before);
            return !masks.empty() && masks.back() == PointerDataTouchState;
        },
        5000));
    // Sent only after the daemon has the TouchState mask again.
    Daemon().sendPointerRecords({vexosim::makeTouchState(1, 0, false)});
    ASSERT_TRUE(WaitReentryCalls(2));
    ReentryResults freeLock = Reentry();
    // With the lock free, the device check for device 1 passes.
    EXPECT_EQ(freeLock.registerValid, 1);
    EXPECT_EQ(freeLock.registerInvalid, 0);
    EXPECT_EQ(freeLock.isApiActive, 0);
    EXPECT_EQ(freeLock.removedSelf, 1);
    EXPECT_EQ(ReadDataCallbackCount(), 2);  // Record<2> and Record<3> on device 1
    // The lock the device check took is released again.
    std::thread other([] {
        EnterCriticalSection(&HxApiCriticalSection);
        LeaveCriticalSection(&HxApiCriticalSection);
    });
    // Joins through std::async so the wait has a five-second bound and a thread stuck on the lock
    // shows as a timeout.
    auto joined = std::async(std::launch::async, [&] { other.join(); });
    EXPECT_EQ(joined.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(DataCallbacks, RemovingFromAnotherThreadWaitsForTheRunningCallback)
{
    // Statics, so the capture-less lambda can reach them; they are reset on each run.
    static std::mutex m;
    static std::condition_variable cv;
    static bool entered = false, mayLeave = false, left = false;
    entered = mayLeave = left = false;
    auto slow = [](unsigned long, _PointerData*) {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        // Stays inside the callback until the test allows it to leave, for at most ten seconds.
        cv.wait_for(lock, std::chrono::seconds(10), [] { return mayLeave; });
        left = true;
    };
    ASSERT_EQ(HxApiRegisterDataCallback(0, 0, PointerDataXY, slow), 1);
    ASSERT_TRUE(live::MasksSettled());
    Daemon().sendPointerRecords({vexosim::makeXY(1, 0, 1, 2)});
    {
        std::unique_lock<std::mutex> lock(m);
        // From here on the callback is running on the reactor thread.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [] { return entered; }));
    }
    std::atomic<bool> removed{false};
    bool leftWhenRemoved = false;
    std::thread remover([&] {
        // Must block until the running callback returns.
        HxApiUnregisterDataCallback(slow);
        std::lock_guard<std::mutex> lock(m);
        // Read under the mutex the callback holds when it sets left, so the value shows whether
        // the callback had finished when the removal returned.
        leftWhenRemoved = left;
        removed = true;
    });
    // Gives the remover time to return if it did not wait; removed still being false shows that it
    // is blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(removed);
    {
        std::lock_guard<std::mutex> lock(m);
        // Lets the callback leave, after which the removal can finish.
        mayLeave = true;
        cv.notify_all();
    }
    ASSERT_TRUE(live::Eventually([&] { return removed.load(); }));
    remover.join();
    EXPECT_TRUE(leftWhenRemoved);
    EXPECT_EQ(ReadDataCallbackCount(), 0);
}

TEST_F(DataCallbacks, EveryReconnectionSendsTheUnionAgain)
{
    // The union is 0x1 | 0x40000000 = 0x40000001, the value every new connection must receive.
    ASSERT_EQ(HxApiRegisterDataCallback(0, 1, 0x1, Record<1>), 1);
    ASSERT_EQ(HxApiRegisterDataCallback(1, 2, 0x40000000, Record<2>), 1);
    // Two rounds show that the push is repeated on every reconnection, not only on the first.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(live::MasksSettled());
        // The reconnection must bring the count to this value plus one.
        int connections = Daemon().connectionCount();
        uint64_t before = LastRequestIndex();
        Daemon().dropConnection();
        ASSERT_TRUE(Daemon().waitForConnections(connections + 1, 10000)) << "round " << round;
        vexosim::RequestLogEntry mask;
        // The first mask push since before; it must arrive over the new connection.
        ASSERT_TRUE(Daemon().waitForCode(live::kSetReadDataTypeCode, 10000, before, &mask))
            << "round " << round;
        EXPECT_EQ(mask.connection, connections + 1) << "round " << round;
        EXPECT_EQ(live::U32(mask.data), 0x40000001u) << "round " << round;
        // Waits until the link reports open again before the next round drops it.
        ASSERT_TRUE(live::Eventually([] { return CIOCtl::IsDriverOpen(); }, 10000));
    }
    // Registrations survived: records still arrive.
    ASSERT_TRUE(live::MasksSettled());
    Daemon().sendPointerRecords({vexosim::makeXY(2, 0, 1, 1)});
    ASSERT_TRUE(live::Eventually([] {
        // Read under the mutex because the delivery comes from the reactor thread.
        std::lock_guard<std::mutex> lock(gDeliveryMutex);
        return !gDeliveries.empty();
    }));
}

namespace {

// Flushing before the capture keeps earlier buffered output out of it, and flushing after keeps
// f's output in, so the result is exactly what f printed.
std::string Printed(const std::function<void()>& f)
{
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    f();
    fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace

TEST_F(DataCallbacks, WithoutTheLinkRegisteringFailsAndRemovingChangesOnlyTheList)
{
    // Two registrations, with masks 0x1 and 0x8, exist before the link closes.
    ASSERT_EQ(HxApiRegisterDataCallback(0, 1, 0x1, Record<1>), 1);
    ASSERT_EQ(HxApiRegisterDataCallback(0, 2, 0x8, Record<2>), 1);
    HxApiClose();
    ASSERT_FALSE(CIOCtl::IsDriverOpen());
    // Level 1 prints the failure and success lines checked below.
    HxApiSetApiTraceLevel(1);
    struct Case {
        int device;
        int result;
        const char* line;
    } cases[] = {
        {9, 0, "HxApiRegisterDataCallback failed - invalid device id \n"},
        {4, 0, "HxApiRegisterDataCallback failed - invalid device id \n"},
        {1, 0, "HxApiRegisterDataCallback failed - no connection to driver\n"},
        {0, 0, "HxApiRegisterDataCallback failed - no connection to driver\n"},
    };
    // Devices 9 and 4 fail the device check; device 1 passes it and fails for the missing link;
    // device 0 skips the check, so only the link line is printed.
    for (const Case& c : cases) {
        int result = -1;
        std::string out = Printed([&] { result = HxApiRegisterDataCallback(c.device, 0, 0x1, Record<3>); });
        EXPECT_EQ(result, c.result) << "device " << c.device;
        // The device check prints its own entry line first.
        std::string expected = std::string(c.device ? "HxApiValidateDevice called\n" : "") + c.line;
        EXPECT_EQ(out, expected) << "device " << c.device;
    }
    // Removal works without the link: it changes the list and the remembered mask, and prints only
    // the one success line.
    std::string out = Printed([] { EXPECT_TRUE(HxApiUnregisterDataCallback(Record<1>)); });
    HxApiSetApiTraceLevel(0);
    EXPECT_EQ(out, "HxApiRegisterDataCallback OK - there are now 1 callbacks registered for this process\n");
    EXPECT_EQ(ReadDataCallbackCount(), 1);
    // Only Record<2>'s 0x8 remains.
    EXPECT_EQ(ReadDataLastTypes(), 0x8u);

    // The next connection tells the daemon the list as it is now. A push
    // the closed link left unacknowledged goes out again before it (a frame
    // resent on the next connection is the same request), so the last push
    // since the reopening is the one that counts.
    uint64_t before = LastRequestIndex();
    ASSERT_EQ(HxApiOpen(), 1);
    // Scans every request since the reopening and keeps the last mask pushed, so an older push
    // sent again is overridden by a later one.
    auto lastPushSince = [before](uint32_t* mask) {
        bool found = false;
        for (const auto& r : Daemon().requestsAfter(before))
            if (r.code == live::kSetReadDataTypeCode) {
                *mask = live::U32(r.data);
                found = true;
            }
        return found;
    };
    uint32_t mask = 0;
    // 0x8 must be the last push made since the reopening.
    EXPECT_TRUE(Daemon().waitUntil([&] { return lastPushSince(&mask) && mask == 0x8u; }, 5000))
        << "last mask pushed since the reopening: 0x" << std::hex << mask;
}

TEST_F(DataCallbacks, DetailLinesAtTraceLevelTwo)
{
    // At level 2, each change to the registrations also prints its mask push, and each dispatch
    // prints the reader's lines.
    HxApiSetApiTraceLevel(2);
    std::string out = Printed([] { EXPECT_EQ(HxApiRegisterDataCallback(0, 0, 0x8000, Record<1>), 1); });
    EXPECT_EQ(out, "SetReadDataType - specifies type 0x8000  \n"
                   "HxApiRegisterDataCallback OK - there are now 1 callbacks registered for this process\n");
    // Dispatching one record prints both reader lines, even though dispatch is called directly
    // here.
    out = Printed([] { DoReadPointerData(MakeRecord(0x8000, 1)); });
    EXPECT_EQ(out, "entered _ReadPointerDataThread \n_ReadPointerDataThread read packet from driver\n");
    out = Printed([] { EXPECT_TRUE(HxApiUnregisterDataCallback(Record<1>)); });
    HxApiSetApiTraceLevel(0);
    EXPECT_EQ(out, "SetReadDataType - specifies type 0x0  \n"
                   "HxApiRegisterDataCallback OK - there are now 0 callbacks registered for this process\n");
    // Drops the delivery of the dispatched record, so the log stays empty.
    TakeDeliveries();
}

TEST_F(DataCallbacks, TracePointsOfARemovalWhileDetailTraceIsOn)
{
    ASSERT_EQ(HxApiRegisterDataCallback(0, 0, 0x1, Record<1>), 1);
    ASSERT_EQ(HxApiRegisterDataCallback(0, 0, 0x8, Record<2>), 1);
    // detailtrace turns on the numbered trace points, each printed as "ReadData, " followed by its
    // number.
    detailtrace = 1;
    std::string out = Printed([] { EXPECT_TRUE(HxApiUnregisterDataCallback(Record<1>)); });
    detailtrace = 0;
    std::string expected;
    // The two middle groups are one pass each over the two registrations, the first matching
    // Record<1> and being removed, the second being kept; the other points come before and after
    // that walk.
    for (int line : {330, 331, 335, 338,
                     341, 344, 349, 352, 363,   // the match, removed
                     341, 344, 349, 368,        // the other one stays
                     373, 377, 80, 97, 99, 380, 384, 398, 405})
        expected += "ReadData, " + std::to_string(line) + "\n";
    EXPECT_EQ(out, expected);
}
