#include "HxReceiver.h"

// The driver link is not wired in yet: the window runs as a mouse-only
// paint window until these start the library and register the callback.

bool HxInitialize(QPaintWidget * /*canvas*/)
{
    return false;
}

void HxDeinitialize()
{
}
