// Toolbar files: a toolbar of 1,000 cells (20,005 values) and one of 100
// cells (2,005 values) on device 1, both in the loaded settings, exported
// with HxApiSaveToolbar and imported into device 2 with HxApiLoadToolbar
// (the import, then the apply of every value it wrote, against the
// in-process stand-in daemon). The import alone is timed apart, so the
// apply's share shows. Cost per value at 100 against 1,000 cells, in the
// same run, shows how each direction grows with the toolbar; CPU time (the
// whole process, the daemon's work included) sits beside the wall clock.
//
// Files go to a memory-backed folder where there is one: the export syncs
// its file before renaming it, and on a disk that sync is the disk's time.
#include "bench.h"
#include "benchenv.h"
#include "stats.h"

#include "vexoip/Hxapi.h"
#include "vexoip/Hxapi_internal.h"
#include "vexoip/Hxapi_toolbars.h"
#include "vexoip/Store.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace bench {
namespace {

struct Grid {
    int rows, columns;
    int cells() const { return rows * columns; }
    int values() const { return cells() * kToolbarCellKeyCount + 5; }
};

const Grid kGrids[2] = {{10, 10}, {25, 40}};  // toolbars 0 and 1 of device 1

std::string Dword(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%8.8X", value);
    return text;
}

// Device 1 with both toolbars, device 2 without any: the import's target.
SettingsMap ToolbarSettings()
{
    SettingsMap map;
    map["vexo\\parameters\\2\\controller type"] = "serial";
    map["vexo\\parameters\\1\\number of toolbars"] = Dword(2);
    for (int t = 0; t < 2; ++t) {
        const std::string section = "vexo\\parameters\\1\\toolbars\\" + std::to_string(t) + "\\";
        map[section + "toolbar"] = "Bench " + std::to_string(t);
        map[section + "edge"] = "None";
        map[section + "styles"] = "*";
        map[section + "rows"] = Dword((unsigned)kGrids[t].rows);
        map[section + "columns"] = Dword((unsigned)kGrids[t].columns);
        for (int r = 0; r < kGrids[t].rows; ++r)
            for (int c = 0; c < kGrids[t].columns; ++c)
                for (const ToolbarCellKey& key : kToolbarCellKeys)
                    map[section + LowerAscii(ToolbarCellName(key.key, r, c))] =
                        key.isString ? "cell " + std::to_string(r) + " " + std::to_string(c)
                                     : Dword((unsigned)(r + c) % 2);
        for (int which = 0; which < 4; ++which)
            map["vexo\\parameters\\1\\" + LowerAscii(ToolbarCalibrationName(which, t))] =
                Dword(0x100u * (unsigned)which + (unsigned)t);
    }
    return map;
}

std::string ScratchFolder()
{
    char memory[] = "/dev/shm/vexo-bench-toolbars-XXXXXX";
    char disk[] = "/tmp/vexo-bench-toolbars-XXXXXX";
    const char* folder = mkdtemp(memory);
    if (!folder)
        folder = mkdtemp(disk);
    return folder ? folder : "";
}

long FileLines(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return -1;
    long lines = 0;
    for (int c; (c = std::fgetc(file)) != EOF;)
        lines += c == '\n';
    std::fclose(file);
    return lines;
}

struct Timed {
    double wallUs = 0, cpuUs = 0;
};

template <typename Work>
Timed Time(Work work)
{
    const double cpu = ProcessCpuMicros();
    Clock::time_point start = Clock::now();
    work();
    return Timed{Micros(Clock::now() - start), ProcessCpuMicros() - cpu};
}

// Per value, for both toolbars.
enum Step { kExport, kImport, kLoad };
struct ToolbarRun {
    bool ok = false;
    Timed step[3][2];
};

// One run on a fresh daemon, whose logs grow with every record it takes.
ToolbarRun OneRun(const std::string& folder, int repeatExport)
{
    ToolbarRun run;
    LibraryEnvironment env(ToolbarSettings());
    if (!env.ok() || !env.OpenLibrary())
        return run;
    for (int t = 0; t < 2; ++t) {
        const std::string path = folder + "/toolbar" + std::to_string(t) + ".ini";
        std::vector<double> wall, cpu;
        for (int i = 0; i < repeatExport; ++i) {
            Timed one = Time([&] { HxApiSaveToolbar(1, t, path.c_str()); });
            wall.push_back(one.wallUs);
            cpu.push_back(one.cpuUs);
        }
        // The five toolbar lines, the two headers and the empty line between
        // the two sections come with the values.
        if (FileLines(path) != kGrids[t].values() + 3 + 4)
            return run;
        run.step[kExport][t] = Timed{Median(wall) / kGrids[t].values(), Median(cpu) / kGrids[t].values()};

        int made = -1;
        Timed import = Time([&] {
            HxApiLock lock;
            made = ImportToolbarFromFile(2, path.c_str());
        });
        // The toolbar's values, its four calibration values and the count.
        const bool recorded = made == 0 && CStoreData::theData.m_Size == kGrids[t].values() + 5;
        CStore::ClearAndDestroy();
        String::OnIdle();
        int number = -1;
        Timed load = Time([&] { HxApiLoadToolbar(2, path.c_str(), &number); });
        if (!recorded || number != 0 || CStoreData::theData.m_Size != 0)
            return run;
        run.step[kImport][t] = Timed{import.wallUs / kGrids[t].values(), import.cpuUs / kGrids[t].values()};
        run.step[kLoad][t] = Timed{load.wallUs / kGrids[t].values(), load.cpuUs / kGrids[t].values()};
    }
    env.CloseLibrary();
    run.ok = true;
    return run;
}

double MedianOf(const std::vector<ToolbarRun>& runs, Step step, int t, double Timed::*part)
{
    std::vector<double> values;
    for (const ToolbarRun& run : runs)
        values.push_back(run.step[step][t].*part);
    return Median(values);
}

void Rows(const std::vector<ToolbarRun>& runs, const char* what, Step step)
{
    double cpu[2];
    for (int t = 0; t < 2; ++t)
        cpu[t] = MedianOf(runs, step, t, &Timed::cpuUs);
    const double wall = MedianOf(runs, step, 1, &Timed::wallUs);
    const double values = kGrids[1].values();
    Row(Format(what, kGrids[1].cells(), values),
        Format("%.0f ms, %.2f us/value (CPU %.2f)", wall * values / 1000, wall, cpu[1]));
    const double growth = cpu[1] / cpu[0];
    Row(Format("  CPU us/value %.0f / %.0f cells (ratio)", kGrids[0].cells(), kGrids[1].cells()),
        Format("%.2f / %.2f (%.2f)", cpu[0], cpu[1], growth), "flat (<= 1.5)",
        Verdict(growth <= 1.5));
}

}  // namespace

void RunToolbarsBench(const Options&)
{
    const std::string folder = ScratchFolder();
    if (folder.empty()) {
        Row("toolbar files", "cannot make a scratch folder", "", "MISS");
        return;
    }
    std::vector<ToolbarRun> runs;
    for (int r = 0; r < 3; ++r) {
        ToolbarRun run = OneRun(folder, 9);
        if (!run.ok) {
            Row("toolbar files", "export or import failed", "", "MISS");
            break;
        }
        runs.push_back(run);
    }
    if (runs.size() == 3) {
        Rows(runs, "toolbar export, %.0f cells (%.0f values, HxApiSaveToolbar)",
             kExport);
        Rows(runs, "toolbar import alone, %.0f cells (%.0f values)", kImport);
        Rows(runs, "toolbar import + apply, %.0f cells (HxApiLoadToolbar)", kLoad);
    }
    std::string command = "rm -rf '" + folder + "'";
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", folder.c_str());
}

}  // namespace bench
