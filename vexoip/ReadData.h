// Pointer data and data callbacks: the registry through which pointer
// records from the daemon reach their readers on the reactor thread.
#ifndef READDATA_H
#define READDATA_H

#include "Hxapi.h"

// One registration, allocated by HxApiRegisterDataCallback and freed when it
// is removed. The context is kept as the full unsigned long the caller gave,
// so a pointer passed as context comes back intact.
struct _PointerDataCB {
    unsigned char device;   // 0 = every device
    unsigned long context;  // handed back to the callback
    uint32_t typeMask;      // type codes wanted
    DataCallback callback;
};

// Sends the wanted type mask to the daemon (request 0x1B2464, not awaited).
// Returns 0 when the link is down, else the request's result.
int SetReadDataType(uint32_t mask);

// Sends the union of every registration's mask again; the link calls it
// after every (re)connection, on the reactor thread.
void ReregisterDataTypes();

// Hands one record to every registration whose mask shares a bit with the
// record's type and whose device is 0 or the record's device. Called on the
// reactor thread for each whole record of a pointer payload.
void DoReadPointerData(_PointerData record);

bool AnyDataCallbacks();
void ZLIBCallback();

// True on the reactor thread, and on any thread that is running a data
// callback right now (inside DoReadPointerData). Public calls that would wait for the
// daemon or take the API lock return 0 at once when this is true: the reply
// they would wait for is delivered by this very thread, and a caller that
// holds the API lock may be waiting for it.
bool InsideDataCallback();

// ---- test seams ----
int ReadDataCallbackCount();     // registrations in the list
uint32_t ReadDataLastTypes();    // `types`: the union last computed

#endif // READDATA_H
