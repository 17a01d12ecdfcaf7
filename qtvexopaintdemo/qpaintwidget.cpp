#include "qpaintwidget.h"

#include "logwindow.h"
#include "utilities.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPen>
#include <QRect>
#include <QResizeEvent>

#include <cmath>

namespace {

// A stroke step longer than this (in canvas units) is logged in red, so
// jumps in the driver's positions stand out.
const qreal jumpDistance = 0.08;

const int labelBoxWidth = 500;
const int labelBoxHeight = 16;
const int labelOffset = 8;
const int gestureStripHeight = 40;
const int imageMargin = 128;
const int gestureTextX = 15;
const int gestureTextRise = 30;
const int labelAlignment = Qt::AlignLeft | Qt::AlignVCenter;

// The deltas arrive as 32-bit floats; they are compared as doubles, so the
// float nearest a threshold may fall on either side of it.
const double pinchThreshold = 0.0004;
const double squeezeThreshold = 0.004;
const double rotateThreshold = 0.1;

} // namespace

QPaintWidget::QPaintWidget(QWidget *parent)
    : QWidget(parent),
      canvasWidth(0),
      canvasHeight(0)
{
    mouseColors << QColor(152, 0, 0) << QColor(0, 0, 152) << QColor(0, 128, 0)
                << QColor(96, 48, 0) << QColor(96, 0, 96);
    touchColors << QColor(255, 0, 0) << QColor(0, 0, 255) << QColor(0, 255, 0)
                << QColor(255, 255, 0) << QColor(255, 0, 255) << QColor(0, 255, 255);
    touchLabel = QStringLiteral("Touch");
    clearTimer.setSingleShot(true);
    connect(&clearTimer, &QTimer::timeout, this, &QPaintWidget::clearGestureText);
    setAttribute(Qt::WA_AcceptTouchEvents);
    canvasWidth = width();
    canvasHeight = height();
}

void QPaintWidget::addTouch(int id, QPointF normalizedPos)
{
    postTouchEvent(Qt::TouchPointPressed, id, normalizedPos);
}

void QPaintWidget::updateTouch(int id, QPointF normalizedPos)
{
    postTouchEvent(Qt::TouchPointMoved, id, normalizedPos);
}

void QPaintWidget::removeTouch(int id)
{
    postTouchEvent(Qt::TouchPointReleased, id, QPointF(0, 0));
}

void QPaintWidget::receiveGesture(const _gestureEvent &gesture)
{
    QCoreApplication::postEvent(this, new QCustomGestureEvent(gesture), Qt::NormalEventPriority);
}

int QPaintWidget::pixelFor(int length, qreal normalized)
{
    const double product = static_cast<double>(length) * normalized;
    if (std::isnan(product))
        return 0;
    if (product > pixelLimit)
        return pixelLimit;
    if (product < -pixelLimit)
        return -pixelLimit;
    return static_cast<int>(product);
}

void QPaintWidget::postTouchEvent(Qt::TouchPointState state, int id, QPointF normalizedPos)
{
    const QPoint pos(pixelFor(canvasWidth.load(), normalizedPos.x()),
                     pixelFor(canvasHeight.load(), normalizedPos.y()));
    QCoreApplication::postEvent(this, new QCustomTouchEvent(state, id, pos, normalizedPos),
                                Qt::NormalEventPriority);
}

void QPaintWidget::setTouchLabel(const QString &label)
{
    touchLabel = label;
    refreshAllLabels();
}

void QPaintWidget::paintLine(QPoint from, QPoint to, int width, QColor color)
{
    if (image.isNull())
        return;
    QPainter painter(&image);
    painter.setPen(QPen(color, width, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.drawLine(from, to);
    painter.end();
    update(QRect(QPoint(qMin(from.x(), to.x()) - width, qMin(from.y(), to.y()) - width),
                 QPoint(qMax(from.x(), to.x()) + width, qMax(from.y(), to.y()) + width)));
}

void QPaintWidget::startBrush(PaintBrush &brush, QPoint point, int index,
                              const QList<QColor> &colors)
{
    brush.position = point;
    brush.index = index;
    brush.active = true;
    paintLine(point, point, penWidth, retrieveColor(colors, index));
}

void QPaintWidget::moveBrush(PaintBrush &brush, QPoint point, const QList<QColor> &colors)
{
    paintLine(brush.position, point, penWidth, retrieveColor(colors, brush.index));
    brush.position = point;
}

void QPaintWidget::removeBrush(PaintBrush &brush, QPoint point, const QList<QColor> &colors)
{
    paintLine(mouseBrush.position, point, penWidth, retrieveColor(colors, mouseBrush.index));
    brush.active = false;
}

bool QPaintWidget::event(QEvent *event)
{
    if (event->type() == CustomTouchEventType) {
        const QCustomTouchEvent &touch = *static_cast<QCustomTouchEvent *>(event);
        handleTouchEvent(touch);
        refreshLabel(touch.id);
        return true;
    }
    if (event->type() == CustomGestureEventType) {
        const _gestureEvent &gesture = static_cast<QCustomGestureEvent *>(event)->gesture;
        displayInLogWindow(QStringLiteral("Gesture event type: %1 phase: %2")
                               .arg(gesture.gestureCode).arg(gesture.phase),
                           Qt::black);
        displayCurrentGesture(gesture);
        return QWidget::event(event);
    }
    if (event->type() == QEvent::FontChange) {
        labelExtents.clear();
        refreshAllLabels();
    }
    return QWidget::event(event);
}

void QPaintWidget::handleTouchEvent(const QCustomTouchEvent &touch)
{
    static QMap<int, QPointF> lastNormalizedCoordinates;
    const QPointF &normalized = touch.normalizedPos;

    switch (touch.state) {
    case Qt::TouchPointPressed:
        startBrush(touchBrushes[touch.id], touch.pos, touch.id, touchColors);
        displayInLogWindow(QStringLiteral("Stylus %1 DOWN at coordinates ( %2 %3 )")
                               .arg(touch.id).arg(normalized.x()).arg(normalized.y()),
                           Qt::black);
        break;
    case Qt::TouchPointMoved: {
        // A move for a stylus with no stroke in progress has nowhere to
        // start from: drawing it would join it to a stale or invented point.
        auto brush = touchBrushes.find(touch.id);
        if (brush != touchBrushes.end())
            moveBrush(*brush, touch.pos, touchColors);
        const QPointF delta = normalized - lastNormalizedCoordinates.value(touch.id, QPointF(0, 0));
        const qreal distance = std::sqrt(delta.x() * delta.x() + delta.y() * delta.y());
        displayInLogWindow(QStringLiteral("Stylus %1 MOVE to coordinates ( %2 %3 ), delta: ( %4 %5 )")
                               .arg(touch.id).arg(normalized.x()).arg(normalized.y())
                               .arg(delta.x()).arg(delta.y()),
                           distance > jumpDistance ? QColor(Qt::red) : QColor(Qt::black));
        break;
    }
    case Qt::TouchPointReleased:
        touchBrushes.remove(touch.id);
        displayInLogWindow(QStringLiteral("Stylus %1 UP").arg(touch.id), Qt::black);
        break;
    default:
        break;
    }
    lastNormalizedCoordinates[touch.id] = normalized;
}

void QPaintWidget::mousePressEvent(QMouseEvent *event)
{
    if (mouseBrush.active)
        return;
    startBrush(mouseBrush, event->pos(), buttonIndex(event->button()), mouseColors);
    refreshLabel(mouseLabelKey);
}

void QPaintWidget::mouseDoubleClickEvent(QMouseEvent *event)
{
    mousePressEvent(event);
}

void QPaintWidget::mouseMoveEvent(QMouseEvent *event)
{
    if (!mouseBrush.active)
        return;
    moveBrush(mouseBrush, event->pos(), mouseColors);
    refreshLabel(mouseLabelKey);
}

void QPaintWidget::mouseReleaseEvent(QMouseEvent *event)
{
    // Only the stroke's own button ends it; a release with no stroke in
    // progress would otherwise join the last stroke's end to this point.
    if (!mouseBrush.active || buttonIndex(event->button()) != mouseBrush.index)
        return;
    removeBrush(mouseBrush, event->pos(), mouseColors);
    refreshLabel(mouseLabelKey);
}

void QPaintWidget::drawText(QPainter &painter, QString &text, int x, int y)
{
    // Drawn over the image, never into it. No repaint is asked for here:
    // refreshLabel asks for one only when a label moves, changes or goes,
    // so a standing label does not keep the GUI thread painting.
    painter.drawText(QRect(x, y, labelBoxWidth, labelBoxHeight), labelAlignment, text);
}

// What the label of `key` shows now, if anything: its text and the area it
// covers on the screen, grown by 4 pixels on every side like the pen (what
// must be repainted to draw it or to erase it).
bool QPaintWidget::currentLabel(int key, ShownLabel *label)
{
    int x = 0, y = 0;
    if (key == mouseLabelKey) {
        if (!mouseBrush.active)
            return false;
        label->second = QStringLiteral("Mouse button ") + QString::number(mouseBrush.index + 1);
        x = mouseBrush.position.x() + labelOffset;
        y = mouseBrush.position.y() - labelOffset;
    } else if (key == gestureLabelKey) {
        if (gestureText.isEmpty())
            return false;
        label->second = gestureText;
        x = gestureTextX;
        y = height() - gestureTextRise;
    } else {
        auto brush = touchBrushes.constFind(key);
        if (brush == touchBrushes.cend())
            return false;
        label->second = touchLabel + QLatin1Char(' ') + QString::number(brush->index + 1);
        x = brush->position.x() + labelOffset;
        y = brush->position.y() - labelOffset;
    }
    label->first = labelExtent(label->second).translated(x, y).adjusted(-4, -4, 4, 4);
    return true;
}

// Laying out a label's text is what a move costs most: the extent of a
// text in its box is laid out once per font and text, and moved with the
// box. The font's change empties the cache (event()).
QRect QPaintWidget::labelExtent(const QString &text)
{
    auto extent = labelExtents.constFind(text);
    if (extent != labelExtents.cend())
        return *extent;
    if (labelExtents.size() >= labelExtentLimit)
        labelExtents.clear();
    const QRect origin(0, 0, labelBoxWidth, labelBoxHeight);
    return *labelExtents.insert(text, fontMetrics().boundingRect(origin, labelAlignment, text) & origin);
}

// Only a label that moves, changes or vanishes asks for a repaint, of its
// old and its new area; every other label is left alone, so an event costs
// the same however many styli are down.
void QPaintWidget::refreshLabel(int key)
{
    ShownLabel now;
    const bool shown = currentLabel(key, &now);
    auto old = shownLabels.find(key);
    if (old != shownLabels.end()) {
        if (shown && *old == now)
            return;
        update(old->first);
        if (!shown) {
            shownLabels.erase(old);
            return;
        }
        *old = now;
    } else if (!shown) {
        return;
    } else {
        shownLabels.insert(key, now);
    }
    update(now.first);
}

void QPaintWidget::refreshAllLabels()
{
    QList<int> keys = shownLabels.keys();
    keys << mouseLabelKey << gestureLabelKey << touchBrushes.keys();
    for (int key : keys)
        refreshLabel(key);
}

void QPaintWidget::drawBrushLabel(QPainter &painter, const PaintBrush &brush, const QString &text)
{
    QString label = text + QLatin1Char(' ') + QString::number(brush.index + 1);
    drawText(painter, label, brush.position.x() + labelOffset, brush.position.y() - labelOffset);
}

void QPaintWidget::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    const QRect dirty = event->rect();
    painter.drawImage(dirty, image, dirty);

    // Every label is drawn, but one outside the area being painted would
    // leave no pixel: its text is not laid out, so a pass costs the same
    // however many styli stand elsewhere.
    const QRegion &painted = event->region();
    if (mouseBrush.active && labelMayShowIn(painted, mouseLabelKey))
        drawBrushLabel(painter, mouseBrush, QStringLiteral("Mouse button"));
    for (auto brush = touchBrushes.cbegin(); brush != touchBrushes.cend(); ++brush)
        if (labelMayShowIn(painted, brush.key()))
            drawBrushLabel(painter, *brush, touchLabel);
    if (!gestureText.isEmpty() && labelMayShowIn(painted, gestureLabelKey))
        drawText(painter, gestureText, gestureTextX, height() - gestureTextRise);
}

// False only for a label whose shown area lies wholly outside the region.
bool QPaintWidget::labelMayShowIn(const QRegion &region, int key) const
{
    auto shown = shownLabels.constFind(key);
    return shown == shownLabels.cend() || region.intersects(shown->first);
}

void QPaintWidget::resizeImage(QImage *image, const QSize &newSize)
{
    if (image->size() == newSize)
        return;
    QImage newImage(newSize, QImage::Format_RGB32);
    newImage.fill(Qt::white);
    QPainter painter(&newImage);
    painter.drawImage(QPoint(0, 0), *image);
    painter.end();
    *image = newImage;
}

void QPaintWidget::resizeEvent(QResizeEvent *event)
{
    canvasWidth = width();
    canvasHeight = height();
    if (image.width() < width() || image.height() < height()) {
        const int newWidth = max(image.width(), width() + imageMargin);
        const int newHeight = max(image.height(), height() + imageMargin);
        resizeImage(&image, QSize(newWidth, newHeight));
        update();
    }
    // The gesture text follows the bottom edge.
    refreshLabel(gestureLabelKey);
    QWidget::resizeEvent(event);
}

void QPaintWidget::clearGestureText()
{
    gestureText = QString();
    updateGestureTextArea();
    refreshLabel(gestureLabelKey);
}

void QPaintWidget::displayCurrentGesture(const _gestureEvent &gesture)
{
    if (gesture.phase == 3) {
        clearGestureTextAfterAdequateTime();
        return;
    }
    if (gesture.phase == 1 || gesture.phase == 4)
        gestureClock.restart();
    clearTimer.stop();
    gestureText = QStringLiteral("Current gesture: ");
    appendGestureDescription(gestureText, gesture);
    updateGestureTextArea();
    refreshLabel(gestureLabelKey);
    if (gesture.phase == 4)
        clearGestureTextAfterAdequateTime();
}

void QPaintWidget::appendGestureDescription(QString &text, const _gestureEvent &gesture)
{
    // Widened to double before comparing; NaN compares neither way and
    // gives the plain text.
    const double scale = gesture.scaleDelta;
    const double rotation = gesture.rotationDelta;
    switch (gesture.gestureCode) {
    case 1:
        if (scale > pinchThreshold)
            text += QStringLiteral("Pinch / Expand (Expand)");
        else if (scale < -pinchThreshold)
            text += QStringLiteral("Pinch / Expand (Pinch)");
        else
            text += QStringLiteral("Pinch / Expand");
        break;
    case 2:
        if (rotation < -rotateThreshold)
            text += QStringLiteral("Rotate (Clockwise)");
        else if (rotation > rotateThreshold)
            text += QStringLiteral("Rotate (Anti-clockwise)");
        else
            text += QStringLiteral("Rotate");
        break;
    case 3:
        text += QStringLiteral("Two finger drag");
        appendGestureDirection(text, gesture);
        break;
    case 4:
        text += QStringLiteral("Three finger drag");
        appendGestureDirection(text, gesture);
        break;
    case 5:
        text += QStringLiteral("Four finger drag");
        appendGestureDirection(text, gesture);
        break;
    case 6:
        text += QStringLiteral("Drag");
        appendGestureDirection(text, gesture);
        break;
    case 7: text += QStringLiteral("Tap"); break;
    case 8: text += QStringLiteral("Two finger tap"); break;
    case 9: text += QStringLiteral("Press"); break;
    case 10: text += QStringLiteral("Press and tap"); break;
    case 11:
        if (scale > squeezeThreshold)
            text += QStringLiteral("Squeeze / Splay (Splay)");
        else if (scale < -squeezeThreshold)
            text += QStringLiteral("Squeeze / Splay (Squeeze)");
        else
            text += QStringLiteral("Squeeze / Splay");
        break;
    case 12: text += QStringLiteral("Double tap"); break;
    case 13: text += QStringLiteral("Two finger double tap"); break;
    case 14: text += QStringLiteral("Three finger tap"); break;
    case 15: text += QStringLiteral("Three finger double tap"); break;
    case 16: text += QStringLiteral("Force press"); break;
    case 17: text += QStringLiteral("Force drag"); break;
    default: break;
    }
}

void QPaintWidget::appendGestureDirection(QString &text, const _gestureEvent &gesture)
{
    switch (gesture.direction) {
    case 1: text += QStringLiteral(" (left)"); break;
    case 2: text += QStringLiteral(" (right)"); break;
    case 3: text += QStringLiteral(" (up)"); break;
    case 4: text += QStringLiteral(" (down)"); break;
    default: break;
    }
}

qint64 QPaintWidget::gestureClearDelay(bool clockStarted, qint64 elapsedMs)
{
    if (!clockStarted || elapsedMs < 0)
        elapsedMs = 0;
    return elapsedMs >= gestureClearMs ? 0 : gestureClearMs - elapsedMs;
}

void QPaintWidget::clearGestureTextAfterAdequateTime()
{
    if (gestureText.isEmpty() || clearTimer.isActive())
        return;
    const bool started = gestureClock.isValid();
    qint64 elapsed = 0;
    if (started)
        elapsed = gestureElapsedForTest ? gestureElapsedForTest() : gestureClock.elapsed();
    const qint64 delay = gestureClearDelay(started, elapsed);
    if (delay == 0)
        clearGestureText();
    else
        clearTimer.start(int(delay));
}

void QPaintWidget::updateGestureTextArea()
{
    update(0, height() - gestureStripHeight, width(), gestureStripHeight);
}
