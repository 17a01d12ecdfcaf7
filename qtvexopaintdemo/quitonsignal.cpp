#include "quitonsignal.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace {

const int quitSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The handler's only way to the GUI thread: one byte into a pipe whose
// read end the event loop watches. Both ends are non-blocking, so a full
// pipe never holds the handler up (one byte is already waiting then).
int wakePipe[2] = {-1, -1};
volatile std::sig_atomic_t quitRequested = 0;

// Runs on whichever thread the signal lands on: only async-signal-safe
// calls here.
void onQuitSignal(int signal)
{
    if (quitRequested) {
        // The orderly end is asked for already: this one ends the process.
        struct sigaction byDefault = {};
        byDefault.sa_handler = SIG_DFL;
        sigemptyset(&byDefault.sa_mask);
        sigaction(signal, &byDefault, nullptr);
        raise(signal);
        return;
    }
    quitRequested = 1;
    const int savedErrno = errno;
    const char byte = 1;
    if (write(wakePipe[1], &byte, 1) < 0) {
        // Full: a byte is waiting already.
    }
    errno = savedErrno;
}

bool makeWakePipe()
{
    if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) == 0)
        return true;
    wakePipe[0] = wakePipe[1] = -1;
    return false;
}

void drainWakePipe()
{
    char bytes[16];
    while (read(wakePipe[0], bytes, sizeof bytes) > 0) {
    }
}

} // namespace

bool quitOnSignals()
{
    static bool installed = false;
    if (installed)
        return true;
    QCoreApplication *application = QCoreApplication::instance();
    if (!application || !makeWakePipe())
        return false;
    auto *notifier = new QSocketNotifier(wakePipe[0], QSocketNotifier::Read, application);
    QObject::connect(notifier, &QSocketNotifier::activated, application, [] {
        drainWakePipe();
        QCoreApplication::quit();
    });

    struct sigaction action = {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : quitSignals)
        sigaddset(&action.sa_mask, signal);
    action.sa_flags = SA_RESTART;
    for (int signal : quitSignals) {
        struct sigaction inherited = {};
        if (sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN)
            continue;
        sigaction(signal, &action, nullptr);
    }
    installed = true;
    return true;
}
