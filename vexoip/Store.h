// Pending-change store: settings writes made through the API are recorded
// here and reach the driver daemon only when a client applies them. Reads
// through CStore::Get see the pending changes before the settings file, so a
// client reads back what it has just written.
//
// Also here: the settings paths every accessor uses, and _HxVEXOReg, the
// settings-change record that goes to the daemon.
//
// The store takes no lock of its own; its callers serialise on the API lock.
#ifndef VEXOIP_STORE_H
#define VEXOIP_STORE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>

#include "strings.h"
#include "Common.h"

// Roots of the settings tree. Every write made through the API uses the
// machine root; only the redirected double-click values use the user root.
const unsigned long HxMachineRoot = 0x80000002UL;
const unsigned long HxUserRoot = 0x80000001UL;

// Value types of a change (CStoreData::valueType and _HxVEXOReg::valueType).
enum { HxValueDWORD = 0, HxValueString = 1, HxValueBinary = 2 };

// Field sizes of _HxVEXOReg; a name, sub-key or value that does not fit is
// refused when the change is recorded.
enum {
    HxRegSubKeySize = 256,
    HxRegNameSize = 1024,
    HxRegValueSize = 4096
};

// One settings change as the daemon receives it: 5396 bytes, little-endian,
// every byte a sender does not name is zero (build it zeroed).
struct _HxVEXOReg {
    uint32_t unit;                  // device number, 0 when none
    uint32_t entryIndex;            // calibration-style, toolbar or macro number
    uint32_t valueType;             // HxValueDWORD, HxValueString, HxValueBinary
    uint32_t category;
    char subKey[HxRegSubKeySize];   // NUL-terminated, video category only
    char name[HxRegNameSize];       // NUL-terminated, case as recorded
    char value[HxRegValueSize];     // text with NUL, or the binary bytes
    uint32_t dwValue;               // DWORD value, or binary byte count
};

static_assert(sizeof(_HxVEXOReg) == 5396, "_HxVEXOReg is 5396 bytes on the wire");
static_assert(offsetof(_HxVEXOReg, unit) == 0, "unit at 0");
static_assert(offsetof(_HxVEXOReg, entryIndex) == 4, "entryIndex at 4");
static_assert(offsetof(_HxVEXOReg, valueType) == 8, "valueType at 8");
static_assert(offsetof(_HxVEXOReg, category) == 12, "category at 12");
static_assert(offsetof(_HxVEXOReg, subKey) == 16, "subKey at 16");
static_assert(offsetof(_HxVEXOReg, name) == 272, "name at 272");
static_assert(offsetof(_HxVEXOReg, value) == 1296, "value at 1296");
static_assert(offsetof(_HxVEXOReg, dwValue) == 5392, "dwValue at 5392");

// One pending change.
class CStoreData {
public:
    CStoreData();
    ~CStoreData();

    // Writes / reads one entry of the dump file; 1 on success, 0 on failure.
    // The loader fills this entry only; the caller records it.
    int SaveToFile(FILE* file);
    int LoadFromFile(FILE* file);

    String path;            // as the caller passed it (the apply lower-cases it)
    String name;            // empty for a branch deletion
    String sValue;
    unsigned int dwValue;
    unsigned char* binData; // owned by the entry
    unsigned int binLen;
    unsigned int valueType; // HxValueDWORD, HxValueString, HxValueBinary
    unsigned int hive;      // the root
    bool deleted;

    // The pending changes in the order they were first recorded.
    static HxCArray<CStoreData*, CStoreData*&> theData;

private:
    CStoreData(const CStoreData&);
    CStoreData& operator=(const CStoreData&);
};

class CStore {
public:
    // Settings paths, each a new String.
    static String GetGlobalParmPath();                  // vexo
    static String GetGeneralParmPath();                 // vexo\parameters
    static String GetDeviceParmPath(unsigned char unit); // vexo\parameters\<unit>, general for 0
    static String GetControllerPath();                  // vexo\parameters\controller
    static String GetDriverParmPath();
    // The controller table of a controller number: controller path, "\TS" and
    // the last three digits of the number padded with zeros (7 -> TS007).
    static String GetControllerTablePath(int controller);

    // Reads: a pending change first, then the settings file, then the
    // default. The trailing int has no effect; callers pass 1. (Pass DWORD
    // defaults as unsigned, e.g. 0u: a bare 0 is ambiguous.) A stored text
    // longer than a String can carry reads as the default, never cut short.
    static String Get(unsigned long root, char const* path, char const* name,
                      char const* defaultValue, int);
    // The same read, false (value unchanged) when the stored text is longer
    // than a String can carry: for reads that must fail rather than answer
    // with the default.
    static bool GetWhole(unsigned long root, char const* path, char const* name,
                         char const* defaultValue, String& value);
    static unsigned int Get(unsigned long root, char const* path, char const* name,
                            unsigned int defaultValue, int);

    // Writes record a pending change, skipping a value equal to the current
    // one. They return false when the key or value is refused (a key that
    // could add lines to the settings file, or a name, sub-key or value that
    // does not fit its _HxVEXOReg field); nothing is recorded then.
    static bool Set(unsigned long root, char const* path, char const* name, char const* value);
    // The string Set's check alone: true when it would record the value.
    static bool Accepts(char const* path, char const* name, char const* value);
    static bool Set(unsigned long root, char const* path, char const* name, unsigned int value);
    static bool Set(unsigned long root, char const* path, char const* name,
                    unsigned char* data, int length);

    // Deletions are recorded but never applied.
    static void DeleteRegistryValueCached(unsigned long root, char const* path, char const* name);
    static void RegDeleteBranchCached(unsigned long root, char const* path);

    // Sends the pending changes to the daemon (or into the in-memory
    // settings while the link is down) and clears the list.
    static int ApplyChanges();

    static void ClearAndDestroy();
    // True for entries that are never applied (the double-click speed).
    static bool NotifyChanges(CStoreData& entry);

    static int IsOrvo();
    static String GetCustomisation();

    // Binary dump of the pending list.
    static int SaveToFile(String const& fileName);
    static int LoadFromFile(String const& fileName);

    // Backslash-n pairs to CR LF and back, in place in the shared buffer.
    static String TranslateMLStringBinary(String const& s);
    static String TranslateMLStringText(String const& s);
    static void SetDefaultDWORD(int controller, String const& name, String const& target);
    static int CanUpdateRegistry();

    static void SetPropertyPageModifiedCallback(void (*callback)(int));
    static void SetModified();

    // What the operating-system layer answers on this platform.
    static bool IsNTRunning();
    static bool IsNT4Running();
    static bool IsW2KRunning();
    static bool IsXPRunning();
    static bool IsWDMRunning();
    static bool IsW98Running();
    static bool IsW95Running();
    static bool ApiValue(String const& name, String& value);
    static bool GetRawBinary(unsigned long root, char const* path, char const* name,
                             void* buffer, int length);
    static void DeleteRegistryValue(unsigned long root, char const* path, char const* name);
    static void RegDeleteBranch(unsigned long root, char const* path);
    static bool WriteRegistry(unsigned long root, String const& path, String const& name,
                              unsigned int value, int);
    static void WriteRegistry(unsigned long root, String const& path, String const& name,
                              char const* value, int);
    static void RegistryError();

    // Exported for programs that link the library; nothing here changes them.
    static int theReadRegistry;         // 1: values not pending come from the file
    static unsigned char theRetain;     // non-zero: record even equal values
    static void (*theProgressCallback)(int percent, int index, int count);
    static void (*thePageModifiedCallback)(int modified);

private:
    static CStoreData* Find(unsigned long root, char const* path, char const* name);
};

// Small helpers the store and its apply share.
bool SameText(char const* a, char const* b);          // equal without regard to case
void NotifyPageModified(int modified);                // thePageModifiedCallback, when set
// The sub-key a path gives in a settings-change record, or null when the
// path has none.
char const* SubKeyOf(char const* path);

// The IsOrvo cache, set once per process (tests may reset it). Read without
// a lock once set: orvoTested is set after isOrvo.
extern std::atomic<int> isOrvo;
extern std::atomic<int> orvoTested;

// ---- Applying pending changes ----------------------------------------------

// Request code of the settings-change records an apply sends.
const uint32_t HxCodeSettingsChanges = 0x1B2404;

// What the category table makes of one change's path.
enum HxChangeRoute {
    HxChangeSend,     // category, unit, entryIndex and subKey are filled in
    HxChangeSkip,     // the mouse and desktop paths: never applied
    HxChangeRefused   // the sub-key does not fit its field: never cut short
};

// Fills category, unit, entryIndex and subKey of a zeroed record from a
// lower-cased settings path. Reads nothing but the path.
HxChangeRoute FindChangeCategory(char const* path, _HxVEXOReg& record);

#endif // VEXOIP_STORE_H
