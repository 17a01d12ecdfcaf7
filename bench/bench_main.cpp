// vexo_bench [SECTION...] [--requests N] [--records N]
// Runs the named sections (all without names, in the order below) and
// prints their table rows.
#include "bench.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Section {
    const char* name;
    void (*run)(const bench::Options&);
};

// Table order is the default run order; a name given on the command line must match an entry
// exactly, case included.
const Section kSections[] = {
    {"settings", &bench::RunSettingsBench}, {"roundtrip", &bench::RunRoundTripBench},
    {"delivery", &bench::RunDeliveryBench}, {"apply", &bench::RunApplyBench},
    {"standin", &bench::RunStandInBench},
    {"devices", &bench::RunDevicesBench}, {"toolbars", &bench::RunToolbarsBench},
    {"eeprom", &bench::RunEepromBench},
};

// Returns nullptr when no entry matches, which main turns into the usage message.
const Section* FindSection(const std::string& name)
{
    for (const Section& section : kSections)
        if (name == section.name)
            return &section;
    return nullptr;
}

int Usage(const char* program)
{
    std::fprintf(stderr, "usage: %s", program);
    for (const Section& section : kSections)
        std::fprintf(stderr, " [%s]", section.name);
    std::fprintf(stderr, " [--requests N] [--records N]\n");
    // Exit status 2 marks a bad command line.
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    bench::Options options;
    std::vector<const Section*> sections;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // A flag given as the last argument has no value, so it falls through to FindSection,
        // fails, and prints usage; atoi turns non-numeric text into 0.
        if (arg == "--requests" && i + 1 < argc)
            options.requests = std::atoi(argv[++i]);
        else if (arg == "--records" && i + 1 < argc)
            options.records = std::atoi(argv[++i]);
        else if (const Section* section = FindSection(arg))
            sections.push_back(section);
        else
            return Usage(argv[0]);
    }
    // Sections are kept in the order named, so a name given twice runs twice.
    if (sections.empty())
        for (const Section& section : kSections)
            sections.push_back(&section);
    // Every argument is parsed before any section runs, so a flag after a section name still
    // applies to it.
    for (const Section* section : sections)
        section->run(options);
    return 0;
}
