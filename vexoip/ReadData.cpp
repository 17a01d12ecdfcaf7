// Pointer data and data callbacks.
//
// Registrations live in theDataCallbacks, guarded by theReadDataMutex, which
// is also held while callbacks run: removing a registration from another
// thread therefore waits until the record being dispatched is done with.
// The union of the wanted masks is computed and sent to the daemon while the
// mutex is held, so a reconnection (which sends the union again from the
// reactor thread) cannot slip in between and leave the daemon with a stale
// mask.
#include "ReadData.h"

#include "Common.h"
#include "IOCtl.h"
#include "Hxapi_internal.h"

#include <ace/Guard_T.h>
#include <ace/Recursive_Thread_Mutex.h>

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <vector>

static HxCArray<_PointerDataCB*, _PointerDataCB*&> theDataCallbacks;
static ACE_Recursive_Thread_Mutex theReadDataMutex;
static uint32_t types = 0;
static bool anyDataCallbacks = false;

// Depth of data-callback dispatch on this thread (callbacks may nest when
// a callback hands a record on itself).
static thread_local int tDispatchDepth = 0;

typedef ACE_Guard<ACE_Recursive_Thread_Mutex> ReadDataGuard;

// Registrations removed by a callback while a record is being dispatched.
// They are marked (null callback, which a registration never has) and freed
// when the outermost dispatch ends, so the walk never meets freed memory,
// nor a new registration that got a freed one's address. Only the thread
// that dispatches, holding theReadDataMutex, ever touches the list.
static std::vector<_PointerDataCB*> theRemovedDuringDispatch;

static const uint32_t kSetReadDataTypeCode = 0x1B2464;

static void TracePoint(int line)
{
    if (detailtrace)
        printf("%s, %d\n", "ReadData", line);
}

static void TraceCallbackCount(int count)
{
    if (gTraceLevel > 0)
        OutputDebugStringWithInt(
            (char*)"HxApiRegisterDataCallback OK - there are now %d callbacks registered for this process\n",
            count);
}

// Caller holds theReadDataMutex.
static void ReleaseRegistration(_PointerDataCB* registration)
{
    if (tDispatchDepth == 0) {
        delete registration;
        return;
    }
    registration->callback = nullptr;
    theRemovedDuringDispatch.push_back(registration);
}

// Caller holds theReadDataMutex.
static uint32_t UnionOfMasks()
{
    uint32_t mask = 0;
    for (int i = 0; i < theDataCallbacks.m_Size; ++i)
        mask |= theDataCallbacks.m_Data[i]->typeMask;
    return mask;
}

bool InsideDataCallback()
{
    return tDispatchDepth > 0 || CIOCtl::OnReactorThread();
}

enum DeviceCheck { DeviceValid, DeviceInvalid, ApiLockBusy };

// HxApiValidateDevice takes the API lock. Inside a data callback that lock
// may be held by a caller waiting for a reply only this thread delivers, so
// there it is only tried.
static DeviceCheck CheckDevice(unsigned char device)
{
    if (!InsideDataCallback())
        return HxApiValidateDevice(device) ? DeviceValid : DeviceInvalid;
    // Only when no other thread holds it.
    if (!TryEnterCriticalSection(&HxApiCriticalSection))
        return ApiLockBusy;
    bool valid = HxApiValidateDevice(device) != 0;
    LeaveCriticalSection(&HxApiCriticalSection);
    return valid ? DeviceValid : DeviceInvalid;
}

int HxApiRegisterDataCallback(int deviceArg, unsigned long context, uint32_t typeMask,
                              DataCallback callback)
{
    unsigned char device = (unsigned char)(deviceArg & 0xFF);
    if (device != 0) {
        DeviceCheck check = CheckDevice(device);
        if (check == ApiLockBusy)
            return 0;
        if (check == DeviceInvalid) {
            if (gTraceLevel > 0)
                printf("HxApiRegisterDataCallback failed - invalid device id \n");
            return 0;
        }
    }
    if (!CIOCtl::IsDriverOpen()) {
        if (gTraceLevel > 0)
            printf("HxApiRegisterDataCallback failed - no connection to driver\n");
        return 0;
    }
    // A registration without a function would crash the reactor thread at
    // the first matching record.
    if (callback == nullptr)
        return 0;

    _PointerDataCB* registration = new _PointerDataCB;
    registration->device = device;
    registration->context = context;
    registration->typeMask = typeMask;
    registration->callback = callback;

    ReadDataGuard guard(theReadDataMutex);
    theDataCallbacks.Append(registration);
    anyDataCallbacks = true;
    types = UnionOfMasks();
    SetReadDataType(types);
    TraceCallbackCount(theDataCallbacks.m_Size);
    return 1;
}

bool _HxApiUnregisterDataCallback(DataCallback callback, unsigned long context,
                                  bool everyContext)
{
    TracePoint(330);
    TracePoint(331);
    bool removed = false;
    int remaining = 0;
    {
        ReadDataGuard guard(theReadDataMutex);
        types = 0;
        TracePoint(335);
        TracePoint(338);
        int i = 0;
        while (i < theDataCallbacks.m_Size) {
            TracePoint(341);
            _PointerDataCB* registration = theDataCallbacks.m_Data[i];
            bool match = callback == nullptr || callback == registration->callback;
            TracePoint(344);
            match = match && (everyContext || context == registration->context);
            TracePoint(349);
            if (match) {
                TracePoint(352);
                theDataCallbacks.EraseAt(i);
                if (theDataCallbacks.m_Size == 0) {
                    anyDataCallbacks = false;
                    TracePoint(359);
                }
                ReleaseRegistration(registration);
                TracePoint(363);
                removed = true;
                continue;  // the next entry has moved into place i
            }
            types |= registration->typeMask;
            TracePoint(368);
            ++i;
        }
        remaining = theDataCallbacks.m_Size;
        // The trace marks the end of the walk here; the union is still
        // sent under the lock, so a reconnection cannot send a stale one.
        TracePoint(373);
        if (removed) {
            TracePoint(377);
            SetReadDataType(types);
            TracePoint(380);
        }
    }
    TracePoint(384);
    TracePoint(398);
    TraceCallbackCount(remaining);
    TracePoint(405);
    return removed;
}

bool HxApiUnregisterDataCallback(DataCallback callback)
{
    return _HxApiUnregisterDataCallback(callback, 0, true);
}

bool HxApiUnregisterDataCallbackContext(DataCallback callback, unsigned long context)
{
    return _HxApiUnregisterDataCallback(callback, context, false);
}

int SetReadDataType(uint32_t mask)
{
    TracePoint(80);
    if (gTraceLevel > 1)
        OutputDebugStringWithInt((char*)"SetReadDataType - specifies type 0x%x  \n", (int)mask);
    if (!CIOCtl::IsDriverOpen()) {
        TracePoint(87);
        return 0;
    }
    static _IoctlRequest request;  // 64 KiB: too large for the reactor thread's stack
    ReadDataGuard guard(theReadDataMutex);
    memset(&request, 0, sizeof request);
    request.code = kSetReadDataTypeCode;
    request.inLength = 4;
    for (int b = 0; b < 4; ++b)
        request.data[b] = (unsigned char)(mask >> (8 * b));
    TracePoint(97);
    unsigned int length = 0;
    int result = CIOCtl::IoControl(request, length) ? 1 : 0;
    TracePoint(99);
    return result;
}

void ReregisterDataTypes()
{
    ReadDataGuard guard(theReadDataMutex);
    SetReadDataType(UnionOfMasks());
}

void DoReadPointerData(_PointerData record)
{
    if (gTraceLevel > 0)
        printf("entered _ReadPointerDataThread \n");
    if (gTraceLevel > 1)
        printf("_ReadPointerDataThread read packet from driver\n");

    ReadDataGuard guard(theReadDataMutex);
    // Who may get the record is fixed when it arrives: each registration
    // present now is called once unless a callback removes it before its
    // turn (removals take effect at once). One added during the walk gets
    // records from the next one on, so no callback that registers itself
    // again (the one way to change its mask) sees a record twice.
    std::vector<_PointerDataCB*> present(theDataCallbacks.m_Data,
                                         theDataCallbacks.m_Data + theDataCallbacks.m_Size);
    ++tDispatchDepth;
    for (_PointerDataCB* registration : present) {
        if (registration->callback == nullptr)
            continue; // removed during this walk
        if ((registration->typeMask & record.type) == 0)
            continue;
        if (registration->device != 0 && registration->device != record.device)
            continue;
        registration->callback(registration->context, &record);
    }
    if (--tDispatchDepth == 0) {
        for (_PointerDataCB* removed : theRemovedDuringDispatch)
            delete removed;
        theRemovedDuringDispatch.clear();
    }
}

bool AnyDataCallbacks()
{
    ReadDataGuard guard(theReadDataMutex);
    return anyDataCallbacks;
}

void ZLIBCallback() {}

int ReadDataCallbackCount()
{
    ReadDataGuard guard(theReadDataMutex);
    return theDataCallbacks.m_Size;
}

uint32_t ReadDataLastTypes()
{
    ReadDataGuard guard(theReadDataMutex);
    return types;
}
