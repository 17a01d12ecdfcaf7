// Controller EEPROM: the largest write and read one call makes on each
// simulated controller kind behind the in-process stand-in daemon, through
// the public entry points (HxApiWriteEEPROM / HxApiReadEEPROM with tries 0
// by the device's "EEPROM Protocol", the TRS and DataModul calls), the data
// read back checked against what was written.
//
// The floor of an operation is the requests it made (counted in the
// daemon's log) times one awaited request of the same run, HxApiGetIProduct
// on the same link: each step's answer comes from the controller before the
// request's reply, so no step can be cheaper than that round trip. The
// protocols' own pauses are set to 0 through gEepromTiming, so they add
// nothing to either side; the waits stay at their production bounds, and
// one that ran out on a successful operation would show as a ratio far
// above 1. CPU time (the whole process, the daemon's work included) sits
// beside the wall clock, which the machine's load moves most.
#include "bench.h"
#include "benchenv.h"
#include "stats.h"

#include "vexoip/Hxapi.h"
#include "vexoip/apinotsetup.h"
#include "vexoip/frameworkbasedeeprom.h"
#include "vexosim.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {
namespace {

const uint32_t kCodeWaitForReload = 0x1C2564;

struct Kind {
    const char* name;
    uint8_t device;
    const char* protocol;  // "EEPROM Protocol"; "" for the TRS and DataModul calls
    int portType;
    vexosim::ControllerKind model;
    uint32_t start, writeLength, readLength;
    enum Call { Dispatch, Trs, DataModul } call;
};

// Device 1 is the benchmark environment's own.
const Kind kKinds[] = {
    {"Zytronic serial", 2, "zytronic-serial", 1, vexosim::ControllerKind::ZytronicSerial, 0,
     kZytronicSerialLimit, kZytronicSerialLimit, Kind::Dispatch},
    {"Zytronic USB", 3, "zytronic-usb", 3, vexosim::ControllerKind::ZytronicUsb, 0,
     kZytronicUsbWriteLimit, kZytronicUsbReadLimit, Kind::Dispatch},
    // The serial read in whole packets that its capture's 4,095 bytes keep:
    // 102 packets of 32 data bytes and their 8 framing bytes (the longest
    // read, kZxy100SerialReadLimit, adds a packet of 7).
    {"ZXY100 serial", 4, "zxy100-serial", 1, vexosim::ControllerKind::Zxy100Serial, 0,
     kZxy100WriteLimit, 102 * kZxy100Chunk, Kind::Dispatch},
    {"ZXY100 HID", 5, "zxy100-usb", 3, vexosim::ControllerKind::Zxy100Hid, 0, kZxy100WriteLimit,
     kZxy100HidReadLimit, Kind::Dispatch},
    {"TSHARC", 6, "tsharc-usb", 3, vexosim::ControllerKind::Tsharc, 0x70, 0xFD - 0x70,
     0xFE - 0x70, Kind::Dispatch},
    {"AR1xxx", 7, "ar1xxx-serial", 1, vexosim::ControllerKind::Ar1xxx, 0x80, 0x80, 0x80,
     Kind::Dispatch},
    // The longest TRS read, clear of words 0x102 and 0x104, where the
    // controller stores option writes without an answer.
    {"TRS, PortType 1 (raw bytes)", 8, "", 1, vexosim::ControllerKind::Trs, 0x400, kWordReadLimit,
     kWordReadLimit, Kind::Trs},
    {"TRS, PortType 3 (texts)", 9, "", 3, vexosim::ControllerKind::Trs, 0x400, kWordReadLimit,
     kWordReadLimit, Kind::Trs},
    {"DataModul", 10, "", 3, vexosim::ControllerKind::DataModul, 0, kWordReadLimit,
     kWordReadLimit, Kind::DataModul},
};
const size_t kKindCount = sizeof kKinds / sizeof kKinds[0];

std::string Dword(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%8.8X", value);
    return text;
}

SettingsMap EepromSettings()
{
    SettingsMap map;
    for (const Kind& kind : kKinds) {
        const std::string section = "vexo\\parameters\\" + std::to_string(kind.device) + "\\";
        map[section + "controller type"] = std::string(kind.name) + ",bench";
        if (kind.protocol[0] != '\0')
            map[section + "eeprom protocol"] = kind.protocol;
        map[section + "porttype"] = Dword((unsigned)kind.portType);
    }
    return map;
}

EepromTiming NoPauses()
{
    EepromTiming t = EepromTimingDefaults();
    t.zytronicUsbEnterPauseMs = 0;
    t.zxy100FailurePauseMs = 0;
    t.zxy100SavePauseMs = 0;
    t.tsharcPauseMs = 0;
    t.ar1xxxPauseMs = 0;
    return t;
}

bool Write(const Kind& kind, const std::vector<unsigned char>& data)
{
    const uint32_t length = (uint32_t)data.size();
    switch (kind.call) {
    case Kind::Trs:
        return HxApiWriteTRSEEPROM(kind.device, data.data(), kind.start, length) == 1;
    case Kind::DataModul:
        return HxApiWriteDataModulEEPROM(kind.device, data.data(), kind.start, length) == 1;
    default:
        return HxApiWriteEEPROM(kind.device, kind.start, length, data.data(), 0) == 1;
    }
}

bool Read(const Kind& kind, uint32_t length, std::vector<unsigned char>* buffer)
{
    buffer->assign(length, 0);
    switch (kind.call) {
    case Kind::Trs:
        return HxApiReadTRSEEPROM(kind.device, buffer->data(), kind.start, length) == 1;
    case Kind::DataModul:
        return HxApiReadDataModulEEPROM(kind.device, buffer->data(), kind.start, length) == 1;
    default:
        return HxApiReadEEPROM(kind.device, kind.start, length, buffer->data(), 0) == 1;
    }
}

std::string LastError()
{
    char text[256] = {};
    HxApiGetLastError(text, sizeof text - 1);
    return text;
}

struct Cost {
    double wallUs = 0, cpuUs = 0, requests = 0;
};

// One operation; false when it failed.
bool Measure(vexosim::Daemon& daemon, const std::function<bool()>& operation, Cost* cost)
{
    const size_t before = daemon.requestCount();
    const double cpu = ProcessCpuMicros();
    Clock::time_point start = Clock::now();
    const bool ok = operation();
    cost->wallUs = Micros(Clock::now() - start);
    cost->cpuUs = ProcessCpuMicros() - cpu;
    cost->requests = (double)(daemon.requestCount() - before);
    return ok;
}

double MedianRoundTrip()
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

// Each operation at full length and at an eighth of it (even, for the
// word-organised kinds), so the cost per byte shows how it grows.
enum Size { kFull, kEighth };

uint32_t Length(uint32_t full, Size size) { return size == kFull ? full : full / 8 & ~1u; }

struct KindRun {
    Cost write[2], read[2];
    double roundTripUs = 0;  // measured just before this kind's operations
};

// A write, then a read that must give back the bytes written.
bool WriteAndRead(LibraryEnvironment& env, const Kind& kind, Size size, unsigned seed,
                  KindRun* run, std::string* failed)
{
    std::vector<unsigned char> data(Length(kind.writeLength, size)), back;
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (unsigned char)(7 * i + seed);
    if (!Measure(env.daemon, [&] { return Write(kind, data); }, &run->write[size])) {
        *failed = std::string(kind.name) + " write, " + LastError();
        return false;
    }
    const uint32_t length = Length(kind.readLength, size);
    const bool read =
        Measure(env.daemon, [&] { return Read(kind, length, &back); }, &run->read[size]);
    const size_t same = std::min(data.size(), back.size());
    if (!read || !std::equal(data.begin(), data.begin() + (long)same, back.begin())) {
        *failed = std::string(kind.name) + (read ? " read-back" : " read, ") + LastError();
        return false;
    }
    return true;
}

// Every kind once; false with the failed operation named.
bool OneRound(LibraryEnvironment& env, unsigned seed, std::vector<KindRun>* runs,
              std::string* failed)
{
    for (size_t k = 0; k < kKindCount; ++k) {
        KindRun& run = (*runs)[k];
        run.roundTripUs = MedianRoundTrip();
        if (!WriteAndRead(env, kKinds[k], kEighth, seed, &run, failed) ||
            !WriteAndRead(env, kKinds[k], kFull, seed + 1, &run, failed))
            return false;
    }
    return true;
}

double MedianOf(const std::vector<std::vector<KindRun>>& rounds, size_t k,
                const std::function<double(const KindRun&)>& field)
{
    std::vector<double> values;
    for (const std::vector<KindRun>& round : rounds)
        values.push_back(field(round[k]));
    return Median(values);
}

// The full operation against its floor; returns its CPU time per byte at
// an eighth over that at full length.
double DirectionRow(const std::vector<std::vector<KindRun>>& results, size_t k, bool read)
{
    const Kind& kind = kKinds[k];
    auto cost = [read](const KindRun& r, Size size) { return read ? r.read[size] : r.write[size]; };
    const double wall = MedianOf(results, k, [&](const KindRun& r) { return cost(r, kFull).wallUs; });
    const double requests =
        MedianOf(results, k, [&](const KindRun& r) { return cost(r, kFull).requests; });
    const double ratio = MedianOf(results, k, [&](const KindRun& r) {
        return cost(r, kFull).wallUs / (cost(r, kFull).requests * r.roundTripUs);
    });
    const uint32_t full = read ? kind.readLength : kind.writeLength;
    Row(std::string("  ") + kind.name + (read ? ": read " : ": write ") + std::to_string(full) +
            " bytes",
        Format("%.1f ms, %.0f requests, %.2f x floor", wall / 1000, requests, ratio));
    double perByte[2];
    for (Size size : {kFull, kEighth})
        perByte[size] = MedianOf(results, k, [&](const KindRun& r) { return cost(r, size).cpuUs; }) /
                        Length(full, size);
    return perByte[kFull] / perByte[kEighth];
}

}  // namespace

void RunEepromBench(const Options&)
{
    LibraryEnvironment env(EepromSettings());
    if (!env.ok() || !env.OpenLibrary()) {
        Row("controller EEPROM", "cannot open the library's link", "", "MISS");
        return;
    }
    env.daemon.setReply(kCodeWaitForReload, 1, vexosim::Bytes{0, 0, 0, 0});
    for (const Kind& kind : kKinds) {
        vexosim::ControllerSpec setup;
        setup.kind = kind.model;
        env.daemon.attachController(kind.device, setup);
    }
    const EepromTiming saved = gEepromTiming;
    gEepromTiming = NoPauses();

    const int rounds = 5;
    std::vector<std::vector<KindRun>> results;
    std::string failed;
    for (int r = 0; r < rounds; ++r) {
        std::vector<KindRun> runs(kKindCount);
        if (!OneRound(env, 3u + (unsigned)r, &runs, &failed))
            break;
        results.push_back(runs);
    }
    gEepromTiming = saved;
    env.CloseLibrary();
    if (results.size() != (size_t)rounds) {
        Row("controller EEPROM: " + failed, "failed", "", "MISS");
        return;
    }

    Row("controller EEPROM, pauses 0: round trip (HxApiGetIProduct)",
        Format("median %.1f us", MedianOf(results, 0, [](const KindRun& r) { return r.roundTripUs; })));
    for (size_t k = 0; k < kKindCount; ++k) {
        const double write = DirectionRow(results, k, false);
        const double read = DirectionRow(results, k, true);
        Row("    CPU/byte full / an eighth: write; read", Format("%.2f; %.2f", write, read),
            "flat (<= 1.5)", Verdict(write <= 1.5 && read <= 1.5));
    }
}

}  // namespace bench
