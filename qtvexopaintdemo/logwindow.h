#ifndef LOGWINDOW_H
#define LOGWINDOW_H

#include <QColor>
#include <QMainWindow>
#include <QMutex>
#include <QString>

class QTextEdit;

// The log window lists every stylus and gesture event as a coloured line.
class LogWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit LogWindow(QWidget *parent = nullptr);
    ~LogWindow() override;

private slots:
    void clearLog();
};

// Only ever tried with a zero time-out: a line, a clear or a show that
// finds it taken is skipped, so nothing here can block the GUI thread.
extern QMutex logMutex;
extern LogWindow *logWindow;
extern QTextEdit *logTextEdit;

// Creates the log window on first use, then shows and raises it.
void showLogWindow(QWidget *parent);

// Appends a line in the colour given; dropped while there is no log window.
void displayInLogWindow(QString text, QColor color);

#endif // LOGWINDOW_H
