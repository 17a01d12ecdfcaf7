#include "logwindow.h"

#include <QFont>
#include <QHBoxLayout>
#include <QMetaObject>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QVector>
#include <QWidget>

QMutex logMutex;
LogWindow *logWindow = nullptr;
QTextEdit *logTextEdit = nullptr;

namespace {

struct LogLine
{
    QString text;
    QColor color;
};

// Lines made since the last turn of the event loop. Appending them one by
// one costs the text view a layout and a scroll each, which at thousands
// of events a second is more than the GUI thread can give: they are
// gathered here and appended together once a turn.
QVector<LogLine> pendingLines;
bool appendQueued = false;

// Appends the lines as new paragraphs in one edit block, each in its own
// colour, exactly as one append per line would, then shows the newest.
void appendLines(QTextEdit *view, const QVector<LogLine> &lines)
{
    // A view scrolled to its end stays there, as QTextEdit::append keeps it.
    QScrollBar *scroll = view->verticalScrollBar();
    const bool atBottom = scroll->value() >= scroll->maximum();
    QTextCursor cursor(view->document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    QTextCharFormat format = view->currentCharFormat();
    const QTextBlockFormat blockFormat = view->textCursor().blockFormat();
    for (const LogLine &line : lines) {
        format.setForeground(line.color);
        // A fresh document's first line takes its one empty paragraph.
        if (view->document()->isEmpty())
            cursor.setCharFormat(format);
        else
            cursor.insertBlock(blockFormat, format);
        cursor.insertText(line.text, format);
    }
    cursor.endEditBlock();
    // The view's own cursor at the end takes the last line's colour too.
    QTextCursor end = view->textCursor();
    end.movePosition(QTextCursor::End, QTextCursor::MoveAnchor);
    view->setTextCursor(end);
    if (atBottom)
        scroll->setValue(scroll->maximum());
}

void appendPendingLines();

void queueAppend()
{
    appendQueued = true;
    // Queued behind the events already posted, so one append takes the
    // lines of a whole turn; it dies with the text view.
    QMetaObject::invokeMethod(logTextEdit, &appendPendingLines, Qt::QueuedConnection);
}

void appendPendingLines()
{
    appendQueued = false;
    if (!logMutex.tryLock(0)) {
        // Never waited for: the lines wait for the next turn instead.
        queueAppend();
        return;
    }
    if (logTextEdit && !pendingLines.isEmpty())
        appendLines(logTextEdit, pendingLines);
    pendingLines.clear();
    logMutex.unlock();
}

} // namespace

LogWindow::LogWindow(QWidget *parent)
    : QMainWindow(parent)
{
    QWidget *central = new QWidget;
    QVBoxLayout *verticalLayout = new QVBoxLayout;
    QHBoxLayout *buttonLayout = new QHBoxLayout;
    QTextEdit *textEdit = new QTextEdit;
    QPushButton *clearButton = new QPushButton(QStringLiteral("Clear Log"));

    QFont font(QStringLiteral("Monospace"), 11, 75);
    font.setStyleHint(QFont::TypeWriter);
    textEdit->setFont(font);
    textEdit->setReadOnly(true);
    // A read-only view offers no undo; its history would only grow with
    // every line.
    textEdit->setUndoRedoEnabled(false);

    buttonLayout->addWidget(clearButton);
    buttonLayout->addStretch();

    verticalLayout->setContentsMargins(2, 2, 2, 2);
    verticalLayout->setSpacing(2);
    verticalLayout->addWidget(textEdit);
    verticalLayout->addLayout(buttonLayout);

    central->setLayout(verticalLayout);
    setCentralWidget(central);

    resize(640, 480);
    setWindowTitle(QStringLiteral("VEXO Touch Log"));

    logTextEdit = textEdit;
    connect(clearButton, &QPushButton::clicked, this, &LogWindow::clearLog);
}

LogWindow::~LogWindow()
{
    logWindow = nullptr;
    logTextEdit = nullptr;
    pendingLines.clear();
    appendQueued = false;
}

void LogWindow::clearLog()
{
    if (!logMutex.tryLock(0))
        return;
    if (logTextEdit)
        logTextEdit->clear();
    // Lines gathered but not yet shown go too: what follows starts afresh.
    pendingLines.clear();
    logMutex.unlock();
}

void showLogWindow(QWidget *parent)
{
    if (!logMutex.tryLock(0))
        return;
    if (!logWindow)
        logWindow = new LogWindow(parent);
    logWindow->show();
    logWindow->raise();
    logMutex.unlock();
}

void displayInLogWindow(QString text, QColor color)
{
    if (!logMutex.tryLock(0))
        return;
    if (logTextEdit) {
        pendingLines.append({text, color});
        if (!appendQueued)
            queueAppend();
    }
    logMutex.unlock();
}
