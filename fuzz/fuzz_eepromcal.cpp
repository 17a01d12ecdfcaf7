// The calibration record read back from controller EEPROM: its check and
// its decode into the device's settings, over every protocol's own exchange
// with an in-process daemon (fake_exchange.h); and the record's save with
// its read-back verification.
//
// Input: an operation byte (bits 0-2: the device, whose protocol is one of
// five; bits 3 and 4 both set: save instead of restore), then the
// controller's answers.
// Properties, on every path:
//  - the exchange is undone (raw-data mode off, the pointer output on, no
//    callback left, not listening);
//  - a restore that succeeds took a record that passes every check (count
//    at most 25, the version, the check byte, a start percentage of at most
//    100) and left the settings holding
//    exactly its fields and points;
//  - a restore that fails, and any save, leave the calibration settings as
//    they were; a format error is reported only by a failed restore.
#include "fake_exchange.h"

#include "vexoip/frameworkbasedeepromcal.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

const char* const kProtocols[] = {"zxy100-usb", "zytronic-usb", "tsharc-usb", "ar1xxx-serial",
                                  "zytronic-serial"};
const int kPortTypes[] = {3, 3, 3, 1, 1};
const int kDevices = 5;

const char* const kFields[] = {"Calibration Points", "Calibration Start Pct", "Calibration Rotation",
                               "SwapXY", "monitor width", "monitor height"};

struct Calibration {
    std::vector<int> dwords;
    std::string style;
    bool operator==(const Calibration& o) const { return dwords == o.dwords && style == o.style; }
};

int Dword(uint8_t device, const std::string& name)
{
    int value = 0;
    HxApiGetSettingDWORD(device, name.c_str(), &value);
    return value;
}

Calibration Snapshot(uint8_t device)
{
    Calibration c;
    for (const char* field : kFields)
        c.dwords.push_back(Dword(device, field));
    for (unsigned i = 0; i < kEepromCalMaxPoints; ++i) {
        c.dwords.push_back(Dword(device, "CalX" + std::to_string(i)));
        c.dwords.push_back(Dword(device, "CalY" + std::to_string(i)));
    }
    char style[64] = {};
    HxApiGetSettingSZ(device, "Calibration Style", style, sizeof style);
    c.style = style;
    return c;
}

// What a settings file line keeps of a text: up to its first line feed,
// without the blanks, carriage returns and line feeds at its end.
std::string AsStored(std::string text)
{
    text.erase(std::min(text.size(), text.find('\n')));
    size_t keep = text.find_last_not_of("\r\n ");
    text.erase(keep == std::string::npos ? 0 : keep + 1);
    return text;
}

// The settings a good record leaves: the fields, the style name up to its
// zero (at most 16 bytes) as the settings file keeps it, and the counted
// points.
void CheckRestored(uint8_t device)
{
    const EepromCalRecord& r = fwbcal;
    if (r.count > kEepromCalMaxPoints || r.version != kEepromCalVersion || r.check != EepromCalCheckByte(r) ||
        r.startPct > 100)
        abort();
    const int fields[] = {r.count, r.startPct, r.rotation, r.swapXY, r.monitorWidth, r.monitorHeight};
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i)
        if (Dword(device, kFields[i]) != fields[i])
            abort();
    for (unsigned i = 0; i < r.count; ++i)
        if (Dword(device, "CalX" + std::to_string(i)) != r.points[i].x ||
            Dword(device, "CalY" + std::to_string(i)) != r.points[i].y)
            abort();
    char style[64] = {};
    HxApiGetSettingSZ(device, "Calibration Style", style, sizeof style);
    if (std::string(style) != AsStored(std::string(r.name, strnlen(r.name, kEepromCalNameSize))))
        abort();
}

// Back to the settings the run began with, so that every run starts alike.
void Restore(uint8_t device, const Calibration& c)
{
    size_t k = 0;
    for (const char* field : kFields)
        HxApiSetSettingDWORD(device, field, c.dwords[k++]);
    for (unsigned i = 0; i < kEepromCalMaxPoints; ++i) {
        HxApiSetSettingDWORD(device, ("CalX" + std::to_string(i)).c_str(), c.dwords[k++]);
        HxApiSetSettingDWORD(device, ("CalY" + std::to_string(i)).c_str(), c.dwords[k++]);
    }
    HxApiSetSettingSZ(device, "Calibration Style", c.style.c_str());
    HxApiApply();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SettingsMap devices;
    for (int i = 0; i < kDevices; ++i) {
        fake::Device(devices, i + 1, kProtocols[i], kPortTypes[i]);
        const std::string path = "vexo\\parameters\\" + std::to_string(i + 1) + "\\";
        devices[path + "Calibration Points"] = "0x00000004";
        devices[path + "Calibration Style"] = "Four corners";
        devices[path + "monitor width"] = "0x00000780";
        devices[path + "monitor height"] = "0x00000438";
        for (int p = 0; p < 4; ++p) {
            char value[16];
            snprintf(value, sizeof value, "0x%8.8X", 100 + 1000 * p);
            devices[path + "CalX" + std::to_string(p)] = value;
            devices[path + "CalY" + std::to_string(p)] = value;
        }
    }
    fake::Start(devices);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t device = (uint8_t)((data[0] & 7) % kDevices + 1);
    const bool save = (data[0] & 0x18) == 0x18;
    fake::Begin(data + 1, size - 1);
    const Calibration before = Snapshot(device);

    int result;
    if (save) {
        result = HxApiWriteEEPROMCalibrationData(device);
        if (gEEPROMFormatError)
            abort();
    } else {
        gEEPROMFormatError = true;  // the restore clears it first
        result = HxApiReadEEPROMCalibrationData(device);
        if (result == 1) {
            if (gEEPROMFormatError)
                abort();
            CheckRestored(device);
        }
    }

    fake::CheckCleanedUp();
    if (result == 1 && !save)
        Restore(device, before);
    else if (!(Snapshot(device) == before))
        abort();
    gEEPROMFormatError = false;
    fake::End();
    return 0;
}
