// Toolbar tests against the live stand-in daemon (live_api.h): the settings
// file of every test is the environment's devices plus the test's own
// values, nothing is pending at the start, and state is read back through
// the pending-change store.
#pragma once

#include "live_api.h"
#include "vexoip/Hxapi_toolbars.h"
#include "vexoip/Store.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

namespace toolbars {

constexpr uint32_t kCodeSettingsChanges = 0x1B2404;
constexpr uint32_t kCodeApply = 0x1B2434;

inline std::string Lower(const std::string& text) { return LowerAscii(text); }

// The settings path of a toolbar sub-key ("" for the device level).
inline std::string PathOf(int device, int toolbar = -1)
{
    String path = toolbar < 0 ? KeyForDeviceEx((unsigned char)device, "")
                              : KeyForDeviceEx((unsigned char)device, ToolbarSubKey(toolbar).c_str());
    return std::string((const char*)path);
}

// What a read through the API sees: pending changes first, then the file.
inline std::string SZ(int device, int toolbar, const std::string& name)
{
    return std::string(
        (const char*)CStore::Get(HxMachineRoot, PathOf(device, toolbar).c_str(), name.c_str(), "", 1));
}
inline unsigned DW(int device, int toolbar, const std::string& name)
{
    return CStore::Get(HxMachineRoot, PathOf(device, toolbar).c_str(), name.c_str(), 0u, 1);
}

inline int PendingCount() { return CStoreData::theData.m_Size; }
inline CStoreData* Pending(int i) { return CStoreData::theData.m_Data[i]; }

// Settings keys as the file holds them.
inline std::string DeviceKey(int device, const std::string& name)
{
    return Lower("vexo\\parameters\\" + std::to_string(device) + "\\" + name);
}
inline std::string ToolbarKey(int device, int toolbar, const std::string& name)
{
    return Lower("vexo\\parameters\\" + std::to_string(device) + "\\toolbars\\" +
                 std::to_string(toolbar) + "\\" + name);
}
inline std::string Hex(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%8.8X", value);
    return text;
}

// What a call printed on standard output.
inline std::string Printed(const std::function<void()>& call)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    call();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

class ToolbarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        HxApiSetApiTraceLevel(0);
        CStore::ClearAndDestroy();
        UseSettings({});
    }
    void TearDown() override
    {
        HxApiSetApiTraceLevel(0);
        CStore::ClearAndDestroy();
        live::Daemon().clearFaults();
    }

    // The environment's devices plus `extra`, loaded at the next access.
    static void UseSettings(const SettingsMap& extra)
    {
        SettingsMap map = live::TestSettings();
        for (const auto& entry : extra)
            map[entry.first] = entry.second;
        live::WriteFile(live::Environment::folder() + "/hxvexo.ini", FormatSettingsFile(map));
        Settings::SetDriverUpdateDone();
        int ignored = 0;
        HxApiGetSettingDWORD(0, "load now", &ignored);
    }

    // The settings-change records the daemon received after request `after`.
    static std::vector<vexosim::SettingsChange> RecordsSince(uint64_t after)
    {
        std::vector<vexosim::SettingsChange> records;
        for (const auto& batch : live::Daemon().settingsBatches())
            if (batch.requestIndex > after)
                records.insert(records.end(), batch.records.begin(), batch.records.end());
        return records;
    }
};

// A ToolbarTest with a private folder for toolbar files, removed after
// the test.
class ToolbarFolderTest : public ToolbarTest {
protected:
    void SetUp() override
    {
        ToolbarTest::SetUp();
        char pattern[] = "/tmp/vexo-toolbar-file-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override
    {
        std::string command = "rm -rf '" + folder + "'";
        EXPECT_EQ(system(command.c_str()), 0);
        ToolbarTest::TearDown();
    }
    std::string File(const std::string& name) const { return folder + "/" + name; }
    void Write(const std::string& name, const std::string& bytes) const
    {
        live::WriteFile(File(name), bytes);
    }

    std::string folder;
};

}  // namespace toolbars
