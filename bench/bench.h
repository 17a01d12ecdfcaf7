// The library benchmarks: each section prints its rows of the table.
#ifndef BENCH_BENCH_H
#define BENCH_BENCH_H

namespace bench {

struct Options {
    int requests = 10000;        // round trip: awaited requests per client
    int records = 50000;         // delivery: records per run
};

void RunSettingsBench(const Options& options);
void RunRoundTripBench(const Options& options);
void RunDeliveryBench(const Options& options);
void RunApplyBench(const Options& options);
// In a process of its own: memory the sections before left free would
// make its first figures cheaper.
void RunStandInBench(const Options& options);
void RunDevicesBench(const Options& options);
void RunToolbarsBench(const Options& options);
void RunEepromBench(const Options& options);

}  // namespace bench

#endif  // BENCH_BENCH_H
