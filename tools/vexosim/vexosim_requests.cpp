// What the daemon does with the frames the client sends: the handshake,
// acks, and requests with their replies, faults and controller models.
#include "vexosim_internal.h"

#include <algorithm>
#include <cstdio>

namespace vexosim {

using namespace detail;

namespace {

bool startsWith(const Bytes& data, const Bytes& prefix)
{
    // An empty prefix matches any data, including empty data.
    return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

// The longest prefix among `table`'s keys for `code` that `data` begins with.
template <typename Value>
std::optional<DataKey> longestPrefix(const std::map<DataKey, Value>& table, uint32_t code,
                                     const Bytes& data, bool (*usable)(const Value&))
{
    std::optional<DataKey> best;
    // (code, empty Bytes) is the smallest key for the code, so the scan starts at the code's first
    // entry and stops at the first key with another code. Keys are unique, so two matching
    // prefixes always differ in length.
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
    // A key whose one-shot deque has been emptied falls through to its standing reply.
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

std::optional<PendingFault> Daemon::Impl::takeFault(uint32_t code)
{
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        // The first armed fault wins. If a code-0 fault is armed before a fault for code 5, a
        // code-5 request takes the code-0 fault.
        if (it->code == code || (it->code == 0 && !isNeverAnswered(code))) {
            PendingFault f = *it;
            faults.erase(it);
            return f;
        }
    }
    return std::nullopt;
}

std::optional<CannedReply> Daemon::Impl::takeDataReply(const Request& r)
{
    // A usable one-shot wins over any standing reply, even one with a longer prefix. For data
    // {1,2,3}, a one-shot under {1} is used before a standing reply under {1,2}.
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

Bytes Daemon::Impl::replyFor(const Request& r, uint64_t index)
{
    // Precedence: data prefix (one-shot, then standing), then (code, device), then code alone,
    // then the default with status 1.
    std::optional<CannedReply> c = takeDataReply(r);
    if (!c)
        c = takeCanned(deviceOneShot, deviceStanding, DeviceKey{r.code, r.device});
    if (!c)
        c = takeCanned(oneShot, standing, r.code);
    if (c)
        return encodeReply(c->status, c->data);
    return encodeReply(1, defaultReplyData(index, r.code, r.outLength));
}

void Daemon::Impl::onHandshake(const Frame& f)
{
    // The handshake is recorded and the version bumped before the answer gate, so
    // waitForHandshakes sees even unanswered handshakes.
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
    // DATA_INIT goes out with id 0, carrying the connection number as decimal text. It is written
    // before any resend, so the client sees the answer first.
    writeConn(encodeFrame(kDataInit, 0, Bytes(node.begin(), node.end())));
    conn->handshaken = true;
    if (inFlight) {
        // The unacknowledged frame from the session is sent again and logged as a resend before
        // new frames from the queue.
        writeConn(encodeFrame(inFlight->type, inFlight->id, inFlight->payload));
        logSent(inFlight->type, inFlight->id, inFlight->payload, true);
    }
    sendNext();
}

void Daemon::Impl::onAck(uint16_t id)
{
    // Every ack is counted, but only the in-flight frame's id frees the way for the next frame.
    ++acks;
    if (inFlight && inFlight->id == id) {
        inFlight.reset();
        sendNext();
    } else {
        note("conn %d ack id %u ignored", conn->number, id);
    }
    changed();
}

Bytes RequestLogEntry::frame() const
{
    // A malformed request is rebuilt from its raw payload; others are re-encoded from their
    // decoded fields.
    if (disposition == Disposition::Malformed)
        return encodeFrame(kDataMessage, frameId, data);
    return encodeFrame(kDataMessage, frameId,
                       encodeRequest(Request{code, device, inLength, outLength, data}));
}

// A request as the log keeps it, its disposition still open unless it is
// malformed.
RequestLogEntry Daemon::Impl::logEntry(const Frame& f, const Request& r, bool wellFormed) const
{
    RequestLogEntry e;
    // Logged indices are 1-based. The entry is not yet in the log, so size + 1 is its own index.
    e.index = requests.size() + 1;
    e.time = Clock::now();
    e.connection = conn->number;
    e.frameId = f.header.id;
    e.code = r.code;
    e.device = r.device;
    e.inLength = r.inLength;
    e.outLength = r.outLength;
    // The data of a malformed request is the whole frame payload, since no fields could be
    // decoded.
    e.data = wellFormed ? r.data : f.payload;
    if (!wellFormed)
        e.disposition = Disposition::Malformed;
    if (wellFormed && carriesWidenedText(r.code)) {
        e.textMalformed = !decodeWidenedText(r.data.data(), r.data.size(), e.text);
        if (e.textMalformed)
            e.text = "malformed";
    }
    return e;
}

namespace {

// Whether two well-formed requests came in the same frame bytes.
bool sameFrame(const RequestLogEntry& a, const RequestLogEntry& b)
{
    // Connection, time and index are left out, so the same frame resent on another connection
    // still compares equal.
    return a.frameId == b.frameId && a.code == b.code && a.device == b.device &&
           a.inLength == b.inLength && a.outLength == b.outLength && a.data == b.data;
}

}  // namespace

// What becomes of a request that is not malformed; takes its fault.
Disposition Daemon::Impl::dispose(const RequestLogEntry& e, std::optional<PendingFault>* fault)
{
    if (e.disposition == Disposition::Malformed)
        return Disposition::Malformed;
    // Both repeat checks come before takeFault, so a repeated frame never uses up an armed fault.
    if (conn->hasLastId && conn->lastId == e.frameId)
        return Disposition::Repeat;
    // Only the first request on a connection is checked against the last request taken. sawRequest
    // is set after this in onRequest.
    if (!conn->sawRequest && lastTaken != 0 && sameFrame(e, requests[lastTaken - 1]))
        return Disposition::Repeat;  // resent after a reconnection
    *fault = takeFault(e.code);
    if (*fault && ((*fault)->fault == Fault::DropBeforeAck || (*fault)->fault == Fault::LoseRequest))
        return Disposition::Lost;
    return Disposition::Taken;
}

const RequestLogEntry& Daemon::Impl::keep(RequestLogEntry e)
{
    // Index lists stay ascending because keep is called in arrival order. The returned reference
    // stays valid, because push_back on a deque does not move existing elements.
    requestsByCode[e.code].push_back(e.index);
    requests.push_back(std::move(e));
    return requests.back();
}

const RequestLogEntry* Daemon::Impl::firstWithCode(uint32_t code, uint64_t afterIndex) const
{
    auto it = requestsByCode.find(code);
    if (it == requestsByCode.end())
        return nullptr;
    // upper_bound finds the first index greater than afterIndex; afterIndex 0 finds the code's
    // first request.
    auto at = std::upper_bound(it->second.begin(), it->second.end(), afterIndex);
    return at == it->second.end() ? nullptr : &requests[*at - 1];
}

void Daemon::Impl::onRequest(const Frame& f)
{
    Request r;
    const bool ok = decodeRequest(f.payload.data(), f.payload.size(), r);
    RequestLogEntry fresh = logEntry(f, r, ok);
    const int number = conn->number;
    std::optional<PendingFault> fault;
    fresh.disposition = dispose(fresh, &fault);
    note("#%llu conn %d id %u code 0x%X dev %u in %u out %u data [%s] %s%s%s",
         (unsigned long long)fresh.index, number, fresh.frameId, fresh.code, fresh.device,
         fresh.inLength, fresh.outLength, hexBytes(fresh.data.data(), fresh.data.size()).c_str(),
         dispositionName(fresh.disposition), fault ? ", fault " : "",
         fault ? faultName(fault->fault) : "");
    if (carriesWidenedText(fresh.code) && ok)
        note("#%llu text %s%.200s%s", (unsigned long long)fresh.index,
             fresh.textMalformed ? "" : "\"", fresh.text.c_str(), fresh.textMalformed ? "" : "\"");
    const RequestLogEntry& e = keep(std::move(fresh));
    // This is set after dispose, so the reconnection repeat check applied only to this
    // connection's first request.
    conn->sawRequest = true;
    changed();

    // A lost request is logged but never acknowledged or handled. DropBeforeAck additionally
    // closes the connection once output is flushed.
    if (e.disposition == Disposition::Lost) {
        if (fault->fault == Fault::DropBeforeAck)
            conn->closeAfterFlush = true;
        return;
    }
    // Repeated and malformed requests are acknowledged but get no reply and no handling.
    if (e.disposition != Disposition::Taken) {
        sendAck(number, f.header.id);
        return;
    }
    conn->hasLastId = true;
    conn->lastId = f.header.id;
    // lastTaken and the connection's lastId are set before acknowledging, so the client's resend
    // of this frame is detected as a repeat.
    lastTaken = e.index;
    acknowledge(number, f.header.id, fault);
    handle(r, e, fault);
}

bool Daemon::Impl::onControllerRoad(uint32_t code)
{
    return code == kCodeSendData || code == kCodeSendMacro || code == kCodeSendMacroSync;
}

// The attached model's result for a request it takes.
std::optional<ControllerResult> Daemon::Impl::askController(const Request& r,
                                                            const RequestLogEntry& e)
{
    auto it = controllers.find(r.device);
    // Only the send-data and macro codes reach a model; any other code returns nullopt.
    if (it == controllers.end() || !onControllerRoad(r.code))
        return std::nullopt;
    ControllerRequest in;
    in.index = e.index;
    in.code = r.code;
    in.data = r.data;
    in.hasText = carriesWidenedText(r.code) && !e.textMalformed;
    in.text = e.text;
    Controller& model = *it->second.model;
    // Steps added by this call are logged even when the model does not claim the request.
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
std::string Daemon::Impl::answerGateClosed(uint32_t device) const
{
    auto it = devices.find(device);
    DeviceState s = it == devices.end() ? DeviceState() : it->second;
    // Checks run in this order, so the first failing switch names the reason.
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
void Daemon::Impl::emitControllerBytes(uint32_t device, uint64_t modelId, size_t step,
                                       const Bytes& bytes, std::function<void()> written)
{
    std::string why = answerGateClosed(device);
    if (!why.empty()) {
        auto it = controllers.find(device);
        // The drop is marked only on the model that produced the bytes, not on one that replaced
        // it.
        if (it != controllers.end() && it->second.id == modelId)
            it->second.model->markDropped(step, why);
        note("dev %u: %zu controller bytes dropped (%s): %s", device, bytes.size(), why.c_str(),
             hexBytes(bytes.data(), bytes.size()).c_str());
        changed();
        // written runs at once, so a line waiting on these bytes moves on even though they were
        // dropped.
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
void Daemon::Impl::after(uint32_t ms, std::function<void()> fn)
{
    // A zero delay runs fn synchronously inside the caller, not on a later pass.
    if (ms == 0)
        fn();
    else
        timers.emplace(Clock::now() + std::chrono::milliseconds(ms), std::move(fn));
}

bool Daemon::Impl::modelAttached(uint32_t device, uint64_t modelId) const
{
    auto it = controllers.find(device);
    return it != controllers.end() && it->second.id == modelId;
}

// Piece `piece` of a paced answer (from byte `at`: one byte, or the size
// the answer names), then the next one `gapMs` after it was written:
// counted from a fixed start, the gaps would shrink to nothing behind a
// client slow to acknowledge, or a late pass of the loop. `done` runs once
// the last piece went out. An answer in order (serial not 0) stops where
// its line was cleared or its model replaced meanwhile.
void Daemon::Impl::sendPieces(uint32_t device, uint64_t modelId, const ControllerAnswer& a, uint64_t serial,
                              size_t piece, size_t at, std::function<void()> done)
{
    // Unordered pieces use serial 0 and skip this check, so their null done is never called here.
    if (serial != 0 && (answerLines[device].sending != serial || !modelAttached(device, modelId))) {
        done();
        return;
    }
    // Pieces without a listed size are one byte, and a size of 0 is taken as 1. For 5 bytes and
    // pieces {2}, the pieces are [0,2), [2,3), [3,4) and [4,5).
    const size_t size = piece < a.pieces.size() ? a.pieces[piece] : 1;
    const size_t end = std::min(a.bytes.size(), at + std::max<size_t>(size, 1));
    auto next = [this, device, modelId, a, serial, piece, end, done] {
        if (end >= a.bytes.size()) {
            if (done)
                done();
            return;
        }
        after(a.gapMs, [this, device, modelId, a, serial, piece, end, done] {
            sendPieces(device, modelId, a, serial, piece + 1, end, done);
        });
    };
    emitControllerBytes(device, modelId, a.step, Bytes(a.bytes.begin() + long(at), a.bytes.begin() + long(end)),
                        next);
}

// An answer in order: behind whatever the device still has to send.
void Daemon::Impl::lineUp(uint32_t device, uint64_t modelId, const ControllerAnswer& a)
{
    LinedAnswer lined;
    lined.modelId = modelId;
    // Serials start at 1, so 0 can mean that nothing is being sent.
    lined.serial = ++answerSerials;
    lined.answer = a;
    lined.ready = Clock::now() + std::chrono::milliseconds(a.delayMs);
    answerLines[device].waiting.push_back(std::move(lined));
    pumpLine(device);
}

// Starts the device's next answer once the one before it has gone out and
// its own time has come. A model replaced takes its answers still to come
// with it.
void Daemon::Impl::pumpLine(uint32_t device)
{
    AnswerLine& line = answerLines[device];
    // Answers of replaced models are discarded. timerSet keeps a single pending timer per line. If
    // emitting drops the bytes, done runs synchronously, clears sending and re-enters pumpLine.
    while (line.sending == 0 && !line.waiting.empty()) {
        LinedAnswer& front = line.waiting.front();
        if (!modelAttached(device, front.modelId)) {
            line.waiting.pop_front();
            continue;
        }
        if (front.ready > Clock::now()) {
            if (!line.timerSet) {
                line.timerSet = true;
                timers.emplace(front.ready, [this, device] {
                    answerLines[device].timerSet = false;
                    pumpLine(device);
                });
            }
            return;
        }
        // The answer is moved out before pop_front, which destroys the element that front refers
        // to.
        const LinedAnswer a = std::move(front);
        line.waiting.pop_front();
        line.sending = a.serial;
        auto done = [this, device, serial = a.serial] { answerGoneOut(device, serial); };
        if (a.answer.gapMs && !a.answer.bytes.empty())
            sendPieces(device, a.modelId, a.answer, a.serial, 0, 0, done);
        else
            emitControllerBytes(device, a.modelId, a.answer.step, a.answer.bytes, done);
    }
}

void Daemon::Impl::answerGoneOut(uint32_t device, uint64_t serial)
{
    auto it = answerLines.find(device);
    // A mismatched serial belongs to an answer the line no longer expects.
    if (it == answerLines.end() || it->second.sending != serial)
        return;  // the line was cleared with the session meanwhile
    it->second.sending = 0;
    pumpLine(device);
}

// Sends an answer's bytes now, later, or piece by piece: in order behind
// the device's earlier answers, or on its own time.
void Daemon::Impl::scheduleAnswer(uint32_t device, uint64_t modelId, const ControllerAnswer& a)
{
    if (a.inOrder) {
        lineUp(device, modelId, a);
        return;
    }
    // Paced unordered answers use serial 0 and no done callback, so they run without a line.
    if (a.gapMs && !a.bytes.empty()) {
        after(a.delayMs, [this, device, modelId, a] { sendPieces(device, modelId, a, 0, 0, 0, nullptr); });
        return;
    }
    after(a.delayMs, [this, device, modelId, a] {
        emitControllerBytes(device, modelId, a.step, a.bytes);
    });
}

void Daemon::Impl::scheduleAnswers(uint32_t device, const std::vector<ControllerAnswer>& answers,
                                   std::optional<AnswerOrder> only)
{
    auto it = controllers.find(device);
    // The id is read when the answers are scheduled. AfterReply answers therefore use whichever
    // model is attached when the reply is queued, and id 0 matches no model.
    uint64_t modelId = it == controllers.end() ? 0 : it->second.id;
    for (const ControllerAnswer& a : answers)
        if (!only || a.order == *only)
            scheduleAnswer(device, modelId, a);
}

// The switches that decide whether controller bytes reach the client.
void Daemon::Impl::applyDeviceSwitch(const Request& r)
{
    const bool word = r.code == kCodeRawDataMode || r.code == kCodeRawBlockSize;
    const bool flag = r.code == kCodeMousePortEnable || r.code == kCodeMousePortDevice;
    // Word switches need at least 4 data bytes and flag switches at least 1. Any other code is
    // ignored.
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

void Daemon::Impl::noteSteps(uint32_t device, const Controller& c, size_t from)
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

void Daemon::Impl::acknowledge(int number, uint16_t id, const std::optional<PendingFault>& fault)
{
    // DelayAck and Stall both delay the ack by param ms. Stall also delays the reply in replyTo.
    Fault kind = fault ? fault->fault : Fault::LoseRequest;  // LoseRequest never gets here
    if (!fault) {
        sendAck(number, id);
    } else if (kind == Fault::DelayAck) {
        timers.emplace(Clock::now() + std::chrono::milliseconds(fault->param),
                       [this, number, id] { sendAck(number, id); });
    } else if (kind == Fault::Stall) {
        timers.emplace(Clock::now() + std::chrono::milliseconds(fault->param),
                       [this, number, id] { sendAck(number, id); });
    } else if (kind == Fault::HoldAck) {
        heldAcks.emplace_back(number, id);
    } else if (kind == Fault::DropAck) {
        // no ack at all
    } else if (kind == Fault::WrongIdAck) {
        // The wrong id (id + 1, wrapping to 0 after 65535) goes out before the correct ack.
        sendAck(number, uint16_t(id + 1));
        sendAck(number, id);
    } else if (kind == Fault::DuplicateAck) {
        sendAck(number, id);
        sendAck(number, id);
    } else if (kind == Fault::DropAfterAck) {
        sendAck(number, id);
        // The ack is written before the connection closes after flushing.
        conn->closeAfterFlush = true;
    } else {
        sendAck(number, id);
    }
}

// What the daemon keeps of a request whatever its answer.
void Daemon::Impl::observe(const Request& r, uint64_t index)
{
    if (r.code == kCodeSetReadDataType && r.data.size() >= 4) {
        // The type mask comes from the first 4 data bytes. It is kept even when the request is
        // later answered with a failure.
        mask = readU32(r.data.data());
        changed();
    }
    // The records stay in the logged request's bytes: decoded here they
    // would keep most of those bytes a second time.
    const size_t records = carriesSettingsRecords(r.code) ? settingsChangeCount(r.data.size()) : 0;
    if (records != 0) {
        note("#%llu carries %zu settings records", (unsigned long long)index, records);
        batchRequests.push_back(index);
        settingsRecords += records;
        changed();
    }
}

// The reply an awaited request gets, shaped by its fault; none for
// NoReply.
std::optional<OwedReply> Daemon::Impl::replyTo(const Request& r, uint64_t index,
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
        // The reply is padded with 0xA5 to outLength + param bytes, or outLength + 8 when param is
        // 0. With outLength 8 and param 0, the 8 default bytes get 8 pad bytes.
        data.resize(size_t(r.outLength) + (fault->param ? fault->param : 8), 0xA5);
        o.payload = encodeReply(1, data);
    } else {
        if (model) {
            o.payload = encodeReply(model->status, model->replyData);
            // A model's reply delay is added first, and a DelayReply or Stall delay is added on
            // top of it.
            o.ready += std::chrono::milliseconds(model->replyDelayMs);
        } else {
            o.payload = replyFor(r, index);
        }
        if (fault && (kind == Fault::DelayReply || kind == Fault::Stall))
            o.ready += std::chrono::milliseconds(fault->param);
    }
    return o;
}

void Daemon::Impl::handle(const Request& r, const RequestLogEntry& e,
                          const std::optional<PendingFault>& fault)
{
    observe(r, e.index);
    // Never-answered codes get only the switch, with no model, no reply and no answers.
    if (isNeverAnswered(r.code)) {
        applyDeviceSwitch(r);
        return;
    }
    std::optional<ControllerResult> model = askController(r, e);
    std::vector<ControllerAnswer> answers;
    if (model)
        answers = std::move(model->answers);
    // BeforeReply answers are scheduled before the reply is queued, so their zero-delay bytes come
    // ahead of it.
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
    // AfterReply answers wait until the owed reply is queued; with no reply they were scheduled at
    // once above.
    o->then = [this, device, answers] { scheduleAnswers(device, answers, AnswerOrder::AfterReply); };
    owed.push_back(std::move(*o));
    // Pumping now puts an already due reply in the queue so that sendNext can write it in this
    // pass.
    pumpOwed(Clock::now());
    sendNext();
}

}  // namespace vexosim
