// settings.h - the settings file "hxvexo.ini": its format, the in-memory
// settings map and the locks that guard both.
//
// The file is five header lines, the sections, the end marker "<eof>" and a
// checksum line "\ncrc=XXXXXXXX" (CRC-32 of everything up to the marker, no
// final line end). The writer, the validity test and the line parser all
// work on byte buffers so that tests and the store share one code path.
#ifndef VEXOIP_SETTINGS_H
#define VEXOIP_SETTINGS_H

#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <map>
#include <set>
#include <string>

#include <ace/Recursive_Thread_Mutex.h>

// The text type of the file code and that of the map are the same here.
typedef std::string TString;

// Keys are lower-case "section\name"; ordered by byte comparison (bytes as
// unsigned values, which is what std::string's ordering does).
typedef std::map<std::string, std::string> SettingsMap;

// Shared state of the settings code. Built on first use, never destroyed,
// so that no static destructor can pull the locks away from another thread.
class myglobs {
public:
    static myglobs* instance();

    std::string settingsPath;              // empty until set or located
    ACE_Recursive_Thread_Mutex mapLock;    // guards `settings`
    ACE_Recursive_Thread_Mutex fileLock;   // guards reading, testing, writing the file

private:
    myglobs() {}
};

// The in-memory settings. Callers hold myglobs::instance()->mapLock.
extern SettingsMap settings;

// Writes the whole map `settings` to `path` (created or truncated). The
// caller holds the map lock. Nothing is reported.
void WriteSettingsToFile(const std::string& path);

// True when the file at `path` is a valid settings file.
bool TestFile(const std::string& path);

// Size in bytes, or -1 when the file cannot be opened.
long OurGetFileSize(const std::string& path);

// Writes each text in the set's order, each followed by a line feed.
void WriteSortedLinesToFile(FILE* file, const std::set<std::string>& lines);

// Identity copies between the file code's text type and the map's.
std::string TStringToString(const TString& text);
TString StringToTString(const std::string& text);

// ---- Buffer-level codecs (used by the store and by tests) ----------------

// The settings folder of the standard installation; the parser substitutes
// it for the installer's placeholder value of "vexo folder".
extern const char* const kStandardSettingsFolder;

// The complete file image for `map`: header, sections, "<eof>", checksum.
std::string FormatSettingsFile(const SettingsMap& map);

// What the validity test found in a file image.
struct SettingsImageCheck {
    bool valid;
    // The format's own reading took it: the first "<eof>" and the first
    // "crc=" of the file. Only such a file is one every peer accepts.
    bool firstOccurrence;
    // The bytes the checksum covered: from the start through the "<eof>"
    // that the reading used. Nothing after them is a setting.
    size_t covered;
};

// Validity of a file image. Smaller than 2048 bytes, no end marker before
// the first zero byte, no checksum digits or a wrong checksum: invalid.
// Either the first "<eof>" and first "crc=", or the writer's own form (the
// last "<eof>" directly followed by "\ncrc="), must carry the right checksum.
SettingsImageCheck CheckSettingsBuffer(const char* data, size_t length);
bool TestSettingsBuffer(const char* data, size_t length);

// Runs the line parser over a file image, adding its settings to `*map`.
// Returns whether the end marker line was seen.
bool ParseSettingsBuffer(const char* data, size_t length, SettingsMap* map);

// Runs the line parser over the bytes that `check` (of the same image)
// covered, the end marker's own text being their last line. False, and
// nothing added, when the image is invalid; otherwise whether the end
// marker line was seen.
bool ParseCoveredSettings(const char* data, const SettingsImageCheck& check, SettingsMap* map);

// The test a load applies to an image: valid, and its covered bytes hold
// the end marker line. Their settings are added to `*map`.
bool LoadSettingsImage(const char* data, size_t length, SettingsMap* map);

// The folder below which anyone may have made the settings file's folders:
// the temporary folder's "hxtemp/" (the store owns the temporary folder).
std::string TemporarySettingsTree();

// True when `path` does not lie in the temporary tree, or when every folder
// on its way down from the tree's own folder is trusted (IsTrustedFolder).
bool SettingsFoldersTrusted(const std::string& path);

// Opens a settings file for reading without ever blocking; -1 unless it is
// a regular file. In the temporary tree the folders must be trusted, a link
// is not followed and the opened file must be trusted (IsTrustedFile), at
// every open, so a file moved into place after it was located is refused.
// `status` gets the opened file's status.
int OpenSettingsFile(const std::string& path, struct stat* status);

// Reads a whole file through one descriptor (OpenSettingsFile); `modified`, when given, gets
// the modification time of the file that was read. False when it cannot be
// opened or read.
bool ReadWholeFile(const std::string& path, std::string* bytes, time_t* modified = nullptr);
// The same read; `status` gets the status of the file that was read.
bool ReadWholeFileWithStatus(const std::string& path, std::string* bytes, struct stat* status);

// CRC-32 (zlib / ISO-HDLC) of a byte range.
unsigned long SettingsCrc32(const char* data, size_t length);

// ASCII-only lower-casing: the result does not depend on the locale.
std::string LowerAscii(const std::string& text);

// The one key check shared by the store and the public setters: refuses a
// key that contains a line feed or carriage return anywhere, or whose name
// (the text after its last backslash) is empty, contains "=" or begins
// with "[", because such a key could not be written back as one line.
bool SettingsKeyIsWritable(const std::string& key);

// The one check of a setting on its way into the settings file, shared by
// the setters, the settings store and every operation that writes a batch
// of settings: true when the key passes SettingsKeyIsWritable and neither
// the section line "[path]" nor the line "name=value", as the writer puts
// them into the file (section and name lower-case), holds "<eof>" or
// "crc=": not the path, not the name (nor "crc" at its end), not the value
// anywhere in it. Either text there would come before the real end marker
// and checksum line, where the validity test's first-occurrence reading,
// which the other programs sharing the file apply, finds it first and
// rejects the file. `value` is the text as a setter takes it.
bool SettingKeepsFileValid(const std::string& path, const std::string& name,
                           const std::string& value);

#endif // VEXOIP_SETTINGS_H
