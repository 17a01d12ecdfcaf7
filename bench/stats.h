// Small statistics and the one table format every benchmark prints.
// The machine these run on is shared, so what matters is a ratio against a
// reference measured in the same run; absolute figures are for orientation.
#ifndef BENCH_STATS_H
#define BENCH_STATS_H

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// CPU time used so far, in microseconds: by the calling thread, and by the
// whole process (every thread, the in-process daemon's included). Unlike
// the wall clock it hardly moves with the machine's load.
inline double CpuMicros(clockid_t clock)
{
    timespec now;
    clock_gettime(clock, &now);
    return (double)now.tv_sec * 1e6 + (double)now.tv_nsec / 1e3;
}
inline double ThreadCpuMicros() { return CpuMicros(CLOCK_THREAD_CPUTIME_ID); }
inline double ProcessCpuMicros() { return CpuMicros(CLOCK_PROCESS_CPUTIME_ID); }

// A figure of the process's status in KiB ("VmRSS:", "VmHWM:"); 0 when
// it cannot be read.
inline long StatusKiB(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0)
            return std::atol(line.c_str() + n + 1);
    return 0;
}

// Nearest-rank percentile of a copy; p in [0, 100].
inline double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    size_t rank = (size_t)(p / 100.0 * (double)values.size() + 0.5);
    if (rank < 1)
        rank = 1;
    if (rank > values.size())
        rank = values.size();
    return values[rank - 1];
}

inline double Median(const std::vector<double>& values) { return Percentile(values, 50.0); }

// One row of the table: what was measured, the figure, its reference, and
// whether the target holds ("ok", "MISS", or "-" for a figure with no target).
inline void Row(const std::string& what, const std::string& figure,
                const std::string& target = "", const char* verdict = "-")
{
    std::printf("| %-56s | %-34s | %-18s | %-4s |\n", what.c_str(), figure.c_str(),
                target.c_str(), verdict);
    std::fflush(stdout);
}

inline const char* Verdict(bool ok) { return ok ? "ok" : "MISS"; }

inline std::string Format(const char* format, double a)
{
    char text[128];
    std::snprintf(text, sizeof text, format, a);
    return text;
}

inline std::string Format(const char* format, double a, double b)
{
    char text[128];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

inline std::string Format(const char* format, double a, double b, double c)
{
    char text[128];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

inline std::string Format(const char* format, double a, double b, double c, double d)
{
    char text[128];
    std::snprintf(text, sizeof text, format, a, b, c, d);
    return text;
}

}  // namespace bench

#endif  // BENCH_STATS_H
