// The vexosim program in a child process: the touch session it plays, its
// options, the settings it writes and its command input.
#include "vexosim_client.h"
#include "vexoip/settings.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace vexosim;
using namespace vexosimtest;

namespace {

#ifdef VEXOSIM_PROGRAM
// A child's start and end under a sanitizer on a loaded machine take
// seconds; the bound only keeps a hung child from hanging the test.
constexpr int kProgramWaitMs = 30000;

// The vexosim program in a child process, its standard output on a pipe.
class Program {
public:
    // With `input`, the child's standard input is a pipe written by send().
    explicit Program(std::vector<std::string> args, bool input = false)
    {
        int p[2];
        int in[2] = {-1, -1};
        if (pipe(p) != 0 || (input && pipe(in) != 0))
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(p[1], 1);
            ::close(p[0]);
            ::close(p[1]);
            if (input) {
                dup2(in[0], 0);
                ::close(in[0]);
                ::close(in[1]);
            }
            std::vector<char*> argv{const_cast<char*>(VEXOSIM_PROGRAM)};
            for (std::string& a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(VEXOSIM_PROGRAM, argv.data());
            _exit(127);
        }
        ::close(p[1]);
        out_ = p[0];
        if (input) {
            ::close(in[0]);
            in_ = in[1];
        }
    }

    bool send(const std::string& line)
    {
        const std::string text = line + "\n";
        return in_ >= 0 && ::write(in_, text.data(), text.size()) == ssize_t(text.size());
    }

    ~Program()
    {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            ::close(out_);
        if (in_ >= 0)
            ::close(in_);
    }

    // Reads output until it holds `needle`, within the bound.
    bool readUntil(const std::string& needle, int timeoutMs)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (text.find(needle) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()).count();
            pollfd p{out_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, int(left)) <= 0)
                return false;
            char buf[4096];
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0)
                return false;
            text.append(buf, size_t(n));
        }
        return true;
    }

    // Exit status, or -1 when the child has not ended within the bound. The
    // output it wrote before it ended is all in `text` then: a child that
    // ends while this waits elsewhere leaves its last lines in the pipe.
    int waitExit(int timeoutMs)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                readUntil("\x01", kProgramWaitMs);  // to the end of the output
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            readUntil("\x01", 20);  // drains output while waiting
        }
        return -1;
    }

    uint16_t port()
    {
        const std::string key = "listening on 127.0.0.1:";
        if (!readUntil("\n", kProgramWaitMs) || !readUntil(key, kProgramWaitMs))
            return 0;
        return uint16_t(std::atoi(text.c_str() + text.find(key) + key.size()));
    }

    std::string text;

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    bool exited_ = false;
};

TEST(VexosimProgram, PlaysTheTouchSessionEndsWithTheExitRecordAndStops)
{
    Program prog({"--port", "0", "--scenario", "touch-session", "--exit-after", "--styli", "3",
                  "--start-delay", "0", "--interval", "0", "--duration", "30"});
    uint16_t port = prog.port();
    ASSERT_NE(port, 0) << prog.text;

    RawClient client;
    client.open(port);
    client.request(1, kCodeSetReadDataType, 0, {0x01, 0x82, 0x00, 0x40});
    client.expect(kDataAck);
    std::set<int> styli;
    bool exitSeen = false;
    size_t records = 0;
    while (!exitSeen) {
        Frame f = client.data();
        ASSERT_FALSE(f.payload.empty());
        ASSERT_EQ(f.payload[0], kPointerKind);
        ASSERT_EQ((f.payload.size() - 1) % kPointerRecordSize, 0u);
        for (size_t at = 1; at < f.payload.size(); at += kPointerRecordSize) {
            PointerRecord r;
            std::memcpy(r.bytes, &f.payload[at], kPointerRecordSize);
            styli.insert(r.stylus());
            exitSeen = r.type() == kPointerExitRequest;
            ++records;
        }
        ASSERT_LT(records, 100000u);
    }
    EXPECT_EQ(styli, (std::set<int>{0, 1, 2}));
    client.close();
    EXPECT_EQ(prog.waitExit(kProgramWaitMs), 0);
    EXPECT_NE(prog.text.find("code 0x1B2464"), std::string::npos) << prog.text;
}

TEST(VexosimProgram, RefusesUnknownOptionsAndControllers)
{
    for (const char* controller : {"0:trs", "256:trs", "1:scripted", "1:TRS", "trs", "1:", "x:trs"}) {
        Program prog({"--port", "0", "--controller", controller, "--quiet", "--duration", "5"});
        EXPECT_EQ(prog.waitExit(kProgramWaitMs), 1) << controller;
    }
    Program prog({"--no-such-option"});
    EXPECT_EQ(prog.waitExit(kProgramWaitMs), 1);
}

// The settings a controller needs reach the file: its protocol and port
// type below its own device, the demo's device 1 kept.
TEST(VexosimProgram, WritesTheSettingsOfItsControllers)
{
    char dir[] = "/tmp/vexosim-settings-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/hxvexo.ini";
    Program prog({"--controller", "3:zxy100-hid", "--controller", "7:datamodul",
                  "--write-settings", path});
    ASSERT_EQ(prog.waitExit(kProgramWaitMs), 0) << prog.text;
    std::string image;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
            image.append(buf, n);
        fclose(f);
    }
    unlink(path.c_str());
    ASSERT_TRUE(TestSettingsBuffer(image.data(), image.size()));
    SettingsMap map;
    ASSERT_TRUE(ParseSettingsBuffer(image.data(), image.size(), &map));
    rmdir(dir);
    EXPECT_EQ(map["vexo\\parameters\\1\\controller type"], "vexosim");
    EXPECT_EQ(map["vexo\\parameters\\3\\eeprom protocol"], "zxy100-usb");
    EXPECT_EQ(map["vexo\\parameters\\3\\porttype"], "0x00000003");
    EXPECT_EQ(map["vexo\\parameters\\3\\controller type"], "vexosim zxy100-hid");
    EXPECT_EQ(map.count("vexo\\parameters\\7\\eeprom protocol"), 0u);
    EXPECT_EQ(map["vexo\\parameters\\7\\controller type"], "vexosim datamodul");
}

// A model's memory and step log on command; a device without one fails.
TEST(VexosimProgram, ShowsAControllersMemoryAndSteps)
{
    Program prog({"--port", "0", "--controller", "2:ziruvodo", "--stdin-commands",
                  "--duration", "30"}, true);
    ASSERT_NE(prog.port(), 0) << prog.text;
    ASSERT_TRUE(prog.send("memory 2"));
    ASSERT_TRUE(prog.readUntil("command memory 2: done", kProgramWaitMs)) << prog.text;
    EXPECT_NE(prog.text.find("000000: 53 49 4D 30 30 31\n"), std::string::npos) << prog.text;
    ASSERT_TRUE(prog.send("memory 2 4 100"));
    ASSERT_TRUE(prog.readUntil("command memory 2 4 100: done", kProgramWaitMs)) << prog.text;
    EXPECT_NE(prog.text.find("000004: 30 31\n"), std::string::npos) << prog.text;
    ASSERT_TRUE(prog.send("steps 2"));
    ASSERT_TRUE(prog.readUntil("command steps 2: done", kProgramWaitMs)) << prog.text;
    for (const char* failing : {"memory 9", "steps 9", "memory 2 6", "memory", "steps x"}) {
        ASSERT_TRUE(prog.send(failing));
        ASSERT_TRUE(prog.readUntil(std::string("command ") + failing + ": failed", kProgramWaitMs))
            << failing << "\n" << prog.text;
    }
    ASSERT_TRUE(prog.send("quit"));
    EXPECT_EQ(prog.waitExit(kProgramWaitMs), 0);
}
#endif

}  // namespace
