// Whether a test executable's standard output reached its framework's own
// summary. A process that ends with status 0 in the middle of a test (the
// library ends the process on some paths, with _exit, so no exit handler of
// the test program can notice) would otherwise count as passed.
#pragma once

#include <cstddef>
#include <string>

namespace testharness {

enum class Framework { GoogleTest, QtTest };

// Fed the output in pieces as it arrives; lines may be cut anywhere.
class SummaryWatch {
public:
    explicit SummaryWatch(Framework framework) : framework_(framework) {}

    void Feed(const char* bytes, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            if (bytes[i] == '\n') {
                EndLine();
            } else if (line_.size() < kLineKept) {
                line_ += bytes[i];
            }
        }
    }

    // Every run the framework began (several with a repeat flag) printed its
    // summary, and there was at least one.
    bool Complete() const { return closed_ > 0 && closed_ == opened_; }

private:
    // The marks sit at the start of their lines; the rest of a long line
    // does not matter.
    static constexpr size_t kLineKept = 256;

    void EndLine()
    {
        const std::string plain = WithoutColour(line_);
        line_.clear();
        if (framework_ == Framework::GoogleTest) {
            // "[==========] Running 3 tests from 1 test suite." opens a run,
            // "[==========] 3 tests from 1 test suite ran. (5 ms total)" is
            // its summary.
            if (Starts(plain, "[==========] Running "))
                ++opened_;
            else if (Starts(plain, "[==========] ") && plain.find(" ran.") != std::string::npos)
                ++closed_;
        } else {
            if (Starts(plain, "********* Start testing of "))
                ++opened_;
            else if (Starts(plain, "********* Finished testing of "))
                ++closed_;
        }
    }

    static bool Starts(const std::string& text, const char* prefix)
    {
        return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
    }

    // A run asked for colour wraps the marks in escape sequences.
    static std::string WithoutColour(const std::string& text)
    {
        std::string plain;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
                size_t end = text.find('m', i + 2);
                if (end == std::string::npos)
                    break;
                i = end;
                continue;
            }
            if (text[i] != '\r')
                plain += text[i];
        }
        return plain;
    }

    Framework framework_;
    std::string line_;
    int opened_ = 0;
    int closed_ = 0;
};

} // namespace testharness
