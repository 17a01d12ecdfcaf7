// An independent judge of settings files, for tests: the format's validity
// rule as the format states it, read the one way the other programs that
// share the file read it (the first "<eof>" and the first "crc="), with a
// CRC-32 of its own. It shares no code with the library, so a file the
// library writes is checked by something the library cannot fool.
#ifndef TESTS_LIB_SETTINGS_VALIDATOR_H
#define TESTS_LIB_SETTINGS_VALIDATOR_H

#include <stdint.h>
#include <stdio.h>

#include <string>

namespace validator {

// The standard CRC-32 (zlib, ISO-HDLC): reflected, polynomial 0xEDB88320,
// register starting with all bits set, result complemented. Bit by bit.
inline uint32_t Crc32(const std::string& bytes, size_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= static_cast<unsigned char>(bytes[i]);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Valid by the first-occurrence reading:
//  - at least 2048 bytes;
//  - the end marker is the first "<eof>", searched from the start and no
//    further than the first zero byte;
//  - the checksum is the CRC-32 of the bytes through that marker's last
//    character;
//  - the checksum line is the first "crc=", searched the same way, and the
//    up to eight hexadecimal digits after it, read as "%8X" reads them,
//    equal that checksum.
inline bool ValidByFirstOccurrence(const std::string& file)
{
    if (file.size() < 2048)
        return false;
    const std::string searchable = file.substr(0, file.find('\0'));
    const size_t marker = searchable.find("<eof>");
    const size_t line = searchable.find("crc=");
    if (marker == std::string::npos || line == std::string::npos)
        return false;
    unsigned stored = 0;
    if (sscanf(searchable.c_str() + line + 4, "%8X", &stored) != 1)
        return false;
    return stored == Crc32(file, marker + 5);
}

}  // namespace validator

#endif  // TESTS_LIB_SETTINGS_VALIDATOR_H
