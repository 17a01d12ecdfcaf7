// The stand-in daemon's reading of macro texts over arbitrary bytes: the
// widened-text decoder and the USB macro parser behind it.
//
// The input is tried both ways the daemon meets it: as the data of a
// request (a widened text, whose decoded text goes on to the macro parser
// as the daemon hands it to a controller model) and as a text itself.
// Properties:
//  - a decoded widened text widens back to exactly the input bytes;
//  - a text widens and decodes back to itself unless it holds a NUL, and
//    the library's widening (what it sends) is byte for byte the same;
//  - a parsed macro written out in its plain form parses back to the same
//    macro, and its fields hold no blank or bracket.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "controllers.h"
#include "frames.h"
#include "vexoip/Hxapi_macros.h"

namespace {

using vexosim::Bytes;
using vexosim::UsbMacro;

std::string HexPairs(const Bytes& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += ' ';
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

std::string PlainForm(const UsbMacro& macro)
{
    std::string text = macro.hex ? "[HEX][USB" : "[USB";
    for (const auto& field : macro.fields)
        text += " " + field.first + "=" + field.second;
    return text + "]" + HexPairs(macro.payload) + "[END]";
}

bool SameMacro(const UsbMacro& a, const UsbMacro& b)
{
    return a.hex == b.hex && a.fields == b.fields && a.payload == b.payload;
}

void CheckNumber(const UsbMacro& macro, const std::string& key)
{
    std::optional<uint32_t> number = macro.number(key);
    if (!number)
        return;
    const std::string& value = *macro.field(key);
    if (value.empty() || value.size() > 8 ||
        value.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos ||
        strtoul(value.c_str(), nullptr, 16) != *number)
        abort();
}

void CheckMacro(const std::string& text)
{
    std::optional<UsbMacro> macro = vexosim::parseUsbMacro(text);
    if (!macro)
        return;
    for (const auto& field : macro->fields) {
        if (field.first.empty() || field.first.find_first_of(" =]") != std::string::npos ||
            field.second.find_first_of(" ]") != std::string::npos)
            abort();
        CheckNumber(*macro, field.first);
    }
    (void)macro->describe();
    std::optional<UsbMacro> again = vexosim::parseUsbMacro(PlainForm(*macro));
    if (!again || !SameMacro(*macro, *again))
        abort();
}

void CheckWidenedData(const uint8_t* data, size_t size)
{
    std::string text;
    if (!vexosim::decodeWidenedText(data, size, text))
        return;
    if (text.find('\0') != std::string::npos)
        abort();
    const Bytes back = vexosim::encodeWidenedText(text);
    if (back.size() != size || memcmp(back.data(), data, size) != 0)
        abort();
    CheckMacro(text);
}

void CheckText(const std::string& text)
{
    CheckMacro(text);
    const Bytes wide = vexosim::encodeWidenedText(text);
    std::string back;
    const bool decoded = vexosim::decodeWidenedText(wide.data(), wide.size(), back);
    const bool hasNul = text.find('\0') != std::string::npos;
    if (decoded == hasNul || (decoded && back != text))
        abort();

    // What the library sends for the same text, as far as a C text reaches.
    const std::string sent = text.substr(0, text.find('\0'));
    std::vector<wchar_t> library;
    if (!WidenMacroText(sent.c_str(), library))
        return;  // too long for one request
    const Bytes expected = vexosim::encodeWidenedText(sent);
    if (library.size() * sizeof(wchar_t) != expected.size() ||
        memcmp(library.data(), expected.data(), expected.size()) != 0)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CheckWidenedData(data, size);
    CheckText(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
