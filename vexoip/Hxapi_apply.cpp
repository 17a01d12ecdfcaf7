// The HxApi apply entry points: pending changes to the daemon, then its
// reload request. The change records themselves are built in Store_apply.cpp.
#include "Hxapi.h"
#include "Hxapi_internal.h"
#include "IOCtl.h"
#include "Store.h"

#include <stdio.h>

#include <memory>

// ==== Applying pending changes ==============================================

namespace {

const uint32_t kCodeApply = 0x1B2434;
const uint32_t kCodeApplyNoMacro = 0x1B2598;
const uint32_t kCodeApplyNoReload = 0x1B2554;
const uint32_t kCodeDriverReloadState = 0x1C2564;

// Sends one request without device or data and waits for its reply; the
// 64 KiB record is kept off the caller's stack. With `reply`, the reply's
// first four bytes land there.
int SendBareRequest(uint32_t code, uint32_t* reply = nullptr)
{
    std::unique_ptr<_IoctlRequest> request(new _IoctlRequest());
    request->code = code;
    if (reply != nullptr) {
        request->outLength = sizeof *reply;
        request->outBuffer = reply;
    }
    return CIOCtl::IoControl(*request, dummy) ? 1 : 0;
}

// The two full applies: the changes, then the daemon's reload request. A
// link opened here for the request is closed again; one whose reactor
// thread already ran (a caller's open, still reconnecting) is left alone.
int ApplyAndReload(const char* entryTrace, uint32_t reloadCode, bool pauseBeforeReload)
{
    ApiEntry entry(entryTrace);
    if (entry.Refused())
        return 0;
    if (CStoreData::theData.m_Size == 0) {
        if (gTraceLevel > 0)
            OutputDebugStringWithInt("HxApiApply - returns 0x%x\n", 1);
        return 1;
    }
    // A change dropped on the way is a failed apply, whatever the daemon
    // answers to the request that follows.
    const int applied = CStore::ApplyChanges();
    bool openedHere = false;
    if (!CIOCtl::IsDriverOpen()) {
        openedHere = !CIOCtl::IsReactorThreadAlive();
        HxApiOpen();
    }
    if (pauseBeforeReload)
        OurSleep(100);
    int result = SendBareRequest(reloadCode);
    if (openedHere)
        HxApiClose();
    return applied ? result : 0;
}

} // namespace

unsigned gDriverReloadPollLimit = kDriverReloadPollLimit;
unsigned long gDriverReloadPollPauseUs = 100000;

int HxApiApply(void) { return ApplyAndReload("HxApiApply - called\n", kCodeApply, true); }

int HxApiApplyNoMacro(void)
{
    return ApplyAndReload("HxApiApplyNoMacro - called\n", kCodeApplyNoMacro, false);
}

int HxApiApplyNoReload(void)
{
    ApiEntry entry("HxApiApplyNoReload called\n");
    if (entry.Refused())
        return 0;
    const int applied = CStore::ApplyChanges();
    const int result = SendBareRequest(kCodeApplyNoReload);
    return applied ? result : 0;
}

// Polls the daemon every 100 ms until it reports the reload done (0). A
// daemon that never does, or a link that goes down, ends the wait with 0
// instead of polling for ever.
int HxApiWaitForDriverReload(void)
{
    ApiEntry entry("HxApiWaitForDriverReload called\n");
    if (entry.Refused())
        return 0;
    if (!CIOCtl::IsDriverOpen())
        return 0;
    uint32_t reloading = 1;
    int result = 0;
    for (unsigned polls = 0; reloading != 0; ++polls) {
        if (polls >= gDriverReloadPollLimit)
            return 0;
        result = SendBareRequest(kCodeDriverReloadState, &reloading);
        if (reloading != 0 && !CIOCtl::IsDriverOpen())
            return 0;
        OurSleep(gDriverReloadPollPauseUs);
    }
    return result;
}
