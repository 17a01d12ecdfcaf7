// String: sharing without copy-on-write, per-handle comparators, parking of
// exposed buffers until OnIdle, and the bounded piece operations.
#include "vexoip/Hxapi_internal.h"
#include "vexoip/strings.h"

#include <gtest/gtest.h>

#include "latin1_locale.h"

#include <string>
#include <thread>
#include <vector>

namespace {

std::string Text(const String& s) { return std::string((const char*)s); }

class StringTest : public ::testing::Test {
protected:
    void SetUp() override { String::OnIdle(); }
    void TearDown() override { String::OnIdle(); }
};

TEST_F(StringTest, CopiesShareOneBufferWithoutCopyOnWrite)
{
    String a("abc");
    String b(a);
    String c;
    c = b;
    EXPECT_EQ(a.m_pActual, b.m_pActual);
    EXPECT_EQ(a.m_pActual, c.m_pActual);
    EXPECT_EQ(3, a.m_pActual->m_RefCount);

    b.ToUpper();
    EXPECT_EQ("ABC", Text(a));
    EXPECT_EQ("ABC", Text(c));
    a.SetAt(0, 'x');
    EXPECT_EQ("xBC", Text(b));
    c[2] = 'z';
    EXPECT_EQ("xBz", Text(a));
    c.ToLower();
    EXPECT_EQ("xbz", Text(b));

    // A new text through one handle leaves the others on the old buffer.
    a = "new";
    EXPECT_EQ("xbz", Text(b));
    EXPECT_EQ(2, b.m_pActual->m_RefCount);
}

// The count of handles on one buffer is 16 bits wide: past 32,767 a copy,
// made by construction or by assignment, gets a buffer of its own with the
// same text, and the shared buffer outlives every handle that still uses it.
TEST_F(StringTest, ABufferSharedByAsManyHandlesAsItCanCountIsCopied)
{
    String first("shared");
    std::vector<String> copies;
    copies.reserve(40000);
    for (int i = 1; i < 32767; ++i)
        copies.push_back(first);
    ASSERT_EQ(32767, first.m_pActual->m_RefCount);

    String constructed(first);
    String assigned;
    assigned = copies.back();
    for (const String* beyond : {&constructed, &assigned}) {
        EXPECT_NE(first.m_pActual, beyond->m_pActual);
        EXPECT_EQ(1, beyond->m_pActual->m_RefCount);
        EXPECT_EQ("shared", Text(*beyond));
    }
    EXPECT_EQ(32767, first.m_pActual->m_RefCount);
    // Past the bound every further copy gets a buffer of its own too.
    for (int i = 0; i < 1000; ++i)
        copies.push_back(first);
    EXPECT_EQ(32767, first.m_pActual->m_RefCount);
    EXPECT_EQ(1, copies.back().m_pActual->m_RefCount);

    // Handles go until one is left; the shared text is still there.
    copies.clear();
    EXPECT_EQ(1, first.m_pActual->m_RefCount);
    EXPECT_EQ("shared", Text(first));
    EXPECT_EQ("shared", Text(constructed));
}

TEST_F(StringTest, ComparatorBelongsToTheHandle)
{
    String lower("abc");
    String upper("ABC");
    EXPECT_TRUE(lower == "ABC");
    EXPECT_TRUE(lower == upper);

    lower.MakeCaseSensitive();
    EXPECT_FALSE(lower == "ABC");
    // The left operand's comparator decides.
    EXPECT_FALSE(lower == upper);
    EXPECT_TRUE(upper == lower);
    EXPECT_TRUE(lower != upper);
    EXPECT_FALSE(upper != lower);

    // Copy construction resets to case-insensitive; assignment keeps the
    // target's own comparator.
    String copied(lower);
    EXPECT_TRUE(copied == "ABC");
    String sensitive("x");
    sensitive.MakeCaseSensitive();
    sensitive = copied;
    EXPECT_FALSE(sensitive == "ABC");
    sensitive.MakeCaseInsensitive();
    EXPECT_TRUE(sensitive == "ABC");

    // Ordering compares folded bytes; bytes above 127 sort after letters.
    EXPECT_TRUE(String("a") < String("B"));
    EXPECT_TRUE(String("B") >= String("a"));
    EXPECT_TRUE(String("z") < String("\xC0"));
    EXPECT_TRUE(String("abc") <= String("ABC"));
    EXPECT_FALSE(String("abd") <= String("ABC"));
    EXPECT_TRUE(String("abd") > String("ABC"));
}

TEST_F(StringTest, FoldingIsAsciiWhateverTheLocale)
{
    // A locale whose C library folds 0xC0 and 0xE0; the library must not.
    Latin1Locale latin1;
    ASSERT_TRUE(latin1.Folds());
    EXPECT_FALSE(String("\xC0") == "\xE0");
    EXPECT_TRUE(String("\xC0") != String("\xE0"));
    String s("a\xE0z");
    s.ToUpper();
    EXPECT_EQ("A\xE0Z", Text(s));
    String t("A\xC0Z");
    t.ToLower();
    EXPECT_EQ("a\xC0z", Text(t));
}

TEST_F(StringTest, PiecesStayInsideTheText)
{
    const String abc("abc");
    // "a", NUL, "c": the length still says 3, the text ends after "a".
    String cut("abc");
    cut.SetAt(1, 0);
    struct Case {
        const char* what;
        String got;
        const char* want;
    } cases[] = {
        {"Mid(5,2)", abc.Mid(5, 2), ""},
        {"Mid(3,-1)", abc.Mid(3, -1), ""},
        {"Mid(1,10)", abc.Mid(1, 10), "bc"},
        {"Mid(1,-1)", abc.Mid(1, -1), "bc"},
        {"Mid(0,2)", abc.Mid(0, 2), "ab"},
        {"Mid(-1,2)", abc.Mid(-1, 2), ""},
        {"Mid(1,-5)", abc.Mid(1, -5), ""},
        {"Left(10)", abc.Left(10), "abc"},
        {"Left(2)", abc.Left(2), "ab"},
        {"Left(-1)", abc.Left(-1), ""},
        {"Right(2)", abc.Right(2), "bc"},
        {"Right(0)", abc.Right(0), ""},
        {"Right(10)", abc.Right(10), "abc"},
        {"Right(-3)", abc.Right(-3), ""},
        {"IToString(-5)", String::IToString(-5), "-5"},
        {"IToString(0)", String::IToString(0), "0"},
        {"IToStringX(255)", String::IToStringX(255), "FF"},
        {"IToStringX(-1)", String::IToStringX(-1), "FFFFFFFF"},
        {"abc+def", abc + String("def"), "abcdef"},
        {"pre+abc", "pre" + abc, "preabc"},
        // Pieces of a text cut short by SetAt are as long as their C text.
        {"cut.Left(10)", cut.Left(10), "a"},
        {"cut.Right(2)", cut.Right(2), ""},
        {"cut.Right(1)", cut.Right(1), "c"},
        {"cut.Mid(0,-1)", cut.Mid(0, -1), "a"},
        {"cut.Mid(2,1)", cut.Mid(2, 1), "c"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.want, Text(c.got)) << c.what;
        EXPECT_EQ((int)strlen(c.want), c.got.GetLength()) << c.what;
        EXPECT_EQ(c.got.GetLength() + 1, c.got.m_pActual->m_Capacity) << c.what;
    }

    String s("abc");
    s.SetAt(1, 0);
    EXPECT_EQ("a", Text(s));
    EXPECT_EQ(3, s.GetLength());
    // Positions outside the text are ignored or read as 0.
    s.SetAt(3, 'x');
    s.SetAt(-1, 'x');
    EXPECT_EQ(0, s[3]);
    EXPECT_EQ(0, s[-7]);
    s[3] = 'q';
    EXPECT_EQ(0, s.m_pActual->m_Data[3]);

    String grow("ab");
    grow += String("cd");
    EXPECT_EQ("abcd", Text(grow));
    EXPECT_FALSE(grow.IsEmpty());
    EXPECT_TRUE(String().IsEmpty());
}

TEST_F(StringTest, OverLongTextsAreCutToTheLimit)
{
    std::string huge(40000, 'x');
    String s(huge.c_str());
    EXPECT_EQ(String::MaxLength, s.GetLength());
    EXPECT_EQ(String::MaxLength + 1, s.m_pActual->m_Capacity);
    String more = s + String("tail");
    EXPECT_EQ(String::MaxLength, more.GetLength());
    s += s;
    EXPECT_EQ(String::MaxLength, s.GetLength());
    s = huge.c_str();
    EXPECT_EQ(String::MaxLength, s.GetLength());
}

TEST_F(StringTest, EmptiedHandleTakesAssignment)
{
    String s("abc");
    s.Empty();
    EXPECT_EQ(nullptr, s.m_pActual);
    EXPECT_EQ(0, s.GetLength());
    s = "again";
    EXPECT_EQ("again", Text(s));
    String t("other");
    t.Empty();
    t = s;
    EXPECT_EQ(s.m_pActual, t.m_pActual);
}

TEST_F(StringTest, ExposedBuffersParkUntilOnIdle)
{
    const char* kept;
    {
        String temporary("still here");
        kept = temporary;
    }
    EXPECT_EQ(1, String::m_IdleListSize);
    EXPECT_STREQ("still here", kept); // AddressSanitizer checks the read
    String::OnIdle();
    EXPECT_EQ(0, String::m_IdleListSize);

    // An unexposed buffer is freed at once.
    { String quiet("quiet"); }
    EXPECT_EQ(0, String::m_IdleListSize);

    // Assigning a handle its own exposed text is safe.
    String self("self");
    self = (const char*)self;
    EXPECT_EQ("self", Text(self));
}

TEST_F(StringTest, ParkedListGrowsBy1024AndShrinksOnlyPastIt)
{
    struct Case {
        int parked;
        int capacityWhileParked;
        int capacityAfterIdle;
    } cases[] = {{1, 1024, 1024}, {1024, 1024, 1024}, {1025, 2048, 0}, {2049, 3072, 0},
                 {6145, 7168, 0}};  // the last one grows the list more than once
    for (auto& c : cases) {
        String::OnIdle();
        for (int i = 0; i < c.parked; i++) {
            String s(String::IToString(i));
            (void)(const char*)s;
        }
        EXPECT_EQ(c.parked, String::m_IdleListSize) << c.parked;
        EXPECT_EQ(c.capacityWhileParked, String::m_IdleListCapacity) << c.parked;
        String::OnIdle();
        EXPECT_EQ(0, String::m_IdleListSize) << c.parked;
        EXPECT_EQ(c.capacityAfterIdle, String::m_IdleListCapacity) << c.parked;
    }
}

TEST_F(StringTest, NestedOnIdleUnderTheApiLockFreesNothing)
{
    // An API call holding a text pointer calls another one that runs
    // OnIdle: the pointer must survive until the outermost OnIdle.
    HxApiLock outer;
    const char* kept;
    {
        String temporary("held by the outer call");
        kept = temporary;
    }
    {
        HxApiLock inner;
        String::OnIdle();
    }
    EXPECT_EQ(1, String::m_IdleListSize);
    EXPECT_STREQ("held by the outer call", kept);
    String::OnIdle();
    EXPECT_EQ(0, String::m_IdleListSize);
}

TEST_F(StringTest, ThreadsWithTheirOwnTextsParkSafely)
{
    auto work = [] {
        for (int i = 0; i < 2000; i++) {
            String s(String::IToString(i));
            (void)(const char*)s;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(4000, String::m_IdleListSize);
    String::OnIdle();
    EXPECT_EQ(0, String::m_IdleListSize);
}

} // namespace
