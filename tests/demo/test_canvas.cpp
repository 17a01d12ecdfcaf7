// The canvas on its own: colour tables, mouse strokes, stylus events posted
// from another thread, labels and image growth, checked at the pixels.
#include "qpaintwidget.h"
#include "utilities.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QRegion>
#include <QScreen>
#include <QVector>
#include <QWindow>
#include <QtTest>

#include <cmath>
#include <limits>
#include <thread>

namespace {

// One posted stylus event as the canvas was about to receive it; state is kept as an int so it
// compares directly with the Qt::TouchPointState values the tests list.
struct RecordedTouch
{
    int state;
    int id;
    QPoint pos;
    QPointF normalizedPos;
};

// Sees every posted stylus event before the canvas handles it.
class TouchRecorder : public QObject
{
public:
    // Filled in delivery order, on the thread where the canvas's events are dispatched.
    QVector<RecordedTouch> touches;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == CustomTouchEventType) {
            auto *touch = static_cast<QCustomTouchEvent *>(event);
            touches.append({touch->state, touch->id, touch->pos, touch->normalizedPos});
        }
        // False lets each event go on to the canvas, so the strokes are still drawn and can be
        // checked at the pixels.
        return false;
    }
};

// Delivers a mouse event synchronously through sendEvent, so the canvas has drawn before this
// returns and a grab right after sees the result. button is the one that changed; held is the full
// set down after the event, which is how Qt reports presses, moves and releases.
void sendMouse(QWidget *widget, QEvent::Type type, QPoint pos, Qt::MouseButton button,
               Qt::MouseButtons held)
{
    QMouseEvent event(type, pos, widget->mapToGlobal(pos), button, held, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// Renders the whole widget afresh with grab() and reads one pixel, so the answer reflects a full
// paint of the canvas as it is now.
QColor pixelAt(QWidget *widget, QPoint pos)
{
    return widget->grab().toImage().pixelColor(pos);
}

// What is on the screen, labels included: the window's backing store.
QImage screenImage(QWidget *widget)
{
    // Unlike grab(), which paints the whole widget again, this reads what earlier partial repaints
    // left, so a label whose old area was never repainted still shows here.
    return widget->screen()->grabWindow(widget->winId()).toImage();
}

// Counts pixels whose qGray is under 128 in the area, both edges included. Black label text
// counts, but so do most stroke colours: pure red gives 255 × 11 / 32 = 87, blue 39 and green 127,
// so the label tests keep strokes out of the areas they measure.
int darkPixels(const QImage &image, const QRect &area)
{
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (qGray(image.pixel(x, y)) < 128)
                ++count;
    return count;
}

int pixelsOfColor(const QImage &image, const QColor &color)
{
    int count = 0;
    // QColor::rgb() carries an opaque alpha, so only opaque pixels of exactly that colour match.
    const QRgb wanted = color.rgb();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) == wanted)
                ++count;
    return count;
}

} // namespace

// Each test slot gets a new canvas from init and loses it in cleanup, so strokes and labels never
// carry over between slots or data rows.
class TestCanvas : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void buttonIndexTakesHighestBit_data();
    void buttonIndexTakesHighestBit();
    void retrieveColorFallsBackToBlack();
    void mouseButtonsDrawTheirColours_data();
    void mouseButtonsDrawTheirColours();
    void stylusIdsDrawTheirColours_data();
    void stylusIdsDrawTheirColours();
    void otherButtonsDoNotDisturbAStroke();
    void doubleClickStartsAStroke();
    void touchFromAnotherThreadLandsAtItsPixels();
    void pixelPositionIsTruncatedAndClamped_data();
    void pixelPositionIsTruncatedAndClamped();
    void moveWithoutPressDrawsNothing();
    void labelsShowDuringAStrokeAndGoAfter();
    void longLabelsAreCutAtTheBox();
    void aMoveRepaintsOnlyItsOwnLabel();
    void labelsFollowAFontChange();
    void imageGrowsAndNeverShrinks();

private:
    // Created in init and deleted in cleanup.
    QPaintWidget *canvas = nullptr;
};

// Runs before every slot and before every data row of a data-driven slot.
void TestCanvas::init()
{
    canvas = new QPaintWidget;
    canvas->resize(400, 300);
    canvas->show();
    // Waiting for exposure puts the window on screen, so screen grabs and repaints in the tests
    // act on a real backing store.
    QVERIFY(QTest::qWaitForWindowExposed(canvas));
}

void TestCanvas::cleanup()
{
    delete canvas;
    canvas = nullptr;
}

void TestCanvas::buttonIndexTakesHighestBit_data()
{
    QTest::addColumn<int>("buttons");
    QTest::addColumn<int>("index");
    // No bit set falls back to index 0, the same as the left button.
    QTest::newRow("none") << 0 << 0;
    QTest::newRow("left") << int(Qt::LeftButton) << 0;
    QTest::newRow("right") << int(Qt::RightButton) << 1;
    QTest::newRow("middle") << int(Qt::MiddleButton) << 2;
    QTest::newRow("back") << int(Qt::BackButton) << 3;
    QTest::newRow("forward") << int(Qt::ForwardButton) << 4;
    QTest::newRow("task") << int(Qt::TaskButton) << 5;
    // Left (bit 0) with middle (bit 2) gives 2: the highest held button decides.
    QTest::newRow("left+middle") << int(Qt::LeftButton | Qt::MiddleButton) << 2;
    // 0x80000001 is negative as an int; the unsigned scan still finds bit 31.
    QTest::newRow("bit 31") << int(0x80000001u) << 31;
}

void TestCanvas::buttonIndexTakesHighestBit()
{
    QFETCH(int, buttons);
    QFETCH(int, index);
    QCOMPARE(buttonIndex(buttons), index);
}

void TestCanvas::retrieveColorFallsBackToBlack()
{
    const QList<QColor> colors{QColor(1, 2, 3), QColor(4, 5, 6)};
    QCOMPARE(retrieveColor(colors, 1), QColor(4, 5, 6));
    // Index 2 equals the list's size, the first index past the end.
    QCOMPARE(retrieveColor(colors, 2), QColor(Qt::black));
    QCOMPARE(retrieveColor(colors, -1), QColor(Qt::black));
    QCOMPARE(retrieveColor(QList<QColor>(), 0), QColor(Qt::black));
    QCOMPARE(max(-3, 2), 2);
}

void TestCanvas::mouseButtonsDrawTheirColours_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<QColor>("color");
    // Each row's button, reduced by buttonIndex, picks that row's entry from the canvas's mouse
    // colour table.
    QTest::newRow("left") << int(Qt::LeftButton) << QColor(152, 0, 0);
    QTest::newRow("right") << int(Qt::RightButton) << QColor(0, 0, 152);
    QTest::newRow("middle") << int(Qt::MiddleButton) << QColor(0, 128, 0);
    QTest::newRow("back") << int(Qt::BackButton) << QColor(96, 48, 0);
    QTest::newRow("forward") << int(Qt::ForwardButton) << QColor(96, 0, 96);
    // Qt::TaskButton gives index 5, past the five colours the rows above use, so the stroke falls
    // back to black.
    QTest::newRow("beyond the table") << int(Qt::TaskButton) << QColor(0, 0, 0);
}

void TestCanvas::mouseButtonsDrawTheirColours()
{
    QFETCH(int, button);
    QFETCH(QColor, color);
    const auto mouseButton = Qt::MouseButton(button);
    sendMouse(canvas, QEvent::MouseButtonPress, QPoint(50, 60), mouseButton, mouseButton);
    // A move reports no changing button but keeps the stroke's button in the held set, as a real
    // drag does.
    sendMouse(canvas, QEvent::MouseMove, QPoint(150, 60), Qt::NoButton, mouseButton);
    sendMouse(canvas, QEvent::MouseButtonRelease, QPoint(150, 60), mouseButton, Qt::NoButton);
    const QImage image = canvas->grab().toImage();
    // Both ends and the midpoint of the 100-pixel segment carry the colour; 10 pixels below the
    // midpoint, outside the 4-pixel pen, the canvas is still white.
    QCOMPARE(image.pixelColor(50, 60), color);
    QCOMPARE(image.pixelColor(100, 60), color);
    QCOMPARE(image.pixelColor(150, 60), color);
    QCOMPARE(image.pixelColor(100, 70), QColor(Qt::white));
}

void TestCanvas::stylusIdsDrawTheirColours_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<QColor>("color");
    // Ids 0 to 5 have stylus colours; id 6 is past the table and -1 is negative, and both draw
    // black.
    QTest::newRow("0") << 0 << QColor(255, 0, 0);
    QTest::newRow("1") << 1 << QColor(0, 0, 255);
    QTest::newRow("2") << 2 << QColor(0, 255, 0);
    QTest::newRow("3") << 3 << QColor(255, 255, 0);
    QTest::newRow("4") << 4 << QColor(255, 0, 255);
    QTest::newRow("5") << 5 << QColor(0, 255, 255);
    QTest::newRow("6") << 6 << QColor(0, 0, 0);
    QTest::newRow("-1") << -1 << QColor(0, 0, 0);
}

void TestCanvas::stylusIdsDrawTheirColours()
{
    QFETCH(int, id);
    QFETCH(QColor, color);
    // On the 400 by 300 canvas (0.25, 0.5) maps to (100, 150) and the update to (200, 150); (250,
    // 150) lies beyond the segment's end.
    canvas->addTouch(id, QPointF(0.25, 0.5));
    canvas->updateTouch(id, QPointF(0.5, 0.5));
    canvas->removeTouch(id);
    // The posting functions only queue events; processEvents delivers them to the canvas before
    // the grab.
    QCoreApplication::processEvents();
    const QImage image = canvas->grab().toImage();
    QCOMPARE(image.pixelColor(100, 150), color);
    QCOMPARE(image.pixelColor(200, 150), color);
    QCOMPARE(image.pixelColor(250, 150), QColor(Qt::white));
}

// While one button draws, presses and releases of other buttons change
// nothing; the stroke ends only at its own button's release.
void TestCanvas::otherButtonsDoNotDisturbAStroke()
{
    const Qt::MouseButtons both = Qt::LeftButton | Qt::RightButton;
    sendMouse(canvas, QEvent::MouseButtonPress, QPoint(20, 20), Qt::LeftButton, Qt::LeftButton);
    // A second button goes down mid-stroke at a point the stroke never reaches; its colour (0, 0,
    // 152) must not appear anywhere.
    sendMouse(canvas, QEvent::MouseButtonPress, QPoint(200, 250), Qt::RightButton, both);
    sendMouse(canvas, QEvent::MouseMove, QPoint(100, 20), Qt::NoButton, both);
    // Releasing the right button while left is still held leaves the left stroke running.
    sendMouse(canvas, QEvent::MouseButtonRelease, QPoint(300, 250), Qt::RightButton, Qt::LeftButton);
    sendMouse(canvas, QEvent::MouseMove, QPoint(100, 100), Qt::NoButton, Qt::LeftButton);
    sendMouse(canvas, QEvent::MouseButtonRelease, QPoint(200, 100), Qt::LeftButton, Qt::NoButton);
    // Moves and stray releases after the stroke ended draw nothing.
    sendMouse(canvas, QEvent::MouseMove, QPoint(300, 200), Qt::NoButton, Qt::NoButton);
    sendMouse(canvas, QEvent::MouseButtonRelease, QPoint(380, 280), Qt::LeftButton, Qt::NoButton);

    const QImage image = canvas->grab().toImage();
    const QColor left(152, 0, 0);
    // Points on each segment of the left stroke: (20, 20) to (100, 20), then (100, 20) to (100,
    // 100) from the move made while both buttons were held, then (100, 100) to (200, 100), drawn
    // by the left release itself.
    for (QPoint p : {QPoint(20, 20), QPoint(60, 20), QPoint(100, 60), QPoint(150, 100),
                     QPoint(200, 100)})
        QCOMPARE(image.pixelColor(p), left);
    QCOMPARE(image.pixelColor(200, 250), QColor(Qt::white));
    QCOMPARE(image.pixelColor(300, 250), QColor(Qt::white));
    // (250, 150) is the midpoint of the segment a move to (300, 200) would have drawn from the
    // stroke's last point (200, 100).
    QCOMPARE(image.pixelColor(250, 150), QColor(Qt::white));
    QCOMPARE(image.pixelColor(240, 190), QColor(Qt::white));
    // No pixel anywhere in the right button's colour.
    QCOMPARE(pixelsOfColor(image, QColor(0, 0, 152)), 0);
}

void TestCanvas::doubleClickStartsAStroke()
{
    // A double-click starts a stroke just as a press does: its point is drawn at once.
    sendMouse(canvas, QEvent::MouseButtonDblClick, QPoint(40, 200), Qt::MiddleButton, Qt::MiddleButton);
    QCOMPARE(pixelAt(canvas, QPoint(40, 200)), QColor(0, 128, 0));
    sendMouse(canvas, QEvent::MouseMove, QPoint(140, 200), Qt::NoButton, Qt::MiddleButton);
    sendMouse(canvas, QEvent::MouseButtonRelease, QPoint(140, 200), Qt::MiddleButton, Qt::NoButton);
    // (90, 200) is the midpoint of the segment to (140, 200).
    QCOMPARE(pixelAt(canvas, QPoint(90, 200)), QColor(0, 128, 0));
}

void TestCanvas::touchFromAnotherThreadLandsAtItsPixels()
{
    TouchRecorder recorder;
    canvas->installEventFilter(&recorder);
    // All four calls run on a plain std::thread and only queue events; the join finishes every
    // post before the GUI thread handles any of them.
    std::thread driver([this] {
        canvas->addTouch(2, QPointF(0.25, 0.5));
        canvas->updateTouch(2, QPointF(0.5, 0.5));
        canvas->updateTouch(2, QPointF(0.75, 0.25));
        canvas->removeTouch(2);
    });
    driver.join();
    // The events arrive only once the event loop runs, which QTRY's waiting allows, for at most
    // 5000 ms.
    QTRY_COMPARE_WITH_TIMEOUT(recorder.touches.size(), 4, 5000);

    const int states[] = {Qt::TouchPointPressed, Qt::TouchPointMoved, Qt::TouchPointMoved,
                          Qt::TouchPointReleased};
    // On 400 by 300, (0.25, 0.5) gives (100, 150), (0.5, 0.5) gives (200, 150) and (0.75, 0.25)
    // gives (300, 75); removeTouch takes no position, and its event records (0, 0).
    const QPoint positions[] = {QPoint(100, 150), QPoint(200, 150), QPoint(300, 75), QPoint(0, 0)};
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(recorder.touches[i].state, states[i]);
        QCOMPARE(recorder.touches[i].id, 2);
        QCOMPARE(recorder.touches[i].pos, positions[i]);
    }
    // The normalised position travels unchanged beside the pixel one.
    QCOMPARE(recorder.touches[2].normalizedPos, QPointF(0.75, 0.25));

    const QImage image = canvas->grab().toImage();
    const QColor green(0, 255, 0);
    QCOMPARE(image.pixelColor(100, 150), green);
    QCOMPARE(image.pixelColor(150, 150), green);
    // (250, 112) sits at the midpoint (250, 112.5) of the segment from (200, 150) to (300, 75).
    QCOMPARE(image.pixelColor(250, 112), green);
    QCOMPARE(image.pixelColor(300, 75), green);
    // A release draws no closing segment.
    QCOMPARE(image.pixelColor(1, 1), QColor(Qt::white));
    QCOMPARE(image.pixelColor(150, 40), QColor(Qt::white));
}

void TestCanvas::pixelPositionIsTruncatedAndClamped_data()
{
    const double inf = std::numeric_limits<double>::infinity();
    QTest::addColumn<QPointF>("normalized");
    QTest::addColumn<QPoint>("pixel");
    QTest::newRow("inside") << QPointF(0.5, 0.5) << QPoint(200, 150);
    // 0.99999 × 401 = 400.996 truncates to 400; -0.002 × 301 = -0.602 truncates toward zero to 0,
    // not down to -1.
    QTest::newRow("truncated toward zero") << QPointF(0.99999, -0.002) << QPoint(400, 0);
    // Columns run 0 to 400, so 1.0 × 401 lands one past the last.
    QTest::newRow("one beyond the last column") << QPointF(1.0, 1.0) << QPoint(401, 301);
    // -2 × 401 = -802 and 3 × 301 = 903 are far outside yet within pixelLimit, so they pass
    // unclamped.
    QTest::newRow("outside stays outside") << QPointF(-2.0, 3.0) << QPoint(-802, 903);
    // Products beyond pixelLimit stop at ±1000000 on either side.
    QTest::newRow("huge is clamped") << QPointF(1e12, -1e12) << QPoint(1000000, -1000000);
    QTest::newRow("infinite is clamped") << QPointF(inf, -inf) << QPoint(1000000, -1000000);
    // NaN maps to 0; 0.25 × 301 = 75.25 truncates to 75.
    QTest::newRow("not a number") << QPointF(std::nan(""), 0.25) << QPoint(0, 75);
}

// The size is read on the posting thread from the copy the resize handler
// keeps, so a resize is seen by the next post.
void TestCanvas::pixelPositionIsTruncatedAndClamped()
{
    QFETCH(QPointF, normalized);
    QFETCH(QPoint, pixel);
    // 401 by 301 makes the products fractional: 0.5 gives 200.5 and 150.5, so the expected (200,
    // 150) shows the truncation.
    canvas->resize(401, 301);
    TouchRecorder recorder;
    canvas->installEventFilter(&recorder);
    // normalized is captured by value for the thread; only the recorded position matters here, not
    // the colour id 7 would draw.
    std::thread driver([this, normalized] { canvas->addTouch(7, normalized); });
    driver.join();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.touches.size(), 1, 5000);
    QCOMPARE(recorder.touches[0].pos, pixel);
    canvas->removeTouch(7);
    QCoreApplication::processEvents();
}

void TestCanvas::moveWithoutPressDrawsNothing()
{
    // Id 3 was never added, so the canvas draws nothing for its moves and every pixel stays white.
    canvas->updateTouch(3, QPointF(0.5, 0.5));
    canvas->updateTouch(3, QPointF(0.75, 0.5));
    QCoreApplication::processEvents();
    const QImage image = canvas->grab().toImage();
    QCOMPARE(pixelsOfColor(image, QColor(Qt::white)), image.width() * image.height());
}

void TestCanvas::labelsShowDuringAStrokeAndGoAfter()
{
    // Labels sit 8 pixels right of and above the stroke's last point.
    const QRect touchLabel(108, 92, 120, 16);
    const QRect mouseLabel(108, 192, 120, 16);

    // Stylus 0 lands at (100, 100) and the left press at (100, 200), giving the two label boxes
    // above.
    canvas->addTouch(0, QPointF(0.25, 100.0 / 300));
    sendMouse(canvas, QEvent::MouseButtonPress, QPoint(100, 200), Qt::LeftButton, Qt::LeftButton);
    // QTRY waits both for the posted touch to be delivered and for the repaint that shows its
    // label on screen.
    QTRY_VERIFY_WITH_TIMEOUT(darkPixels(screenImage(canvas), touchLabel) > 20, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(darkPixels(screenImage(canvas), mouseLabel) > 20, 5000);

    canvas->removeTouch(0);
    sendMouse(canvas, QEvent::MouseButtonRelease, QPoint(100, 200), Qt::LeftButton, Qt::NoButton);
    // After the removal and the release every dark pixel in both boxes must be gone, which needs
    // the old label areas repainted.
    QTRY_COMPARE_WITH_TIMEOUT(darkPixels(screenImage(canvas), touchLabel), 0, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(darkPixels(screenImage(canvas), mouseLabel), 0, 5000);
    // The strokes themselves stay.
    const QImage screen = screenImage(canvas);
    // Each press left a dot at its point in its own colour: red for stylus 0, dark red for the
    // left button.
    QCOMPARE(screen.pixelColor(100, 100), QColor(255, 0, 0));
    QCOMPARE(screen.pixelColor(100, 200), QColor(152, 0, 0));
}

void TestCanvas::longLabelsAreCutAtTheBox()
{
    // 800 wide so the whole 500-pixel box fits and there is room beyond it to check.
    canvas->resize(800, 300);
    // 200 'W's are far wider than the box, so the text runs to its right edge.
    canvas->setTouchLabel(QString(200, QLatin1Char('W')));
    // 0.05 × 800 = 40 and 0.5 × 300 = 150, so the box starts at (48, 142).
    canvas->addTouch(6, QPointF(0.05, 0.5));
    // The grab below paints the label too, so delivering the posted event is enough here.
    QCoreApplication::processEvents();
    // The box spans x 48..547 and y 142..157.
    const QImage image = canvas->grab().toImage();
    // Dark pixels in the box's last 100 columns show the text reaches its right edge; none from x
    // 548 on, in a band taller than the box, show it is cut there.
    QVERIFY(darkPixels(image, QRect(448, 142, 100, 16)) > 50);
    QCOMPARE(darkPixels(image, QRect(548, 130, 252, 40)), 0);
    // Stylus 6 draws black, beyond the colour table.
    QCOMPARE(image.pixelColor(40, 150), QColor(Qt::black));
}

// Records the area of every paint pass of a widget.
class PaintRecorder : public QObject
{
public:
    // Union of every paint region since the filter went in; a label box this never touches was
    // left alone.
    QRegion painted;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            painted += static_cast<QPaintEvent *>(event)->region();
        return false;
    }
};

// Three styli down: the one that moves erases its old label and draws its
// new one; the other two labels stay, and their areas are not repainted.
void TestCanvas::aMoveRepaintsOnlyItsOwnLabel()
{
    // Three styli at x 50 (0.125 of 400) and y 50, 150 and 250, so their boxes start at x 58 and y
    // 42, 142 and 242.
    canvas->addTouch(0, QPointF(0.125, 50.0 / 300));
    canvas->addTouch(1, QPointF(0.125, 150.0 / 300));
    canvas->addTouch(2, QPointF(0.125, 250.0 / 300));
    const QRect label0(58, 42, 100, 16), label1(58, 142, 100, 16), label2(58, 242, 100, 16);
    for (const QRect &label : {label0, label1, label2})
        QTRY_VERIFY_WITH_TIMEOUT(darkPixels(screenImage(canvas), label) > 20, 5000);

    PaintRecorder recorder;
    // Installed only once all three labels are on screen, so their first paints are not counted.
    canvas->installEventFilter(&recorder);
    // Straight down: the stroke stays left of every label.
    canvas->updateTouch(1, QPointF(0.125, 200.0 / 300));
    // Stylus 1's new point (50, 200) puts its label box at (58, 192).
    const QRect moved(58, 192, 100, 16);
    QTRY_VERIFY_WITH_TIMEOUT(darkPixels(screenImage(canvas), moved) > 20, 5000);
    // Its old box must be fully cleared: the 4-pixel stroke at x 50 keeps out of every box
    // starting at x 58, so any dark pixel left there would be label text.
    QTRY_COMPARE_WITH_TIMEOUT(darkPixels(screenImage(canvas), label1), 0, 5000);
    canvas->removeEventFilter(&recorder);
    // Checked after the filter is removed, so nothing painted later is added.
    QVERIFY(!recorder.painted.intersects(label0));
    QVERIFY(!recorder.painted.intersects(label2));
    const QImage screen = screenImage(canvas);
    // Never repainted yet still dark: the untouched labels stay on screen from earlier paints.
    QVERIFY(darkPixels(screen, label0) > 20);
    QVERIFY(darkPixels(screen, label2) > 20);
}

// A label's area follows the widget's font: after a change to a larger
// font, a move erases the whole of the label drawn in it.
void TestCanvas::labelsFollowAFontChange()
{
    // 600 wide so the 500-pixel label box, x 58 to 557, fits inside the widget.
    canvas->resize(600, 300);
    canvas->addTouch(1, QPointF(50.0 / 600, 100.0 / 300));
    QTRY_VERIFY_WITH_TIMEOUT(darkPixels(screenImage(canvas), QRect(58, 92, 100, 16)) > 20, 5000);
    // The label's box spans x 58..557 and y 92..107; in the canvas's own
    // font "Touch 2" ends well before x 160.
    const QRect beyondSmallText(160, 88, 398, 24);
    // Before the font change no text reaches past x 160.
    QCOMPARE(darkPixels(screenImage(canvas), beyondSmallText), 0);

    QFont large = canvas->font();
    // A 30-point font draws the same label far wider, into the area that was blank.
    large.setPointSize(30);
    canvas->setFont(large);
    // QTRY waits for the repaint the font change brings.
    QTRY_VERIFY_WITH_TIMEOUT(darkPixels(screenImage(canvas), beyondSmallText) > 20, 5000);

    // Straight down: the stroke stays left of the label's box.
    canvas->updateTouch(1, QPointF(50.0 / 600, 250.0 / 300));
    // The label drawn at the new point, in the large font, shows beyond x 160.
    QTRY_VERIFY_WITH_TIMEOUT(darkPixels(screenImage(canvas), QRect(160, 238, 398, 24)) > 20, 5000);
    // The whole old box, past x 160 too, must be cleared: an erase sized from the small font's
    // extent would leave the tail of the large text.
    QTRY_COMPARE_WITH_TIMEOUT(darkPixels(screenImage(canvas), QRect(58, 88, 500, 24)), 0, 5000);
}

void TestCanvas::imageGrowsAndNeverShrinks()
{
    // Stylus 1 draws blue from (360, 270) to (380, 285): 0.9 and 0.95 of 400 by 300.
    canvas->addTouch(1, QPointF(0.9, 0.9));
    canvas->updateTouch(1, QPointF(0.95, 0.95));
    canvas->removeTouch(1);
    QCoreApplication::processEvents();
    QCOMPARE(pixelAt(canvas, QPoint(370, 277)), QColor(0, 0, 255));

    // Shrinking the widget to 100 by 100 must not shrink the image, or the stroke would be lost.
    canvas->resize(100, 100);
    QCoreApplication::processEvents();
    // Growing past the old image replaces it; the stroke has to be carried over at the same
    // pixels.
    canvas->resize(700, 600);
    QCoreApplication::processEvents();
    const QImage image = canvas->grab().toImage();
    // The grab has the widget's new size.
    QCOMPARE(image.size(), QSize(700, 600));
    QCOMPARE(image.pixelColor(360, 270), QColor(0, 0, 255));
    QCOMPARE(image.pixelColor(370, 277), QColor(0, 0, 255));
    // Beyond the old image (400 + 128 by 300 + 128) the canvas is white.
    QCOMPARE(image.pixelColor(600, 500), QColor(Qt::white));
    QCOMPARE(image.pixelColor(699, 599), QColor(Qt::white));
    // The grown area comes up white, with not a single black pixel.
    QCOMPARE(pixelsOfColor(image, QColor(Qt::black)), 0);

    // Strokes drawn after the growth reach the new area.
    canvas->addTouch(5, QPointF(0.9, 0.9));
    canvas->removeTouch(5);
    QCoreApplication::processEvents();
    // (630, 540) is 0.9 of 700 by 600, beyond the 528 by 428 image before growth; stylus 5 draws
    // cyan.
    QCOMPARE(pixelAt(canvas, QPoint(630, 540)), QColor(0, 255, 255));
}

// QTEST_MAIN creates the application object the widgets need and runs every private slot in turn;
// the .moc include builds the meta-object for the Q_OBJECT class defined in this file.
QTEST_MAIN(TestCanvas)
#include "test_canvas.moc"
