/*
 * Hxapi.h - the HxApi client library's one public header.
 *
 * Every public entry point is declared here with C linkage. Records are
 * plain structs passed by pointer; results are int or bool truth values
 * (1 = success, 0 = failure) unless a function says otherwise.
 *
 * Sections follow the families of the interface; keep each family's
 * declarations in its own section.
 */
#ifndef HXAPI_H
#define HXAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Lock and trace ---------------------------------------------------- */

/* ---- Lifecycle and API-wide state -------------------------------------- */

/* ---- Pointer data and data callbacks ----------------------------------- */

/* ---- Driver commands --------------------------------------------------- */

/* Each command sends one request to the driver daemon and waits for its
 * reply (HxApiStopDriver and HxApiPostPointerData do not wait). Results are
 * the daemon's status (1 = done, 0 = failed or link down) unless a comment
 * says a value read from the reply is returned instead. None may be called
 * from inside a data callback: there every command returns 0 at once. */
#ifndef __cplusplus
#include <stdbool.h>
#endif
struct _PointerData;

int HxApiReenumerate(void);
int HxApiCustomCalibration(uint8_t device, int value);
bool HxApiForceUSBRedetect(void);
int HxApiGetUSBDeviceAddress(uint8_t device);           /* reply value */
int HxApiGenerateEvent(uint32_t first, uint32_t second);
int HxApiEnableZIgnore(uint32_t value);
int HxApiMousePortInterfaceEnable(int enable);
int HxApiSetStencilPos(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e);
int HxApiSetStencilInverted(uint32_t value);
int HxApiRemoveStencils(void);
int HxApiAddStencil(void);                              /* new stencil id, 0 on failure */
int HxApiEnableStencils(uint32_t value);
int HxApiPostPacketBytes(uint8_t device, const unsigned char* bytes, uint32_t count);
int HxApiGetMorphState(uint32_t* state);
int HxApiSetMorphState(uint32_t state);
int HxApiRecordMousePosition(uint32_t first, uint32_t second);
int HxApiGetDrawState(uint32_t* state);
int HxApiSetDrawState(uint32_t state);
int HxApiPutMem(uint32_t address, uint8_t value);
int HxApiGetIProduct(uint8_t device, uint32_t* product);
int HxApiSendUnloadMessage(void);
int HxApiGetMaxY(uint8_t device, uint32_t* value);
int HxApiGetMaxX(uint8_t device, uint32_t* value);
int HxApiSetScreenSaverMode(uint32_t mode);
int HxApiZQFBacklight(int on);
int HxApiSetVirtualDesktopMetrics(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
int HxApiUnregisterKeyboard(uint32_t value);
int HxApiIsTouchingKeyboard(void);                      /* reply value */
int HxApiRegisterKeyboard(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e);
int HxApiSetDefaultDesktopActive(uint32_t active);
int HxApiSetEventSelectorOneHitMode(uint32_t mode);
int HxApiGetEventSelectorOneHitMode(uint32_t* mode);
int HxApiIgnoreToolbars(uint32_t value);
void HxApiStopDriver(void);
int HxApiGetRotate(uint8_t device, uint32_t* rotation);
int HxApiGetADY(uint8_t device, uint32_t* value);
int HxApiGetADX(uint8_t device, uint32_t* value);
int HxApiReloadNoApply(void);
int HxApiReinit(uint8_t device);
int HxApiSetVEXOMode(int mode);
int HxApiSetEventSelectorState(uint32_t state);
int HxApiGetEventSelectorState(uint32_t* state);
int HxApiResetErrorCounts(void);
int HxApiGetDriverVersion(char* version);               /* at least 16 bytes, not terminated */
int HxApiGetNonPagedHWM(uint32_t* value);
int HxApiGetPagedHWM(uint32_t* value);
int HxApiGetNonPagedAllocation(uint32_t* value);
int HxApiGetPagedAllocation(uint32_t* value);
bool HxApiPlayVEXOSound(uint8_t device, const char* path);
int HxApiPostPointerData(const struct _PointerData* record);
void HxApiInjectPlayback(uint8_t device, int a, int b, int c, int d);
int HxApiSendData(uint8_t device, const unsigned char* bytes, uint32_t count, uint32_t pause);
int HxApiPostIPConnection(const char* first, const char* second);
int HxApiHIDParseEnable(uint8_t device, int enable);
int HxApiRawDataMode(uint8_t device, int on);
int HxApiProgramConcurrency(const char* name, int first, int second, int third); /* reply value */

/* ---- Settings accessors and device validation -------------------------- */

/* ---- Pending changes (store-level public calls) ------------------------- */

/* ---- Applying pending changes ------------------------------------------ */

#ifdef __cplusplus
}
#endif

#endif /* HXAPI_H */
