// Record delivery: pointer records streamed by the stand-in daemon, 1 and
// 10 to a frame, to a callback registered through the library, against the
// raw reference client acknowledging the same frames from the same daemon,
// in alternating runs. Also the time from the daemon writing a frame to the
// return of the callback for the frame's last record.
#include "bench.h"
#include "benchenv.h"
#include "rawclient.h"
#include "stats.h"

#include "vexoip/Hxapi.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

namespace bench {
namespace {

// Written only by the reactor thread while a run is on; read after it.
std::vector<Clock::time_point> gReturnTimes;
std::atomic<size_t> gDelivered{0};

void CountRecord(unsigned long, _PointerData*)
{
    size_t n = gDelivered.load(std::memory_order_relaxed);
    if (n < gReturnTimes.size())
        gReturnTimes[n] = Clock::now();
    gDelivered.store(n + 1, std::memory_order_release);
}

std::vector<vexosim::PointerRecord> MakeRecords(size_t count)
{
    std::vector<vexosim::PointerRecord> records;
    records.reserve(count);
    for (size_t i = 0; i < count; ++i)
        records.push_back(vexosim::makeXY(1, uint8_t(i % 10), uint32_t(i * 7 % 65536),
                                          uint32_t(i * 13 % 65536)));
    return records;
}

// The daemon's pointer frames written at or after `since`, in order.
std::vector<vexosim::SentFrame> PointerFramesSince(const vexosim::Daemon& daemon,
                                                   Clock::time_point since)
{
    std::vector<vexosim::SentFrame> out;
    for (auto& f : daemon.sentFrames())
        if (f.time >= since && !f.payload.empty() && f.payload[0] == vexosim::kPointerKind &&
            !f.resend)
            out.push_back(f);
    return out;
}

// Records per second to the raw client; 0 on failure.
double RawRun(LibraryEnvironment& env, const vexosim::Bytes& handshake,
              const std::vector<vexosim::PointerRecord>& records, size_t perFrame)
{
    RawClient client;
    if (!client.Open(env.daemon.port(), handshake))
        return 0;
    Clock::time_point start = Clock::now();
    env.daemon.sendPointerRecords(records, perFrame);
    size_t got = 0;
    while (got < records.size()) {
        size_t n = 0;
        if (!client.ReceiveFrame(&n, 5000))
            return 0;
        got += n;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    env.daemon.waitForOutgoingIdle(2000);
    client.Close();
    env.daemon.waitForDisconnect(2000);
    return records.size() / seconds;
}

struct LibResult {
    double rate = 0;
    std::vector<double> latencies;  // us, one per frame
};

LibResult LibraryRun(LibraryEnvironment& env, const std::vector<vexosim::PointerRecord>& records,
                     size_t perFrame)
{
    LibResult result;
    if (!env.OpenLibrary())
        return result;
    gReturnTimes.assign(records.size(), Clock::time_point());
    gDelivered = 0;
    if (!HxApiRegisterDataCallback(0, 0, PointerDataXY, &CountRecord)) {
        env.CloseLibrary();
        return result;
    }
    env.daemon.waitUntil([&] { return env.daemon.lastTypeMask().has_value(); }, 2000);
    Clock::time_point start = Clock::now();
    env.daemon.sendPointerRecords(records, perFrame);
    Clock::time_point limit = start + std::chrono::seconds(60);
    while (gDelivered.load(std::memory_order_acquire) < records.size() && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const size_t delivered = gDelivered.load(std::memory_order_acquire);
    if (delivered >= records.size()) {
        double seconds =
            std::chrono::duration<double>(gReturnTimes[records.size() - 1] - start).count();
        result.rate = records.size() / seconds;
        auto frames = PointerFramesSince(env.daemon, start);
        for (size_t k = 0; k < frames.size(); ++k) {
            size_t last = std::min(records.size(), (k + 1) * perFrame) - 1;
            result.latencies.push_back(Micros(gReturnTimes[last] - frames[k].time));
        }
    }
    HxApiUnregisterDataCallback(&CountRecord);
    env.CloseLibrary();
    return result;
}

}  // namespace

void RunDeliveryBench(const Options& options)
{
    LibraryEnvironment env;
    if (!env.ok() || !env.OpenLibrary()) {
        Row("record delivery", "cannot open the library's link", "", "MISS");
        return;
    }
    auto handshakes = env.daemon.handshakes();
    env.CloseLibrary();
    // The reference client asks for no types, so both get every record.
    env.daemon.setHonourTypeMask(false);
    const auto records = MakeRecords((size_t)options.records);

    // Five alternating pairs of runs; the ratio is the median of the
    // ratios of neighbouring runs, so a slow second on this shared machine
    // spoils one pair, not the figure.
    const auto moreRecords = MakeRecords((size_t)options.records * 4);
    for (size_t perFrame : {size_t(1), size_t(10)}) {
        const auto& input = perFrame == 1 ? records : moreRecords;
        std::vector<double> raw, lib, ratios, latencies;
        bool failed = false;
        for (int round = 0; round < 5 && !failed; ++round) {
            double r = RawRun(env, handshakes.back(), input, perFrame);
            LibResult l = LibraryRun(env, input, perFrame);
            failed = r == 0 || l.rate == 0;
            raw.push_back(r);
            lib.push_back(l.rate);
            ratios.push_back(r > 0 ? l.rate / r : 0);
            latencies.insert(latencies.end(), l.latencies.begin(), l.latencies.end());
        }
        if (failed) {
            Row(Format("record delivery, %.0f per frame", (double)perFrame), "a run failed", "",
                "MISS");
            continue;
        }
        const double ratio = Median(ratios);
        Row(Format("record delivery to a callback, %.0f record(s)/frame", (double)perFrame),
            Format("%.0f records/s (median of 5)", Median(lib)));
        Row(Format("  raw client acking the same %.0f frames", (double)input.size() / perFrame),
            Format("%.0f records/s (median of 5)", Median(raw)));
        Row("  ratio library/raw (median of 5 pairs)", Format("%.2f", ratio), ">= 0.8",
            Verdict(ratio >= 0.8));
        Row("  frame written -> callback returned",
            Format("median %.1f us, p99 %.1f us", Median(latencies), Percentile(latencies, 99)));
    }
}

}  // namespace bench
