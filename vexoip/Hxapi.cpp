// The HxApi entry points. Each family keeps its functions in its own
// section below; the families share the API lock and the trace switches.
#include "Hxapi.h"

// ==== Lock and trace ========================================================

// ==== Lifecycle and API-wide state ==========================================

// ==== Driver commands =======================================================

// ==== Settings accessors and device validation ==============================

// ==== Applying pending changes ==============================================
