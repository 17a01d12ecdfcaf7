#include "controllers.h"

#include <algorithm>
#include <deque>

namespace vexosim {

const char* controllerKindName(ControllerKind k)
{
    switch (k) {
    case ControllerKind::Ziruvodo: return "ziruvodo";
    }
    return "?";
}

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
    case FaultAction::Order: return "order";
    case FaultAction::Status0: return "status-0";
    case FaultAction::NotTaken: return "not-taken";
    }
    return "?";
}

namespace {

// No fault rule makes an answer longer than this.
constexpr uint32_t kMaxExtraBytes = 65536;

// Upper-case hex pairs with blanks, as the macro texts write bytes.
std::string hexText(const Bytes& b)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t v : b) {
        if (!s.empty())
            s += ' ';
        s += kDigits[v >> 4];
        s += kDigits[v & 15];
    }
    return s;
}

}  // namespace

// ---------------------------------------------------------------- framework

Controller::Controller(const ControllerSpec& spec, Bytes defaultMemory)
    : memory_(spec.memory.empty() ? std::move(defaultMemory) : spec.memory), spec_(spec)
{
}

Controller::~Controller() = default;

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
    if (step >= steps_.size())
        return;
    steps_[step].dropped = true;
    steps_[step].dropReason = why;
}

const FaultRule* Controller::ruleFor(const std::string& name)
{
    uint32_t nth = ++seen_[name];
    uint32_t any = ++seen_["*"];
    for (const FaultRule& f : spec_.faults) {
        if (f.step != name && f.step != "*")
            continue;
        uint32_t n = f.step == "*" ? any : nth;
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
    if (rule) {
        s.fault = faultActionName(rule->action);
        if (rule->action == FaultAction::Status0)
            result_.status = 0;
    }
    steps_.push_back(std::move(s));
    stepRules_.push_back(rule);
    return steps_.size() - 1;
}

void Controller::note(const std::string& text)
{
    ControllerStep s;
    s.request = request_;
    s.text = text;
    steps_.push_back(std::move(s));
    stepRules_.push_back(nullptr);
}

bool Controller::hit(size_t step, FaultAction a) const
{
    return step < stepRules_.size() && stepRules_[step] && stepRules_[step]->action == a;
}

bool Controller::takes(size_t step) const
{
    return !hit(step, FaultAction::NotTaken) && !hit(step, FaultAction::Nak);
}

bool Controller::spoil(size_t step, Bytes& bytes, std::optional<size_t> checksumAt) const
{
    const FaultRule* f = stepRules_[step];
    if (!f)
        return true;
    switch (f->action) {
    case FaultAction::Silent:
        return false;
    case FaultAction::Nak:
        bytes = nak();
        break;
    case FaultAction::WrongByte:
        if (f->param < bytes.size())
            bytes[f->param] = f->bytes.empty() ? uint8_t(~bytes[f->param]) : f->bytes[0];
        break;
    case FaultAction::BadChecksum: {
        size_t at = checksumAt.value_or(bytes.empty() ? 0 : bytes.size() - 1);
        if (at < bytes.size())
            bytes[at] = uint8_t(~bytes[at]);
        break;
    }
    case FaultAction::ShortBy:
        bytes.resize(bytes.size() - std::min<size_t>(f->param, bytes.size()));
        break;
    case FaultAction::ExtraBytes:
        for (uint32_t i = 0; i < std::min(f->param, kMaxExtraBytes); ++i)
            bytes.push_back(f->bytes.empty() ? 0xEE : f->bytes[i % f->bytes.size()]);
        break;
    case FaultAction::InsertBytes:
        bytes.insert(bytes.begin() + long(std::min<size_t>(f->param, bytes.size())),
                     f->bytes.begin(), f->bytes.end());
        break;
    default:
        break;
    }
    return true;
}

void Controller::answer(size_t step, Bytes bytes, std::optional<size_t> checksumAt)
{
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
    const FaultRule* f = stepRules_[step];
    if (f && f->action == FaultAction::Delay)
        a.delayMs = f->param;
    if (f && f->action == FaultAction::TrickleGap)
        a.gapMs = f->param;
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
    result_.replyData.insert(result_.replyData.end(), bytes.begin(), bytes.end());
    if (hit(step, FaultAction::Delay))
        result_.replyDelayMs = std::max(result_.replyDelayMs, stepRules_[step]->param);
}

// ---------------------------------------------------------------- Ziruvodo

namespace {

// The two texts exactly as the library formats them: a command block
// (eight "%2.2X " groups) and a poll for its answer.
const std::string kZiruvodoCommandHead =
    "[USB type=VENDOR_DEVICE flags=0 bits=0 req=05 val=0000 idx=0 len=8]";
const std::string kZiruvodoPoll =
    "[USB type=VENDOR_DEVICE flags=1 bits=0 req=06 val=0000 idx=0 len=8][END]";
const std::string kEnd = "[END]";
constexpr size_t kZiruvodoBlock = 8;
constexpr size_t kSerialBytes = 6;
constexpr uint32_t kMaxPollReply = 4096;

int upperHexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<Bytes> parseZiruvodoCommand(const std::string& text)
{
    const size_t head = kZiruvodoCommandHead.size();
    if (text.size() != head + 3 * kZiruvodoBlock + kEnd.size() ||
        text.compare(0, head, kZiruvodoCommandHead) != 0 ||
        text.compare(text.size() - kEnd.size(), kEnd.size(), kEnd) != 0)
        return std::nullopt;
    Bytes block;
    for (size_t i = 0; i < kZiruvodoBlock; ++i) {
        size_t at = head + 3 * i;
        int hi = upperHexDigit(text[at]), lo = upperHexDigit(text[at + 1]);
        if (hi < 0 || lo < 0 || text[at + 2] != ' ')
            return std::nullopt;
        block.push_back(uint8_t(hi * 16 + lo));
    }
    return block;
}

bool allZero(const Bytes& b)
{
    return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
}

// Serial-number commands answer through polls: a command queues its
// answers, each poll takes the next one (after the zero polls before it).
// A new command drops answers nobody fetched.
class ZiruvodoModel : public Controller {
public:
    explicit ZiruvodoModel(const ControllerSpec& spec)
        : Controller(spec, Bytes{'S', 'I', 'M', '0', '0', '1'})
    {
        memory_.resize(kSerialBytes, 0);
    }

private:
    const ZiruvodoOptions& options() const { return spec().ziruvodo; }

    void handle(const ControllerRequest& r) override
    {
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

    Bytes nak() const override { return Bytes{'N', 0, 0, 0, 0, 0, 0, 0}; }

    static Bytes accepted(const Bytes& block) { return Bytes{'A', block[1], 0, 0, 0, 0, 0, 0}; }

    Bytes serialAnswer() const
    {
        Bytes b{'U', 'N'};
        b.insert(b.end(), memory_.begin(), memory_.end());
        return b;
    }

    void command(const Bytes& block)
    {
        const std::string name{char(block[0]), char(block[1])};
        size_t step = beginStep(name, hexText(block));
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
        if (hit(step, FaultAction::Silent))
            return;
        if (hit(step, FaultAction::Nak))
            answers = {nak()};
        for (Bytes& a : answers)
            queued_.push_back(std::move(a));
    }

    Bytes nextPollAnswer()
    {
        if (options().silent || queued_.empty())
            return Bytes(kZiruvodoBlock, 0);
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
        size_t n = std::min(options().pollReplyBytes, kMaxPollReply);
        b.resize(n, allZero(b) ? 0 : 0xEE);
        return b;
    }

    void poll()
    {
        size_t step = beginStep("poll", "");
        reply(step, sized(nextPollAnswer()));
    }

    std::deque<Bytes> queued_;
    uint32_t zeroLeft_ = 0;
    std::optional<Bytes> staged_;
};

}  // namespace

std::unique_ptr<Controller> Controller::create(const ControllerSpec& spec)
{
    switch (spec.kind) {
    case ControllerKind::Ziruvodo:
        return std::make_unique<ZiruvodoModel>(spec);
    }
    return nullptr;
}

}  // namespace vexosim
