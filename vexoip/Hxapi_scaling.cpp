// The HxApi scaling and monitor entry points: scale rectangles in the
// caller's units, and the monitor layout that the driver's monitor setup
// keeps in the general settings (desktop, monitors, device segments, screen
// points in device units). Nothing here talks to the daemon.
#include "Hxapi.h"
#include "Hxapi_internal.h"
#include "Hxapi_scaling.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

// ==== The segment table =====================================================

namespace {

template <size_t N>
constexpr SegmentEntry FractionRow(const char (&name)[N], int32_t xOrigin, int32_t xExtent,
                                   int32_t yOrigin, int32_t yExtent, int32_t mode)
{
    static_assert(N <= sizeof(SegmentEntry::name), "a segment name fits its field");
    SegmentEntry row{};
    for (size_t i = 0; i < N; ++i)
        row.name[i] = name[i];
    row.xOrigin = xOrigin;
    row.xExtent = xExtent;
    row.yOrigin = yOrigin;
    row.yExtent = yExtent;
    row.monitor = 0;
    row.mode = mode;
    return row;
}

// "Monitor n" covers the whole device range and names monitor n.
constexpr SegmentEntry MonitorRow(int n)
{
    SegmentEntry row{};
    const char prefix[] = "Monitor ";
    size_t length = 0;
    for (; prefix[length] != 0; ++length)
        row.name[length] = prefix[length];
    if (n >= 10)
        row.name[length++] = char('0' + n / 10);
    row.name[length] = char('0' + n % 10);
    row.xOrigin = 0;
    row.xExtent = 65535;
    row.yOrigin = 0;
    row.yExtent = 65535;
    row.monitor = n;
    row.mode = 1;
    return row;
}

constexpr std::array<SegmentEntry, kSegmentRowCount> BuildSegmentTable()
{
    std::array<SegmentEntry, kSegmentRowCount> table{};
    // clang-format off
    const SegmentEntry fractions[kSegmentFractionRows] = {
        FractionRow("Whole",                      0, 65535,     0, 65535, 1),
        FractionRow("Left half - stretched",      0, 32767,     0, 65535, 2),
        FractionRow("Right half - stretched", 32768, 32767,     0, 65535, 2),
        FractionRow("Left half",                  0, 32767,     0, 65535, 1),
        FractionRow("Right half",             32768, 32767,     0, 65535, 1),
        FractionRow("Left third",                 0, 21845,     0, 65535, 1),
        FractionRow("Middle third",           21846, 21845,     0, 65535, 1),
        FractionRow("Right third",            43691, 21844,     0, 65535, 1),
        FractionRow("Top half",                   0, 65535,     0, 32767, 1),
        FractionRow("Bottom half",                0, 65535, 32768, 32767, 1),
        FractionRow("Left quarter",               0, 16383,     0, 65535, 1),
        FractionRow("Second quarter",         16384, 16383,     0, 65535, 1),
        FractionRow("Third quarter",          32768, 16383,     0, 65535, 1),
        FractionRow("Right quarter",          49151, 16384,     0, 65535, 1),
        FractionRow("Top left",                   0, 32767,     0, 32767, 1),
        FractionRow("Top right",              32768, 32767,     0, 32767, 1),
        FractionRow("Bottom left",                0, 32767, 32768, 32767, 1),
        FractionRow("Bottom right",           32768, 32767, 32768, 32767, 1),
    };
    // clang-format on
    for (int i = 0; i < kSegmentFractionRows; ++i)
        table[i] = fractions[i];
    for (int n = 1; n <= kSegmentMonitorRows; ++n)
        table[kSegmentFractionRows + n - 1] = MonitorRow(n);
    return table;
}

} // namespace

extern const std::array<SegmentEntry, kSegmentRowCount> sizeDeviceData = BuildSegmentTable();

// ==== Scale rectangles ======================================================

namespace {

bool ScalesPosition(const _PointerData* record)
{
    return record->type == PointerDataXY || record->type == PointerDataAltXY;
}

// The rectangle *index names, or null. Under the API lock.
const StlRect* ScaleRect(const int* index)
{
    if (*index < 0 || *index >= theScaleRects.m_Size)
        return nullptr;
    return &theScaleRects.m_Data[*index];
}

// Both mappings work in unsigned 32-bit arithmetic, products modulo 2^32,
// so every rectangle gives a defined result; callers of the driver family
// rely on exactly these numbers.
uint32_t ScaleAxis(int32_t low, int32_t high, uint32_t position)
{
    const uint32_t span = (uint32_t)high - (uint32_t)low + 1u;
    return ((span * position) / 65535u + (uint32_t)low) & 0xFFFFu;
}

uint16_t ScaleAxisOld(int32_t low, int32_t high, uint32_t position)
{
    const uint32_t span = (uint32_t)high - (uint32_t)low;
    return (uint16_t)((uint32_t)low + (span * position) / 65535u);
}

// Both mappings share their acceptance test: a position record and a
// rectangle that *index names; otherwise 0 and the outputs stay as they are.
template <typename Unit, typename Axis>
int ScalePosition(int* index, const _PointerData* record, Unit* x, Unit* y, Axis axis)
{
    ApiEntry entry;
    if (entry.Refused() || !index || !record || !x || !y || !ScalesPosition(record))
        return 0;
    const StlRect* rect = ScaleRect(index);
    if (rect == nullptr)
        return 0;
    *x = axis(rect->left, rect->right, record->_pd.xy.x);
    *y = axis(rect->top, rect->bottom, record->_pd.xy.y);
    return 1;
}

} // namespace

extern "C" int HxApiSetScaleDimensions(int* index, int left, int top, int right, int bottom)
{
    ApiEntry entry;
    if (entry.Refused() || index == nullptr)
        return 0;
    StlRect rect = {left, top, right, bottom};
    if (*index < 0) {
        const int size = theScaleRects.m_Size;
        theScaleRects.Append(rect);
        if (theScaleRects.m_Size != size + 1)
            return 0;
        *index = size;
        return 1;
    }
    if (*index >= theScaleRects.m_Size)
        return 0;
    theScaleRects.m_Data[*index] = rect;
    return 1;
}

extern "C" int HxApiScaleCoordinates(int* index, const _PointerData* record, uint32_t* x,
                                     uint32_t* y)
{
    return ScalePosition(index, record, x, y, ScaleAxis);
}

extern "C" int HxApiScaleCoordinatesOld(int* index, const _PointerData* record, uint16_t* x,
                                        uint16_t* y)
{
    return ScalePosition(index, record, x, y, ScaleAxisOld);
}

// ==== Monitor layout ========================================================
//
// The monitor functions take no lock of their own: each settings read takes
// the API lock inside its accessor. Inside a data callback those reads are
// refused, so the functions refuse first rather than report an empty layout.

void Tokenise(const String& text, HxCArray<String, String>& tokens, const String& delimiters,
              bool keepEmpty)
{
    const std::string whole(text);
    const std::string delims(delimiters);
    const size_t npos = std::string::npos;
    size_t pos = keepEmpty ? 0 : whole.find_first_not_of(delims);
    size_t end = whole.find_first_of(delims, pos);
    while (end != npos || pos != npos) {
        const size_t count = end == npos ? npos : end - pos;
        tokens.Append(String(whole.substr(pos, count).c_str()));
        if (end == npos || end >= whole.size())
            break;
        pos = keepEmpty ? end + 1 : whole.find_first_not_of(delims, end);
        end = whole.find_first_of(delims, pos);
    }
}

namespace {

enum { kMetricsBufferSize = 1024, kDetectedNameSize = 256, kHighestGroup = 15 };

int ClampToInt(long long value)
{
    return (int)std::min<long long>(std::max<long long>(value, INT_MIN), INT_MAX);
}

// A general-level text setting read into a zeroed buffer, so that a value
// that does not fit reads as ""; false then.
bool ReadGeneralText(const char* name, char* buffer, int size)
{
    memset(buffer, 0, (size_t)size);
    return HxApiGetSettingSZ(0, name, buffer, size) == 1;
}

int ReadGeneralNumber(const char* name)
{
    int value = 0;
    HxApiGetSettingDWORD(0, name, &value);
    return value;
}

// One rectangle of the metrics text: a group of four fields in the order
// left, top, bottom, right (screen pixels, inclusive).
struct MetricsGroup {
    long long left;
    long long top;
    long long bottom;
    long long right;
};

// The metrics text split at ":". A field reads as a decimal number (leading
// blanks and a sign accepted, stopping at the first other character, "" as
// 0) clamped into int.
class MetricsFields {
public:
    MetricsFields(const char* text, bool keepEmpty) { Tokenise(text, fields_, ":", keepEmpty); }

    int GroupCount() const { return fields_.m_Size / 4; }

    // False when the text is too short to hold the whole group.
    bool Group(int group, MetricsGroup* out) const
    {
        if (group < 0 || group >= GroupCount())
            return false;
        out->left = Field(4 * group);
        out->top = Field(4 * group + 1);
        out->bottom = Field(4 * group + 2);
        out->right = Field(4 * group + 3);
        return true;
    }

private:
    int Field(int k) const
    {
        const long value = strtol(fields_.m_Data[k], nullptr, 10);
        return ClampToInt(value);
    }

    HxCArray<String, String> fields_;
};

// The segment-table row of a device's "Logical Desktop Segment", a detected
// monitor's name standing for its "Monitor n"; null when no row has the name.
const SegmentEntry* SegmentOfDevice(uint8_t device)
{
    char segment[kMetricsBufferSize];
    memset(segment, 0, sizeof segment);
    HxApiGetSettingSZ(device, "Logical Desktop Segment", segment, sizeof segment);
    GetInternalSegment(segment, sizeof segment);
    for (const SegmentEntry& row : sizeDeviceData)
        if (stricmp(row.name, segment) == 0)
            return &row;
    return nullptr;
}

} // namespace

// An empty segment is a device mapped to no segment, and a detected name
// that is missing or does not fit its buffer reads as "": the two must not
// meet, or such a device would take that monitor's rectangle.
void GetInternalSegment(char* segment, size_t size)
{
    if (segment == nullptr || size == 0 || segment[0] == '\0')
        return;
    const int count =
        std::min(ReadGeneralNumber("numberdetectedmonitors"), (int)kDetectedMonitorLimit);
    for (int i = 0; i < count; ++i) {
        const String name = String("detectedmonitor-") + String::IToString(i);
        char detected[kDetectedNameSize];
        if (!ReadGeneralText(name, detected, sizeof detected) || strcmp(detected, segment) != 0)
            continue;
        const int linked = ReadGeneralNumber(name + "-linked");
        snprintf(segment, size, "Monitor %d", linked == 0 ? 1 : linked);
        return;
    }
}

extern "C" int HxApiGetMonitorMetricsForMonitor(uint32_t monitor, int* width, int* height,
                                                int* left, int* top)
{
    if (ApiCallRefused() || !width || !height || !left || !top)
        return 0;
    char text[kMetricsBufferSize];
    ReadGeneralText("monitorsetupmetrics", text, sizeof text);
    const int count = ReadGeneralNumber("monitorsetupcount");
    if ((uint32_t)count < monitor)
        return 0;
    if (text[0] == 0 || monitor > kHighestGroup)
        return 1;
    MetricsGroup group;
    if (!MetricsFields(text, true).Group((int)monitor, &group))
        return 0;
    *left = (int)group.left;
    *top = (int)group.top;
    *width = ClampToInt(group.right - group.left + 1);
    *height = ClampToInt(group.bottom - group.top + 1);
    return 1;
}

extern "C" void HxApiGetMonitorMetrics(uint8_t device, int* desktopWidth, int* desktopHeight,
                                       int* segmentWidth, int* segmentHeight, int* segmentLeft,
                                       int* segmentTop)
{
    if (ApiCallRefused() || !desktopWidth || !desktopHeight || !segmentWidth || !segmentHeight
        || !segmentLeft || !segmentTop)
        return;
    const SegmentEntry* row = SegmentOfDevice(device);
    if (row == nullptr)
        return;
    char text[kMetricsBufferSize];
    ReadGeneralText("monitorsetupmetrics", text, sizeof text);
    if (text[0] == 0 || row->monitor > kHighestGroup)
        return;
    const MetricsFields fields(text, true);
    MetricsGroup desktop, segment;
    if (!fields.Group(0, &desktop) || !fields.Group(row->monitor, &segment))
        return;
    // No + 1 here, unlike the per-monitor form; programs of the driver
    // family rely on both as they stand.
    *desktopWidth = ClampToInt(desktop.right - desktop.left);
    *desktopHeight = ClampToInt(desktop.bottom - desktop.top);
    *segmentLeft = (int)segment.left;
    *segmentTop = (int)segment.top;
    *segmentWidth = ClampToInt(segment.right - segment.left);
    *segmentHeight = ClampToInt(segment.bottom - segment.top);
}

namespace {

// position / extent × 65535 in extended precision, clamped into int before
// it is truncated toward zero.
int DeviceUnits(int position, long long extent)
{
    long double units = (long double)position / (long double)extent * 65535.0L;
    units = std::min<long double>(std::max<long double>(units, INT_MIN), INT_MAX);
    return (int)units;
}

// The first group of the metrics text (the desktop itself first) that
// holds the point; only whole groups count.
bool AnyGroupHolds(const MetricsFields& fields, int x, int y)
{
    const int groups = std::min(fields.GroupCount(), (int)kHighestGroup + 1);
    for (int g = 0; g < groups; ++g) {
        MetricsGroup group{};
        fields.Group(g, &group);
        if (group.left <= x && x <= group.right && group.top <= y && y <= group.bottom)
            return true;
    }
    return false;
}

} // namespace

extern "C" int HxApiVEXOCoordinateFromScreen(int x, int y, int* deviceX, int* deviceY)
{
    if (!deviceX || !deviceY)
        return 0;
    *deviceX = 0;
    *deviceY = 0;
    if (ApiCallRefused())
        return 0;
    char text[kMetricsBufferSize];
    ReadGeneralText("monitorsetupmetrics", text, sizeof text);
    if (text[0] == 0)
        return 0;
    const MetricsFields fields(text, false);
    MetricsGroup desktop;
    if (!fields.Group(0, &desktop))
        return 0;
    // Against the whole desktop's size, and not made relative to its left
    // and top edges: programs of the driver family rely on these numbers.
    const long long width = desktop.right - desktop.left;
    const long long height = desktop.bottom - desktop.top;
    if (width == 0 || height == 0 || !AnyGroupHolds(fields, x, y))
        return 0;
    *deviceX = DeviceUnits(x, width);
    *deviceY = DeviceUnits(y, height);
    return 1;
}
