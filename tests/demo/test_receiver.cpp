// The driver-data receiver fed crafted 80-byte records: which events it
// posts to the canvas and the application, record sequence by sequence.
#include "HxReceiver.h"
#include "qpaintwidget.h"

#include <QtTest>

#include <cstring>
#include <thread>

// Registers the record vector with Qt's metatype system, so QTest::addColumn can carry a list of
// records as one data column.
Q_DECLARE_METATYPE(QVector<_PointerData>)

namespace {

// Zeroes every byte of the record, the union included, so any field a case leaves unset reads as
// zero. Device defaults to 1 unless a row picks another.
_PointerData record(uint32_t type, uint8_t stylus, uint8_t device = 1)
{
    _PointerData r;
    std::memset(&r, 0, sizeof r);
    r.type = type;
    r.stylus = stylus;
    r.device = device;
    return r;
}

_PointerData xy(uint8_t stylus, uint32_t x, uint32_t y, uint8_t device = 1)
{
    _PointerData r = record(PointerDataXY, stylus, device);
    r._pd.xy.x = x;
    r._pd.xy.y = y;
    return r;
}

_PointerData touch(uint8_t stylus, uint8_t state, uint8_t device = 1)
{
    _PointerData r = record(PointerDataTouchState, stylus, device);
    r._pd.touchState = state;
    return r;
}

// Gestures always carry stylus 0, direction 2 and scale 0.25, which is why every expected gesture
// line ends in "dir 2 scale 0.25".
_PointerData gesture(uint8_t code, uint8_t phase)
{
    _PointerData r = record(PointerDataGesture, 0);
    r._pd.gesture.gestureCode = code;
    r._pd.gesture.phase = phase;
    r._pd.gesture.direction = 2;
    r._pd.gesture.scaleDelta = 0.25f;
    return r;
}

// Any record type with x and y filled in, to show which types move nothing.
_PointerData typed(uint32_t type, uint8_t stylus, uint32_t x, uint32_t y)
{
    // Starts from a real XY record, so x and y hold a position and only the type differs from a
    // plain XY record.
    _PointerData r = xy(stylus, x, y);
    r.type = type;
    return r;
}

// Every event the receiver posts, to the canvas or to the application, as
// one line in delivery order. Nothing reaches its target: a quit would end
// the test's own event loop.
class PostedEvents : public QObject
{
public:
    // One string per intercepted event, in the order the filters see them. init empties it before
    // each case.
    QStringList lines;

protected:
    // Returns true for the three recorded kinds, so they are consumed and never reach the canvas
    // or the application. All other events pass on.
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == CustomTouchEventType) {
            auto *t = static_cast<QCustomTouchEvent *>(event);
            // With x = 13107 and y = 26214, the normalised values are 0.2 and 0.4, and the line
            // reads " 0.2 0.4".
            const QString where = QStringLiteral(" %1 %2").arg(t->normalizedPos.x()).arg(t->normalizedPos.y());
            switch (t->state) {
            case Qt::TouchPointPressed: lines << QStringLiteral("down %1").arg(t->id) + where; break;
            case Qt::TouchPointMoved: lines << QStringLiteral("move %1").arg(t->id) + where; break;
            case Qt::TouchPointReleased: lines << QStringLiteral("up %1").arg(t->id); break;
            // Any other touch-point state is shown with its number, so an unexpected state fails
            // the comparison instead of vanishing.
            default: lines << QStringLiteral("state %1").arg(t->state); break;
            }
            return true;
        }
        if (event->type() == CustomGestureEventType) {
            auto *g = static_cast<QCustomGestureEvent *>(event);
            lines << QStringLiteral("gesture %1/%2 dir %3 scale %4")
                         .arg(g->gesture.gestureCode).arg(g->gesture.phase)
                         .arg(g->gesture.direction).arg(g->gesture.scaleDelta);
            return true;
        }
        if (event->type() == QEvent::Quit) {
            lines << QStringLiteral("quit");
            return true;
        }
        return false;
    }
};

// 13107 is a fifth of 65535, so positions read as round numbers.
const uint32_t fifth = 13107;

} // namespace

class TestReceiver : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void recordsPostEvents_data();
    void recordsPostEvents();
    void recordsFromAnotherThreadArriveInOrder();

private:
    // Created once in initTestCase and shared by every row. Rows stay apart only because init
    // resets the receiver.
    QPaintWidget *canvas = nullptr;
    PostedEvents posted;
};

void TestReceiver::initTestCase()
{
    canvas = new QPaintWidget;
    canvas->resize(500, 400);
    canvas->installEventFilter(&posted);
    // Application filters run before object filters. Since this filter consumes what it records, a
    // canvas event is logged once even with both filters installed.
    QCoreApplication::instance()->installEventFilter(&posted);
    SetReceiverCanvasForTest(canvas);
}

void TestReceiver::cleanupTestCase()
{
    // Detaches the receiver before the canvas is deleted, so the receiver is not left holding a
    // pointer to a deleted widget.
    SetReceiverCanvasForTest(nullptr);
    QCoreApplication::instance()->removeEventFilter(&posted);
    delete canvas;
}

void TestReceiver::init()
{
    // Resets the receiver and then delivers anything still queued before clearing the lines.
    // Leftovers from the previous row are therefore neither counted nor left behind.
    ResetReceiverStateForTest();
    QCoreApplication::sendPostedEvents();
    posted.lines.clear();
}

void TestReceiver::recordsPostEvents_data()
{
    using Records = QVector<_PointerData>;
    QTest::addColumn<Records>("records");
    QTest::addColumn<QStringList>("events");

    // The press takes the last stored position (13107, 26214), giving "down 0 0.2 0.4". The later
    // 65535, 65535 becomes a move to 1 1.
    QTest::newRow("positions while up are stored; the press uses the last")
        << Records{xy(0, 0, 0), xy(0, fifth, 2 * fifth), touch(0, 1), xy(0, 65535, 65535), touch(0, 0)}
        << QStringList{"down 0 0.2 0.4", "move 0 1 1", "up 0"};
    // A touch state of 0 on a stylus that is already up posts nothing. Neither does a second 1 or
    // a 7 after the press. Of the two final ups, only the first posts.
    QTest::newRow("repeated states post nothing")
        << Records{touch(1, 0), xy(1, fifth, fifth), touch(1, 1), touch(1, 1), touch(1, 7),
                   xy(1, 2 * fifth, fifth), touch(1, 0), touch(1, 0)}
        << QStringList{"down 1 0.2 0.2", "move 1 0.4 0.2", "up 1"};
    QTest::newRow("a press before any position waits for the first one")
        << Records{touch(2, 1), touch(2, 1), xy(2, 3 * fifth, fifth), xy(2, 4 * fifth, fifth), touch(2, 0)}
        << QStringList{"down 2 0.6 0.2", "move 2 0.8 0.2", "up 2"};
    // The up cancels the pending press without posting. The position that follows is stored while
    // up and is used by the next press.
    QTest::newRow("an up while the press is pending posts nothing")
        << Records{touch(3, 1), touch(3, 0), xy(3, fifth, 4 * fifth), touch(3, 1)}
        << QStringList{"down 3 0.2 0.8"};
    // Only the device number changes between records, yet the move and the up still belong to
    // stylus 3's press.
    QTest::newRow("a stylus moving across devices is one stylus")
        << Records{xy(3, fifth, fifth, 1), touch(3, 1, 1), xy(3, 2 * fifth, fifth, 2), touch(3, 0, 2)}
        << QStringList{"down 3 0.2 0.2", "move 3 0.4 0.2", "up 3"};
    // Each stylus presses at its own stored position. Stylus 6's position after its release posts
    // nothing.
    QTest::newRow("styli keep their own state")
        << Records{xy(0, fifth, fifth), xy(6, 4 * fifth, 4 * fifth), touch(6, 1), touch(0, 1),
                   xy(0, 2 * fifth, fifth), touch(6, 0), xy(6, 3 * fifth, 3 * fifth)}
        << QStringList{"down 6 0.8 0.8", "down 0 0.2 0.2", "move 0 0.4 0.2", "up 6"};
    // None of the mixed or other-typed records stores a position, so the press stays pending until
    // the plain XY record at 0.6 0.2.
    QTest::newRow("only the exact types act: several bits, alternate XY, raw bytes")
        << Records{typed(PointerDataXY | PointerDataTouchState, 4, fifth, fifth),
                   typed(PointerDataAltXY, 4, fifth, fifth), typed(PointerDataRawByte, 4, fifth, fifth),
                   typed(PointerDataGesture | PointerDataExitRequest, 4, 0, 0), touch(4, 1),
                   typed(PointerDataAltXY, 4, 2 * fifth, 2 * fifth), xy(4, 3 * fifth, fifth)}
        << QStringList{"down 4 0.6 0.2"};
    QTest::newRow("gestures go through while every stylus is up")
        << Records{gesture(1, 1), gesture(1, 3)}
        << QStringList{"gesture 1/1 dir 2 scale 0.25", "gesture 1/3 dir 2 scale 0.25"};
    // The quit lands between the down and the move. The stylus is still down after the exit
    // record, so the next position posts a move.
    QTest::newRow("the exit record is one quit, in its place")
        << Records{xy(5, fifth, fifth), touch(5, 1), record(PointerDataExitRequest, 5), xy(5, 2 * fifth, fifth)}
        << QStringList{"down 5 0.2 0.2", "quit", "move 5 0.4 0.2"};
}

void TestReceiver::recordsPostEvents()
{
    QFETCH(QVector<_PointerData>, records);
    QFETCH(QStringList, events);
    // Each record is copied, so the callback gets its own non-const pointer.
    for (_PointerData r : records)
        HxCallback(0, &r);
    // The callback only posts events. This delivers them synchronously before the comparison.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(posted.lines, events);
}

// The callback runs on the library's thread; what it posts arrives on the
// GUI thread in the order of the records.
void TestReceiver::recordsFromAnotherThreadArriveInOrder()
{
    std::thread reactor([] {
        QVector<_PointerData> records{xy(2, fifth, fifth), touch(2, 1)};
        // The first of the four positions equals the press position, yet it still posts "move 2
        // 0.2 0.2".
        for (uint32_t i = 1; i <= 4; ++i)
            records << xy(2, i * fifth, fifth);
        records << touch(2, 0) << record(PointerDataExitRequest, 0);
        for (_PointerData r : records)
            HxCallback(0, &r);
    });
    // Joining first guarantees all posting is done. QTRY then runs the event loop until all 7
    // events arrive: the down, 4 moves, the up and the quit.
    reactor.join();
    QTRY_COMPARE_WITH_TIMEOUT(posted.lines.size(), 7, 5000);
    QCOMPARE(posted.lines, (QStringList{"down 2 0.2 0.2", "move 2 0.2 0.2", "move 2 0.4 0.2",
                                        "move 2 0.6 0.2", "move 2 0.8 0.2", "up 2", "quit"}));
}

QTEST_MAIN(TestReceiver)
#include "test_receiver.moc"
