// Demo load: the demo's receiver and canvas, offscreen, fed by the stand-in
// daemon in a child process (so that its work is not counted here):
// 10 styli moving at 200 Hz with their touch-state changes, then a burst at
// 20,000 records/s, then idle with a stylus label shown. Prints events
// posted and handled, paint events, the largest event backlog, memory and
// CPU use. Then the cost of a touch event against the number of styli on
// the canvas (10, 40, 200 at 4,000 records/s), and a flood of 10 styli at
// 1,000 Hz without and with the log window open: the records a second the
// canvas keeps up with, its backlog, CPU and the memory of a log line.
// vexo_bench_demo [--seconds N] [load] [styli] [log] (the load phase's
// length, default 60 s; the sections to run, default all)
#include "HxReceiver.h"
#include "logwindow.h"
#include "qpaintwidget.h"
#include "stats.h"

#include "vexoip/IOCtl.h"
#include "vexoip/settings.h"
#include "vexosim.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace bench;
using vexosim::PointerRecord;

namespace {

const int kStyli = 10;
const int kLoadIntervalMs = 5;       // 200 Hz per stylus
const int kStrokeFrames = 100;       // half a second per stroke
const int kBurstSeconds = 5;
const int kBurstPerFrame = 20;       // one frame a millisecond: 20,000 records/s
const int kIdleSeconds = 5;

uint32_t Coordinate(double v) { return (uint32_t)std::lround(32767.5 + 30000.0 * v); }

PointerRecord Position(int stylus, int step)
{
    double a = step * 0.02 + stylus * 0.6;
    return vexosim::makeXY(1, (uint8_t)stylus, Coordinate(std::cos(a) * (0.3 + 0.06 * stylus)),
                           Coordinate(std::sin(a) * (0.3 + 0.06 * stylus)));
}

// Frames of `count` steps, each with one position per stylus (`perStylus`
// times), strokes of kStrokeFrames steps with their touch-state changes.
std::vector<std::vector<PointerRecord>> StrokeFrames(int count, int perStylus)
{
    std::vector<std::vector<PointerRecord>> frames(count);
    for (int k = 0; k < count; ++k) {
        for (int s = 0; s < kStyli; ++s) {
            if (k % kStrokeFrames == 0)
                frames[k].push_back(vexosim::makeTouchState(1, (uint8_t)s, true));
            for (int r = 0; r < perStylus; ++r)
                frames[k].push_back(Position(s, k * perStylus + r));
            if (k % kStrokeFrames == kStrokeFrames - 1 || k == count - 1)
                frames[k].push_back(vexosim::makeTouchState(1, (uint8_t)s, false));
        }
    }
    return frames;
}

// A flood of positions: every stylus down at the start and up at the end,
// `perFrame` positions a frame taken round the styli, a frame every
// `intervalMs`.
struct Play {
    int styli;
    int frames;
    int intervalMs;
    int perFrame;
};

// Rings inside the canvas, one per stylus, so that every label is drawn.
PointerRecord PlayPosition(int stylus, int styli, int step)
{
    double r = 0.1 + 0.35 * stylus / styli, a = step * 0.01 + stylus * 0.7;
    return vexosim::makeXY(1, (uint8_t)stylus, Coordinate(r * std::cos(a)), Coordinate(r * std::sin(a)));
}

std::vector<std::vector<PointerRecord>> PlayFrames(const Play& p)
{
    std::vector<std::vector<PointerRecord>> frames(p.frames);
    for (int k = 0; k < p.frames; ++k) {
        for (int j = 0; j < p.perFrame; ++j) {
            const int n = k * p.perFrame + j, stylus = n % p.styli;
            frames[k].push_back(PlayPosition(stylus, p.styli, n / p.styli));
        }
    }
    for (int s = 0; s < p.styli; ++s) {
        frames.front().insert(frames.front().begin(), vexosim::makeTouchState(1, (uint8_t)s, true));
        frames.back().push_back(vexosim::makeTouchState(1, (uint8_t)s, false));
    }
    return frames;
}

// ---- the daemon's process ----

void DaemonProcess(int commands, int replies)
{
    vexosim::Daemon daemon;
    uint16_t port = daemon.start(0) ? daemon.port() : 0;
    if (write(replies, &port, sizeof port) != sizeof port || !port)
        _exit(1);
    char command = 0;
    while (read(commands, &command, 1) == 1) {
        int seconds = 0;
        if (command == 'L' && read(commands, &seconds, sizeof seconds) == sizeof seconds) {
            daemon.waitUntil([&] { return daemon.lastTypeMask().value_or(0) & vexosim::kPointerXY; },
                             10000);
            daemon.schedulePointerFrames(StrokeFrames(seconds * 1000 / kLoadIntervalMs, 1),
                                         kLoadIntervalMs);
        } else if (command == 'B') {
            daemon.schedulePointerFrames(StrokeFrames(kBurstSeconds * 1000, kBurstPerFrame / kStyli),
                                         1);
        } else if (command == 'I') {
            // One stylus down and still: its label stays on the canvas.
            daemon.sendPointerRecords({vexosim::makeTouchState(1, 0, true), Position(0, 0)}, 2);
        } else if (command == 'P') {
            Play p;
            if (read(commands, &p, sizeof p) == sizeof p)
                daemon.schedulePointerFrames(PlayFrames(p), p.intervalMs);
        } else if (command == 'Q') {
            break;
        }
    }
    daemon.stop();
    _exit(0);
}

// ---- measuring ----

// Events the receiver posts for each record, mirrored from its rules: a
// position of a stylus that is down is a press (the first) or a move; a
// touch-state change is a press when the position is known, else the press
// waits for the first position; a release posts unless its press never did.
struct PostMirror {
    std::map<int, bool> down;
    std::set<int> known, pending;
    int EventsFor(const _PointerData& r)
    {
        const int s = r.stylus;
        if (r.type == PointerDataXY) {
            known.insert(s);
            if (!down[s])
                return 0;
            pending.erase(s);
            return 1;
        }
        if (r.type == PointerDataTouchState) {
            bool d = r._pd.touchState != 0;
            if (d == down[s])
                return 0;
            down[s] = d;
            if (d) {
                if (known.count(s))
                    return 1;
                pending.insert(s);
                return 0;
            }
            return pending.erase(s) ? 0 : 1;
        }
        return 0;
    }
};

PostMirror gMirror;
std::atomic<long> gRecords{0}, gPosted{0}, gHandled{0}, gPaints{0};
// CPU time the sampling thread used so far, taken out of the figures.
std::atomic<double> gSamplerCpu{0.0};

void CountPosted(unsigned long, _PointerData* record)
{
    gRecords.fetch_add(1, std::memory_order_relaxed);
    gPosted.fetch_add(gMirror.EventsFor(*record), std::memory_order_release);
}

class Counter : public QObject {
protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == CustomTouchEventType)
            gHandled.fetch_add(1, std::memory_order_relaxed);
        else if (event->type() == QEvent::Paint)
            gPaints.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
};

double ClockSeconds(clockid_t clock)
{
    timespec t;
    clock_gettime(clock, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// The process's CPU time less the sampler's own.
double CpuSeconds()
{
    return ClockSeconds(CLOCK_PROCESS_CPUTIME_ID) - gSamplerCpu.load();
}

// Samples the backlog (posted but not yet handled) every millisecond and
// the resident memory every second, from its own thread. Each sample
// covers a tenth of a second: the largest backlog in it.
struct Sample {
    Clock::time_point when;
    long backlog;
    long handled;  // events handled so far, at the sample's end
};

struct Sampler {
    std::atomic<bool> stop{false};
    std::vector<Sample> samples;
    std::vector<std::pair<Clock::time_point, long>> rss;
    std::thread thread;

    void Start()
    {
        thread = std::thread([this] {
            long windowMax = 0;
            Clock::time_point window = Clock::now(), second = window;
            while (!stop) {
                long b = gPosted.load(std::memory_order_acquire) - gHandled.load();
                windowMax = std::max(windowMax, b);
                gSamplerCpu = ClockSeconds(CLOCK_THREAD_CPUTIME_ID);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                Clock::time_point now = Clock::now();
                if (now - window >= std::chrono::milliseconds(100)) {
                    samples.push_back({now, windowMax, gHandled.load()});
                    windowMax = 0;
                    window = now;
                }
                if (now - second >= std::chrono::seconds(1)) {
                    rss.emplace_back(now, StatusKiB("VmRSS:"));
                    second = now;
                }
            }
        });
    }
    // Joins; the vectors may be read afterwards.
    void Stop()
    {
        stop = true;
        thread.join();
    }
    // Largest backlog in [from, to).
    long MaxBetween(Clock::time_point from, Clock::time_point to) const
    {
        long m = 0;
        for (const Sample& x : samples)
            if (x.when >= from && x.when < to)
                m = std::max(m, x.backlog);
        return m;
    }
    // Events handled by `t`, as of the last sample before it.
    long HandledAt(Clock::time_point t) const
    {
        long h = 0;
        for (const Sample& x : samples)
            if (x.when <= t)
                h = x.handled;
        return h;
    }
    long RssAt(Clock::time_point t) const
    {
        for (const auto& r : rss)
            if (r.first >= t)
                return r.second;
        return rss.empty() ? 0 : rss.back().second;
    }
};

struct PhaseFigures {
    long records = 0, posted = 0, handled = 0, paints = 0;
    double cpu = 0, guiCpu = 0, wall = 0;
};

// Taken on the GUI thread, whose own CPU time it also reads.
struct Snapshot {
    long records, posted, handled, paints;
    double cpu, guiCpu;
    Clock::time_point when;
    static Snapshot Now()
    {
        return {gRecords.load(), gPosted.load(), gHandled.load(), gPaints.load(), CpuSeconds(),
                ClockSeconds(CLOCK_THREAD_CPUTIME_ID), Clock::now()};
    }
};

PhaseFigures Between(const Snapshot& a, const Snapshot& b)
{
    PhaseFigures f;
    f.records = b.records - a.records;
    f.posted = b.posted - a.posted;
    f.handled = b.handled - a.handled;
    f.paints = b.paints - a.paints;
    f.wall = std::chrono::duration<double>(b.when - a.when).count();
    f.cpu = b.cpu - a.cpu;
    f.guiCpu = b.guiCpu - a.guiCpu;
    return f;
}

// Runs the event loop for `ms` milliseconds.
void Spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool SendCommand(int fd, char c, int arg = 0)
{
    if (write(fd, &c, 1) != 1)
        return false;
    return c != 'L' || write(fd, &arg, sizeof arg) == sizeof arg;
}

bool SendPlay(int fd, const Play& p)
{
    const char c = 'P';
    return write(fd, &c, 1) == 1 && write(fd, &p, sizeof p) == sizeof p;
}

// One flood played and measured: while its input lasts (by the clock: a
// busy event loop runs late), then until the canvas has handled every
// event of it (at most `drainCapSeconds`).
struct PlayResult {
    PhaseFigures whole;            // input and drain
    double handledPerSecond = 0;   // while the input lasted
    double drainSeconds = 0;       // after the input ended
    bool drained = false;
    long backlogEarly = 0, backlogLate = 0;  // largest in the first and last 2 s of input
    long rssBefore = 0, rssAfter = 0;
};

PlayResult MeasurePlay(int toDaemon, const Play& p, int drainCapSeconds)
{
    PlayResult r;
    r.rssBefore = StatusKiB("VmRSS:");
    const long records = (long)p.frames * p.perFrame + 2L * p.styli;
    Sampler sampler;
    sampler.Start();
    Snapshot start = Snapshot::Now();
    SendPlay(toDaemon, p);
    const auto inputEnd = start.when + std::chrono::milliseconds((long)p.frames * p.intervalMs);
    const auto cap = inputEnd + std::chrono::seconds(drainCapSeconds);
    Spin(p.frames * p.intervalMs);
    while (!(r.drained = gRecords.load() - start.records >= records && gPosted.load() == gHandled.load()) &&
           Clock::now() < cap)
        Spin(20);
    Snapshot end = Snapshot::Now();
    sampler.Stop();
    r.whole = Between(start, end);
    r.handledPerSecond = (sampler.HandledAt(inputEnd) - start.handled) /
                         std::chrono::duration<double>(inputEnd - start.when).count();
    r.drainSeconds = std::max(0.0, std::chrono::duration<double>(end.when - inputEnd).count());
    r.backlogEarly = sampler.MaxBetween(start.when, start.when + std::chrono::seconds(2));
    r.backlogLate = sampler.MaxBetween(inputEnd - std::chrono::seconds(2), inputEnd);
    r.rssAfter = StatusKiB("VmRSS:");
    return r;
}

// The canvas kept up: its backlog at the end of the input is no more than
// twice that of its start, or a fifth of a second of input, and it was
// gone within a second of the input's end.
bool NoBacklogGrowth(const PlayResult& r, const Play& p)
{
    const long fifthOfASecond = 200L * p.perFrame / std::max(1, p.intervalMs);
    return r.drained && r.drainSeconds <= 1.0 &&
           r.backlogLate <= std::max(r.backlogEarly * 2, fifthOfASecond);
}

// The canvas's own work for one move of one stylus while `styli` styli are
// down: the events are handed to it directly, one after the other, on a
// canvas that was shown (its image exists) and is hidden again (no repaint
// runs), so only the handling is counted. GUI thread CPU per event.
double HandlingMicros(int styli, int moves)
{
    QPaintWidget canvas;
    canvas.resize(1024, 768);
    canvas.show();
    Spin(100);
    canvas.hide();
    auto send = [&](Qt::TouchPointState state, int stylus, int step) {
        const double r = 0.1 + 0.35 * stylus / styli, a = step * 0.01 + stylus * 0.7;
        const QPointF at(0.5 + r * std::cos(a), 0.5 + r * std::sin(a));
        QCustomTouchEvent event(state, stylus, QPoint(int(1024 * at.x()), int(768 * at.y())), at);
        QCoreApplication::sendEvent(&canvas, &event);
    };
    for (int s = 0; s < styli; ++s)
        send(Qt::TouchPointPressed, s, 0);
    const double before = ClockSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (int k = 0; k < moves; ++k)
        send(Qt::TouchPointMoved, k % styli, 1 + k / styli);
    return 1e6 * (ClockSeconds(CLOCK_THREAD_CPUTIME_ID) - before) / moves;
}

// Per stylus count: the CPU a touch event costs the canvas (flat when an
// event touches only its own stylus's label), then the same counts fed by
// the daemon with everything the GUI thread does for them, painting
// included (which redraws every label that a repainted area crosses, so it
// grows with how densely the labels cover the canvas).
void RunStyliSection(int toDaemon)
{
    const int counts[] = {10, 40, 200};
    double handling[3] = {};
    for (int i = 0; i < 3; ++i)
        handling[i] = HandlingMicros(counts[i], 20000);
    Row("canvas handling a move, 10 / 40 / 200 styli down",
        Format("%.1f / %.1f / %.1f us CPU/event", handling[0], handling[1], handling[2]));
    Row("  200 styli / 10 styli (ratio)", Format("%.2f", handling[2] / handling[0]),
        "flat (<= 1.5)", Verdict(handling[2] / handling[0] <= 1.5));
    for (int i = 0; i < 3; ++i) {
        const Play p{counts[i], 5000, 1, 4};  // 4,000 records/s for 5 s
        PlayResult r = MeasurePlay(toDaemon, p, 120);
        Row(Format("styli on the canvas: %.0f at 4,000 records/s for 5 s", counts[i]),
            Format("GUI %.1f us/event; CPU %.0f %%, GUI %.0f %%",
                   1e6 * r.whole.guiCpu / std::max(1L, r.whole.handled),
                   100.0 * r.whole.cpu / r.whole.wall, 100.0 * r.whole.guiCpu / r.whole.wall));
        Row("  backlog first / last 2 s; drain; paints",
            Format("%.0f / %.0f events; %.1f s; %.0f/s", r.backlogEarly, r.backlogLate,
                   r.drainSeconds, r.whole.paints / r.whole.wall),
            "no growth", Verdict(NoBacklogGrowth(r, p)));
    }
}

int LogLineCount()
{
    return logTextEdit ? logTextEdit->document()->blockCount() : 0;
}

// 10 styli at 1,000 Hz for 10 s, first with no log window (its lines are
// dropped), then with the log window open.
void RunLogSection(int toDaemon)
{
    const Play flood{10, 10000, 1, 10};
    for (bool withLog : {false, true}) {
        if (withLog) {
            showLogWindow(nullptr);
            Spin(300);
        }
        const int linesBefore = LogLineCount();
        PlayResult r = MeasurePlay(toDaemon, flood, 180);
        const int lines = LogLineCount() - linesBefore;
        Row(withLog ? "flood: 10 styli at 1,000 Hz for 10 s, log window open"
                    : "flood: 10 styli at 1,000 Hz for 10 s, no log window",
            Format("%.0f records; %.0f handled/s meanwhile", r.whole.records, r.handledPerSecond),
            "10,000/s", Verdict(r.handledPerSecond >= 9500));
        Row("  backlog first / last 2 s; drain after the input",
            Format("%.0f / %.0f events; %.1f s", r.backlogEarly, r.backlogLate, r.drainSeconds),
            "no growth", Verdict(NoBacklogGrowth(r, flood)));
        Row("  CPU; GUI thread (input and drain)",
            Format("%.0f %%; %.0f %% of a core, %.1f us/event", 100.0 * r.whole.cpu / r.whole.wall,
                   100.0 * r.whole.guiCpu / r.whole.wall,
                   1e6 * r.whole.guiCpu / std::max(1L, r.whole.handled)));
        if (withLog)
            Row("  log lines added; memory growth per line",
                Format("%.0f; %.0f bytes", lines,
                       1024.0 * (r.rssAfter - r.rssBefore) / std::max(1, lines)));
    }
}

// 10 styli at 200 Hz, a burst at 20,000 records/s, then idle.
void RunLoadSection(int toDaemon, int seconds)
{
    Sampler sampler;
    sampler.Start();
    const long rssStart = StatusKiB("VmRSS:");

    // Load: 10 styli at 200 Hz.
    Snapshot loadStart = Snapshot::Now();
    SendCommand(toDaemon, 'L', seconds);
    Spin(seconds * 1000 + 1000);
    Snapshot loadEnd = Snapshot::Now();
    const long backlogAfterLoad = loadEnd.posted - loadEnd.handled;
    const long rssLoadEnd = StatusKiB("VmRSS:");

    // Burst: 20,000 records/s.
    Snapshot burstStart = Snapshot::Now();
    SendCommand(toDaemon, 'B');
    Spin(kBurstSeconds * 1000 + 2000);
    Snapshot burstEnd = Snapshot::Now();

    // Idle with a stylus label on the canvas.
    SendCommand(toDaemon, 'I');
    Spin(1000);
    Snapshot idleStart = Snapshot::Now();
    Spin(kIdleSeconds * 1000);
    Snapshot idleEnd = Snapshot::Now();

    sampler.Stop();
    const long rssEnd = StatusKiB("VmRSS:"), peak = StatusKiB("VmHWM:");

    PhaseFigures load = Between(loadStart, loadEnd), burst = Between(burstStart, burstEnd),
                 idle = Between(idleStart, idleEnd);
    const long expectedLoad = (long)(seconds * 1000 / kLoadIntervalMs) * kStyli;
    Row(Format("demo load: 10 styli at 200 Hz for %.0f s (+1 s drain)", seconds),
        Format("%.0f records, %.0f XY/s + touch", load.records, expectedLoad / (double)seconds));
    Row("  events posted / handled by the canvas",
        Format("%.0f / %.0f", load.posted, load.handled), "all handled",
        Verdict(load.posted == load.handled && load.records > 0));
    Row("  paint events", Format("%.0f (%.0f/s)", load.paints, load.paints / load.wall));
    // Backlog growth: the largest backlog of the last seconds of a phase
    // against that of its first seconds.
    const auto loadEndInput = loadStart.when + std::chrono::seconds(seconds);
    const long loadMax = sampler.MaxBetween(loadStart.when, loadEnd.when);
    const long loadEarly = sampler.MaxBetween(loadStart.when, loadStart.when + std::chrono::seconds(5));
    const long loadLate = sampler.MaxBetween(loadEndInput - std::chrono::seconds(5), loadEndInput);
    Row("  largest backlog: whole load; first 5 s; last 5 s",
        Format("%.0f; %.0f; %.0f events", loadMax, loadEarly, loadLate), "no growth",
        Verdict(loadLate <= std::max(loadEarly * 2, 20L) && backlogAfterLoad == 0));
    Row("  CPU during the load", Format("%.1f %% of a core", 100.0 * load.cpu / load.wall));

    const long expectedBurst = (long)kBurstSeconds * 1000 * kBurstPerFrame;
    Row(Format("demo burst: 20,000 records/s for %.0f s (+2 s drain)", kBurstSeconds),
        Format("%.0f records (%.0f XY + touch)", burst.records, expectedBurst));
    Row("  events posted / handled by the canvas",
        Format("%.0f / %.0f", burst.posted, burst.handled), "all handled",
        Verdict(burst.posted == burst.handled && burst.records > 0));
    const auto burstEndInput = burstStart.when + std::chrono::seconds(kBurstSeconds);
    const long burstEarly = sampler.MaxBetween(burstStart.when, burstStart.when + std::chrono::seconds(2));
    const long burstLate = sampler.MaxBetween(burstEndInput - std::chrono::seconds(2), burstEndInput);
    Row("  paint events", Format("%.0f (%.0f/s)", burst.paints, burst.paints / burst.wall));
    Row("  largest backlog: whole burst; first 2 s; last 2 s",
        Format("%.0f; %.0f; %.0f events",
               sampler.MaxBetween(burstStart.when, burstEnd.when), burstEarly, burstLate),
        "no growth", Verdict(burstLate <= std::max(burstEarly * 2, 20L)));
    Row("  CPU during the burst", Format("%.1f %% of a core", 100.0 * burst.cpu / burst.wall));

    // Memory: resident size once warmed up (5 s into the load) against the end.
    const long warm = sampler.RssAt(loadStart.when + std::chrono::seconds(5));
    Row("memory: RSS start; after 5 s of load; end of load",
        Format("%.1f; %.1f; %.1f MiB", rssStart / 1024.0, warm / 1024.0, rssLoadEnd / 1024.0),
        "flat after warm-up", Verdict(rssLoadEnd - warm < 1024));
    Row("memory: RSS after burst and idle; peak (VmHWM)",
        Format("%.1f; %.1f MiB", rssEnd / 1024.0, peak / 1024.0));
    Row(Format("idle %.0f s with a stylus label shown: CPU", kIdleSeconds),
        Format("%.2f %% of a core (%.0f paints)", 100.0 * idle.cpu / idle.wall, idle.paints),
        "< 1 %", Verdict(100.0 * idle.cpu / idle.wall < 1.0));
}

}  // namespace

int main(int argc, char** argv)
{
    int seconds = 60;
    std::set<std::string> sections;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::max(5, std::atoi(argv[++i]));
        else if (argv[i][0] != '-')
            sections.insert(argv[i]);
    }

    int toDaemon[2], fromDaemon[2];
    if (pipe(toDaemon) != 0 || pipe(fromDaemon) != 0)
        return 1;
    pid_t child = fork();
    if (child == 0) {
        close(toDaemon[1]);
        close(fromDaemon[0]);
        DaemonProcess(toDaemon[0], fromDaemon[1]);
    }
    close(toDaemon[0]);
    close(fromDaemon[1]);
    uint16_t port = 0;
    if (read(fromDaemon[0], &port, sizeof port) != sizeof port || !port) {
        Row("demo load", "the stand-in daemon did not start", "", "MISS");
        return 1;
    }

    QApplication app(argc, argv);
    char pattern[] = "/tmp/vexo-bench-demo-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const QString folder = QString::fromLocal8Bit(pattern);
    {
        SettingsMap map;
        map["vexo\\parameters\\1\\controller type"] = "serial";
        map["zz\\padding"] = std::string(2048, 'p');
        std::ofstream out(std::string(pattern) + "/hxvexo.ini", std::ios::binary);
        out << FormatSettingsFile(map);
    }
    gIOCtlPort = port;
    SetReceiverSettingsFolderForTest(folder);

    QPaintWidget canvas;
    canvas.resize(1024, 768);
    Counter counter;
    canvas.installEventFilter(&counter);
    canvas.show();
    Spin(200);
    if (!HxInitialize(&canvas)) {
        Row("demo load", "the receiver could not reach the daemon", "", "MISS");
        SendCommand(toDaemon[1], 'Q');
        waitpid(child, nullptr, 0);
        return 1;
    }
    HxApiRegisterDataCallback(0, 0, PointerDataXY | PointerDataTouchState, &CountPosted);
    Spin(300);

    if (sections.empty() || sections.count("load"))
        RunLoadSection(toDaemon[1], seconds);
    if (sections.empty() || sections.count("styli"))
        RunStyliSection(toDaemon[1]);
    if (sections.empty() || sections.count("log"))
        RunLogSection(toDaemon[1]);
    HxDeinitialize();
    SendCommand(toDaemon[1], 'Q');
    waitpid(child, nullptr, 0);
    QDir(folder).removeRecursively();
    return 0;
}
