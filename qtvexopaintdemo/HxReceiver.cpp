#include "HxReceiver.h"

#include "qpaintwidget.h"
#include "quitonsignal.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QEvent>
#include <QMap>
#include <QPointF>
#include <QSet>
#include <QtDebug>

#include <atomic>
#include <cstring>

namespace {

const uint32_t wantedTypes =
    PointerDataTouchState | PointerDataGesture | PointerDataExitRequest | PointerDataXY;
const double coordinateRange = 65535.0;

// Written on the GUI thread before the callback is registered and read on
// the reactor thread; the library's callback lock orders the two, the atomic
// says so in the code.
std::atomic<QPaintWidget *> paintWidget{nullptr};

bool usesLibrary = true;
QString settingsFolderForTest;

// Per-stylus state, touched only by HxCallback (whose calls never overlap).
// The device byte is not part of the key: equal stylus indexes from two
// devices are one stylus to the demo.
struct ReceiverState
{
    QMap<int, bool> touching;
    QMap<int, QPointF> coordinate;
    // Styli that went down before any position was known: the press is
    // posted at the first position, so no stroke ever starts at an invented
    // (0, 0).
    QSet<int> pendingPress;
};

ReceiverState &state()
{
    static ReceiverState receiverState;
    return receiverState;
}

void onTouchState(ReceiverState &s, QPaintWidget *canvas, int stylus, bool down)
{
    if (down == s.touching.value(stylus))
        return;
    s.touching[stylus] = down;
    if (down) {
        auto position = s.coordinate.constFind(stylus);
        if (position == s.coordinate.cend())
            s.pendingPress.insert(stylus);
        else if (canvas)
            canvas->addTouch(stylus, *position);
    } else if (!s.pendingPress.remove(stylus) && canvas) {
        // A press still pending was never posted, so neither is its release.
        canvas->removeTouch(stylus);
    }
}

void onPosition(ReceiverState &s, QPaintWidget *canvas, int stylus, const _PointerData &record)
{
    const QPointF position(record._pd.xy.x / coordinateRange, record._pd.xy.y / coordinateRange);
    s.coordinate[stylus] = position;
    if (!s.touching.value(stylus) || !canvas)
        return;
    if (s.pendingPress.remove(stylus))
        canvas->addTouch(stylus, position);
    else
        canvas->updateTouch(stylus, position);
}

// Only the GUI thread may end its own event loop: the quit is posted to the
// application object, which handles it there.
void requestQuit()
{
    if (QCoreApplication *application = QCoreApplication::instance())
        QCoreApplication::postEvent(application, new QEvent(QEvent::Quit));
}

} // namespace

void HxCallback(unsigned long /*context*/, _PointerData *record)
{
    if (!record)
        return;
    ReceiverState &s = state();
    const int stylus = record->stylus;
    if (!s.touching.contains(stylus))
        s.touching.insert(stylus, false);
    QPaintWidget *canvas = paintWidget.load();

    // The whole type value is compared: a record with several bits set
    // matches none of these and does nothing.
    switch (record->type) {
    case PointerDataTouchState:
        onTouchState(s, canvas, stylus, record->_pd.touchState != 0);
        break;
    case PointerDataXY:
        onPosition(s, canvas, stylus, *record);
        break;
    case PointerDataGesture:
        if (canvas) {
            _gestureEvent gesture;
            std::memcpy(&gesture, &record->_pd.gesture, sizeof gesture);
            canvas->receiveGesture(gesture);
        }
        break;
    case PointerDataExitRequest:
        requestQuit();
        break;
    default:
        break;
    }
}

bool HxInitialize(QPaintWidget *canvas)
{
    if (!usesLibrary)
        return false;
    char settingsFolder[1024] = {};
    HxApiDefaultSettingsPath(settingsFolder, sizeof settingsFolder);
    if (!settingsFolderForTest.isEmpty()) {
        const QByteArray folder = settingsFolderForTest.toLocal8Bit();
        qstrncpy(settingsFolder, folder.constData(), sizeof settingsFolder);
    }
    HxApiInit(settingsFolder);
    // Past the settings wait (a signal there still ends the process at once)
    // and before the mouse-port interface goes off: from here a signal ends
    // the run in order, so that HxDeinitialize switches the interface on
    // again.
    quitOnSignals();
    if (!HxApiOpen()) {
        qDebug("Critical error: HxApiOpen failure.  Cannot receive touch events from the VEXO.");
        return false;
    }
    HxApiMousePortInterfaceEnable(0);
    // Known before the first record can arrive.
    paintWidget = canvas;
    HxApiRegisterDataCallback(0, 0, wantedTypes, HxCallback);
    return true;
}

void HxDeinitialize()
{
    if (!usesLibrary)
        return;
    // Once this returns no callback runs or will run, so the canvas may go.
    HxApiUnregisterDataCallback(HxCallback);
    paintWidget = nullptr;
    HxApiMousePortInterfaceEnable(1);
    HxApiClose();
    HxApiTerminate();
}

void SetReceiverUsesLibraryForTest(bool useLibrary)
{
    usesLibrary = useLibrary;
}

void SetReceiverSettingsFolderForTest(const QString &folder)
{
    settingsFolderForTest = folder;
}

void SetReceiverCanvasForTest(QPaintWidget *canvas)
{
    paintWidget = canvas;
}

void ResetReceiverStateForTest()
{
    state() = ReceiverState();
}
