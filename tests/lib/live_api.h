// The whole library opened against the stand-in daemon, once per test
// process: a private settings folder with a valid settings file, the daemon
// on an ephemeral loopback port, HxApiInit and HxApiOpen. Tests share the
// open link; each one removes its own registrations.
#pragma once

#include "vexoip/Hxapi.h"
#include "vexoip/Hxapi_internal.h"
#include "vexoip/IOCtl.h"
#include "vexoip/ReadData.h"
#include "vexoip/settings.h"
#include "vexoip/settings2.h"
#include "vexosim.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace live {

constexpr uint32_t kSetReadDataTypeCode = 0x1B2464;
constexpr uint32_t kOpenCode = 0x1C2550;

// Devices 1 to 3 exist; 4 is logically deleted; others have no controller.
inline SettingsMap TestSettings()
{
    SettingsMap map;
    map["vexo\\parameters\\number of devices"] = "0x00000004";
    for (int device = 1; device <= 4; ++device) {
        std::string path = "vexo\\parameters\\" + std::to_string(device) + "\\";
        map[path + "controller type"] = "tsharc";
        map[path + "logically deleted"] = device == 4 ? "0x00000001" : "0x00000000";
    }
    map["zz filler\\pad"] = std::string(2100, 'x');  // a valid file has at least 2048 bytes
    return map;
}

inline void WriteFile(const std::string& path, const std::string& bytes)
{
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    fclose(file);
}

inline std::string MakeTempFolder()
{
    char pattern[] = "/tmp/vexo-api-XXXXXX";
    char* folder = mkdtemp(pattern);
    return folder ? std::string(folder) : std::string();
}

inline uint32_t U32(const vexosim::Bytes& data)
{
    if (data.size() < 4)
        return 0xDEADBEEF;
    return data[0] | (data[1] << 8) | (data[2] << 16) | ((uint32_t)data[3] << 24);
}

// Number of entries in a /proc directory (threads or descriptors).
inline int CountEntries(const char* folder)
{
    int count = 0;
    DIR* dir = opendir(folder);
    if (!dir)
        return -1;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

// Polls `pred` every 5 ms for at most `ms` milliseconds.
template <typename Pred>
bool Eventually(Pred pred, int ms = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class Environment : public ::testing::Environment {
public:
    static void NoPause() {}

    static vexosim::Daemon& daemon()
    {
        static vexosim::Daemon d;
        return d;
    }
    static std::string& folder()
    {
        static std::string f;
        return f;
    }

    void SetUp() override
    {
        folder() = MakeTempFolder();
        ASSERT_FALSE(folder().empty());
        SetSettingsFoldersForTest(folder() + "/", folder() + "/");
        SetSettingsPauseForTest(&NoPause);
        WriteFile(folder() + "/hxvexo.ini", FormatSettingsFile(TestSettings()));
        ASSERT_TRUE(daemon().start(0));
        gIOCtlPort = daemon().port();
        ASSERT_EQ(HxApiInit(folder().c_str()), 1);
        ASSERT_EQ(HxApiOpen(), 1);
    }

    void TearDown() override
    {
        HxApiUnregisterDataCallback(nullptr);
        HxApiClose();
        HxApiTerminate();
        daemon().stop();
        std::string command = "rm -rf '" + folder() + "'";
        if (system(command.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", folder().c_str());
    }
};

inline vexosim::Daemon& Daemon() { return Environment::daemon(); }

// Index of the last request the daemon has logged so far.
inline uint64_t LastRequestIndex()
{
    return Daemon().requestCount();  // requests are numbered from 1
}

// The type masks the daemon received after request `after`.
inline std::vector<uint32_t> MasksSince(uint64_t after)
{
    std::vector<uint32_t> masks;
    for (const auto& entry : Daemon().requestsAfter(after))
        if (entry.code == kSetReadDataTypeCode)
            masks.push_back(U32(entry.data));
    return masks;
}

// Waits until the last mask the daemon received is the union the registry
// last computed: every mask sent so far has arrived, and the daemon lets
// records of those types through.
inline bool MasksSettled()
{
    return Daemon().waitUntil(
        [] {
            auto mask = Daemon().lastTypeMask();
            return mask && *mask == ReadDataLastTypes();
        },
        5000);
}

inline bool WaitMasks(uint64_t after, size_t n)
{
    return Daemon().waitUntil([&] { return MasksSince(after).size() >= n; }, 5000);
}

}  // namespace live
