// The TSHARC model: one command byte per HID report text, each byte's
// answer fetched with a text of its own.
#include "controllers_internal.h"

namespace vexosim {

namespace {

using namespace detail;

const std::string kByteHead =
    "[USB type=CLASS_INTERFACE flags=0 bits=22 req=09 val=0300 idx=0 len=1]";
const std::string kFetch =
    "[USB type=CLASS_INTERFACE flags=1 bits=22 req=01 val=0300 idx=0 len=1][END]";

constexpr uint8_t kAck = 0x06;
constexpr uint8_t kStart = 0x01;
constexpr uint8_t kWrite = 0xFA;
constexpr uint8_t kRead = 0xF9;
constexpr uint8_t kEnd = 0x0D;
constexpr uint8_t kLowest = 0x70;
constexpr uint8_t kLastWritten = 0xFC;
constexpr uint8_t kLastRead = 0xFD;
constexpr size_t kTsharcMemory = 256;

// Purely positional: a value or an address of 01 or 0D is taken as such.
class TsharcModel : public Controller {
public:
    explicit TsharcModel(const ControllerSpec& setup) : Controller(setup, Bytes(kTsharcMemory, 0xFF)) {}

private:
    enum class Op { Write, Read };

    void handle(const ControllerRequest& r) override
    {
        if ((r.code != kCodeSendMacro && r.code != kCodeSendMacroSync) || !r.hasText)
            return;
        // Only the exact fetch text counts; any variant falls through to the later branches.
        if (r.text == kFetch) {
            claim();
            fetch();
        } else if (std::optional<Bytes> b = parseExactHexText(r.text, kByteHead, 1, false)) {
            claim();
            byte((*b)[0]);
        } else if (isUsbTextOfType(r.text, "CLASS_INTERFACE")) {
            claim();
            note("not a byte or fetch text as the library writes them: ignored");
        }
    }

    bool faulted(size_t step) const { return !steps()[step].fault.empty(); }

    void restart() { position_ = 0; }

    std::string describe(uint8_t b) const
    {
        std::string s = hexText({b});
        // position_ is still the index of the byte being described, since advance() has not run
        // yet.
        if (position_ == 2)
            return s + " address";
        if (position_ == 3 && op_ == Op::Write)
            return s + " value";
        if (position_ >= 3)
            return s + (op_ == Op::Write ? " end of write " : " end of read ") + hexText({address_});
        return s;
    }

    void byte(uint8_t b)
    {
        size_t step = beginStep("byte " + std::to_string(position_ + 1), describe(b));
        // Any earlier answer that was never fetched is dropped here.
        pending_.reset();
        // A Status0 fault treats the byte as undelivered: the parser starts over and nothing is
        // left pending.
        if (hit(step, FaultAction::Status0)) {
            restart();  // the report never reached the controller
            return;
        }
        std::optional<uint8_t> a = advance(step, b);
        if (!a)
            note("byte out of place: refused, back to the first byte");
        // The answer, either one byte or nak(), is held through shaped() until a fetch text asks
        // for it.
        pending_ = shaped(step, a ? Bytes{*a} : nak());
        // A refused byte or a faulted step sends the next byte back to position 0.
        if (!a || faulted(step))
            restart();
    }

    // The answer to `b` at the parser's position; nullopt refuses it.
    std::optional<uint8_t> advance(size_t step, uint8_t b)
    {
        // A write is 01 FA addr value 0D, with every byte answered 06; its 0D stores the value. A
        // read is 01 F9 addr 0D, whose 0D is answered with the stored byte. For example, 01 FA 80
        // 5A 0D stores 5A at 0x80.
        switch (position_) {
        case 0:
            if (b != kStart)
                return std::nullopt;
            break;
        case 1:
            if (b != kWrite && b != kRead)
                return std::nullopt;
            op_ = b == kWrite ? Op::Write : Op::Read;
            break;
        case 2:
            // Writes take addresses 70..FC and reads 70..FD.
            if (b < kLowest || b > (op_ == Op::Write ? kLastWritten : kLastRead) || b >= memory_.size())
                return std::nullopt;
            address_ = b;
            break;
        case 3:
            if (op_ == Op::Write) {
                value_ = b;
                break;
            }
            if (b != kEnd)
                return std::nullopt;
            restart();
            // The parser restarts before returning, so the next byte is byte 1 again; the answer
            // is the stored byte, not 06.
            return readOut(step, address_, 1)[0];
        default:
            if (b != kEnd)
                return std::nullopt;
            if (takes(step))
                memory_[address_] = value_;
            restart();
            return kAck;
        }
        // The position only advances past bytes that are accepted and do not end a sequence.
        ++position_;
        return kAck;
    }

    void fetch()
    {
        size_t step = beginStep("fetch", pending_ ? hexText(*pending_) : "nothing pending");
        // The answer is moved out and cleared, so a second fetch finds nothing pending.
        std::optional<Bytes> a = std::move(pending_);
        pending_.reset();
        if (faulted(step))
            restart();
        // With nothing pending, or under a Status0 fault, the fetch gets no reply.
        if (!a || hit(step, FaultAction::Status0))
            return;
        reply(step, *a);
    }

    size_t position_ = 0;
    Op op_ = Op::Write;
    uint8_t address_ = 0, value_ = 0;
    std::optional<Bytes> pending_;  // the last byte's answer, until fetched
};

}  // namespace

std::unique_ptr<Controller> makeTsharc(const ControllerSpec& setup)
{
    return std::make_unique<TsharcModel>(setup);
}

}  // namespace vexosim
