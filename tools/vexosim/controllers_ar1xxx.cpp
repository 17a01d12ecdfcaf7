// The AR1xxx model: one command per raw-byte request, blocks of at most 8
// bytes between an open and a close.
#include "controllers_internal.h"

namespace vexosim {

namespace {

using namespace detail;

constexpr uint8_t kHead = 0x55;
constexpr uint8_t kOpen = 0x13;
constexpr uint8_t kClose = 0x12;
constexpr uint8_t kWriteBlock = 0x29;
constexpr uint8_t kReadBlock = 0x28;
constexpr size_t kMaxBlock = 8;
constexpr size_t kLowest = 0x80;
constexpr size_t kAr1xxxMemory = 256;

class Ar1xxxModel : public Controller {
public:
    explicit Ar1xxxModel(const ControllerSpec& setup) : Controller(setup, Bytes(kAr1xxxMemory, 0xFF)) {}

private:
    void handle(const ControllerRequest& r) override
    {
        // Other request codes return before claim(), so this model does not claim them.
        if (r.code != kCodeSendData)
            return;
        claim();
        const Bytes& d = r.data;
        // A command is 55, a count of the bytes after the count, then those bytes: 55 01 13 (size
        // 3, count 1) is an open. A malformed request is only noted; it gets no step and no
        // answer.
        if (d.size() < 3 || d[0] != kHead || d[1] != d.size() - 2) {
            note("not a command: " + hexText(d));
            return;
        }
        // Kept before dispatch because nak() echoes it in a refusal.
        command_ = d[2];
        switch (command_) {
        case kOpen:
        case kClose:
            openOrClose(d);
            break;
        case kWriteBlock:
            write(d);
            break;
        case kReadBlock:
            read(d);
            break;
        default:
            note("unknown command " + hexText({command_}) + ": no answer");
            break;
        }
    }

    // 55 02 00 command acknowledges; a refusal carries a status of 01.
    static Bytes done(uint8_t command) { return {kHead, 0x02, 0x00, command}; }
    Bytes nak() const override { return {kHead, 0x02, 0x01, command_}; }

    // False (and a note) before an open: the controller does not answer.
    bool opened()
    {
        if (!opened_)
            note("not opened: no answer");
        return opened_;
    }

    std::string describe(const Bytes& d) const
    {
        // Shows at most four bytes from the command on. A 10-byte write shows 29 00 addr n, then "
        // +4 bytes".
        std::string s = hexText(Bytes(d.begin() + 2, d.begin() + long(std::min<size_t>(d.size(), 6))));
        return d.size() > 6 ? s + " +" + std::to_string(d.size() - 6) + " bytes" : s;
    }

    void openOrClose(const Bytes& d)
    {
        const bool open = command_ == kOpen;
        size_t step = beginStep(open ? "open" : "close", describe(d));
        // Open and close carry nothing after the command. A close before any open gets no answer;
        // an open while open is answered again.
        if (d.size() != 3 || (!open && !opened()))
            return;
        // The state changes only when takes(step) holds; the acknowledgement is answered either
        // way.
        if (takes(step))
            opened_ = open;
        answer(step, done(command_));
    }

    // 55 count command 00 address n (data): whether the block may be served;
    // a refusal is answered.
    bool blockOk(const Bytes& d, size_t step, bool write)
    {
        // Byte 3 is 00, byte 4 the address and byte 5 the count. A write carries exactly that many
        // data bytes from byte 6; a read carries none.
        const bool shaped = d.size() >= 6 && d[3] == 0x00 &&
                            (write ? d.size() - 6 == d[5] : d.size() == 6);
        // Address 0x7F is refused as below kLowest, and address FC with count 8 is refused because
        // 0xFC + 8 = 260 is past the 256 bytes.
        if (!shaped || d[5] > kMaxBlock || d[4] < kLowest || size_t(d[4]) + d[5] > memory_.size()) {
            note("block refused");
            answer(step, nak());
            return false;
        }
        return true;
    }

    void write(const Bytes& d)
    {
        size_t step = beginStep("write", describe(d));
        // The open check comes first, so before an open even an ill-shaped block gets no answer
        // rather than a NAK.
        if (!opened() || !blockOk(d, step, true))
            return;
        if (takes(step))
            std::copy(d.begin() + 6, d.end(), memory_.begin() + d[4]);
        answer(step, done(kWriteBlock));
    }

    void read(const Bytes& d)
    {
        size_t step = beginStep("read", describe(d));
        if (!opened() || !blockOk(d, step, false))
            return;
        // The count covers the status and command bytes plus the data: a 4-byte read answers 55 06
        // 00 28 and the four bytes.
        Bytes a{kHead, uint8_t(d[5] + 2), 0x00, kReadBlock};
        const Bytes data = readOut(step, d[4], d[5]);
        a.insert(a.end(), data.begin(), data.end());
        answer(step, a);
    }

    bool opened_ = false;
    uint8_t command_ = 0;
};

}  // namespace

std::unique_ptr<Controller> makeAr1xxx(const ControllerSpec& setup)
{
    return std::make_unique<Ar1xxxModel>(setup);
}

}  // namespace vexosim
