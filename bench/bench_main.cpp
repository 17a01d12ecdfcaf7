// vexo_bench [settings] [roundtrip] [delivery] [--requests N] [--records N]
// Runs the named sections (all without names) and prints their table rows.
#include "bench.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    bench::Options options;
    std::vector<std::string> sections;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--requests" && i + 1 < argc)
            options.requests = std::atoi(argv[++i]);
        else if (arg == "--records" && i + 1 < argc)
            options.records = std::atoi(argv[++i]);
        else if (arg == "settings" || arg == "roundtrip" || arg == "delivery")
            sections.push_back(arg);
        else {
            std::fprintf(stderr, "usage: %s [settings] [roundtrip] [delivery] "
                                 "[--requests N] [--records N]\n", argv[0]);
            return 2;
        }
    }
    if (sections.empty())
        sections = {"settings", "roundtrip", "delivery"};
    for (const std::string& s : sections) {
        if (s == "settings")
            bench::RunSettingsBench(options);
        else if (s == "roundtrip")
            bench::RunRoundTripBench(options);
        else
            bench::RunDeliveryBench(options);
    }
    return 0;
}
