// Pending changes: N DWORD changes recorded through HxApiSetSettingDWORD,
// then HxApiApply sending them to the in-process stand-in daemon (ten
// records a request, then the reload request). The time per change at 1,000
// and at 10,000 changes, measured in the same run, shows how each step grows
// with the number of changes; so does the last thousand changes recorded
// against the first thousand of the same run. CPU time (the caller's thread
// for recording, the whole process for the apply, the daemon's work
// included) sits beside the wall clock, which the machine's load moves
// most. Floors from the same run: for recording, one cached
// HxApiGetSettingDWORD (a change reads the current value once); for the
// apply, the raw client sending the library's own ten-record request bytes,
// which costs the daemon the same decoding and logging. Its own section
// (standin), in a process of its own: the stand-in daemon's cost and memory
// per request as its log grows to 100,000 changes, which every figure
// against it relies on staying flat.
#include "bench.h"
#include "benchenv.h"
#include "rawclient.h"
#include "stats.h"

#include "vexoip/Hxapi.h"
#include "vexoip/Store.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace bench {
namespace {

const int kDevices = 16;  // changes spread over the device levels 1..16
const int kRecordsPerRequest = 10;
const int kBlock = 1000;  // changes per block of the recording's growth figure
const uint32_t kCodeSettingsChanges = 0x1B2404;

// Microseconds per change, of one run.
struct ApplyRun {
    bool ok = false;
    double recordWall = 0, recordCpu = 0;
    double firstBlockCpu = 0, lastBlockCpu = 0;  // the first and last thousand recorded
    double applyWall = 0, applyCpu = 0;
    double cachedReadUs = 0;  // median HxApiGetSettingDWORD of a loaded value
    double rawRequestUs = 0;  // median raw exchange of one ten-record request
};

double MedianCachedRead()
{
    std::vector<double> times;
    for (int i = 0; i < 500; ++i) {
        int value = 0;
        Clock::time_point start = Clock::now();
        HxApiGetSettingDWORD(1 + i % kDevices, "bench change 0", &value);
        times.push_back(Micros(Clock::now() - start));
    }
    return Median(times);
}

// The payload of the first ten-record request the library sent; empty
// when there is none.
vexosim::Bytes FirstRecordsRequest(const vexosim::Daemon& daemon)
{
    vexosim::RequestLogEntry first;
    if (!daemon.waitForCode(kCodeSettingsChanges, 0, 0, &first))
        return {};
    const vexosim::Bytes frame = first.frame();
    return vexosim::Bytes(frame.begin() + vexosim::kHeaderSize, frame.end());
}

// The raw client sending a ten-record request the library sent; 0 on failure.
double MedianRawRecordsRequest(LibraryEnvironment& env)
{
    const vexosim::Bytes request = FirstRecordsRequest(env.daemon);
    const auto handshakes = env.daemon.handshakes();
    if (request.empty() || handshakes.empty())
        return 0;
    RawClient client;
    if (!client.Open(env.daemon.port(), handshakes.back()))
        return 0;
    std::vector<double> times;
    for (int i = 0; i < 110; ++i) {
        Clock::time_point start = Clock::now();
        if (!client.Exchange(request))
            return 0;
        if (i >= 10)  // warm-up
            times.push_back(Micros(Clock::now() - start));
    }
    client.Close();
    return Median(times);
}

void Record(const std::vector<std::string>& names, int count, ApplyRun* run)
{
    std::vector<double> cpuMarks;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (i % kBlock == 0)
            cpuMarks.push_back(ThreadCpuMicros());
        HxApiSetSettingDWORD(1 + i % kDevices, names[(size_t)i].c_str(), i + 1);
    }
    cpuMarks.push_back(ThreadCpuMicros());
    run->recordWall = Micros(Clock::now() - start) / count;
    run->recordCpu = (cpuMarks.back() - cpuMarks.front()) / count;
    run->firstBlockCpu = (cpuMarks[1] - cpuMarks[0]) / kBlock;
    run->lastBlockCpu = (cpuMarks.back() - cpuMarks[cpuMarks.size() - 2]) / kBlock;
}

// One run on a fresh daemon, whose logs grow with every record it takes.
ApplyRun OneRun(const std::vector<std::string>& names, int count)
{
    ApplyRun run;
    LibraryEnvironment env;
    if (!env.ok() || !env.OpenLibrary())
        return run;

    Record(names, count, &run);
    const int pending = CStoreData::theData.m_Size;
    const double cpu = ProcessCpuMicros();
    Clock::time_point start = Clock::now();
    const int applied = HxApiApply();
    run.applyWall = Micros(Clock::now() - start) / count;
    run.applyCpu = (ProcessCpuMicros() - cpu) / count;
    const bool allSent = pending == count && applied == 1 && CStoreData::theData.m_Size == 0 &&
                         env.daemon.settingsRecordCount() == (size_t)count;

    // Nothing is pending now: the read is answered by the loaded settings.
    run.cachedReadUs = MedianCachedRead();
    env.CloseLibrary();
    run.rawRequestUs = MedianRawRecordsRequest(env);
    run.ok = allSent && run.rawRequestUs > 0;
    return run;
}

// The stand-in daemon keeps every request it takes, for the tests. Its
// cost per request and the memory it keeps per request must not grow with
// what it kept before, or every figure taken against it would drift with
// the run: the raw client sends one ten-record request of the library's
// again and again to one daemon, and at 1k, 10k and 100k changes (100,
// 1,000 and 10,000 requests) the request's cost over the last eighty and
// the process's resident memory are taken (the first twenty are the
// connection's warm-up).
//
// Each request the daemon keeps lands on fresh pages, and the kernel's
// first touch of a fresh page (a minor fault, 10 to 20 us of system CPU a
// page on these machines) is most of a request's CPU: thirteen pages for
// a 54 KB frame. That cost is the kernel's and comes with keeping every
// request, so it is counted and shown beside the CPU figure; the CPU
// figures compare only when each window touched as many fresh pages per
// request. Memory left free by the sections before would let the first
// window's requests reuse resident pages, at a fraction of the cost (no
// faults at 1k, thirteen a request from 10k on, which read as a fourfold
// growth): hence a process of its own, and the first-touch row showing
// that every window paid the same.
const int kGrowthCheckpoints[] = {100, 1000, 10000};  // requests
const int kGrowthWindow = 80;

struct GrowthPoint {
    double wallUs = 0, cpuUs = 0;  // median wall time; CPU per request (daemon's too)
    double firstTouches = 0;       // minor page faults per request
    long rssKiB = 0;
};

// The process's minor page faults so far: first touches of fresh pages.
double MinorFaults()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (double)usage.ru_minflt;
}

// The raw client's requests up to each checkpoint; false on failure.
bool RunGrowth(LibraryEnvironment& env, const vexosim::Bytes& request, long* startKiB,
               std::vector<GrowthPoint>* points)
{
    RawClient client;
    const auto handshakes = env.daemon.handshakes();
    if (handshakes.empty() || !client.Open(env.daemon.port(), handshakes.back()))
        return false;
    // Memory freed by the sections before is given back first, so that
    // what the daemon keeps shows in the resident figure.
    malloc_trim(0);
    *startKiB = StatusKiB("VmRSS:");
    int sent = 0;
    for (int checkpoint : kGrowthCheckpoints) {
        std::vector<double> times;
        double cpuStart = 0, faultsStart = 0;
        while (sent < checkpoint) {
            const bool inWindow = sent >= checkpoint - kGrowthWindow;
            if (inWindow && times.empty()) {
                cpuStart = ProcessCpuMicros();
                faultsStart = MinorFaults();
            }
            Clock::time_point start = Clock::now();
            if (!client.Exchange(request))
                return false;
            if (inWindow)
                times.push_back(Micros(Clock::now() - start));
            ++sent;
        }
        GrowthPoint point;
        point.cpuUs = (ProcessCpuMicros() - cpuStart) / (double)times.size();
        point.firstTouches = (MinorFaults() - faultsStart) / (double)times.size();
        point.wallUs = Median(times);
        point.rssKiB = StatusKiB("VmRSS:");
        points->push_back(point);
    }
    client.Close();
    return true;
}

double MedianOf(const std::vector<ApplyRun>& runs, double ApplyRun::*field)
{
    std::vector<double> values;
    for (const ApplyRun& run : runs)
        values.push_back(run.*field);
    return Median(values);
}

}  // namespace

void RunApplyBench(const Options&)
{
    const int counts[] = {1000, 10000};
    const int repeats[] = {15, 5};
    std::vector<std::string> names;
    for (int i = 0; i < counts[1]; ++i)
        names.push_back("bench change " + std::to_string(i));

    std::vector<ApplyRun> runs[2];
    for (int r = 0; r < repeats[0]; ++r) {
        // Alternating the two sizes spreads the machine's noise over both.
        for (int s = 0; s < 2; ++s) {
            if (r >= repeats[s])
                continue;
            ApplyRun run = OneRun(names, counts[s]);
            if (!run.ok) {
                Row(Format("apply %.0f pending changes", counts[s]), "failed", "", "MISS");
                return;
            }
            runs[s].push_back(run);
        }
    }

    double recordCpu[2], applyCpu[2], overFloor[2];
    for (int s = 0; s < 2; ++s) {
        const double read = MedianOf(runs[s], &ApplyRun::cachedReadUs);
        const double raw = MedianOf(runs[s], &ApplyRun::rawRequestUs);
        const double recordWall = MedianOf(runs[s], &ApplyRun::recordWall);
        const double applyWall = MedianOf(runs[s], &ApplyRun::applyWall);
        const double requests = (counts[s] + kRecordsPerRequest - 1) / kRecordsPerRequest;
        recordCpu[s] = MedianOf(runs[s], &ApplyRun::recordCpu);
        applyCpu[s] = MedianOf(runs[s], &ApplyRun::applyCpu);
        Row(Format("record %.0f pending changes (HxApiSetSettingDWORD)", counts[s]),
            Format("%.2f us/change (CPU %.2f), %.2f x a read", recordWall, recordCpu[s],
                   recordWall / read));
        overFloor[s] = applyWall * counts[s] / (requests * raw);
        Row(Format("apply %.0f pending changes (HxApiApply, %.0f requests)", counts[s],
                   requests + 1),
            Format("%.0f us/change (CPU %.0f), %.2f x floor", applyWall, applyCpu[s],
                   overFloor[s]));
        Row(Format("  floors, median of %.0f runs: cached read; raw request", (double)runs[s].size()),
            Format("%.2f us; %.0f us (10 records)", read, raw));
    }
    std::vector<double> lastOverFirst;
    for (const ApplyRun& run : runs[1])
        lastOverFirst.push_back(run.lastBlockCpu / run.firstBlockCpu);
    const double recordGrowth = recordCpu[1] / recordCpu[0];
    const double blockGrowth = Median(lastOverFirst);
    const double applyGrowth = applyCpu[1] / applyCpu[0];
    Row("growth: record CPU us/change 1k / 10k (ratio)",
        Format("%.2f / %.2f (%.2f)", recordCpu[0], recordCpu[1], recordGrowth), "flat (<= 1.5)",
        Verdict(recordGrowth <= 1.5));
    Row("growth: record CPU, last 1k of 10k / first 1k", Format("%.2f", blockGrowth),
        "flat (<= 1.5)", Verdict(blockGrowth <= 1.5));
    // What the stand-in keeps of a request costs it the same however long
    // its log (the stand-in rows show it), so a growth here is the
    // library's.
    Row("growth: apply CPU us/change 1k / 10k (stand-in's included)",
        Format("%.0f / %.0f (%.2f)", applyCpu[0], applyCpu[1], applyGrowth), "flat (<= 1.5)",
        Verdict(applyGrowth <= 1.5));
    const double floorGrowth = overFloor[1] / overFloor[0];
    Row("growth: apply / its raw floor, 1k / 10k (ratio)",
        Format("%.2f / %.2f (%.2f)", overFloor[0], overFloor[1], floorGrowth), "flat (<= 1.5)",
        Verdict(floorGrowth <= 1.5));
}

void RunStandInBench(const Options&)
{
    std::vector<GrowthPoint> points;
    long startKiB = 0;
    size_t requestBytes = 0;
    {
        LibraryEnvironment env;
        if (!env.ok() || !env.OpenLibrary()) {
            Row("stand-in growth", "cannot open the library's link", "", "MISS");
            return;
        }
        for (int i = 0; i < kRecordsPerRequest; ++i)
            HxApiSetSettingDWORD(1, ("bench growth " + std::to_string(i)).c_str(), i + 1);
        const bool applied = HxApiApply() == 1;
        env.CloseLibrary();
        const vexosim::Bytes request = FirstRecordsRequest(env.daemon);
        requestBytes = request.size() + vexosim::kHeaderSize;
        if (!applied || request.empty() || !RunGrowth(env, request, &startKiB, &points)) {
            Row("stand-in growth", "raw client failed", "", "MISS");
            return;
        }
    }
    malloc_trim(0);  // the daemon's log is gone: the sections after start lean

    const double wallGrowth = points[2].wallUs / points[0].wallUs;
    const double cpuGrowth = points[2].cpuUs / points[0].cpuUs;
    Row("stand-in: raw ten-record request at 1k / 10k / 100k changes",
        Format("median %.0f / %.0f / %.0f us (%.2f)", points[0].wallUs, points[1].wallUs,
               points[2].wallUs, wallGrowth));
    Row("  CPU per request (daemon's too) at 1k / 10k / 100k",
        Format("%.0f / %.0f / %.0f us (%.2f)", points[0].cpuUs, points[1].cpuUs, points[2].cpuUs,
               cpuGrowth),
        "flat (<= 1.5)", Verdict(cpuGrowth <= 1.5));
    // The kept frame's pages, give or take the one it straddles.
    const double framePages = (double)requestBytes / (double)sysconf(_SC_PAGESIZE);
    bool samePages = true;
    for (const GrowthPoint& point : points)
        samePages = samePages && point.firstTouches >= framePages - 1 &&
                    point.firstTouches <= framePages + 1;
    Row(Format("  first touches per request (frame's pages %.1f)", framePages),
        Format("%.1f / %.1f / %.1f", points[0].firstTouches, points[1].firstTouches,
               points[2].firstTouches),
        "each = frame's pages", Verdict(samePages));
    Row("  process RSS: start; at 1k / 10k / 100k changes",
        Format("%.1f; %.1f / %.1f / %.1f MiB", startKiB / 1024.0, points[0].rssKiB / 1024.0,
               points[1].rssKiB / 1024.0, points[2].rssKiB / 1024.0));
    // Per request between checkpoints, against the bytes of the request's
    // frame, which the daemon keeps once.
    double perRequest[2];
    for (int i = 0; i < 2; ++i)
        perRequest[i] = (double)(points[i + 1].rssKiB - points[i].rssKiB) * 1024.0 /
                        (kGrowthCheckpoints[i + 1] - kGrowthCheckpoints[i]);
    const double memoryGrowth = perRequest[1] / perRequest[0];
    const double overBytes = perRequest[1] / (double)requestBytes;
    Row(Format("  kept per request 1k..10k / 10k..100k (frame %.0f B)", (double)requestBytes),
        Format("%.1f / %.1f KiB (%.2f; %.2f x frame)", perRequest[0] / 1024.0,
               perRequest[1] / 1024.0, memoryGrowth, overBytes),
        "flat, <= 1.5 x frame", Verdict(memoryGrowth <= 1.5 && overBytes <= 1.5));
}

}  // namespace bench
