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

// The vexosim program in a child process, its standard output and error
// on one pipe.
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
            dup2(p[1], 2);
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

// A bad value says which option and value were wrong and the range the
// option takes, and nothing else happens.
TEST(VexosimProgram, SaysWhichValueIsWrongAndTheRangeAllowed)
{
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--port", "abc"}, "vexosim: --port abc: 0..65535\n"},
        {{"--port", "70000"}, "vexosim: --port 70000: 0..65535\n"},
        {{"--port", "-1"}, "vexosim: --port -1: 0..65535\n"},
        {{"--styli", "0"}, "vexosim: --styli 0: 1..7\n"},
        {{"--styli", "8"}, "vexosim: --styli 8: 1..7\n"},
        {{"--styli", "x"}, "vexosim: --styli x: 1..7\n"},
        {{"--styli", "3x"}, "vexosim: --styli 3x: 1..7\n"},
        {{"--interval", "-5"}, "vexosim: --interval -5: 0..60000\n"},
        {{"--start-delay", "-1"}, "vexosim: --start-delay -1: 0..600000\n"},
        {{"--write-settings", ""}, "vexosim: --write-settings needs a path, not an empty text\n"},
        {{"--styli"}, "vexosim: --styli needs a value\n"},
    };
    for (const auto& c : cases) {
        Program prog(c.args);
        EXPECT_EQ(prog.waitExit(kProgramWaitMs), 1) << c.args[0];
        EXPECT_EQ(prog.text, c.message) << c.args[0];
    }
}

// A command that did nothing says why: before any client there is nobody
// to send records to; a client's type mask may leave a record out; bad
// arguments get the command's usage.
TEST(VexosimProgram, FailingCommandsSayWhy)
{
    Program prog({"--port", "0", "--stdin-commands", "--duration", "60"}, true);
    const uint16_t port = prog.port();
    ASSERT_NE(port, 0) << prog.text;
    const std::string noClient = "failed: no client connected";
    const struct {
        const char* command;
        std::string result;
    } beforeAnyClient[] = {
        {"xy 0 100 200", noClient},
        {"touch 0 1", noClient},
        {"gesture 5 1 3", noClient},
        {"exit", noClient},
        {"empty", noClient},
        {"half", noClient},
        {"xy 0 70000 1", "failed: usage: xy STYLUS X Y, STYLUS 0..255, X and Y 0..65535"},
        {"touch 1 2", "failed: usage: touch STYLUS 0|1, STYLUS 0..255"},
        {"gesture 5", "failed: usage: gesture CODE PHASE [DIRECTION], each 0..255"},
        {"memory 9", "failed: no controller behind device 9"},
        {"steps 0", "failed: usage: steps DEVICE, DEVICE 1..255"},
        {"fault no-such-fault", "failed: usage: fault NAME[:P][@CODE] (vexosim --help lists the names)"},
        {"repeat-id", "done"},
    };
    for (const auto& c : beforeAnyClient) {
        ASSERT_TRUE(prog.send(c.command));
        const std::string line = std::string("command ") + c.command + ": " + c.result + "\n";
        EXPECT_TRUE(prog.readUntil(line, kProgramWaitMs)) << line << prog.text;
    }

    // A client that asks for positions only.
    RawClient client;
    client.open(port);
    client.request(1, kCodeSetReadDataType, 0, {0x01, 0x00, 0x00, 0x00});
    client.expect(kDataAck);
    ASSERT_TRUE(prog.readUntil("data [01 00 00 00] taken", kProgramWaitMs)) << prog.text;
    ASSERT_TRUE(prog.send("gesture 5 1 3"));
    EXPECT_TRUE(prog.readUntil(
        "command gesture 5 1 3: failed: the client's type mask 0x1 leaves this record out\n",
        kProgramWaitMs)) << prog.text;
    ASSERT_TRUE(prog.send("xy 0 100 200"));
    EXPECT_TRUE(prog.readUntil("command xy 0 100 200: done\n", kProgramWaitMs)) << prog.text;
    ASSERT_TRUE(prog.send("quit"));
    EXPECT_EQ(prog.waitExit(kProgramWaitMs), 0);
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
