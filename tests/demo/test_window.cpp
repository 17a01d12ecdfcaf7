// The main window's form and menu, and the log window fed by the canvas.
// The log window is process-wide state, so the cases run in order.
#include "HxReceiver.h"
#include "logwindow.h"
#include "qpaintwidget.h"
#include "qtvexopaintdemo.h"

#include <QAction>
#include <QGridLayout>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QtTest>

namespace {

// One block of a log view: its text and the foreground colour of its first fragment. Equality
// needs both to match.
struct LogLine
{
    QString text;
    QColor color;

    bool operator==(const LogLine &other) const { return text == other.text && color == other.color; }
};

// Lets QCOMPARE print a mismatched LogLine as its text followed by its colour name.
char *toString(const LogLine &line)
{
    return QTest::toString(line.text + QLatin1Char(' ') + line.color.name());
}

// Walks the view's document block by block. An empty block has no fragment, so its colour stays an
// invalid QColor. A null view yields an empty list.
QList<LogLine> linesOf(const QTextEdit *view)
{
    QList<LogLine> lines;
    if (!view)
        return lines;
    for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next()) {
        QColor color;
        if (block.begin() != block.end())
            color = block.begin().fragment().charFormat().foreground().color();
        lines.append({block.text(), color});
    }
    return lines;
}

// Reads the process-wide logTextEdit. It is null before the log window exists and again once the
// main window is deleted, so this then returns an empty list.
QList<LogLine> logLines()
{
    return linesOf(logTextEdit);
}

QStringList logTexts()
{
    QStringList texts;
    for (const LogLine &line : logLines())
        texts << line.text;
    return texts;
}

} // namespace

// The cases run in declared order and build on each other. For example, the "fresh line" written
// in clearLogStartsAFreshDocument is what busyLogLockSkipsWithoutWaiting expects to survive.
class TestWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void linesBeforeTheLogWindowAreDropped();
    void formHasItsNamedParts();
    void logWindowMenuShowsOneWindow();
    void stylusEventsAreLoggedInTheirColours();
    void hiddenLogKeepsCollecting();
    void clearLogStartsAFreshDocument();
    void busyLogLockSkipsWithoutWaiting();
    void aTurnsLinesGoInOneEdit();
    void clearLogDropsLinesNotYetShown();
    void busyLockAtTheTurnDefersTheLines();
    void stylusLabelsReadVexoStylus();
    void mainWindowTakesTheLogWindowWithIt();

private:
    QtVEXOPaintDemo *window = nullptr;
    QPaintWidget *canvas = nullptr;
};

void TestWindow::initTestCase()
{
    // The window on its own: no settings file, no daemon.
    SetReceiverUsesLibraryForTest(false);
    window = new QtVEXOPaintDemo;
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // The canvas is found by object name. Every later case drives stylus events through it.
    canvas = window->findChild<QPaintWidget *>(QStringLiteral("paintWidget"));
    QVERIFY(canvas);
}

void TestWindow::cleanupTestCase()
{
    // The last case deletes the window and sets the pointer to null. Deleting a null pointer does
    // nothing.
    delete window;
}

void TestWindow::linesBeforeTheLogWindowAreDropped()
{
    QVERIFY(!logWindow);
    canvas->addTouch(0, QPointF(0.5, 0.5));
    canvas->removeTouch(0);
    // Lets any queued log work run before checking that no log window came into being.
    QCoreApplication::processEvents();
    QVERIFY(!logWindow);
    QVERIFY(!logTextEdit);
}

void TestWindow::formHasItsNamedParts()
{
    QCOMPARE(window->windowTitle(), QStringLiteral("Qt VEXO Paint Demo"));
    QCOMPARE(window->objectName(), QStringLiteral("QtVEXOPaintDemo"));
    QCOMPARE(window->size(), QSize(800, 600));
    auto *central = window->findChild<QWidget *>(QStringLiteral("centralwidget"));
    QCOMPARE(window->centralWidget(), central);
    auto *grid = central->findChild<QGridLayout *>(QStringLiteral("gridLayout"));
    QVERIFY(grid);
    QCOMPARE(grid->spacing(), 6);
    QCOMPARE(grid->contentsMargins(), QMargins(0, 0, 0, 0));
    // The canvas is the grid's only checked item, at row 0, column 0, with no margins around it.
    QCOMPARE(grid->itemAtPosition(0, 0)->widget(), static_cast<QWidget *>(canvas));
    auto *menubar = window->findChild<QMenuBar *>(QStringLiteral("menubar"));
    QCOMPARE(window->menuBar(), menubar);
    auto *menu = window->findChild<QMenu *>(QStringLiteral("windowMenu"));
    QCOMPARE(menu->title(), QStringLiteral("Windows"));
    auto *action = window->findChild<QAction *>(QStringLiteral("actionLog_Window"));
    QCOMPARE(action->text(), QStringLiteral("Log Window"));
    // Exactly one action in the Windows menu, and exactly one menu on the bar.
    QCOMPARE(menu->actions(), QList<QAction *>{action});
    QCOMPARE(menubar->actions(), QList<QAction *>{menu->menuAction()});
}

void TestWindow::logWindowMenuShowsOneWindow()
{
    auto *action = window->findChild<QAction *>(QStringLiteral("actionLog_Window"));
    action->trigger();
    QVERIFY(logWindow);
    QVERIFY(logTextEdit);
    LogWindow *first = logWindow;
    QCOMPARE(first->windowTitle(), QStringLiteral("VEXO Touch Log"));
    QCOMPARE(first->size(), QSize(640, 480));
    // Parented to the main window. This is why deleting the main window removes the log window in
    // the last case.
    QCOMPARE(first->parentWidget(), static_cast<QWidget *>(window));
    QVERIFY(first->isVisible());
    QVERIFY(logTextEdit->isReadOnly());
    QCOMPARE(logTextEdit->font().family(), QStringLiteral("Monospace"));
    QCOMPARE(logTextEdit->font().pointSize(), 11);
    QCOMPARE(logTextEdit->font().weight(), 75);

    // A second trigger reuses the existing window rather than building another. The single
    // LogWindow child confirms it.
    action->trigger();
    QCOMPARE(logWindow, first);
    QCOMPARE(window->findChildren<LogWindow *>().size(), 1);
    // The earlier stylus events left no trace.
    QCOMPARE(logTextEdit->toPlainText(), QString());
}

// Deltas are taken from the stylus's previous position, not from the press: 0.7 − 0.55 gives 0.15.
// The pairs 0.05 (black) / 0.15 (red) and 0.08 (black) / 0.0801 (red) show that red begins for x
// deltas just above 0.08.
void TestWindow::stylusEventsAreLoggedInTheirColours()
{
    canvas->addTouch(0, QPointF(0.5, 0.25));
    canvas->updateTouch(0, QPointF(0.55, 0.25));
    canvas->updateTouch(0, QPointF(0.7, 0.25));
    canvas->removeTouch(0);
    // A stylus never seen before measures its first delta from (0, 0).
    canvas->updateTouch(4, QPointF(0.08, 0));
    canvas->updateTouch(5, QPointF(0.0801, 0));
    // A press after a release starts again from the new press position.
    canvas->addTouch(0, QPointF(0.9, 0.9));
    canvas->updateTouch(0, QPointF(0.91, 0.9));
    canvas->removeTouch(0);
    // Nine lines: four from the first press, two from the styluses 4 and 5, and three from the
    // second press.
    QTRY_COMPARE_WITH_TIMEOUT(logLines().size(), 9, 5000);

    const QList<LogLine> lines = logLines();
    const QColor black(Qt::black), red(Qt::red);
    const QList<LogLine> expected{
        {"Stylus 0 DOWN at coordinates ( 0.5 0.25 )", black},
        {"Stylus 0 MOVE to coordinates ( 0.55 0.25 ), delta: ( 0.05 0 )", black},
        {"Stylus 0 MOVE to coordinates ( 0.7 0.25 ), delta: ( 0.15 0 )", red},
        {"Stylus 0 UP", black},
        {"Stylus 4 MOVE to coordinates ( 0.08 0 ), delta: ( 0.08 0 )", black},
        {"Stylus 5 MOVE to coordinates ( 0.0801 0 ), delta: ( 0.0801 0 )", red},
        {"Stylus 0 DOWN at coordinates ( 0.9 0.9 )", black},
        {"Stylus 0 MOVE to coordinates ( 0.91 0.9 ), delta: ( 0.01 0 )", black},
        {"Stylus 0 UP", black},
    };
    for (int i = 0; i < expected.size(); ++i) {
        QCOMPARE(lines[i].text, expected[i].text);
        QCOMPARE(lines[i].color, expected[i].color);
    }
    // The view follows the newest line.
    QCOMPARE(logTextEdit->textCursor().position(), logTextEdit->document()->characterCount() - 1);
}

void TestWindow::hiddenLogKeepsCollecting()
{
    const int before = logLines().size();
    // Closing only hides the window. logWindow stays set and keeps gathering lines.
    logWindow->close();
    QVERIFY(logWindow);
    QVERIFY(!logWindow->isVisible());
    canvas->addTouch(3, QPointF(0.5, 0.5));
    canvas->removeTouch(3);
    // Two more lines, the DOWN and the UP of stylus 3, arrive while the window is hidden.
    QTRY_COMPARE_WITH_TIMEOUT(logLines().size(), before + 2, 5000);
    window->findChild<QAction *>(QStringLiteral("actionLog_Window"))->trigger();
    QVERIFY(logWindow->isVisible());
    QCOMPARE(logTexts().last(), QStringLiteral("Stylus 3 UP"));
}

void TestWindow::clearLogStartsAFreshDocument()
{
    // The Clear Log button is the log window's only push button.
    auto *button = logWindow->findChild<QPushButton *>();
    QVERIFY(button);
    QCOMPARE(button->text(), QStringLiteral("Clear Log"));
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(logTextEdit->toPlainText(), QString());

    displayInLogWindow(QStringLiteral("fresh line"), Qt::red);
    // Lines are applied on a later turn of the event loop, so the new line appears only after
    // this.
    QCoreApplication::processEvents();
    const QList<LogLine> lines = logLines();
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0].text, QStringLiteral("fresh line"));
    QCOMPARE(lines[0].color, QColor(Qt::red));
}

void TestWindow::busyLogLockSkipsWithoutWaiting()
{
    auto *button = logWindow->findChild<QPushButton *>();
    logWindow->close();
    // The test thread holds the lock itself. If any of the next three calls waited for it, the
    // test would hang. Instead, each one skips its work.
    QVERIFY(logMutex.tryLock(0));
    displayInLogWindow(QStringLiteral("dropped"), Qt::black);
    showLogWindow(window);
    QTest::mouseClick(button, Qt::LeftButton);
    logMutex.unlock();
    QCoreApplication::processEvents();
    // The dropped line never appears, the clear had no effect, and the window stays hidden.
    QCOMPARE(logTexts(), QStringList{QStringLiteral("fresh line")});
    QVERIFY(!logWindow->isVisible());
}

// The lines of one turn of the event loop reach the view together, one
// change of its document, and read exactly as one append per line reads.
void TestWindow::aTurnsLinesGoInOneEdit()
{
    window->findChild<QAction *>(QStringLiteral("actionLog_Window"))->trigger();
    QTest::mouseClick(logWindow->findChild<QPushButton *>(), Qt::LeftButton);
    // Counts changes to the document, to show the 500 lines arrive as one edit.
    QSignalSpy changes(logTextEdit->document(), &QTextDocument::contentsChange);

    // A separate view with the same font, filled by one colour change and one append per line,
    // gives the expected blocks and colours.
    QTextEdit reference;
    reference.setFont(logTextEdit->font());
    const QColor colors[] = {Qt::black, Qt::red, Qt::red, Qt::black, Qt::black};
    const int lineCount = 500;
    for (int i = 0; i < lineCount; ++i) {
        const QString text = QStringLiteral("Stylus %1 MOVE line %2").arg(i % 7).arg(i);
        const QColor color = colors[i % 5];
        displayInLogWindow(text, color);
        reference.setTextColor(color);
        reference.append(text);
    }
    // Nothing is applied yet, because the lines wait for the event loop.
    QCOMPARE(changes.count(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(logLines().size(), lineCount, 5000);
    QCOMPARE(changes.count(), 1);
    QCOMPARE(logLines(), linesOf(&reference));
    QCOMPARE(logTextEdit->textCursor().position(), logTextEdit->document()->characterCount() - 1);
    // The view follows the newest line, once its layout has settled.
    QScrollBar *scroll = logTextEdit->verticalScrollBar();
    // 500 lines overflow the view, so following the newest line really means scrolling.
    QVERIFY(scroll->maximum() > 0);
    // Waits, because the scroll bar reaches its maximum only after the layout settles.
    QTRY_COMPARE_WITH_TIMEOUT(scroll->value(), scroll->maximum(), 5000);
}

void TestWindow::clearLogDropsLinesNotYetShown()
{
    displayInLogWindow(QStringLiteral("gathered, then cleared"), Qt::red);
    QTest::mouseClick(logWindow->findChild<QPushButton *>(), Qt::LeftButton);
    displayInLogWindow(QStringLiteral("after the clear"), Qt::black);
    // The red line gathered before the clear never shows, although it was accepted before the
    // click.
    QTRY_COMPARE_WITH_TIMEOUT(logTexts(), QStringList{QStringLiteral("after the clear")}, 5000);
    // Gives any later turn the chance to apply a line that was still held.
    QCoreApplication::processEvents();
    QCOMPARE(logLines(), (QList<LogLine>{{QStringLiteral("after the clear"), Qt::black}}));
}

// The lock is never waited for, but a line it let in is never lost: when
// the lock is taken at the turn, the line waits for a later turn.
void TestWindow::busyLockAtTheTurnDefersTheLines()
{
    displayInLogWindow(QStringLiteral("deferred"), Qt::red);
    QVERIFY(logMutex.tryLock(0));
    // Three turns pass with the lock held. The line stays gathered but is not applied.
    for (int turn = 0; turn < 3; ++turn)
        QCoreApplication::processEvents();
    const QStringList whileTaken = logTexts();
    logMutex.unlock();
    QCOMPARE(whileTaken, QStringList{QStringLiteral("after the clear")});
    // After the unlock, a later turn applies the deferred line in its red colour.
    QTRY_COMPARE_WITH_TIMEOUT(logTexts().size(), 2, 5000);
    QCOMPARE(logLines().last(), (LogLine{QStringLiteral("deferred"), Qt::red}));
}

// The window names its styluses "VEXO Stylus": its canvas draws the same
// label as a canvas told so, and not the canvas's own default.
void TestWindow::stylusLabelsReadVexoStylus()
{
    // Presses at (0.05, 0.85), grabs the widget, and crops a 500×16 strip starting 8 pixels right
    // of and 8 pixels above that touch's pixel. It then releases the touch so the canvas is clear
    // again.
    auto labelImage = [](QPaintWidget *target) {
        target->addTouch(0, QPointF(0.05, 0.85));
        QCoreApplication::processEvents();
        const QPoint pos(QPaintWidget::pixelFor(target->width(), 0.05),
                         QPaintWidget::pixelFor(target->height(), 0.85));
        const QImage label = target->grab().toImage().convertToFormat(QImage::Format_RGB32)
                                 .copy(pos.x() + 8, pos.y() - 8, 500, 16);
        target->removeTouch(0);
        QCoreApplication::processEvents();
        return label;
    };
    QPaintWidget named, plain;
    for (QPaintWidget *other : {&named, &plain}) {
        // The standalone canvases match the main canvas's size, so pixelFor places the touch on
        // the same pixel in all three.
        other->resize(canvas->size());
        other->show();
        QVERIFY(QTest::qWaitForWindowExposed(other));
    }
    named.setTouchLabel(QStringLiteral("VEXO Stylus"));
    const QImage shown = labelImage(canvas);
    QCOMPARE(shown, labelImage(&named));
    QVERIFY(shown != labelImage(&plain));
}

void TestWindow::mainWindowTakesTheLogWindowWithIt()
{
    // The log window goes with its parent, and the process-wide pointers are cleared. Setting
    // window to null leaves nothing for cleanupTestCase to delete.
    delete window;
    window = nullptr;
    QVERIFY(!logWindow);
    QVERIFY(!logTextEdit);
    // The test expects this call to return normally now that there is no view to write to.
    displayInLogWindow(QStringLiteral("after the end"), Qt::black);
}

QTEST_MAIN(TestWindow)
#include "test_window.moc"
