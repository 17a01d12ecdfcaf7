// Pointer data and data callbacks (first cut: the interface only).
#include "ReadData.h"

int HxApiRegisterDataCallback(int, unsigned long, uint32_t, DataCallback) { return 0; }
bool HxApiUnregisterDataCallback(DataCallback) { return false; }
bool HxApiUnregisterDataCallbackContext(DataCallback, unsigned long) { return false; }
bool _HxApiUnregisterDataCallback(DataCallback, unsigned long, bool) { return false; }

int SetReadDataType(uint32_t) { return 0; }
void ReregisterDataTypes() {}
void DoReadPointerData(_PointerData) {}
bool AnyDataCallbacks() { return false; }
void ZLIBCallback() {}
bool InsideDataCallback() { return false; }
int ReadDataCallbackCount() { return 0; }
uint32_t ReadDataLastTypes() { return 0; }
