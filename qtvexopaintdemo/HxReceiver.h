#ifndef HXRECEIVER_H
#define HXRECEIVER_H

#include <vexoip/Hxapi.h>

#include <QString>

class QPaintWidget;

// Starts the driver library and routes its pointer data to the canvas.
// Returns false when the driver cannot be reached; the window then draws
// with the mouse only.
bool HxInitialize(QPaintWidget *canvas);

// Undoes HxInitialize; safe to call whether or not it succeeded.
void HxDeinitialize();

// The data callback: runs on the library's reactor thread, one record at a
// time, and only posts events (to the canvas, or a quit to the application).
void HxCallback(unsigned long context, _PointerData *record);

// ---- test seams (test code only) ----

// With false, HxInitialize and HxDeinitialize leave the library alone: no
// settings file is read and no connection is made (widget tests of the
// window). True at start.
void SetReceiverUsesLibraryForTest(bool useLibrary);
// Replaces the settings folder HxInitialize hands to HxApiInit; an empty
// text restores the library's default.
void SetReceiverSettingsFolderForTest(const QString &folder);
// The canvas HxCallback posts to, and a fresh start for the per-stylus state.
void SetReceiverCanvasForTest(QPaintWidget *canvas);
void ResetReceiverStateForTest();

#endif // HXRECEIVER_H
