// The stand-in driver daemon. It speaks the daemon's side of the link on
// 127.0.0.1 with its own frame code (plain POSIX sockets, one poll loop on
// its own thread), so that a fault shared with the client library cannot
// hide. Tests run it in-process on an ephemeral port; the vexosim program
// wraps it for the demo.
//
// One client session survives reconnections: the daemon's own frame ids,
// its unacknowledged frame, its send queue, the replies still owed and the
// last type mask carry over to the next connection. A new connection
// replaces the current one.
//
// Every public member may be called from any thread. Commands that change
// the daemon's state run on its thread and return once they took effect.
#pragma once

#include "controllers.h"
#include "frames.h"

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
#include <vector>

namespace vexosim {

using Clock = std::chrono::steady_clock;

// What the daemon did with one request frame.
enum class Disposition {
    Taken,      // acknowledged and handled (answered unless never answered)
    Repeat,     // same id as the previous frame on this connection: acked, not handled
    Lost,       // a fault swallowed it: neither handled nor answered
    Malformed,  // shorter than the 16-byte request head: acked, not answered
};

struct RequestLogEntry {
    uint64_t index = 0;          // 1-based running number over the daemon's life
    Clock::time_point time;
    int connection = 0;          // 1-based number of the connection it came on
    uint16_t frameId = 0;
    uint32_t code = 0;
    uint32_t device = 0;
    uint32_t inLength = 0;       // as announced
    uint32_t outLength = 0;
    // The bytes that followed the request head; of a malformed request, its
    // whole payload. The log keeps a request's bytes here only.
    Bytes data;
    Disposition disposition = Disposition::Taken;
    // Codes whose data are a widened text (0x1B24A8, 0x1B24DC, 0x1B2520):
    // the text, or "malformed" with textMalformed set.
    std::string text;
    bool textMalformed = false;

    // The whole frame as received, header included: built again from the
    // fields above, which hold every byte of it.
    Bytes frame() const;
};

// One frame the daemon wrote (acks excluded).
struct SentFrame {
    Clock::time_point time;
    int connection = 0;
    uint8_t type = 0;
    uint16_t id = 0;
    Bytes payload;
    bool resend = false;         // the unacknowledged frame again after a reconnection
};

// What the daemon knows of one device from the client's switches. A switch
// answered with a status other than 1 changes nothing.
struct DeviceState {
    bool rawMode = false;    // 0x1B24AC
    uint32_t blockSize = 0;  // 0x1B24B0; 0 until set
    bool mousePort = true;   // 0x1B2524; 0x1B25C0 switches it off
};

// Records per frame when a controller's bytes go out together.
constexpr size_t kAnswerRecordsPerFrame = 32;

struct SettingsBatch {
    uint64_t requestIndex = 0;
    uint32_t code = 0;
    std::vector<SettingsChange> records;
};

enum class Fault {
    DelayAck,       // ack after `param` ms
    DropAck,        // never ack; the request is still handled and answered
    LoseRequest,    // neither ack nor handle (as if lost): the client must resend
    WrongIdAck,     // first an ack with a wrong id, then the right one
    DuplicateAck,   // the right ack twice
    DelayReply,     // reply after `param` ms (later replies wait behind it)
    NoReply,        // ack, never answer
    OneByteReply,   // reply payload of the kind byte alone
    LongReply,      // reply data `param` bytes (default 8) longer than outLength
    DropBeforeAck,  // close the connection on receipt; request not handled
    DropAfterAck,   // ack, close; the reply goes out after the next handshake
    Stall,          // ack and reply only after `param` ms, as a daemon busy elsewhere;
                    // the ack only on the connection the request came on
    HoldAck,        // ack only when releaseHeldAcks() is called (on the connection
                    // the request came on); the request is handled and answered
};

const char* faultName(Fault f);
const char* dispositionName(Disposition d);

class Daemon {
public:
    Daemon();
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Listens on 127.0.0.1:port (0 = ephemeral) and starts the thread.
    bool start(uint16_t port = 0);
    uint16_t port() const;
    // Closes every socket and joins the thread. Safe to call twice.
    void stop();
    bool running() const;

    // ---- replies ----
    // An awaited request is answered by the first of these that has a reply:
    //   1. the controller model attached to its device, for the requests the
    //      model takes (attachController);
    //   2. a reply for its code and a prefix of its data (setDataReply,
    //      queueDataReply; the longest prefix);
    //   3. a reply for its code and device (setDeviceReply, queueDeviceReply);
    //   4. a reply for its code (setReply, queueReply);
    //   5. the default: status 1, data {u32 request index, u32 code} cut to
    //      the request's outLength.
    // In 2 to 4 a queued one-shot reply comes before the standing one. The
    // request faults below (injectFault) then shape the reply that results.
    //
    // Standing reply for a code.
    void setReply(uint32_t code, uint8_t status, const Bytes& data = {});
    void clearReply(uint32_t code);
    // One-shot replies per code, used in order before the standing one.
    void queueReply(uint32_t code, uint8_t status, const Bytes& data = {});
    // The same for one device's requests with `code`; tried before the
    // replies for the code alone, one-shot before standing.
    void setDeviceReply(uint32_t code, uint32_t device, uint8_t status, const Bytes& data = {});
    void queueDeviceReply(uint32_t code, uint32_t device, uint8_t status, const Bytes& data = {});
    // Drops the standing and the queued replies for (code, device).
    void clearDeviceReply(uint32_t code, uint32_t device);
    // Replies for requests with `code` whose data begin with `prefix`, from
    // any device; tried before the per-device and per-code replies, one-shot
    // before standing. Where several prefixes match, the longest wins.
    void setDataReply(uint32_t code, const Bytes& prefix, uint8_t status, const Bytes& data = {});
    void queueDataReply(uint32_t code, const Bytes& prefix, uint8_t status, const Bytes& data = {});
    // Drops the standing and the queued replies for (code, prefix).
    void clearDataReply(uint32_t code, const Bytes& prefix);
    // Whether the client's DATA_INIT gets the node-number answer (default true).
    void setAnswerHandshake(bool answer);
    static Bytes defaultReplyData(uint64_t requestIndex, uint32_t code, uint32_t outLength);

    // ---- controllers ----
    // Puts a model of `setup` behind `device` (replacing one attached before).
    // The device's requests on the roads to a controller (0x1B2460 raw bytes,
    // 0x1B24A8 and 0x1B24DC macro texts) go to the model; those it does not
    // take, and all other requests, are answered as without it.
    //
    // The bytes a controller sends back become raw-byte records (type 8, the
    // byte at offset 4, the device's low byte at 68) only while the device's
    // raw mode is on, its block size is 1 and the last type mask has bit 8;
    // otherwise they are dropped, and the step log and the daemon's log say
    // so. They are queued before the reply of the request that provoked
    // them, or after it, as the setup or a fault rule orders; delayed or
    // trickled bytes are gated when their time comes. A trickled answer's
    // bytes (a paced one's packets) go out one frame each, every one at
    // least the gap after the one before it was written (a client slow to
    // acknowledge does not get them back to back). One device's answers go
    // out in order, as from a controller on one line: an answer starts once
    // the one before it has gone out, and no earlier than its own delay
    // after its request, so a late answer holds back every later one
    // (ControllerSpec::answersInOrder false lets each go on its own time).
    // A model replaced or detached takes its answers still to come with it.
    void attachController(uint32_t device, const ControllerSpec& setup);
    void detachController(uint32_t device);
    // The model's memory and step log (empty without a model).
    Bytes controllerMemory(uint32_t device) const;
    std::vector<ControllerStep> controllerSteps(uint32_t device) const;

    // ---- faults on requests ----
    // Applies to the next request with `code`; code 0 means the next request
    // that is answered (not one of the never-answered codes).
    void injectFault(Fault f, uint32_t code = 0, uint32_t param = 0);
    void clearFaults();
    // Replies held back by DelayReply or Stall go out now, in order.
    void releaseDelayedReplies();
    // Acks held back by HoldAck go out now, in order.
    void releaseHeldAcks();

    // ---- faults on the daemon's own frames and the connection ----
    void repeatNextOwnId();      // next own frame carries the previous id again
    void repeatNextOwnFrame();   // next own frame is written twice, same id
    // These write at once to the current connection, outside the send queue
    // and without using up an id; false when there is no connection.
    bool sendEmptyFrame();       // DATA_MESSAGE announcing 0 payload bytes
    bool sendHugeLength(uint32_t length = 0xFFFFFFF0u);  // header only
    bool sendHalfFrame();        // half of a pointer frame, then nothing
    bool sendRaw(const Bytes& bytes);                    // written as is
    void dropConnection();       // close the current connection now
    // While paused, nothing is read from the connection: what the client
    // sends waits in the socket buffers (a daemon that reads slowly).
    void setReadPaused(bool paused);
    // The receive buffer of connections accepted from now on (0: the system's).
    void setReceiveBuffer(int bytes);
    void closeListener();        // refuse new connections
    bool reopenListener();       // listen again on the same port

    // ---- daemon data ----
    // Queues records as frames of `perFrame` records, skipping types outside
    // the last mask (when honoured). Returns the number of records queued.
    size_t sendPointerRecords(const std::vector<PointerRecord>& records, size_t perFrame = 1);
    // Queues frames of records, the k-th one `intervalMs` * k from now; the
    // mask is applied when each frame's time comes.
    void schedulePointerFrames(const std::vector<std::vector<PointerRecord>>& frames,
                               int intervalMs);
    // Any payload as one queued DATA_MESSAGE (or another type >= 3).
    void sendPayload(const Bytes& payload, uint8_t type = kDataMessage);
    void setHonourTypeMask(bool honour);
    // Forget the session: own queue, unacknowledged frame and owed replies.
    void resetSession();
    // With false, every closed connection forgets the session as above, so
    // nothing of it reaches the next connection (default true).
    void setKeepSessionAcrossConnections(bool keep);

    // ---- observation ----
    // What the daemon keeps of each request costs it the same at the first
    // request as at the millionth: the log holds each request's bytes once,
    // indexed by code, and a settings batch is decoded from the logged
    // request when asked for. The copies below cost the reader, by what
    // they return.
    std::vector<RequestLogEntry> requests() const;
    size_t requestCount() const;
    std::vector<SentFrame> sentFrames() const;
    std::vector<RequestLogEntry> requestsWithCode(uint32_t code) const;  // walks that code's only
    // The requests with an index above `afterIndex`, in order: the log's tail only.
    std::vector<RequestLogEntry> requestsAfter(uint64_t afterIndex) const;
    std::vector<Bytes> handshakes() const;       // DATA_INIT payloads, in order
    std::vector<Bytes> handshakeFrames() const;  // the same frames, header included
    std::vector<SettingsBatch> settingsBatches() const;
    size_t settingsRecordCount() const;  // the records of every batch so far
    DeviceState deviceState(uint32_t device) const;
    std::optional<uint32_t> lastTypeMask() const;
    int connectionCount() const;   // accepted so far
    std::vector<Clock::time_point> connectionTimes() const;  // when each was accepted
    bool connected() const;        // a connection is open now
    size_t keepAliveCount() const;
    std::vector<Clock::time_point> keepAliveTimes() const;
    size_t acksReceived() const;
    size_t pointerRecordsSent() const;  // in the pointer frames written so far, resends left out
    bool outgoingIdle() const;     // nothing queued, in flight or owed

    // Bounded waits; each returns false when the time ran out.
    bool waitForRequests(size_t n, int timeoutMs) const;
    // Waits for a request with `code` whose index is above `afterIndex`
    // (the first such; looked up in the code's index, not the whole log);
    // the entry is copied to `out` when given.
    bool waitForCode(uint32_t code, int timeoutMs, uint64_t afterIndex = 0,
                     RequestLogEntry* out = nullptr) const;
    bool waitForConnections(int n, int timeoutMs) const;
    bool waitForHandshakes(size_t n, int timeoutMs) const;
    bool waitForDisconnect(int timeoutMs) const;
    bool waitForKeepAlives(size_t n, int timeoutMs) const;
    bool waitForOutgoingIdle(int timeoutMs) const;
    // Re-evaluates `pred` (outside the daemon's lock) on every change.
    bool waitUntil(const std::function<bool()>& pred, int timeoutMs) const;

    // Receives one text line per event (request, connection, fault), on the
    // daemon's thread, outside its lock.
    void setLogSink(std::function<void(const std::string&)> sink);

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

// ---- scripted scenarios ----

struct TouchSessionOptions {
    int styli = 5;             // styli 0..styli-1 draw, at most 7
    int strokesPerStylus = 2;
    int pointsPerStroke = 24;
    int gestures = 4;
    uint8_t device = 1;
    bool exitAtEnd = false;    // a final 0x200 record
    unsigned seed = 1;
};

// Frames of the touch session: each stylus presses, draws a stroke across
// the canvas in 0..65535 coordinates and lifts, a few gestures in between,
// and on request the exit record last.
std::vector<std::vector<PointerRecord>> touchSessionFrames(const TouchSessionOptions& o);

}  // namespace vexosim
