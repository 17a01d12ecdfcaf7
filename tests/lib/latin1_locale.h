// Case-folding tests run under a Latin-1 locale. There the C library's
// tolower, toupper and strcasecmp fold the bytes above 127 (0xC0 and 0xE0
// are one letter), so a test that the library folds ASCII letters only can
// tell it from the C library; in the C locale both fold ASCII only and such
// a test cannot fail. scripts/setup generates the locale.
#ifndef TESTS_LIB_LATIN1_LOCALE_H
#define TESTS_LIB_LATIN1_LOCALE_H

#include <gtest/gtest.h>

#include <ctype.h>
#include <locale.h>

#include <string>

// Sets the character-type locale for a scope and checks that it took
// effect; the test fails when it did not.
class Latin1Locale {
public:
    Latin1Locale()
    {
        const char* previous = setlocale(LC_CTYPE, nullptr);
        saved_ = previous ? previous : "C";
        bool set = false;
        for (const char* name : {"en_US.ISO-8859-1", "en_US.iso88591"})
            if (setlocale(LC_CTYPE, name)) {
                set = true;
                break;
            }
        // Through volatile values: the compiler folds tolower of a constant
        // itself, as the C locale would. (strcasecmp is no sign: the
        // sanitizers put an ASCII-only one in its place, so only the plain
        // build catches a return to it.)
        volatile int upper = 0xC0, lower = 0xE0;
        folds_ = set && tolower(upper) == lower && toupper(lower) == upper;
        EXPECT_TRUE(folds_) << "the locale en_US.ISO-8859-1 is missing or does not fold "
                               "Latin-1 letters (scripts/setup generates it)";
    }
    ~Latin1Locale() { setlocale(LC_CTYPE, saved_.c_str()); }
    Latin1Locale(const Latin1Locale&) = delete;
    Latin1Locale& operator=(const Latin1Locale&) = delete;

    bool Folds() const { return folds_; }

private:
    std::string saved_;
    bool folds_ = false;
};

#endif
