#include "qpaintwidget.h"

#include "logwindow.h"
#include "utilities.h"

#include <QCoreApplication>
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
        handleTouchEvent(*static_cast<QCustomTouchEvent *>(event));
        return true;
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
}

void QPaintWidget::mouseReleaseEvent(QMouseEvent *event)
{
    // Only the stroke's own button ends it; a release with no stroke in
    // progress would otherwise join the last stroke's end to this point.
    if (!mouseBrush.active || buttonIndex(event->button()) != mouseBrush.index)
        return;
    removeBrush(mouseBrush, event->pos(), mouseColors);
}

void QPaintWidget::drawText(QPainter &painter, QString &text, int x, int y)
{
    QRect covered;
    painter.drawText(QRect(x, y, labelBoxWidth, labelBoxHeight), Qt::AlignLeft | Qt::AlignVCenter,
                     text, &covered);
    // Drawn over the image, never into it: asking for this area again makes
    // the next pass either draw the label anew or copy the image over it.
    update(covered.adjusted(-4, -4, 4, 4));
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

    if (mouseBrush.active)
        drawBrushLabel(painter, mouseBrush, QStringLiteral("Mouse button"));
    for (auto brush = touchBrushes.cbegin(); brush != touchBrushes.cend(); ++brush)
        drawBrushLabel(painter, *brush, touchLabel);
    if (!gestureText.isEmpty())
        drawText(painter, gestureText, 15, height() - 30);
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
    QWidget::resizeEvent(event);
}

void QPaintWidget::clearGestureText()
{
    gestureText = QString();
    updateGestureTextArea();
}

void QPaintWidget::updateGestureTextArea()
{
    update(0, height() - gestureStripHeight, width(), gestureStripHeight);
}
