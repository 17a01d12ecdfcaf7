// settings2.h - the settings store: the library's one view of the settings
// file. Keeps the map `settings` current (reloads when the file's
// modification time changes), finds the file, waits for a file that is
// missing or being rewritten, restores a damaged file in the driver process,
// and writes the map back only in a process that sets gAllowFlushHack.
//
// Lock order: the map lock (myglobs::instance()->mapLock) before the file
// lock; both are recursive.
#ifndef VEXOIP_SETTINGS2_H
#define VEXOIP_SETTINGS2_H

#include <string>
#include <utility>
#include <vector>

#include "settings.h"

// Process-wide switches, false at start. A host process sets the first three
// before it uses the library; the library itself only sets noreadhack.
extern bool gRunnningAsDriver; // the driver: restore an invalid file instead of waiting
extern bool gUnixInstalling;   // installer mode (the request engine reads it too)
extern bool gAllowFlushHack;   // Settings::Flush writes only while this is set
extern bool noreadhack;        // Settings::SetSettingSZ skips its reload while set

// Snapshot of the map taken by Settings::SaveNewSettings.
extern SettingsMap saveNewSettings;
// Modification time (whole seconds, "%d") of the file behind the map.
extern std::string lastReadTime;

// One value for the in-memory settings: its key ("section\name", any case)
// and its text as a setter takes it.
typedef std::pair<std::string, std::string> SettingWrite;
typedef std::vector<SettingWrite> SettingWrites;

class Settings {
public:
    // The path becomes folder + "/hxvexo.ini".
    static void SetSettingPath(const std::string& folder);
    // Chooses a path when none is set.
    static void LocateSettings();
    // TestFile on the current path.
    static bool Healthy();
    // Reloads the map when the file changed. May wait, and in a process that
    // never loaded a valid file, end the process (exit status 0).
    static void ReadSettings();
    // Driver mode: restore the settings file from the master copy or a backup.
    static void RecoverSettings();

    static unsigned long GetSettingDWORD(const std::string& key, unsigned long defaultValue,
                                         bool fromSnapshot);
    static std::string GetSettingSZ(const std::string& key, const std::string& defaultValue,
                                    bool fromSnapshot);
    // Stores the value in the map (its first line feed escaped as "\n").
    // False when no path is set or WriteAccepted refuses it.
    static bool SetSettingSZ(const std::string& key, const std::string& value);
    // Stores "0x%8.8X" through SetSettingSZ.
    static bool SetSettingDWORD(const std::string& key, unsigned long value);
    // The check every value passes on its way into the map: the key split at
    // its last backslash passes SettingKeepsFileValid with the value.
    static bool WriteAccepted(const std::string& key, const std::string& value);
    // The in-memory apply: brings the map up to date with the file once,
    // makes every write and, with gAllowFlushHack, flushes them, all under
    // one hold of the map lock with no reload in between. When the flush
    // finds that another program replaced the file since it was loaded, the
    // file is reloaded, the writes are made again and the flush tried again,
    // at most three times in all, a pause apart. True when every write is
    // in the map and, where this process writes the file, in the file; false
    // when any write is refused (none is made then) or the file was not
    // replaced.
    static bool WriteAndFlush(const SettingWrites& writes);

    // The next access reloads the file.
    static void SetDriverUpdateDone();
    // saveNewSettings becomes a copy of the map.
    static void SaveNewSettings();
    // Writes the map back to the file (only with gAllowFlushHack), replacing
    // it atomically: the folder always holds a valid settings file. It
    // replaces only the file the map came from (the same file, size and
    // modification time to the nanosecond), and never with an image the
    // format's own first-occurrence reading would reject. True when the file
    // was replaced.
    static bool Flush();
    // Merges the settings file of another installation's folder into the map
    // and flushes. The current file is loaded first when the map does not
    // hold it yet (never waiting); a folder without a valid file, or a
    // current file that cannot be loaded, changes nothing.
    static void Upgrade(const std::string& folder);
    // Hooks kept for the other programs that share the file; they do nothing.
    static void HousekeepSettingsBackups();
};

// Counts the changes to what a settings read may return: every load of the
// file into the map, every in-memory write and (NoteSettingsChange, from
// the pending-change store) every change of the pending list. Work waiting
// for some device's settings to change compares two counts. Lock-free.
unsigned SettingsChangeCount();
void NoteSettingsChange();

// A value as the accessors read it from the file's text: its first "\n"
// escape (backslash, n) becomes a line feed.
std::string UnescapeFirstLineFeed(std::string value);

// "0x%8.8X": a DWORD as the settings file holds it.
std::string SettingsDwordText(unsigned long value);

// The path becomes `path`, unchanged.
void ForceSettings(const std::string& path);
// Calls Settings::Flush.
void FlushSettings();
// Does nothing.
void CopyIniSection(const std::string& from, const std::string& to);

// ---- Test seams (test code only) ------------------------------------------

// Replace the fixed folders "/opt/hxvexolx/" and "/tmp/" (each must end in a
// slash); empty texts restore the fixed ones.
void SetSettingsFoldersForTest(const std::string& settingsFolder, const std::string& tempFolder);
// Replace the one-second pause of the validity wait and the load retry;
// nullptr restores it.
void SetSettingsPauseForTest(void (*pause)());
// Called by the file replacement after the temporary file is written and
// tested, just before it is renamed over the settings file.
void SetSettingsBeforeRenameHookForTest(void (*hook)());
// Called with the path of every file a flush has written and tested, just
// before the before-rename hook; nullptr removes it.
void SetSettingsFlushObserverForTest(void (*observer)(const std::string& writtenPath));
// Forget everything loaded: path, maps, stamp, first-load and loaded flags,
// the four switches.
void ResetSettingsStoreForTest();

#endif // VEXOIP_SETTINGS2_H
