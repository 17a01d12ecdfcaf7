/*
 * Simulated touch controllers that turn the daemon's requests into answers, reply bytes and a step
 * log, plus the parsers for the "[USB ...]" macro texts they read. Controller::onRequest clears
 * the per-request result and calls the model's handle. The model opens a named step with
 * beginStep, which also picks the fault rule for it, and then sends bytes through answer, reply or
 * shaped, which run them through spoil so the rule can change them. The scripted model matches
 * byte tails or exact texts, the Zytronic serial model runs a byte-by-byte state machine, the
 * Zytronic USB model stages 64-byte chunks and commits them, and the Ziruvodo model queues answers
 * that polls collect. create picks the model from the spec's kind.
 */
#include "controllers.h"
#include "controllers_internal.h"

#include <algorithm>
#include <deque>

namespace vexosim {

// Each kind maps to a fixed text name; a value outside the enumerators falls through the switch to
// "?".
const char* controllerKindName(ControllerKind k)
{
    switch (k) {
    case ControllerKind::Scripted: return "scripted";
    case ControllerKind::Ziruvodo: return "ziruvodo";
    case ControllerKind::ZytronicSerial: return "zytronic-serial";
    case ControllerKind::ZytronicUsb: return "zytronic-usb";
    case ControllerKind::Zxy100Serial: return "zxy100-serial";
    case ControllerKind::Zxy100Hid: return "zxy100-hid";
    case ControllerKind::Tsharc: return "tsharc";
    case ControllerKind::Ar1xxx: return "ar1xxx";
    case ControllerKind::Trs: return "trs";
    case ControllerKind::DataModul: return "datamodul";
    }
    return "?";
}

// The names stored in a step's fault field by beginStep; "?" for any value outside the
// enumerators.
const char* faultActionName(FaultAction a)
{
    switch (a) {
    case FaultAction::Silent: return "silent";
    case FaultAction::Nak: return "nak";
    case FaultAction::WrongByte: return "wrong-byte";
    case FaultAction::BadChecksum: return "bad-checksum";
    case FaultAction::ShortBy: return "short-by";
    case FaultAction::ExtraBytes: return "extra-bytes";
    case FaultAction::InsertBytes: return "insert-bytes";
    case FaultAction::Delay: return "delay";
    case FaultAction::TrickleGap: return "trickle-gap";
    case FaultAction::PacketGap: return "packet-gap";
    case FaultAction::Order: return "order";
    case FaultAction::Status0: return "status-0";
    case FaultAction::NotTaken: return "not-taken";
    case FaultAction::FlakyRead: return "flaky-read";
    }
    return "?";
}

namespace detail {

// Upper-case hex pairs with blanks, as the macro texts write bytes.
std::string hexText(const Bytes& b)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    // Each byte gives its high then low nibble digit, with a blank before every byte but the
    // first: {0x0A, 0xFF} gives "0A FF", and an empty vector gives "".
    for (uint8_t v : b) {
        if (!s.empty())
            s += ' ';
        s += kDigits[v >> 4];
        s += kDigits[v & 15];
    }
    return s;
}

// Takes either letter case; -1 tells callers the character is not a hex digit.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

namespace {

// Lower-case letters are refused, so parseExactHexText accepts only one spelling of each byte.
int upperHexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

// True only when the text parses as a USB macro and its first "type" field equals type exactly.
bool isUsbTextOfType(const std::string& text, const std::string& type)
{
    std::optional<UsbMacro> m = parseUsbMacro(text);
    return m && m->field("type") && *m->field("type") == type;
}

std::optional<Bytes> parseExactHexText(const std::string& text, const std::string& head,
                                       size_t count, bool blankAfterEach)
{
    static const std::string kEnd = "[END]";
    const size_t group = blankAfterEach ? 3 : 2;
    // The length test alone fixes the layout: with blanks each group is three characters ("AB "),
    // so a head of H characters and 8 bytes needs exactly H + 24 + 5 characters, and the last
    // group's blank comes right before "[END]".
    if (text.size() != head.size() + group * count + kEnd.size() ||
        text.compare(0, head.size(), head) != 0 ||
        text.compare(text.size() - kEnd.size(), kEnd.size(), kEnd) != 0)
        return std::nullopt;
    Bytes out;
    for (size_t i = 0; i < count; ++i) {
        size_t at = head.size() + group * i;
        // Each group must be two upper-case digits followed, when blanks are asked for, by a
        // blank; "ab " or "AB" with no blank makes the whole text fail.
        int hi = upperHexDigit(text[at]), lo = upperHexDigit(text[at + 1]);
        if (hi < 0 || lo < 0 || (blankAfterEach && text[at + 2] != ' '))
            return std::nullopt;
        out.push_back(uint8_t(hi * 16 + lo));
    }
    return out;
}

}  // namespace detail

using namespace detail;

namespace {

// No fault rule makes an answer longer than this.
constexpr uint32_t kMaxExtraBytes = 65536;

// False when the tail is longer than the string; an empty tail always matches.
bool endsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Byte version of the tail test, used to find a script trigger at the end of the held bytes.
bool endsWith(const Bytes& b, const Bytes& tail)
{
    return b.size() >= tail.size() && std::equal(tail.begin(), tail.end(), b.end() - long(tail.size()));
}

// Blank-separated key=value fields; false for a field without a key or "=".
bool parseFields(const std::string& head, UsbMacro& out)
{
    // Runs of blanks are skipped; a field runs to the next blank or the end. An empty value such
    // as "len=" is kept, duplicate keys are all kept in order, and a field with no "=" or starting
    // with "=" fails the whole head.
    size_t at = 0;
    while (at < head.size()) {
        if (head[at] == ' ') {
            ++at;
            continue;
        }
        size_t end = std::min(head.find(' ', at), head.size());
        std::string field = head.substr(at, end - at);
        size_t eq = field.find('=');
        if (eq == std::string::npos || eq == 0)
            return false;
        out.fields.emplace_back(field.substr(0, eq), field.substr(eq + 1));
        at = end;
    }
    return true;
}

// Hex pairs, blanks allowed between pairs but not inside one.
bool parseHexPairs(const std::string& body, Bytes& out)
{
    // Example: "0A 1b2C" gives 0A 1B 2C. A lone digit at the end fails, and so does "0 A", because
    // the blank inside the pair is not a hex digit.
    for (size_t i = 0; i < body.size();) {
        if (body[i] == ' ') {
            ++i;
            continue;
        }
        if (i + 1 >= body.size())
            return false;
        int hi = hexDigit(body[i]), lo = hexDigit(body[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(uint8_t(hi * 16 + lo));
        i += 2;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- USB macros

const std::string* UsbMacro::field(const std::string& key) const
{
    // Returns the first field with that key, or nullptr; the pointer is into fields and lasts
    // while fields is unchanged.
    for (const auto& [k, v] : fields)
        if (k == key)
            return &v;
    return nullptr;
}

std::optional<uint32_t> UsbMacro::number(const std::string& key) const
{
    // Values are read as hex of one to eight digits, so they fit 32 bits: "06" gives 6 and "0000"
    // gives 0. An absent field, an empty value, nine or more digits, or any non-hex character give
    // nullopt.
    const std::string* v = field(key);
    if (!v || v->empty() || v->size() > 8)
        return std::nullopt;
    uint32_t n = 0;
    for (char c : *v) {
        int d = hexDigit(c);
        if (d < 0)
            return std::nullopt;
        n = n * 16 + uint32_t(d);
    }
    return n;
}

std::string UsbMacro::describe() const
{
    // Every field but "type", as "key=value" in order and joined by blanks; the USB model uses it
    // for step texts.
    std::string s;
    for (const auto& [k, v] : fields) {
        if (k == "type")
            continue;
        if (!s.empty())
            s += ' ';
        s += k + "=" + v;
    }
    return s;
}

std::optional<UsbMacro> parseUsbMacro(const std::string& text)
{
    // Layout: an optional "[HEX]" prefix (sets hex), "[USB", the fields up to the first "]", hex
    // pairs as the payload, and "[END]" at the very end.
    static const std::string kHex = "[HEX]", kUsb = "[USB", kEnd = "[END]";
    UsbMacro m;
    size_t at = 0;
    if (text.compare(0, kHex.size(), kHex) == 0) {
        m.hex = true;
        at = kHex.size();
    }
    if (text.compare(at, kUsb.size(), kUsb) != 0)
        return std::nullopt;
    at += kUsb.size();
    size_t close = text.find(']', at);
    // Right after "[USB" must come either "]" or a blank, so a text such as "[USBX ...]" is
    // refused.
    if (close == std::string::npos || (close > at && text[at] != ' '))
        return std::nullopt;
    if (!parseFields(text.substr(at, close - at), m))
        return std::nullopt;
    at = close + 1;
    // The text must end with "[END]", and that "[END]" must begin at or after the header's "]", so
    // the two never overlap.
    if (!endsWith(text, kEnd) || text.size() - kEnd.size() < at)
        return std::nullopt;
    if (!parseHexPairs(text.substr(at, text.size() - kEnd.size() - at), m.payload))
        return std::nullopt;
    return m;
}

// ---------------------------------------------------------------- framework

Controller::Controller(const ControllerSpec& setup, Bytes defaultMemory)
    : memory_(setup.memory.empty() ? std::move(defaultMemory) : setup.memory), spec_(setup)
{
}

Controller::~Controller() = default;

// request_ tags every step the model opens during this call. handle fills result_ through claim,
// answer, reply and plainReply, and result_ is moved out and reset so the next request starts from
// an empty result.
ControllerResult Controller::onRequest(const ControllerRequest& r)
{
    result_ = ControllerResult{};
    request_ = r.index;
    handle(r);
    ControllerResult out = std::move(result_);
    result_ = ControllerResult{};
    return out;
}

void Controller::markDropped(size_t step, const std::string& why)
{
    // A step index outside the log is ignored.
    if (step >= steps_.size())
        return;
    steps_[step].dropped = true;
    steps_[step].dropReason = why;
}

const FaultRule* Controller::ruleFor(const std::string& name)
{
    // Both counters advance on every beginStep, matched or not: nth counts this step name and any
    // counts all steps. A rule for "*" uses any, a named rule uses nth.
    uint32_t nth = ++seen_[name];
    uint32_t any = ++seen_["*"];
    for (const FaultRule& f : spec_.faults) {
        if (f.step != name && f.step != "*")
            continue;
        uint32_t n = f.step == "*" ? any : nth;
        // An occurrence of 0 counts as 1. With occurrence 2 and repeat 1 only the second time
        // matches; with kForever every time from the second on matches. The first matching rule in
        // spec order wins.
        uint32_t first = std::max<uint32_t>(f.occurrence, 1);
        if (n >= first && (f.repeat == kForever || n - first < f.repeat))
            return &f;
    }
    return nullptr;
}

size_t Controller::beginStep(const std::string& name, const std::string& text)
{
    const FaultRule* rule = ruleFor(name);
    ControllerStep s;
    s.request = request_;
    s.step = name;
    s.text = text;
    // Status0 takes effect here, so the request's status becomes 0 even if the step never sends
    // bytes.
    if (rule) {
        s.fault = faultActionName(rule->action);
        if (rule->action == FaultAction::Status0)
            result_.status = 0;
    }
    // steps_ and stepRules_ stay the same length; the returned index names this step in later hit,
    // takes, answer and reply calls.
    steps_.push_back(std::move(s));
    stepRules_.push_back(rule);
    return steps_.size() - 1;
}

void Controller::note(const std::string& text)
{
    // A log line with no step name and no rule. It does not go through ruleFor, so it never counts
    // toward rule occurrences, but it still fills a slot in stepRules_ to keep the two vectors
    // aligned.
    ControllerStep s;
    s.request = request_;
    s.text = text;
    steps_.push_back(std::move(s));
    stepRules_.push_back(nullptr);
}

bool Controller::hit(size_t step, FaultAction a) const
{
    // False for an index past the log or for a step without a rule.
    return step < stepRules_.size() && stepRules_[step] && stepRules_[step]->action == a;
}

bool Controller::takes(size_t step) const
{
    // Models apply a step's effect (memory writes, flags) only when this is true, while the answer
    // itself still goes through spoil.
    return !hit(step, FaultAction::NotTaken) && !hit(step, FaultAction::Nak);
}

bool Controller::spoil(size_t step, Bytes& bytes, std::optional<size_t> checksumAt) const
{
    // step must be below stepRules_.size(); answer, reply and shaped check that first. A false
    // return means nothing is sent.
    const FaultRule* f = stepRules_[step];
    if (!f)
        return true;
    switch (f->action) {
    case FaultAction::Silent:
        return false;
    case FaultAction::Nak:
        // Uses the model's own nak(), so a model that overrides nak gets its own refusal form.
        bytes = nak();
        break;
    case FaultAction::WrongByte:
        if (f->param < bytes.size())
            bytes[f->param] = f->bytes.empty() ? uint8_t(~bytes[f->param]) : f->bytes[0];
        break;
    case FaultAction::BadChecksum: {
        // With no checksum position given the last byte is inverted; empty bytes stay empty.
        size_t at = checksumAt.value_or(bytes.empty() ? 0 : bytes.size() - 1);
        if (at < bytes.size())
            bytes[at] = uint8_t(~bytes[at]);
        break;
    }
    case FaultAction::ShortBy:
        // Drops param bytes from the end, at most all of them.
        bytes.resize(bytes.size() - std::min<size_t>(f->param, bytes.size()));
        break;
    case FaultAction::ExtraBytes:
        // Appends at most 65536 bytes, cycling through the rule's bytes: {1, 2} with param 3
        // appends 1, 2, 1. With no rule bytes it appends 0xEE.
        for (uint32_t i = 0; i < std::min(f->param, kMaxExtraBytes); ++i)
            bytes.push_back(f->bytes.empty() ? 0xEE : f->bytes[i % f->bytes.size()]);
        break;
    case FaultAction::InsertBytes:
        // The insert position is clamped to the end, so a large param appends.
        bytes.insert(bytes.begin() + long(std::min<size_t>(f->param, bytes.size())),
                     f->bytes.begin(), f->bytes.end());
        break;
    // Delay, TrickleGap, PacketGap, Order, Status0, NotTaken and FlakyRead leave the bytes alone
    // here; answer, reply, beginStep, takes and readOut act on them.
    default:
        break;
    }
    return true;
}

namespace {

size_t sum(const std::vector<size_t>& sizes)
{
    size_t total = 0;
    for (size_t n : sizes)
        total += n;
    return total;
}

}  // namespace

void Controller::answer(size_t step, Bytes bytes, std::optional<size_t> checksumAt,
                        std::vector<size_t> packets)
{
    // The step records its spoiled answer even when empty, but an empty answer queues nothing to
    // send.
    if (step >= steps_.size() || !spoil(step, bytes, checksumAt))
        return;
    steps_[step].answered = true;
    steps_[step].answer = bytes;
    if (bytes.empty())
        return;
    ControllerAnswer a;
    a.step = step;
    a.bytes = std::move(bytes);
    a.order = spec_.order;
    a.delayMs = spec_.answerDelayMs;
    a.gapMs = spec_.trickleGapMs;
    a.inOrder = spec_.answersInOrder;
    const FaultRule* f = stepRules_[step];
    if (f && f->action == FaultAction::Delay)
        a.delayMs = f->param;
    if (f && f->action == FaultAction::TrickleGap)
        a.gapMs = f->param;
    // Packet sizes are used only when they add up to the answer's length and there are at least
    // two. A 10-byte answer with packets {4, 6} goes out in two pieces param ms apart; after
    // ShortBy the sizes no longer add up and the answer goes out whole.
    if (f && f->action == FaultAction::PacketGap && sum(packets) == a.bytes.size() && packets.size() > 1) {
        a.gapMs = f->param;
        a.pieces = std::move(packets);
    } else if (f && f->action == FaultAction::PacketGap) {
        a.gapMs = 0;  // one packet, or no packets known: the answer goes out whole
    }
    if (f && f->action == FaultAction::Order)
        a.order = f->param ? AnswerOrder::AfterReply : AnswerOrder::BeforeReply;
    result_.answers.push_back(std::move(a));
}

void Controller::reply(size_t step, Bytes bytes, std::optional<size_t> checksumAt)
{
    if (step >= steps_.size() || !spoil(step, bytes, checksumAt))
        return;
    steps_[step].answered = true;
    steps_[step].answer = bytes;
    // Several steps in one request append to the same reply data in the order they reply.
    result_.replyData.insert(result_.replyData.end(), bytes.begin(), bytes.end());
    if (hit(step, FaultAction::Delay))
        result_.replyDelayMs = std::max(result_.replyDelayMs, stepRules_[step]->param);
}

std::optional<Bytes> Controller::shaped(size_t step, Bytes bytes, std::optional<size_t> checksumAt)
{
    // Returns the spoiled bytes to the model instead of sending them; nullopt for a silenced or
    // unknown step.
    if (step >= steps_.size() || !spoil(step, bytes, checksumAt))
        return std::nullopt;
    steps_[step].answered = true;
    steps_[step].answer = bytes;
    return bytes;
}

Bytes Controller::readOut(size_t step, size_t at, size_t n) const
{
    // Reads n bytes starting at at; memory itself is never changed. FlakyRead XORs every copied
    // byte with the low byte of param, or with 0xFF when param is 0, so 0x12 reads as 0xED.
    Bytes out(memory_.begin() + long(at), memory_.begin() + long(at + n));
    if (hit(step, FaultAction::FlakyRead)) {
        const uint8_t mask = stepRules_[step]->param ? uint8_t(stepRules_[step]->param) : 0xFF;
        for (uint8_t& b : out)
            b ^= mask;
    }
    return out;
}

void Controller::plainReply(const Bytes& bytes)
{
    // Goes around spoil and the step log, so no fault rule changes these bytes.
    result_.replyData.insert(result_.replyData.end(), bytes.begin(), bytes.end());
}

// ---------------------------------------------------------------- scripted

namespace {

// Longest run of raw bytes a scripted model keeps while nothing matches.
constexpr size_t kMaxHeldBytes = 65536;

class ScriptedModel : public Controller {
public:
    // A scripted model starts with empty memory unless the spec gives some.
    explicit ScriptedModel(const ControllerSpec& setup) : Controller(setup, Bytes()) {}

private:
    void handle(const ControllerRequest& r) override
    {
        // Any other request, or a macro code without text, is left unclaimed.
        if (r.code == kCodeSendData)
            takeBytes(r.data);
        else if (r.hasText && (r.code == kCodeSendMacro || r.code == kCodeSendMacroSync))
            takeText(r.text);
    }

    void takeBytes(const Bytes& data)
    {
        // Every data request is claimed, matched or not.
        claim();
        // Bytes collect across requests, so a trigger split over several requests still matches as
        // a tail. The held bytes are cleared on a match, so each byte can trigger at most once.
        held_.insert(held_.end(), data.begin(), data.end());
        // Only entries without text and with a byte trigger take part; the first that matches in
        // script order runs.
        for (const ScriptEntry& e : setup().script) {
            if (e.text.empty() && !e.on.empty() && endsWith(held_, e.on)) {
                held_.clear();
                run(e, e.step.empty() ? hexText(e.on) : e.step, hexText(e.on));
                return;
            }
        }
        // Only the newest 65536 bytes are kept while nothing matches.
        if (held_.size() > kMaxHeldBytes)
            held_.erase(held_.begin(), held_.end() - long(kMaxHeldBytes));
        note("no match for " + hexText(data));
    }

    void takeText(const std::string& text)
    {
        // A text request is claimed only when some entry's text matches it exactly.
        for (const ScriptEntry& e : setup().script) {
            if (!e.text.empty() && e.text == text) {
                claim();
                run(e, e.step.empty() ? "text" : e.step, text);
                return;
            }
        }
    }

    void run(const ScriptEntry& e, const std::string& name, const std::string& text)
    {
        size_t step = beginStep(name, text);
        // With no answer, the entry's reply goes through the step's fault rule. With an answer,
        // the answer takes the fault and the reply goes out unchanged.
        if (e.answer.empty()) {
            reply(step, e.reply);
            return;
        }
        answer(step, e.answer);
        plainReply(e.reply);
    }

    Bytes held_;
};

// ---------------------------------------------------------------- Zytronic serial

constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
// A Zytronic model's memory defaults to 65536 bytes of 0xFF.
const size_t kZytronicMemory = 65536;

uint8_t sum8(const uint8_t* p, size_t n)
{
    // Sum modulo 256: {0x80, 0x90} gives 0x10.
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += p[i];
    return uint8_t(sum);
}

// A byte stream: commands may come in one request or a byte per request.
class ZytronicSerialModel : public Controller {
public:
    explicit ZytronicSerialModel(const ControllerSpec& setup)
        : Controller(setup, Bytes(kZytronicMemory, 0xFF))
    {
    }

private:
    // The phase carries over between requests, which is how a command sent one byte per request
    // still parses.
    enum class Phase { Command, WriteCount, WriteData, WriteSum, ReadCount };

    void handle(const ControllerRequest& r) override
    {
        // Only raw data requests reach the state machine; the rest stay unclaimed.
        if (r.code != kCodeSendData)
            return;
        claim();
        for (uint8_t b : r.data)
            feed(b);
    }

    void feed(uint8_t b)
    {
        switch (phase_) {
        case Phase::Command:
            command(b);
            break;
        case Phase::WriteCount:
        case Phase::ReadCount:
            // The count is two bytes, low byte first, for both reads and writes.
            countBytes_.push_back(b);
            if (countBytes_.size() == 2)
                countDone();
            break;
        case Phase::WriteData:
            data_.push_back(b);
            if (data_.size() == count_)
                phase_ = Phase::WriteSum;
            break;
        case Phase::WriteSum:
            finishWrite(b);
            break;
        }
    }

    void command(uint8_t b)
    {
        // CB and C8 set the two flags that reads and writes require, and C9 clears both. D5 starts
        // a write and D6 a read, each followed by two count bytes. Any other byte is only logged.
        switch (b) {
        case 0xCB:
            simple("CB", [this] { opened_ = true; });
            break;
        case 0xC8:
            simple("C8", [this] { ready_ = true; });
            break;
        case 0xC9:
            simple("C9", [this] { opened_ = ready_ = false; });
            break;
        case 0xD5:
        case 0xD6:
            command_ = b;
            countBytes_.clear();
            phase_ = b == 0xD5 ? Phase::WriteCount : Phase::ReadCount;
            break;
        default:
            note("byte " + hexText({b}) + " ignored");
            break;
        }
    }

    // The flag changes only if the step is taken, but the ACK is answered either way; the fault
    // may still turn it into a NAK or silence.
    template <typename Effect>
    void simple(const char* name, Effect effect)
    {
        size_t step = beginStep(name, name);
        if (takes(step))
            effect();
        answer(step, {kAck});
    }

    bool entered() const { return opened_ && ready_; }

    void countDone()
    {
        // Count bytes 0x10 0x00 give 16. The step opens only now, with text such as "D5 10 00", so
        // faults count whole commands, not bytes.
        count_ = uint32_t(countBytes_[0]) | uint32_t(countBytes_[1]) << 8;
        Bytes head{command_, countBytes_[0], countBytes_[1]};
        step_ = beginStep(hexText({command_}), hexText(head));
        if (command_ == 0xD6) {
            phase_ = Phase::Command;
            read();
            return;
        }
        // Whether a write may happen is fixed when its count arrives, not when its checksum does.
        writeEntered_ = entered();
        data_.clear();
        // A zero-length write goes straight to the checksum byte.
        phase_ = count_ ? Phase::WriteData : Phase::WriteSum;
    }

    void read()
    {
        // Reads always start at memory offset 0.
        if (!entered()) {
            note("D6 before CB and C8: no answer");
            return;
        }
        if (count_ > memory_.size()) {
            answer(step_, {kNak});
            return;
        }
        // Answer: ACK, D6, both count bytes, 00, the data, its sum, 00, ACK. The sum sits at index
        // 5 + count (index 7 for count 2), which is where BadChecksum is aimed.
        Bytes a{kAck, 0xD6, countBytes_[0], countBytes_[1], 0x00};
        const Bytes data = readOut(step_, 0, count_);
        a.insert(a.end(), data.begin(), data.end());
        a.insert(a.end(), {sum8(data.data(), data.size()), 0x00, kAck});
        answer(step_, a, size_t(5) + count_);
    }

    void finishWrite(uint8_t sum)
    {
        // The phase resets first, so whatever follows, the next byte is read as a command.
        phase_ = Phase::Command;
        uint8_t expected = sum8(data_.data(), data_.size());
        note(std::to_string(data_.size()) + " data bytes, sum " + hexText({sum}) +
             (sum == expected ? "" : " (expected " + hexText({expected}) + ")"));
        if (!writeEntered_) {
            note("D5 before CB and C8: no answer");
            return;
        }
        // A wrong sum gets a NAK; nothing is stored.
        if (sum != expected || data_.size() > memory_.size()) {
            answer(step_, {kNak});
            return;
        }
        // Writes land at offset 0 only when the step is taken, but the ACK is sent either way.
        if (takes(step_))
            std::copy(data_.begin(), data_.end(), memory_.begin());
        answer(step_, {kAck});
    }

    Phase phase_ = Phase::Command;
    bool opened_ = false, ready_ = false, writeEntered_ = false;
    uint8_t command_ = 0;
    Bytes countBytes_;
    uint32_t count_ = 0;
    Bytes data_;
    size_t step_ = 0;
};

// ---------------------------------------------------------------- Zytronic USB

constexpr uint32_t kChunkSize = 64;

class ZytronicUsbModel : public Controller {
public:
    explicit ZytronicUsbModel(const ControllerSpec& setup)
        : Controller(setup, Bytes(kZytronicMemory, 0xFF))
    {
    }

private:
    void handle(const ControllerRequest& r) override
    {
        // Only macro texts of type VENDOR_DEVICE are read. The val field picks the operation, and
        // a missing val counts as 0, which matches none.
        if ((r.code != kCodeSendMacro && r.code != kCodeSendMacroSync) || !r.hasText)
            return;
        std::optional<UsbMacro> m = parseUsbMacro(r.text);
        if (!m || !m->field("type") || *m->field("type") != "VENDOR_DEVICE")
            return;
        const uint32_t val = m->number("val").value_or(0);
        // Order matters: any D5 text with a len field stages a chunk, while a D5 without len, with
        // req 10 and no payload, commits.
        if (val == 0xC8 && m->number("len") == 0u && m->payload.empty())
            enter(*m);
        else if (val == 0xD6 && m->number("len") == 2u && m->payload.size() == 2)
            read(*m);
        else if (val == 0xD5 && m->field("len"))
            stage(*m);
        else if (val == 0xD5 && m->number("req") == 0x10u && m->payload.empty())
            commit(*m);
    }

    std::string text(const UsbMacro& m) const { return "usb " + m.describe(); }

    // Entering sends no answer; it only sets the flag that reads require.
    void enter(const UsbMacro& m)
    {
        claim();
        size_t step = beginStep("usb C8", text(m));
        if (takes(step))
            entered_ = true;
    }

    void read(const UsbMacro& m)
    {
        claim();
        size_t step = beginStep("usb D6", text(m) + " " + hexText(m.payload));
        // The two payload bytes give the count, low byte first.
        uint32_t count = uint32_t(m.payload[0]) | uint32_t(m.payload[1]) << 8;
        if (!entered_ || count > memory_.size()) {
            note(entered_ ? "read past the memory: no answer" : "D6 before C8: no answer");
            return;
        }
        // Unlike the serial model, this answer has no 00, checksum or trailing ACK: just ACK, D6,
        // the count bytes and the data.
        Bytes a{kAck, 0xD6, m.payload[0], m.payload[1]};
        const Bytes data = readOut(step, 0, count);
        a.insert(a.end(), data.begin(), data.end());
        answer(step, a);
    }

    void stage(const UsbMacro& m)
    {
        claim();
        size_t step = beginStep("usb D5", text(m));
        // req is the chunk number. len must equal the payload size and be at most 64, or nothing
        // is staged.
        std::optional<uint32_t> chunk = m.number("req"), len = m.number("len");
        if (!chunk || !len || *len != m.payload.size() || m.payload.size() > kChunkSize) {
            note("len does not match the " + std::to_string(m.payload.size()) +
                 " bytes: nothing staged");
            return;
        }
        // Staging the same chunk again replaces the earlier bytes.
        if (takes(step))
            staged_[*chunk] = m.payload;
    }

    void commit(const UsbMacro& m)
    {
        claim();
        size_t step = beginStep("usb commit", text(m));
        // Staged chunks are stored in ascending chunk order, and only if the step is taken; they
        // are cleared either way.
        if (takes(step)) {
            for (const auto& [chunk, bytes] : staged_)
                store(chunk, bytes);
        }
        staged_.clear();
    }

    void store(uint32_t chunk, const Bytes& bytes)
    {
        // The offset is computed in 64 bits so large chunk numbers cannot wrap. Chunk 3 lands at
        // 192; chunk 1023 fills the last 64 bytes of 65536, and chunk 1024 is refused.
        uint64_t at = uint64_t(chunk) * kChunkSize;
        if (at + bytes.size() > memory_.size()) {
            note("chunk " + std::to_string(chunk) + " past the memory: not stored");
            return;
        }
        std::copy(bytes.begin(), bytes.end(), memory_.begin() + long(at));
    }

    bool entered_ = false;
    std::map<uint32_t, Bytes> staged_;
};

}  // namespace

// ---------------------------------------------------------------- Ziruvodo

namespace {

// The two texts exactly as the library formats them: a command block
// (eight "%2.2X " groups) and a poll for its answer.
const std::string kZiruvodoCommandHead =
    "[USB type=VENDOR_DEVICE flags=0 bits=0 req=05 val=0000 idx=0 len=8]";
const std::string kZiruvodoPoll =
    "[USB type=VENDOR_DEVICE flags=1 bits=0 req=06 val=0000 idx=0 len=8][END]";
// Commands are eight-byte blocks, and the serial number is six bytes.
constexpr size_t kZiruvodoBlock = 8;
constexpr size_t kSerialBytes = 6;
constexpr uint32_t kMaxPollReply = 4096;

// Accepts only the exact text: the command head, eight upper-case "XX " groups and "[END]".
std::optional<Bytes> parseZiruvodoCommand(const std::string& text)
{
    return parseExactHexText(text, kZiruvodoCommandHead, kZiruvodoBlock, true);
}

bool allZero(const Bytes& b)
{
    // True for an empty vector too.
    return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
}

// Serial-number commands answer through polls: a command queues its
// answers, each poll takes the next one (after the zero polls before it).
// A new command drops answers nobody fetched.
class ZiruvodoModel : public Controller {
public:
    explicit ZiruvodoModel(const ControllerSpec& setup)
        : Controller(setup, Bytes{'S', 'I', 'M', '0', '0', '1'})
    {
        // Memory is always exactly six bytes: shorter spec memory is padded with zeros, longer is
        // cut.
        memory_.resize(kSerialBytes, 0);
    }

private:
    const ZiruvodoOptions& options() const { return setup().ziruvodo; }

    void handle(const ControllerRequest& r) override
    {
        // Only synchronous macro texts count; any other text is left unclaimed.
        if (r.code != kCodeSendMacroSync || !r.hasText)
            return;
        if (r.text == kZiruvodoPoll) {
            claim();
            poll();
        } else if (std::optional<Bytes> block = parseZiruvodoCommand(r.text)) {
            claim();
            command(*block);
        }
    }

    // Used by spoil and queue for Nak faults: 'N' then seven zeros, eight bytes in all.
    Bytes nak() const override { return Bytes{'N', 0, 0, 0, 0, 0, 0, 0}; }

    // 'A' plus the command block's second byte, padded to eight bytes.
    static Bytes accepted(const Bytes& block) { return Bytes{'A', block[1], 0, 0, 0, 0, 0, 0}; }

    Bytes serialAnswer() const
    {
        // 'U', 'N' and the six memory bytes, eight in all.
        Bytes b{'U', 'N'};
        b.insert(b.end(), memory_.begin(), memory_.end());
        return b;
    }

    void command(const Bytes& block)
    {
        // The first two bytes name the command and the step.
        const std::string name{char(block[0]), char(block[1])};
        size_t step = beginStep(name, hexText(block));
        // Every command, even an unknown one, drops unfetched answers and restarts the zero-poll
        // count.
        queued_.clear();
        zeroLeft_ = options().zeroPolls;
        if (name == "uN") {
            queue(step, {serialAnswer(), accepted(block)});
        } else if (name == "UW") {
            staged_.reset();
            queue(step, {accepted(block)});
        } else if (name == "UN") {
            if (takes(step))
                staged_ = Bytes(block.begin() + 2, block.end());
            queue(step, {accepted(block)});
        } else if (name == "UR") {
            if (takes(step) && staged_) {
                memory_ = *staged_;
                staged_.reset();
            }
            queue(step, {accepted(block)});
        } else {
            note("unknown command, no answer");
        }
    }

    void queue(size_t step, std::vector<Bytes> answers)
    {
        // Only Silent and Nak on the command's step act on its queued answers; other faults reach
        // the answers only through the poll step that sends them.
        if (hit(step, FaultAction::Silent))
            return;
        if (hit(step, FaultAction::Nak))
            answers = {nak()};
        for (Bytes& a : answers)
            queued_.push_back(std::move(a));
    }

    Bytes nextPollAnswer()
    {
        // An empty queue gives a zero block without using up the zero-poll count.
        if (options().silent || queued_.empty())
            return Bytes(kZiruvodoBlock, 0);
        // With zeroPolls 2, the first two polls after a command read zeros and the third gets the
        // first answer; two more zero polls then come before the next one.
        if (zeroLeft_ > 0) {
            --zeroLeft_;
            return Bytes(kZiruvodoBlock, 0);
        }
        Bytes a = std::move(queued_.front());
        queued_.pop_front();
        zeroLeft_ = options().zeroPolls;
        return a;
    }

    Bytes sized(Bytes b) const
    {
        // Each poll reply is padded or cut to pollReplyBytes, at most 4096. A zero block is padded
        // with 0, an answer with 0xEE: at 10 bytes, an accept block gains two 0xEE.
        size_t n = std::min(options().pollReplyBytes, kMaxPollReply);
        b.resize(n, allZero(b) ? 0 : 0xEE);
        return b;
    }

    void poll()
    {
        // Each poll is its own "poll" step, so poll fault rules act on the bytes through reply.
        size_t step = beginStep("poll", "");
        reply(step, sized(nextPollAnswer()));
    }

    std::deque<Bytes> queued_;
    uint32_t zeroLeft_ = 0;
    std::optional<Bytes> staged_;
};

}  // namespace

std::unique_ptr<Controller> Controller::create(const ControllerSpec& setup)
{
    // Four models are defined here; the other kinds come from their factory functions. A kind
    // outside the enumerators gives nullptr.
    switch (setup.kind) {
    case ControllerKind::Scripted:
        return std::make_unique<ScriptedModel>(setup);
    case ControllerKind::Ziruvodo:
        return std::make_unique<ZiruvodoModel>(setup);
    case ControllerKind::ZytronicSerial:
        return std::make_unique<ZytronicSerialModel>(setup);
    case ControllerKind::ZytronicUsb:
        return std::make_unique<ZytronicUsbModel>(setup);
    case ControllerKind::Zxy100Serial:
        return makeZxy100Serial(setup);
    case ControllerKind::Zxy100Hid:
        return makeZxy100Hid(setup);
    case ControllerKind::Tsharc:
        return makeTsharc(setup);
    case ControllerKind::Ar1xxx:
        return makeAr1xxx(setup);
    case ControllerKind::Trs:
        return makeTrs(setup);
    case ControllerKind::DataModul:
        return makeDataModul(setup);
    }
    return nullptr;
}

}  // namespace vexosim
