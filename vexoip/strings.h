// String: the library's own text type.
//
// A small handle onto a shared, reference-counted buffer. Three rules that
// callers rely on:
//  1. Copies share one buffer and there is no copy-on-write: an in-place
//     change through one handle is seen by every handle sharing the buffer.
//     A buffer is shared by at most 32,767 handles: a copy beyond that gets
//     a buffer of its own with the same text.
//  2. Each handle carries its own comparator, case-insensitive (ASCII only)
//     by default; copy construction resets it, assignment keeps it.
//  3. A buffer whose text pointer was handed out is parked, not freed, when
//     its last handle goes; it is freed by the next String::OnIdle, so text
//     pointers stay valid until then.
//
// Not thread-safe per handle: a buffer and its handles belong to one thread
// at a time (in practice the caller of the API, under the API lock). The
// parked list has its own small lock.
//
// Internal: the library's sources reach it by a quoted include from beside
// it, so it never stands in for the C library's <strings.h>.
#ifndef VEXOIP_STRINGS_H
#define VEXOIP_STRINGS_H

#include <stdint.h>

class String {
public:
    typedef int (*Comparator)(const char*, const char*);

    // Longest text a buffer holds; longer sources are cut to this length.
    enum { MaxLength = 32766 };

    class ActualString {
    public:
        int16_t m_Length;    // characters, terminator excluded
        int16_t m_Capacity;  // bytes allocated, always m_Length + 1
        char* m_Data;        // NUL-terminated text, owned
        int16_t m_RefCount;  // handles sharing this buffer
        bool m_Exposed;      // a text pointer was handed out
    };

    ActualString* m_pActual;
    Comparator m_Compare;

    String();
    String(const char* text);
    String(const String& other);
    ~String();

    String& operator=(const String& other);
    String& operator=(const char* text);
    String& operator+=(const String& other);
    String operator+(const String& other) const;

    bool operator==(const String& other) const;
    bool operator!=(const String& other) const;
    bool operator==(const char* text) const;
    bool operator!=(const char* text) const;
    bool operator<(const String& other) const;
    bool operator<=(const String& other) const;
    bool operator>(const String& other) const;
    bool operator>=(const String& other) const;

    int GetLength() const;
    bool IsEmpty() const;

    // Direct access into the shared buffer. A position outside 0..length-1
    // yields a scratch byte holding 0, so nothing outside the text is read
    // or written.
    char& operator[](int i);

    // Exposes the buffer: the pointer stays valid until the next OnIdle.
    operator char const*() const;

    // Writes c at position i of the shared buffer (ignored outside
    // 0..length-1); the length is not changed.
    String SetAt(int i, char c);

    void ToUpper();
    void ToLower();
    void MakeCaseSensitive();
    void MakeCaseInsensitive();

    String Left(int n) const;
    String Right(int n) const;
    String Mid(int pos, int n) const;

    static String IToString(int value);
    static String IToStringX(int value);

    void ReleaseActualString();
    void Empty();

    static int Init();
    static void OnIdle();

    // Parked buffers, freed by OnIdle.
    static ActualString** m_IdleList;
    static int m_IdleListSize;
    static int m_IdleListCapacity;

private:
    friend String operator+(const char* text, const String& s);
    // Most handles one buffer is shared by (its count is 16 bits wide).
    enum { kMaxSharers = 32767 };
    static ActualString* NewActual(const char* first, int firstLen, const char* second, int secondLen);
    // Another handle onto `actual`: `actual` itself while its count has
    // room, else a new buffer holding a copy of its text. Null stays null.
    static ActualString* Share(ActualString* actual);
    static void Park(ActualString* actual);
    void Adopt(ActualString* actual);
    const char* Text() const;
    int Compare(const char* other) const;
};

String operator+(const char* text, const String& s);

#endif // VEXOIP_STRINGS_H
