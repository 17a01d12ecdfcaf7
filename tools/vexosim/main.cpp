// vexosim: the stand-in driver daemon as a program, for the demo and for
// end-to-end tests. Every request is logged to standard output with a
// timestamp.
#include "vexosim.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile std::sig_atomic_t gStopRequested = 0;

void onSignal(int) { gStopRequested = 1; }

struct Options {
    uint16_t port = 4141;
    bool touchSession = false;
    bool exitAfter = false;
    double durationSecs = 0;  // 0: until a signal
    int startDelayMs = 1000;
    int intervalMs = 15;
    int styli = 5;
    bool quiet = false;
    struct ArmedFault {
        vexosim::Fault fault;
        uint32_t code;
        uint32_t param;
    };
    std::vector<ArmedFault> faults;
};

void usage(FILE* to)
{
    std::fprintf(to,
                 "usage: vexosim [options]\n"
                 "  --port N             listen on 127.0.0.1:N (default 4141; 0 picks a free port)\n"
                 "  --scenario NAME      play a scenario once the client asks for pointer data;\n"
                 "                       NAME: touch-session\n"
                 "  --exit-after         end the scenario with the exit record (0x200), then stop\n"
                 "                       once the client has gone\n"
                 "  --styli N            styli drawing in the touch session, 1..7 (default 5)\n"
                 "  --start-delay MS     wait before the scenario starts (default 1000)\n"
                 "  --interval MS        time between scenario frames (default 15)\n"
                 "  --duration S         stop after S seconds (default: run until a signal)\n"
                 "  --fault NAME[:P][@CODE]  arm a request fault (P: its parameter, CODE: the\n"
                 "                       request code it waits for, hex); NAME one of:\n"
                 "                       delay-ack drop-ack lose-request wrong-id-ack duplicate-ack\n"
                 "                       delay-reply no-reply one-byte-reply long-reply\n"
                 "                       drop-before-ack drop-after-ack\n"
                 "  --quiet              log nothing\n");
}

bool parseNumber(const char* s, long min, long max, long* out)
{
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < min || v > max)
        return false;
    *out = v;
    return true;
}

bool parseFault(const std::string& spec, Options::ArmedFault* out)
{
    std::string name = spec;
    uint32_t code = 0, param = 0;
    size_t at = name.find('@');
    if (at != std::string::npos) {
        char* end = nullptr;
        unsigned long c = std::strtoul(name.c_str() + at + 1, &end, 16);
        if (end == name.c_str() + at + 1 || *end != '\0' || c > 0xFFFFFFFFul)
            return false;
        code = uint32_t(c);
        name.resize(at);
    }
    size_t colon = name.find(':');
    if (colon != std::string::npos) {
        long p;
        if (!parseNumber(name.c_str() + colon + 1, 0, 0x7FFFFFFF, &p))
            return false;
        param = uint32_t(p);
        name.resize(colon);
    }
    for (int f = int(vexosim::Fault::DelayAck); f <= int(vexosim::Fault::DropAfterAck); ++f) {
        if (name == vexosim::faultName(vexosim::Fault(f))) {
            *out = Options::ArmedFault{vexosim::Fault(f), code, param};
            return true;
        }
    }
    return false;
}

// 0: go on; 1: bad arguments; -1: help shown.
int parseArgs(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char** v) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "vexosim: %s needs a value\n", a.c_str());
                return false;
            }
            *v = argv[++i];
            return true;
        };
        const char* v = nullptr;
        long n = 0;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return -1;
        } else if (a == "--port") {
            if (!value(&v) || !parseNumber(v, 0, 65535, &n))
                return 1;
            o->port = uint16_t(n);
        } else if (a == "--scenario") {
            if (!value(&v))
                return 1;
            if (std::strcmp(v, "touch-session") != 0) {
                std::fprintf(stderr, "vexosim: unknown scenario %s\n", v);
                return 1;
            }
            o->touchSession = true;
        } else if (a == "--exit-after") {
            o->exitAfter = true;
        } else if (a == "--styli") {
            if (!value(&v) || !parseNumber(v, 1, 7, &n))
                return 1;
            o->styli = int(n);
        } else if (a == "--start-delay") {
            if (!value(&v) || !parseNumber(v, 0, 600000, &n))
                return 1;
            o->startDelayMs = int(n);
        } else if (a == "--interval") {
            if (!value(&v) || !parseNumber(v, 0, 60000, &n))
                return 1;
            o->intervalMs = int(n);
        } else if (a == "--duration") {
            if (!value(&v))
                return 1;
            char* end = nullptr;
            double d = std::strtod(v, &end);
            if (end == v || *end != '\0' || !(d > 0) || d > 86400 * 365) {
                std::fprintf(stderr, "vexosim: bad duration %s\n", v);
                return 1;
            }
            o->durationSecs = d;
        } else if (a == "--fault") {
            Options::ArmedFault f{};
            if (!value(&v) || !parseFault(v, &f)) {
                std::fprintf(stderr, "vexosim: bad fault %s\n", v ? v : "");
                return 1;
            }
            o->faults.push_back(f);
        } else if (a == "--quiet") {
            o->quiet = true;
        } else {
            std::fprintf(stderr, "vexosim: unknown option %s\n", a.c_str());
            usage(stderr);
            return 1;
        }
    }
    if (o->exitAfter && !o->touchSession) {
        std::fprintf(stderr, "vexosim: --exit-after needs --scenario\n");
        return 1;
    }
    return 0;
}

bool wantsTouchData(const vexosim::Daemon& d)
{
    std::optional<uint32_t> mask = d.lastTypeMask();
    return d.connected() && mask &&
           (*mask & (vexosim::kPointerXY | vexosim::kPointerTouchState)) != 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    int parsed = parseArgs(argc, argv, &o);
    if (parsed != 0)
        return parsed < 0 ? 0 : 1;

    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    vexosim::Daemon daemon;
    if (!o.quiet) {
        daemon.setLogSink([](const std::string& line) {
            std::fprintf(stdout, "%s\n", line.c_str());
            std::fflush(stdout);
        });
    }
    if (!daemon.start(o.port)) {
        std::fprintf(stderr, "vexosim: cannot listen on 127.0.0.1:%u: %s\n", o.port,
                     std::strerror(errno));
        return 2;
    }
    for (const Options::ArmedFault& f : o.faults)
        daemon.injectFault(f.fault, f.code, f.param);

    const auto begin = vexosim::Clock::now();
    auto timeUp = [&] {
        if (gStopRequested)
            return true;
        if (o.durationSecs <= 0)
            return false;
        return std::chrono::duration<double>(vexosim::Clock::now() - begin).count() >=
               o.durationSecs;
    };
    // Waits in short slices so that a signal or the end of the run is seen soon.
    auto waitFor = [&](const std::function<bool()>& pred) {
        while (!timeUp()) {
            if (daemon.waitUntil(pred, 100))
                return true;
        }
        return false;
    };

    bool sessionDone = !o.touchSession;
    if (o.touchSession && waitFor([&] { return wantsTouchData(daemon); })) {
        const auto ready = vexosim::Clock::now();
        auto delayOver = [&] {
            return vexosim::Clock::now() - ready >= std::chrono::milliseconds(o.startDelayMs);
        };
        if (waitFor(delayOver)) {
            vexosim::TouchSessionOptions t;
            t.styli = o.styli;
            t.exitAtEnd = o.exitAfter;
            auto frames = vexosim::touchSessionFrames(t);
            std::printf("touch session: %zu frames, %d styli%s\n", frames.size(), t.styli,
                        t.exitAtEnd ? ", exit record last" : "");
            std::fflush(stdout);
            const auto scheduled = vexosim::Clock::now();
            daemon.schedulePointerFrames(frames, o.intervalMs);
            const auto last = std::chrono::milliseconds(long(o.intervalMs) * long(frames.size()));
            sessionDone = waitFor([&] {
                return vexosim::Clock::now() - scheduled >= last && daemon.outgoingIdle();
            });
        }
    }
    if (sessionDone && o.exitAfter) {
        // The client quits on the exit record; stop once it has gone.
        waitFor([&] { return !daemon.connected(); });
    } else {
        waitFor([] { return false; });
    }
    daemon.stop();
    return 0;
}
