// Applying pending changes: turns the pending changes into settings-change
// records by category and sends them to the daemon, which owns the settings
// file; while the link is down or an installation is in progress they go
// into the in-memory settings instead.
#include "Store.h"

#include "Hxapi.h"
#include "Hxapi_internal.h"
#include "IOCtl.h"
#include "ReadData.h"
#include "linux.h"
#include "settings.h"
#include "settings2.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const char* const kMousePath = "control panel\\mouse";
const char* const kDesktopPath = "control panel\\desktop";
const char* const kSmiminiDevicePath =
    "system\\currentcontrolset\\hardware profiles\\current\\system\\currentcontrolset\\services"
    "\\smimini\\device0";
const char* const kInstallInProgress = "Install In Progress";

// Every device path begins with the general path and its separator.
const size_t kGeneralPrefixLength = 16;

enum {
    kCategoryMouse = 0,
    kCategoryDevice = 1,
    kCategoryGeneral = 2,
    kCategoryController = 3,
    kCategoryDesktop = 4,
    kCategoryCalStyle = 5,
    kCategoryToolbar = 6,
    kCategoryGlobal = 7,
    kCategoryMacro = 8,
    kCategorySmimini = 10,
    kCategoryVideo = 11
};

// The text after the general path and its separator; a shorter path has
// none, so its numbers read as 0.
char const* AfterGeneralPrefix(char const* path)
{
    return strlen(path) >= kGeneralPrefixLength ? path + kGeneralPrefixLength : "";
}

// Reads "<unit>\<middle>\<index>"; a number that cannot be read stays 0.
void ReadUnitAndIndex(char const* path, char const* format, _HxVEXOReg& record)
{
    unsigned long unit = 0, index = 0;
    sscanf(AfterGeneralPrefix(path), format, &unit, &index);
    record.unit = (uint32_t)unit;
    record.entryIndex = (uint32_t)index;
}

// Name and value into the record; false when either does not fit its
// field (the setters refuse such changes already; this is the backstop).
bool FillValue(CStoreData const& entry, _HxVEXOReg& record)
{
    size_t nameLength = (size_t)entry.name.GetLength();
    if (nameLength >= sizeof record.name)
        return false;
    memcpy(record.name, (char const*)entry.name, nameLength + 1);
    record.valueType = entry.valueType;
    if (entry.valueType == HxValueString) {
        size_t length = (size_t)entry.sValue.GetLength();
        if (length >= sizeof record.value)
            return false;
        memcpy(record.value, (char const*)entry.sValue, length + 1);
    } else if (entry.valueType == HxValueBinary) {
        if (entry.binLen > sizeof record.value || (entry.binLen > 0 && !entry.binData))
            return false;
        if (entry.binLen > 0)
            memcpy(record.value, entry.binData, entry.binLen);
        record.dwValue = entry.binLen;
    } else {
        record.dwValue = entry.dwValue;
    }
    return true;
}

// While the link is down or an installation runs, nobody could take the
// records: the changes go into the in-memory settings. Decided once per
// apply: a route chosen per entry would send some changes and write others
// into a map that the daemon's file replaces at the next reload.
bool ChangesGoInMemory()
{
    String general = CStore::GetGeneralParmPath();
    unsigned int installing = CStore::Get(HxMachineRoot, general, kInstallInProgress, 0u, 1);
    return installing != 0 || !CIOCtl::IsDriverOpen() || gUnixInstalling;
}

// The in-memory write of one change, kept for the one update of the map
// that follows the loop; false when the settings would refuse it. A string
// or binary change is stored as the text of its value field (a binary value
// that fills the field has no terminator: stop at its end).
bool CollectInMemoryWrite(CStoreData const& entry, _HxVEXOReg const& record,
                          SettingWrites& writes)
{
    std::string key = std::string((char const*)entry.path) + "\\" + (char const*)entry.name;
    std::string text = record.valueType == HxValueString || record.valueType == HxValueBinary
                           ? std::string(record.value, strnlen(record.value, sizeof record.value))
                           : SettingsDwordText(record.dwValue);
    if (!Settings::WriteAccepted(key, text))
        return false;
    writes.emplace_back(std::move(key), std::move(text));
    return true;
}

// A record waiting to be sent, kept without the zero bytes that end its
// three text fields: a record is 5396 bytes and most of them are zero, and
// holding every change's record whole made an apply of many changes cost
// more than five kilobytes of fresh memory per change. Unpacking gives back
// the record byte for byte.
class PackedRecord {
public:
    explicit PackedRecord(_HxVEXOReg const& record)
        : head_{record.unit, record.entryIndex, record.valueType, record.category},
          dwValue_(record.dwValue),
          subKey_(Trimmed(record.subKey, sizeof record.subKey)),
          name_(Trimmed(record.name, sizeof record.name)),
          value_(Trimmed(record.value, sizeof record.value))
    {
    }

    void UnpackInto(_HxVEXOReg& record) const
    {
        memset(&record, 0, sizeof record);
        record.unit = head_[0];
        record.entryIndex = head_[1];
        record.valueType = head_[2];
        record.category = head_[3];
        record.dwValue = dwValue_;
        memcpy(record.subKey, subKey_.data(), subKey_.size());
        memcpy(record.name, name_.data(), name_.size());
        memcpy(record.value, value_.data(), value_.size());
    }

private:
    // The field up to its last byte that is not zero.
    static std::string Trimmed(char const* field, size_t size)
    {
        while (size > 0 && field[size - 1] == 0)
            --size;
        return std::string(field, size);
    }

    uint32_t head_[4];
    uint32_t dwValue_;
    std::string subKey_, name_, value_;
};

// Sends the records in order, unpacked a request's worth at a time, so the
// requests are those one call with all of them would make; stops at the
// first request that fails.
bool SendRecords(std::vector<PackedRecord> const& records)
{
    std::vector<_HxVEXOReg> batch(kRecordsPerBatch);
    for (size_t first = 0; first < records.size(); first += kRecordsPerBatch) {
        const size_t count = std::min<size_t>(kRecordsPerBatch, records.size() - first);
        for (size_t i = 0; i < count; ++i)
            records[first + i].UnpackInto(batch[i]);
        if (!CIOCtl::IoControl(HxCodeSettingsChanges, batch.data(), (unsigned short)count))
            return false;
    }
    return true;
}

// The daemon refused a change: the settings file is as the daemon left it
// and the rest is lost. No exit handler or static destructor runs while
// other threads still use the library.
[[noreturn]] void EndProcessChangeRefused()
{
    fflush(stdout);
    _exit(4);
}

} // namespace

HxChangeRoute FindChangeCategory(char const* path, _HxVEXOReg& record)
{
    record.unit = 0;
    record.entryIndex = 0;
    record.category = kCategoryDevice;
    if (SameText(path, CStore::GetGeneralParmPath())) {
        record.category = kCategoryGeneral;
    } else if (SameText(path, CStore::GetGlobalParmPath())) {
        record.category = kCategoryGlobal;
    } else if (SameText(path, kMousePath)) {
        record.category = kCategoryMouse;
        return HxChangeSkip;
    } else if (SameText(path, kSmiminiDevicePath)) {
        record.category = kCategorySmimini;
    } else if (char const* subKey = SubKeyOf(path)) {
        record.category = kCategoryVideo;
        size_t length = strlen(subKey);
        if (length >= sizeof record.subKey)
            return HxChangeRefused;
        memcpy(record.subKey, subKey, length + 1);
    } else if (SameText(path, kDesktopPath)) {
        record.category = kCategoryDesktop;
        return HxChangeSkip;
    } else if (strstr(path, "controller\\ts")) {
        record.category = kCategoryController;
    } else if (strstr(path, "calibration styles")) {
        record.category = kCategoryCalStyle;
        ReadUnitAndIndex(path, "%lu\\calibration styles\\%lu", record);
    } else if (strstr(path, "toolbars")) {
        record.category = kCategoryToolbar;
        ReadUnitAndIndex(path, "%lu\\toolbars\\%lu", record);
    } else if (strstr(path, "macros")) {
        record.category = kCategoryMacro;
        ReadUnitAndIndex(path, "%lu\\macros\\%lu", record);
    } else {
        int unit = 0;
        sscanf(AfterGeneralPrefix(path), "%d", &unit);
        record.unit = (uint32_t)unit;
    }
    return HxChangeSend;
}

int CStore::ApplyChanges()
{
    // Nothing sent from the reactor thread could see its reply.
    if (InsideDataCallback())
        return 0;

    // A reactor thread that already runs belongs to whoever opened the API
    // (it may be reconnecting): only a link opened here is closed here.
    bool openedHere = false;
    if (!HxApiIsApiActive() && gInstalling == 0) {
        openedHere = !CIOCtl::IsReactorThreadAlive();
        HxApiOpen();
    }

    const int count = CStoreData::theData.m_Size;
    if (count > 0) {
        const bool inMemory = ChangesGoInMemory();
        std::vector<PackedRecord> records;
        SettingWrites writes;
        bool writeRefused = false;
        for (int i = 0; i < count && i < CStoreData::theData.m_Size && !writeRefused; ++i) {
            CStoreData::theData.m_Data[i]->path.ToLower();
            if (theProgressCallback)
                theProgressCallback((int)(100LL * i / count), i, count);
            if (i >= CStoreData::theData.m_Size)
                break;
            CStoreData& entry = *CStoreData::theData.m_Data[i];
            if (entry.deleted) {
                if (entry.name.IsEmpty())
                    RegDeleteBranch(entry.hive, entry.path);
                else
                    DeleteRegistryValue(entry.hive, entry.path, entry.name);
                continue;
            }
            if (NotifyChanges(entry))
                continue;
            _HxVEXOReg record;
            memset(&record, 0, sizeof record);
            if (FindChangeCategory(entry.path, record) != HxChangeSend ||
                !FillValue(entry, record))
                continue;
            if (inMemory)
                writeRefused = !CollectInMemoryWrite(entry, record, writes);
            else
                records.emplace_back(record);
        }

        // One route: either every change went into a record or none did, so
        // a refused in-memory write never follows sent records, and it ends
        // the process as a refusal with nothing sent does. So does a flush
        // that could not replace the file: its changes would be lost at the
        // next reload while the apply reported success.
        if (inMemory && (writeRefused || !writes.empty())) {
            if (writeRefused || !Settings::WriteAndFlush(writes))
                EndProcessChangeRefused();
        } else if (!records.empty()) {
            bool sent = SendRecords(records);
            Settings::SetDriverUpdateDone();
            if (!sent)
                EndProcessChangeRefused();
        }
    }

    if (CStoreData::theData.m_Size > 0)
        ClearAndDestroy();
    NotifyPageModified(0);
    if (openedHere) {
        OurSleep(500);
        HxApiClose();
    }
    return 1;
}
