// The daemon's public members: commands run on its thread, observations
// read under its lock, and the bounded waits.
#include "vexosim_internal.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace vexosim {

using namespace detail;

// ---- replies ----

Bytes Daemon::defaultReplyData(uint64_t requestIndex, uint32_t code, uint32_t outLength)
{
    // Writes the low 32 bits of the request index, then the code, as two u32 values, and cuts the
    // result to outLength. With outLength 4 only the index is left; with outLength 0 the data is
    // empty.
    Bytes b;
    appendU32(b, uint32_t(requestIndex));
    appendU32(b, code);
    if (b.size() > outLength)
        b.resize(outLength);
    return b;
}

void Daemon::setReply(uint32_t code, uint8_t status, const Bytes& data)
{
    // Like every setter here, this posts a lambda to the daemon thread through run. The lambda
    // captures data by value, so the caller's buffer need not outlive the call. A standing reply
    // answers every request with this code until it is cleared, but replyFor tries data-prefix and
    // device replies first.
    d_->run([=] { d_->standing[code] = CannedReply{status, data}; });
}

void Daemon::clearReply(uint32_t code)
{
    // Only the standing reply is removed; one-shot replies queued for the code stay and are still
    // used first.
    d_->run([=] { d_->standing.erase(code); });
}

void Daemon::queueReply(uint32_t code, uint8_t status, const Bytes& data)
{
    // One-shot replies are used in FIFO order, one per request, ahead of the standing reply for
    // the same code.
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

// Unlike clearReply, this clears both the standing reply and any queued one-shots for the (code,
// device) pair.
void Daemon::clearDeviceReply(uint32_t code, uint32_t device)
{
    d_->run([=] {
        d_->deviceStanding.erase(DeviceKey{code, device});
        d_->deviceOneShot.erase(DeviceKey{code, device});
    });
}

// Matched by prefix: a request with this code whose data starts with prefix gets this reply, and
// the longest matching prefix wins. An empty prefix matches any data.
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

void Daemon::attachController(uint32_t device, const ControllerSpec& setup)
{
    d_->run([=] {
        // When create returns null, nothing changes and any model already on the device stays
        // attached.
        std::unique_ptr<Controller> c = Controller::create(setup);
        if (!c)
            return;
        // Each attach takes a fresh id from the counter, starting at 1. Lined answers and paced
        // pieces of a replaced model see the id change through modelAttached and stop.
        d_->controllers[device] = AttachedController{std::move(c), ++d_->controllerIds};
        d_->note("dev %u: %s controller attached", device, controllerKindName(setup.kind));
    });
}

void Daemon::detachController(uint32_t device)
{
    // Answers the detached model still has lined up are discarded by pumpLine, because their model
    // id is no longer attached.
    d_->run([=] { d_->controllers.erase(device); });
}

Bytes Daemon::controllerMemory(uint32_t device) const
{
    // Observers read under the mutex directly instead of going through run. A device with no model
    // gives empty bytes.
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
    // A device that never received a switch request reports a default-constructed DeviceState.
    return it == d_->devices.end() ? DeviceState() : it->second;
}

void Daemon::setAnswerHandshake(bool answer)
{
    // When false, onHandshake still records the handshake but writes no DATA_INIT and leaves the
    // connection not handshaken.
    d_->run([=] { d_->answerHandshake = answer; });
}

// ---- faults ----

void Daemon::injectFault(Fault f, uint32_t code, uint32_t param)
{
    d_->run([=] {
        // Faults are kept in arm order. takeFault removes the first one that matches a request,
        // and code 0 matches any code that isNeverAnswered rejects.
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

void Daemon::releaseHeldAcks()
{
    d_->run([=] {
        std::vector<std::pair<int, uint16_t>> held;
        // Swapping empties heldAcks before any ack is sent, so the note counts exactly the acks
        // released in this call.
        held.swap(d_->heldAcks);
        for (const auto& [number, id] : held)
            d_->sendAck(number, id);
        d_->note("%zu held acks released", held.size());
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
        // The frame uses the current nextId without calling takeId, so the id is not used up. ok
        // stays false when writeConn fails, for example with no connection.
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
        // Only a header goes out. It announces `length` payload bytes that are never sent.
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
        // Integer halving drops the back half of the encoded frame, so the client receives a frame
        // cut short.
        whole.resize(whole.size() / 2);
        ok = d_->writeConn(whole);
        d_->note("half frame of %zu bytes %s", whole.size(), ok ? "sent" : "not sent");
    });
    return ok;
}

bool Daemon::sendRaw(const Bytes& bytes)
{
    bool ok = false;
    // The bytes are written exactly as given, without framing or an id.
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
        // The size is stored so that reopenListener applies it to the next listener. It is set on
        // the current listener only when positive.
        d_->receiveBuffer = bytes;
        if (d_->listenFd >= 0 && bytes > 0)
            setsockopt(d_->listenFd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    });
}

void Daemon::closeListener()
{
    d_->run([=] {
        // Closing an already closed listener does nothing.
        if (d_->listenFd >= 0) {
            close(d_->listenFd);
            d_->listenFd = -1;
            // Tests run side by side: without this another one's daemon
            // could be given the port, and the client would reach it.
            d_->reservedFd = reservePort(d_->port);
            d_->note("listener closed");
        }
    });
}

bool Daemon::reopenListener()
{
    bool ok = false;
    d_->run([&] {
        // A listener that is already open counts as success.
        if (d_->listenFd >= 0) {
            ok = true;
            return;
        }
        uint16_t bound = 0;
        // The socket that held the port starts listening: no descriptor
        // changes hands, nor the port.
        if (d_->reservedFd >= 0 && listenOn(d_->reservedFd, d_->receiveBuffer)) {
            d_->listenFd = d_->reservedFd;
            d_->reservedFd = -1;
        } else {
            // This fallback binds d_->port afresh; `bound` is not read afterwards.
            d_->listenFd = openListener(d_->port, &bound, d_->receiveBuffer);
        }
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
        // The returned count is countPassing's result, computed on the daemon thread before the
        // records are queued.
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
            // Frame k is due at now + k * intervalMs, multiplied in long to avoid int overflow.
            // With 3 frames at 50 ms, they are due at 0, 50 and 100 ms. Each frame goes out as a
            // single frame of all its records.
            d_->timers.emplace(now + std::chrono::milliseconds(long(intervalMs) * long(k)),
                               [this, fr] { d_->enqueuePointer(fr, fr.size()); });
        }
    });
}

void Daemon::sendPayload(const Bytes& payload, uint8_t type)
{
    d_->run([=] {
        // The frame has no written callback. sendNext sends it now only if nothing blocks sending.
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
        // Clearing the timers also cancels scheduled pointer frames, delayed acks and paced
        // controller answers.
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
    // This returns a snapshot copy taken under the lock, so later requests do not change it.
    return std::vector<RequestLogEntry>(d_->requests.begin(), d_->requests.end());
}

size_t Daemon::requestCount() const
{
    std::lock_guard<std::mutex> lk(d_->m);
    return d_->requests.size();
}

std::vector<RequestLogEntry> Daemon::requestsAfter(uint64_t afterIndex) const
{
    std::lock_guard<std::mutex> lk(d_->m);
    // Entry k is request k + 1, so starting at position afterIndex returns requests with index
    // greater than afterIndex. With 5 requests and afterIndex 3, it returns requests 4 and 5. A
    // larger afterIndex gives an empty result.
    const auto from = d_->requests.begin() + long(std::min<uint64_t>(afterIndex, d_->requests.size()));
    return std::vector<RequestLogEntry>(from, d_->requests.end());
}

std::vector<SentFrame> Daemon::sentFrames() const
{
    std::lock_guard<std::mutex> lk(d_->m);
    return std::vector<SentFrame>(d_->sent.begin(), d_->sent.end());
}

std::vector<RequestLogEntry> Daemon::requestsWithCode(uint32_t code) const
{
    std::lock_guard<std::mutex> lk(d_->m);
    std::vector<RequestLogEntry> out;
    auto it = d_->requestsByCode.find(code);
    if (it == d_->requestsByCode.end())
        return out;
    out.reserve(it->second.size());
    for (uint64_t index : it->second)
        out.push_back(d_->requests[index - 1]);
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
    std::vector<SettingsBatch> out;
    out.reserve(d_->batchRequests.size());
    // Settings records are decoded from the logged request bytes on each call; only the indices
    // are stored.
    for (uint64_t index : d_->batchRequests) {
        const RequestLogEntry& e = d_->requests[index - 1];
        SettingsBatch b;
        b.requestIndex = index;
        b.code = e.code;
        decodeSettingsChanges(e.data.data(), e.data.size(), b.records);
        out.push_back(std::move(b));
    }
    return out;
}

size_t Daemon::settingsRecordCount() const
{
    std::lock_guard<std::mutex> lk(d_->m);
    return d_->settingsRecords;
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

size_t Daemon::pointerRecordsSent() const
{
    std::lock_guard<std::mutex> lk(d_->m);
    return d_->pointerRecords;
}

bool Daemon::outgoingIdle() const
{
    std::lock_guard<std::mutex> lk(d_->m);
    // Timers are not counted, so held or delayed acks and scheduled frames do not stop this from
    // reporting idle.
    return d_->queue.empty() && !d_->inFlight && d_->owed.empty();
}

bool Daemon::waitUntil(const std::function<bool()>& pred, int timeoutMs) const
{
    // pred is called without the mutex held, because predicates such as requestCount lock it
    // themselves. The version is read before unlocking, so a change made while pred runs ends the
    // next wait at once. Each wait lasts at most kWaitRecheck, so state that changes without
    // bumping version is still rechecked. With timeoutMs 0, pred runs exactly once.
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
            // The entry is copied into *out while the lock is held. Only the first request with
            // this code and an index after afterIndex counts.
            std::lock_guard<std::mutex> lk(d_->m);
            const RequestLogEntry* e = d_->firstWithCode(code, afterIndex);
            if (e && out)
                *out = *e;
            return e != nullptr;
        },
        timeoutMs);
}

bool Daemon::waitForConnections(int n, int timeoutMs) const
{
    return waitUntil([&] { return connectionCount() >= n; }, timeoutMs);
}

bool Daemon::waitForHandshakes(size_t n, int timeoutMs) const
{
    return waitUntil(
        [&] {
            std::lock_guard<std::mutex> lk(d_->m);
            return d_->handshakes.size() >= n;
        },
        timeoutMs);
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
    // The sink is swapped under the lock directly, not posted to the daemon thread.
    std::lock_guard<std::mutex> lk(d_->m);
    d_->sink = std::move(sink);
}

}  // namespace vexosim
