// String: shared, reference-counted text buffers with deferred freeing.
#include "strings.h"

#include "Hxapi_internal.h"
#include "linux.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

String::ActualString** String::m_IdleList = nullptr;
int String::m_IdleListSize = 0;
int String::m_IdleListCapacity = 0;

namespace {

// Guards the parked list only; buffers themselves are not shared across
// threads.
pthread_mutex_t theIdleListMutex = PTHREAD_MUTEX_INITIALIZER;

// Entries allocated under the parked list, at least its capacity. The list
// keeps the capacities its users see, growing by 1024 entries at a time;
// copying it whole into a fresh block at each of those steps made parking
// n buffers between two idle calls cost n * n / 1024 copies and fresh pages,
// which a loop of a few thousand settings writes already felt. The block
// grows by half its size instead, so the list moves only when it does.
int theIdleBlockCapacity = 0;

// Returned by conversions on a handle that has no buffer (after Empty).
const char theEmptyText[1] = {0};

int ClampLength(size_t n) { return n > String::MaxLength ? String::MaxLength : (int)n; }

// A piece is a text like any other: its length is that of its C string, so
// a zero byte written with SetAt ends it as it ends the source's text.
int PieceLength(const char* start, int n) { return (int)strnlen(start, (size_t)n); }

} // namespace

// ---- buffers ----------------------------------------------------------------

String::ActualString* String::NewActual(const char* first, int firstLen, const char* second, int secondLen)
{
    if (firstLen > MaxLength)
        firstLen = MaxLength;
    if (secondLen > MaxLength - firstLen)
        secondLen = MaxLength - firstLen;
    ActualString* actual = new ActualString;
    actual->m_Length = (int16_t)(firstLen + secondLen);
    actual->m_Capacity = (int16_t)(actual->m_Length + 1);
    actual->m_Data = new char[actual->m_Capacity];
    if (firstLen > 0)
        memcpy(actual->m_Data, first, firstLen);
    if (secondLen > 0)
        memcpy(actual->m_Data + firstLen, second, secondLen);
    actual->m_Data[actual->m_Length] = 0;
    actual->m_RefCount = 1;
    actual->m_Exposed = false;
    return actual;
}

static void FreeActual(String::ActualString* actual)
{
    delete[] actual->m_Data;
    delete actual;
}

void String::Park(ActualString* actual)
{
    pthread_mutex_lock(&theIdleListMutex);
    if (m_IdleListSize >= m_IdleListCapacity) {
        int capacity = m_IdleListCapacity + 1024;
        if (capacity > theIdleBlockCapacity) {
            int block = theIdleBlockCapacity + theIdleBlockCapacity / 2;
            if (block < capacity)
                block = capacity;
            ActualString** list = new ActualString*[block]();
            for (int i = 0; i < m_IdleListSize; i++)
                list[i] = m_IdleList[i];
            delete[] m_IdleList;
            m_IdleList = list;
            theIdleBlockCapacity = block;
        } else {
            for (int i = m_IdleListCapacity; i < capacity; i++)
                m_IdleList[i] = nullptr;
        }
        m_IdleListCapacity = capacity;
    }
    m_IdleList[m_IdleListSize++] = actual;
    pthread_mutex_unlock(&theIdleListMutex);
}

void String::ReleaseActualString()
{
    ActualString* actual = m_pActual;
    m_pActual = nullptr;
    if (!actual)
        return;
    if (--actual->m_RefCount > 0)
        return;
    if (actual->m_Exposed)
        Park(actual);
    else
        FreeActual(actual);
}

void String::Adopt(ActualString* actual)
{
    ReleaseActualString();
    m_pActual = actual;
}

const char* String::Text() const { return m_pActual ? m_pActual->m_Data : theEmptyText; }

// ---- construction and assignment -------------------------------------------

String::String() : m_pActual(NewActual("", 0, nullptr, 0)), m_Compare(stricmp) {}

String::String(const char* text)
    : m_pActual(NewActual(text, text ? ClampLength(strlen(text)) : 0, nullptr, 0)), m_Compare(stricmp)
{
}

// The count is 16 bits wide: a buffer already shared by as many handles as
// it can count gives a new handle a buffer of its own, holding the same
// text, rather than a count that wraps and frees the buffer while in use.
String::ActualString* String::Share(ActualString* actual)
{
    if (!actual)
        return nullptr;
    if (actual->m_RefCount >= kMaxSharers)
        return NewActual(actual->m_Data, actual->m_Length, nullptr, 0);
    actual->m_RefCount++;
    return actual;
}

String::String(const String& other) : m_pActual(Share(other.m_pActual)), m_Compare(stricmp) {}

String::~String() { ReleaseActualString(); }

String& String::operator=(const String& other)
{
    if (this == &other || m_pActual == other.m_pActual)
        return *this;
    Adopt(Share(other.m_pActual));
    return *this;
}

String& String::operator=(const char* text)
{
    // The new buffer is made before the old one is released, so assigning a
    // handle its own (exposed) text is safe.
    Adopt(NewActual(text, text ? ClampLength(strlen(text)) : 0, nullptr, 0));
    return *this;
}

String& String::operator+=(const String& other)
{
    const char* mine = *this;
    const char* theirs = other;
    Adopt(NewActual(mine, ClampLength(strlen(mine)), theirs, ClampLength(strlen(theirs))));
    return *this;
}

String String::operator+(const String& other) const
{
    const char* mine = *this;
    const char* theirs = other;
    String result;
    result.Adopt(NewActual(mine, ClampLength(strlen(mine)), theirs, ClampLength(strlen(theirs))));
    return result;
}

String operator+(const char* text, const String& s)
{
    const char* theirs = s;
    const char* mine = text ? text : theEmptyText;
    String result;
    result.Adopt(String::NewActual(mine, ClampLength(strlen(mine)), theirs, ClampLength(strlen(theirs))));
    return result;
}

// ---- comparison ----------------------------------------------------------------

int String::Compare(const char* other) const
{
    const char* mine = *this;
    return m_Compare(mine, other ? other : theEmptyText);
}

bool String::operator==(const String& other) const { return Compare(other) == 0; }
bool String::operator!=(const String& other) const { return Compare(other) != 0; }
bool String::operator==(const char* text) const { return Compare(text) == 0; }
bool String::operator!=(const char* text) const { return Compare(text) != 0; }
bool String::operator<(const String& other) const { return Compare(other) < 0; }
bool String::operator<=(const String& other) const { return Compare(other) <= 0; }
bool String::operator>(const String& other) const { return Compare(other) > 0; }
bool String::operator>=(const String& other) const { return Compare(other) >= 0; }

void String::MakeCaseSensitive() { m_Compare = strcmp; }
void String::MakeCaseInsensitive() { m_Compare = stricmp; }

// ---- access ----------------------------------------------------------------------

int String::GetLength() const { return m_pActual ? m_pActual->m_Length : 0; }
bool String::IsEmpty() const { return GetLength() == 0; }

char& String::operator[](int i)
{
    static thread_local char scratch;
    if (!m_pActual || i < 0 || i >= m_pActual->m_Length) {
        scratch = 0;
        return scratch;
    }
    return m_pActual->m_Data[i];
}

String::operator char const*() const
{
    if (!m_pActual)
        return theEmptyText;
    m_pActual->m_Exposed = true;
    return m_pActual->m_Data;
}

String String::SetAt(int i, char c)
{
    if (m_pActual && i >= 0 && i < m_pActual->m_Length)
        m_pActual->m_Data[i] = c;
    return *this;
}

void String::ToUpper()
{
    if (m_pActual)
        strupr(m_pActual->m_Data);
}

void String::ToLower()
{
    if (m_pActual)
        strlwr(m_pActual->m_Data);
}

// ---- pieces ----------------------------------------------------------------------

String String::Left(int n) const
{
    int length = GetLength();
    if (n < 0)
        n = 0;
    if (n > length)
        n = length;
    String result;
    result.Adopt(NewActual(Text(), PieceLength(Text(), n), nullptr, 0));
    return result;
}

String String::Right(int n) const
{
    int length = GetLength();
    if (n < 0)
        n = 0;
    if (n > length)
        n = length;
    const char* start = Text() + (length - n);
    String result;
    result.Adopt(NewActual(start, PieceLength(start, n), nullptr, 0));
    return result;
}

String String::Mid(int pos, int n) const
{
    int length = GetLength();
    // A negative position or a count below -1 is a caller error: the
    // result is the empty text rather than a read before the buffer.
    if (pos < 0 || pos > length || n < -1)
        return String();
    int available = length - pos;
    if (n == -1 || n > available)
        n = available;
    String result;
    result.Adopt(NewActual(Text() + pos, PieceLength(Text() + pos, n), nullptr, 0));
    return result;
}

String String::IToString(int value)
{
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%d", value);
    return String(buffer);
}

String String::IToStringX(int value)
{
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%X", (unsigned int)value);
    return String(buffer);
}

// ---- lifecycle ---------------------------------------------------------------------

void String::Empty() { ReleaseActualString(); }

int String::Init() { return 1; }

void String::OnIdle()
{
    // Parked buffers may still be read through pointers that an enclosing
    // API call took before calling in here. Free them only when this thread
    // holds the API lock at most once: the outermost call owns no such
    // pointers from a caller above it. Nested calls leave the list for the
    // next outermost OnIdle.
    int heldBefore = HxApiLockDepth();
    EnterCriticalSection(&HxApiCriticalSection);
    if (heldBefore <= 1) {
        pthread_mutex_lock(&theIdleListMutex);
        for (int i = 0; i < m_IdleListSize; i++) {
            if (m_IdleList[i]) {
                FreeActual(m_IdleList[i]);
                m_IdleList[i] = nullptr;
            }
        }
        if (m_IdleListCapacity > 1024) {
            delete[] m_IdleList;
            m_IdleList = nullptr;
            m_IdleListCapacity = 0;
            theIdleBlockCapacity = 0;
        }
        m_IdleListSize = 0;
        pthread_mutex_unlock(&theIdleListMutex);
    }
    LeaveCriticalSection(&HxApiCriticalSection);
}
