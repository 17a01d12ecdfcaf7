// String helpers over HxCArray: splitting, splicing and the one-integer
// trace printer.
#include "Common.h"

#include <stdio.h>
#include <string.h>

#include <vector>

void HxSplitString(HxCArray<String, String>& out, String text, String separator)
{
    String rest = text;
    int separatorLength = separator.GetLength();
    // An empty separator would match without advancing, so the text is taken whole; an empty text
    // adds nothing.
    if (separatorLength == 0) {
        if (!rest.IsEmpty())
            out.Append(rest);
        return;
    }
    int i = 0;
    // With ",": "a,,b" appends "a" at i=1, then "" as the rest ",b" matches at i=0, then "b" after
    // the loop.
    while (i <= rest.GetLength() - separatorLength) {
        String candidate = rest.Mid(i, separatorLength);
        if (candidate != separator) {
            i++;
            continue;
        }
        out.Append(rest.Left(i));
        // Only a one-character separator that ends the text gets here: the empty remainder adds no
        // piece.
        if (i + 1 == rest.GetLength())
            return;
        rest = rest.Mid(i + separatorLength, -1);
        i = 0;
    }
    if (!rest.IsEmpty())
        out.Append(rest);
}

String SpliceAtToken(const String& text, const String& token, const String& replacement)
{
    const char* whole = text;
    const char* found = strstr(whole, (const char*)token);
    if (!found)
        return String(whole);
    int at = (int)(found - whole);
    return text.Left(at) + replacement + text.Mid(at + token.GetLength(), -1);
}

void OutputDebugStringWithInt(const char* format, int value)
{
    if (!format)
        return;
    // Room for the format plus 32 characters; snprintf truncates longer output.
    std::vector<char> line(strlen(format) + 32);
    snprintf(line.data(), line.size(), format, value);
    fputs(line.data(), stdout);
}
