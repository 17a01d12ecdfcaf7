// Pending-change store: records settings writes made through the API until
// a client applies them, and answers reads with those changes first.
#include "Store.h"

#include <ctype.h>
#include <string.h>

#include <string>
#include <unordered_map>

#include "linux.h"
#include "settings.h"
#include "settings2.h"

HxCArray<CStoreData*, CStoreData*&> CStoreData::theData;

int CStore::theReadRegistry = 1;
unsigned char CStore::theRetain = 0;
void (*CStore::theProgressCallback)(int, int, int) = 0;
void (*CStore::thePageModifiedCallback)(int) = 0;

std::atomic<int> isOrvo(0);
std::atomic<int> orvoTested(0);

namespace {

// The current-value sentinels: a value not found anywhere reads as these,
// so setting a value to the sentinel itself records nothing.
const char* const kAbsentString = "__**__";
const unsigned int kAbsentDWORD = 98765432u;

// The video settings travel with the rest of their path as a sub-key: the
// 89-character prefix, then a separator, then the sub-key.
const char* const kVideoPrefix =
    "system\\currentcontrolset\\hardware profiles\\current\\system\\currentcontrolset\\control\\video";

// The dump loader reads each text through a buffer of this size.
const size_t kDumpTextBuffer = 32000;

std::string SettingsKey(char const* path, char const* name)
{
    return std::string(path) + "\\" + name;
}

// A change is recorded only when it can go into the settings file as it
// stands (SettingKeepsFileValid: an apply made while the link is down writes
// it there, and a refusal at that point would end the process) and every
// part of it fits its field of the settings-change record: a cut name would
// address another setting. `valueText` is the value as the in-memory
// settings would hold it.
bool ChangeAccepted(char const* path, char const* name, std::string const& valueText)
{
    if (!path || !name || !SettingKeepsFileValid(path, name, valueText))
        return false;
    // The entry keeps its path in a String: a longer one would be cut.
    if (strlen(path) > (size_t)String::MaxLength)
        return false;
    if (strlen(name) >= HxRegNameSize)
        return false;
    char const* subKey = SubKeyOf(path);
    return !subKey || strlen(subKey) < HxRegSubKeySize;
}

// The double-click values live under the user's own paths.
void RedirectDoubleClick(unsigned long& root, char const*& path, char const* name)
{
    if (SameText(name, "DoubleClickHeight") || SameText(name, "DoubleClickWidth")) {
        path = "control panel\\desktop";
        root = HxUserRoot;
    } else if (SameText(name, "DoubleClickSpeed")) {
        path = "control panel\\mouse";
        root = HxUserRoot;
    }
}

CStoreData* AppendEntry()
{
    CStoreData* entry = new CStoreData;
    CStoreData::theData.Append(entry);
    return entry;
}

// Fills the key of an entry; a value written after a deletion of the same
// key is applied, so the deletion is cleared.
void FillKey(CStoreData* entry, unsigned long root, char const* path, char const* name,
             unsigned int valueType)
{
    entry->path = path;
    entry->name = name;
    entry->valueType = valueType;
    entry->hive = (unsigned int)root;
    entry->deleted = false;
}

bool WriteText(FILE* file, String const& text)
{
    uint32_t length = (uint32_t)text.GetLength();
    return fwrite(&length, sizeof length, 1, file) == 1 &&
           fwrite((char const*)text, 1, length + 1, file) == length + 1;
}

// Reads one text of the dump; false on a short read, a length that does
// not fit the staging buffer, or a text that its length does not describe
// (a zero inside it would cut a name short and address another setting).
bool ReadText(FILE* file, char* buffer, String& text)
{
    uint32_t length = 0;
    if (fread(&length, sizeof length, 1, file) != 1)
        return false;
    if (length >= kDumpTextBuffer)
        return false;
    if (fread(buffer, 1, length + 1, file) != length + 1)
        return false;
    if (memchr(buffer, 0, length) != 0 || buffer[length] != 0)
        return false;
    text = buffer;
    return true;
}

bool ReadWord(FILE* file, unsigned int& word)
{
    uint32_t value = 0;
    if (fread(&value, sizeof value, 1, file) != 1)
        return false;
    word = value;
    return true;
}

bool WriteWord(FILE* file, unsigned int word)
{
    uint32_t value = word;
    return fwrite(&value, sizeof value, 1, file) == 1;
}

// The pending list is kept in the order changes were first recorded, and a
// lookup must find its first entry for a key. Scanning the list for every
// read and write made large batches (moving a toolbar is thousands of
// values) quadratic, so an index beside the list maps each key to the
// position of its first entry. It catches up with entries appended since the
// last lookup (whoever appended them) and is emptied with the list.
class PendingIndex {
public:
    // The first entry whose key matches, or null.
    CStoreData* Find(unsigned long root, char const* path, char const* name)
    {
        HxCArray<CStoreData*, CStoreData*&>& list = CStoreData::theData;
        if (covered_ > list.m_Size)
            Clear();
        for (; covered_ < list.m_Size; ++covered_) {
            CStoreData* entry = list.m_Data[covered_];
            // emplace keeps an existing key: the earlier entry stays first.
            first_.emplace(Key(entry->hive, entry->path, entry->name), covered_);
        }
        auto found = first_.find(Key(root, path, name));
        if (found == first_.end())
            return 0;
        CStoreData* entry = list.m_Data[found->second];
        if (Matches(entry, root, path, name))
            return entry;
        // The list was changed behind the index's back: rebuild it.
        Clear();
        return Find(root, path, name);
    }

    void Clear()
    {
        first_.clear();
        covered_ = 0;
    }

    static bool Matches(CStoreData const* entry, unsigned long root, char const* path,
                        char const* name)
    {
        return entry->hive == (unsigned int)root && SameText(entry->path, path) &&
               SameText(entry->name, name);
    }

private:
    // Root, path and name folded as SameText compares them; a path holds no
    // zero byte, so the zero between path and name keeps keys apart.
    static std::string Key(unsigned long root, char const* path, char const* name)
    {
        std::string key = std::to_string((unsigned int)root) + ":";
        key += LowerAscii(path ? path : "");
        key += '\0';
        key += LowerAscii(name ? name : "");
        return key;
    }

    std::unordered_map<std::string, int> first_;
    int covered_ = 0;
};

PendingIndex& ThePendingIndex()
{
    static PendingIndex* index = new PendingIndex;  // never destroyed: usable at exit
    return *index;
}

} // namespace

bool SameText(char const* a, char const* b) { return stricmp(a, b) == 0; }

void NotifyPageModified(int modified)
{
    NoteSettingsChange();
    if (CStore::thePageModifiedCallback)
        CStore::thePageModifiedCallback(modified);
}

char const* SubKeyOf(char const* path)
{
    size_t prefixLength = strlen(kVideoPrefix);
    if (strlen(path) < prefixLength ||
        !SameText(std::string(path, prefixLength).c_str(), kVideoPrefix))
        return 0;
    return path[prefixLength] ? path + prefixLength + 1 : path + prefixLength;
}

// ---- CStoreData -----------------------------------------------------------

CStoreData::CStoreData()
    : dwValue(0), binData(0), binLen(0), valueType(0), hive(0), deleted(false)
{
}

CStoreData::~CStoreData()
{
    delete[] binData;
}

int CStoreData::SaveToFile(FILE* file)
{
    bool ok = WriteWord(file, dwValue) && WriteWord(file, valueType) && WriteWord(file, hive) &&
              WriteText(file, path) && WriteText(file, name) && WriteText(file, sValue);
    return ok && !ferror(file) ? 1 : 0;
}

int CStoreData::LoadFromFile(FILE* file)
{
    char* buffer = new char[kDumpTextBuffer];
    bool ok = ReadWord(file, dwValue) && ReadWord(file, valueType) && ReadWord(file, hive) &&
              ReadText(file, buffer, path) && ReadText(file, buffer, name) &&
              ReadText(file, buffer, sValue);
    delete[] buffer;
    return ok && !ferror(file) ? 1 : 0;
}

// ---- Paths ----------------------------------------------------------------

String CStore::GetGlobalParmPath() { return String("vexo"); }

String CStore::GetGeneralParmPath() { return String("vexo\\parameters"); }

String CStore::GetDeviceParmPath(unsigned char unit)
{
    String path = GetGeneralParmPath();
    if (unit == 0)
        return path;
    return path + String("\\") + String::IToString(unit);
}

String CStore::GetControllerPath() { return GetGeneralParmPath() + String("\\controller"); }

String CStore::GetDriverParmPath() { return String("System\\CurrentControlSet\\Services\\HXVEXO"); }

String CStore::GetControllerTablePath(int controller)
{
    String digits = String("000") + String::IToString(controller);
    return GetControllerPath() + String("\\TS") + digits.Right(3);
}

// ---- Reads ----------------------------------------------------------------

CStoreData* CStore::Find(unsigned long root, char const* path, char const* name)
{
    return ThePendingIndex().Find(root, path, name);
}

bool CStore::GetWhole(unsigned long root, char const* path, char const* name,
                      char const* defaultValue, String& value)
{
    if (CStoreData* entry = Find(root, path, name)) {
        value = entry->sValue;
        return true;
    }
    if (!theReadRegistry) {
        value = defaultValue;
        return true;
    }
    // The file's lines hold up to 65,534 characters; a String holds fewer.
    std::string stored = Settings::GetSettingSZ(SettingsKey(path, name), defaultValue, false);
    if (stored.size() > (size_t)String::MaxLength)
        return false;
    value = stored.c_str();
    return true;
}

String CStore::Get(unsigned long root, char const* path, char const* name,
                   char const* defaultValue, int)
{
    String value;
    if (!GetWhole(root, path, name, defaultValue, value))
        return String(defaultValue);
    return value;
}

unsigned int CStore::Get(unsigned long root, char const* path, char const* name,
                         unsigned int defaultValue, int)
{
    if (CStoreData* entry = Find(root, path, name))
        return entry->dwValue;
    if (!theReadRegistry)
        return defaultValue;
    return (unsigned int)Settings::GetSettingDWORD(SettingsKey(path, name), defaultValue, false);
}

// ---- Writes ---------------------------------------------------------------

bool CStore::Accepts(char const* path, char const* name, char const* value)
{
    return value && strlen(value) < HxRegValueSize && ChangeAccepted(path, name, value);
}

bool CStore::Set(unsigned long root, char const* path, char const* name, char const* value)
{
    if (!Accepts(path, name, value))
        return false;
    RedirectDoubleClick(root, path, name);

    bool changed;
    CStoreData* entry = Find(root, path, name);
    if (entry) {
        changed = strcmp(entry->sValue, value) != 0 || theRetain;
    } else {
        String current = Get(root, path, name, kAbsentString, 1);
        if (strcmp(current, value) == 0 && !theRetain)
            return true;
        entry = AppendEntry();
        changed = true;
    }
    FillKey(entry, root, path, name, HxValueString);
    entry->sValue = value;
    if (changed)
        NotifyPageModified(1);
    return true;
}

bool CStore::Set(unsigned long root, char const* path, char const* name, unsigned int value)
{
    if (!ChangeAccepted(path, name, SettingsDwordText(value)))
        return false;

    bool changed;
    CStoreData* entry = Find(root, path, name);
    if (entry) {
        changed = entry->dwValue != value || theRetain;
    } else {
        unsigned int current = Get(root, path, name, kAbsentDWORD, 1);
        if (current == value && !theRetain)
            return true;
        entry = AppendEntry();
        changed = true;
    }
    FillKey(entry, root, path, name, HxValueDWORD);
    entry->dwValue = value;
    if (changed)
        NotifyPageModified(1);
    return true;
}

bool CStore::Set(unsigned long root, char const* path, char const* name, unsigned char* data,
                 int length)
{
    if (length < 0 || length > HxRegValueSize || (!data && length > 0))
        return false;
    // Written into the settings as the text of its bytes, up to a zero.
    const char* text = reinterpret_cast<const char*>(data);
    if (!ChangeAccepted(path, name, std::string(text ? text : "", text ? strnlen(text, length) : 0)))
        return false;

    bool changed = true;
    CStoreData* entry = Find(root, path, name);
    if (entry)
        changed = !(entry->binLen == (unsigned int)length &&
                    (length == 0 || memcmp(entry->binData, data, length) == 0));
    else
        entry = AppendEntry();

    unsigned char* copy = new unsigned char[length > 0 ? length : 1];
    if (length > 0)
        memcpy(copy, data, length);
    delete[] entry->binData;
    entry->binData = copy;
    entry->binLen = (unsigned int)length;
    FillKey(entry, root, path, name, HxValueBinary);
    if (changed)
        NotifyPageModified(1);
    return true;
}

void CStore::DeleteRegistryValueCached(unsigned long root, char const* path, char const* name)
{
    CStoreData* entry = AppendEntry();
    entry->deleted = true;
    entry->hive = (unsigned int)root;
    entry->path = path ? path : "";
    entry->name = name ? name : "";
    NotifyPageModified(1);
}

void CStore::RegDeleteBranchCached(unsigned long root, char const* path)
{
    DeleteRegistryValueCached(root, path, "");
}

void CStore::ClearAndDestroy()
{
    for (int i = 0; i < CStoreData::theData.m_Size; ++i)
        delete CStoreData::theData.m_Data[i];
    CStoreData::theData.SetSize(0, -1);
    ThePendingIndex().Clear();
    NotifyPageModified(0);
}

bool CStore::NotifyChanges(CStoreData& entry) { return SameText(entry.name, "DoubleClickSpeed"); }

// ---- Edition --------------------------------------------------------------

int CStore::IsOrvo()
{
    if (orvoTested)
        return isOrvo;
    static char const* const editions[] = {"Orvo",    "OrvoKAL", "OrvoKAL2", "Orvo2",
                                           "ORVOQRS", "OrvoNB",  "OrvoTW"};
    String customisation = GetCustomisation();
    int answer = 0;
    for (char const* edition : editions)
        if (SameText(customisation, edition)) {
            answer = 1;
            break;
        }
    isOrvo = answer;
    orvoTested = 1;
    return answer;
}

String CStore::GetCustomisation()
{
    String path = GetGeneralParmPath();
    return Get(HxMachineRoot, path, "Customisation", "", 1);
}

// ---- Dump file ------------------------------------------------------------

int CStore::SaveToFile(String const& fileName)
{
    FILE* file = fopen(fileName, "wb");
    if (!file)
        return 0;
    int ok = WriteWord(file, (unsigned int)CStoreData::theData.m_Size) ? 1 : 0;
    for (int i = 0; ok && i < CStoreData::theData.m_Size; ++i)
        ok = CStoreData::theData.m_Data[i]->SaveToFile(file);
    if (fclose(file) != 0)
        ok = 0;
    return ok;
}

int CStore::LoadFromFile(String const& fileName)
{
    FILE* file = fopen(fileName, "rb");
    if (!file)
        return 0;
    unsigned int count = 0;
    int ok = ReadWord(file, count) ? 1 : 0;
    for (unsigned int i = 0; ok && i < count; ++i) {
        CStoreData entry;
        ok = entry.LoadFromFile(file);
        if (!ok)
            break;
        if (entry.valueType == HxValueString)
            Set(entry.hive, entry.path, entry.name, (char const*)entry.sValue);
        else
            Set(entry.hive, entry.path, entry.name, entry.dwValue);
    }
    fclose(file);
    return ok;
}

// ---- Text helpers ---------------------------------------------------------

namespace {

// Replaces every pair (first, second-ignoring-case) by (to1, to2) in place.
String ReplacePairs(String const& s, char first, char second, char to1, char to2)
{
    String shared(s);
    for (int p = 0; p + 1 < shared.GetLength(); ++p) {
        if (shared[p] == first && tolower((unsigned char)shared[p + 1]) == second) {
            shared[p] = to1;
            shared[p + 1] = to2;
        }
    }
    return shared;
}

} // namespace

String CStore::TranslateMLStringBinary(String const& s)
{
    return ReplacePairs(s, '\\', 'n', 13, 10);
}

String CStore::TranslateMLStringText(String const& s)
{
    return ReplacePairs(s, 13, 10, '\\', 'n');
}

void CStore::SetDefaultDWORD(int controller, String const& name, String const& target)
{
    String table = GetControllerTablePath(controller);
    unsigned int value = Get(HxMachineRoot, table, name, 0u, 1);
    Set(HxMachineRoot, target, name, value);
}

int CStore::CanUpdateRegistry()
{
    if (WriteRegistry(HxMachineRoot, String("System\\CurrentControlSet\\Services\\"),
                      String("__bogus__"), 1u, 1))
        DeleteRegistryValue(HxMachineRoot, "System\\CurrentControlSet\\Services", "__bogus__");
    return 1;
}

void CStore::SetPropertyPageModifiedCallback(void (*callback)(int))
{
    thePageModifiedCallback = callback;
}

void CStore::SetModified() { NotifyPageModified(1); }

// ---- Fixed answers of this platform ---------------------------------------

bool CStore::IsNTRunning() { return false; }
bool CStore::IsNT4Running() { return false; }
bool CStore::IsW2KRunning() { return false; }
bool CStore::IsXPRunning() { return false; }
bool CStore::IsWDMRunning() { return false; }
bool CStore::IsW98Running() { return false; }
bool CStore::IsW95Running() { return false; }
bool CStore::ApiValue(String const&, String&) { return false; }
bool CStore::GetRawBinary(unsigned long, char const*, char const*, void*, int) { return false; }
void CStore::DeleteRegistryValue(unsigned long, char const*, char const*) {}
void CStore::RegDeleteBranch(unsigned long, char const*) {}
bool CStore::WriteRegistry(unsigned long, String const&, String const&, unsigned int, int)
{
    return true;
}
void CStore::WriteRegistry(unsigned long, String const&, String const&, char const*, int) {}
void CStore::RegistryError() {}
