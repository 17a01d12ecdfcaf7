// Library-internal view of the scaling and monitor family: the segment
// table, the detected-monitor rewrite and the field splitter the monitor
// functions share. Internal; the tests reach it, programs do not.
#ifndef VEXOIP_HXAPI_SCALING_H
#define VEXOIP_HXAPI_SCALING_H

#include "Common.h"
#include "strings.h"

#include <stddef.h>
#include <stdint.h>

#include <array>

// One row of the segment table: a part of the desktop in device units
// (origin + extent = last unit covered), the monitor it lies on (0 = the
// whole desktop) and its mode (2 for the stretched halves, else 1). The
// library itself reads only name and monitor.
struct SegmentEntry {
    char name[32];  // NUL-padded
    int32_t xOrigin;
    int32_t xExtent;
    int32_t yOrigin;
    int32_t yExtent;
    int32_t monitor;
    int32_t mode;
};
static_assert(sizeof(SegmentEntry) == 56, "SegmentEntry is 32 bytes of name and six int32");

// The fractions of the desktop first, then "Monitor 1" to "Monitor 99".
enum { kSegmentRowCount = 117, kSegmentFractionRows = 18, kSegmentMonitorRows = 99 };
extern const std::array<SegmentEntry, kSegmentRowCount> sizeDeviceData;

// The detected-monitor scan reads at most this many entries, whatever
// "numberdetectedmonitors" claims.
enum { kDetectedMonitorLimit = 256 };

// When segment (a buffer of size bytes) is exactly the name of a detected
// monitor, rewrites it to "Monitor n" for the monitor that one stands for
// ("Monitor 1" when it is linked to 0). Otherwise segment is left as it was;
// an empty segment, or a detected name that cannot be read, matches nothing.
void GetInternalSegment(char* segment, size_t size);

// Appends the fields of text between any of the delimiter characters to
// tokens. keepEmpty: every delimiter ends a field, so the empty text gives
// one empty field; otherwise runs of delimiters count as one and no field
// is empty.
void Tokenise(const String& text, HxCArray<String, String>& tokens, const String& delimiters,
              bool keepEmpty);

#endif // VEXOIP_HXAPI_SCALING_H
