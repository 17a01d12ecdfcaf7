// The stand-in daemon's thread: its poll loop, the connection and the
// daemon's own frames (ids, the one unacknowledged frame, the send queue),
// start and stop.
#include "vexosim_internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vexosim {

using namespace detail;

// Gives each Fault the short hyphenated name used in log lines; a value outside the listed
// enumerators, such as one cast from an integer, falls through to "?".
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
    case Fault::HoldAck: return "hold-ack";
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

namespace detail {

// Keeps the descriptor's existing status flags and adds O_NONBLOCK; returns false when either the
// read or the write of the flags fails.
bool setNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Binds to the loopback address only, so nothing off the host can connect. With port 0 the kernel
// chooses the port, and getsockname reads the chosen one back into *bound. On any failure the
// socket is closed and -1 is returned, so the caller has nothing to clean up.
int openListener(uint16_t port, uint16_t* bound, int receiveBuffer)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    // Lets a restarted listener bind the same port while connections from before are still winding
    // down.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !listenOn(fd, receiveBuffer)) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *bound = ntohs(a.sin_port);
    return fd;
}

// The backlog is 8. The listener is made non-blocking so that accept4 in acceptConn returns at
// once instead of blocking the loop when a wake-up finds no pending connection. A failing
// SO_RCVBUF is ignored and the system's size stays.
bool listenOn(int fd, int receiveBuffer)
{
    // Set on the listener: accepted sockets take it from there, before the
    // window is first announced.
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    return listen(fd, 8) == 0 && setNonBlocking(fd);
}

// Binds a socket to the port but never listens on it, so it holds the port. Returns the descriptor
// or -1; stop() closes it as reservedFd.
int reservePort(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Lets the listener bind beside it again; a bind to port 0 still never
    // shares a port with a socket that is bound and not listening.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace detail

// Each state change ends here: version counts the changes, and notify_all wakes every thread
// waiting on cv so it checks its condition again.
void Daemon::Impl::changed()
{
    ++version;
    cv.notify_all();
}

// Without a sink nothing is kept. Text longer than 511 bytes is cut short. Each line gets the
// seconds since start() with millisecond precision, e.g. "[     1.250] conn 1 accepted". Lines
// only pile up here; emitLines hands them to the sink outside the lock.
void Daemon::Impl::note(const char* fmt, ...)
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

// One byte on the pipe makes the loop's poll, which always watches wakeRead, return. The pipe is
// non-blocking, so a full pipe makes the write fail instead of blocking the caller.
void Daemon::Impl::wake()
{
    char c = 1;
    if (wakeWrite >= 0) {
        ssize_t r = write(wakeWrite, &c, 1);
        (void)r;  // a full pipe already holds a wake-up
    }
}

// Sends as much of the output as the socket takes and erases that prefix. On would-block the rest
// waits for POLLOUT in the loop. A return of 0 or any other error marks the connection failed.
// MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
void Daemon::Impl::flush()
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
void Daemon::Impl::reap()
{
    // A failed write is checked first, so a failed connection that also has closeAfterFlush set is
    // logged as a write failure.
    if (conn && conn->failed)
        closeConn("write failed");
    else if (conn && conn->closeAfterFlush && conn->out.empty())
        closeConn("dropped on purpose");
}

// Returns false and drops the bytes when there is no connection or it is closing or failed.
// Otherwise it appends and tries to send at once.
bool Daemon::Impl::writeConn(const Bytes& b)
{
    if (!conn || conn->closeAfterFlush || conn->failed)
        return false;
    conn->out.insert(conn->out.end(), b.begin(), b.end());
    flush();
    return true;
}

// Unless keepSession is set, the session goes with the connection, so nothing queued reaches the
// next one.
void Daemon::Impl::closeConn(const char* why)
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

void Daemon::Impl::forgetSession()
{
    queue.clear();
    inFlight.reset();
    owed.clear();
    lastTaken = 0;
    // The frames of the answers going out are gone: so are the answers.
    answerLines.clear();
}

// Counts pointer records only in first writes: the payload's first byte is the kind and each
// record after it takes kPointerRecordSize bytes. A payload of 1 + 3 × kPointerRecordSize bytes
// adds 3. Leftover bytes that make no whole record are not counted.
void Daemon::Impl::logSent(uint8_t type, uint16_t id, const Bytes& payload, bool resend)
{
    SentFrame s;
    s.time = Clock::now();
    s.connection = conn ? conn->number : 0;
    s.type = type;
    s.id = id;
    s.payload = payload;
    s.resend = resend;
    if (!resend && type == kDataMessage && !payload.empty() && payload[0] == kPointerKind)
        pointerRecords += (payload.size() - 1) / kPointerRecordSize;
    sent.push_back(std::move(s));
    note("conn %d sent frame type %u id %u, %zu bytes%s", conn ? conn->number : 0, type, id,
         payload.size(), resend ? " (resent)" : "");
    changed();
}

// The previous id is reused only if one was ever issued; otherwise the counter goes on and wraps
// from 65535 to 1. The repeat flag is cleared on either path, so it affects one frame.
uint16_t Daemon::Impl::takeId()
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

bool Daemon::Impl::canSendData() const
{
    return conn && conn->handshaken && !conn->closeAfterFlush && !conn->failed;
}

// At most one frame is unacknowledged: nothing leaves while inFlight is set. inFlight is recorded
// before the write, so an ack that arrives at once finds it. The repeated copy is logged as a
// first write too, so its records count twice. `written` runs once the bytes are handed to
// writeConn, even if some still wait in the output buffer.
void Daemon::Impl::sendNext()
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

// Only the front is checked, so an owed reply that is not yet due holds back every reply behind
// it, even ones already due. Each reply is queued before its `then` runs.
void Daemon::Impl::pumpOwed(Clock::time_point now)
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
void Daemon::Impl::enqueuePointer(const std::vector<PointerRecord>& records, size_t perFrame,
                                  std::function<void()> written)
{
    // A perFrame of 0 would never fill a chunk, so it counts as 1.
    if (perFrame == 0)
        perFrame = 1;
    const size_t queuedBefore = queue.size();
    std::vector<PointerRecord> chunk;
    for (const PointerRecord& r : records) {
        // While the mask is honoured and none has been received, no record passes.
        if (honourMask && (!mask || (r.type() & *mask) == 0))
            continue;
        chunk.push_back(r);
        if (chunk.size() == perFrame) {
            // With 5 passing records and perFrame 2, frames of 2, 2 and then 1 record are queued.
            queue.push_back(OwnFrame{kDataMessage, encodePointerPayload(chunk), nullptr});
            chunk.clear();
        }
    }
    if (!chunk.empty())
        queue.push_back(OwnFrame{kDataMessage, encodePointerPayload(chunk), nullptr});
    // Growth in the queue tells whether this call added a frame; `written` goes on the last one
    // added.
    if (queue.size() > queuedBefore)
        queue.back().written = std::move(written);
    else if (written)
        written();
    sendNext();
}

// Applies the same filter as enqueuePointer, so the count matches what it would queue.
size_t Daemon::Impl::countPassing(const std::vector<PointerRecord>& records) const
{
    if (!honourMask)
        return records.size();
    if (!mask)
        return 0;
    return size_t(std::count_if(records.begin(), records.end(),
                                [&](const PointerRecord& r) { return (r.type() & *mask) != 0; }));
}

// An ack for a request from an earlier connection is dropped and never goes out on the one that
// replaced it.
void Daemon::Impl::sendAck(int connNumber, uint16_t id)
{
    if (conn && conn->number == connNumber)
        writeConn(encodeAck(id));
}

void Daemon::Impl::onFrame(const Frame& f)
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

// First drains the socket into the reader until it would block; a return of 0 or any other error
// counts as end of input. Then complete frames are handled one by one, stopping as soon as a
// handler closes or marks the connection. On end of input, bytes still buffered show that the peer
// stopped mid-frame.
void Daemon::Impl::readConn()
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

void Daemon::Impl::acceptConn()
{
    // Non-blocking with TCP_NODELAY, so small frames leave at once. An existing connection is
    // closed first; with keepSession its session passes to the new one, numbered from 1.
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

// timers is ordered by time, so begin() is the earliest. Each entry is erased before it runs, so
// its function may add timers; ones due by `now` still run in this call.
void Daemon::Impl::runTimers(Clock::time_point now)
{
    while (!timers.empty() && timers.begin()->first <= now) {
        auto fn = std::move(timers.begin()->second);
        timers.erase(timers.begin());
        fn();
    }
    pumpOwed(now);
    sendNext();
}

// Wakes at the earliest of the cap, the first timer and the first owed reply. A future time is
// rounded up by 1 ms because duration_cast truncates: 2.4 ms becomes 2, then 3, so poll does not
// return just before it is due. A past time gives 0.
int Daemon::Impl::pollTimeoutMs(Clock::time_point now) const
{
    Clock::time_point next = now + std::chrono::milliseconds(kPollCapMs);
    if (!timers.empty())
        next = std::min(next, timers.begin()->first);
    if (!owed.empty())
        next = std::min(next, owed.front().ready);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    return int(std::max<long long>(0, ms + (next > now ? 1 : 0)));
}

// The lines and the sink are taken under the lock and the sink is called without it, so a sink may
// call back into the daemon. Lines noted meanwhile collect in the emptied vector.
void Daemon::Impl::emitLines(std::unique_lock<std::mutex>& lk)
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

// The lock is held except around poll and the sink calls. The wake pipe is always entry 0.
void Daemon::Impl::loop()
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
        // Recorded so that a connection replaced by a command during the wait is not read with the
        // old poll results.
        int connNumber = conn ? conn->number : 0;
        lk.unlock();
        int r = ::poll(fds, nfds_t(n), timeout);
        lk.lock();
        // Any error other than EINTR ends the loop, which then closes the connection as a stop
        // would.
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
            // A hang-up or error is passed to readConn, whose recv then sees end of input and
            // closes the connection.
            if (conn && !readPaused && (re & (POLLIN | POLLHUP | POLLERR)))
                readConn();
        }
        if (r > 0 && listenAt >= 0 && listenFd >= 0 && (fds[listenAt].revents & POLLIN))
            acceptConn();
        // Timers come before the flush so frames they queue go out in the same pass; reap runs
        // last, after every handler has finished with the connection.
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
void Daemon::Impl::run(std::function<void()> fn)
{
    std::unique_lock<std::mutex> lk(m);
    // Runs directly when the thread is down or when called from the thread itself, which would
    // otherwise wait on itself.
    if (!running || std::this_thread::get_id() == thread.get_id()) {
        fn();
        changed();
        return;
    }
    // `done` is shared so the command can still set it after a timed-out caller has returned. The
    // wait also ends if the daemon stops, and on timeout the caller returns whether fn ran or not.
    auto done = std::make_shared<bool>(false);
    commands.push_back([fn = std::move(fn), done] {
        fn();
        *done = true;
    });
    wake();
    cv.wait_for(lk, kCommandTimeout, [&] { return *done || !running; });
}

Daemon::Daemon() : d_(new Impl) {}

Daemon::~Daemon() { stop(); }

// Returns false if already running or the pipe or listener cannot be made; the pipe is closed when
// the listener fails. All state is set under the lock before the thread starts.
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

// stopping is set and the loop woken under the lock, but the join happens without it, since the
// loop needs the lock to finish. A second call finds running false and returns.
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
    if (d_->reservedFd >= 0)
        close(d_->reservedFd);
    close(d_->wakeRead);
    close(d_->wakeWrite);
    d_->listenFd = d_->reservedFd = d_->wakeRead = d_->wakeWrite = -1;
    d_->changed();
}

bool Daemon::running() const { return d_->running; }

}  // namespace vexosim
