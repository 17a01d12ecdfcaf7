// Request round trip: awaited HxApiGetMaxX calls through the library
// against the in-process stand-in daemon, and the same exchange (request
// frame, ack, reply frame, ack) from the raw reference client against the
// same daemon, in alternating blocks of the same run.
//
// The library also runs in the steps that brought its request path to
// where it is, each step with those before it, so that what each one saves
// is measured in the same run: signals masked around every turn of the
// reactor's loop and no spinning, as it was; then one change after the
// other up to the link's defaults. Last, the process's CPU while a link
// stands open and idle, as the link was before those steps and as it is.
#include "bench.h"
#include "benchenv.h"
#include "rawclient.h"
#include "stats.h"

#include "vexoip/Clientsocket.h"
#include "vexoip/Hxapi.h"
#include "vexoip/IOCtl.h"

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {
namespace {

const uint32_t kCodeGetMaxX = 0x1B24C0;

// CPU time of the whole process (every thread, the daemon's too), in us.
double ProcessCpuMicros()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

// One way of running the request path: how the reactor is built and how
// long each side spins before it sleeps.
struct Step {
    std::string name;
    bool signalsBlocked;
    long long replySpinUs;
    long long reactorSpinUs;

    void Apply() const
    {
        gSignalsBlockedOnReactorThread = signalsBlocked;
        gLinkTiming.replySpinUs = replySpinUs;
        gLinkTiming.reactorSpinUs = reactorSpinUs;
    }
};

// The steps in order; the last is the link's defaults.
std::vector<Step> Steps()
{
    const LinkTiming defaults = LinkTimingDefaults();
    return {
        {"as before: signals masked per turn, no spinning", false, 0, 0},
        {"+ signals blocked on the reactor thread", true, 0, 0},
        {Format("+ caller watches %.0f us for its reply", (double)defaults.replySpinUs), true,
         defaults.replySpinUs, 0},
        {Format("+ reactor watches %.0f us for the next request",
                (double)defaults.reactorSpinUs),
         true, defaults.replySpinUs, defaults.reactorSpinUs},
    };
}

void RestoreDefaults()
{
    gSignalsBlockedOnReactorThread = true;
    gLinkTiming = LinkTimingDefaults();
}

struct Samples {
    std::vector<double> times;
    double cpuUs = 0;
    uint64_t caught[2] = {0, 0}, missed[2] = {0, 0};   // caller's spin, reactor's watch

    double CpuPerRequest() const { return times.empty() ? 0 : cpuUs / (double)times.size(); }
};

bool LibraryBlock(int count, Samples* samples, int* failures)
{
    const double cpuStart = ProcessCpuMicros();
    for (int i = 0; i < count; ++i) {
        uint32_t value = 0;
        Clock::time_point start = Clock::now();
        int ok = HxApiGetMaxX(1, &value);
        Clock::time_point end = Clock::now();
        if (samples)
            samples->times.push_back(Micros(end - start));
        if (ok != 1 && ++*failures > 100)
            return false;
    }
    if (samples)
        samples->cpuUs += ProcessCpuMicros() - cpuStart;
    return true;
}

bool RawBlock(RawClient& raw, const vexosim::Bytes& request, int count, Samples* samples)
{
    const double cpuStart = ProcessCpuMicros();
    for (int i = 0; i < count; ++i) {
        Clock::time_point start = Clock::now();
        bool ok = raw.Exchange(request);
        Clock::time_point end = Clock::now();
        if (!ok)
            return false;
        samples->times.push_back(Micros(end - start));
    }
    samples->cpuUs += ProcessCpuMicros() - cpuStart;
    return true;
}

// The raw exchange run by a second thread that the caller wakes and waits
// for: the two thread hand-offs any client with a reactor thread pays,
// without anything else of the library. It separates the cost of that
// structure from the cost of the library's own code.
class HandOffClient {
public:
    explicit HandOffClient(RawClient& raw) : raw_(raw), worker_([this] { Run(); }) {}
    ~HandOffClient()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_one();
        worker_.join();
    }
    bool Exchange(const vexosim::Bytes& request)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        request_ = &request;
        done_ = false;
        lock.unlock();
        wake_.notify_one();
        lock.lock();
        finished_.wait(lock, [this] { return done_; });
        return ok_;
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return quit_ || request_; });
            if (quit_)
                return;
            const vexosim::Bytes* request = request_;
            request_ = nullptr;
            lock.unlock();
            bool ok = raw_.Exchange(*request);
            lock.lock();
            ok_ = ok;
            done_ = true;
            lock.unlock();
            finished_.notify_one();
            lock.lock();
        }
    }

    RawClient& raw_;
    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    const vexosim::Bytes* request_ = nullptr;
    bool done_ = false, ok_ = false, quit_ = false;
    std::thread worker_;
};

bool HandOffBlock(HandOffClient& client, const vexosim::Bytes& request, int count,
                  std::vector<double>* times)
{
    for (int i = 0; i < count; ++i) {
        Clock::time_point start = Clock::now();
        bool ok = client.Exchange(request);
        Clock::time_point end = Clock::now();
        if (!ok)
            return false;
        times->push_back(Micros(end - start));
    }
    return true;
}

// Opens the library's link run as `step`, sends `count` requests, closes it.
bool StepBlock(LibraryEnvironment& env, const Step& step, int count, Samples* samples,
               int* failures)
{
    step.Apply();
    if (!env.OpenLibrary())
        return false;
    LibraryBlock(100, nullptr, failures);
    RequestPathCounts& counts = gRequestPathCounts;
    const uint64_t before[4] = {counts.repliesSeenSpinning, counts.repliesSlept,
                                counts.wakeUpsSeenWatching, counts.watchesExpired};
    bool ok = LibraryBlock(count, samples, failures);
    samples->caught[0] += counts.repliesSeenSpinning - before[0];
    samples->missed[0] += counts.repliesSlept - before[1];
    samples->caught[1] += counts.wakeUpsSeenWatching - before[2];
    samples->missed[1] += counts.watchesExpired - before[3];
    env.CloseLibrary();
    return ok;
}

// The process's threads.
std::vector<std::string> TaskIds()
{
    std::vector<std::string> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ids.push_back(entry->d_name);
        closedir(dir);
    }
    return ids;
}

// CPU time a thread of this process has used, in us (-1 when unknown).
double ThreadCpuMicros(const std::string& id)
{
    std::ifstream in("/proc/self/task/" + id + "/schedstat");
    double ns = -1;
    if (!(in >> ns))
        return -1;
    return ns / 1e3;
}

struct IdleCpu {
    double process = -1;   // percent of a core, every thread
    double link = -1;      // percent of a core, the threads the link started
};

// CPU while a link opened as `step` stands idle for `seconds`, after a few
// requests.
IdleCpu IdleLinkCpu(LibraryEnvironment& env, const Step& step, int seconds)
{
    IdleCpu idle;
    step.Apply();
    const std::vector<std::string> before = TaskIds();
    if (!env.OpenLibrary())
        return idle;
    int failures = 0;
    LibraryBlock(100, nullptr, &failures);
    std::vector<std::string> linkThreads;
    for (const std::string& id : TaskIds())
        if (std::find(before.begin(), before.end(), id) == before.end())
            linkThreads.push_back(id);
    auto linkCpu = [&] {
        double sum = 0;
        for (const std::string& id : linkThreads)
            sum += std::max(0.0, ThreadCpuMicros(id));
        return sum;
    };
    const double processStart = ProcessCpuMicros(), linkStart = linkCpu();
    const Clock::time_point begin = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = Micros(Clock::now() - begin);
    idle.process = 100.0 * (ProcessCpuMicros() - processStart) / wall;
    if (!linkThreads.empty())
        idle.link = 100.0 * (linkCpu() - linkStart) / wall;
    env.CloseLibrary();
    return idle;
}

double CaughtPercent(const Samples& s, int side)
{
    const uint64_t all = s.caught[side] + s.missed[side];
    return all ? 100.0 * (double)s.caught[side] / (double)all : 0.0;
}

std::string StepFigure(const Samples& step, const Samples& raw)
{
    const double med = Median(step.times), p99 = Percentile(step.times, 99);
    char text[128];
    std::snprintf(text, sizeof text, "%.2f; %.2f (%.1f / %.1f us)", med / Median(raw.times),
                  p99 / Percentile(raw.times, 99), med, p99);
    return text;
}

}  // namespace

// One awaited HxApiGetMaxX queued behind `queued` requests that are not
// waited for (pointer-data posts), which go out one at a time before it:
// its time in microseconds per queued frame, or a negative value when it
// failed. Flat over the queue's length means each frame leaves the queue
// in constant time.
double AwaitedBehindQueued(LibraryEnvironment& env, int queued)
{
    if (!env.OpenLibrary())
        return -1;
    std::unique_ptr<_IoctlRequest> post(new _IoctlRequest());
    std::memset(post.get(), 0, sizeof(_IoctlRequest));
    post->code = kCodePostPointerData;
    post->inLength = 4;
    for (int i = 0; i < queued; ++i)
        CIOCtl::IoControl(*post, dummy);
    uint32_t value = 0;
    Clock::time_point start = Clock::now();
    int ok = HxApiGetMaxX(1, &value);
    double us = Micros(Clock::now() - start);
    env.CloseLibrary();
    env.daemon.waitForDisconnect(2000);
    return ok == 1 ? us / queued : -1;
}

void QueuedRequestRows(LibraryEnvironment& env)
{
    const int lengths[] = {1000, 10000, 100000};
    const char* names[] = {"1k", "10k", "100k"};
    double perFrame[3];
    for (int i = 0; i < 3; ++i) {
        perFrame[i] = AwaitedBehindQueued(env, lengths[i]);
        Row(std::string("awaited request behind ") + names[i] + " queued not awaited",
            perFrame[i] < 0 ? "failed" : Format("%.1f us per queued frame", perFrame[i]), "",
            perFrame[i] < 0 ? "MISS" : "-");
    }
    const bool flat = perFrame[0] > 0 && perFrame[2] > 0 && perFrame[2] <= 2 * perFrame[0];
    Row("growth: us per queued frame 1k / 10k / 100k",
        Format("%.1f / %.1f / %.1f", perFrame[0], perFrame[1], perFrame[2]), "flat (linear)",
        Verdict(flat));
}

void RunRoundTripBench(const Options& options)
{
    LibraryEnvironment env;
    RestoreDefaults();
    if (!env.ok() || !env.OpenLibrary()) {
        Row("round trip", "cannot open the library's link", "", "MISS");
        return;
    }
    // Warm-up, which also shows the bytes the library sends.
    int failures = 0;
    LibraryBlock(200, nullptr, &failures);
    auto sent = env.daemon.requestsWithCode(kCodeGetMaxX);
    auto handshakes = env.daemon.handshakes();
    env.CloseLibrary();
    if (sent.empty() || handshakes.empty() || failures) {
        Row("round trip", "library warm-up failed", "", "MISS");
        return;
    }
    const vexosim::Bytes frame = sent.back().frame();
    const vexosim::Bytes request(frame.begin() + vexosim::kHeaderSize, frame.end());

    const std::vector<Step> steps = Steps();
    const size_t now = steps.size() - 1;
    const int blocks = 4;
    const int perBlock = options.requests / blocks;
    Samples raw;
    std::vector<Samples> perStep(steps.size());
    std::vector<double> handOff;
    for (int b = 0; b < blocks; ++b) {
        RawClient client;
        Samples warmUp;
        if (!client.Open(env.daemon.port(), handshakes.back()) ||
            !RawBlock(client, request, 100, &warmUp) ||
            !RawBlock(client, request, perBlock, &raw)) {
            Row("round trip", "raw client failed", "", "MISS");
            RestoreDefaults();
            return;
        }
        {
            HandOffClient hop(client);
            if (!HandOffBlock(hop, request, 100, &warmUp.times) ||
                !HandOffBlock(hop, request, perBlock / 2, &handOff)) {
                Row("round trip", "hand-off client failed", "", "MISS");
                RestoreDefaults();
                return;
            }
        }
        client.Close();
        env.daemon.waitForDisconnect(2000);
        // Each block starts the steps at another one, so that none always
        // runs first after the raw client.
        for (size_t i = 0; i < steps.size(); ++i) {
            const size_t s = (i + (size_t)b) % steps.size();
            const int count = s == now ? perBlock : perBlock / 2;
            if (!StepBlock(env, steps[s], count, &perStep[s], &failures)) {
                Row("round trip", "library requests failed: " + steps[s].name, "", "MISS");
                RestoreDefaults();
                return;
            }
        }
    }
    const IdleCpu idleBefore = IdleLinkCpu(env, steps.front(), 5);
    const IdleCpu idleNow = IdleLinkCpu(env, steps[now], 5);
    RestoreDefaults();

    const std::vector<double>& lib = perStep[now].times;
    const double libMed = Median(lib), rawMed = Median(raw.times);
    const double libP99 = Percentile(lib, 99), rawP99 = Percentile(raw.times, 99);
    const double ratio = libMed / rawMed;
    Row(Format("round trip HxApiGetMaxX, %.0f awaited requests", (double)lib.size()),
        Format("median %.1f us, p99 %.1f us", libMed, libP99), "p99 < 1000 us",
        Verdict(libP99 < 1000.0));
    Row(Format("  raw client, same exchange, %.0f requests", (double)raw.times.size()),
        Format("median %.1f us, p99 %.1f us", rawMed, rawP99));
    Row("  ratio library/raw (median; p99)",
        Format("%.2f; %.2f", ratio, libP99 / rawP99), "<= 1.3", Verdict(ratio <= 1.3));
    const double hopMed = Median(handOff);
    Row(Format("  reference: raw behind a thread hand-off, %.0f requests", (double)handOff.size()),
        Format("median %.1f us, p99 %.1f us", hopMed, Percentile(handOff, 99)));
    Row("  ratio library/hand-off reference (median)", Format("%.2f", libMed / hopMed));
    Row(Format("  steps, each with those above (%.0f requests each)",
               (double)perStep.front().times.size()),
        "ratio to raw: median; p99 (us)");
    for (size_t s = 0; s < steps.size(); ++s)
        Row("    " + steps[s].name, StepFigure(perStep[s], raw));
    Row("  caught while spinning: replies; next requests",
        Format("%.1f %%; %.1f %%", CaughtPercent(perStep[now], 0), CaughtPercent(perStep[now], 1)));
    Row("  CPU per request: raw; as before; now (daemon's too)",
        Format("%.1f; %.1f; %.1f us", raw.CpuPerRequest(), perStep.front().CpuPerRequest(),
               perStep[now].CpuPerRequest()));
    // A link at rest wakes once a second for its tick, as before: a few
    // hundredths of a percent, and a noisy figure on a busy machine (a few
    // milliseconds of scheduling noise move it by 0.05). The process figure
    // adds the stand-in daemon's polling.
    Row("  idle link 5 s, link thread CPU: as before; now",
        Format("%.4f; %.4f %% of a core", idleBefore.link, idleNow.link), "as before",
        Verdict(idleBefore.link >= 0 && idleNow.link >= 0 &&
                idleNow.link <= 1.5 * idleBefore.link + 0.05));
    Row("    whole process, daemon's thread too: as before; now",
        Format("%.3f; %.3f %% of a core", idleBefore.process, idleNow.process));
    if (failures)
        Row("  library requests that failed", Format("%.0f", failures), "0", "MISS");
    QueuedRequestRows(env);
}

}  // namespace bench
