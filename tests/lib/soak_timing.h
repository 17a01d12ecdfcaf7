// The link timing both fault soaks run with: short enough that hundreds of
// drops and reconnections fit in a test, long enough for a loaded machine.
#pragma once

#include "vexoip/Commonsocket.h"

// `tickUs` sets the acknowledgement time-out (21 ticks).
inline LinkTiming SoakLinkTimingWithTick(long long tickUs)
{
    LinkTiming t;
    t.tickUs = tickUs;
    t.reconnectFirstUs = 10000;
    t.reconnectCapUs = 80000;
    t.firstConnectTimeoutUs = 1000000;
    t.connectTimeoutUs = 300000;
    t.runRestUs = 5000;
    t.openWaitUs = 3000000;
    t.replyDeadlineUs = 400000;
    t.owedReplyWaitUs = 200000;
    t.closeWaitUs = 5000000;
    return t;
}
