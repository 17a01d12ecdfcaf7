// The stand-in daemon's inside, shared by its files: vexosim.cpp runs the
// thread, the connection and the daemon's own frames; vexosim_requests.cpp
// handles what the client sends (requests, replies, faults, controller
// models); vexosim_commands.cpp holds the public members. Not for the tests.
#pragma once

#include "vexosim.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vexosim {

namespace detail {

// How long a command posted to the daemon's thread may take to run.
constexpr auto kCommandTimeout = std::chrono::seconds(5);
// Longest poll sleep; waits re-check their predicate at least this often.
constexpr int kPollCapMs = 200;
constexpr auto kWaitRecheck = std::chrono::milliseconds(20);

struct Conn {
    int fd = -1;
    int number = 0;
    FrameReader reader;
    Bytes out;
    bool handshaken = false;
    bool closeAfterFlush = false;
    bool failed = false;  // a write failed; closed at the end of the loop pass
    bool hasLastId = false;
    uint16_t lastId = 0;
    bool sawRequest = false;  // a data frame came on this connection
};

struct OwnFrame {
    uint8_t type = kDataMessage;
    Bytes payload;
    std::function<void()> written;  // runs once, when the frame is first written
};

struct InFlight {
    uint8_t type = kDataMessage;
    uint16_t id = 0;
    Bytes payload;
};

struct OwedReply {
    Clock::time_point ready;
    Bytes payload;
    std::function<void()> then;  // runs once the reply is queued
};

struct AttachedController {
    std::unique_ptr<Controller> model;
    uint64_t id = 0;  // tells a replaced model's late bytes apart
};

// One device's answers still to go out, in order: the first goes out
// (piece by piece when paced), then the next, each no earlier than its
// own time.
struct LinedAnswer {
    uint64_t modelId = 0;
    uint64_t serial = 0;  // tells a stale piece or timer apart
    ControllerAnswer answer;
    Clock::time_point ready;
};

struct AnswerLine {
    std::deque<LinedAnswer> waiting;
    uint64_t sending = 0;  // the serial of the answer going out; 0: none
    bool timerSet = false; // a timer looks at the front again when it is due
};

struct PendingFault {
    Fault fault;
    uint32_t code;
    uint32_t param;
};

struct CannedReply {
    uint8_t status;
    Bytes data;
};

using DeviceKey = std::pair<uint32_t, uint32_t>;  // (code, device)
using DataKey = std::pair<uint32_t, Bytes>;       // (code, data prefix)

bool setNonBlocking(int fd);
// A listening socket on 127.0.0.1:port (0: ephemeral), its port in *bound.
int openListener(uint16_t port, uint16_t* bound, int receiveBuffer);
// A socket bound to `port` that does not listen: connections are refused,
// and no other socket bound to port 0 is given the port meanwhile.
int reservePort(uint16_t port);
// Turns a bound socket into a non-blocking listener.
bool listenOn(int fd, int receiveBuffer);

}  // namespace detail

struct Daemon::Impl {
    mutable std::mutex m;
    mutable std::condition_variable cv;
    uint64_t version = 0;  // bumped on every observable change

    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> running{false};
    int wakeRead = -1, wakeWrite = -1;
    int listenFd = -1;
    int reservedFd = -1;  // holds the port while the listener is closed
    uint16_t port = 0;
    Clock::time_point t0 = Clock::now();

    std::unique_ptr<detail::Conn> conn;
    int connCount = 0;

    // The client session, kept across connections.
    uint16_t nextId = 1;
    bool hasLastOwnId = false;
    uint16_t lastOwnId = 0;
    std::deque<detail::OwnFrame> queue;
    std::optional<detail::InFlight> inFlight;
    std::deque<detail::OwedReply> owed;
    // The index of the last request handled (0: none): a client sends its
    // unacknowledged frame again first thing after a reconnection, and one
    // that was handled before the connection dropped must not be answered
    // twice (every awaited request gets exactly one reply).
    uint64_t lastTaken = 0;
    bool repeatIdNext = false, repeatFrameNext = false;
    std::optional<uint32_t> mask;
    bool honourMask = true;
    bool answerHandshake = true;
    bool keepSession = true;
    bool readPaused = false;
    int receiveBuffer = 0;

    std::map<uint32_t, detail::CannedReply> standing;
    std::map<uint32_t, std::deque<detail::CannedReply>> oneShot;
    std::map<detail::DeviceKey, detail::CannedReply> deviceStanding;
    std::map<detail::DeviceKey, std::deque<detail::CannedReply>> deviceOneShot;
    std::map<detail::DataKey, detail::CannedReply> dataStanding;
    std::map<detail::DataKey, std::deque<detail::CannedReply>> dataOneShot;
    std::map<uint32_t, detail::AttachedController> controllers;
    uint64_t controllerIds = 0;
    std::map<uint32_t, detail::AnswerLine> answerLines;
    uint64_t answerSerials = 0;
    std::map<uint32_t, DeviceState> devices;
    std::deque<detail::PendingFault> faults;

    // Entry k is request k + 1. A deque: an entry stays where it is while
    // the log grows, and growing never moves the entries before it.
    std::deque<RequestLogEntry> requests;
    // The indices of each code's requests, ascending.
    std::unordered_map<uint32_t, std::vector<uint64_t>> requestsByCode;
    std::deque<SentFrame> sent;  // a deque for the same reason
    std::vector<Bytes> handshakes, handshakeFrames;
    std::vector<Clock::time_point> connectionTimes, keepAliveTimes;
    // The requests whose data are whole settings records, by index; their
    // records are decoded from the log when a test asks.
    std::vector<uint64_t> batchRequests;
    size_t settingsRecords = 0;
    size_t keepAlives = 0, acks = 0;
    size_t pointerRecords = 0;  // in the pointer frames written, resends left out

    std::multimap<Clock::time_point, std::function<void()>> timers;
    // Acks a HoldAck fault keeps until the test releases them: connection
    // number and frame id.
    std::vector<std::pair<int, uint16_t>> heldAcks;
    std::deque<std::function<void()>> commands;

    std::function<void(const std::string&)> sink;
    std::vector<std::string> lines;

    // ---- helpers (m held) ----

    // The thread, the connection and the daemon's own frames (vexosim.cpp).
    void changed();
    void note(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void wake();
    void flush();
    void reap();
    bool writeConn(const Bytes& b);
    void closeConn(const char* why);
    void forgetSession();
    void logSent(uint8_t type, uint16_t id, const Bytes& payload, bool resend);
    uint16_t takeId();
    bool canSendData() const;
    void sendNext();
    void pumpOwed(Clock::time_point now);
    void enqueuePointer(const std::vector<PointerRecord>& records, size_t perFrame,
                        std::function<void()> written = nullptr);
    size_t countPassing(const std::vector<PointerRecord>& records) const;
    void sendAck(int connNumber, uint16_t id);
    void onFrame(const Frame& f);
    void readConn();
    void acceptConn();
    void runTimers(Clock::time_point now);
    int pollTimeoutMs(Clock::time_point now) const;
    void emitLines(std::unique_lock<std::mutex>& lk);
    void loop();
    void run(std::function<void()> fn);

    // What the client sends: requests, replies, faults and the controller
    // models behind the devices (vexosim_requests.cpp).
    std::optional<detail::PendingFault> takeFault(uint32_t code);
    std::optional<detail::CannedReply> takeDataReply(const Request& r);
    Bytes replyFor(const Request& r, uint64_t index);
    void onHandshake(const Frame& f);
    void onAck(uint16_t id);
    void onRequest(const Frame& f);
    RequestLogEntry logEntry(const Frame& f, const Request& r, bool wellFormed) const;
    Disposition dispose(const RequestLogEntry& e, std::optional<detail::PendingFault>* fault);
    const RequestLogEntry& keep(RequestLogEntry e);
    const RequestLogEntry* firstWithCode(uint32_t code, uint64_t afterIndex) const;
    static bool onControllerRoad(uint32_t code);
    std::optional<ControllerResult> askController(const Request& r, const RequestLogEntry& e);
    std::string answerGateClosed(uint32_t device) const;
    void emitControllerBytes(uint32_t device, uint64_t modelId, size_t step, const Bytes& bytes,
                             std::function<void()> written = nullptr);
    void after(uint32_t ms, std::function<void()> fn);
    bool modelAttached(uint32_t device, uint64_t modelId) const;
    void sendPieces(uint32_t device, uint64_t modelId, const ControllerAnswer& a, uint64_t serial,
                    size_t piece, size_t at, std::function<void()> done);
    void lineUp(uint32_t device, uint64_t modelId, const ControllerAnswer& a);
    void pumpLine(uint32_t device);
    void answerGoneOut(uint32_t device, uint64_t serial);
    void scheduleAnswer(uint32_t device, uint64_t modelId, const ControllerAnswer& a);
    void scheduleAnswers(uint32_t device, const std::vector<ControllerAnswer>& answers,
                         std::optional<AnswerOrder> only);
    void applyDeviceSwitch(const Request& r);
    void noteSteps(uint32_t device, const Controller& c, size_t from);
    void acknowledge(int number, uint16_t id, const std::optional<detail::PendingFault>& fault);
    void observe(const Request& r, uint64_t index);
    std::optional<detail::OwedReply> replyTo(const Request& r, uint64_t index,
                                             const std::optional<detail::PendingFault>& fault,
                                             const std::optional<ControllerResult>& model);
    void handle(const Request& r, const RequestLogEntry& e,
                const std::optional<detail::PendingFault>& fault);
};

}  // namespace vexosim
