// A Qt program with a leak of its own: a window that, once shown, drops the
// only pointer to a block it allocated, and ends normally when it is closed.
// Run the way the end-to-end tests run the demo, a sanitizer build must end
// it with a leak report, however the platform's own modules behave.
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <cstring>

namespace {
void* volatile gLeaked = nullptr;

void leakABlock()
{
    gLeaked = std::malloc(96);
    std::memset(gLeaked, 0x5A, 96);
    gLeaked = nullptr;   // nothing refers to the block any more
}
}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("Qt Leak Selftest");
    window.resize(200, 100);
    window.show();
    QTimer::singleShot(0, &leakABlock);
    return app.exec();
}
