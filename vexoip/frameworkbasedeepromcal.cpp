// The calibration record in controller EEPROM (frameworkbasedeepromcal.h):
// built from a device's settings and written, read back and restored into
// the settings with the reference points of its calibration style.
#include "frameworkbasedeepromcal.h"

#include "CalStyle.h"
#include "Hxapi.h"
#include "Hxapi_internal.h"
#include "frameworkbasedeeprom.h"

#include <stdio.h>
#include <string.h>

EepromCalRecord fwbcal;
bool gEEPROMFormatError = false;

namespace {

// With more points than the record holds, it carries the first four.
const unsigned kPointsWhenTooMany = 4;
// Each save writes with this many read-back verification passes.
const int kSaveVerificationPasses = 6;

const char kCountSetting[] = "Calibration Points";
const char kStartPctSetting[] = "Calibration Start Pct";
const char kRotationSetting[] = "Calibration Rotation";
const char kSwapSetting[] = "SwapXY";
const char kWidthSetting[] = "monitor width";
const char kHeightSetting[] = "monitor height";
const char kStyleSetting[] = "Calibration Style";

// A device DWORD setting as its 32 bits (missing: 0).
uint32_t SettingDword(unsigned char device, const char* name)
{
    int value = 0;
    HxApiGetSettingDWORD(device, name, &value);
    return (uint32_t)value;
}

void SetDword(unsigned char device, const char* name, uint32_t value)
{
    HxApiSetSettingDWORD(device, name, (int)value);
}

// "CalX" + i and the like, i in decimal.
struct PointName {
    char text[16];
    PointName(const char* prefix, unsigned i) { snprintf(text, sizeof text, "%s%u", prefix, i); }
};

bool FormatError()
{
    gEEPROMFormatError = true;
    return false;
}

// The style name as the record's 16 bytes: a name that does not fit the
// 16-byte read (16 characters or more) leaves them empty.
void ReadStyleName(unsigned char device, char (&name)[kEepromCalNameSize])
{
    char value[kEepromCalNameSize] = {};
    HxApiGetSettingSZ(device, kStyleSetting, value, sizeof value);
    memcpy(name, value, sizeof name);
}

void BuildRecord(unsigned char device)
{
    memset(&fwbcal, 0, sizeof fwbcal);
    fwbcal.version = kEepromCalVersion;
    // Unsigned, so a negative count carries four points too.
    const uint32_t points = SettingDword(device, kCountSetting);
    fwbcal.startPct = (uint8_t)SettingDword(device, kStartPctSetting);
    fwbcal.rotation = (uint8_t)SettingDword(device, kRotationSetting);
    fwbcal.swapXY = (uint8_t)SettingDword(device, kSwapSetting);
    fwbcal.monitorWidth = (uint16_t)SettingDword(device, kWidthSetting);
    fwbcal.monitorHeight = (uint16_t)SettingDword(device, kHeightSetting);
    ReadStyleName(device, fwbcal.name);
    fwbcal.count = (uint8_t)(points > kEepromCalMaxPoints ? kPointsWhenTooMany : points);
    for (unsigned i = 0; i < fwbcal.count; ++i) {
        fwbcal.points[i].x = (uint16_t)SettingDword(device, PointName("CalX", i).text);
        fwbcal.points[i].y = (uint16_t)SettingDword(device, PointName("CalY", i).text);
    }
    fwbcal.check = EepromCalCheckByte(fwbcal);
}

// The record's fields into the device's settings, in this order.
void WriteRecordSettings(unsigned char device)
{
    SetDword(device, kCountSetting, fwbcal.count);
    SetDword(device, kStartPctSetting, fwbcal.startPct);
    SetDword(device, kRotationSetting, fwbcal.rotation);
    SetDword(device, kSwapSetting, fwbcal.swapXY);
    SetDword(device, kWidthSetting, fwbcal.monitorWidth);
    SetDword(device, kHeightSetting, fwbcal.monitorHeight);
    char name[kEepromCalNameSize + 1] = {};
    memcpy(name, fwbcal.name, kEepromCalNameSize);
    HxApiSetSettingSZ(device, kStyleSetting, name);
    for (unsigned i = 0; i < fwbcal.count; ++i) {
        SetDword(device, PointName("CalX", i).text, fwbcal.points[i].x);
        SetDword(device, PointName("CalY", i).text, fwbcal.points[i].y);
    }
}

// "RefX" + i and "RefY" + i for each point, from the one reference grid of
// the calibration styles.
void WriteReferencePoints(unsigned char device)
{
    _CalStyle style = {};
    style.pointCount = fwbcal.count;
    style.startPct = fwbcal.startPct;
    HxCArray<String, String> names;
    HxCArray<unsigned int, unsigned int const&> values;
    CCalStyle::CalculateRefPoints(device, style, names, values, false);
    for (int i = 0; i < names.m_Size && i < values.m_Size; ++i)
        SetDword(device, names.m_Data[i], values.m_Data[i]);
}

}  // namespace

uint8_t EepromCalCheckByte(const EepromCalRecord& record)
{
    EepromCalRecord copy = record;
    copy.check = 0;
    for (unsigned i = copy.count; i < kEepromCalMaxPoints; ++i)
        copy.points[i] = EepromCalPoint{0, 0};
    return (uint8_t)(GetCRC16(reinterpret_cast<const unsigned char*>(&copy), sizeof copy) & 0xFF);
}

bool SaveEepromDataFrameworkBased(unsigned char device)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return false;
    BuildRecord(device);
    return HxApiWriteEEPROM(device, StartAddressForProtocol(device), EepromCalStoredLength(fwbcal.count),
                            &fwbcal, kSaveVerificationPasses) == 1;
}

bool EEPROMExtensionCompleteFrameworkBased(unsigned char device)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return false;
    const bool saved = SaveEepromDataFrameworkBased(device);
    HxApiApply();
    HxApiWaitForDriverReload();
    return saved;
}

bool EEPROMExtensionReadSettingsFrameworkBased(unsigned char device)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return false;
    gEEPROMFormatError = false;
    const unsigned char start = StartAddressForProtocol(device);
    memset(&fwbcal, 0, sizeof fwbcal);
    if (HxApiReadEEPROM(device, start, 2, &fwbcal, 0) != 1)
        return false;
    const uint8_t count = fwbcal.count;
    if (count > kEepromCalMaxPoints)
        return FormatError();
    if (HxApiReadEEPROM(device, start, EepromCalStoredLength(count), &fwbcal, 0) != 1)
        return false;
    // The first read's count decides how much was read; another count now
    // would describe points that were not.
    if (fwbcal.count != count)
        return FormatError();
    if (fwbcal.check != EepromCalCheckByte(fwbcal) || fwbcal.version != kEepromCalVersion)
        return FormatError();
    // The targets are computed from the start percentage: above 100 they
    // would lie off the screen.
    if (!CalStartPctValid(fwbcal.startPct))
        return FormatError();
    WriteRecordSettings(device);
    WriteReferencePoints(device);
    HxApiApply();
    return true;
}

int HxApiWriteEEPROMCalibrationData(unsigned char device)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return 0;
    return EEPROMExtensionCompleteFrameworkBased(device) ? 1 : 0;
}

int HxApiReadEEPROMCalibrationData(unsigned char device)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return 0;
    return EEPROMExtensionReadSettingsFrameworkBased(device) ? 1 : 0;
}
