// A stand-in daemon for the end-to-end tests that floods its client with
// pointer records: many styli moving at a high rate, far more than the
// touch session of vexosim. It logs every request as vexosim does and
// takes its commands, one a line, on standard input:
//   burst   every stylus down, one position per stylus per frame for the
//           burst's length, every stylus up; prints "burst 1/4 sent",
//           "burst 2/4 sent", "burst 3/4 sent" as that much of it is out,
//           and "burst sent" once all of it is out and acknowledged
//   exit    the exit record (0x200); prints "exit sent"
// It ends on SIGTERM or SIGINT, or when its standard input closes.
// Usage: touch_flood [--port N] [--styli N] [--hz N] [--seconds N]
// (the rate a divisor of 1000, so that frames come a whole number of ms apart)
#include "vexosim.h"

#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t gStop = 0;

void onSignal(int) { gStop = 1; }

struct Options {
    uint16_t port = 4141;
    int styli = 10;
    int hz = 1000;
    int seconds = 10;
};

bool parseOptions(int argc, char** argv, Options* o)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const long v = std::strtol(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--port") == 0 && v >= 0 && v <= 65535)
            o->port = uint16_t(v);
        else if (std::strcmp(argv[i], "--styli") == 0 && v >= 1 && v <= 255)
            o->styli = int(v);
        else if (std::strcmp(argv[i], "--hz") == 0 && v >= 1 && v <= 1000 && 1000 % v == 0)
            o->hz = int(v);
        else if (std::strcmp(argv[i], "--seconds") == 0 && v >= 1 && v <= 600)
            o->seconds = int(v);
        else
            return false;
    }
    return argc % 2 == 1;
}

uint32_t coordinate(double v) { return uint32_t(std::lround(32767.5 + 32000.0 * v)); }

// Each stylus circles the canvas's middle on a ring of its own, clear of
// the canvas's top left corner, where the tests click.
vexosim::PointerRecord position(int stylus, int styli, int step)
{
    const double radius = 0.35 + 0.5 * stylus / styli;
    const double angle = step * 0.01 + stylus * 0.7;
    return vexosim::makeXY(1, uint8_t(stylus), coordinate(radius * std::cos(angle)),
                           coordinate(radius * std::sin(angle)));
}

std::vector<std::vector<vexosim::PointerRecord>> burstFrames(const Options& o)
{
    const int count = o.hz * o.seconds;
    std::vector<std::vector<vexosim::PointerRecord>> frames(count);
    for (int k = 0; k < count; ++k) {
        for (int s = 0; s < o.styli; ++s) {
            frames[k].push_back(position(s, o.styli, k));
            if (k == 0)
                frames[k].push_back(vexosim::makeTouchState(1, uint8_t(s), true));
            if (k == count - 1)
                frames[k].push_back(vexosim::makeTouchState(1, uint8_t(s), false));
        }
    }
    return frames;
}

void say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parseOptions(argc, argv, &o)) {
        std::fprintf(stderr, "usage: touch_flood [--port N] [--styli 1..255] [--hz N, a divisor "
                             "of 1000] [--seconds 1..600]\n");
        return 1;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGPIPE, SIG_IGN);

    vexosim::Daemon daemon;
    daemon.setLogSink([](const std::string& line) { say(line.c_str()); });
    if (!daemon.start(o.port))
        return 2;

    const std::vector<std::vector<vexosim::PointerRecord>> frames = burstFrames(o);
    size_t burstRecords = 0;
    for (const auto& f : frames)
        burstRecords += f.size();
    // Records sent before the burst began, and the quarters reported.
    size_t sentBefore = 0;
    bool burstRunning = false;
    int quartersSaid = 0;
    std::string pending;
    while (!gStop) {
        if (burstRunning) {
            const size_t sent = daemon.pointerRecordsSent() - sentBefore;
            while (quartersSaid < 3 && sent >= burstRecords * (quartersSaid + 1) / 4) {
                ++quartersSaid;
                std::printf("burst %d/4 sent\n", quartersSaid);
                std::fflush(stdout);
            }
            if (sent >= burstRecords && daemon.outgoingIdle()) {
                say("burst sent");
                burstRunning = false;
            }
        }
        pollfd p{0, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        char buf[256];
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0)
            break;
        pending.append(buf, size_t(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
            const std::string line = pending.substr(0, nl);
            if (line == "burst") {
                sentBefore = daemon.pointerRecordsSent();
                std::printf("burst: %d styli at %d Hz for %d s, %zu records\n", o.styli, o.hz,
                            o.seconds, burstRecords);
                std::fflush(stdout);
                daemon.schedulePointerFrames(frames, 1000 / o.hz);
                burstRunning = true;
                quartersSaid = 0;
            } else if (line == "exit") {
                daemon.sendPointerRecords({vexosim::makeExitRequest()});
                say("exit sent");
            }
        }
    }
    daemon.stop();
    return 0;
}
