#include "qtvexopaintdemo.h"

#include "HxReceiver.h"
#include "logwindow.h"
#include "qpaintwidget.h"
#include "ui_qtvexopaintdemo.h"

QtVEXOPaintDemo::QtVEXOPaintDemo(QWidget *parent)
    : QMainWindow(parent),
      ui(new Ui_QtVEXOPaintDemo)
{
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("Qt VEXO Paint Demo"));
    ui->paintWidget->setTouchLabel(QStringLiteral("VEXO Stylus"));
    // Without the driver the window still opens and the mouse still draws.
    HxInitialize(ui->paintWidget);
}

QtVEXOPaintDemo::~QtVEXOPaintDemo()
{
    // Stop the driver's callbacks before the canvas they post to goes away.
    HxDeinitialize();
    delete ui;
}

void QtVEXOPaintDemo::on_actionLog_Window_triggered()
{
    showLogWindow(this);
}
