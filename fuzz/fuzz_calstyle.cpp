// Calibration-style text over arbitrary bytes (up to the first NUL, as a C
// text reaches the library). Every style it yields must fit the record: a
// point count of 0 to 25, a name ending within its 32 bytes, and nothing
// set beyond the name's NUL or the last point, since each style starts
// zero-filled. Styles already in the array stay as they were. Each style,
// written back as one line, must read back as the same style.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "vexoip/CalStyle.h"

namespace {

// A style the parser never makes (its point count is out of range), in
// the array before the parse: it must come through untouched.
CCalStyle Sentinel()
{
    CCalStyle style;
    memset((void*)&style, 0xA5, sizeof style);
    memcpy(style.name, "kept", 5);
    return style;
}

bool AllZero(const void* from, size_t length)
{
    const unsigned char* p = static_cast<const unsigned char*>(from);
    for (size_t i = 0; i < length; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

void CheckBounds(const CCalStyle& style)
{
    const size_t nameLength = strnlen(style.name, sizeof style.name);
    if (nameLength >= sizeof style.name)
        abort();
    if (!CalPointCountValid(style.pointCount))
        abort();
    if (!AllZero(style.name + nameLength, sizeof style.name - nameLength))
        abort();
    const int unused = kCalMaxPoints - style.pointCount;
    if (!AllZero(&style.points[style.pointCount], (size_t)unused * sizeof style.points[0]))
        abort();
}

// The line that describes the style in the text's field order. A CR LF at
// its end makes CR LF the separator, so a name holding a backslash and an n
// stays whole; a name cannot hold a comma or a CR LF, the text was split
// at those.
std::string LineOf(const CCalStyle& style)
{
    std::string line = style.name;
    char number[16];
    const int32_t head[] = {style.startPct, style.pointCount, style.timeout, style.background,
                            style.rotation};
    for (int32_t value : head) {
        snprintf(number, sizeof number, ",%d", value);
        line += number;
    }
    for (int i = 0; i < style.pointCount; ++i) {
        snprintf(number, sizeof number, ",%d", style.points[i].x);
        line += number;
        snprintf(number, sizeof number, ",%d", style.points[i].y);
        line += number;
    }
    return line + "\r\n";
}

void CheckReadsBack(const CCalStyle& style)
{
    HxCArray<CCalStyle, CCalStyle const&> again;
    CCalStyle::StringToStyles(String(LineOf(style).c_str()), again);
    if (again.m_Size != 1 || memcmp(&again.m_Data[0], &style, sizeof style) != 0)
        abort();
    // Every comparison parks its text until the next OnIdle, and the parked
    // list grows by a fixed step: free them per style, as a caller would
    // between calls, or the check costs quadratic time on long texts.
    again.SetSize(0, -1);
    String::OnIdle();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    HxCArray<CCalStyle, CCalStyle const&> styles;
    styles.Append(Sentinel());
    const CCalStyle kept = styles.m_Data[0];
    CCalStyle::StringToStyles(String(text.c_str()), styles);

    if (styles.m_Size < 1 || memcmp(&styles.m_Data[0], &kept, sizeof kept) != 0)
        abort();
    // No more styles than there could be lines: each but the last ends in
    // a two-byte separator (an empty line is a style too).
    if ((size_t)styles.m_Size - 1 > strlen(text.c_str()) / 2 + 1)
        abort();
    for (int i = 1; i < styles.m_Size; ++i) {
        CheckBounds(styles.m_Data[i]);
        CheckReadsBack(styles.m_Data[i]);
    }
    styles.SetSize(0, -1);
    String::OnIdle();
    return 0;
}
