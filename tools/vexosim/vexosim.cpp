#include "vexosim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vexosim {

const char* faultName(Fault f)
{
    switch (f) {
    case Fault::DelayAck: return "delay-ack";
    case Fault::DropAck: return "drop-ack";
    case Fault::LoseRequest: return "lose-request";
    case Fault::WrongIdAck: return "wrong-id-ack";
    case Fault::DuplicateAck: return "duplicate-ack";
    case Fault::DelayReply: return "delay-reply";
    case Fault::NoReply: return "no-reply";
    case Fault::OneByteReply: return "one-byte-reply";
    case Fault::LongReply: return "long-reply";
    case Fault::DropBeforeAck: return "drop-before-ack";
    case Fault::DropAfterAck: return "drop-after-ack";
    case Fault::Stall: return "stall";
    }
    return "?";
}

const char* dispositionName(Disposition d)
{
    switch (d) {
    case Disposition::Taken: return "taken";
    case Disposition::Repeat: return "repeat";
    case Disposition::Lost: return "lost";
    case Disposition::Malformed: return "malformed";
    }
    return "?";
}

namespace {

// How long a command posted to the daemon's thread may take to run.
constexpr auto kCommandTimeout = std::chrono::seconds(5);
// Longest poll sleep; waits re-check their predicate at least this often.
constexpr int kPollCapMs = 200;
constexpr auto kWaitRecheck = std::chrono::milliseconds(20);

bool setNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int openListener(uint16_t port, uint16_t* bound, int receiveBuffer)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set on the listener: accepted sockets take it from there, before the
    // window is first announced.
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
        !setNonBlocking(fd)) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *bound = ntohs(a.sin_port);
    return fd;
}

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

// Records per frame when controller bytes go out together.
constexpr size_t kAnswerRecordsPerFrame = 32;

struct AttachedController {
    std::unique_ptr<Controller> model;
    uint64_t id = 0;  // tells a replaced model's late bytes apart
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

bool startsWith(const Bytes& data, const Bytes& prefix)
{
    return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

// The longest prefix among `table`'s keys for `code` that `data` begins with.
template <typename Value>
std::optional<DataKey> longestPrefix(const std::map<DataKey, Value>& table, uint32_t code,
                                     const Bytes& data, bool (*usable)(const Value&))
{
    std::optional<DataKey> best;
    for (auto it = table.lower_bound(DataKey{code, {}}); it != table.end() && it->first.first == code;
         ++it) {
        if (usable(it->second) && startsWith(data, it->first.second) &&
            (!best || it->first.second.size() > best->second.size()))
            best = it->first;
    }
    return best;
}

// The first of a key's one-shot replies (used up), else its standing one.
template <typename Key>
std::optional<CannedReply> takeCanned(std::map<Key, std::deque<CannedReply>>& oneShot,
                                      const std::map<Key, CannedReply>& standing, const Key& key)
{
    auto one = oneShot.find(key);
    if (one != oneShot.end() && !one->second.empty()) {
        CannedReply c = std::move(one->second.front());
        one->second.pop_front();
        return c;
    }
    auto st = standing.find(key);
    if (st != standing.end())
        return st->second;
    return std::nullopt;
}

}  // namespace

struct Daemon::Impl {
    mutable std::mutex m;
    mutable std::condition_variable cv;
    uint64_t version = 0;  // bumped on every observable change

    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> running{false};
    int wakeRead = -1, wakeWrite = -1;
    int listenFd = -1;
    uint16_t port = 0;
    Clock::time_point t0 = Clock::now();

    std::unique_ptr<Conn> conn;
    int connCount = 0;

    // The client session, kept across connections.
    uint16_t nextId = 1;
    bool hasLastOwnId = false;
    uint16_t lastOwnId = 0;
    std::deque<OwnFrame> queue;
    std::optional<InFlight> inFlight;
    std::deque<OwedReply> owed;
    // The last request frame handled, whole: a client sends its
    // unacknowledged frame again first thing after a reconnection, and one
    // that was handled before the connection dropped must not be answered
    // twice (every awaited request gets exactly one reply).
    Bytes lastTakenFrame;
    bool repeatIdNext = false, repeatFrameNext = false;
    std::optional<uint32_t> mask;
    bool honourMask = true;
    bool answerHandshake = true;
    bool keepSession = true;
    bool readPaused = false;
    int receiveBuffer = 0;

    std::map<uint32_t, CannedReply> standing;
    std::map<uint32_t, std::deque<CannedReply>> oneShot;
    std::map<DeviceKey, CannedReply> deviceStanding;
    std::map<DeviceKey, std::deque<CannedReply>> deviceOneShot;
    std::map<DataKey, CannedReply> dataStanding;
    std::map<DataKey, std::deque<CannedReply>> dataOneShot;
    std::map<uint32_t, AttachedController> controllers;
    uint64_t controllerIds = 0;
    std::map<uint32_t, DeviceState> devices;
    std::deque<PendingFault> faults;

    std::vector<RequestLogEntry> requests;
    std::vector<SentFrame> sent;
    std::vector<Bytes> handshakes, handshakeFrames;
    std::vector<Clock::time_point> connectionTimes, keepAliveTimes;
    std::vector<SettingsBatch> batches;
    size_t keepAlives = 0, acks = 0;

    std::multimap<Clock::time_point, std::function<void()>> timers;
    std::deque<std::function<void()>> commands;

    std::function<void(const std::string&)> sink;
    std::vector<std::string> lines;

    // ---- helpers (m held) ----

    void changed()
    {
        ++version;
        cv.notify_all();
    }

    void note(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (!sink)
            return;
        char text[512];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        char line[600];
        std::snprintf(line, sizeof line, "[%10.3f] %s", secs, text);
        lines.emplace_back(line);
    }

    void wake()
    {
        char c = 1;
        if (wakeWrite >= 0) {
            ssize_t r = write(wakeWrite, &c, 1);
            (void)r;  // a full pipe already holds a wake-up
        }
    }

    void flush()
    {
        while (conn && !conn->out.empty()) {
            ssize_t n = ::send(conn->fd, conn->out.data(), conn->out.size(), MSG_NOSIGNAL);
            if (n > 0) {
                conn->out.erase(conn->out.begin(), conn->out.begin() + n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                return;
            } else {
                // Closed later, in reap(): handlers still use the connection.
                conn->failed = true;
                conn->out.clear();
                return;
            }
        }
    }

    // Closes a connection whose write failed or that was to be dropped once
    // its output had gone; runs only between handlers.
    void reap()
    {
        if (conn && conn->failed)
            closeConn("write failed");
        else if (conn && conn->closeAfterFlush && conn->out.empty())
            closeConn("dropped on purpose");
    }

    bool writeConn(const Bytes& b)
    {
        if (!conn || conn->closeAfterFlush || conn->failed)
            return false;
        conn->out.insert(conn->out.end(), b.begin(), b.end());
        flush();
        return true;
    }

    void closeConn(const char* why)
    {
        if (!conn)
            return;
        note("conn %d closed (%s)", conn->number, why);
        ::close(conn->fd);
        conn.reset();
        if (!keepSession)
            forgetSession();
        changed();
    }

    void forgetSession()
    {
        queue.clear();
        inFlight.reset();
        owed.clear();
        lastTakenFrame.clear();
    }

    void logSent(uint8_t type, uint16_t id, const Bytes& payload, bool resend)
    {
        SentFrame s;
        s.time = Clock::now();
        s.connection = conn ? conn->number : 0;
        s.type = type;
        s.id = id;
        s.payload = payload;
        s.resend = resend;
        sent.push_back(std::move(s));
        note("conn %d sent frame type %u id %u, %zu bytes%s", conn ? conn->number : 0, type, id,
             payload.size(), resend ? " (resent)" : "");
        changed();
    }

    uint16_t takeId()
    {
        uint16_t id;
        if (repeatIdNext && hasLastOwnId) {
            id = lastOwnId;
        } else {
            id = nextId;
            // 0 is skipped so that no client can take a frame for a repeat of
            // "nothing received yet".
            nextId = nextId == 65535 ? 1 : uint16_t(nextId + 1);
        }
        repeatIdNext = false;
        hasLastOwnId = true;
        lastOwnId = id;
        return id;
    }

    bool canSendData() const
    {
        return conn && conn->handshaken && !conn->closeAfterFlush && !conn->failed;
    }

    void sendNext()
    {
        if (!canSendData() || inFlight || queue.empty())
            return;
        OwnFrame f = std::move(queue.front());
        queue.pop_front();
        uint16_t id = takeId();
        inFlight = InFlight{f.type, id, f.payload};
        Bytes bytes = encodeFrame(f.type, id, f.payload);
        writeConn(bytes);
        logSent(f.type, id, f.payload, false);
        if (repeatFrameNext) {
            repeatFrameNext = false;
            writeConn(bytes);
            logSent(f.type, id, f.payload, false);
        }
        if (f.written)
            f.written();
    }

    void pumpOwed(Clock::time_point now)
    {
        while (!owed.empty() && owed.front().ready <= now) {
            OwedReply o = std::move(owed.front());
            owed.pop_front();
            queue.push_back(OwnFrame{kDataMessage, std::move(o.payload), nullptr});
            if (o.then)
                o.then();
        }
    }

    // `written` runs when the last of the frames is written, or at once when
    // the mask lets none of the records through.
    void enqueuePointer(const std::vector<PointerRecord>& records, size_t perFrame,
                        std::function<void()> written = nullptr)
    {
        if (perFrame == 0)
            perFrame = 1;
        const size_t queuedBefore = queue.size();
        std::vector<PointerRecord> chunk;
        for (const PointerRecord& r : records) {
            if (honourMask && (!mask || (r.type() & *mask) == 0))
                continue;
            chunk.push_back(r);
            if (chunk.size() == perFrame) {
                queue.push_back(OwnFrame{kDataMessage, encodePointerPayload(chunk), nullptr});
                chunk.clear();
            }
        }
        if (!chunk.empty())
            queue.push_back(OwnFrame{kDataMessage, encodePointerPayload(chunk), nullptr});
        if (queue.size() > queuedBefore)
            queue.back().written = std::move(written);
        else if (written)
            written();
        sendNext();
    }

    size_t countPassing(const std::vector<PointerRecord>& records) const
    {
        if (!honourMask)
            return records.size();
        if (!mask)
            return 0;
        return size_t(std::count_if(records.begin(), records.end(),
                                    [&](const PointerRecord& r) { return (r.type() & *mask) != 0; }));
    }

    std::optional<PendingFault> takeFault(uint32_t code)
    {
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (it->code == code || (it->code == 0 && !isNeverAnswered(code))) {
                PendingFault f = *it;
                faults.erase(it);
                return f;
            }
        }
        return std::nullopt;
    }

    std::optional<CannedReply> takeDataReply(const Request& r)
    {
        auto queued = longestPrefix<std::deque<CannedReply>>(
            dataOneShot, r.code, r.data, [](const std::deque<CannedReply>& q) { return !q.empty(); });
        if (queued) {
            std::deque<CannedReply>& q = dataOneShot[*queued];
            CannedReply c = std::move(q.front());
            q.pop_front();
            return c;
        }
        auto standing = longestPrefix<CannedReply>(dataStanding, r.code, r.data,
                                                   [](const CannedReply&) { return true; });
        if (standing)
            return dataStanding[*standing];
        return std::nullopt;
    }

    Bytes replyFor(const Request& r, uint64_t index)
    {
        std::optional<CannedReply> c = takeDataReply(r);
        if (!c)
            c = takeCanned(deviceOneShot, deviceStanding, DeviceKey{r.code, r.device});
        if (!c)
            c = takeCanned(oneShot, standing, r.code);
        if (c)
            return encodeReply(c->status, c->data);
        return encodeReply(1, defaultReplyData(index, r.code, r.outLength));
    }

    void sendAck(int connNumber, uint16_t id)
    {
        if (conn && conn->number == connNumber)
            writeConn(encodeAck(id));
    }

    void onHandshake(const Frame& f)
    {
        handshakes.push_back(f.payload);
        handshakeFrames.push_back(encodeFrame(f.header.type, f.header.id, f.payload));
        note("conn %d DATA_INIT from client: %s", conn->number,
             hexBytes(f.payload.data(), f.payload.size()).c_str());
        changed();
        if (!answerHandshake) {
            note("conn %d handshake left unanswered", conn->number);
            return;
        }
        std::string node = std::to_string(conn->number);
        writeConn(encodeFrame(kDataInit, 0, Bytes(node.begin(), node.end())));
        conn->handshaken = true;
        if (inFlight) {
            writeConn(encodeFrame(inFlight->type, inFlight->id, inFlight->payload));
            logSent(inFlight->type, inFlight->id, inFlight->payload, true);
        }
        sendNext();
    }

    void onAck(uint16_t id)
    {
        ++acks;
        if (inFlight && inFlight->id == id) {
            inFlight.reset();
            sendNext();
        } else {
            note("conn %d ack id %u ignored", conn->number, id);
        }
        changed();
    }

    void onRequest(const Frame& f)
    {
        RequestLogEntry e;
        e.index = requests.size() + 1;
        e.time = Clock::now();
        e.connection = conn->number;
        e.frameId = f.header.id;
        Request r;
        bool ok = decodeRequest(f.payload.data(), f.payload.size(), r);
        e.code = r.code;
        e.device = r.device;
        e.inLength = r.inLength;
        e.outLength = r.outLength;
        e.data = ok ? r.data : f.payload;
        e.frame = encodeFrame(f.header.type, f.header.id, f.payload);
        if (ok && carriesWidenedText(r.code)) {
            e.textMalformed = !decodeWidenedText(r.data.data(), r.data.size(), e.text);
            if (e.textMalformed)
                e.text = "malformed";
        }

        int number = conn->number;
        std::optional<PendingFault> fault;
        if (!ok) {
            e.disposition = Disposition::Malformed;
        } else if (conn->hasLastId && conn->lastId == f.header.id) {
            e.disposition = Disposition::Repeat;
        } else if (!conn->sawRequest && !lastTakenFrame.empty() && e.frame == lastTakenFrame) {
            e.disposition = Disposition::Repeat;   // resent after a reconnection
        } else {
            fault = takeFault(r.code);
            if (fault && (fault->fault == Fault::DropBeforeAck || fault->fault == Fault::LoseRequest))
                e.disposition = Disposition::Lost;
        }
        note("#%llu conn %d id %u code 0x%X dev %u in %u out %u data [%s] %s%s%s",
             (unsigned long long)e.index, number, e.frameId, e.code, e.device, e.inLength,
             e.outLength, hexBytes(e.data.data(), e.data.size()).c_str(),
             dispositionName(e.disposition), fault ? ", fault " : "",
             fault ? faultName(fault->fault) : "");
        if (carriesWidenedText(e.code) && ok)
            note("#%llu text %s%.200s%s", (unsigned long long)e.index, e.textMalformed ? "" : "\"",
                 e.text.c_str(), e.textMalformed ? "" : "\"");
        requests.push_back(e);
        conn->sawRequest = true;
        changed();

        if (e.disposition == Disposition::Lost) {
            if (fault->fault == Fault::DropBeforeAck)
                conn->closeAfterFlush = true;
            return;
        }
        if (e.disposition != Disposition::Taken) {
            sendAck(number, f.header.id);
            return;
        }
        conn->hasLastId = true;
        conn->lastId = f.header.id;
        lastTakenFrame = e.frame;
        acknowledge(number, f.header.id, fault);
        handle(r, e, fault);
    }

    static bool onControllerRoad(uint32_t code)
    {
        return code == kCodeSendData || code == kCodeSendMacro || code == kCodeSendMacroSync;
    }

    // The attached model's result for a request it takes.
    std::optional<ControllerResult> askController(const Request& r, const RequestLogEntry& e)
    {
        auto it = controllers.find(r.device);
        if (it == controllers.end() || !onControllerRoad(r.code))
            return std::nullopt;
        ControllerRequest in;
        in.index = e.index;
        in.code = r.code;
        in.data = r.data;
        in.hasText = carriesWidenedText(r.code) && !e.textMalformed;
        in.text = e.text;
        Controller& model = *it->second.model;
        size_t before = model.steps().size();
        ControllerResult res = model.onRequest(in);
        noteSteps(r.device, model, before);
        if (!res.claimed)
            return std::nullopt;
        changed();
        return res;
    }

    // Why controller bytes of `device` cannot become records now ("" when
    // they can).
    std::string answerGateClosed(uint32_t device) const
    {
        auto it = devices.find(device);
        DeviceState s = it == devices.end() ? DeviceState() : it->second;
        if (!s.rawMode)
            return "raw mode off";
        if (s.blockSize != 1)
            return "block size " + std::to_string(s.blockSize);
        if (!mask || (*mask & kPointerRawByte) == 0)
            return "type mask without 8";
        return "";
    }

    // `written` runs once the bytes went out, or at once when they were
    // dropped.
    void emitControllerBytes(uint32_t device, uint64_t modelId, size_t step, const Bytes& bytes,
                             std::function<void()> written = nullptr)
    {
        std::string why = answerGateClosed(device);
        if (!why.empty()) {
            auto it = controllers.find(device);
            if (it != controllers.end() && it->second.id == modelId)
                it->second.model->markDropped(step, why);
            note("dev %u: %zu controller bytes dropped (%s): %s", device, bytes.size(), why.c_str(),
                 hexBytes(bytes.data(), bytes.size()).c_str());
            changed();
            if (written)
                written();
            return;
        }
        std::vector<PointerRecord> records;
        for (uint8_t b : bytes)
            records.push_back(makeRawByte(uint8_t(device), b));
        enqueuePointer(records, kAnswerRecordsPerFrame, std::move(written));
    }

    // Runs fn after `ms`, or now when there is no wait.
    void after(uint32_t ms, std::function<void()> fn)
    {
        if (ms == 0)
            fn();
        else
            timers.emplace(Clock::now() + std::chrono::milliseconds(ms), std::move(fn));
    }

    // Byte k of a trickled answer, then the next one `gapMs` after it was
    // written: counted from a fixed start, the gaps would shrink to nothing
    // behind a client slow to acknowledge, or a late pass of the loop.
    void trickle(uint32_t device, uint64_t modelId, const ControllerAnswer& a, size_t k)
    {
        auto next = [this, device, modelId, a, k] {
            if (k + 1 < a.bytes.size())
                after(a.gapMs, [this, device, modelId, a, k] { trickle(device, modelId, a, k + 1); });
        };
        emitControllerBytes(device, modelId, a.step, Bytes{a.bytes[k]}, next);
    }

    // Sends an answer's bytes now, later, or one at a time.
    void scheduleAnswer(uint32_t device, uint64_t modelId, const ControllerAnswer& a)
    {
        if (a.gapMs && !a.bytes.empty()) {
            after(a.delayMs, [this, device, modelId, a] { trickle(device, modelId, a, 0); });
            return;
        }
        after(a.delayMs, [this, device, modelId, a] {
            emitControllerBytes(device, modelId, a.step, a.bytes);
        });
    }

    void scheduleAnswers(uint32_t device, const std::vector<ControllerAnswer>& answers,
                         std::optional<AnswerOrder> only)
    {
        auto it = controllers.find(device);
        uint64_t modelId = it == controllers.end() ? 0 : it->second.id;
        for (const ControllerAnswer& a : answers)
            if (!only || a.order == *only)
                scheduleAnswer(device, modelId, a);
    }

    // The switches that decide whether controller bytes reach the client.
    void applyDeviceSwitch(const Request& r)
    {
        const bool word = r.code == kCodeRawDataMode || r.code == kCodeRawBlockSize;
        const bool flag = r.code == kCodeMousePortEnable || r.code == kCodeMousePortDevice;
        if ((word && r.data.size() < 4) || (flag && r.data.empty()) || (!word && !flag))
            return;
        DeviceState& s = devices[r.device];
        if (r.code == kCodeRawDataMode)
            s.rawMode = readU32(r.data.data()) != 0;
        else if (r.code == kCodeRawBlockSize)
            s.blockSize = readU32(r.data.data());
        else
            s.mousePort = r.data[0] != 0;
        note("dev %u: raw mode %s, block size %u, mouse port %s", r.device, s.rawMode ? "on" : "off",
             s.blockSize, s.mousePort ? "on" : "off");
        changed();
    }

    void noteSteps(uint32_t device, const Controller& c, size_t from)
    {
        const std::vector<ControllerStep>& steps = c.steps();
        for (size_t i = from; i < steps.size(); ++i) {
            const ControllerStep& s = steps[i];
            note("#%llu dev %u step %s%s%s%s%s%s%s", (unsigned long long)s.request, device,
                 s.step.c_str(), s.text.empty() ? "" : " ", s.text.c_str(),
                 s.fault.empty() ? "" : ", fault ", s.fault.c_str(),
                 s.answered ? " -> " : "",
                 s.answered ? hexBytes(s.answer.data(), s.answer.size()).c_str() : "");
        }
    }

    void acknowledge(int number, uint16_t id, const std::optional<PendingFault>& fault)
    {
        Fault kind = fault ? fault->fault : Fault::LoseRequest;  // LoseRequest never gets here
        if (!fault) {
            sendAck(number, id);
        } else if (kind == Fault::DelayAck) {
            timers.emplace(Clock::now() + std::chrono::milliseconds(fault->param),
                           [this, number, id] { sendAck(number, id); });
        } else if (kind == Fault::Stall) {
            timers.emplace(Clock::now() + std::chrono::milliseconds(fault->param),
                           [this, number, id] { sendAck(number, id); });
        } else if (kind == Fault::DropAck) {
            // no ack at all
        } else if (kind == Fault::WrongIdAck) {
            sendAck(number, uint16_t(id + 1));
            sendAck(number, id);
        } else if (kind == Fault::DuplicateAck) {
            sendAck(number, id);
            sendAck(number, id);
        } else if (kind == Fault::DropAfterAck) {
            sendAck(number, id);
            conn->closeAfterFlush = true;
        } else {
            sendAck(number, id);
        }
    }

    // What the daemon keeps of a request whatever its answer.
    void observe(const Request& r, uint64_t index)
    {
        if (r.code == kCodeSetReadDataType && r.data.size() >= 4) {
            mask = readU32(r.data.data());
            changed();
        }
        if (carriesSettingsRecords(r.code)) {
            SettingsBatch b;
            b.requestIndex = index;
            b.code = r.code;
            if (decodeSettingsChanges(r.data.data(), r.data.size(), b.records)) {
                note("#%llu carries %zu settings records", (unsigned long long)index,
                     b.records.size());
                batches.push_back(std::move(b));
                changed();
            }
        }
    }

    // The reply an awaited request gets, shaped by its fault; none for
    // NoReply.
    std::optional<OwedReply> replyTo(const Request& r, uint64_t index,
                                     const std::optional<PendingFault>& fault,
                                     const std::optional<ControllerResult>& model)
    {
        Fault kind = fault ? fault->fault : Fault::LoseRequest;  // LoseRequest never gets here
        if (fault && kind == Fault::NoReply)
            return std::nullopt;
        OwedReply o;
        o.ready = Clock::now();
        if (fault && kind == Fault::OneByteReply) {
            o.payload = Bytes{kReplyKind};
        } else if (fault && kind == Fault::LongReply) {
            Bytes data = defaultReplyData(index, r.code, UINT32_MAX);
            data.resize(size_t(r.outLength) + (fault->param ? fault->param : 8), 0xA5);
            o.payload = encodeReply(1, data);
        } else {
            if (model) {
                o.payload = encodeReply(model->status, model->replyData);
                o.ready += std::chrono::milliseconds(model->replyDelayMs);
            } else {
                o.payload = replyFor(r, index);
            }
            if (fault && (kind == Fault::DelayReply || kind == Fault::Stall))
                o.ready += std::chrono::milliseconds(fault->param);
        }
        return o;
    }

    void handle(const Request& r, const RequestLogEntry& e, const std::optional<PendingFault>& fault)
    {
        observe(r, e.index);
        if (isNeverAnswered(r.code)) {
            applyDeviceSwitch(r);
            return;
        }
        std::optional<ControllerResult> model = askController(r, e);
        std::vector<ControllerAnswer> answers;
        if (model)
            answers = std::move(model->answers);
        scheduleAnswers(r.device, answers, AnswerOrder::BeforeReply);
        std::optional<OwedReply> o = replyTo(r, e.index, fault, model);
        // A switch takes effect unless its reply says it failed.
        if (!o || o->payload.size() < 2 || o->payload[1] == 1)
            applyDeviceSwitch(r);
        if (!o) {
            scheduleAnswers(r.device, answers, AnswerOrder::AfterReply);
            return;
        }
        uint32_t device = r.device;
        o->then = [this, device, answers] { scheduleAnswers(device, answers, AnswerOrder::AfterReply); };
        owed.push_back(std::move(*o));
        pumpOwed(Clock::now());
        sendNext();
    }

    void onFrame(const Frame& f)
    {
        switch (f.header.type) {
        case kDataInit:
            onHandshake(f);
            break;
        case kDataAck:
            onAck(f.header.id);
            break;
        case kDataMessage:
            onRequest(f);
            break;
        case kDataKeepAlive:
            ++keepAlives;
            keepAliveTimes.push_back(Clock::now());
            note("conn %d keep-alive", conn->number);
            changed();
            break;
        default:
            note("conn %d frame of type %u ignored", conn->number, f.header.type);
            break;
        }
    }

    void readConn()
    {
        uint8_t buf[65536];
        bool eof = false;
        while (conn) {
            ssize_t n = ::recv(conn->fd, buf, sizeof buf, 0);
            if (n > 0) {
                conn->reader.feed(buf, size_t(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                break;
            eof = true;
            break;
        }
        Frame f;
        while (conn && !conn->closeAfterFlush && !conn->failed) {
            FrameReader::Status s = conn->reader.next(f);
            if (s == FrameReader::Status::NeedMore)
                break;
            if (s == FrameReader::Status::TooLong) {
                closeConn("announced payload too long");
                return;
            }
            onFrame(f);
        }
        if (eof && conn)
            closeConn(conn->reader.buffered() ? "peer closed mid-frame" : "peer closed");
    }

    void acceptConn()
    {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        setNonBlocking(fd);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (conn)
            closeConn("replaced by a new connection");
        conn = std::make_unique<Conn>();
        conn->fd = fd;
        conn->number = ++connCount;
        connectionTimes.push_back(Clock::now());
        note("conn %d accepted", conn->number);
        changed();
    }

    void runTimers(Clock::time_point now)
    {
        while (!timers.empty() && timers.begin()->first <= now) {
            auto fn = std::move(timers.begin()->second);
            timers.erase(timers.begin());
            fn();
        }
        pumpOwed(now);
        sendNext();
    }

    int pollTimeoutMs(Clock::time_point now) const
    {
        Clock::time_point next = now + std::chrono::milliseconds(kPollCapMs);
        if (!timers.empty())
            next = std::min(next, timers.begin()->first);
        if (!owed.empty())
            next = std::min(next, owed.front().ready);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
        return int(std::max<long long>(0, ms + (next > now ? 1 : 0)));
    }

    void emitLines(std::unique_lock<std::mutex>& lk)
    {
        if (lines.empty() || !sink)
            return;
        std::vector<std::string> out;
        out.swap(lines);
        auto s = sink;
        lk.unlock();
        for (const std::string& l : out)
            s(l);
        lk.lock();
    }

    void loop()
    {
        std::unique_lock<std::mutex> lk(m);
        while (!stopping) {
            pollfd fds[3];
            int n = 0;
            fds[n++] = pollfd{wakeRead, POLLIN, 0};
            int listenAt = -1, connAt = -1;
            if (listenFd >= 0) {
                listenAt = n;
                fds[n++] = pollfd{listenFd, POLLIN, 0};
            }
            // While reading is paused a connection is watched only for its
            // output (a hang-up would otherwise wake the loop for ever).
            if (conn && (!readPaused || !conn->out.empty())) {
                connAt = n;
                short ev = readPaused ? 0 : POLLIN;
                if (!conn->out.empty())
                    ev |= POLLOUT;
                fds[n++] = pollfd{conn->fd, ev, 0};
            }
            int timeout = pollTimeoutMs(Clock::now());
            int connNumber = conn ? conn->number : 0;
            lk.unlock();
            int r = ::poll(fds, nfds_t(n), timeout);
            lk.lock();
            if (r < 0 && errno != EINTR)
                break;
            if (r > 0 && (fds[0].revents & POLLIN)) {
                char drain[64];
                while (read(wakeRead, drain, sizeof drain) > 0) {
                }
            }
            while (!commands.empty()) {
                auto fn = std::move(commands.front());
                commands.pop_front();
                fn();
            }
            // The connection may have changed while commands ran.
            bool sameConn = conn && conn->number == connNumber;
            if (r > 0 && sameConn && connAt >= 0) {
                short re = fds[connAt].revents;
                if (re & POLLOUT)
                    flush();
                if (conn && !readPaused && (re & (POLLIN | POLLHUP | POLLERR)))
                    readConn();
            }
            if (r > 0 && listenAt >= 0 && listenFd >= 0 && (fds[listenAt].revents & POLLIN))
                acceptConn();
            runTimers(Clock::now());
            flush();
            reap();
            changed();
            emitLines(lk);
        }
        // Callers still waiting on a command are not left to time out.
        while (!commands.empty()) {
            auto fn = std::move(commands.front());
            commands.pop_front();
            fn();
        }
        if (conn)
            closeConn("daemon stopped");
        changed();
        emitLines(lk);
    }

    // Runs fn on the daemon's thread (or here when it does not run) and
    // returns once it ran.
    void run(std::function<void()> fn)
    {
        std::unique_lock<std::mutex> lk(m);
        if (!running || std::this_thread::get_id() == thread.get_id()) {
            fn();
            changed();
            return;
        }
        auto done = std::make_shared<bool>(false);
        commands.push_back([fn = std::move(fn), done] {
            fn();
            *done = true;
        });
        wake();
        cv.wait_for(lk, kCommandTimeout, [&] { return *done || !running; });
    }
};

Daemon::Daemon() : d_(new Impl) {}

Daemon::~Daemon() { stop(); }

bool Daemon::start(uint16_t port)
{
    std::lock_guard<std::mutex> lk(d_->m);
    if (d_->running)
        return false;
    int p[2];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    uint16_t bound = 0;
    int fd = openListener(port, &bound, d_->receiveBuffer);
    if (fd < 0) {
        close(p[0]);
        close(p[1]);
        return false;
    }
    d_->wakeRead = p[0];
    d_->wakeWrite = p[1];
    d_->listenFd = fd;
    d_->port = bound;
    d_->t0 = Clock::now();
    d_->stopping = false;
    d_->running = true;
    d_->note("listening on 127.0.0.1:%u", bound);
    d_->thread = std::thread([this] { d_->loop(); });
    return true;
}

uint16_t Daemon::port() const
{
    std::lock_guard<std::mutex> lk(d_->m);
    return d_->port;
}

void Daemon::stop()
{
    {
        std::lock_guard<std::mutex> lk(d_->m);
        if (!d_->running)
            return;
        d_->stopping = true;
        d_->wake();
    }
    if (d_->thread.joinable())
        d_->thread.join();
    std::lock_guard<std::mutex> lk(d_->m);
    d_->running = false;
    if (d_->listenFd >= 0)
        close(d_->listenFd);
    close(d_->wakeRead);
    close(d_->wakeWrite);
    d_->listenFd = d_->wakeRead = d_->wakeWrite = -1;
    d_->changed();
}

bool Daemon::running() const { return d_->running; }

// ---- replies ----

Bytes Daemon::defaultReplyData(uint64_t requestIndex, uint32_t code, uint32_t outLength)
{
    Bytes b;
    appendU32(b, uint32_t(requestIndex));
    appendU32(b, code);
    if (b.size() > outLength)
        b.resize(outLength);
    return b;
}

void Daemon::setReply(uint32_t code, uint8_t status, const Bytes& data)
{
    d_->run([=] { d_->standing[code] = CannedReply{status, data}; });
}

void Daemon::clearReply(uint32_t code)
{
    d_->run([=] { d_->standing.erase(code); });
}

void Daemon::queueReply(uint32_t code, uint8_t status, const Bytes& data)
{
    d_->run([=] { d_->oneShot[code].push_back(CannedReply{status, data}); });
}

void Daemon::setDeviceReply(uint32_t code, uint32_t device, uint8_t status, const Bytes& data)
{
    d_->run([=] { d_->deviceStanding[DeviceKey{code, device}] = CannedReply{status, data}; });
}

void Daemon::queueDeviceReply(uint32_t code, uint32_t device, uint8_t status, const Bytes& data)
{
    d_->run([=] { d_->deviceOneShot[DeviceKey{code, device}].push_back(CannedReply{status, data}); });
}

void Daemon::clearDeviceReply(uint32_t code, uint32_t device)
{
    d_->run([=] {
        d_->deviceStanding.erase(DeviceKey{code, device});
        d_->deviceOneShot.erase(DeviceKey{code, device});
    });
}

void Daemon::setDataReply(uint32_t code, const Bytes& prefix, uint8_t status, const Bytes& data)
{
    d_->run([=] { d_->dataStanding[DataKey{code, prefix}] = CannedReply{status, data}; });
}

void Daemon::queueDataReply(uint32_t code, const Bytes& prefix, uint8_t status, const Bytes& data)
{
    d_->run([=] { d_->dataOneShot[DataKey{code, prefix}].push_back(CannedReply{status, data}); });
}

void Daemon::clearDataReply(uint32_t code, const Bytes& prefix)
{
    d_->run([=] {
        d_->dataStanding.erase(DataKey{code, prefix});
        d_->dataOneShot.erase(DataKey{code, prefix});
    });
}

void Daemon::attachController(uint32_t device, const ControllerSpec& spec)
{
    d_->run([=] {
        std::unique_ptr<Controller> c = Controller::create(spec);
        if (!c)
            return;
        d_->controllers[device] = AttachedController{std::move(c), ++d_->controllerIds};
        d_->note("dev %u: %s controller attached", device, controllerKindName(spec.kind));
    });
}

void Daemon::detachController(uint32_t device)
{
    d_->run([=] { d_->controllers.erase(device); });
}

Bytes Daemon::controllerMemory(uint32_t device) const
{
    std::lock_guard<std::mutex> lk(d_->m);
    auto it = d_->controllers.find(device);
    return it == d_->controllers.end() ? Bytes() : it->second.model->memory();
}

std::vector<ControllerStep> Daemon::controllerSteps(uint32_t device) const
{
    std::lock_guard<std::mutex> lk(d_->m);
    auto it = d_->controllers.find(device);
    return it == d_->controllers.end() ? std::vector<ControllerStep>() : it->second.model->steps();
}

DeviceState Daemon::deviceState(uint32_t device) const
{
    std::lock_guard<std::mutex> lk(d_->m);
    auto it = d_->devices.find(device);
    return it == d_->devices.end() ? DeviceState() : it->second;
}

void Daemon::setAnswerHandshake(bool answer)
{
    d_->run([=] { d_->answerHandshake = answer; });
}

// ---- faults ----

void Daemon::injectFault(Fault f, uint32_t code, uint32_t param)
{
    d_->run([=] {
        d_->faults.push_back(PendingFault{f, code, param});
        d_->note("fault %s armed for code 0x%X", faultName(f), code);
    });
}

void Daemon::clearFaults()
{
    d_->run([=] { d_->faults.clear(); });
}

void Daemon::releaseDelayedReplies()
{
    d_->run([=] {
        Clock::time_point now = Clock::now();
        for (OwedReply& o : d_->owed)
            o.ready = std::min(o.ready, now);
        d_->note("delayed replies released");
        d_->pumpOwed(now);
        d_->sendNext();
    });
}

void Daemon::repeatNextOwnId()
{
    d_->run([=] { d_->repeatIdNext = true; });
}

void Daemon::repeatNextOwnFrame()
{
    d_->run([=] { d_->repeatFrameNext = true; });
}

bool Daemon::sendEmptyFrame()
{
    bool ok = false;
    d_->run([&] {
        ok = d_->writeConn(encodeFrame(kDataMessage, d_->nextId, {}));
        d_->note("empty frame %s", ok ? "sent" : "not sent (no connection)");
    });
    return ok;
}

bool Daemon::sendHugeLength(uint32_t length)
{
    bool ok = false;
    d_->run([&] {
        uint8_t h[kHeaderSize];
        encodeHeader(FrameHeader{kDataMessage, d_->nextId, length}, h);
        ok = d_->writeConn(Bytes(h, h + kHeaderSize));
        d_->note("header announcing %u bytes %s", length, ok ? "sent" : "not sent");
    });
    return ok;
}

bool Daemon::sendHalfFrame()
{
    bool ok = false;
    d_->run([&] {
        Bytes whole = encodeFrame(kDataMessage, d_->nextId,
                                  encodePointerPayload({makeXY(1, 0, 100, 100)}));
        whole.resize(whole.size() / 2);
        ok = d_->writeConn(whole);
        d_->note("half frame of %zu bytes %s", whole.size(), ok ? "sent" : "not sent");
    });
    return ok;
}

bool Daemon::sendRaw(const Bytes& bytes)
{
    bool ok = false;
    d_->run([&] { ok = d_->writeConn(bytes); });
    return ok;
}

void Daemon::dropConnection()
{
    d_->run([=] { d_->closeConn("dropped on command"); });
}

void Daemon::setReadPaused(bool paused)
{
    d_->run([=] {
        d_->readPaused = paused;
        d_->note("reading %s", paused ? "paused" : "resumed");
    });
}

void Daemon::setReceiveBuffer(int bytes)
{
    d_->run([=] {
        d_->receiveBuffer = bytes;
        if (d_->listenFd >= 0 && bytes > 0)
            setsockopt(d_->listenFd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    });
}

void Daemon::closeListener()
{
    d_->run([=] {
        if (d_->listenFd >= 0) {
            close(d_->listenFd);
            d_->listenFd = -1;
            d_->note("listener closed");
        }
    });
}

bool Daemon::reopenListener()
{
    bool ok = false;
    d_->run([&] {
        if (d_->listenFd >= 0) {
            ok = true;
            return;
        }
        uint16_t bound = 0;
        d_->listenFd = openListener(d_->port, &bound, d_->receiveBuffer);
        ok = d_->listenFd >= 0;
        d_->note("listener %s", ok ? "reopened" : "could not be reopened");
    });
    return ok;
}

// ---- daemon data ----

size_t Daemon::sendPointerRecords(const std::vector<PointerRecord>& records, size_t perFrame)
{
    size_t n = 0;
    d_->run([&] {
        n = d_->countPassing(records);
        d_->enqueuePointer(records, perFrame);
    });
    return n;
}

void Daemon::schedulePointerFrames(const std::vector<std::vector<PointerRecord>>& frames,
                                   int intervalMs)
{
    d_->run([=] {
        Clock::time_point now = Clock::now();
        for (size_t k = 0; k < frames.size(); ++k) {
            const std::vector<PointerRecord>& fr = frames[k];
            d_->timers.emplace(now + std::chrono::milliseconds(long(intervalMs) * long(k)),
                               [this, fr] { d_->enqueuePointer(fr, fr.size()); });
        }
    });
}

void Daemon::sendPayload(const Bytes& payload, uint8_t type)
{
    d_->run([=] {
        d_->queue.push_back(OwnFrame{type, payload, nullptr});
        d_->sendNext();
    });
}

void Daemon::setHonourTypeMask(bool honour)
{
    d_->run([=] { d_->honourMask = honour; });
}

void Daemon::resetSession()
{
    d_->run([=] {
        d_->forgetSession();
        d_->timers.clear();
    });
}

void Daemon::setKeepSessionAcrossConnections(bool keep)
{
    d_->run([=] { d_->keepSession = keep; });
}

// ---- observation ----

std::vector<RequestLogEntry> Daemon::requests() const
{
    std::lock_guard<std::mutex> lk(d_->m);
    return d_->requests;
}

size_t Daemon::requestCount() const
{
    std::lock_guard<std::mutex> lk(d_->m);
    return d_->requests.size();
}

std::vector<SentFrame> Daemon::sentFrames() const
{
    std::lock_guard<std::mutex> lk(d_->m);
    return d_->sent;
}

std::vector<RequestLogEntry> Daemon::requestsWithCode(uint32_t code) const
{
    std::lock_guard<std::mutex> lk(d_->m);
    std::vector<RequestLogEntry> out;
    for (const RequestLogEntry& e : d_->requests)
        if (e.code == code)
            out.push_back(e);
    return out;
}

std::vector<Bytes> Daemon::handshakeFrames() const
{
    std::lock_guard<std::mutex> lk(d_->m);
    return d_->handshakeFrames;
}

std::vector<Clock::time_point> Daemon::connectionTimes() const
{
    std::lock_guard<std::mutex> lk(d_->m);
    return d_->connectionTimes;
}

std::vector<Clock::time_point> Daemon::keepAliveTimes() const
{
    std::lock_guard<std::mutex> lk(d_->m);
    return d_->keepAliveTimes;
}

std::vector<Bytes> Daemon::handshakes() const
{
    std::lock_guard<std::mutex> lk(d_->m);
    return d_->handshakes;
}

std::vector<SettingsBatch> Daemon::settingsBatches() const
{
    std::lock_guard<std::mutex> lk(d_->m);
    return d_->batches;
}

std::optional<uint32_t> Daemon::lastTypeMask() const
{
    std::lock_guard<std::mutex> lk(d_->m);
    return d_->mask;
}

int Daemon::connectionCount() const
{
    std::lock_guard<std::mutex> lk(d_->m);
    return d_->connCount;
}

bool Daemon::connected() const
{
    std::lock_guard<std::mutex> lk(d_->m);
    return d_->conn != nullptr;
}

size_t Daemon::keepAliveCount() const
{
    std::lock_guard<std::mutex> lk(d_->m);
    return d_->keepAlives;
}

size_t Daemon::acksReceived() const
{
    std::lock_guard<std::mutex> lk(d_->m);
    return d_->acks;
}

bool Daemon::outgoingIdle() const
{
    std::lock_guard<std::mutex> lk(d_->m);
    return d_->queue.empty() && !d_->inFlight && d_->owed.empty();
}

bool Daemon::waitUntil(const std::function<bool()>& pred, int timeoutMs) const
{
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lk(d_->m);
    for (;;) {
        uint64_t seen = d_->version;
        lk.unlock();
        if (pred())
            return true;
        lk.lock();
        Clock::time_point now = Clock::now();
        if (now >= deadline)
            return false;
        d_->cv.wait_until(lk, std::min(deadline, now + kWaitRecheck),
                          [&] { return d_->version != seen; });
    }
}

bool Daemon::waitForRequests(size_t n, int timeoutMs) const
{
    return waitUntil([&] { return requestCount() >= n; }, timeoutMs);
}

bool Daemon::waitForCode(uint32_t code, int timeoutMs, uint64_t afterIndex,
                         RequestLogEntry* out) const
{
    return waitUntil(
        [&] {
            std::lock_guard<std::mutex> lk(d_->m);
            for (const RequestLogEntry& e : d_->requests) {
                if (e.index > afterIndex && e.code == code) {
                    if (out)
                        *out = e;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
}

bool Daemon::waitForConnections(int n, int timeoutMs) const
{
    return waitUntil([&] { return connectionCount() >= n; }, timeoutMs);
}

bool Daemon::waitForHandshakes(size_t n, int timeoutMs) const
{
    return waitUntil([&] { return handshakes().size() >= n; }, timeoutMs);
}

bool Daemon::waitForDisconnect(int timeoutMs) const
{
    return waitUntil([&] { return !connected(); }, timeoutMs);
}

bool Daemon::waitForKeepAlives(size_t n, int timeoutMs) const
{
    return waitUntil([&] { return keepAliveCount() >= n; }, timeoutMs);
}

bool Daemon::waitForOutgoingIdle(int timeoutMs) const
{
    return waitUntil([&] { return outgoingIdle(); }, timeoutMs);
}

void Daemon::setLogSink(std::function<void(const std::string&)> sink)
{
    std::lock_guard<std::mutex> lk(d_->m);
    d_->sink = std::move(sink);
}

}  // namespace vexosim
