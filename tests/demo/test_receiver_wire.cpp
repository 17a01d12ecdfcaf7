// The receiver with the real library against the in-process stand-in
// daemon: the requests of start-up and shut-down in their order, and
// records from the daemon arriving as canvas events. The library is shut
// down at the end (ACE included), so this runs once per process.
#include "HxReceiver.h"
#include "vexoip/IOCtl.h"
#include "qpaintwidget.h"
#include "vexoip/settings.h"
#include "vexosim.h"

#include <QTemporaryDir>
#include <QtTest>

#include <fstream>

namespace {

const uint32_t setTypeMask = 0x1B2464;
const uint32_t openDriver = 0x1C2550;
const uint32_t mousePortEnable = 0x1B2454;

QString describe(const vexosim::RequestLogEntry &r)
{
    QString text = QStringLiteral("0x%1").arg(r.code, 0, 16).toUpper().replace(QLatin1String("0X"), QLatin1String("0x"));
    if (!r.data.empty())
        text += QLatin1Char(' ') + QByteArray(reinterpret_cast<const char *>(r.data.data()), int(r.data.size())).toHex();
    return text;
}

QStringList describeAll(const std::vector<vexosim::RequestLogEntry> &requests, size_t from = 0)
{
    QStringList lines;
    for (size_t i = from; i < requests.size(); ++i)
        lines << describe(requests[i]);
    return lines;
}

class Recorder : public QObject
{
public:
    QStringList lines;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == CustomTouchEventType) {
            auto *t = static_cast<QCustomTouchEvent *>(event);
            lines << QStringLiteral("touch %1 %2 %3 %4").arg(t->state).arg(t->id)
                         .arg(t->normalizedPos.x()).arg(t->normalizedPos.y());
        } else if (event->type() == CustomGestureEventType) {
            auto *g = static_cast<QCustomGestureEvent *>(event);
            lines << QStringLiteral("gesture %1/%2").arg(g->gesture.gestureCode).arg(g->gesture.phase);
        } else if (event->type() == QEvent::Quit) {
            lines << QStringLiteral("quit");
            return true;  // the test's own event loop must go on
        }
        return false;
    }
};

} // namespace

class TestReceiverWire : public QObject
{
    Q_OBJECT

private slots:
    void startUpAndShutDownAtTheWire();
};

void TestReceiverWire::startUpAndShutDownAtTheWire()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    SettingsMap map;
    map["vexo\\parameters\\1\\controller type"] = "test";
    map["zz\\padding"] = std::string(2048, 'p');
    {
        std::ofstream out(folder.filePath(QStringLiteral("hxvexo.ini")).toStdString(), std::ios::binary);
        out << FormatSettingsFile(map);
    }
    vexosim::Daemon daemon;
    QVERIFY(daemon.start(0));
    gIOCtlPort = daemon.port();
    SetReceiverSettingsFolderForTest(folder.path());

    QPaintWidget canvas;
    canvas.resize(400, 300);
    Recorder recorder;
    // On the application: it sees the canvas's events and the quit alike.
    QCoreApplication::instance()->installEventFilter(&recorder);

    QVERIFY(HxInitialize(&canvas));
    QVERIFY(daemon.waitForRequests(4, 10000));
    // The mask of no registration when the link comes up, the open request,
    // the mouse-port interface off, then the demo's types.
    QCOMPARE(describeAll(daemon.requests()),
             (QStringList{"0x1B2464 00000000", "0x1C2550", "0x1B2454 00", "0x1B2464 01820040"}));
    QCOMPARE(daemon.requests()[1].code, openDriver);

    daemon.sendPointerRecords({vexosim::makeXY(2, 3, 13107, 26214),
                               vexosim::makeTouchState(2, 3, true),
                               vexosim::makeXY(1, 3, 26214, 26214),
                               vexosim::makeGesture(1, 0, 7, 4, 0),
                               vexosim::makeTouchState(1, 3, false),
                               vexosim::makeExitRequest()},
                              2);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.lines.size(), 5, 10000);
    QCOMPARE(recorder.lines, (QStringList{"touch 1 3 0.2 0.4", "touch 2 3 0.4 0.4", "gesture 7/4",
                                          "touch 8 3 0 0", "quit"}));

    const size_t before = daemon.requestCount();
    HxDeinitialize();
    QVERIFY(daemon.waitForDisconnect(10000));
    // Nothing is registered any more, the mouse-port interface is on again,
    // and then the link closes.
    QCOMPARE(describeAll(daemon.requests(), before), (QStringList{"0x1B2464 00000000", "0x1B2454 01"}));
    QCOMPARE(daemon.requestsWithCode(mousePortEnable).size(), size_t(2));
    QCOMPARE(daemon.requestsWithCode(setTypeMask).size(), size_t(3));

    QCoreApplication::instance()->removeEventFilter(&recorder);
    daemon.stop();
}

QTEST_MAIN(TestReceiverWire)
#include "test_receiver_wire.moc"
