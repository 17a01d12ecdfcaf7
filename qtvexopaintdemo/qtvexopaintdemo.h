/*
 * Main window that owns the generated form, hands the form's canvas to the driver, and stops the
 * driver before freeing the form.
 */
#ifndef QTVEXOPAINTDEMO_H
#define QTVEXOPAINTDEMO_H

#include <QMainWindow>

class Ui_QtVEXOPaintDemo;

class QtVEXOPaintDemo : public QMainWindow
{
    Q_OBJECT

public:
    explicit QtVEXOPaintDemo(QWidget *parent = nullptr);
    ~QtVEXOPaintDemo() override;

private slots:
    void on_actionLog_Window_triggered();

private:
    Ui_QtVEXOPaintDemo *ui;
};

#endif // QTVEXOPAINTDEMO_H
