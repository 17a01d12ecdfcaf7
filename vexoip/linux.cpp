// Platform layer: Windows-style names over POSIX, the named-pipe request
// transport and the in-memory registry tree.
#include "linux.h"
#include "linux_clock.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <unordered_set>

// ==== Critical sections ======================================================

pthread_mutexattr_t mta;

namespace {
// The one mutex whose hold depth is counted, matched by address in the enter, try-enter and leave
// wrappers; TrackCriticalSectionDepth sets it.
pthread_mutex_t* theTrackedSection = nullptr;
// Per thread, so each thread counts only its own nesting of the tracked recursive mutex, and only
// its own outermost leave runs the hook.
thread_local int theTrackedDepth = 0;
// Atomic because it may be set on one thread while LeaveCriticalSection loads it on another.
std::atomic<void (*)()> theTrackedReleasedHook{nullptr};
} // namespace

// Every section shares the single attribute object mta, initialised again on each call; the
// recursive type lets the owning thread enter again without deadlock, each enter needing its own
// leave.
int InitializeCriticalSection(pthread_mutex_t* mutex)
{
    pthread_mutexattr_init(&mta);
    pthread_mutexattr_settype(&mta, PTHREAD_MUTEX_RECURSIVE);
    return pthread_mutex_init(mutex, &mta);
}

int DeleteCriticalSection(pthread_mutex_t* mutex)
{
    pthread_mutex_destroy(mutex);
    return pthread_mutexattr_destroy(&mta);
}

// The depth rises only after a successful lock, so a failed lock never leaves the count raised.
int EnterCriticalSection(pthread_mutex_t* mutex)
{
    int status = pthread_mutex_lock(mutex);
    if (status == 0 && mutex == theTrackedSection)
        theTrackedDepth++;
    return status;
}

// Windows-style result: 1 when taken, 0 when busy or on any error, never an errno value.
int TryEnterCriticalSection(pthread_mutex_t* mutex)
{
    if (pthread_mutex_trylock(mutex) != 0)
        return 0;
    if (mutex == theTrackedSection)
        theTrackedDepth++;
    return 1;
}

int LeaveCriticalSection(pthread_mutex_t* mutex)
{
    int status = pthread_mutex_unlock(mutex);
    // The depth falls only after a successful unlock and only while above 0, so leaving a mutex
    // entered before tracking began cannot push it negative; enter, enter, leave gives depth 1 and
    // no hook, and a second leave gives 0 and runs it.
    if (status == 0 && mutex == theTrackedSection && theTrackedDepth > 0 && --theTrackedDepth == 0) {
        if (void (*hook)() = theTrackedReleasedHook.load(std::memory_order_relaxed)) {
            // Pairs with the waiter's flag store before its failed try: one
            // of the two sees the other.
            std::atomic_thread_fence(std::memory_order_seq_cst);
            // Runs after the unlock, so the hook executes without the section held.
            hook();
        }
    }
    return status;
}

// A plain pointer store, set before other threads enter the section.
void TrackCriticalSectionDepth(pthread_mutex_t* mutex) { theTrackedSection = mutex; }

// Reports the calling thread's depth only.
int TrackedCriticalSectionDepth() { return theTrackedDepth; }

void SetTrackedSectionReleasedHook(void (*hook)()) { theTrackedReleasedHook = hook; }

// ==== Strings =================================================================

static inline int FoldLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Folds only ASCII A to Z and treats a null pointer as an empty string; the result is the
// difference of the first unequal folded bytes, so "Abc" against "abd" gives 'c' minus 'd', that
// is -1.
int stricmp(const char* a, const char* b)
{
    const unsigned char* p = (const unsigned char*)(a ? a : "");
    const unsigned char* q = (const unsigned char*)(b ? b : "");
    for (;; p++, q++) {
        int x = FoldLower(*p);
        int y = FoldLower(*q);
        if (x != y || x == 0)
            return x - y;
    }
}

// Changes the string in place, ASCII letters only; a null pointer is returned as given.
char* strlwr(char* s)
{
    for (char* p = s; p && *p; p++)
        if (*p >= 'A' && *p <= 'Z')
            *p = (char)(*p + ('a' - 'A'));
    return s;
}

char* strupr(char* s)
{
    for (char* p = s; p && *p; p++)
        if (*p >= 'a' && *p <= 'z')
            *p = (char)(*p - ('a' - 'A'));
    return s;
}

// Counts 32-bit units up to the first zero one; a null pointer gives 0.
size_t wcslen(const uint32_t* s)
{
    size_t n = 0;
    while (s && s[n])
        n++;
    return n;
}

// ==== Files, folders, threads, time ===========================================

static bool WriteAllBlocking(int fd, const char* data, size_t length)
{
    // write may take only part of the data, so the loop continues from where it stopped; an
    // interrupt retries, and a zero or failed write ends the copy with false.
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= (size_t)n;
    }
    return true;
}

// Returns 1 when every byte reached the target and it closed cleanly, otherwise 0.
int CopyFileA(const char* source, const char* target, int failIfExists)
{
    // Neither open may wait: a named pipe in either place would block it
    // until a peer came. Only a regular file is copied; a pipe or device as
    // the source would be read without end.
    struct stat from, to;
    int in = open(source, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0)
        return 0;
    if (fstat(in, &from) != 0 || !S_ISREG(from.st_mode)) {
        close(in);
        return 0;
    }
    // No O_TRUNC: the target is truncated only once it is known not to be
    // the source itself.
    int out = open(target, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return 0;
    }
    // Copying a file onto itself would first truncate the source to empty, so nothing is copied
    // when both ends are the same device and inode.
    bool ok = fstat(out, &to) == 0;
    bool same = ok && from.st_dev == to.st_dev && from.st_ino == to.st_ino;
    if (ok && !same) {
        // Only a regular target is truncated; a device target is written as it is.
        ok = !S_ISREG(to.st_mode) || ftruncate(out, 0) == 0;
        char chunk[512];
        // Reads until end of file (0) or an error; a short read simply continues with the next
        // chunk.
        while (ok) {
            ssize_t n = read(in, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                ok = false;
            if (n <= 0)
                break;
            ok = WriteAllBlocking(out, chunk, (size_t)n);
        }
    }
    close(in);
    // An error reported at close also makes the copy fail, since buffered data may be lost there.
    if (close(out) != 0)
        ok = false;
    return ok ? 1 : 0;
}

static bool OwnedByRootOrUs(const struct stat& status)
{
    return status.st_uid == 0 || status.st_uid == geteuid();
}

// A directory owned by root or the current user; others may write to it
// only when it is sticky and `stickyWillDo`.
static bool FolderStatusGuarded(const struct stat& status, bool stickyWillDo)
{
    // A root-owned folder with mode 1777 passes only when stickyWillDo; one with mode 0755 passes
    // in both cases.
    if (!S_ISDIR(status.st_mode) || !OwnedByRootOrUs(status))
        return false;
    return (status.st_mode & S_IWOTH) == 0 || (stickyWillDo && (status.st_mode & S_ISVTX) != 0);
}

// A real directory (not a link) that FolderStatusGuarded takes.
static bool FolderOwnedAndGuarded(const char* path, bool stickyWillDo)
{
    if (!path || !*path)
        return false;
    // lstat of "dir/" would follow a link named dir: drop trailing slashes
    // (but keep "/" itself).
    std::string folder(path);
    // "dir///" becomes "dir", while "/" stays as it is.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    struct stat status;
    return lstat(folder.c_str(), &status) == 0 && FolderStatusGuarded(status, stickyWillDo);
}

bool IsTrustedFolder(const char* path) { return FolderOwnedAndGuarded(path, true); }

bool IsPrivateFolder(const char* path) { return FolderOwnedAndGuarded(path, false); }

int OpenPrivateFolderAt(int parent, const char* name)
{
    // Takes one path component only; O_NOFOLLOW refuses a link in its place, and fstat checks the
    // very folder that was opened, not a name looked up again.
    if (!name || !*name || strchr(name, '/'))
        return -1;
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat status;
    if (fstat(fd, &status) != 0 || !FolderStatusGuarded(status, false)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool IsTrustedFile(int fd)
{
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    return OwnedByRootOrUs(status) && (status.st_mode & S_IWOTH) == 0;
}

// Always names /tmp and always returns 1, whatever the buffer size.
int GetTempPathA(unsigned long length, char* buffer)
{
    if (buffer && length > 0)
        strncpy(buffer, "/tmp", length);
    return 1;
}

// The Windows-style first two arguments are ignored; the pthread handle comes back cast to
// unsigned long, and 0 means no thread was started.
unsigned long HxApi_CreateThread(void* ignored1, unsigned long ignored2, void* (*start)(void*), void* arg)
{
    pthread_t thread;
    if (!start || pthread_create(&thread, nullptr, start, arg) != 0)
        return 0;
    return (unsigned long)thread;
}

int SetThreadPriority(int ignored) { return 1; }

bool theSetupMode = false;

void SetSetupMode() { theSetupMode = true; }

// Splits the microseconds, e.g. 2500000 into 2 s and 500000000 ns; after a signal it sleeps the
// remainder, so an interrupt never shortens the total.
int OurSleep(unsigned long microseconds)
{
    struct timespec wanted, left;
    wanted.tv_sec = (time_t)(microseconds / 1000000UL);
    wanted.tv_nsec = (long)(microseconds % 1000000UL) * 1000L;
    while (nanosleep(&wanted, &left) != 0) {
        if (errno != EINTR)
            return -1;
        wanted = left;
    }
    return 0;
}

// ==== Named-pipe transport ======================================================

int inpipes[PipeSlots] = {-1, -1, -1, -1, -1};
// Slot n is open only when both its descriptors are 0 or more; -1 marks a free end.
int outpipes[PipeSlots] = {-1, -1, -1, -1, -1};

namespace {

char thePipeFolder[256] = "/tmp";
int thePipeTimeoutMs = 5000;

// A monotonic clock, so pipe deadlines are unaffected by changes to the wall clock.
long long NowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Clamped at 0 because poll would wait without end on a negative timeout; a passed deadline makes
// the next poll return at once.
int RemainingMs(long long deadline)
{
    long long left = deadline - NowMs();
    return left < 0 ? 0 : (int)left;
}

// The pipes live in a world-writable folder: never follow a link, never
// block on an open, and take only a FIFO owned by us or by root.
int OpenOwnFifo(const char* path, int access)
{
    // With O_NONBLOCK the read end opens at once, and the write end fails at once when no reader
    // has the FIFO open.
    int fd = open(path, access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Someone else holds the pipe when its lock file exists. A link planted in
// its place counts as held too: the slot is not ours to take.
bool PipeLocked(const std::string& pipe)
{
    // Any failure other than a link, such as a missing lock file, counts as free.
    std::string lock = pipe + ".lck";
    int fd = open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    return errno == ELOOP;
}

// False on timeout or error; after an interrupt the remaining time is taken again from the same
// deadline.
bool WaitFor(int fd, short events, long long deadline, short* revents)
{
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int n = poll(&p, 1, RemainingMs(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        *revents = p.revents;
        return true;
    }
}

// A full pipe gives EAGAIN; the loop then waits for room, and an error or hang-up means the reader
// is gone.
bool WriteAllBefore(int fd, const void* data, size_t length, long long deadline)
{
    const char* p = (const char*)data;
    while (length > 0) {
        ssize_t n = write(fd, p, length);
        if (n > 0) {
            p += n;
            length -= (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return false;
        short revents = 0;
        if (!WaitFor(fd, POLLOUT, deadline, &revents) || (revents & (POLLERR | POLLHUP | POLLNVAL)))
            return false;
    }
    return true;
}

// A read of 0 means no data yet or no writer; a wake-up without POLLIN, a bare hang-up, ends it
// with false.
bool ReadAllBefore(int fd, void* data, size_t length, long long deadline)
{
    char* p = (char*)data;
    while (length > 0) {
        ssize_t n = read(fd, p, length);
        if (n > 0) {
            p += n;
            length -= (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return false;
        // Nothing there (or no writer yet): wait. A hang-up without data
        // means the peer has gone.
        short revents = 0;
        if (!WaitFor(fd, POLLIN, deadline, &revents))
            return false;
        if (!(revents & POLLIN))
            return false;
    }
    return true;
}

// Drops in pieces of at most 4096 bytes, e.g. 10000 as 4096, 4096 and 1808.
bool DropBefore(int fd, size_t length, long long deadline)
{
    char sink[4096];
    while (length > 0) {
        size_t step = length < sizeof sink ? length : sizeof sink;
        if (!ReadAllBefore(fd, sink, step, deadline))
            return false;
        length -= step;
    }
    return true;
}

// Writing to a pipe whose reader has gone raises SIGPIPE; keep it from
// ending the process and report the write as failed instead.
bool WriteRequest(int fd, const void* header, size_t headerLength, const void* input, size_t inputLength,
                  long long deadline)
{
    sigset_t pipeOnly, previous, pending;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    // With SIGPIPE blocked, a write to a pipe without a reader fails with EPIPE instead of raising
    // the signal.
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    sigpending(&pending);
    bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;

    bool ok = WriteAllBefore(fd, header, headerLength, deadline);
    if (ok && inputLength > 0)
        ok = WriteAllBefore(fd, input, inputLength, deadline);

    // A SIGPIPE this write raised is taken with a zero wait before the mask is restored, so it is
    // not delivered on unblocking; one pending before the call is left for the caller.
    if (!ok && !alreadyPending) {
        struct timespec zero = {0, 0};
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1)
            sigtimedwait(&pipeOnly, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

bool ValidHandle(int handle)
{
    // Needs both ends open; a half-open or out-of-range slot is refused.
    return handle >= 0 && handle < PipeSlots && inpipes[handle] >= 0 && outpipes[handle] >= 0;
}

} // namespace

void SetPipeFolderForTest(const char* folder)
{
    // Longer names are cut to fit 256 bytes.
    snprintf(thePipeFolder, sizeof thePipeFolder, "%s", folder ? folder : "/tmp");
}

// A timeout of zero or less becomes 1 ms.
void SetPipeTimeoutForTest(int milliseconds) { thePipeTimeoutMs = milliseconds > 0 ? milliseconds : 1; }

// Tries slots in order: it reads from folder/vexopipeN and writes to vexopipeN_B. A locked or
// unopenable read end moves on to the next slot, but a write end with no server reading ends the
// search with -1. The slot index is the handle.
int CreateFile()
{
    for (int n = 0; n < PipeSlots; n++) {
        if (inpipes[n] >= 0)
            continue;
        char name[300];
        snprintf(name, sizeof name, "%s/vexopipe%d", thePipeFolder, n);
        std::string pipe = name;
        if (PipeLocked(pipe))
            continue;
        int in = OpenOwnFifo(pipe.c_str(), O_RDONLY);
        if (in < 0)
            continue;
        // Opening the write end without blocking fails at once when no
        // server reads it.
        int out = OpenOwnFifo((pipe + "_B").c_str(), O_WRONLY);
        if (out < 0) {
            close(in);
            return -1;
        }
        inpipes[n] = in;
        outpipes[n] = out;
        return n;
    }
    return -1;
}

// Request: three 32-bit words (code, input length, output length), then the input. Reply: three
// words, the third giving how many bytes follow. One deadline covers the whole exchange: with
// outLength 8 and a count of 12, 8 bytes fill the buffer, 4 are dropped, and bytesReturned reads
// 12.
int DeviceIoControl(int handle, unsigned int code, const void* inBuffer, unsigned int inLength, void* outBuffer,
                    unsigned int outLength, unsigned int* bytesReturned)
{
    if (!ValidHandle(handle) || (inLength > 0 && !inBuffer))
        return 0;
    long long deadline = NowMs() + thePipeTimeoutMs;

    uint32_t request[3] = {code, inLength, outLength};
    if (!WriteRequest(outpipes[handle], request, sizeof request, inBuffer, inLength, deadline))
        return 0;

    uint32_t reply[3];
    if (!ReadAllBefore(inpipes[handle], reply, sizeof reply, deadline))
        return 0;
    uint32_t count = reply[2];
    if (bytesReturned)
        *bytesReturned = count;
    size_t kept = outBuffer ? (count < outLength ? count : outLength) : 0;
    if (kept > 0 && !ReadAllBefore(inpipes[handle], outBuffer, kept, deadline))
        return 0;
    // Read and drop what does not fit, so the pipe stays in step.
    if (!DropBefore(inpipes[handle], count - kept, deadline))
        return 0;
    return 1;
}

// Returns 1 for any handle, even one out of range or already closed.
int CloseHandle(int handle)
{
    if (handle < 0 || handle >= PipeSlots)
        return 1;
    if (inpipes[handle] >= 0)
        close(inpipes[handle]);
    if (outpipes[handle] >= 0)
        close(outpipes[handle]);
    inpipes[handle] = -1;
    outpipes[handle] = -1;
    return 1;
}

// ==== Registry tree ===============================================================

RegNode registry;

namespace {

// Every node ever made, so that a key handle is checked without reading
// through an address that is not a node.
std::unordered_set<const RegNode*>& KnownNodes()
{
    // Built on first use; nodes are added and never removed.
    static std::unordered_set<const RegNode*> nodes;
    return nodes;
}

// Key 0 stands for the root; any other key is a node address, looked up in the set before it is
// read and then checked for its magic value.
RegNode* NodeFromKey(unsigned long key)
{
    if (key == 0)
        return &registry;
    RegNode* node = (RegNode*)key;
    if (node != &registry && KnownNodes().count(node) == 0)
        return nullptr;
    return node->m_Magic == RegNodeMagic ? node : nullptr;
}

std::string NameOf(const RegNode* node)
{
    const char* name = node->m_Name;
    return name;
}

} // namespace

RegNode::RegNode()
    : m_Magic(RegNodeMagic), m_Next(nullptr), m_Child(nullptr), m_IsValue(false), m_Number(0), m_Type(0)
{
}

RegNode::~RegNode() {}

// Finds the first child of the same kind whose name matches ignoring ASCII case, so a key and a
// value may share a name.
RegNode* GetChild(RegNode* node, const String& name, bool isValue)
{
    const char* wanted = name;
    for (RegNode* child = node ? node->m_Child : nullptr; child; child = child->m_Next) {
        const char* childName = child->m_Name;
        if (stricmp(childName, wanted) == 0 && child->m_IsValue == isValue)
            return child;
    }
    return nullptr;
}

// Appended at the end of the child list, so saving follows creation order.
RegNode* CreateChild(RegNode* node, const String& name)
{
    RegNode* child = new RegNode;
    child->m_Name = name;
    KnownNodes().insert(child);
    RegNode** link = &node->m_Child;
    while (*link)
        link = &(*link)->m_Next;
    *link = child;
    return child;
}

// Returns 0 on success and 1 for an unknown key or a null path. Each backslash-separated component
// is found or created in turn: "A\B" makes A, then B under it.
int AlRegCreateKey(unsigned long key, const char* path, unsigned long* out, bool isValue)
{
    RegNode* node = NodeFromKey(key);
    if (!node || !path)
        return 1;
    const char* component = path;
    for (;;) {
        const char* end = strchr(component, '\\');
        size_t length = end ? (size_t)(end - component) : strlen(component);
        String name(std::string(component, length).c_str());
        RegNode* child = GetChild(node, name, isValue);
        node = child ? child : CreateChild(node, name);
        if (!end)
            break;
        component = end + 1;
    }
    if (out)
        *out = (unsigned long)node;
    return 0;
}

// Places every path under a node named HKEY_LOCAL_MACHINE beneath the root.
int MacXRegistryKey(unsigned long* out, const char* path)
{
    std::string full = std::string("HKEY_LOCAL_MACHINE\\") + (path ? path : "");
    return AlRegCreateKey(0, full.c_str(), out, false);
}

// Type 1 copies the string data (null gives ""); any other type keeps the data as a number cut to
// 32 bits.
int AlRegSetValue(unsigned long key, const char* name, unsigned int type, unsigned long data)
{
    unsigned long handle = 0;
    if (AlRegCreateKey(key, name, &handle, true) != 0)
        return 1;
    RegNode* node = (RegNode*)handle;
    // Set here as well, because CreateChild makes the node with m_IsValue false.
    node->m_IsValue = true;
    node->m_Type = type;
    if (type == 1) {
        const char* text = (const char*)data;
        node->m_Value = text ? text : "";
    } else {
        node->m_Number = (uint32_t)data;
    }
    return 0;
}

// Writes the bracketed key line once, before the first value of a group. Type 4 prints as dword:
// with eight hex digits, e.g. 255 as dword:000000ff; every other type prints as a quoted string.
void WriteRegValueToFile(FILE* file, RegNode* node, bool& headerWritten, const char* parentPath)
{
    if (!headerWritten) {
        fprintf(file, "[%s]\n", parentPath);
        headerWritten = true;
    }
    fprintf(file, "\"%s\"=", NameOf(node).c_str());
    if (node->m_Type == 4) {
        fprintf(file, "dword:%8.8x\n", (unsigned int)node->m_Number);
    } else {
        const char* value = node->m_Value;
        fprintf(file, "\"%s\"\n", value);
    }
}

// Order: the node's own value, its children under its path, then its siblings' values under the
// same header, then each sibling key; siblings are passed false so every list is walked once, from
// its first member.
void WriteRegNode(FILE* file, const char* parentPath, RegNode* node, bool withSiblings)
{
    bool headerWritten = false;
    if (node->m_IsValue)
        WriteRegValueToFile(file, node, headerWritten, parentPath);
    // Under the root's empty path, top-level names get no leading backslash.
    std::string path = *parentPath ? std::string(parentPath) + "\\" + NameOf(node) : NameOf(node);
    if (node->m_Child)
        WriteRegNode(file, path.c_str(), node->m_Child, true);
    if (!withSiblings)
        return;
    for (RegNode* sibling = node->m_Next; sibling; sibling = sibling->m_Next)
        if (sibling->m_IsValue)
            WriteRegValueToFile(file, sibling, headerWritten, parentPath);
    for (RegNode* sibling = node->m_Next; sibling; sibling = sibling->m_Next)
        if (!sibling->m_IsValue)
            WriteRegNode(file, parentPath, sibling, false);
}

// Returns -1 when the file cannot be opened, EOF after a stream error, otherwise the result of
// fclose.
int SaveRegistry(const char* path)
{
    FILE* file = fopen(path, "w");
    if (!file)
        return -1;
    fputs("REGEDIT4\n", file);
    WriteRegNode(file, "", &registry, true);
    bool failed = ferror(file) != 0;
    int status = fclose(file);
    return failed ? EOF : status;
}

// ---- The monotonic clock (linux_clock.h) ----

MonotonicTime MonotonicDeadline(long long durationUs)
{
    // A negative duration is taken as 0, giving a deadline of now.
    if (durationUs < 0)
        durationUs = 0;
    ACE_Time_Value duration;
    // Splits the microseconds, e.g. 1500000 into 1 s and 500000 µs, then adds them to ACE's
    // current monotonic time.
    duration.set(static_cast<time_t>(durationUs / 1000000),
                 static_cast<suseconds_t>(durationUs % 1000000));
    MonotonicTime deadline = ACE_Monotonic_Time_Policy()();
    deadline += duration;
    return deadline;
}
