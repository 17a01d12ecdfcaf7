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

/* ---- Settings accessors and device validation -------------------------- */

/* ---- Pending changes (store-level public calls) ------------------------- */

/* ---- Applying pending changes ------------------------------------------ */

#ifdef __cplusplus
}
#endif

#endif /* HXAPI_H */
