// Platform layer: Windows-style names over POSIX, a named-pipe request
// transport and an in-memory registry tree with a REGEDIT4 export.
#ifndef VEXOIP_LINUX_H
#define VEXOIP_LINUX_H

#include "strings.h"

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// ---- critical sections (recursive POSIX mutexes) ----------------------------

typedef pthread_mutex_t CRITICAL_SECTION;

// Shared attribute object, re-made recursive by every initialisation. Only
// start-up and shut-down code initialises or deletes critical sections.
extern pthread_mutexattr_t mta;

int InitializeCriticalSection(pthread_mutex_t* mutex);
int DeleteCriticalSection(pthread_mutex_t* mutex);
int EnterCriticalSection(pthread_mutex_t* mutex);
// Non-zero when the calling thread now holds the section: it was free, or
// this thread held it already. Never waits.
int TryEnterCriticalSection(pthread_mutex_t* mutex);
int LeaveCriticalSection(pthread_mutex_t* mutex);

// One critical section (the API lock) can be tracked: Enter/Leave keep a
// per-thread count of how often the calling thread holds it, and a thread
// that leaves it for the last time calls the released hook, when one is set
// (it must not take the section; it runs after a full memory fence, so a
// flag set before a failed TryEnterCriticalSection is seen there).
void TrackCriticalSectionDepth(pthread_mutex_t* mutex);
int TrackedCriticalSectionDepth();
void SetTrackedSectionReleasedHook(void (*hook)());

// ---- strings (ASCII case folding whatever the locale) -----------------------

int stricmp(const char* a, const char* b);
char* strlwr(char* s);
char* strupr(char* s);
// Length of a 0-terminated string of 32-bit characters. A C++ overload on
// uint32_t, so it never collides with the C library's wchar_t wcslen.
size_t wcslen(const uint32_t* s);

// ---- files, folders, threads, time -----------------------------------------

// Copies the source file's bytes over the target (created 0644 when
// missing). The flag is ignored. Result 1 on success, 0 on any failure,
// a short write included. Copying a file onto itself leaves it unchanged.
int CopyFileA(const char* source, const char* target, int failIfExists);

// Trust in what lies in a folder others may write to (the temporary
// folder and what is made below it). The rule the settings folders share:
// a folder is trusted when lstat shows a real directory (not a link) owned
// by root or the current user that others cannot write to, unless it is
// sticky; trailing slashes are ignored, so a link to a directory is not
// taken for one. A file is trusted when fstat on its opened descriptor
// shows a regular file owned by root or the current user that others
// cannot write to; checking the descriptor, not the name, means the bytes
// read are the bytes checked.
bool IsTrustedFolder(const char* path);
bool IsTrustedFile(int fd);
// As IsTrustedFolder, but a folder others may write to is refused even when
// it is sticky: the sticky bit keeps others from replacing our files there,
// not from planting their own under the names a lookup tries first.
bool IsPrivateFolder(const char* path);
// Opens the folder `name` (one component, no slash) below the open folder
// `parent` (AT_FDCWD: the current folder) without following a link, and
// keeps it only when the opened folder itself passes IsPrivateFolder's
// test, so that what was checked is what is used. The descriptor, or -1;
// the caller closes it.
int OpenPrivateFolderAt(int parent, const char* name);

// Bounded copy of "/tmp" (no trailing slash) into the buffer: at most
// length bytes, the rest zero-filled, no terminator when length <= 4.
int GetTempPathA(unsigned long length, char* buffer);

// Starts a thread with default attributes; 0 when it cannot be started.
unsigned long HxApi_CreateThread(void* ignored1, unsigned long ignored2, void* (*start)(void*), void* arg);
int SetThreadPriority(int ignored);

extern bool theSetupMode;
void SetSetupMode();

// Sleeps that many microseconds; 0 when the whole time was slept.
int OurSleep(unsigned long microseconds);

// ---- named-pipe transport -----------------------------------------------------

enum { PipeSlots = 5 };

// Descriptor tables, -1 marking a free slot.
extern int inpipes[PipeSlots];
extern int outpipes[PipeSlots];

// Opens the first free pipe pair ("/tmp/vexopipe%d" to read, its "_B" twin to
// write); the slot number 0..4, or -1.
int CreateFile();
// One request and its reply on a slot. 1 when the whole request was written
// and the whole reply read within the time limit, else 0.
int DeviceIoControl(int handle, unsigned int code, const void* inBuffer, unsigned int inLength,
                    void* outBuffer, unsigned int outLength, unsigned int* bytesReturned);
int CloseHandle(int handle);

// Test-only seams: the folder that holds the pipes (default "/tmp") and the
// time limit of one request in milliseconds (default 5000).
void SetPipeFolderForTest(const char* folder);
void SetPipeTimeoutForTest(int milliseconds);

// ---- registry tree -------------------------------------------------------------

enum { RegNodeMagic = 123456 };

struct RegNode {
    uint32_t m_Magic;
    RegNode* m_Next;    // next sibling
    RegNode* m_Child;   // first child
    String m_Name;      // compared ignoring ASCII case
    bool m_IsValue;
    String m_Value;     // text of a string value
    uint32_t m_Number;  // number of a DWORD value
    uint32_t m_Type;    // 1 string, 4 DWORD, 0 key

    RegNode();
    ~RegNode();
    RegNode(const RegNode&) = delete;
    RegNode& operator=(const RegNode&) = delete;
};

// The root; key handle 0 stands for it. Nodes are never freed.
extern RegNode registry;

RegNode* GetChild(RegNode* node, const String& name, bool isValue);
RegNode* CreateChild(RegNode* node, const String& name);
int AlRegCreateKey(unsigned long key, const char* path, unsigned long* out, bool isValue);
int MacXRegistryKey(unsigned long* out, const char* path);
int AlRegSetValue(unsigned long key, const char* name, unsigned int type, unsigned long data);
// Writes the tree as REGEDIT4 text; the close status, or -1 when the file
// cannot be created.
int SaveRegistry(const char* path);
// The two steps of the export: a node (with its later siblings when asked)
// under its parent's path, and one value line under its key's header.
void WriteRegNode(FILE* file, const char* parentPath, RegNode* node, bool withSiblings);
void WriteRegValueToFile(FILE* file, RegNode* node, bool& headerWritten, const char* parentPath);

#endif // VEXOIP_LINUX_H
