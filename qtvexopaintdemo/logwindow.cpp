#include "logwindow.h"

#include <QFont>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWidget>

QMutex logMutex;
LogWindow *logWindow = nullptr;
QTextEdit *logTextEdit = nullptr;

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
}

void LogWindow::clearLog()
{
    if (!logMutex.tryLock(0))
        return;
    if (logTextEdit)
        logTextEdit->clear();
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
        logTextEdit->setTextColor(color);
        logTextEdit->append(text);
        QTextCursor cursor = logTextEdit->textCursor();
        cursor.movePosition(QTextCursor::End, QTextCursor::MoveAnchor);
        logTextEdit->setTextCursor(cursor);
    }
    logMutex.unlock();
}
