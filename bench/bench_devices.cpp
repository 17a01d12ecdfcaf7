// Device slot scans: each search made to walk every slot (the last visible
// device asked for), over settings of 16 and of 255 devices, against the
// in-process stand-in daemon. The cost per slot at 16 against 255 devices
// shows how each search grows with the slots it walks; the scans that ask
// the daemon for each slot's product are set against the awaited round
// trip of the same run.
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

// Median microseconds of one call, over `calls` calls; -1 when one failed.
double TimeScan(const Scan& scan, int count, int calls)
{
    std::vector<double> times;
    for (int i = 0; i < calls; ++i) {
        Clock::time_point start = Clock::now();
        bool right = scan.run(count);
        times.push_back(Micros(Clock::now() - start));
        if (!right)
            return -1;
    }
    return Median(times);
}

double MedianProductRequest()
{
    std::vector<double> times;
    for (int i = 0; i < 300; ++i) {
        uint32_t product = 0;
        Clock::time_point start = Clock::now();
        HxApiGetIProduct(1, &product);
        times.push_back(Micros(Clock::now() - start));
    }
    return Median(times);
}

}  // namespace

void RunDevicesBench(const Options&)
{
    const int counts[] = {16, 255};
    const std::vector<Scan> scans = Scans();
    const int rounds = 3;
    // perCall[scan][size]: one median per round.
    std::vector<std::vector<std::vector<double>>> perCall(
        scans.size(), std::vector<std::vector<double>>(2));
    std::vector<double> roundTrip;
    gShowBootLoaders = false;

    for (int round = 0; round < rounds; ++round) {
        for (int s = 0; s < 2; ++s) {
            const int count = counts[s];
            LibraryEnvironment env(DeviceSettings(count));
            if (!env.ok() || !env.OpenLibrary()) {
                Row("slot scans", "cannot open the library's link", "", "MISS");
                return;
            }
            roundTrip.push_back(MedianProductRequest());
            for (size_t k = 0; k < scans.size(); ++k) {
                // About the same slots walked per figure at either size.
                const bool quadratic = std::string(scans[k].name) == "HxApiGetDefaultDeviceName";
                int calls = scans[k].asksDaemon ? 4000 / count : 40000 / count;
                if (quadratic)
                    calls = 4000 / count;
                calls = calls < 5 ? 5 : calls;
                double us = TimeScan(scans[k], count, calls);
                if (us < 0) {
                    Row(std::string(scans[k].name) + ", " + std::to_string(count) + " devices",
                        "wrong answer", "", "MISS");
                    return;
                }
                perCall[k][s].push_back(us);
            }
            env.CloseLibrary();
        }
    }

    const double trip = Median(roundTrip);
    Row("slot scans: HxApiGetIProduct alone (the per-slot request)",
        Format("median %.1f us", trip));
    for (size_t k = 0; k < scans.size(); ++k) {
        const double small = Median(perCall[k][0]), large = Median(perCall[k][1]);
        const double perSlotSmall = small / counts[0], perSlotLarge = large / counts[1];
        const double growth = perSlotLarge / perSlotSmall;
        const std::string name = scans[k].name;
        Row("  " + name.substr(5) + ", 255 devices", Format("%.1f us/call", large));
        if (scans[k].asksDaemon) {
            Row("    per slot 16 / 255; per slot / round trip at 255",
                Format("%.2f / %.2f us (%.2f); %.2f", perSlotSmall, perSlotLarge, growth,
                       perSlotLarge / trip),
                "flat (<= 1.5)", Verdict(growth <= 1.5));
        } else {
            Row("    per slot 16 / 255 devices (ratio)",
                Format("%.0f / %.0f ns (%.2f)", perSlotSmall * 1000, perSlotLarge * 1000, growth),
                "flat (<= 1.5)", Verdict(growth <= 1.5));
        }
    }
}

}  // namespace bench
