// The settings file's readers over arbitrary bytes: the line parser, the
// buffer validity test and TestFile on the same bytes stored as a file.
// Checks that both validity tests agree, that the writer's image of what was
// parsed is valid (once it reaches the minimum size) and parses back to the
// same map when every key can be written as one line.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "vexoip/settings.h"

static std::string gFile;

static void RemoveScratch()
{
    unlink(gFile.c_str());
    rmdir(gFile.substr(0, gFile.rfind('/')).c_str());
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Memory-backed when possible: a disk-backed /tmp costs milliseconds a run.
    char pattern[] = "/dev/shm/vexo-fuzz-settings-XXXXXX";
    char fallback[] = "/tmp/vexo-fuzz-settings-XXXXXX";
    char* folder = mkdtemp(pattern);
    if (!folder)
        folder = mkdtemp(fallback);
    if (!folder)
        abort();
    atexit(&RemoveScratch);
    gFile = std::string(folder) + "/hxvexo.ini";
    return 0;
}

static bool WritesBackUnchanged(const SettingsMap& map)
{
    for (const auto& entry : map) {
        size_t slash = entry.first.rfind('\\');
        // Keys the writer cannot reproduce: no section, an empty section,
        // a section that itself holds a backslash or bracket, or a value
        // with line breaks of its own.
        if (slash == std::string::npos || slash == 0 || !SettingsKeyIsWritable(entry.first))
            return false;
        std::string section = entry.first.substr(0, slash);
        if (section.find_first_of("\\[]=\r\n") != std::string::npos || section[0] == ' ')
            return false;
        if (entry.second.find_first_of("\r\n") != std::string::npos)
            return false;
        std::string name = entry.first.substr(slash + 1);
        if (name == "<eof>" || entry.first.find('\0') != std::string::npos ||
            entry.second.find('\0') != std::string::npos)
            return false;
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    SettingsMap map;
    ParseSettingsBuffer(bytes, size, &map);
    bool valid = TestSettingsBuffer(bytes, size);

    FILE* file = fopen(gFile.c_str(), "wb");
    if (!file || fwrite(bytes, 1, size, file) != size || fclose(file) != 0)
        abort();
    if (TestFile(gFile) != valid)
        abort();

    std::string image = FormatSettingsFile(map);
    if (image.size() >= 2048 && !TestSettingsBuffer(image.data(), image.size()))
        abort();
    if (WritesBackUnchanged(map)) {
        SettingsMap again;
        if (!ParseSettingsBuffer(image.data(), image.size(), &again))
            abort();
        if (again != map)
            abort();
    }
    return 0;
}
