// The HxApi calibration styles: each device keeps numbered styles in its
// settings, and one active calibration directly at the device level, which
// the driver uses. Styles are stored, read, listed, found by name, made
// active and removed here; HxApiAutoSetSwapXY detects from the active
// calibration that the controller's axes are swapped.
#include "CalStyle.h"
#include "Hxapi.h"
#include "Hxapi_internal.h"
#include "Hxapi_toolbars.h"
#include "Store.h"

#include <stdint.h>
#include <string.h>

#include <string>

namespace {

const char kCountName[] = "Number Of Calibration Styles";

// Style k of a device: the device path, "\Calibration Styles\" and k.
String StylePath(uint8_t device, int32_t k)
{
    return DevicePath(device) + String("\\Calibration Styles\\") + String::IToString(k);
}

// The count is signed: a negative one names no style. False when it is
// damaged (above kMaxCalibrationStyles): nothing may then walk the styles.
bool StyleCount(uint8_t device, int32_t* count)
{
    *count = (int32_t)ReadDWORD(DevicePath(device), kCountName);
    return *count <= kMaxCalibrationStyles;
}

// "CalX3", "RefY0", ...
String Numbered(const char* stem, int i) { return String(stem) + String::IToString(i); }

int32_t ReadInt(const String& path, const char* name) { return (int32_t)ReadDWORD(path, name); }

bool Record(const String& path, const char* name, uint32_t value)
{
    return CStore::Set(HxMachineRoot, path, name, value);
}

bool Record(const String& path, const char* name, const char* value)
{
    return CStore::Set(HxMachineRoot, path, name, value);
}

// A caller's name may fill its field without a terminator: the last byte is
// the terminator's place.
std::string NameOf(const _CalStyle& style)
{
    return std::string(style.name, strnlen(style.name, sizeof style.name - 1));
}

// The five numbers and the name, in the order the driver expects them. The
// background is kept inverted.
bool RecordStyleHead(const String& path, const _CalStyle& style, const char* name)
{
    bool ok = Record(path, "Calibration Background", (uint32_t)(style.background ^ 1));
    ok = Record(path, "Calibration Points", (uint32_t)style.pointCount) && ok;
    ok = Record(path, "Calibration Rotation", (uint32_t)style.rotation) && ok;
    ok = Record(path, "Calibration Start Pct", (uint32_t)style.startPct) && ok;
    ok = Record(path, "Calibration Style", name) && ok;
    return Record(path, "Calibration Timeout", (uint32_t)style.timeout) && ok;
}

bool RecordPoint(const String& path, const _CalStyle& style, int i)
{
    bool ok = Record(path, Numbered("CalX", i), (uint32_t)style.points[i].x);
    return Record(path, Numbered("CalY", i), (uint32_t)style.points[i].y) && ok;
}

// Style k with its points and the reference points of its targets, named
// `name`. The count is the caller's to keep.
bool StoreStyle(uint8_t device, int32_t k, const _CalStyle& style, const char* name)
{
    const String path = StylePath(device, k);
    bool ok = RecordStyleHead(path, style, name);
    for (int i = 0; i < style.pointCount; ++i)
        ok = RecordPoint(path, style, i) && ok;

    HxCArray<String, String> names;
    HxCArray<unsigned int, unsigned int const&> values;
    CCalStyle::CalculateRefPoints(device, style, names, values, false);
    for (int i = 0; i < names.m_Size && i < values.m_Size; ++i)
        ok = Record(path, names.m_Data[i], values.m_Data[i]) && ok;
    return ok;
}

// Reads a style (or the active calibration) below path. A stored point
// count outside 0..25, or a name that cannot be read whole, fails before
// anything is written; a name read whole is cut to the record's 31
// characters. A stored background of -2 reads as -1, which marks a style
// that is not there: the background is written, the rest of the record is
// not, and the read fails. Points at and above the count are left as the
// caller had them.
bool ReadStyleAt(const String& path, _CalStyle& style)
{
    const int32_t pointCount = ReadInt(path, "Calibration Points");
    if (!CalPointCountValid(pointCount))
        return false;
    String name;
    if (!ReadWholeSZ(path, "Calibration Style", &name))
        return false;
    style.background = (int32_t)CStore::Get(HxMachineRoot, path, "Calibration Background",
                                            0xFFFFFFFFu, 1) ^ 1;
    if (style.background == -1)
        return false;
    style.pointCount = pointCount;
    style.rotation = ReadInt(path, "Calibration Rotation");
    style.startPct = ReadInt(path, "Calibration Start Pct");
    strncpy(style.name, name, sizeof style.name);
    style.name[sizeof style.name - 1] = '\0';
    style.timeout = ReadInt(path, "Calibration Timeout");
    for (int i = 0; i < pointCount; ++i) {
        style.points[i].x = ReadInt(path, Numbered("CalX", i));
        style.points[i].y = ReadInt(path, Numbered("CalY", i));
    }
    return true;
}

// A style the removal of `name` takes out (the record's name, byte for byte).
bool Removed(const _CalStyle& style, const char* name)
{
    return strncmp(style.name, name, sizeof style.name) == 0;
}

// Style k's "Calibration Style" as stored, when it reads whole and the
// setters take it, so that a rewrite can carry it whole.
bool StoredStyleName(uint8_t device, int32_t k, String* name)
{
    return ReadCopyableSZ(StylePath(device, k), "Calibration Style", name);
}

// A style HxApiSetCalibrationStyle stores: a point count the record holds
// and targets on the screen.
bool StyleStorable(const _CalStyle& style)
{
    return CalPointCountValid(style.pointCount) && CalStartPctValid(style.startPct);
}

// Whether style k can take part in the removal of `name`: it reads, as
// HxApiGetCalibrationStyle would (without its trace lines), and a style
// that stays can be stored again, with a stored name the rewrite can carry
// whole.
bool StyleRemovable(uint8_t device, int32_t k, int32_t count, const char* name)
{
    _CalStyle scratch{};
    if (!DeviceConfigured(device) || k < 0 || k >= count ||
        !ReadStyleAt(StylePath(device, k), scratch))
        return false;
    String stored;
    return Removed(scratch, name) || (StyleStorable(scratch) && StoredStyleName(device, k, &stored));
}

// HxApiSetCalibrationStyle, recording `name` as the style's name, or the
// record's own name when null.
int SetStyle(uint8_t device, int32_t k, const _CalStyle* style, const char* name)
{
    ApiEntry entry("HxApiSetCalibrationStyle called\n");
    if (entry.Refused())
        return 0;
    // Handle 0 is the general level, which holds no styles; a number below
    // -1 or a count that cannot grow would reach the daemon as a style
    // number of about four thousand million.
    if (style == nullptr || device == 0 || k < -1 || !StyleStorable(*style))
        return 0;
    if (k == -1) {
        int32_t count = 0;
        if (!StyleCount(device, &count) || count < 0 || count >= kMaxCalibrationStyles)
            return 0;
        if (!Record(DevicePath(device), kCountName, (uint32_t)count + 1))
            return 0;
        k = count;
    }
    const std::string ownName = NameOf(*style);
    return StoreStyle(device, k, *style, name ? name : ownName.c_str()) ? 1 : 0;
}

// How far apart two controller coordinates lie; the difference of two
// 32-bit values needs 33 bits, its magnitude fits 32 unsigned ones.
uint32_t Distance(int32_t a, int32_t b)
{
    const int64_t difference = (int64_t)a - b;
    return (uint32_t)(difference < 0 ? -difference : difference);
}

// A target on the same row of the grid as target 0 (equal reference y)
// whose recorded controller position moved more in y than in x shows the
// axes swapped.
bool AxesSwapped(const String& path, const _CalStyle& style)
{
    const uint32_t row = ReadDWORD(path, "RefY0");
    for (int n = style.pointCount - 1; n >= 1; --n) {
        if (ReadDWORD(path, Numbered("RefY", n)) != row)
            continue;
        const uint32_t dx = Distance(style.points[n].x, style.points[0].x);
        const uint32_t dy = Distance(style.points[n].y, style.points[0].y);
        if (dx < dy)
            return true;
    }
    return false;
}

// A coordinate mirrored against the device's maximum when asked.
uint32_t Flipped(int32_t coordinate, bool invert, uint32_t maximum)
{
    return invert ? maximum - (uint32_t)coordinate : (uint32_t)coordinate;
}

} // namespace

// Appending reads the count and records count + 1 before the style itself;
// a count that is damaged, or would become so, is refused. A given k reads
// no count.
extern "C" int HxApiSetCalibrationStyle(uint8_t device, int32_t k, const _CalStyle* style)
{
    return SetStyle(device, k, style, nullptr);
}

extern "C" bool HxApiGetCalibrationStyle(uint8_t device, int32_t k, _CalStyle* style)
{
    ApiEntry entry("HxApiGetCalibrationStyle called\n");
    if (entry.Refused())
        return false;
    if (style == nullptr || !HxApiValidateDevice(device))
        return false;
    int32_t count = 0;
    if (!StyleCount(device, &count) || k < 0 || k >= count)
        return false;
    return ReadStyleAt(StylePath(device, k), *style);
}

extern "C" bool HxApiGetCalibrationAsStyle(uint8_t device, _CalStyle* style)
{
    ApiEntry entry("HxApiGetCalibrationAsStyle called\n");
    if (entry.Refused())
        return false;
    if (style == nullptr || !HxApiValidateDevice(device))
        return false;
    return ReadStyleAt(DevicePath(device), *style);
}

extern "C" int32_t HxApiGetCalibrationStyleByName(uint8_t device, const char* name)
{
    ApiEntry entry("HxApiGetCalibrationStyleByName called\n");
    if (entry.Refused())
        return -1;
    if (name == nullptr)
        return -1;
    const String wanted(name);
    int32_t count = 0;
    if (!StyleCount(device, &count))
        return -1;
    // A name that cannot be read whole matches nothing.
    for (int32_t k = 0; k < count; ++k) {
        String stored;
        if (ReadWholeSZ(StylePath(device, k), "Calibration Style", &stored) && stored == wanted)
            return k;
    }
    return -1;
}

// The list is joined in a standard string: a String would stop growing at
// its longest text, and a list cut there could pass for one that fits.
// Once it reaches the buffer's length it cannot fit, so joining stops. A
// name that cannot be read whole fails the list, as a damaged count does.
extern "C" bool HxApiGetCalibrationStyleNames(uint8_t device, char* buffer, int32_t length)
{
    ApiEntry entry("HxApiGetCalibrationStyleNames called\n");
    if (entry.Refused())
        return false;
    if (buffer == nullptr || length < 0)
        return false;
    std::string list;
    int32_t count = 0;
    if (!StyleCount(device, &count))
        return false;
    for (int32_t k = 0; k < count; ++k) {
        String name;
        if (!ReadWholeSZ(StylePath(device, k), "Calibration Style", &name))
            return false;
        if (k > 0)
            list += ';';
        list += (const char*)name;
        if (list.size() >= (size_t)length)
            return false;
    }
    if (list.size() >= (size_t)length)
        return false;
    memcpy(buffer, list.c_str(), list.size() + 1);
    return true;
}

// The active calibration is written through the store, never through
// HxApiSetSettingSZEx, whose "Calibration Style" comes back here.
extern "C" bool HxApiActivateCalibrationStyle(uint8_t device, const char* name, int32_t flag)
{
    ApiEntry entry("HxApiActivateCalibrationStyle called\n");
    if (entry.Refused())
        return false;
    if (name == nullptr)
        return false;
    const int32_t k = HxApiGetCalibrationStyleByName(device, name);
    _CalStyle style{};
    if (!HxApiGetCalibrationStyle(device, k, &style))
        return false;

    const String active = DevicePath(device);
    const String source = StylePath(device, k);
    bool ok = RecordStyleHead(active, style, NameOf(style).c_str());
    bool someNonZero = false;
    for (int i = 0; i < style.pointCount; ++i) {
        ok = RecordPoint(active, style, i) && ok;
        ok = Record(active, Numbered("RefX", i), ReadDWORD(source, Numbered("RefX", i))) && ok;
        ok = Record(active, Numbered("RefY", i), ReadDWORD(source, Numbered("RefY", i))) && ok;
        someNonZero = someNonZero || style.points[i].x != 0 || style.points[i].y != 0;
    }
    // Without recorded points the driver is to calibrate afresh unless the
    // caller asks it not to.
    if (!someNonZero)
        ok = Record(active, "Suppress Autocal", flag != 0 ? 1u : 0u) && ok;
    return ok;
}

// Every style is checked before any is moved: one that cannot be read
// would otherwise be rewritten with data that never came from it. A kept
// style keeps its stored name, which may be longer than the record's 31
// characters (the sub-key accessors store any name): cut, it could no
// longer be found by its full name. Only slot j <= i is written while style
// i is read, so every style is read before it is overwritten.
extern "C" int HxApiRemoveCalibrationStyle(uint8_t device, const char* name)
{
    ApiEntry entry("HxApiRemoveCalibrationStyle called\n");
    if (entry.Refused())
        return 0;
    // The general level holds no styles (HxApiSetCalibrationStyle refuses it).
    if (name == nullptr || device == 0)
        return 0;
    int32_t count = 0;
    if (!StyleCount(device, &count))
        return 0;
    for (int32_t i = 0; i < count; ++i)
        if (!StyleRemovable(device, i, count, name))
            return 0;

    int32_t kept = count;
    int32_t j = 0;
    for (int32_t i = 0; i < count; ++i) {
        _CalStyle style{};
        HxApiGetCalibrationStyle(device, i, &style);
        if (Removed(style, name)) {
            --kept;
            continue;
        }
        String storedName;
        StoredStyleName(device, i, &storedName);
        SetStyle(device, j++, &style, storedName);
    }
    Record(DevicePath(device), kCountName, (uint32_t)kept);
    return 1;
}

// The maximum is needed only for an inverted axis; without it the points
// would be mirrored against 0.
extern "C" int HxApiAutoSetSwapXY(uint8_t device)
{
    ApiEntry entry;
    if (entry.Refused())
        return 0;
    _CalStyle style{};
    if (!HxApiGetCalibrationAsStyle(device, &style))
        return 0;
    const String path = DevicePath(device);
    if (style.pointCount - 1 <= 0 || !AxesSwapped(path, style))
        return 0;

    int swapXY = 0, invertX = 0, invertY = 0;
    HxApiGetSettingDWORD(device, "SwapXY", &swapXY);
    HxApiGetSettingDWORD(device, "InvertX", &invertX);
    HxApiGetSettingDWORD(device, "InvertY", &invertY);
    uint32_t maxX = 0, maxY = 0;
    const bool haveMaxX = HxApiGetMaxX(device, &maxX) == 1;
    const bool haveMaxY = HxApiGetMaxY(device, &maxY) == 1;
    if ((invertX != 0 && !haveMaxX) || (invertY != 0 && !haveMaxY))
        return 0;

    bool ok = Record(path, "SwapXY", (uint32_t)(swapXY ^ 1));
    for (int i = 0; i < style.pointCount; ++i) {
        ok = Record(path, Numbered("CalX", i), Flipped(style.points[i].y, invertY != 0, maxY)) && ok;
        ok = Record(path, Numbered("CalY", i), Flipped(style.points[i].x, invertX != 0, maxX)) && ok;
    }
    ok = Record(path, "InvertX", 0u) && ok;
    return Record(path, "InvertY", 0u) && ok ? 1 : 0;
}
