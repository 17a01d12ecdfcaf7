// HxCArray growth and element handling; HxSplitString against an
// independent splitter; SpliceAtToken.
#include "vexoip/Common.h"
#include "vexoip/linux.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace {

// Copying is rejected at compile time, so a test that copied an array by mistake would not build
// rather than share or double-free its block.
static_assert(!std::is_copy_constructible<HxCArray<int, int>>::value, "HxCArray must not be copied by accident");
static_assert(!std::is_copy_assignable<HxCArray<int, int>>::value, "HxCArray must not be copied by accident");

struct Rect {
    int left, top, right, bottom;
};

// Turns the array's String pieces into std::string so that gtest can compare whole vectors and
// print both sides on a mismatch.
std::vector<std::string> Pieces(const HxCArray<String, String>& a)
{
    std::vector<std::string> out;
    for (int i = 0; i < a.m_Size; i++)
        out.push_back((const char*)a.m_Data[i]);
    return out;
}

class CommonTest : public ::testing::Test {
protected:
    void TearDown() override { String::OnIdle(); }
};

TEST_F(CommonTest, GrowthStepFollowsSizeOrTheGivenStep)
{
    // Each expected capacity here equals size plus size/8, held between 4 and 1024: 100 gives 112,
    // 20 gives 24 (2 raised to 4), 1 gives 5, 10000 gives 11024 (1250 cut to 1024); a given step
    // replaces that, as 50 with 7 gives 57.
    struct Case {
        int size;      // elements in use (= capacity) before growing by one
        int growBy;    // step given once, -1 for none
        int capacity;  // capacity after the growth
    } cases[] = {
        {100, 0, 112}, {20, 0, 24}, {10000, 0, 11024}, {8192, 0, 9216}, {39, 0, 43},
        {40, 0, 45},   {1, 0, 5},   {50, 7, 57},       {50, 1, 51},
    };
    for (auto& c : cases) {
        HxCArray<unsigned int, unsigned int const&> a;
        a.SetSize(c.size, c.growBy); // first allocation is exact
        ASSERT_EQ(c.size, a.m_Capacity);
        a.SetSize(c.size + 1);
        EXPECT_EQ(c.capacity, a.m_Capacity) << c.size << "/" << c.growBy;
        EXPECT_EQ(c.size + 1, a.m_Size);
    }

    // A single jump past capacity + step allocates exactly what is asked.
    HxCArray<unsigned int, unsigned int const&> a;
    a.SetSize(10);
    // From capacity 10 the automatic step reaches only 14, well short of 500, so the block is
    // sized to exactly 500.
    a.SetSize(500);
    EXPECT_EQ(500, a.m_Capacity);

    // A given step stays for later growth; 0 brings back the automatic one.
    HxCArray<unsigned int, unsigned int const&> b;
    // The step 10 is remembered: 17 grows 16 to 26, then 27 grows 26 to 36, with no step passed
    // again.
    b.SetSize(16, 10);
    b.SetSize(17);
    EXPECT_EQ(26, b.m_Capacity);
    b.SetSize(27);
    EXPECT_EQ(36, b.m_Capacity);
    // The size equals the capacity, so nothing moves; only the step goes back to automatic, and 37
    // then gives 36 + 4 = 40.
    b.SetSize(36, 0);
    b.SetSize(37);
    EXPECT_EQ(40, b.m_Capacity);
}

TEST_F(CommonTest, AppendingOneAtATime)
{
    HxCArray<unsigned int, unsigned int const&> a;
    std::vector<int> capacities;
    // Capacity goes 1, then grows by 4 each time it fills, because size/8 stays under 4 for these
    // sizes.
    for (unsigned int i = 0; i < 14; i++) {
        a.Append(i);
        if (capacities.empty() || capacities.back() != a.m_Capacity)
            capacities.push_back(a.m_Capacity);
    }
    EXPECT_EQ((std::vector<int>{1, 5, 9, 13, 17}), capacities);
    for (int i = 0; i < a.m_Size; i++)
        EXPECT_EQ((unsigned int)i, a.m_Data[i]);

    // Appending an element of the array itself while the block moves.
    HxCArray<unsigned int, unsigned int const&> self;
    self.Append(77u);
    // The argument refers into the block that this append reallocates; the expected 77 at index 2
    // means the value is taken before the old block is released.
    self.Append(self.m_Data[0]);
    self.Append(self.m_Data[1]);
    EXPECT_EQ(3, self.m_Size);
    EXPECT_EQ(77u, self.m_Data[2]);
}

TEST_F(CommonTest, NewElementsAreZeroOrEmptyText)
{
    HxCArray<Rect, Rect&> rects;
    rects.SetSize(2);
    // Growing from 2 to 40 reallocates, and both the first and the added Rects are expected to be
    // all zero.
    rects.SetSize(40);
    for (int i = 0; i < rects.m_Size; i++) {
        const Rect& r = rects.m_Data[i];
        EXPECT_TRUE(r.left == 0 && r.top == 0 && r.right == 0 && r.bottom == 0) << i;
    }

    HxCArray<String, String> texts;
    texts.SetSize(3);
    ASSERT_EQ(3, texts.m_Size);
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(texts.m_Data[i].IsEmpty());

    // Shrinking destroys the String elements past the new size.
    String shared("shared");
    texts.m_Data[1] = shared;
    texts.m_Data[2] = shared;
    // The count is 3: the local String plus the two elements that share its buffer.
    EXPECT_EQ(3, shared.m_pActual->m_RefCount);
    // Shrinking releases elements 1 and 2 but keeps the capacity of 3; only size 0 frees the block
    // and sets the data to null.
    texts.SetSize(1);
    EXPECT_EQ(1, shared.m_pActual->m_RefCount);
    EXPECT_EQ(3, texts.m_Capacity);
    texts.SetSize(0);
    EXPECT_EQ(nullptr, texts.m_Data);
    EXPECT_EQ(0, texts.m_Capacity);

    // A negative size is refused and changes nothing.
    texts.SetSize(2);
    // After the refusal, size and capacity both stay at 2.
    texts.SetSize(-5);
    EXPECT_EQ(2, texts.m_Size);
    EXPECT_EQ(2, texts.m_Capacity);
}

TEST_F(CommonTest, StringElementsSurviveRelocation)
{
    HxCArray<String, String> a;
    a.Append(String("abc"));
    // The case-sensitive flag is set on the first element so that the later comparison shows
    // whether the flag moved with the element when the block was reallocated.
    a.m_Data[0].MakeCaseSensitive();
    String keep = a.m_Data[0];
    for (int i = 0; i < 100; i++)
        a.Append(String::IToString(i));
    ASSERT_GT(a.m_Capacity, 1);
    EXPECT_EQ("abc", std::string((const char*)a.m_Data[0]));
    EXPECT_FALSE(a.m_Data[0] == "ABC"); // still case-sensitive after moving
    EXPECT_TRUE(a.m_Data[1] == "0");
    // The same shared buffer and a count of 2 (keep and the element) show that relocation left no
    // extra references behind.
    EXPECT_EQ(keep.m_pActual, a.m_Data[0].m_pActual);
    EXPECT_EQ(2, keep.m_pActual->m_RefCount);
    EXPECT_EQ("99", std::string((const char*)a.m_Data[100]));
}

TEST_F(CommonTest, EraseAtMovesDownAndKeepsTheBlock)
{
    int x = 1, y = 2, z = 3;
    HxCArray<int*, int*&> p;
    int* items[] = {&x, &y, &z};
    for (int* item : items)
        p.Append(item);
    int capacity = p.m_Capacity;
    p.EraseAt(0);
    ASSERT_EQ(2, p.m_Size);
    EXPECT_EQ(&y, p.m_Data[0]);
    EXPECT_EQ(&z, p.m_Data[1]);
    // EraseAt shifts the later elements down one place and never shrinks the block.
    EXPECT_EQ(capacity, p.m_Capacity);
    // Indexes past the size or below zero are ignored without changing the array.
    p.EraseAt(5);
    p.EraseAt(-1);
    EXPECT_EQ(2, p.m_Size);
    p.EraseAt(1);
    EXPECT_EQ(1, p.m_Size);
    EXPECT_EQ(&y, p.m_Data[0]);

    String shared("s");
    HxCArray<String, String> texts;
    texts.Append(String("a"));
    texts.Append(shared);
    texts.EraseAt(1);
    // Erasing the element releases its reference, leaving only the local String.
    EXPECT_EQ(1, shared.m_pActual->m_RefCount);
    texts.EraseAt(0);
    EXPECT_EQ(0, texts.m_Size);
}

// Independent splitter: every separator (ASCII case ignored) ends a piece;
// a non-empty remainder is the last piece.
std::vector<std::string> ReferenceSplit(const std::string& text, const std::string& sep)
{
    // Only ASCII letters are folded; the pieces themselves are cut from the original text, so they
    // keep their case.
    auto fold = [](std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z')
                c = (char)(c - 'A' + 'a');
        return s;
    };
    std::string t = fold(text), s = fold(sep);
    std::vector<std::string> out;
    size_t start = 0;
    // Each match ends a piece and the search resumes after the separator; an empty separator would
    // match at start forever, so it is never passed here.
    for (size_t at; (at = t.find(s, start)) != std::string::npos; start = at + s.size())
        out.push_back(text.substr(start, at - start));
    // A trailing separator adds no empty last piece: "a,b," gives a and b, and "," gives a single
    // empty piece.
    if (start < text.size())
        out.push_back(text.substr(start));
    return out;
}

TEST_F(CommonTest, SplitStringListedInputs)
{
    typedef std::vector<std::string> V;
    struct Case {
        const char* text;
        const char* sep;
        V want;
    } cases[] = {
        {"a,b,,c", ",", V{"a", "b", "", "c"}},
        {"a,b,", ",", V{"a", "b"}},
        {",a", ",", V{"", "a"}},
        {",", ",", V{""}},
        {"", ",", V{}},
        {"AxB", "x", V{"A", "B"}},
        {"AXB", "x", V{"A", "B"}},
        {"one\r\ntwo\r\n", "\r\n", V{"one", "two"}},
        {"\r\n\r\nx", "\r\n", V{"", "", "x"}},
        {"no separator", ";", V{"no separator"}},
        {"aSEPbsepc", "Sep", V{"a", "b", "c"}},
        {"ab", "abc", V{"ab"}},
    };
    for (auto& c : cases) {
        HxCArray<String, String> out;
        HxSplitString(out, String(c.text), String(c.sep));
        EXPECT_EQ(c.want, Pieces(out)) << '"' << c.text << "\" at \"" << c.sep << '"';
        // Each listed case is checked against both the written expectation and the reference
        // splitter, so the two cannot drift apart unnoticed.
        EXPECT_EQ(ReferenceSplit(c.text, c.sep), Pieces(out)) << c.text;
    }

    // Pieces are appended after what the array holds.
    HxCArray<String, String> both;
    HxSplitString(both, String("a,b"), String(","));
    // The pieces c and the empty one follow a and b; the empty piece after the last comma is
    // dropped.
    HxSplitString(both, String("c,,"), String(","));
    EXPECT_EQ((V{"a", "b", "c", ""}), Pieces(both));

    // An empty separator ends at once: the text whole, or nothing.
    HxCArray<String, String> empty;
    // With an empty separator, "abc" adds itself whole and the empty text adds nothing, so the
    // array ends with abc alone.
    HxSplitString(empty, String("abc"), String(""));
    HxSplitString(empty, String(""), String(""));
    EXPECT_EQ((V{"abc"}), Pieces(empty));
}

TEST_F(CommonTest, SplitStringAgreesWithReferenceOnAllShortTexts)
{
    // Both cases of x are included so that case folding is exercised; "xa" and ",," test
    // separators longer than one character.
    const char alphabet[] = {'a', 'X', 'x', ','};
    const char* separators[] = {",", "x", "xa", ",,"};
    for (const char* sep : separators) {
        for (int length = 0; length <= 5; length++) {
            int combinations = 1;
            for (int i = 0; i < length; i++)
                combinations *= 4;
            for (int n = 0; n < combinations; n++) {
                std::string text;
                // n is read as base-4 digits, lowest first: n = 6 at length 2 gives digits 2 and
                // 1, so the text is "xX".
                for (int i = 0, k = n; i < length; i++, k /= 4)
                    text += alphabet[k % 4];
                HxCArray<String, String> out;
                HxSplitString(out, String(text.c_str()), String(sep));
                // ASSERT stops at the first text that differs, so one mismatch is reported rather
                // than hundreds.
                ASSERT_EQ(ReferenceSplit(text, sep), Pieces(out)) << '"' << text << "\" at \"" << sep << '"';
            }
            String::OnIdle();
        }
    }
}

TEST_F(CommonTest, SpliceAtTokenReplacesTheFirstExactMatch)
{
    struct Case {
        const char *text, *token, *replacement, *want;
    } cases[] = {
        {"abcabc", "bc", "X", "aXabc"},
        {"abcabc", "zz", "X", "abcabc"},
        {"abcabc", "BC", "X", "abcabc"},
        {"abc", "ab", "", "c"},
        {"abc", "bc", "--", "a--"},
        {"abc", "abc", "new", "new"},
        {"", "a", "X", ""},
    };
    for (auto& c : cases) {
        String got = SpliceAtToken(String(c.text), String(c.token), String(c.replacement));
        EXPECT_EQ(c.want, std::string((const char*)got)) << c.text << " / " << c.token;
    }
}

} // namespace
