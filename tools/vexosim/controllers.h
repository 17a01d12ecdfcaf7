// Touch controllers behind the stand-in daemon, as pure code on bytes: a
// request on one of the roads to a controller goes in; the reply status,
// the reply data and the bytes the controller sends back come out, with
// the time they should take. The daemon decides whether and when those
// bytes reach the client as records; nothing here knows sockets, clocks or
// locks.
//
// A model is described by data (ControllerSpec): its kind, its memory, the
// order and pace of its answers and fault rules. Every step a model
// recognises is named ("CB", "D5", "usb D6", "poll", ...) and logged;
// fault rules hit steps by name and occurrence.
#pragma once

#include "frames.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexosim {

enum class ControllerKind {
    // A table (ControllerSpec::script): on these bytes or this text, answer
    // those. For tests of the transport itself.
    Scripted,
    // Serial-number vendor requests in macro texts of 0x1B24DC; memory is the
    // 6-byte serial number.
    Ziruvodo,
    // EEPROM over the raw byte road, one command byte stream:
    //   CB -> 06; C8 -> 06; C9 -> 06 (and CB, C8 must come again);
    //   D5 lo hi, count data bytes, their sum mod 256 -> memory from 0, 06
    //   (a wrong sum or a count past the memory: 15);
    //   D6 lo hi -> 06 D6 lo hi 00, count memory bytes, sum 00 06 (past the
    //   memory: 15); D5 or D6 before both CB and C8: no answer.
    // Steps "CB", "C8", "D5" (answered after the sum), "D6", "C9".
    ZytronicSerial,
    // EEPROM over USB vendor macros (0x1B24A8 or 0x1B24DC):
    //   "val=C8 len=0" enters; "val=D6 len=2" LL HH -> 06 D6 LL HH, then count
    //   memory bytes back (nothing before an entry or past the memory);
    //   "req=KK val=D5 len=SS" + SS bytes stages them at 64 * KK (a len that
    //   does not match the bytes stages nothing); "req=10 val=D5" without len
    //   commits what is staged. No reply data.
    // Steps "usb C8", "usb D6", "usb D5", "usb commit".
    ZytronicUsb,
    // ZXY100 frames over the raw byte road, one byte per request or more:
    // 02 L 66 command payload crc-lo crc-hi 03, reassembled from the stream
    // (bytes outside a frame ignored), the CRC-16/XMODEM of L..payload
    // checked. Answers are packets of the same framing (a PacketGap rule
    // paces them):
    //   44 n-lo n-hi -> max(1, ceil(n / 32)) packets 02 d+6 66 06 44 data
    //     crc crc 03 of memory from 0 (n past the memory: NAK);
    //   43 k + 32 bytes -> memory at 32 * k, ACK 02 06 66 06 43 crc crc 03;
    //   3E (any payload) -> ACK 02 06 66 06 3E crc crc 03;
    //   any other command: no answer.
    // A bad frame (CRC, type not 66, end byte not 03, L below 5) and a 44 or
    // 43 with the wrong payload are answered NAK 02 05 66 15 E8 08 03.
    // Memory: 64 KiB of 0xFF. Steps: the command in hex ("44", "43", "3E",
    // "63", ...), "bad frame". A byte fault of a 44 hits its packets joined
    // (the checksum: the first packet's CRC low byte).
    Zxy100Serial,
    // The same commands in 64-byte HID reports of 0x1B24DC "[HEX]" texts,
    // exactly as the library writes them: a command report (05 + frame,
    // type 66) or a save report (the frame from byte 0, type 6A). A report
    // first empties the reply queue, then queues its answer packets; each
    // fetch text takes the next one as 64 bytes of reply data (the packet
    // zero-padded); with none queued a fetch brings no reply data. Steps
    // "hid 44", "hid 43", "hid 3E", ..., "hid bad frame" (a byte fault of a
    // report step shapes its first packet, a NAK is queued alone) and
    // "hid fetch" (faults shape the 64 bytes it returns). Texts of type
    // CLASS_INTERFACE written otherwise are taken and ignored.
    Zxy100Hid,
    // One command byte per 0x1B24DC text "[USB type=CLASS_INTERFACE flags=0
    // bits=22 req=09 val=0300 idx=0 len=1]XX[END]", the answer to each byte
    // fetched with the text "...flags=1 bits=22 req=01 ... len=1][END]" as one
    // byte of reply data (nothing pending: no reply data). A positional
    // parser: 01, FA (write) or F9 (read), address, value (write only), 0D;
    // 06 for each byte, for the read's 0D the memory byte; the write's 0D
    // commits. A byte out of place, or an address outside 70..FC (write) or
    // 70..FD (read), is answered 15 and the parser starts again at 01; so
    // does any fault rule that hits a step (status 0 on a byte: as if the
    // report never arrived, nothing pending). Memory: 256 bytes of 0xFF.
    // Steps "byte 1" .. "byte 5" (position in the command) and "fetch".
    Tsharc,
    // One command per 0x1B2460 request, 55 count bytes...:
    //   55 01 13 open -> 55 02 00 13; 55 01 12 close -> 55 02 00 12;
    //   55 n+4 29 00 address n data -> memory, 55 02 00 29;
    //   55 04 28 00 address n -> 55 n+2 00 28 data.
    // Commands before an open (or after a close) are not answered; a block
    // of more than 8 bytes, below 0x80 or past the memory is answered
    // 55 02 01 command. Memory: 256 bytes of 0xFF. Steps "open", "write",
    // "read", "close".
    Ar1xxx,
    // One frame per 0x1B2460 request, or per 0x1B24DC / 0x1B24A8 text
    // "[USB type=CLASS_DEVICE ...]" with the frame as its payload (hex in
    // either case, len= not checked):
    //   0A 05 57 lo hi d0 d1 -> memory at 2w, 06 77 lo hi d0 d1 00; stored
    //     without an answer for word 0x104, and for word 0x102 with 11 B0;
    //   0A 03 52 lo hi -> 06 72 lo hi m0 m1.
    // Memory: 128 KiB of 0xFF. Steps "57", "52".
    Trs,
    // Texts as for Trs (no raw bytes), two banks in 1022 bytes of 0xFF:
    //   0A 04 42 w d0 d1 -> bytes 2w, 0A 02 58 w;
    //   0A 04 7A w d0 d1 -> bytes 512 + 2w, 0A 04 7B w;
    //   0A 02 43 w -> 0A 04 43 w m0 m1 (lower); 0A 02 78 w -> 0A 04 78 w m0 m1.
    // A word past the memory is not answered. Steps "42", "7A", "43", "78".
    DataModul,
};

const char* controllerKindName(ControllerKind k);

enum class AnswerOrder {
    BeforeReply,  // queued before the reply of the request that provoked it
    AfterReply,
};

enum class FaultAction {
    Silent,       // the step is carried out, its answer never made
    Nak,          // the model's refusal in place of the answer; memory unchanged
    WrongByte,    // answer byte `param` becomes bytes[0] (no bytes: inverted)
    BadChecksum,  // the answer's checksum byte inverted (its last byte if it has none)
    ShortBy,      // the last `param` bytes of the answer left out
    ExtraBytes,   // `param` bytes appended: `bytes` repeated, 0xEE without
    InsertBytes,  // `bytes` inserted before answer byte `param`
    Delay,        // the answer `param` ms late
    TrickleGap,   // the answer's bytes one at a time, `param` ms apart as written
    // The answer's packets one at a time, `param` ms apart as written, where
    // the model frames its answers in packets (ZXY100 serial); an answer of
    // other models goes out whole.
    PacketGap,
    Order,        // the answer queued before (`param` 0) or after (1) the reply
    Status0,      // the request that carries the step gets status 0
    NotTaken,     // answered as usual, memory unchanged
    // A read step answers other data: each data byte XOR `param` (0: 0xFF),
    // the answer's own checksum or CRC still right; memory unchanged.
    FlakyRead,
};

const char* faultActionName(FaultAction a);

constexpr uint32_t kForever = 0xFFFFFFFFu;

// Hits occurrences `occurrence` .. `occurrence` + `repeat` - 1 of the step
// named `step` ("*": every step); the first rule in the list that hits wins.
struct FaultRule {
    std::string step;
    uint32_t occurrence = 1;  // counted from 1, per step name
    uint32_t repeat = 1;      // kForever: every occurrence from there on
    FaultAction action = FaultAction::Silent;
    uint32_t param = 0;
    Bytes bytes;
};

// One line of a scripted model. Raw bytes (0x1B2460) are matched against
// the end of what the device was sent since the last match, so bytes sent
// one request each match as well as in one request; a text entry matches a
// whole macro text of 0x1B24A8 or 0x1B24DC. The first entry that matches
// answers.
struct ScriptEntry {
    Bytes on;          // raw bytes, when `text` is empty
    std::string text;  // a macro text
    Bytes answer;      // bytes back; faults hit these when there are any
    Bytes reply;       // reply data of the request (faults hit them otherwise)
    std::string step;  // step name; default: `on` in hex, or "text"
};

struct ZiruvodoOptions {
    uint32_t zeroPolls = 0;       // polls answered with zero bytes before each answer
    bool silent = false;          // every poll answered with zero bytes
    // Reply data of a poll: 8 bytes; past 8 filled with 0xEE (with zeros in a
    // zero poll); 0: polls bring no reply data.
    uint32_t pollReplyBytes = 8;
};

struct ControllerSpec {
    ControllerKind kind = ControllerKind::Scripted;
    // Initial memory; empty: the kind's default (Zytronic: 64 KiB of 0xFF;
    // Ziruvodo: serial "SIM001").
    Bytes memory;
    AnswerOrder order = AnswerOrder::BeforeReply;
    uint32_t answerDelayMs = 0;
    uint32_t trickleGapMs = 0;  // 0: an answer's bytes go out together
    // As a controller on one line: an answer starts only once the one
    // before it has gone out, so a late or trickled answer holds back every
    // later one. false: each answer goes out on its own time, and a later
    // one may overtake, or interleave with, an earlier one.
    bool answersInOrder = true;
    std::vector<FaultRule> faults;
    std::vector<ScriptEntry> script;
    ZiruvodoOptions ziruvodo;
};

// One request on a road to the controller.
struct ControllerRequest {
    uint64_t index = 0;     // the daemon's request number
    uint32_t code = 0;
    Bytes data;
    bool hasText = false;   // data are a well-formed widened text
    std::string text;
};

// One line of a model's step log.
struct ControllerStep {
    uint64_t request = 0;  // the request that began it
    std::string step;      // the name fault rules match; "" for a plain note
    std::string text;      // decoded, e.g. "D5 02 00", "usb req=00 val=D5 len=40"
    std::string fault;     // the fault action that hit it, "" for none
    bool answered = false; // an answer was made (bytes back or reply data)
    Bytes answer;          // that answer, faults applied
    bool dropped = false;  // its bytes never became records
    std::string dropReason;
};

// Controller bytes for the daemon to send back, each as one raw-byte record.
struct ControllerAnswer {
    size_t step = 0;  // index into the step log
    Bytes bytes;
    AnswerOrder order = AnswerOrder::BeforeReply;
    uint32_t delayMs = 0;   // from the request that provoked it
    // Between its pieces, each `gapMs` after the one before it was written:
    // the sizes in `pieces` (their sum is bytes.size()), or one byte each
    // when `pieces` is empty; 0: the bytes go out together.
    uint32_t gapMs = 0;
    std::vector<size_t> pieces;
    bool inOrder = true;    // behind the device's earlier answers
};

struct ControllerResult {
    bool claimed = false;  // false: the model does not take this request
    uint8_t status = 1;
    Bytes replyData;       // sent as is: the library cuts it to outLength
    uint32_t replyDelayMs = 0;
    std::vector<ControllerAnswer> answers;
};

// A USB macro text: "[HEX]" (optional), "[USB" and blank-separated
// key=value fields, "]", the payload as hex pairs (either case) with or
// without blanks between the pairs, and "[END]" at the very end.
struct UsbMacro {
    bool hex = false;
    std::vector<std::pair<std::string, std::string>> fields;  // in order
    Bytes payload;
    const std::string* field(const std::string& key) const;
    // A field's value read as hex (as every number in these texts is).
    std::optional<uint32_t> number(const std::string& key) const;
    // The fields but `type`, e.g. "req=00 val=D5 len=40".
    std::string describe() const;
};

std::optional<UsbMacro> parseUsbMacro(const std::string& text);

// CRC-16/XMODEM (register 0, polynomial 0x1021, no reflection, no final
// XOR): the stand-in's own, for the frames of the ZXY100 models.
uint16_t crc16Xmodem(const uint8_t* data, size_t n);

class Controller {
public:
    static std::unique_ptr<Controller> create(const ControllerSpec& setup);
    virtual ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    ControllerResult onRequest(const ControllerRequest& r);
    const Bytes& memory() const { return memory_; }
    const std::vector<ControllerStep>& steps() const { return steps_; }
    void markDropped(size_t step, const std::string& why);

protected:
    Controller(const ControllerSpec& setup, Bytes defaultMemory);

    // Looks at one request; calls claim() when it is the model's.
    virtual void handle(const ControllerRequest& r) = 0;
    // What a refusing controller answers.
    virtual Bytes nak() const { return {0x15}; }

    void claim() { result_.claimed = true; }
    // Logs a named step of the current request and finds its fault rule.
    size_t beginStep(const std::string& name, const std::string& text);
    void note(const std::string& text);
    // False when the step's fault keeps memory as it was (NotTaken, Nak).
    bool takes(size_t step) const;
    bool hit(size_t step, FaultAction a) const;
    // The step's answer as bytes back, faults applied; a step begun by an
    // earlier request may answer now. `packets`: the sizes of the packets
    // it is framed in, for a PacketGap rule (ignored when a byte fault
    // changed its length).
    void answer(size_t step, Bytes bytes, std::optional<size_t> checksumAt = std::nullopt,
                std::vector<size_t> packets = {});
    // The step's answer as the current request's reply data.
    void reply(size_t step, Bytes bytes, std::optional<size_t> checksumAt = std::nullopt);
    // The step's answer with its byte faults applied, for a model that hands
    // it over later itself; nullopt when the step stays silent.
    std::optional<Bytes> shaped(size_t step, Bytes bytes,
                                std::optional<size_t> checksumAt = std::nullopt);
    // `n` memory bytes from `at` as a read step answers them (a FlakyRead
    // rule changes them); the caller checks the range.
    Bytes readOut(size_t step, size_t at, size_t n) const;
    // Reply data that no fault touches.
    void plainReply(const Bytes& bytes);
    const ControllerSpec& setup() const { return spec_; }

    Bytes memory_;

private:
    const FaultRule* ruleFor(const std::string& name);
    // Applies the step's byte faults; false when nothing is to be sent.
    bool spoil(size_t step, Bytes& bytes, std::optional<size_t> checksumAt) const;

    ControllerSpec spec_;
    ControllerResult result_;
    uint64_t request_ = 0;
    std::vector<ControllerStep> steps_;
    std::vector<const FaultRule*> stepRules_;  // beside steps_
    std::map<std::string, uint32_t> seen_;     // occurrences per step name
};

}  // namespace vexosim
