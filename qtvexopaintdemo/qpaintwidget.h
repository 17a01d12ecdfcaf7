#ifndef QPAINTWIDGET_H
#define QPAINTWIDGET_H

#include <QColor>
#include <QElapsedTimer>
#include <QEvent>
#include <QHash>
#include <QImage>
#include <QList>
#include <QMap>
#include <QPoint>
#include <QPointF>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <climits>
#include <functional>

#include <vexoip/Hxapi.h>

class QPainter;
class QRegion;

// The state of one stroke: its last point in canvas pixels, its colour and
// label index, and whether it is in progress.
struct PaintBrush
{
    QPoint position;
    int index = 0;
    bool active = false;
};

const QEvent::Type CustomTouchEventType = static_cast<QEvent::Type>(1100);

// A stylus press, move or release handed from the driver's thread to the
// GUI thread.
class QCustomTouchEvent : public QEvent
{
public:
    QCustomTouchEvent(Qt::TouchPointState state, int id, const QPoint &pos,
                      const QPointF &normalizedPos)
        : QEvent(CustomTouchEventType), state(state), id(id), pos(pos),
          normalizedPos(normalizedPos)
    {
    }

    Qt::TouchPointState state;
    int id;
    QPoint pos;
    QPointF normalizedPos;
};

const QEvent::Type CustomGestureEventType = static_cast<QEvent::Type>(1101);

// A gesture the driver recognised, handed from the driver's thread to the
// GUI thread as a byte-for-byte copy of the record's gesture.
class QCustomGestureEvent : public QEvent
{
public:
    explicit QCustomGestureEvent(const _gestureEvent &gesture)
        : QEvent(CustomGestureEventType), gesture(gesture)
    {
    }

    _gestureEvent gesture;
};

class QPaintWidget : public QWidget
{
    Q_OBJECT

public:
    explicit QPaintWidget(QWidget *parent = nullptr);

    // Safe to call from any thread: they read only the size copy kept by
    // resizeEvent, allocate an event and post it to the canvas.
    void addTouch(int id, QPointF normalizedPos);
    void updateTouch(int id, QPointF normalizedPos);
    void removeTouch(int id);
    void receiveGesture(const _gestureEvent &gesture);

    void setTouchLabel(const QString &label);

    void paintLine(QPoint from, QPoint to, int width, QColor color);
    void startBrush(PaintBrush &brush, QPoint point, int index, const QList<QColor> &colors);
    void moveBrush(PaintBrush &brush, QPoint point, const QList<QColor> &colors);
    void removeBrush(PaintBrush &brush, QPoint point, const QList<QColor> &colors);

    void drawText(QPainter &painter, QString &text, int x, int y);
    void drawBrushLabel(QPainter &painter, const PaintBrush &brush, const QString &text);

    void resizeImage(QImage *image, const QSize &newSize);

    // Pixel coordinate for a normalised position on a canvas side of the
    // given length: truncated toward zero after clamping, so a position far
    // outside 0..1 still lands outside the canvas without overflowing int.
    static int pixelFor(int length, qreal normalized);

    void displayCurrentGesture(const _gestureEvent &gesture);
    static void appendGestureDescription(QString &text, const _gestureEvent &gesture);
    static void appendGestureDirection(QString &text, const _gestureEvent &gesture);
    void clearGestureTextAfterAdequateTime();

    // Milliseconds to wait before the gesture text goes: 0 to clear at once.
    // A clock that never started counts as just started, so the text
    // stays for the full time instead of arming a timer from garbage.
    static qint64 gestureClearDelay(bool clockStarted, qint64 elapsedMs);

    QString currentGestureText() const { return gestureText; }
    const QTimer &gestureClearTimer() const { return clearTimer; }

    // Test seam: replaces the reading of the gesture clock's elapsed time.
    std::function<qint64()> gestureElapsedForTest;

    static const int gestureClearMs = 800;
    static const int penWidth = 4;
    static const int pixelLimit = 1000000;

public slots:
    void clearGestureText();

protected:
    bool event(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void postTouchEvent(Qt::TouchPointState state, int id, QPointF normalizedPos);
    void handleTouchEvent(const QCustomTouchEvent &touch);
    void updateGestureTextArea();

    // A label's screen area (pen margin included) and its text.
    typedef QPair<QRect, QString> ShownLabel;
    bool currentLabel(int key, ShownLabel *label);
    QRect labelExtent(const QString &text);
    void refreshLabel(int key);
    void refreshAllLabels();
    bool labelMayShowIn(const QRegion &region, int key) const;

    QList<QColor> mouseColors;
    QList<QColor> touchColors;
    QImage image;
    PaintBrush mouseBrush;
    QMap<int, PaintBrush> touchBrushes;
    QString touchLabel;
    QString gestureText;
    QElapsedTimer gestureClock;
    QTimer clearTimer;

    // The screen area and text of every label drawn over the image, keyed by
    // stylus id (and the two keys below for the mouse and the gesture). Only
    // a label that moves, changes or vanishes asks for a repaint, so a label
    // that stands still costs nothing.
    QMap<int, ShownLabel> shownLabels;
    static constexpr int mouseLabelKey = INT_MIN;
    static constexpr int gestureLabelKey = INT_MIN + 1;

    // The extent of each label text laid out in the label box in the
    // widget's font, as (0, 0)-based rectangles.
    QHash<QString, QRect> labelExtents;
    static constexpr int labelExtentLimit = 1024;

    // The size the posting functions read on the driver's thread; written
    // only by the GUI thread, which owns width() and height().
    std::atomic<int> canvasWidth;
    std::atomic<int> canvasHeight;
};

#endif // QPAINTWIDGET_H
