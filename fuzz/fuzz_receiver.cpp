// The pointer-record path through the demo's receiver: arbitrary 80-byte
// records handed to HxCallback as the library's reactor thread hands them,
// then the events it posted delivered to a live (offscreen) canvas, which
// draws the strokes and gesture texts they describe.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <QApplication>
#include <QEvent>

#include "HxReceiver.h"
#include "qpaintwidget.h"

namespace {

// The quit a 0x200 record asks for would end nothing here (no event loop
// runs), but is swallowed all the same so that it reaches no later wait.
class SwallowQuit : public QObject
{
protected:
    bool eventFilter(QObject *, QEvent *event) override { return event->type() == QEvent::Quit; }
};

QApplication *app = nullptr;
QPaintWidget *canvas = nullptr;   // one canvas for the whole run, as in the demo

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app = new QApplication(*argc, *argv);
    app->installEventFilter(new SwallowQuit);
    SetReceiverUsesLibraryForTest(false);
    canvas = new QPaintWidget;
    canvas->resize(320, 240);
    canvas->show();
    QCoreApplication::processEvents();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ResetReceiverStateForTest();
    SetReceiverCanvasForTest(canvas);
    for (size_t at = 0; at + sizeof(_PointerData) <= size; at += sizeof(_PointerData)) {
        _PointerData record;
        memcpy(&record, data + at, sizeof record);
        HxCallback(0, &record);
        // Delivered in small batches, as the GUI thread would take them.
        if ((at / sizeof record) % 4 == 3)
            QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    canvas->repaint();
    SetReceiverCanvasForTest(nullptr);
    ResetReceiverStateForTest();
    return 0;
}
