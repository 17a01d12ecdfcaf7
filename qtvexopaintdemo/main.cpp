#include "qtvexopaintdemo.h"

#include <QApplication>

#ifdef QT_STATIC
// A static Qt carries its platform plugins inside the program; a shared
// build loads the installed one, and the platform stays Qt's choice.
#include <QtPlugin>
Q_IMPORT_PLUGIN(QXcbIntegrationPlugin)
#endif

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QtVEXOPaintDemo window;
    window.show();
    return application.exec();
}
