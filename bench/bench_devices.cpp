// Device slot scans: each search made to walk every slot (the last visible
// device asked for), over settings of 16 and of 255 devices, against the
// in-process stand-in daemon. The cost per slot at 16 against 255 devices
// shows how each search grows with the slots it walks; the scans that ask
// the daemon for each slot's product are set against the awaited round
// trip of the same run. Growth is taken on CPU time (the whole process, the
// daemon's work included), which the machine's load moves far less than
// the wall clock.
#include "bench.h"
#include "benchenv.h"
#include "stats.h"

#include "vexoip/Hxapi.h"
#include "vexoip/Hxapi_internal.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {
namespace {

// Every fourth slot a USB controller, every 32nd of those in its boot
// loader; every tenth slot from the fifth removed. The last slot stays a
// visible device for every search, so each one walks all slots.
bool IsUsb(int slot) { return slot % 4 == 0; }
bool IsBootLoader(int slot) { return slot % 32 == 0; }
bool IsRemoved(int slot, int count) { return slot % 10 == 5 && slot != count; }

std::string Dword(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%8.8X", value);
    return text;
}

std::string DeviceName(int slot) { return "Touch Screen " + std::to_string(slot); }
std::string SegmentName(int slot) { return "Segment " + std::to_string(slot); }

SettingsMap DeviceSettings(int count)
{
    SettingsMap map;
    map["vexo\\parameters\\number of devices"] = Dword((unsigned)count);
    map["vexo\\parameters\\controller\\ts001\\controller type"] = "Touch Screen, bench";
    for (int slot = 1; slot <= count; ++slot) {
        const std::string device = "vexo\\parameters\\" + std::to_string(slot) + "\\";
        map[device + "device name"] = DeviceName(slot);
        map[device + "logical desktop segment"] = SegmentName(slot);
        map[device + "porttype"] = Dword(IsUsb(slot) ? 3 : 1);
        if (IsUsb(slot))
            map[device + "controllerbindkey"] = IsBootLoader(slot) ? "U:0:2576:5:1" : "U:0:1234:1:";
        map[device + "logically deleted"] = Dword(IsRemoved(slot, count) ? 1 : 0);
    }
    return map;
}

// Devices a search shows before the last slot, and so the last one's ordinal.
int VisibleBefore(int count, bool hideBootLoaders)
{
    int visible = 0;
    for (int slot = 1; slot < count; ++slot)
        if (!IsRemoved(slot, count) && !(hideBootLoaders && IsUsb(slot) && IsBootLoader(slot)))
            ++visible;
    return visible;
}

struct Scan {
    const char* name;
    bool asksDaemon;   // one product request per slot
    std::function<bool(int count)> run;  // one call; false when its answer is wrong
};

std::vector<Scan> Scans()
{
    return {
        {"HxApiGetRelativeDevice", false,
         [](int n) { return HxApiGetRelativeDevice(VisibleBefore(n, true)) == n; }},
        {"HxApiGetRelativeDeviceIgnoreSlotUsed", false,
         [](int n) { return HxApiGetRelativeDeviceIgnoreSlotUsed(VisibleBefore(n, false)) == n; }},
        {"HxApiGetRelativeDeviceIncHidden", false,
         [](int n) { return HxApiGetRelativeDeviceIncHidden(VisibleBefore(n, false)) == n; }},
        {"HxApiGetNamedDevice", false,
         [](int n) { return HxApiGetNamedDevice(DeviceName(n).c_str()) == n; }},
        {"HxApiGetDeviceFromSegment", false,
         [](int n) { return HxApiGetDeviceFromSegment(SegmentName(n).c_str()) == n; }},
        {"HxApiGetRelativeDeviceNoHidden", true,
         [](int n) { return HxApiGetRelativeDeviceNoHidden(VisibleBefore(n, false)) == n; }},
        {"HxApiGetRelativeDeviceFromHandle", true,
         [](int n) { return HxApiGetRelativeDeviceFromHandle((uint8_t)n) == VisibleBefore(n, false); }},
        // Counts the devices named after the kind, one relative search per device.
        {"HxApiGetDefaultDeviceName", false,
         [](int n) {
             char name[64] = "";
             HxApiGetDefaultDeviceName(1, name, sizeof name);
             return std::string(name) ==
                    "Touch Screen(" + std::to_string(VisibleBefore(n, false) + 2) + ")";
         }},
    };
}

struct Cost {
    double wallUs = 0, cpuUs = 0;  // medians of one call
};

// Over `calls` calls; false when one gave a wrong answer.
template <typename Call>
bool Measure(Call call, int calls, Cost* cost)
{
    std::vector<double> wall, cpu;
    for (int i = 0; i < calls; ++i) {
        const double cpuStart = ProcessCpuMicros();
        Clock::time_point start = Clock::now();
        const bool right = call();
        wall.push_back(Micros(Clock::now() - start));
        cpu.push_back(ProcessCpuMicros() - cpuStart);
        if (!right)
            return false;
    }
    *cost = Cost{Median(wall), Median(cpu)};
    return true;
}

Cost ProductRequest()
{
    Cost cost;
    Measure([] {
        uint32_t product = 0;
        return HxApiGetIProduct(1, &product) == 1;
    }, 300, &cost);
    return cost;
}

Cost MedianCost(const std::vector<Cost>& costs)
{
    std::vector<double> wall, cpu;
    for (const Cost& cost : costs) {
        wall.push_back(cost.wallUs);
        cpu.push_back(cost.cpuUs);
    }
    return Cost{Median(wall), Median(cpu)};
}

}  // namespace

void RunDevicesBench(const Options&)
{
    const int counts[] = {16, 255};
    const std::vector<Scan> scans = Scans();
    const int rounds = 5;
    // perCall[scan][size]: one median per round.
    std::vector<std::vector<std::vector<Cost>>> perCall(scans.size(),
                                                        std::vector<std::vector<Cost>>(2));
    std::vector<Cost> roundTrip;
    gShowBootLoaders = false;

    for (int round = 0; round < rounds; ++round) {
        for (int s = 0; s < 2; ++s) {
            const int count = counts[s];
            LibraryEnvironment env(DeviceSettings(count));
            if (!env.ok() || !env.OpenLibrary()) {
                Row("slot scans", "cannot open the library's link", "", "MISS");
                return;
            }
            roundTrip.push_back(ProductRequest());
            for (size_t k = 0; k < scans.size(); ++k) {
                // About the same slots walked per figure at either size.
                const bool quadratic = std::string(scans[k].name) == "HxApiGetDefaultDeviceName";
                int calls = scans[k].asksDaemon ? 4000 / count : 40000 / count;
                if (quadratic)
                    calls = 4000 / count;
                calls = calls < 5 ? 5 : calls;
                Cost cost;
                if (!Measure([&] { return scans[k].run(count); }, calls, &cost)) {
                    Row(std::string(scans[k].name) + ", " + std::to_string(count) + " devices",
                        "wrong answer", "", "MISS");
                    return;
                }
                perCall[k][s].push_back(cost);
            }
            env.CloseLibrary();
        }
    }

    const Cost trip = MedianCost(roundTrip);
    Row("slot scans: HxApiGetIProduct alone (the per-slot request)",
        Format("median %.1f us (CPU %.1f)", trip.wallUs, trip.cpuUs));
    for (size_t k = 0; k < scans.size(); ++k) {
        const Cost small = MedianCost(perCall[k][0]), large = MedianCost(perCall[k][1]);
        const double perSlotSmall = small.cpuUs / counts[0], perSlotLarge = large.cpuUs / counts[1];
        const double growth = perSlotLarge / perSlotSmall;
        const std::string name = scans[k].name;
        Row("  " + name.substr(5) + ", 255 devices",
            Format("%.0f us/call (CPU %.0f)", large.wallUs, large.cpuUs));
        if (scans[k].asksDaemon) {
            Row("    CPU/slot 16 / 255 (ratio); / the request's at 255",
                Format("%.1f / %.1f us (%.2f); %.2f", perSlotSmall, perSlotLarge, growth,
                       perSlotLarge / trip.cpuUs),
                "flat (<= 1.5)", Verdict(growth <= 1.5));
        } else {
            Row("    CPU per slot 16 / 255 devices (ratio)",
                Format("%.0f / %.0f ns (%.2f)", perSlotSmall * 1000, perSlotLarge * 1000, growth),
                "flat (<= 1.5)", Verdict(growth <= 1.5));
        }
    }
}

}  // namespace bench
