// The HxApi file entry points: morph and help files found by a fixed list of
// candidate folders, with the "Language" setting standing for "[LANG]" and
// "EN" as the fall-back, and the small text functions beside them (token
// replacement, a tokeniser that calls back, 8.3-style names). Nothing here
// talks to the daemon.
#include "Hxapi.h"
#include "Hxapi_files.h"
#include "Hxapi_internal.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

// ==== Text functions ========================================================

bool ReplaceToken(String& text, const String& token, const String& replacement)
{
    if (strstr(text, token) == nullptr)
        return false;
    text = SpliceAtToken(text, token, replacement);
    return true;
}

namespace {

// One pass: every occurrence in the text as it stands is replaced, none that
// the replacements make.
void ReplaceEveryOccurrenceOnce(String& text, const std::string& find, const std::string& put)
{
    const std::string whole(text);
    std::string result;
    size_t from = 0;
    for (size_t at = whole.find(find); at != std::string::npos; at = whole.find(find, from)) {
        result.append(whole, from, at - from);
        result += put;
        from = at + find.size();
    }
    if (from == 0)
        return;
    result.append(whole, from, std::string::npos);
    text = result.c_str();
}

} // namespace

// Replaces the first occurrence again and again until none is left, as
// many calls of ReplaceToken would. Two cases would never end that way and
// get one pass over the text instead: an empty token (found everywhere; the
// text stays as it is) and a replacement that holds the token. Every other
// case ends: a replacement shorter than the token shortens the text each
// time, one of the same length moves the text up (or down) in byte order
// each time, and a longer one stops before the text outgrows a String.
void ReplaceTokens(String& text, const String& token, const String& replacement)
{
    const std::string find(token);
    const std::string put(replacement);
    if (find.empty())
        return;
    if (put.find(find) != std::string::npos) {
        ReplaceEveryOccurrenceOnce(text, find, put);
        return;
    }
    std::string whole(text);
    bool replaced = false;
    for (size_t at = whole.find(find); at != std::string::npos;) {
        if (whole.size() - find.size() + put.size() > (size_t)String::MaxLength)
            break;
        whole.replace(at, find.size(), put);
        replaced = true;
        // The text before `at` held no occurrence, so the next one cannot
        // start more than a token's length less one before it.
        at = whole.find(find, at < find.size() - 1 ? 0 : at - (find.size() - 1));
    }
    if (replaced)
        text = whole.c_str();
}

namespace {

bool EndsWith(const String& text, const char* tail)
{
    const int length = text.GetLength();
    const int tailLength = (int)strlen(tail);
    return length >= tailLength && strcmp((const char*)text + (length - tailLength), tail) == 0;
}

// The first part of an 8.3 name: dialog resources keep their first and last
// four characters, long names their first five and last three.
String ShortBaseName(const String& part)
{
    const int length = part.GetLength();
    if (length > 3 && strncmp(part, "DLG", 3) == 0)
        return part.Left(4) + part.Right(4);
    if (length <= 8)
        return part;
    return part.Left(5) + part.Right(3);
}

} // namespace

void ShortenFileName(String& name)
{
    name.ToUpper();
    if (EndsWith(name, ".QM"))
        return;
    const char first = ((const char*)name)[0];
    String result = first >= '0' && first <= '9' ? "@" : "";
    HxCArray<String, String> parts;
    HxSplitString(parts, name, ".");
    if (parts.m_Size > 0)
        result += ShortBaseName(parts.m_Data[0]);
    if (parts.m_Size > 1)
        result += String(".") + parts.m_Data[1].Left(3);
    name = result;
}

extern "C" void HxApiEnumStringTokens(HxStringTokenCallback callback, uint32_t context,
                                      const char* text, const char* separator)
{
    ApiEntry entry("HxApiEnumStringTokens called\n");
    if (entry.Refused() || !callback || !text || !separator)
        return;
    HxCArray<String, String> tokens;
    HxSplitString(tokens, text, separator);
    for (int i = 0; i < tokens.m_Size; ++i)
        callback(context, tokens.m_Data[i]);
}

// ==== Morph and help files ==================================================

namespace {

const char kTestMorphFolder[] = "c:/TestMorph/";
const char kTempSubfolder[] = "HXTEMP/";
const char kFallbackLanguage[] = "EN";
const char kLanguageToken[] = "[LANG]";
enum { kLanguageSize = 16, kCustomisationSize = 64, kVexoFolderSize = 256, kTempPathSize = 256 };

std::string gTempFolderForTest;
bool gTempFolderOverridden = false;
void (*gMorphFolderCheckedHook)() = nullptr;

// A general-level text setting read into a zeroed buffer of its fixed size,
// so that a value too long for it reads as "".
String ReadGeneralText(const char* name, int size)
{
    char buffer[kVexoFolderSize];
    memset(buffer, 0, sizeof buffer);
    HxApiGetSettingSZ(0, name, buffer, size);
    return String(buffer);
}

// A regular file below the open folder `folder` (AT_FDCWD: the current
// folder) that can be opened for reading. Opened without blocking: a named
// pipe in a candidate's place would otherwise wait for a writer.
bool FileExistsAt(int folder, const char* name)
{
    const int fd = openat(folder, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status;
    const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    close(fd);
    return regular;
}

bool FileExists(const String& name) { return FileExistsAt(AT_FDCWD, name); }

String TemporaryFolder()
{
    std::string folder;
    if (gTempFolderOverridden) {
        folder = gTempFolderForTest;
    } else {
        char buffer[kTempPathSize + 1];
        memset(buffer, 0, sizeof buffer);
        GetTempPathA(kTempPathSize, buffer);
        folder = buffer;
    }
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder.c_str();
}

// The name with its first "[LANG]" standing for a language.
String WithLanguage(const String& name, const String& language)
{
    String result = (const char*)name;
    ReplaceToken(result, kLanguageToken, language);
    return result;
}

// The test folder lies below the current folder ("c:" is a relative name)
// and the temporary folder is shared by every user: files there are taken
// only from folders nobody else could have planted them in. A sticky folder
// will not do: the lookup takes the first name it finds, and another user
// could make that file there before ours exists.
//
// Whoever may write to the current folder may swap "c:" for a link at any
// moment, so such a current folder makes the test folder untrusted. Below
// a trusted one, "c:" and then "TestMorph" are opened one from the other
// without following a link and checked as opened: the candidates are then
// opened in the very folder that was checked. The descriptor, or -1.
int OpenTestMorphFolder()
{
    if (!IsPrivateFolder("."))
        return -1;
    if (gMorphFolderCheckedHook)
        gMorphFolderCheckedHook();
    const int drive = OpenPrivateFolderAt(AT_FDCWD, "c:");
    if (drive < 0)
        return -1;
    const int folder = OpenPrivateFolderAt(drive, "TestMorph");
    close(drive);
    return folder;
}

// A candidate in the open test folder; "c:/TestMorph/" and the name as
// the result. The name is taken relative to the folder, as the joined path
// would be.
bool TestMorphFileExists(int folder, const String& name, String* found)
{
    const char* relative = name;
    while (*relative == '/')
        ++relative;
    if (!FileExistsAt(folder, relative))
        return false;
    *found = String(kTestMorphFolder) + name;
    return true;
}

bool TempMorphFolderTrusted(const String& temporary)
{
    return IsPrivateFolder(temporary + "HXTEMP");
}

// The candidates in order; the first that exists wins.
bool FindMorphFile(const String& name, String* found)
{
    const String language = ReadGeneralText("Language", kLanguageSize);
    auto tryPath = [found](const String& path) {
        if (!FileExists(path))
            return false;
        *found = path;
        return true;
    };
    if (tryPath(name))
        return true;
    const int testFolder = OpenTestMorphFolder();
    if (testFolder >= 0) {
        const bool inTestFolder =
            TestMorphFileExists(testFolder, WithLanguage(name, language), found)
            || TestMorphFileExists(testFolder, WithLanguage(name, kFallbackLanguage), found);
        close(testFolder);
        if (inTestFolder)
            return true;
    }
    const String temporary = TemporaryFolder();
    if (TempMorphFolderTrusted(temporary)) {
        const String folder = temporary + kTempSubfolder;
        if (tryPath(folder + WithLanguage(name, language))
            || tryPath(folder + WithLanguage(name, kFallbackLanguage)))
            return true;
    }
    const String vexo = ReadGeneralText("VEXO Folder", kVexoFolderSize) + "/";
    return tryPath(vexo + WithLanguage(name, language))
           || tryPath(vexo + WithLanguage(name, kFallbackLanguage));
}

} // namespace

void SetMorphTempFolderForTest(const char* folder)
{
    gTempFolderOverridden = folder != nullptr;
    gTempFolderForTest = folder ? folder : "";
}

void SetMorphFolderCheckedHookForTest(void (*hook)()) { gMorphFolderCheckedHook = hook; }

// Takes no lock of its own: each settings read locks alone. Inside a data
// callback those reads are refused, and a lookup without its settings would
// answer for the wrong language, so it finds nothing there.
String LocateMorphFile(const String& name)
{
    if (ApiCallRefused())
        return "";
    String found;
    if (FindMorphFile(name, &found)) {
        if (gTraceLevel > 0) {
            TraceText("LocateMorphFile returns ");
            TraceText(found);
            TraceText("\n");
        }
        return found;
    }
    if (gTraceLevel > 0) {
        TraceText("LocateMorphFile fails to locate ");
        TraceText(name);
        TraceText("\n");
    }
    return "";
}

extern "C" bool HxApiLocateMorphFile(const char* name, char* buffer, unsigned int length)
{
    if (ApiCallRefused() || !name || !buffer)
        return false;
    const String path = LocateMorphFile(name);
    const size_t size = (size_t)path.GetLength() + 1;
    if (length < size)
        return false;
    memcpy(buffer, (const char*)path, size);
    return !path.IsEmpty();
}

namespace {

bool TestHelpFileName(const String& base, const String& language, const String& extension,
                      String& out)
{
    out = base + "-" + language + "." + extension;
    out = LocateMorphFile(out);
    return !out.IsEmpty();
}

// The help names in order of preference: the customised name before the
// general one, the language before "EN", ".chm" before ".hlp".
String FindHelpFile()
{
    const String customisation = ReadGeneralText("Customisation", kCustomisationSize);
    const String language = ReadGeneralText("Language", kLanguageSize);
    const String bases[] = {customisation, "General"};
    const String languages[] = {language, kFallbackLanguage};
    const char* const extensions[] = {"chm", "hlp"};
    String found;
    for (const String& base : bases)
        for (const String& lang : languages)
            for (const char* extension : extensions)
                if (TestHelpFileName(base, lang, extension, found))
                    return found;
    return "";
}

} // namespace

extern "C" void HxApiGetHelpFileName(char* buffer, int length)
{
    ApiEntry entry("HxApiGetHelpFileName called\n");
    if (entry.Refused() || !buffer || length <= 0)
        return;
    const String path = FindHelpFile();
    // A bounded copy that fills the buffer with zeros; a path that leaves
    // no room for its terminator is given as "" rather than cut.
    memset(buffer, 0, (size_t)length);
    if (path.GetLength() < length)
        memcpy(buffer, (const char*)path, (size_t)path.GetLength());
}
