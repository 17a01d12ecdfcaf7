// The toolbar file's import over arbitrary bytes, into device 1 with two
// toolbars ("Keys" and "Pad"). Whatever the file says, the import writes
// only to the device's own settings and to the new toolbar's sub-key, with
// names that stay one settings line and fit a settings-change record; a
// file without a header, one that names no toolbar, one holding a value
// the store cannot take and one naming more values than the largest
// toolbar holds write nothing, and a duplicate only the count. A toolbar
// made has every head value, as the string type its key asks for.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "vexoip/Hxapi.h"
#include "vexoip/Hxapi_internal.h"
#include "vexoip/Hxapi_toolbars.h"
#include "vexoip/Store.h"
#include "vexoip/settings.h"
#include "vexoip/settings2.h"

static std::string gFolder;

static void NoPause() {}

static void RemoveScratch()
{
    unlink((gFolder + "/hxvexo.ini").c_str());
    rmdir(gFolder.c_str());
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Memory-backed when possible: a disk-backed /tmp costs milliseconds a run.
    char pattern[] = "/dev/shm/vexo-fuzz-toolbar-XXXXXX";
    char fallback[] = "/tmp/vexo-fuzz-toolbar-XXXXXX";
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
    map["vexo\\parameters\\1\\controller type"] = "tsharc";
    map["vexo\\parameters\\1\\number of toolbars"] = "0x00000002";
    map["vexo\\parameters\\1\\toolbars\\0\\toolbar"] = "Keys";
    map["vexo\\parameters\\1\\toolbars\\1\\toolbar"] = "Pad";
    map["zz filler\\pad"] = std::string(2100, 'x');
    std::string image = FormatSettingsFile(map);
    FILE* file = fopen((gFolder + "/hxvexo.ini").c_str(), "wb");
    if (!file || fwrite(image.data(), 1, image.size(), file) != image.size() || fclose(file))
        abort();
    Settings::SetSettingPath(gFolder);
    return 0;
}

static bool PendingWhereAllowed()
{
    for (int i = 0; i < CStoreData::theData.m_Size; ++i) {
        const CStoreData* entry = CStoreData::theData.m_Data[i];
        if (!SameText(entry->path, "vexo\\parameters\\1") &&
            !SameText(entry->path, "vexo\\parameters\\1\\Toolbars\\2"))
            return false;
        const char* name = entry->name;
        if (!*name || strpbrk(name, "\\\r\n") || strlen(name) >= HxRegNameSize)
            return false;
        if (entry->valueType == HxValueString && entry->sValue.GetLength() >= HxRegValueSize)
            return false;
    }
    return true;
}

// A toolbar made has all five head values, a value under a string-typed
// key is a string, and no more values are pending than the largest toolbar
// and the count make.
static bool MadeWhole()
{
    unsigned heads = 0;
    for (int i = 0; i < CStoreData::theData.m_Size; ++i) {
        const CStoreData* entry = CStoreData::theData.m_Data[i];
        if (!SameText(entry->path, "vexo\\parameters\\1\\Toolbars\\2"))
            continue;
        for (int k = 0; k < kToolbarHeadKeyCount; ++k)
            if (SameText(entry->name, kToolbarHeadKeys[k].key))
                heads |= 1u << k;
        if (ToolbarKeyIsString((const char*)entry->name) && entry->valueType != HxValueString)
            return false;
    }
    const size_t most = 1 + kToolbarCalibrationValues + kMaxToolbarValues;
    return heads == (1u << kToolbarHeadKeyCount) - 1 && (size_t)CStoreData::theData.m_Size <= most;
}

static bool OnlyTheUnchangedCount()
{
    if (CStoreData::theData.m_Size != 1)
        return false;
    const CStoreData* entry = CStoreData::theData.m_Data[0];
    return SameText(entry->name, "Number Of Toolbars") && entry->dwValue == 2;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CStore::ClearAndDestroy();
    ToolbarImport outcome = ToolbarImport::Refused;
    int result;
    {
        HxApiLock lock;
        result = ImportToolbarFromBuffer(1, reinterpret_cast<const char*>(data), size, &outcome);
    }
    if (!PendingWhereAllowed())
        abort();
    switch (outcome) {
    case ToolbarImport::Made:
        if (result != 2 || !MadeWhole())
            abort();
        break;
    case ToolbarImport::NoHeader:
    case ToolbarImport::Unnamed:
    case ToolbarImport::ValueRefused:
    case ToolbarImport::TooManyValues:
        if (result != 0 || CStoreData::theData.m_Size != 0)
            abort();
        break;
    case ToolbarImport::Duplicate:
        if (result != -1 || !OnlyTheUnchangedCount())
            abort();
        break;
    default:
        abort();  // device 1 takes toolbars and the bytes need no file
    }
    CStore::ClearAndDestroy();
    String::OnIdle();
    return 0;
}
