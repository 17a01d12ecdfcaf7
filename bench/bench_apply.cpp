// Pending changes: N DWORD changes recorded through HxApiSetSettingDWORD,
// then HxApiApply sending them to the in-process stand-in daemon (ten
// records a request, then the reload request). The time per change at 1,000
// and at 10,000 changes, measured in the same run, shows how each step grows
// with the number of changes. Floors from the same run: for recording, one
// cached HxApiGetSettingDWORD (a change reads the current value once); for
// the apply, the raw client sending the library's own ten-record request
// bytes, which costs the daemon the same decoding and logging.
#include "bench.h"
#include "benchenv.h"
#include "rawclient.h"
#include "stats.h"

#include "vexoip/Hxapi.h"
#include "vexoip/Store.h"

#include <string>
#include <vector>

namespace bench {
namespace {

const int kDevices = 16;  // changes spread over the device levels 1..16
const int kRecordsPerRequest = 10;
const uint32_t kCodeSettingsChanges = 0x1B2404;

struct ApplyRun {
    bool ok = false;
    double recordUsPerChange = 0;
    double firstBlockUs = 0;   // per change, the first and the last thousand recorded
    double lastBlockUs = 0;
    double applyUsPerChange = 0;
    double cachedReadUs = 0;   // median HxApiGetSettingDWORD of a stored value
    double rawRequestUs = 0;   // median raw exchange of one ten-record request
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

size_t RecordsReceived(const vexosim::Daemon& daemon)
{
    size_t records = 0;
    for (const vexosim::SettingsBatch& batch : daemon.settingsBatches())
        records += batch.records.size();
    return records;
}

// The raw client sending a ten-record request the library sent; 0 on failure.
double MedianRawRecordsRequest(LibraryEnvironment& env)
{
    const auto sent = env.daemon.requestsWithCode(kCodeSettingsChanges);
    const auto handshakes = env.daemon.handshakes();
    if (sent.empty() || handshakes.empty())
        return 0;
    const vexosim::Bytes request(sent.front().frame.begin() + vexosim::kHeaderSize,
                                 sent.front().frame.end());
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

// One run on a fresh daemon, whose logs grow with every record it takes.
ApplyRun OneRun(const std::vector<std::string>& names, int count)
{
    ApplyRun run;
    LibraryEnvironment env;
    if (!env.ok() || !env.OpenLibrary())
        return run;

    // The last thousand changes are recorded into a list that holds the
    // others already: with a lookup that does not grow with the list they
    // cost what the first thousand did.
    const int block = 1000;
    std::vector<Clock::time_point> marks;
    for (int i = 0; i < count; ++i) {
        if (i % block == 0)
            marks.push_back(Clock::now());
        HxApiSetSettingDWORD(1 + i % kDevices, names[(size_t)i].c_str(), i + 1);
    }
    Clock::time_point recorded = Clock::now();
    marks.push_back(recorded);
    run.firstBlockUs = Micros(marks[1] - marks[0]) / block;
    run.lastBlockUs = Micros(marks.back() - marks[marks.size() - 2]) / block;
    const int pending = CStoreData::theData.m_Size;
    const int applied = HxApiApply();
    Clock::time_point end = Clock::now();
    run.recordUsPerChange = Micros(recorded - marks.front()) / count;
    run.applyUsPerChange = Micros(end - recorded) / count;
    const bool allSent = pending == count && applied == 1 && CStoreData::theData.m_Size == 0 &&
                         RecordsReceived(env.daemon) == (size_t)count;

    // Nothing is pending now: the read is answered by the loaded settings.
    run.cachedReadUs = MedianCachedRead();
    env.CloseLibrary();
    run.rawRequestUs = MedianRawRecordsRequest(env);
    run.ok = allSent && run.rawRequestUs > 0;
    return run;
}

}  // namespace

void RunApplyBench(const Options&)
{
    const int counts[] = {1000, 10000};
    const int runs[] = {15, 5};
    std::vector<std::string> names;
    for (int i = 0; i < counts[1]; ++i)
        names.push_back("bench change " + std::to_string(i));

    std::vector<double> record[2], apply[2], cachedRead[2], rawRequest[2], lastOverFirst;
    for (int r = 0; r < runs[0]; ++r) {
        // Alternating the two sizes spreads the machine's noise over both.
        for (int s = 0; s < 2; ++s) {
            if (r >= runs[s])
                continue;
            ApplyRun run = OneRun(names, counts[s]);
            if (!run.ok) {
                Row(Format("apply %.0f pending changes", counts[s]), "failed", "", "MISS");
                return;
            }
            record[s].push_back(run.recordUsPerChange);
            if (s == 1)
                lastOverFirst.push_back(run.lastBlockUs / run.firstBlockUs);
            apply[s].push_back(run.applyUsPerChange);
            cachedRead[s].push_back(run.cachedReadUs);
            rawRequest[s].push_back(run.rawRequestUs);
        }
    }

    double recordMed[2], applyMed[2];
    for (int s = 0; s < 2; ++s) {
        const double read = Median(cachedRead[s]), raw = Median(rawRequest[s]);
        Row(Format("  references: cached read; raw 10-record request (%.0fk)", counts[s] / 1000),
            Format("%.2f us; %.0f us", read, raw));
        recordMed[s] = Median(record[s]);
        applyMed[s] = Median(apply[s]);
        const double requests = (counts[s] + kRecordsPerRequest - 1) / kRecordsPerRequest;
        Row(Format("record %.0f pending changes (HxApiSetSettingDWORD)", counts[s]),
            Format("%.2f us/change, %.2f x a read", recordMed[s], recordMed[s] / read));
        Row(Format("apply %.0f pending changes (HxApiApply, %.0f requests)", counts[s],
                   requests + 1),
            Format("%.1f us/change, %.2f x raw floor", applyMed[s],
                   applyMed[s] * counts[s] / (requests * raw)));
    }
    const double recordGrowth = recordMed[1] / recordMed[0];
    const double applyGrowth = applyMed[1] / applyMed[0];
    Row("growth: record us/change 1k / 10k (ratio)",
        Format("%.2f / %.2f (%.2f)", recordMed[0], recordMed[1], recordGrowth), "flat (<= 1.5)",
        Verdict(recordGrowth <= 1.5));
    const double lastBlock = Median(lastOverFirst);
    Row("growth: record, last 1k of 10k / first 1k (same run)", Format("%.2f", lastBlock),
        "flat (<= 1.5)", Verdict(lastBlock <= 1.5));
    Row("growth: apply us/change 1k / 10k (ratio)",
        Format("%.1f / %.1f (%.2f)", applyMed[0], applyMed[1], applyGrowth), "flat (<= 1.5)",
        Verdict(applyGrowth <= 1.5));
}

}  // namespace bench
