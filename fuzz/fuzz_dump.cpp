// The pending-change dump loader over arbitrary bytes. Whatever it accepts
// must survive a save and a second load unchanged: the dump never loses or
// alters a change it took in. The one entry a second load may leave out is
// a change to the value the settings already hold (a later change of the
// same setting in the first load can end there), since the store records
// no such change.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vexoip/Store.h"
#include "vexoip/settings.h"
#include "vexoip/settings2.h"

static std::string gFolder;

static void NoPause() {}

static void RemoveScratch()
{
    for (const char* name : {"/hxvexo.ini", "/dump.bin", "/again.bin"})
        unlink((gFolder + name).c_str());
    rmdir(gFolder.c_str());
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Memory-backed when possible: a disk-backed /tmp costs milliseconds a run.
    char pattern[] = "/dev/shm/vexo-fuzz-dump-XXXXXX";
    char fallback[] = "/tmp/vexo-fuzz-dump-XXXXXX";
    char* folder = mkdtemp(pattern);
    if (!folder)
        folder = mkdtemp(fallback);
    if (!folder)
        abort();
    atexit(&RemoveScratch);
    gFolder = folder;
    ResetSettingsStoreForTest();
    SetSettingsFoldersForTest(gFolder + "/", gFolder + "/");
    SetSettingsPauseForTest(&NoPause);
    SettingsMap map;
    map["vexo\\parameters\\device count"] = "0x00000001";
    map["vexo\\parameters\\1\\name"] = "Touch";
    map["zz filler\\pad"] = std::string(2100, 'x');
    std::string image = FormatSettingsFile(map);
    FILE* file = fopen((gFolder + "/hxvexo.ini").c_str(), "wb");
    if (!file || fwrite(image.data(), 1, image.size(), file) != image.size() || fclose(file))
        abort();
    Settings::SetSettingPath(gFolder);
    return 0;
}

struct Entry {
    std::string path, name, sValue;
    unsigned dwValue, valueType, hive;
    bool operator==(const Entry& o) const
    {
        return path == o.path && name == o.name && valueType == o.valueType &&
               hive == o.hive && (valueType == HxValueString ? sValue == o.sValue
                                                             : dwValue == o.dwValue);
    }
};

static std::vector<Entry> Pending()
{
    std::vector<Entry> list;
    for (int i = 0; i < CStoreData::theData.m_Size; ++i) {
        CStoreData* d = CStoreData::theData.m_Data[i];
        list.push_back({std::string((const char*)d->path), std::string((const char*)d->name),
                        std::string((const char*)d->sValue), d->dwValue, d->valueType,
                        d->hive});
    }
    return list;
}

// True when the store, holding nothing, would not record `e`.
static bool RecordsNothing(const Entry& e)
{
    CStore::ClearAndDestroy();
    if (e.valueType == HxValueString)
        CStore::Set(e.hive, e.path.c_str(), e.name.c_str(), e.sValue.c_str());
    else
        CStore::Set(e.hive, e.path.c_str(), e.name.c_str(), e.dwValue);
    bool none = CStoreData::theData.m_Size == 0;
    CStore::ClearAndDestroy();
    return none;
}

// `second` is `first` in order, less entries the store would not record.
static bool SameChanges(const std::vector<Entry>& first, const std::vector<Entry>& second)
{
    size_t kept = 0;
    for (const Entry& e : first) {
        if (kept < second.size() && second[kept] == e)
            ++kept;
        else if (!RecordsNothing(e))
            return false;
    }
    return kept == second.size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string dump = gFolder + "/dump.bin";
    FILE* file = fopen(dump.c_str(), "wb");
    if (!file || fwrite(data, 1, size, file) != size || fclose(file) != 0)
        abort();
    CStore::ClearAndDestroy();
    CStore::LoadFromFile(String(dump.c_str()));
    std::vector<Entry> first = Pending();

    std::string again = gFolder + "/again.bin";
    if (!CStore::SaveToFile(String(again.c_str())))
        abort();
    CStore::ClearAndDestroy();
    if (!CStore::LoadFromFile(String(again.c_str())))
        abort();
    std::vector<Entry> second = Pending();
    CStore::ClearAndDestroy();
    if (!SameChanges(first, second))
        abort();
    // Parked texts freed, as a caller's idle loop would.
    String::OnIdle();
    return 0;
}
