// The gesture strip: the words for each gesture, the clearing-timer rules
// with the clock's reading injected, the log line, and the labels that stand
// still without keeping the GUI thread painting.
#include "logwindow.h"
#include "qpaintwidget.h"

#include <QScreen>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QWindow>
#include <QtTest>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Builds a gesture record with every field zeroed first, then the given code, phase, direction and
// deltas; phase 2 is the default, a phase that arms no clearing timer.
_gestureEvent gestureOf(int code, int phase = 2, int direction = 0, float scale = 0, float rotation = 0)
{
    _gestureEvent g;
    // Zeroing the whole record covers the fields this helper does not set.
    std::memset(&g, 0, sizeof g);
    g.gestureCode = uint8_t(code);
    g.phase = uint8_t(phase);
    g.direction = uint8_t(direction);
    g.scaleDelta = scale;
    g.rotationDelta = rotation;
    return g;
}

// Reads the window's on-screen pixels, so leftovers of a label whose old area was never repainted
// show up, which a fresh grab() would paint over.
QImage screenImage(QWidget *widget)
{
    return widget->screen()->grabWindow(widget->winId()).toImage();
}

// Pixels with qGray under 128 in the area, edges included; black text counts, and so does the blue
// stroke colour (qGray 39).
int darkPixels(const QImage &image, const QRect &area)
{
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (qGray(image.pixel(x, y)) < 128)
                ++count;
    return count;
}

// Counts paint events reaching the canvas; returning false lets each paint go through.
class PaintCounter : public QObject
{
public:
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// Every comparison with NaN is false, so a NaN delta passes no threshold and gets no qualifier.
const float notANumber = std::numeric_limits<float>::quiet_NaN();

} // namespace

// Every slot gets a fresh 600 by 400 canvas; elapsed is the clock reading the clearing tests feed
// in through gestureElapsedForTest.
class TestGesture : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void thresholdsSitWhereTheFloatsFall();
    void descriptions_data();
    void descriptions();
    void clearingRules_data();
    void clearingRules();
    void phaseFourAloneClearsAfterItsTime();
    void gestureRecordIsLoggedAndShownInTheStrip();
    void standingTextsDoNotKeepRepainting();
    void aMovingLabelLeavesNoTrace();

private:
    QPaintWidget *canvas = nullptr;
    qint64 elapsed = 0;
};

void TestGesture::init()
{
    canvas = new QPaintWidget;
    canvas->resize(600, 400);
    canvas->show();
    QVERIFY(QTest::qWaitForWindowExposed(canvas));
    // Reset so a reading from one data row never reaches the next.
    elapsed = 0;
}

void TestGesture::cleanup()
{
    delete canvas;
    canvas = nullptr;
}

// The cases below rest on these: the nearest floats to the thresholds lie
// on the sides that the double comparisons then see.
void TestGesture::thresholdsSitWhereTheFloatsFall()
{
    // 0.0004f widens to just under 0.0004, so a scale of 0.0004f does not pass that threshold and
    // the Pinch / Expand rows for it get no qualifier.
    QVERIFY(double(0.0004f) < 0.0004);
    // 0.004f and 0.1f widen to just above their thresholds, so they do pass and take Splay and
    // Anti-clockwise.
    QVERIFY(double(0.004f) > 0.004);
    QVERIFY(double(0.1f) > 0.1);
}

void TestGesture::descriptions_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("direction");
    QTest::addColumn<float>("scale");
    QTest::addColumn<float>("rotation");
    QTest::addColumn<QString>("text");

    // Code 0 shows only the prefix, whatever its direction and deltas.
    QTest::newRow("0") << 0 << 1 << 1.0f << 1.0f << "";
    // Past ±0.0004 a positive scale delta reads Expand and a negative one Pinch.
    QTest::newRow("1 expand") << 1 << 0 << 0.0005f << 0.0f << "Pinch / Expand (Expand)";
    QTest::newRow("1 pinch") << 1 << 0 << -0.0005f << 0.0f << "Pinch / Expand (Pinch)";
    QTest::newRow("1 nearest float to 0.0004") << 1 << 0 << 0.0004f << 0.0f << "Pinch / Expand";
    QTest::newRow("1 nearest float to -0.0004") << 1 << 0 << -0.0004f << 0.0f << "Pinch / Expand";
    QTest::newRow("1 NaN") << 1 << 0 << notANumber << 0.0f << "Pinch / Expand";
    // Rotation: negative is clockwise and positive anti-clockwise once the delta passes 0.1 in
    // size; 0.05 gets no qualifier.
    QTest::newRow("2 clockwise") << 2 << 0 << 0.0f << -0.2f << "Rotate (Clockwise)";
    QTest::newRow("2 nearest float to 0.1") << 2 << 0 << 0.0f << 0.1f << "Rotate (Anti-clockwise)";
    QTest::newRow("2 nearest float to -0.1") << 2 << 0 << 0.0f << -0.1f << "Rotate (Clockwise)";
    QTest::newRow("2 small") << 2 << 0 << 0.0f << 0.05f << "Rotate";
    QTest::newRow("2 NaN") << 2 << 0 << 0.0f << notANumber << "Rotate";
    // Directions 1 to 4 are left, right, up and down; 0 and 5 add nothing.
    QTest::newRow("3 left") << 3 << 1 << 0.0f << 0.0f << "Two finger drag (left)";
    QTest::newRow("4 down") << 4 << 4 << 0.0f << 0.0f << "Three finger drag (down)";
    QTest::newRow("5 up") << 5 << 3 << 0.0f << 0.0f << "Four finger drag (up)";
    QTest::newRow("6 right") << 6 << 2 << 0.0f << 0.0f << "Drag (right)";
    QTest::newRow("6 no direction") << 6 << 0 << 0.0f << 0.0f << "Drag";
    QTest::newRow("6 unknown direction") << 6 << 5 << 0.0f << 0.0f << "Drag";
    QTest::newRow("7") << 7 << 1 << 0.0f << 0.0f << "Tap";
    QTest::newRow("8") << 8 << 0 << 0.0f << 0.0f << "Two finger tap";
    QTest::newRow("9") << 9 << 0 << 0.0f << 0.0f << "Press";
    QTest::newRow("10") << 10 << 0 << 0.0f << 0.0f << "Press and tap";
    // 0.0005 passes the pinch threshold but not the 0.004 that squeeze and splay use.
    QTest::newRow("11 splay at 0.0005") << 11 << 0 << 0.0005f << 0.0f << "Squeeze / Splay";
    QTest::newRow("11 nearest float to 0.004") << 11 << 0 << 0.004f << 0.0f << "Squeeze / Splay (Splay)";
    QTest::newRow("11 nearest float to -0.004") << 11 << 0 << -0.004f << 0.0f << "Squeeze / Splay (Squeeze)";
    QTest::newRow("11 NaN") << 11 << 0 << notANumber << 0.0f << "Squeeze / Splay";
    QTest::newRow("12") << 12 << 0 << 0.0f << 0.0f << "Double tap";
    QTest::newRow("13") << 13 << 0 << 0.0f << 0.0f << "Two finger double tap";
    QTest::newRow("14") << 14 << 0 << 0.0f << 0.0f << "Three finger tap";
    QTest::newRow("15") << 15 << 0 << 0.0f << 0.0f << "Three finger double tap";
    QTest::newRow("16") << 16 << 0 << 0.0f << 0.0f << "Force press";
    // Force drag ignores the direction the record carries.
    QTest::newRow("17 has no direction") << 17 << 3 << 0.0f << 0.0f << "Force drag";
    // Codes past 17 show only the prefix, 255 included.
    QTest::newRow("18") << 18 << 1 << 0.0f << 0.0f << "";
    QTest::newRow("255") << 255 << 1 << 0.0f << 0.0f << "";
}

void TestGesture::descriptions()
{
    QFETCH(int, code);
    QFETCH(int, direction);
    QFETCH(float, scale);
    QFETCH(float, rotation);
    QFETCH(QString, text);
    // Called directly on the GUI thread, so the text is there at once with no event to deliver.
    canvas->displayCurrentGesture(gestureOf(code, 2, direction, scale, rotation));
    QCOMPARE(canvas->currentGestureText(), QStringLiteral("Current gesture: ") + text);
}

// Each step is "phase@ms": a gesture record of that phase when the gesture
// clock reads that many milliseconds. -1 as the interval: no timer running.
void TestGesture::clearingRules_data()
{
    QTest::addColumn<QString>("steps");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<int>("interval");

    // Phase 4 alone schedules the clearing at the full 800 ms.
    QTest::newRow("phase 4 alone waits 800 ms") << "4@0" << true << 800;
    // Phase 1 starts the clock; a phase 3 reading 300 ms waits the remaining 800 − 300 = 500.
    QTest::newRow("1 then 3 at 300 waits the rest") << "1@0 3@300" << true << 500;
    // At or past 800 ms the text goes at once and no timer is left running.
    QTest::newRow("1 then 3 at 1000 clears at once") << "1@0 3@1000" << false << -1;
    QTest::newRow("800 ms exactly clears at once") << "1@0 3@800" << false << -1;
    // 799 gives the smallest wait, 1 ms.
    QTest::newRow("799 ms waits 1 ms") << "1@0 3@799" << true << 1;
    // The timer armed at 300 keeps its 500; the reading at 600 would have given 200.
    QTest::newRow("a second 3 does not move a pending clearing") << "1@0 3@300 3@600" << true << 500;
    // Phase 2 stops a pending clearing, so the text stays.
    QTest::newRow("2 after 4 cancels the clearing") << "4@0 2@200" << true << -1;
    QTest::newRow("then a 3 schedules it again") << "4@0 2@200 3@300" << true << 500;
    QTest::newRow("4 after 1 restarts the clock") << "1@0 4@0" << true << 800;
    QTest::newRow("3 with nothing shown does nothing") << "3@0" << false << -1;
    // 4294967396 is 2^32 + 100: cut to 32 bits it would read 100 and wait 700, but the 64-bit
    // reading clears at once.
    QTest::newRow("elapsed beyond 32 bits clears at once") << "1@0 3@4294967396" << false << -1;
    // A negative reading waits the full 800, never 800 + 5000.
    QTest::newRow("a clock gone backwards waits the full time") << "1@0 3@-5000" << true << 800;
}

void TestGesture::clearingRules()
{
    QFETCH(QString, steps);
    QFETCH(bool, shown);
    QFETCH(int, interval);
    // Every clock reading the canvas takes now comes from elapsed, set before each step.
    canvas->gestureElapsedForTest = [this] { return elapsed; };
    // Steps run in order on one canvas; each uses code 7, whose text is Tap.
    for (const QString &step : steps.split(QLatin1Char(' '))) {
        const QStringList parts = step.split(QLatin1Char('@'));
        elapsed = parts[1].toLongLong();
        canvas->displayCurrentGesture(gestureOf(7, parts[0].toInt()));
    }
    QCOMPARE(!canvas->currentGestureText().isEmpty(), shown);
    // -1 stands for no running timer, so an inactive timer's leftover interval is never compared.
    QCOMPARE(canvas->gestureClearTimer().isActive() ? canvas->gestureClearTimer().interval() : -1,
             interval);
}

void TestGesture::phaseFourAloneClearsAfterItsTime()
{
    // A clock that never started (text set by phase 2) holds no start time:
    // the text gets the full time, not a timer computed from garbage.
    canvas->gestureElapsedForTest = [] { return std::numeric_limits<qint64>::min(); };
    // Even the lowest qint64 as the reading must give the full 800 ms; phase 2 sets the text
    // without starting the clock, then phase 3 schedules the clearing.
    canvas->displayCurrentGesture(gestureOf(9, 2));
    canvas->displayCurrentGesture(gestureOf(9, 3));
    QVERIFY(canvas->gestureClearTimer().isActive());
    QCOMPARE(canvas->gestureClearTimer().interval(), 800);

    // The real clock and the real timer.
    canvas->gestureElapsedForTest = nullptr;
    // Once the function is emptied the canvas reads its own clock, and phase 4 arms the real
    // timer.
    canvas->displayCurrentGesture(gestureOf(7, 4));
    QElapsedTimer waited;
    waited.start();
    QCOMPARE(canvas->currentGestureText(), QStringLiteral("Current gesture: Tap"));
    QTRY_VERIFY_WITH_TIMEOUT(canvas->currentGestureText().isEmpty(), 5000);
    // At least 700, a margin under the 800 ms timer for its accuracy; clearing right away would
    // fail this.
    QVERIFY(waited.elapsed() >= 700);
}

void TestGesture::gestureRecordIsLoggedAndShownInTheStrip()
{
    // logTextEdit must be set once the log window opens; clearing it leaves only this slot's
    // lines.
    showLogWindow(nullptr);
    QVERIFY(logTextEdit);
    logTextEdit->clear();
    // The bottom 40 pixels of the 400-pixel-high canvas, where the gesture text is drawn; blank
    // before any gesture.
    const QRect strip(0, 360, 600, 40);
    QCOMPARE(darkPixels(screenImage(canvas), strip), 0);

    // Code 5, phase 1, direction 3 reads Four finger drag (up); receiveGesture posts, so QTRY
    // waits for delivery.
    canvas->receiveGesture(gestureOf(5, 1, 3));
    QTRY_COMPARE_WITH_TIMEOUT(canvas->currentGestureText(),
                              QStringLiteral("Current gesture: Four finger drag (up)"), 5000);
    // The log shows the turn's lines once the turn is over.
    QTRY_COMPARE_WITH_TIMEOUT(logTextEdit->document()->lastBlock().text(),
                              QStringLiteral("Gesture event type: 5 phase: 1"), 5000);
    const QTextBlock last = logTextEdit->document()->lastBlock();
    QCOMPARE(last.text(), QStringLiteral("Gesture event type: 5 phase: 1"));
    // The gesture line is written in black.
    QCOMPARE(last.begin().fragment().charFormat().foreground().color(), QColor(Qt::black));
    // The text is drawn over the image in the bottom strip, from x 15.
    QTRY_VERIFY_WITH_TIMEOUT(darkPixels(screenImage(canvas), strip) > 100, 5000);
    // The text's left margin, columns 0 to 13, stays clear.
    QCOMPARE(darkPixels(screenImage(canvas), QRect(0, 360, 14, 40)), 0);

    // Clearing at once must also erase the strip on screen, not only the string.
    canvas->clearGestureText();
    QTRY_COMPARE_WITH_TIMEOUT(darkPixels(screenImage(canvas), strip), 0, 5000);
    // Deleted here so the log window does not outlive the slot.
    delete logWindow;
}

// A label and the gesture text that stand still ask for no repaint: the
// event loop goes idle while they show.
void TestGesture::standingTextsDoNotKeepRepainting()
{
    PaintCounter counter;
    canvas->installEventFilter(&counter);
    // Stylus 0 at (150, 100) puts its label at (158, 92); gesture 8 in phase 2 shows Two finger
    // tap with no clearing timer, so both stay up.
    canvas->addTouch(0, QPointF(0.25, 0.25));
    canvas->displayCurrentGesture(gestureOf(8, 2));
    QTRY_VERIFY_WITH_TIMEOUT(darkPixels(screenImage(canvas), QRect(158, 92, 100, 16)) > 20, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(darkPixels(screenImage(canvas), QRect(15, 370, 200, 16)) > 20, 5000);
    // The first 100 ms lets paints already queued finish before the count starts from zero.
    QTest::qWait(100);
    counter.paints = 0;
    QTest::qWait(300);
    // Not one paint in 300 ms while both texts stand.
    QCOMPARE(counter.paints, 0);
    // Both are still on the screen.
    QVERIFY(darkPixels(screenImage(canvas), QRect(158, 92, 100, 16)) > 20);
    QVERIFY(darkPixels(screenImage(canvas), QRect(15, 370, 200, 16)) > 20);
    canvas->removeEventFilter(&counter);
}

void TestGesture::aMovingLabelLeavesNoTrace()
{
    // Straight down at x 100: the labels sit right of the stroke, clear of it.
    canvas->addTouch(1, QPointF(100.0 / 600, 50.0 / 400));
    // 100/600 of 600 and 50/400 of 400 give (100, 50), so the label starts at (108, 42).
    const QRect first(108, 42, 100, 16);
    QTRY_VERIFY_WITH_TIMEOUT(darkPixels(screenImage(canvas), first) > 20, 5000);
    canvas->updateTouch(1, QPointF(100.0 / 600, 250.0 / 400));
    const QRect second(108, 242, 100, 16);
    QTRY_VERIFY_WITH_TIMEOUT(darkPixels(screenImage(canvas), second) > 20, 5000);
    // The first box must be fully erased on screen after the move.
    QTRY_COMPARE_WITH_TIMEOUT(darkPixels(screenImage(canvas), first), 0, 5000);
    // The stroke itself is blue all the way down.
    const QImage screen = screenImage(canvas);
    // Stylus 1 draws blue, so these pixels lie on the segment from y 50 to y 250.
    QCOMPARE(screen.pixelColor(100, 60), QColor(0, 0, 255));
    QCOMPARE(screen.pixelColor(100, 240), QColor(0, 0, 255));
    canvas->removeTouch(1);
    // Removing the stylus erases its last label as well.
    QTRY_COMPARE_WITH_TIMEOUT(darkPixels(screenImage(canvas), second), 0, 5000);
}

// QTEST_MAIN creates the application object and runs every private slot in turn; the .moc include
// builds the meta-object for the Q_OBJECT class in this file.
QTEST_MAIN(TestGesture)
#include "test_gesture.moc"
