// Settings: loading and validating settings files of growing size through
// the settings store, against QSettings (ini format) reading the same file
// in the same run, and the cost of one cached HxApiGetSettingDWORD.
#include "bench.h"
#include "stats.h"

#include "vexoip/Hxapi.h"
#include "vexoip/settings.h"
#include "vexoip/settings2.h"

#include <QSettings>
#include <QString>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace bench {
namespace {

const int kSections = 200;  // devices 1..200, so every key is reachable by the API

void NoPause() {}

std::string SettingName(int i) { return "setting" + std::to_string(i); }

// A valid settings image of `count` DWORD settings spread over the devices.
std::string MakeImage(int count)
{
    SettingsMap map;
    for (int i = 0; i < count; ++i) {
        char value[16];
        std::snprintf(value, sizeof value, "0x%8.8X", (unsigned)i * 2654435761u);
        map["vexo\\parameters\\" + std::to_string(1 + i % kSections) + "\\" +
            SettingName(i / kSections)] = value;
    }
    return FormatSettingsFile(map);
}

bool WriteFile(const std::string& path, const std::string& bytes)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}

double TimeLibraryLoad()
{
    Clock::time_point start = Clock::now();
    Settings::SetDriverUpdateDone();
    Settings::ReadSettings();
    return Micros(Clock::now() - start);
}

// QSettings keeps parsed files in a cache keyed by name, so each repetition
// reads the same bytes through a hard link of its own name.
double TimeQSettingsLoad(const std::string& path, int* keys)
{
    Clock::time_point start = Clock::now();
    {
        QSettings qs(QString::fromStdString(path), QSettings::IniFormat);
        *keys = qs.allKeys().size();  // parses every section, not just one
    }
    return Micros(Clock::now() - start);
}

// Median cost in ns of one cached read, over batches of calls that walk
// keys spread over the whole map.
double CachedReadNs(int count, int* wrong)
{
    const int perSection = count / kSections;
    std::vector<std::string> names;
    for (int i = 0; i < 64; ++i)
        names.push_back(SettingName((i * 37) % perSection));
    std::vector<double> perCall;
    const int batch = 2000;
    *wrong = 0;
    for (int round = 0; round < 60; ++round) {
        Clock::time_point start = Clock::now();
        for (int k = 0; k < batch; ++k) {
            int device = 1 + (k * 7 + round) % kSections;
            int value = 0;
            if (!HxApiGetSettingDWORD(device, names[k % names.size()].c_str(), &value))
                ++*wrong;
        }
        perCall.push_back(Micros(Clock::now() - start) * 1000.0 / batch);
    }
    return Median(perCall);
}

}  // namespace

void RunSettingsBench(const Options&)
{
    char pattern[] = "/tmp/vexo-bench-settings-XXXXXX";
    if (!mkdtemp(pattern)) {
        Row("settings", "cannot make a temporary folder", "", "MISS");
        return;
    }
    const std::string folder = pattern;
    const std::string path = folder + "/hxvexo.ini";
    const int sizes[] = {1000, 10000, 100000};
    const int reps[] = {41, 21, 9};
    double libPerSetting[3] = {}, qsPerSetting[3] = {}, cachedNs[3] = {};

    for (int s = 0; s < 3; ++s) {
        const int count = sizes[s];
        const std::string image = MakeImage(count);
        if (!WriteFile(path, image) || !TestSettingsBuffer(image.data(), image.size())) {
            Row("settings " + std::to_string(count), "cannot write a valid file", "", "MISS");
            continue;
        }
        ResetSettingsStoreForTest();
        SetSettingsPauseForTest(&NoPause);
        Settings::SetSettingPath(folder);
        Settings::ReadSettings();
        const size_t loaded = settings.size();

        std::vector<double> lib, qs;
        int qsKeys = 0;
        for (int r = 0; r < reps[s]; ++r) {
            // Alternating the two spreads the machine's noise over both.
            lib.push_back(TimeLibraryLoad());
            std::string link = folder + "/q" + std::to_string(s) + "-" + std::to_string(r) + ".ini";
            if (::link(path.c_str(), link.c_str()) != 0) {
                Row("settings", "cannot link the file", "", "MISS");
                return;
            }
            qs.push_back(TimeQSettingsLoad(link, &qsKeys));
            ::unlink(link.c_str());
        }
        const double libMed = Median(lib), qsMed = Median(qs);
        libPerSetting[s] = libMed * 1000.0 / count;
        qsPerSetting[s] = qsMed * 1000.0 / count;
        const double ratio = libMed / qsMed;
        Row(Format("settings load+validate, %.0f settings (%.0f KiB)", count, image.size() / 1024.0),
            Format("lib %.2f ms, p99 %.2f ms", libMed / 1000.0, Percentile(lib, 99) / 1000.0),
            "", "-");
        Row(Format("  QSettings ini, same file (%.0f keys)", qsKeys),
            Format("qs %.2f ms, p99 %.2f ms", qsMed / 1000.0, Percentile(qs, 99) / 1000.0), "", "-");
        Row(Format("  ratio lib/QSettings, %.0f settings (%.0f in map)", count, (double)loaded),
            Format("%.3f", ratio), "< 1", Verdict(ratio < 1.0));

        int wrong = 0;
        cachedNs[s] = CachedReadNs(count, &wrong);
        Row(Format("cached HxApiGetSettingDWORD, %.0f settings", count),
            Format("%.0f ns/call (median)", cachedNs[s]), wrong ? "calls failed" : "", wrong ? "MISS" : "-");
    }

    // Linear growth keeps the cost per setting flat; a logarithmic cached
    // read grows by at most a few steps per tenfold.
    Row("growth: lib load ns/setting 1k / 10k / 100k",
        Format("%.0f / %.0f / %.0f", libPerSetting[0], libPerSetting[1], libPerSetting[2]),
        "flat (linear)", Verdict(libPerSetting[2] < 2.0 * libPerSetting[0]));
    Row("growth: QSettings ns/setting 1k / 10k / 100k",
        Format("%.0f / %.0f / %.0f", qsPerSetting[0], qsPerSetting[1], qsPerSetting[2]));
    Row("growth: cached read ns 1k / 10k / 100k",
        Format("%.0f / %.0f / %.0f", cachedNs[0], cachedNs[1], cachedNs[2]), "<= log growth",
        Verdict(cachedNs[2] < 2.5 * cachedNs[0]));

    ResetSettingsStoreForTest();
    SetSettingsPauseForTest(nullptr);
    std::string command = "rm -rf '" + folder + "'";
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", folder.c_str());
}

}  // namespace bench
