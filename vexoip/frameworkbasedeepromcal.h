// The calibration record kept in a controller's EEPROM: a device's active
// calibration (point count, margin, rotation, axis swap, monitor size, style
// name and up to 25 points) in 126 bytes, so that it travels with the
// controller. Built from the device's settings and written, or read, checked
// and turned into settings again with its reference points. It reaches the
// controller only through HxApiReadEEPROM and HxApiWriteEEPROM, at the
// protocol's StartAddressForProtocol, so it works with every protocol there.
//
// The public entry points (HxApiWriteEEPROMCalibrationData,
// HxApiReadEEPROMCalibrationData, gEEPROMFormatError) are in Hxapi.h.
#ifndef VEXOIP_FRAMEWORKBASEDEEPROMCAL_H
#define VEXOIP_FRAMEWORKBASEDEEPROMCAL_H

#include <stddef.h>
#include <stdint.h>

// Multi-byte fields are little-endian, as the host keeps them.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the record is laid out little-endian");

const unsigned kEepromCalMaxPoints = 25;
const unsigned kEepromCalHeaderSize = 26;
const uint8_t kEepromCalVersion = 2;
const unsigned kEepromCalNameSize = 16;

struct EepromCalPoint {
    uint16_t x;
    uint16_t y;
};

struct EepromCalRecord {
    uint8_t count;       // "Calibration Points", 0 to 25
    uint8_t version;     // always kEepromCalVersion
    // The low byte of the CRC-16/XMODEM of all 126 bytes, taken with this
    // byte 0 and the points from the count on 0.
    uint8_t check;
    uint8_t rotation;    // "Calibration Rotation"
    uint8_t swapXY;      // "SwapXY"
    uint8_t startPct;    // "Calibration Start Pct", the margin
    uint16_t monitorWidth;
    uint16_t monitorHeight;
    // "Calibration Style", zero-terminated when shorter than 16; the bytes
    // after the zero count for the check byte all the same.
    char name[kEepromCalNameSize];
    EepromCalPoint points[kEepromCalMaxPoints];  // "CalX" + i, "CalY" + i
};

static_assert(sizeof(EepromCalRecord) == 126, "the record is 126 bytes");
static_assert(offsetof(EepromCalRecord, count) == 0, "count at 0");
static_assert(offsetof(EepromCalRecord, version) == 1, "version at 1");
static_assert(offsetof(EepromCalRecord, check) == 2, "check byte at 2");
static_assert(offsetof(EepromCalRecord, rotation) == 3, "rotation at 3");
static_assert(offsetof(EepromCalRecord, swapXY) == 4, "axis swap at 4");
static_assert(offsetof(EepromCalRecord, startPct) == 5, "start percentage at 5");
static_assert(offsetof(EepromCalRecord, monitorWidth) == 6, "monitor width at 6");
static_assert(offsetof(EepromCalRecord, monitorHeight) == 8, "monitor height at 8");
static_assert(offsetof(EepromCalRecord, name) == 10, "style name at 10");
static_assert(offsetof(EepromCalRecord, points) == kEepromCalHeaderSize, "points from 26");
static_assert(sizeof(EepromCalPoint) == 4, "a point is 4 bytes");

// Only the header and the counted points are stored and read back.
inline unsigned EepromCalStoredLength(unsigned count) { return kEepromCalHeaderSize + 4 * count; }

// The one record buffer of the process, in which every save builds and every
// read reads; one record operation at a time (the exchange lock).
extern EepromCalRecord fwbcal;

// The check byte the record should carry (its own check byte and the points
// from its count on are taken as 0; the record is not changed).
uint8_t EepromCalCheckByte(const EepromCalRecord& record);

// Builds the record from the device's settings and writes it with up to six
// read-back verification passes; true when it was written.
bool SaveEepromDataFrameworkBased(unsigned char device);
// The save, then apply and the wait for the driver's reload, whatever the
// save did; the save's result.
bool EEPROMExtensionCompleteFrameworkBased(unsigned char device);
// Reads and checks the record; a good one goes into the settings with its
// reference points and is applied. A record read but wrong (count, check
// byte, version, or a count that changed between the two reads) sets
// gEEPROMFormatError; a failed exchange leaves it clear.
bool EEPROMExtensionReadSettingsFrameworkBased(unsigned char device);

#endif // VEXOIP_FRAMEWORKBASEDEEPROMCAL_H
