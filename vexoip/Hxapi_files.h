// Library-internal view of the file family: the token replacers, the 8.3
// name shortener and the morph-file lookup behind HxApiLocateMorphFile and
// HxApiGetHelpFileName. Internal; the tests reach it, programs do not.
#ifndef VEXOIP_HXAPI_FILES_H
#define VEXOIP_HXAPI_FILES_H

#include "strings.h"

// Replaces the first occurrence of token (bytes compared exactly); false
// and text unchanged when there is none. An empty token is found at the
// start, so the replacement is put in front.
bool ReplaceToken(String& text, const String& token, const String& replacement);

// Replaces every occurrence in one pass from left to right, going on after
// each replacement, so a replacement is never searched again: a token
// inside its own replacement cannot loop. An empty token changes nothing.
void ReplaceTokens(String& text, const String& token, const String& replacement);

// Turns a file name into an upper-case 8.3-style name in place; names
// ending in ".QM" stay whole. The buffer is changed in place, so every
// handle sharing it sees the change.
void ShortenFileName(String& name);

// The first of the morph-file candidates that is a regular file, "[LANG]"
// standing for the "Language" setting, then for "EN": the name itself, the
// test folder "c:/TestMorph/", the temporary folder's "HXTEMP/", and the
// "VEXO Folder" setting. The test and temporary folders are tried only
// when each of their folders passes the platform's folder trust check (for
// the test folder the current folder too, and its folders are opened
// without following a link and checked as opened).
// "" when none is found, or when called inside a data callback.
String LocateMorphFile(const String& name);

// Test seam: the folder that stands for the temporary folder in the lookup
// (null: the one GetTempPathA reports). Tests never touch /tmp/HXTEMP.
void SetMorphTempFolderForTest(const char* folder);

// Test seam: called by the lookup once the current folder's trust check
// has passed and before the test folder is opened below it (null: nothing
// is called), so that a test can swap a folder there as another user could.
void SetMorphFolderCheckedHookForTest(void (*hook)());

#endif // VEXOIP_HXAPI_FILES_H
