// HxCArray, the library's growable array, and the string helpers built on
// String: HxSplitString, SpliceAtToken, OutputDebugStringWithInt.
#ifndef VEXOIP_COMMON_H
#define VEXOIP_COMMON_H

#include "strings.h"

#include <new>
#include <stdlib.h>
#include <string.h>

// Fresh elements are zero bytes; a String is then default-constructed so it
// holds the empty text. No other element type runs a constructor.
template <class TYPE>
inline void ConstructElements(TYPE* elements, int count)
{
    if (count > 0)
        memset((void*)elements, 0, (size_t)count * sizeof(TYPE));
}

template <>
inline void ConstructElements<String>(String* elements, int count)
{
    if (count <= 0)
        return;
    memset((void*)elements, 0, (size_t)count * sizeof(String));
    for (int i = 0; i < count; i++)
        new (&elements[i]) String;
}

// Only String elements own anything; the others are left as they are.
template <class TYPE>
inline void DestructElements(TYPE* elements, int count)
{
}

template <>
inline void DestructElements<String>(String* elements, int count)
{
    for (int i = 0; i < count; i++)
        elements[i].~String();
}

// Elements are relocated by a byte copy when the block grows, so every
// element type must tolerate that (pointers, plain records, String).
template <class TYPE, class ARG_TYPE>
class HxCArray {
public:
    TYPE* m_Data;
    int m_Size;
    int m_Capacity;
    int m_GrowBy; // 0: automatic step

    HxCArray() : m_Data(nullptr), m_Size(0), m_Capacity(0), m_GrowBy(0) {}
    ~HxCArray() { SetSize(0, -1); }

    // A byte copy of the block would share and double-free elements.
    HxCArray(const HxCArray&) = delete;
    HxCArray& operator=(const HxCArray&) = delete;

    // A negative size is refused and changes nothing. When the block cannot
    // be allocated the array is left as it was.
    void SetSize(int newSize, int growBy = -1)
    {
        if (growBy != -1)
            m_GrowBy = growBy;
        if (newSize < 0)
            return;
        if (newSize == 0) {
            DestructElements(m_Data, m_Size);
            free(m_Data);
            m_Data = nullptr;
            m_Size = m_Capacity = 0;
            return;
        }
        if (!m_Data) {
            TYPE* block = Allocate(newSize);
            if (!block)
                return;
            ConstructElements(block, newSize);
            m_Data = block;
            m_Size = m_Capacity = newSize;
            return;
        }
        if (newSize <= m_Capacity) {
            if (newSize > m_Size)
                ConstructElements(m_Data + m_Size, newSize - m_Size);
            else
                DestructElements(m_Data + newSize, m_Size - newSize);
            m_Size = newSize;
            return;
        }
        int step = m_GrowBy;
        if (step == 0) {
            step = m_Size / 8;
            if (step < 4)
                step = 4;
            if (step > 1024)
                step = 1024;
        }
        long long wanted = (long long)m_Capacity + step;
        int capacity = wanted > newSize && wanted <= 0x7fffffff ? (int)wanted : newSize;
        TYPE* block = Allocate(capacity);
        if (!block)
            return;
        memcpy((void*)block, (const void*)m_Data, (size_t)m_Size * sizeof(TYPE));
        ConstructElements(block + m_Size, newSize - m_Size);
        free(m_Data);
        m_Data = block;
        m_Size = newSize;
        m_Capacity = capacity;
    }

    void Append(ARG_TYPE value)
    {
        // Copied first: the value may be one of this array's own elements,
        // which growing the block would move.
        TYPE copy(value);
        int size = m_Size;
        SetSize(size + 1, -1);
        if (m_Size == size + 1)
            m_Data[size] = copy;
    }

    // Moves the later elements one place down; the block is kept. An index
    // outside the elements in use is ignored.
    void EraseAt(int index)
    {
        if (index < 0 || index >= m_Size)
            return;
        for (int i = index; i + 1 < m_Size; i++)
            m_Data[i] = m_Data[i + 1];
        m_Size--;
        // The vacated slot of a String array still shares a buffer: release
        // it, or it would never be freed.
        DestructElements(m_Data + m_Size, 1);
    }

private:
    static TYPE* Allocate(int count)
    {
        size_t bytes = (size_t)count * sizeof(TYPE);
        if (count <= 0 || bytes / sizeof(TYPE) != (size_t)count)
            return nullptr;
        return static_cast<TYPE*>(malloc(bytes));
    }
};

// Appends the pieces of text between separators (matched ignoring ASCII
// case) to out. Every separator ends one piece, possibly empty; the text
// after the last separator is a piece only when it is not empty. An empty
// separator splits nothing: a non-empty text is appended whole.
void HxSplitString(HxCArray<String, String>& out, String text, String separator);

// The text with the first (case-sensitive) occurrence of token replaced.
String SpliceAtToken(const String& text, const String& token, const String& replacement);

// Prints format (one integer conversion) with value to standard output.
void OutputDebugStringWithInt(const char* format, int value);

#endif // VEXOIP_COMMON_H
