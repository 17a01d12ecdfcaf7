// vexosim: the stand-in driver daemon as a program, for the demo and for
// end-to-end tests. Every request is logged to standard output with a
// timestamp.
#include "vexosim.h"

#include "vexoip/settings.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Set from the signal handler and by the quit command; timeUp reads it, so every wait loop in main
// ends soon after it becomes 1. The volatile sig_atomic_t type is what a handler may portably
// write.
volatile std::sig_atomic_t gStopRequested = 0;

// Only raises the flag; the actual stop happens when main's wait loops notice it.
void onSignal(int) { gStopRequested = 1; }

// Filled by parseArgs and then only read, by main and by the commands that runCommand handles.
struct Options {
    uint16_t port = 4141;
    bool touchSession = false;
    bool exitAfter = false;
    double durationSecs = 0;  // 0: until a signal
    int startDelayMs = 1000;
    int intervalMs = 15;
    int styli = 5;
    bool quiet = false;
    bool stdinCommands = false;
    std::string writeSettings;  // path of a settings file to create, then exit
    // A fault as given on the command line: code and param stay 0 when the option has no @CODE or
    // :P part. The same fault can also be armed later by the fault command.
    struct ArmedFault {
        vexosim::Fault fault;
        uint32_t code;
        uint32_t param;
    };
    std::vector<ArmedFault> faults;
    // A device number (1..255, as parseController checks) and the model to simulate behind it.
    struct Controller {
        uint32_t device;
        vexosim::ControllerKind kind;
    };
    std::vector<Controller> controllers;
};

// The models the program can put behind a device, and the device settings
// that make the library speak each one's protocol: its "EEPROM Protocol"
// (none where the library reaches the model only through its own entry
// points) and "PortType" (1 serial bytes, 3 USB).
struct ControllerChoice {
    // Kind names on the command line come from controllerKindName, not from this table's protocol
    // text.
    vexosim::ControllerKind kind;
    const char* protocol;
    int portType;
};
// Every kind that parseController accepts comes from this table, so choiceFor finds an entry for
// each controller in Options.
const ControllerChoice kControllerChoices[] = {
    {vexosim::ControllerKind::ZytronicSerial, "zytronic-serial", 1},
    {vexosim::ControllerKind::ZytronicUsb, "zytronic-usb", 3},
    {vexosim::ControllerKind::Zxy100Serial, "zxy100-serial", 1},
    {vexosim::ControllerKind::Zxy100Hid, "zxy100-usb", 3},
    {vexosim::ControllerKind::Tsharc, "tsharc-usb", 3},
    {vexosim::ControllerKind::Ar1xxx, "ar1xxx-serial", 1},
    {vexosim::ControllerKind::Trs, "trs", 1},
    {vexosim::ControllerKind::DataModul, nullptr, 3},
    {vexosim::ControllerKind::Ziruvodo, nullptr, 3},
};

// Linear search; nullptr when the kind has no entry. demoSettings uses the result without a check
// and relies on the table invariant above.
const ControllerChoice* choiceFor(vexosim::ControllerKind kind)
{
    for (const ControllerChoice& c : kControllerChoices)
        if (c.kind == kind)
            return &c;
    return nullptr;
}

// Goes to stdout for --help and to stderr after an unknown option.
void usage(FILE* to)
{
    std::fprintf(to,
                 "usage: vexosim [options]\n"
                 "  --port N             listen on 127.0.0.1:N (default 4141; 0 picks a free port)\n"
                 "  --scenario NAME      play a scenario once the client asks for pointer data;\n"
                 "                       NAME: touch-session\n"
                 "  --exit-after         end the scenario with the exit record (0x200), then stop\n"
                 "                       once the client has gone\n"
                 "  --styli N            styli drawing in the touch session, 1..7 (default 5)\n"
                 "  --start-delay MS     wait before the scenario starts (default 1000)\n"
                 "  --interval MS        time between scenario frames (default 15)\n"
                 "  --duration S         stop after S seconds (default: run until a signal)\n"
                 "  --fault NAME[:P][@CODE]  arm a request fault (P: its parameter, CODE: the\n"
                 "                       request code it waits for, hex); NAME one of:\n"
                 "                       delay-ack drop-ack lose-request wrong-id-ack duplicate-ack\n"
                 "                       delay-reply no-reply one-byte-reply long-reply\n"
                 "                       drop-before-ack drop-after-ack stall\n"
                 "  --stdin-commands     read commands from standard input, one a line:\n"
                 "                       drop, close-listener, reopen-listener, empty, huge,\n"
                 "                       half, repeat-id, repeat-frame, exit, session,\n"
                 "                       gesture CODE PHASE [DIRECTION], xy STYLUS X Y,\n"
                 "                       touch STYLUS 0|1,\n"
                 "                       memory DEVICE [START [COUNT]], steps DEVICE,\n"
                 "                       fault NAME[:P][@CODE], quit\n"
                 "  --controller DEVICE:KIND  put a simulated controller behind DEVICE (1..255);\n"
                 "                       KIND one of: zytronic-serial zytronic-usb zxy100-serial\n"
                 "                       zxy100-hid tsharc ar1xxx trs datamodul ziruvodo\n"
                 "  --quiet              log nothing\n"
                 "  --write-settings PATH  create a valid settings file for the demo at PATH\n"
                 "                       (never over an existing file), then exit; with\n"
                 "                       --controller, the devices' settings for their models\n");
}

// Accepts only a whole base-10 number in [min, max]. For example, "12x" fails because end stops at
// 'x', "" fails because end equals s, and a value beyond long fails through errno. On failure,
// *out is left untouched.
bool parseNumber(const char* s, long min, long max, long* out)
{
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < min || v > max)
        return false;
    *out = v;
    return true;
}

// A whole decimal number in [min, max] for an option; otherwise says which
// value was wrong and the range allowed ("--styli 8: 1..7").
bool numberOption(const std::string& option, const char* text, long min, long max, long* out)
{
    // The message puts the option and its text first, then the allowed range.
    if (parseNumber(text, min, max, out))
        return true;
    std::fprintf(stderr, "vexosim: %s %s: %ld..%ld\n", option.c_str(), text, min, max);
    return false;
}

// The part after '@' is split off first and the ':' part after that. For example,
// "delay-ack:500@1B2460" gives code 0x1B2460, param 500 and name "delay-ack". The hex code may
// carry a 0x prefix, and a code of 0 is the same as giving none.
bool parseFault(const std::string& option, Options::ArmedFault* out)
{
    std::string name = option;
    uint32_t code = 0, param = 0;
    size_t at = name.find('@');
    if (at != std::string::npos) {
        char* end = nullptr;
        unsigned long c = std::strtoul(name.c_str() + at + 1, &end, 16);
        // The upper bound matters where unsigned long is 64 bits wide.
        if (end == name.c_str() + at + 1 || *end != '\0' || c > 0xFFFFFFFFul)
            return false;
        code = uint32_t(c);
        name.resize(at);
    }
    size_t colon = name.find(':');
    if (colon != std::string::npos) {
        long p;
        if (!parseNumber(name.c_str() + colon + 1, 0, 0x7FFFFFFF, &p))
            return false;
        param = uint32_t(p);
        name.resize(colon);
    }
    // Only the Fault values from DelayAck through Stall inclusive can be matched, each by its
    // faultName text.
    for (int f = int(vexosim::Fault::DelayAck); f <= int(vexosim::Fault::Stall); ++f) {
        if (name == vexosim::faultName(vexosim::Fault(f))) {
            *out = Options::ArmedFault{vexosim::Fault(f), code, param};
            return true;
        }
    }
    return false;
}

// Needs "DEVICE:KIND", for example "3:tsharc". A device of 0 or above 255, or a missing colon, is
// refused.
bool parseController(const std::string& option, Options::Controller* out)
{
    size_t colon = option.find(':');
    long device = 0;
    if (colon == std::string::npos || !parseNumber(option.substr(0, colon).c_str(), 1, 255, &device))
        return false;
    const std::string name = option.substr(colon + 1);
    for (const ControllerChoice& c : kControllerChoices) {
        if (name == vexosim::controllerKindName(c.kind)) {
            *out = Options::Controller{uint32_t(device), c.kind};
            return true;
        }
    }
    return false;
}

// 0: go on; 1: bad arguments; -1: help shown.
int parseArgs(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the following argument as the value and advances i past it, so the loop does not
        // read it again as an option. It fails when the option is the last argument.
        auto value = [&](const char** v) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "vexosim: %s needs a value\n", a.c_str());
                return false;
            }
            *v = argv[++i];
            return true;
        };
        // v stays nullptr when value() fails, which is why the fault and controller messages print
        // v ? v : "".
        const char* v = nullptr;
        long n = 0;
        // -1 makes main exit with status 0 without starting anything.
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return -1;
        } else if (a == "--port") {
            // Port 0 is allowed here and means the system picks a free port.
            if (!value(&v) || !numberOption(a, v, 0, 65535, &n))
                return 1;
            o->port = uint16_t(n);
        } else if (a == "--scenario") {
            if (!value(&v))
                return 1;
            if (std::strcmp(v, "touch-session") != 0) {
                std::fprintf(stderr, "vexosim: unknown scenario %s\n", v);
                return 1;
            }
            o->touchSession = true;
        } else if (a == "--exit-after") {
            o->exitAfter = true;
        } else if (a == "--styli") {
            if (!value(&v) || !numberOption(a, v, 1, 7, &n))
                return 1;
            o->styli = int(n);
        } else if (a == "--start-delay") {
            if (!value(&v) || !numberOption(a, v, 0, 600000, &n))
                return 1;
            o->startDelayMs = int(n);
        } else if (a == "--interval") {
            if (!value(&v) || !numberOption(a, v, 0, 60000, &n))
                return 1;
            o->intervalMs = int(n);
        } else if (a == "--duration") {
            if (!value(&v))
                return 1;
            char* end = nullptr;
            double d = std::strtod(v, &end);
            // !(d > 0) refuses zero, negatives and NaN; the upper bound of one year in seconds
            // also refuses infinity.
            if (end == v || *end != '\0' || !(d > 0) || d > 86400 * 365) {
                std::fprintf(stderr, "vexosim: bad duration %s\n", v);
                return 1;
            }
            o->durationSecs = d;
        } else if (a == "--fault") {
            Options::ArmedFault f{};
            if (!value(&v) || !parseFault(v, &f)) {
                std::fprintf(stderr, "vexosim: bad fault %s\n", v ? v : "");
                return 1;
            }
            // Faults accumulate in command-line order and are armed in that order.
            o->faults.push_back(f);
        } else if (a == "--controller") {
            Options::Controller c{};
            if (!value(&v) || !parseController(v, &c)) {
                std::fprintf(stderr, "vexosim: bad controller %s\n", v ? v : "");
                return 1;
            }
            o->controllers.push_back(c);
        } else if (a == "--stdin-commands") {
            o->stdinCommands = true;
        } else if (a == "--write-settings") {
            if (!value(&v))
                return 1;
            // An empty text is refused here rather than passed on to open.
            if (!*v) {
                std::fprintf(stderr, "vexosim: --write-settings needs a path, not an empty text\n");
                return 1;
            }
            o->writeSettings = v;
        } else if (a == "--quiet") {
            o->quiet = true;
        } else {
            std::fprintf(stderr, "vexosim: unknown option %s\n", a.c_str());
            usage(stderr);
            return 1;
        }
    }
    // Checked after the whole loop, so the two options may come in either order.
    if (o->exitAfter && !o->touchSession) {
        std::fprintf(stderr, "vexosim: --exit-after needs --scenario\n");
        return 1;
    }
    return 0;
}

// The caller gets the frame count back so it can work out how long the scheduled frames take. main
// multiplies it by intervalMs, while the session command ignores it.
void playTouchSession(vexosim::Daemon& daemon, const Options& o, bool exitAtEnd, size_t* frameCount)
{
    vexosim::TouchSessionOptions t;
    t.styli = o.styli;
    t.exitAtEnd = exitAtEnd;
    auto frames = vexosim::touchSessionFrames(t);
    std::printf("touch session: %zu frames, %d styli%s\n", frames.size(), t.styli,
                t.exitAtEnd ? ", exit record last" : "");
    std::fflush(stdout);
    daemon.schedulePointerFrames(frames, o.intervalMs);
    *frameCount = frames.size();
}

// memory DEVICE [START [COUNT]]: the model's memory as hex, 16 bytes a line
// (COUNT defaults to 64 and is capped at 4096, so a line of input never
// prints a whole 128 KiB memory). Returns why it printed nothing, or "".
std::string printControllerMemory(const vexosim::Daemon& daemon, const std::string& arg)
{
    unsigned device = 0, start = 0, count = 64;
    // n counts the fields read, so start keeps 0 and count keeps 64 when they are left out.
    int n = std::sscanf(arg.c_str(), "%u %u %u", &device, &start, &count);
    if (n < 1 || device < 1 || device > 255)
        return "usage: memory DEVICE [START [COUNT]], DEVICE 1..255";
    const vexosim::Bytes memory = daemon.controllerMemory(device);
    // An empty memory is taken to mean no controller behind the device; the steps command uses the
    // same test.
    if (memory.empty())
        return "no controller behind device " + std::to_string(device);
    if (start >= memory.size())
        return "START past the memory (" + std::to_string(memory.size()) + " bytes)";
    // Example: with a 131072-byte memory, start 100 and count 10000, count is capped at 4096 and
    // end is 4196. Lines then start at 100, 116 and so on, and the last line is shorter.
    const size_t end = std::min<size_t>(memory.size(), size_t(start) + std::min(count, 4096u));
    for (size_t line = start; line < end; line += 16) {
        std::printf("%06zX:", line);
        // The inner bound keeps the last line from reading past end.
        for (size_t i = line; i < std::min(end, line + 16); ++i)
            std::printf(" %02X", memory[i]);
        std::printf("\n");
    }
    return "";
}

// steps DEVICE: the model's step log, one step a line. Returns why it
// printed nothing, or "".
std::string printControllerSteps(const vexosim::Daemon& daemon, const std::string& arg)
{
    unsigned device = 0;
    // Extra text after the device number is ignored, because only the first field is read.
    if (std::sscanf(arg.c_str(), "%u", &device) != 1 || device < 1 || device > 255)
        return "usage: steps DEVICE, DEVICE 1..255";
    if (daemon.controllerMemory(device).empty())
        return "no controller behind device " + std::to_string(device);
    for (const vexosim::ControllerStep& s : daemon.controllerSteps(device)) {
        // The temporary strings built for the optional parts last until printf returns, since they
        // belong to the same full expression.
        std::printf("request %llu: %s%s%s%s\n", (unsigned long long)s.request,
                    s.step.empty() ? "" : (s.step + ": ").c_str(), s.text.c_str(),
                    s.fault.empty() ? "" : (" [fault " + s.fault + "]").c_str(),
                    s.dropped ? (" [dropped: " + s.dropReason + "]").c_str() : "");
    }
    return "";
}

// Why a command that writes to the client did nothing.
std::string noClient(const vexosim::Daemon& daemon)
{
    return daemon.connected() ? "the connection refused the frame" : "no client connected";
}

// Queues pointer records; returns why none of them will reach the client,
// or "". Records queued while the client is away go out when it is back;
// before any client asked for pointer data there is nobody to send them to.
std::string sendRecords(vexosim::Daemon& daemon, const std::vector<vexosim::PointerRecord>& records)
{
    // A positive count means at least one record was queued, possibly to go out later.
    if (daemon.sendPointerRecords(records) > 0)
        return "";
    // With no type mask recorded, the client has never asked for pointer data.
    if (!daemon.lastTypeMask())
        return daemon.connected() ? "the client has not asked for pointer data" : "no client connected";
    // Here a mask exists and nothing was queued, so the mask filtered out every record.
    char why[96];
    std::snprintf(why, sizeof why, "the client's type mask 0x%X leaves this record out",
                  unsigned(*daemon.lastTypeMask()));
    return why;
}

std::string gestureCommand(vexosim::Daemon& daemon, const std::string& arg)
{
    // gesture CODE PHASE [DIRECTION]: one gesture record, e.g. a phase 1
    // that no end follows, so its words stay up.
    unsigned code = 0, phase = 0, direction = 0;
    int n = std::sscanf(arg.c_str(), "%u %u %u", &code, &phase, &direction);
    // n < 2 means CODE or PHASE is missing, and DIRECTION keeps 0. Values above 255 are refused
    // before they are narrowed to uint8_t. The record always uses device 1 and stylus 0.
    if (n < 2 || code > 255 || phase > 255 || direction > 255)
        return "usage: gesture CODE PHASE [DIRECTION], each 0..255";
    return sendRecords(daemon, {vexosim::makeGesture(1, 0, uint8_t(code), uint8_t(phase),
                                                     uint8_t(direction))});
}

// xy STYLUS X Y (0..65535) and touch STYLUS 0|1: single records, for
// strokes a test draws itself.
std::string strokeCommand(vexosim::Daemon& daemon, bool position, const std::string& arg)
{
    unsigned stylus = 0, a = 0, b = 0;
    // The exact field counts matter: "touch 1 1 5" reads three fields and is refused by the n != 2
    // test.
    int n = std::sscanf(arg.c_str(), "%u %u %u", &stylus, &a, &b);
    if (position) {
        if (n != 3 || stylus > 255 || a > 65535 || b > 65535)
            return "usage: xy STYLUS X Y, STYLUS 0..255, X and Y 0..65535";
        return sendRecords(daemon, {vexosim::makeXY(1, uint8_t(stylus), a, b)});
    }
    if (n != 2 || stylus > 255 || a > 1)
        return "usage: touch STYLUS 0|1, STYLUS 0..255";
    return sendRecords(daemon, {vexosim::makeTouchState(1, uint8_t(stylus), a == 1)});
}

// Runs one command line and says "done", or "failed: " and why; unknown
// commands are reported and ignored.
void runCommand(vexosim::Daemon& daemon, const Options& o, const std::string& line)
{
    // cmd is the text up to the first space and arg is everything after that one space. For
    // example, "xy 1 2 3" gives cmd "xy" and arg "1 2 3". A line that starts with a space gives an
    // empty cmd.
    std::string cmd = line.substr(0, line.find(' '));
    std::string arg = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : std::string();
    std::string failure;
    size_t frames = 0;
    // Empty commands print nothing at all, not even a report line.
    if (cmd.empty()) {
        return;
    } else if (cmd == "drop") {
        daemon.dropConnection();
    } else if (cmd == "close-listener") {
        daemon.closeListener();
    } else if (cmd == "reopen-listener") {
        if (!daemon.reopenListener())
            failure = "cannot listen on the port again";
    } else if (cmd == "empty" || cmd == "huge" || cmd == "half") {
        // Each of these returns false when the frame could not be written, and noClient then picks
        // the reason.
        const bool sent = cmd == "empty" ? daemon.sendEmptyFrame()
                          : cmd == "huge" ? daemon.sendHugeLength()
                                          : daemon.sendHalfFrame();
        if (!sent)
            failure = noClient(daemon);
    } else if (cmd == "repeat-id") {
        // These two only arm the next frame the daemon sends itself; the command reports done at
        // once.
        daemon.repeatNextOwnId();
    } else if (cmd == "repeat-frame") {
        daemon.repeatNextOwnFrame();
    } else if (cmd == "exit") {
        failure = sendRecords(daemon, {vexosim::makeExitRequest()});
    } else if (cmd == "gesture") {
        failure = gestureCommand(daemon, arg);
    } else if (cmd == "xy" || cmd == "touch") {
        failure = strokeCommand(daemon, cmd == "xy", arg);
    } else if (cmd == "session") {
        // Never ends with the exit record, whatever --exit-after says.
        playTouchSession(daemon, o, false, &frames);
    } else if (cmd == "fault") {
        Options::ArmedFault f{};
        if (parseFault(arg, &f))
            daemon.injectFault(f.fault, f.code, f.param);
        else
            failure = "usage: fault NAME[:P][@CODE] (vexosim --help lists the names)";
    } else if (cmd == "memory") {
        failure = printControllerMemory(daemon, arg);
    } else if (cmd == "steps") {
        failure = printControllerSteps(daemon, arg);
    } else if (cmd == "quit") {
        // Sets the same flag as a signal, so main's wait loop ends and the daemon is stopped.
        gStopRequested = 1;
    } else {
        // Unknown commands return before the report line, so a reader can tell them from failed
        // ones.
        std::printf("unknown command: %s\n", cmd.c_str());
        std::fflush(stdout);
        return;
    }
    // One report line per known command, flushed so that a reader on a pipe sees it at once.
    std::printf("command %s: %s%s\n", line.c_str(), failure.empty() ? "done" : "failed: ",
                failure.c_str());
    std::fflush(stdout);
}

// Reads what standard input holds without waiting and runs each whole line.
class CommandReader {
public:
    // Never blocks: poll with timeout 0 checks for input, and each pass reads at most 512 bytes.
    // The loop repeats while more input is ready. Whole lines run in order, and a partial line
    // waits in pending_ for its newline.
    void poll(vexosim::Daemon& daemon, const Options& o)
    {
        while (open_) {
            pollfd p{0, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0)
                return;
            char buf[512];
            ssize_t n = ::read(0, buf, sizeof buf);
            // End of input or a read error closes the reader for good, and later calls return at
            // once.
            if (n <= 0) {
                open_ = false;
                return;
            }
            pending_.append(buf, size_t(n));
            size_t nl;
            while ((nl = pending_.find('\n')) != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                runCommand(daemon, o, line);
            }
            // More than 4096 bytes without a newline are thrown away; the rest of that long line
            // then arrives as a fresh line.
            if (pending_.size() > 4096)
                pending_.clear();  // no command is that long
        }
    }

private:
    bool open_ = true;
    std::string pending_;
};

// The settings a client library needs to start against this daemon: one
// device, tracing off, and filler settings, because a settings file shorter
// than 2048 bytes is not valid.
SettingsMap demoSettings(const std::vector<Options::Controller>& controllers)
{
    // Device 1 always gets a name and the plain "vexosim" controller type. A --controller on
    // device 1 overwrites that type key.
    SettingsMap map;
    map["vexo\\parameters\\detailtrace"] = "0x00000000";
    map["vexo\\parameters\\1\\controller type"] = "vexosim";
    map["vexo\\parameters\\1\\name"] = "Stand-in touch screen";
    for (const Options::Controller& c : controllers) {
        const ControllerChoice* choice = choiceFor(c.kind);
        const std::string device = "vexo\\parameters\\" + std::to_string(c.device) + "\\";
        map[device + "controller type"] = std::string("vexosim ") + vexosim::controllerKindName(c.kind);
        // Models reached only through the library's own entry points get no protocol key.
        if (choice->protocol != nullptr)
            map[device + "eeprom protocol"] = choice->protocol;
        char portType[16];
        // Example: port type 3 is written as "0x00000003", the same shape as the detailtrace
        // value.
        std::snprintf(portType, sizeof portType, "0x%8.8X", unsigned(choice->portType));
        map[device + "porttype"] = portType;
    }
    // The file is reformatted after each added entry until it reaches 2560 bytes. Every entry has
    // a new name, so the size grows and the loop ends.
    for (int i = 1; FormatSettingsFile(map).size() < 2560; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "vexo\\parameters\\filler\\setting %02d", i);
        map[name] = "filler value, read by nothing; it brings the file to the size a valid "
                    "settings file has at least";
    }
    return map;
}

// Creates the file; an existing file (or a link in its place) is left alone.
int writeSettingsFile(const std::string& path, const std::vector<Options::Controller>& controllers)
{
    // The image is checked before anything touches the disk. Exit status 2 means failure, 3 means
    // the path was already taken, and 0 means success.
    const std::string image = FormatSettingsFile(demoSettings(controllers));
    if (!TestSettingsBuffer(image.data(), image.size())) {
        std::fprintf(stderr, "vexosim: the settings image fails its own check\n");
        return 2;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "vexosim: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
        return errno == EEXIST ? 3 : 2;
    }
    size_t done = 0;
    // Partial writes continue from where they stopped, and EINTR is retried. Any other failure
    // removes the file so that no partial file is left behind.
    while (done < image.size()) {
        ssize_t n = ::write(fd, image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::fprintf(stderr, "vexosim: writing %s failed: %s\n", path.c_str(), std::strerror(errno));
            ::close(fd);
            ::unlink(path.c_str());
            return 2;
        }
        done += size_t(n);
    }
    // fsync runs before success is reported; a failure here also removes the file.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        std::fprintf(stderr, "vexosim: writing %s failed: %s\n", path.c_str(), std::strerror(errno));
        ::unlink(path.c_str());
        return 2;
    }
    std::printf("settings written to %s (%zu bytes)\n", path.c_str(), image.size());
    return 0;
}

// True only while a client is connected and its last type mask asks for positions or touch states,
// the records the touch session sends.
bool wantsTouchData(const vexosim::Daemon& d)
{
    std::optional<uint32_t> mask = d.lastTypeMask();
    return d.connected() && mask &&
           (*mask & (vexosim::kPointerXY | vexosim::kPointerTouchState)) != 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    int parsed = parseArgs(argc, argv, &o);
    // Help exits with 0 and bad arguments with 1.
    if (parsed != 0)
        return parsed < 0 ? 0 : 1;
    // This mode returns before any signal handling or listening is set up.
    if (!o.writeSettings.empty())
        return writeSettingsFile(o.writeSettings, o.controllers);

    // The handler is installed through sigaction with a zeroed structure, so no flags are set.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // With SIGPIPE ignored, writing to a client that has gone returns an error instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);

    vexosim::Daemon daemon;
    if (!o.quiet) {
        // The sink flushes each line so that a test reading the pipe sees requests as they are
        // logged.
        daemon.setLogSink([](const std::string& line) {
            std::fprintf(stdout, "%s\n", line.c_str());
            std::fflush(stdout);
        });
    }
    if (!daemon.start(o.port)) {
        std::fprintf(stderr, "vexosim: cannot listen on 127.0.0.1:%u: %s\n", o.port,
                     std::strerror(errno));
        return 2;
    }
    // Faults and controllers are applied only after the listener is up.
    for (const Options::ArmedFault& f : o.faults)
        daemon.injectFault(f.fault, f.code, f.param);
    for (const Options::Controller& c : o.controllers) {
        // Only the kind is set; every other field keeps its default.
        vexosim::ControllerSpec setup;
        setup.kind = c.kind;
        daemon.attachController(c.device, setup);
    }

    const auto begin = vexosim::Clock::now();
    // The duration is measured from after the listener starts, not from process start.
    auto timeUp = [&] {
        if (gStopRequested)
            return true;
        if (o.durationSecs <= 0)
            return false;
        return std::chrono::duration<double>(vexosim::Clock::now() - begin).count() >=
               o.durationSecs;
    };
    CommandReader commands;
    // Waits in short slices so that a signal, a command or the end of the run
    // is seen soon.
    auto waitFor = [&](const std::function<bool()>& pred) {
        // Each pass polls the commands and then waits up to 100 ms for pred. The lambda returns
        // false once timeUp holds, whatever pred says.
        while (!timeUp()) {
            if (o.stdinCommands)
                commands.poll(daemon, o);
            if (daemon.waitUntil(pred, 100))
                return true;
        }
        return false;
    };

    // true when there is no scenario, so --exit-after alone never reaches the wait for a
    // disconnect below.
    bool sessionDone = !o.touchSession;
    if (o.touchSession && waitFor([&] { return wantsTouchData(daemon); })) {
        // The start delay counts from the moment the client first wants touch data, not from
        // program start.
        const auto ready = vexosim::Clock::now();
        auto delayOver = [&] {
            return vexosim::Clock::now() - ready >= std::chrono::milliseconds(o.startDelayMs);
        };
        if (waitFor(delayOver)) {
            const auto scheduled = vexosim::Clock::now();
            size_t frames = 0;
            playTouchSession(daemon, o, o.exitAfter, &frames);
            // Example: 15 ms times 200 frames gives 3000 ms. The session counts as done only after
            // that time has passed and the outgoing queue is idle.
            const auto last = std::chrono::milliseconds(long(o.intervalMs) * long(frames));
            sessionDone = waitFor([&] {
                return vexosim::Clock::now() - scheduled >= last && daemon.outgoingIdle();
            });
        }
    }
    // When time ran out during the session, sessionDone stays false and the else branch returns at
    // once because timeUp already holds.
    if (sessionDone && o.exitAfter) {
        // The client quits on the exit record; stop once it has gone.
        waitFor([&] { return !daemon.connected(); });
    } else {
        // The predicate is never true, so this runs until a signal, quit or the duration ends it.
        waitFor([] { return false; });
    }
    daemon.stop();
    return 0;
}
