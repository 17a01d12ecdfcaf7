// The calibration style record: comparison, copying, reference points and
// the style text.
#include "CalStyle.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

namespace {

const size_t kNameField = sizeof(((_CalStyle*)nullptr)->name);
const size_t kLongestName = kNameField - 1;

// Copies at most 31 characters of a name and its NUL; the bytes after the
// NUL keep their values.
void CopyName(char* to, const char* from)
{
    const size_t length = strnlen(from, kLongestName);
    memmove(to, from, length);
    to[length] = '\0';
}

int32_t SaturatedInt32(long long value)
{
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return (int32_t)value;
}

// A decimal number as strtol reads it (leading blanks, a sign, digits up to
// the first other character, 0 without digits), saturated to 32 bits.
int32_t TextToInt32(const String& text)
{
    return SaturatedInt32(strtoll(text, nullptr, 10));
}

void PadFields(HxCArray<String, String>& fields, long long wanted)
{
    while (fields.m_Size < wanted)
        fields.Append(String("0"));
}

// One style from one line of the text; false when its point count does not
// fit the record. An empty line is a style too: its fields are all padding,
// so its name is "0" and every number 0.
bool StyleFromLine(const String& line, CCalStyle& style)
{
    HxCArray<String, String> fields;
    HxSplitString(fields, line, String(","));
    PadFields(fields, 6);
    const String* field = fields.m_Data;

    memset((void*)&style, 0, sizeof style);
    CopyName(style.name, field[0]);
    style.startPct = TextToInt32(field[1]);
    style.pointCount = TextToInt32(field[2]);
    style.timeout = TextToInt32(field[3]);
    style.background = TextToInt32(field[4]);
    style.rotation = TextToInt32(field[5]);
    if (!CalPointCountValid(style.pointCount))
        return false;

    PadFields(fields, 6 + 2 * (long long)style.pointCount);
    field = fields.m_Data;  // the block may have moved
    for (int i = 0; i < style.pointCount; ++i) {
        style.points[i].x = TextToInt32(field[6 + 2 * i]);
        style.points[i].y = TextToInt32(field[7 + 2 * i]);
    }
    return true;
}

} // namespace

bool CCalStyle::operator==(const CCalStyle& other) const
{
    return strncmp(name, other.name, kNameField) == 0;
}

bool CCalStyle::operator<(const CCalStyle& other) const
{
    return strncmp(name, other.name, kNameField) < 0;
}

CCalStyle& CCalStyle::operator=(const CCalStyle& other)
{
    if (this == &other)
        return *this;
    CopyName(name, other.name);
    background = other.background;
    pointCount = other.pointCount;
    rotation = other.rotation;
    startPct = other.startPct;
    timeout = other.timeout;
    const int copied = other.pointCount < 0 ? 0 : other.pointCount > kCalMaxPoints ? kCalMaxPoints
                                                                                    : other.pointCount;
    for (int i = 0; i < copied; ++i)
        points[i] = other.points[i];
    return *this;
}

void CCalStyle::CalculateRefPoints(unsigned char, _CalStyle const& style,
                                   HxCArray<String, String>& names,
                                   HxCArray<unsigned int, unsigned int const&>& values, bool)
{
    if (!CalPointCountValid(style.pointCount))
        return;
    for (int i = 0; i < style.pointCount; ++i) {
        const RefPoint target = RefPointOf(style.startPct, style.pointCount, i);
        const String number = String::IToString(i);
        names.Append(String("RefX") + number);
        values.Append(target.x);
        names.Append(String("RefY") + number);
        values.Append(target.y);
    }
}

void CCalStyle::StringToStyles(String text, HxCArray<CCalStyle, CCalStyle const&>& styles)
{
    const bool crlf = strstr(text, "\r\n") != nullptr;
    HxCArray<String, String> lines;
    HxSplitString(lines, text, String(crlf ? "\r\n" : "\\n"));
    for (int i = 0; i < lines.m_Size; ++i) {
        CCalStyle style;
        if (StyleFromLine(lines.m_Data[i], style))
            styles.Append(style);
    }
}
