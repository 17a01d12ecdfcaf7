// The ZXY100 models: framed, CRC-checked commands over the raw byte road
// (serial) or in 64-byte HID reports (macro texts), one command core.
#include "controllers_internal.h"

#include <deque>

namespace vexosim {

// CRC-16 in the XMODEM form: polynomial 1021, starting at 0, most significant bit first, with no
// final xor. The ASCII digits 123456789 give 31C3.
uint16_t crc16Xmodem(const uint8_t* data, size_t n)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= uint16_t(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

namespace {

using namespace detail;

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kTypeCommand = 0x66;
// The type byte of a frame that opens a save report; only the HID path accepts it.
constexpr uint8_t kTypeSave = 0x6A;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
constexpr uint8_t kRead = 0x44;
constexpr uint8_t kWriteChunk = 0x43;
constexpr uint8_t kEqualise = 0x3E;
// The first byte of a HID report that carries a command frame at offset 1.
constexpr uint8_t kCommandReport = 0x05;
// L counts type, command, payload, CRC and end byte: 5 for no payload.
constexpr size_t kLengthOverhead = 5;
// The data size of every read packet except the last, and of every write chunk.
constexpr size_t kChunk = 32;
constexpr size_t kReport = 64;
constexpr size_t kZxy100Memory = 65536;

// 02 L type command payload crc-lo crc-hi 03; the CRC covers L..payload.
Bytes zxyFrame(uint8_t type, uint8_t command, const Bytes& payload)
{
    // For an ACK of 43 the payload is {43}, so L = 6 and the frame is 02 06 66 06 43 lo hi 03: 8
    // bytes, or L + 2.
    Bytes f{kStx, uint8_t(payload.size() + kLengthOverhead), type, command};
    f.insert(f.end(), payload.begin(), payload.end());
    // Skips only the 02, so the CRC covers L, type, command and payload.
    const uint16_t crc = crc16Xmodem(f.data() + 1, f.size() - 1);
    // The CRC goes low byte first, then the end byte.
    f.insert(f.end(), {uint8_t(crc & 0xFF), uint8_t(crc >> 8), kEtx});
    return f;
}

Bytes ackPacket(uint8_t command) { return zxyFrame(kTypeCommand, kAck, {command}); }
Bytes nakPacket() { return zxyFrame(kTypeCommand, kNak, {}); }
// The index of the CRC low byte, handed on to answer() and shaped() with each packet.
size_t crcLowAt(const Bytes& packet) { return packet.size() - 3; }

// Why `f`, L + 2 bytes from its 02, is not a good frame of `type`; "" when
// it is.
std::string frameFault(const Bytes& f, uint8_t type)
{
    // A frame needs at least 7 bytes (L of 5 at least), a leading 02, and exactly L + 2 bytes. The
    // message names L, or 0 when there is no L byte.
    if (f.size() < kLengthOverhead + 2 || f[0] != kStx || f.size() != size_t(f[1]) + 2)
        return "length " + std::to_string(f.size() > 1 ? f[1] : 0);
    if (f.back() != kEtx)
        return "end byte " + hexText({f.back()});
    if (f[2] != type)
        return "type " + hexText({f[2]});
    // size - 4 leaves out the 02, the two CRC bytes and the 03.
    const uint16_t crc = crc16Xmodem(f.data() + 1, f.size() - 4);
    if (f[f.size() - 3] != (crc & 0xFF) || f[f.size() - 2] != crc >> 8)
        return "CRC " + hexText({f[f.size() - 3], f[f.size() - 2]}) + ", expected " +
               hexText({uint8_t(crc & 0xFF), uint8_t(crc >> 8)});
    return "";
}

std::string describe(uint8_t command, const Bytes& payload)
{
    std::string s = hexText({command});
    if (payload.empty())
        return s;
    // Up to four payload bytes are shown whole; a 33-byte write chunk shows as "43 05 +32 bytes".
    if (payload.size() <= 4)
        return s + " " + hexText(payload);
    return s + " " + hexText({payload[0]}) + " +" + std::to_string(payload.size() - 1) + " bytes";
}

// Concatenates the packets into one reply; sizes() keeps their boundaries for answer().
Bytes joined(const std::vector<Bytes>& packets)
{
    Bytes out;
    for (const Bytes& p : packets)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<size_t> sizes(const std::vector<Bytes>& packets)
{
    std::vector<size_t> out;
    for (const Bytes& p : packets)
        out.push_back(p.size());
    return out;
}

// The commands both transports carry.
class Zxy100Model : public Controller {
protected:
    explicit Zxy100Model(const ControllerSpec& setup) : Controller(setup, Bytes(kZxy100Memory, 0xFF)) {}

    Bytes nak() const override { return nakPacket(); }

    // The answer packets of a good frame's command, in order; none for a
    // command this controller does not know.
    std::vector<Bytes> execute(size_t step, uint8_t command, const Bytes& payload)
    {
        switch (command) {
        case kRead:
            return read(step, payload);
        case kWriteChunk:
            return writeChunk(step, payload);
        case kEqualise:
            // Equalise only acknowledges; memory is left as it is.
            return {ackPacket(kEqualise)};
        default:
            note("unknown command " + hexText({command}) + ": no answer");
            return {};
        }
    }

private:
    std::vector<Bytes> read(size_t step, const Bytes& payload)
    {
        // The payload is a little-endian count; the read always starts at address 0.
        if (payload.size() != 2)
            return {nakPacket()};
        const size_t count = size_t(payload[0]) | size_t(payload[1]) << 8;
        if (count > memory_.size()) {
            note("read past the memory");
            return {nakPacket()};
        }
        const Bytes data = readOut(step, 0, count);
        std::vector<Bytes> packets;
        size_t at = 0;
        // A do-loop, so a count of 0 still gives one packet holding only 44. A count of 70 gives
        // packets with 32, 32 and 6 data bytes.
        do {
            const size_t n = std::min(kChunk, count - at);
            Bytes body{kRead};
            body.insert(body.end(), data.begin() + long(at), data.begin() + long(at + n));
            // Each piece goes out as an ACK frame whose body is 44 and then the data.
            packets.push_back(zxyFrame(kTypeCommand, kAck, body));
            at += n;
        } while (at < count);
        return packets;
    }

    std::vector<Bytes> writeChunk(size_t step, const Bytes& payload)
    {
        // The payload is a chunk index followed by exactly 32 bytes.
        if (payload.size() != 1 + kChunk)
            return {nakPacket()};
        // The index counts 32-byte chunks: index 5 writes bytes 160..191.
        const size_t at = size_t(payload[0]) * kChunk;
        if (at + kChunk > memory_.size()) {
            note("chunk past the memory");
            return {nakPacket()};
        }
        if (takes(step))
            std::copy(payload.begin() + 1, payload.end(), memory_.begin() + long(at));
        return {ackPacket(kWriteChunk)};
    }
};

// Frames reassembled from the byte stream, whatever the request split.
class Zxy100SerialModel : public Zxy100Model {
public:
    explicit Zxy100SerialModel(const ControllerSpec& setup) : Zxy100Model(setup) {}

private:
    void handle(const ControllerRequest& r) override
    {
        if (r.code != kCodeSendData)
            return;
        claim();
        // Bytes are fed one at a time, so a frame may span several requests and one request may
        // carry several frames.
        for (uint8_t b : r.data)
            feed(b);
    }

    void feed(uint8_t b)
    {
        // Bytes before a 02 are dropped one by one until a frame start is seen.
        if (frame_.empty() && b != kStx) {
            note("byte " + hexText({b}) + " outside a frame ignored");
            return;
        }
        frame_.push_back(b);
        // An L below 5 cannot describe a frame, so it is refused as soon as its byte arrives,
        // without waiting for more bytes.
        if (frame_.size() == 2 && b < kLengthOverhead) {
            refuse("length " + std::to_string(b));
            return;
        }
        // The frame is complete once L + 2 bytes have been collected.
        if (frame_.size() > 1 && frame_.size() == size_t(frame_[1]) + 2) {
            // The buffer is emptied before take(), so the bytes that follow start a new frame.
            Bytes f = std::move(frame_);
            frame_.clear();
            take(f);
        }
    }

    void take(const Bytes& f)
    {
        std::string why = frameFault(f, kTypeCommand);
        if (!why.empty()) {
            refuse(why);
            return;
        }
        const Bytes payload(f.begin() + 4, f.end() - 3);
        size_t step = beginStep(hexText({f[3]}), describe(f[3], payload));
        std::vector<Bytes> packets = execute(step, f[3], payload);
        // An unknown command yields no packets and so no answer.
        if (!packets.empty())
            answer(step, joined(packets), crcLowAt(packets[0]), sizes(packets));
    }

    void refuse(const std::string& why)
    {
        // A partial frame is dropped along with the refused one.
        frame_.clear();
        size_t step = beginStep("bad frame", why);
        answer(step, nakPacket(), crcLowAt(nakPacket()));
    }

    Bytes frame_;
};

// The library's two texts: a report out (64 "%2.2X " groups) and a fetch.
const std::string kReportHead =
    "[HEX][USB type=CLASS_INTERFACE flags=0 bits=0 req=9 val=305 idx=0 len=40]";
const std::string kFetch =
    "[HEX][USB type=CLASS_INTERFACE flags=1 bits=0 req=1 val=305 idx=0 len=40][END]";

// Pads short packets to 64 bytes with zeros; longer ones are left as they are.
Bytes padded(Bytes packet)
{
    if (packet.size() < kReport)
        packet.resize(kReport, 0);
    return packet;
}

class Zxy100HidModel : public Zxy100Model {
public:
    explicit Zxy100HidModel(const ControllerSpec& setup) : Zxy100Model(setup) {}

private:
    void handle(const ControllerRequest& r) override
    {
        if ((r.code != kCodeSendMacro && r.code != kCodeSendMacroSync) || !r.hasText)
            return;
        if (r.text == kFetch) {
            claim();
            fetch();
        } else if (std::optional<Bytes> report = parseExactHexText(r.text, kReportHead, kReport, true)) {
            claim();
            take(*report);
        } else if (isUsbTextOfType(r.text, "CLASS_INTERFACE")) {
            claim();
            note("not a report or fetch text as the library writes them: ignored");
        }
    }

    void take(const Bytes& report)
    {
        // A new report drops any answers from earlier reports that were never fetched.
        queued_.clear();
        // A report that begins with 02 is a whole save frame. A command report begins with 05 and
        // has its frame at offset 1.
        const bool save = report[0] == kStx;
        if (report[0] != kCommandReport && !save) {
            refuse("report begins " + hexText({report[0]}));
            return;
        }
        const size_t from = save ? 0 : 1;
        // The frame spans L + 2 bytes from `from`: 05 02 07 ... takes report bytes 1..9. It must
        // fit inside the 64-byte report.
        const size_t length = size_t(report[from + 1]) + 2;
        if (from + length > kReport) {
            refuse("length " + std::to_string(report[from + 1]) + " past the report");
            return;
        }
        const Bytes f(report.begin() + long(from), report.begin() + long(from + length));
        // Save frames must have type 6A and command frames type 66.
        std::string why = frameFault(f, save ? kTypeSave : kTypeCommand);
        if (!why.empty()) {
            refuse(why);
            return;
        }
        const Bytes payload(f.begin() + 4, f.end() - 3);
        size_t step = beginStep("hid " + hexText({f[3]}),
                                (save ? "save report " : "command report ") + describe(f[3], payload));
        queue(step, execute(step, f[3], payload));
    }

    // The step's faults shape its first packet; a NAK stands for them all.
    void queue(size_t step, std::vector<Bytes> packets)
    {
        if (packets.empty())
            return;
        // Only the first packet is shaped; if shaping leaves nothing, the whole answer is dropped.
        std::optional<Bytes> first = shaped(step, packets[0], crcLowAt(packets[0]));
        if (!first)
            return;
        // Under a NAK fault only the shaped first packet is kept.
        if (hit(step, FaultAction::Nak))
            packets = {*first};
        else
            packets[0] = *first;
        for (Bytes& p : packets)
            queued_.push_back(padded(std::move(p)));
    }

    void refuse(const std::string& why)
    {
        size_t step = beginStep("hid bad frame", why);
        // A refusal is queued as a NAK through the same shaping as any answer.
        queue(step, {nakPacket()});
    }

    void fetch()
    {
        size_t step = beginStep("hid fetch", queued_.empty() ? "nothing queued" : "");
        if (queued_.empty())
            return;
        // Answers leave in order, one report per fetch; an empty queue gets a step but no reply.
        Bytes report = std::move(queued_.front());
        queued_.pop_front();
        reply(step, std::move(report));
    }

    std::deque<Bytes> queued_;
};

}  // namespace

std::unique_ptr<Controller> makeZxy100Serial(const ControllerSpec& setup)
{
    return std::make_unique<Zxy100SerialModel>(setup);
}

std::unique_ptr<Controller> makeZxy100Hid(const ControllerSpec& setup)
{
    return std::make_unique<Zxy100HidModel>(setup);
}

}  // namespace vexosim
