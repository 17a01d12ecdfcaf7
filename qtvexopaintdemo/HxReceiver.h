#ifndef HXRECEIVER_H
#define HXRECEIVER_H

class QPaintWidget;

// Starts the driver library and routes its pointer data to the canvas.
// Returns false when the driver cannot be reached; the window then draws
// with the mouse only.
bool HxInitialize(QPaintWidget *canvas);

// Undoes HxInitialize; safe to call whether or not it succeeded.
void HxDeinitialize();

#endif // HXRECEIVER_H
