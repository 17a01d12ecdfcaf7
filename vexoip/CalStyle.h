// The calibration style record's operations: comparison and copying, where
// a style's calibration targets lie on the screen (its reference points, in
// the driver's 0..0xFFFF coordinates), and the reading of styles from a text
// with one style per line.
//
// The reference grid, its point-selection table and the target arithmetic
// are kept here, inline, because the calibration record in controller
// EEPROM places its targets on the same grid with the same table.
//
// Nothing here takes the API lock or traces.
#ifndef VEXOIP_CALSTYLE_H
#define VEXOIP_CALSTYLE_H

#include "Common.h"
#include "Hxapi.h"
#include "strings.h"

#include <stdint.h>

#include <type_traits>

// The most points a style has: the record holds 25, the grid has 25 cells.
const int kCalMaxPoints = 25;

// A point count the record and the table can hold. Counts come from
// settings and texts unchecked, so every reader tests them first.
inline bool CalPointCountValid(int32_t count) { return count >= 0 && count <= kCalMaxPoints; }

// A start percentage whose targets lie on the screen, 0..0xFFFF (above 50
// the grid is mirrored, still on the screen); outside 0..100 the margin
// arithmetic wraps and the targets land off it.
const int32_t kCalMaxStartPct = 100;
inline bool CalStartPctValid(int32_t startPct) { return startPct >= 0 && startPct <= kCalMaxStartPct; }

// The 5 x 5 reference grid, cells numbered by columns: cell k lies at
// x = 25 * (k / 5) and y = 25 * (k % 5) percent of the usable area, so
// cell 0 is the top left corner, 4 the bottom left, 12 the centre.
inline int RefCellXPercent(int cell) { return 25 * (cell / 5); }
inline int RefCellYPercent(int cell) { return 25 * (cell % 5); }

// RefPointTable[P][i]: the cell of target i of a style with P points
// (entries at and above P are unused).
// clang-format off
inline constexpr unsigned char RefPointTable[kCalMaxPoints + 1][kCalMaxPoints] = {
    /*  0 */ {},
    /*  1 */ {0},
    /*  2 */ {0, 24},
    /*  3 */ {0, 12, 24},
    /*  4 */ {0, 4, 20, 24},
    /*  5 */ {0, 4, 12, 20, 24},
    /*  6 */ {0, 2, 4, 20, 22, 24},
    /*  7 */ {0, 2, 4, 12, 20, 22, 24},
    /*  8 */ {0, 4, 20, 24, 6, 8, 16, 18},
    /*  9 */ {0, 2, 4, 10, 12, 14, 20, 22, 24},
    /* 10 */ {0, 2, 4, 6, 8, 16, 18, 20, 22, 24},
    /* 11 */ {0, 2, 4, 6, 8, 12, 16, 18, 20, 22, 24},
    /* 12 */ {0, 4, 6, 7, 8, 11, 13, 16, 17, 18, 20, 24},
    /* 13 */ {0, 4, 6, 7, 8, 11, 12, 13, 16, 17, 18, 20, 24},
    /* 14 */ {0, 1, 3, 4, 6, 7, 8, 16, 17, 18, 20, 21, 23, 24},
    /* 15 */ {0, 1, 3, 4, 6, 7, 8, 12, 16, 17, 18, 20, 21, 23, 24},
    /* 16 */ {0, 1, 3, 4, 5, 6, 8, 9, 15, 16, 18, 19, 20, 21, 23, 24},
    /* 17 */ {0, 1, 3, 4, 5, 6, 8, 9, 12, 15, 16, 18, 19, 20, 21, 23, 24},
    /* 18 */ {1, 3, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19, 21, 23},
    /* 19 */ {1, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 21, 23},
    /* 20 */ {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19, 21, 22, 23},
    /* 21 */ {0, 1, 2, 3, 4, 5, 7, 9, 10, 11, 12, 13, 14, 15, 17, 19, 20, 21, 22, 23, 24},
    /* 22 */ {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 13, 14, 15, 16, 18, 19, 20, 21, 22, 23, 24},
    /* 23 */ {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 20, 21, 22, 23, 24},
    /* 24 */ {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24},
    /* 25 */ {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24},
};
// clang-format on

// The target arithmetic. The margin is startPct percent of 65535 and the
// span what lies between the two margins. Stored styles carry any startPct,
// so both products wrap modulo 2^32 (for 0..100 nothing wraps) and the
// division of the span's share truncates toward zero; above 50 the span is
// negative and the grid mirrored.
inline uint32_t RefPointMargin(int32_t startPct) { return (uint32_t)startPct * 65535u / 100u; }

inline int32_t RefPointSpan(uint32_t margin) { return (int32_t)(65535u - 2u * margin); }

// One coordinate of a target lying at `percent` (0..100) of the span.
inline uint32_t RefPointCoordinate(int32_t startPct, int percent)
{
    const uint32_t margin = RefPointMargin(startPct);
    const int32_t share = (int32_t)((uint32_t)RefPointSpan(margin) * (uint32_t)percent);
    return (uint32_t)(share / 100) + margin;
}

struct RefPoint {
    uint32_t x;
    uint32_t y;
};

// Target i of a style with pointCount points (a valid count, i below it).
inline RefPoint RefPointOf(int32_t startPct, int32_t pointCount, int i)
{
    const int cell = RefPointTable[pointCount][i];
    return RefPoint{RefPointCoordinate(startPct, RefCellXPercent(cell)),
                    RefPointCoordinate(startPct, RefCellYPercent(cell))};
}

// The style record with its operations. It adds no field and nothing
// virtual, so a CCalStyle is a _CalStyle, byte for byte, and arrays of them
// may be zero-filled and moved by a byte copy as HxCArray does.
class CCalStyle : public _CalStyle {
public:
    CCalStyle() = default;
    CCalStyle(const CCalStyle&) = default;

    // True when the two names are equal, byte for byte.
    bool operator==(const CCalStyle& other) const;
    // Byte order of the names (strcmp): "Zeta" sorts before "alpha".
    bool operator<(const CCalStyle& other) const;
    // Copies the name (at most 31 characters and its NUL), the five numbers
    // and points 0 to pointCount - 1 (at most 25); the other points of this
    // style keep their values.
    CCalStyle& operator=(const CCalStyle& other);

    // Appends "RefX<i>", "RefY<i>" to names and the target's x, y to values
    // for each point of the style, pairs in point order. Only startPct and
    // pointCount count; the device and the flag do not. A point count
    // outside 0..25 appends nothing.
    static void CalculateRefPoints(unsigned char device, _CalStyle const& style,
                                   HxCArray<String, String>& names,
                                   HxCArray<unsigned int, unsigned int const&>& values, bool flag);

    // Appends the styles of a text with one style per line, lines split at
    // CR LF when the text holds one, else at a backslash and an n. Fields,
    // separated by ",": name, startPct, pointCount, timeout, background,
    // rotation, then x and y of each point; missing fields read as "0" and
    // numbers as strtol reads them, saturated to 32 bits. An empty line
    // gives the style "0" with every number 0; a line whose point count
    // lies outside 0..25 gives no style.
    static void StringToStyles(String text, HxCArray<CCalStyle, CCalStyle const&>& styles);
};

static_assert(sizeof(CCalStyle) == sizeof(_CalStyle), "CCalStyle adds nothing to _CalStyle");
static_assert(std::is_standard_layout<CCalStyle>::value, "CCalStyle keeps the record's layout");
static_assert(std::is_trivially_default_constructible<CCalStyle>::value,
              "a zero-filled CCalStyle is a valid one");

#endif // VEXOIP_CALSTYLE_H
