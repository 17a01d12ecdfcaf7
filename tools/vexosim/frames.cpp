/*
 * Encodes and decodes the daemon's wire data, with every integer little-endian: framed messages,
 * request and reply payloads, macro texts widened to 32-bit units, pointer records and
 * settings-change records. A frame header holds a type byte at offset 0, a 16-bit id at 1 and a
 * 32-bit payload length at 3. FrameReader collects stream bytes in whatever pieces they arrive.
 * After each feed() the caller calls next() until it stops returning Ready, and each Ready yields
 * one frame. An oversized length leaves the reader broken until reset(). The record builders and
 * the settings functions write to fixed byte offsets.
 */
#include "frames.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vexosim {

uint32_t readU32(const uint8_t* p)
{
    // Bytes 78 56 34 12 read as 0x12345678.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t readU16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

void writeU32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

void writeU16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void appendU32(Bytes& b, uint32_t v)
{
    uint8_t tmp[4];
    writeU32(tmp, v);
    b.insert(b.end(), tmp, tmp + 4);
}

// Gives lower-case pairs separated by blanks, cut after `max` bytes. Three bytes with a max of 2
// give "0a 1b ...".
std::string hexBytes(const uint8_t* p, size_t n, size_t max)
{
    std::string s;
    char tmp[4];
    for (size_t i = 0; i < n && i < max; ++i) {
        // tmp holds " xx" and its terminator.
        std::snprintf(tmp, sizeof tmp, i ? " %02x" : "%02x", p[i]);
        s += tmp;
    }
    if (n > max)
        s += " ...";
    return s;
}

// ---- frames ----

void encodeHeader(const FrameHeader& h, uint8_t out[kHeaderSize])
{
    out[0] = h.type;
    writeU16(out + 1, h.id);
    writeU32(out + 3, h.length);
}

FrameHeader decodeHeader(const uint8_t in[kHeaderSize])
{
    FrameHeader h;
    h.type = in[0];
    h.id = readU16(in + 1);
    h.length = readU32(in + 3);
    return h;
}

Bytes encodeFrame(uint8_t type, uint16_t id, const Bytes& payload)
{
    Bytes out(kHeaderSize);
    // The length field is the payload size cut to 32 bits.
    encodeHeader(FrameHeader{type, id, uint32_t(payload.size())}, out.data());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes encodeAck(uint16_t id) { return encodeFrame(kDataAck, id, {}); }

void FrameReader::feed(const uint8_t* data, size_t n)
{
    if (broken_)
        return;
    // Drop consumed bytes before growing so the buffer stays small.
    if (pos_ > 0 && pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    } else if (pos_ > 64 * 1024) {
        buf_.erase(buf_.begin(), buf_.begin() + long(pos_));
        pos_ = 0;
    }
    buf_.insert(buf_.end(), data, data + n);
}

FrameReader::Status FrameReader::next(Frame& out)
{
    if (broken_)
        return Status::TooLong;
    if (buffered() < kHeaderSize)
        return Status::NeedMore;
    FrameHeader h = decodeHeader(buf_.data() + pos_);
    // An ack's length field is ignored: it consumes only its header.
    size_t payload = h.type == kDataAck ? 0 : h.length;
    // The buffer is discarded and the reader stays broken: feed() ignores data and next() returns
    // TooLong until reset().
    if (payload > kMaxPayload) {
        broken_ = true;
        buf_.clear();
        pos_ = 0;
        return Status::TooLong;
    }
    // Nothing is consumed until the whole payload is present, so a later call decodes the header
    // again.
    if (buffered() < kHeaderSize + payload)
        return Status::NeedMore;
    out.header = h;
    const uint8_t* start = buf_.data() + pos_ + kHeaderSize;
    out.payload.assign(start, start + payload);
    pos_ += kHeaderSize + payload;
    return Status::Ready;
}

void FrameReader::reset()
{
    buf_.clear();
    pos_ = 0;
    broken_ = false;
}

// ---- payloads ----

bool decodeRequest(const uint8_t* p, size_t n, Request& out)
{
    if (n < kRequestHeaderSize)
        return false;
    out.code = readU32(p);
    out.device = readU32(p + 4);
    out.inLength = readU32(p + 8);
    out.outLength = readU32(p + 12);
    // Everything after the header is data; inLength is not checked against it.
    out.data.assign(p + kRequestHeaderSize, p + n);
    return true;
}

Bytes encodeRequest(const Request& r)
{
    Bytes b;
    b.reserve(kRequestHeaderSize + r.data.size());
    appendU32(b, r.code);
    appendU32(b, r.device);
    appendU32(b, r.inLength);
    appendU32(b, r.outLength);
    b.insert(b.end(), r.data.begin(), r.data.end());
    return b;
}

Bytes encodeRequest(uint32_t code, uint32_t device, uint32_t outLength, const Bytes& data)
{
    // inLength is taken from the data's size.
    return encodeRequest(Request{code, device, uint32_t(data.size()), outLength, data});
}

Bytes encodeReply(uint8_t status, const Bytes& data)
{
    // A reply is the kind byte, a status byte and then the data.
    Bytes b{kReplyKind, status};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

bool isNeverAnswered(uint32_t code)
{
    return code == kCodeSetReadDataType || code == kCodeMousePortDevice ||
           code == kCodePostPointerData || code == kCodeStopDriver;
}

bool carriesSettingsRecords(uint32_t code)
{
    return code == 0x1B2404 || code == 0x1B2564 || code == 0x1B2580;
}

// ---- widened texts ----

bool carriesWidenedText(uint32_t code)
{
    return code == kCodeSendMacro || code == kCodeSendMacroSync || code == kCodeSetCurrentDate;
}

Bytes encodeWidenedText(const std::string& text)
{
    Bytes b;
    b.reserve(4 * (text.size() + 1));
    for (char c : text)
        appendU32(b, uint32_t(int32_t(static_cast<signed char>(c))));
    appendU32(b, 0);
    return b;
}

bool decodeWidenedText(const uint8_t* p, size_t n, std::string& out)
{
    // The input must be whole units, with at least the terminator.
    if (n < 4 || n % 4 != 0)
        return false;
    std::string text;
    text.reserve(n / 4 - 1);
    // Every unit but the last must be nonzero and equal to its low byte sign-extended. E9 FF FF FF
    // is accepted; E9 00 00 00 fails the whole text.
    for (size_t at = 0; at + 4 < n; at += 4) {
        uint32_t unit = readU32(p + at);
        uint32_t extended = uint32_t(int32_t(static_cast<int8_t>(uint8_t(unit))));
        if (unit == 0 || unit != extended)
            return false;
        text.push_back(char(uint8_t(unit)));
    }
    // The last unit must be 0; `out` is written only on success.
    if (readU32(p + n - 4) != 0)
        return false;
    out = std::move(text);
    return true;
}

// ---- pointer records ----

uint32_t PointerRecord::type() const { return readU32(bytes + 72); }

PointerRecord makeRecord(uint32_t type, uint8_t device, uint8_t stylus)
{
    PointerRecord r;
    // The device goes at byte 68, the stylus at 69 and the type at 72, in every record built
    // below.
    r.bytes[68] = device;
    r.bytes[69] = stylus;
    writeU32(r.bytes + 72, type);
    return r;
}

PointerRecord makeXY(uint8_t device, uint8_t stylus, uint32_t x, uint32_t y)
{
    PointerRecord r = makeRecord(kPointerXY, device, stylus);
    writeU32(r.bytes + 12, x);
    writeU32(r.bytes + 16, y);
    return r;
}

PointerRecord makeAltXY(uint8_t device, uint8_t stylus, uint32_t x, uint32_t y)
{
    PointerRecord r = makeXY(device, stylus, x, y);
    // The same as an XY record with only the type word replaced.
    writeU32(r.bytes + 72, kPointerAltXY);
    return r;
}

PointerRecord makeTouchState(uint8_t device, uint8_t stylus, bool down)
{
    PointerRecord r = makeRecord(kPointerTouchState, device, stylus);
    r.bytes[4] = down ? 1 : 0;
    return r;
}

PointerRecord makeGesture(uint8_t device, uint8_t stylus, uint8_t gestureCode, uint8_t phase,
                          uint8_t direction, float scaleDelta, float rotationDelta)
{
    PointerRecord r = makeRecord(kPointerGesture, device, stylus);
    r.bytes[4] = gestureCode;
    r.bytes[5] = phase;
    r.bytes[6] = direction;
    uint32_t bits;
    // The float's bits are copied as they are, then written little-endian.
    std::memcpy(&bits, &scaleDelta, 4);
    writeU32(r.bytes + 8, bits);
    std::memcpy(&bits, &rotationDelta, 4);
    writeU32(r.bytes + 12, bits);
    return r;
}

PointerRecord makeRawByte(uint8_t device, uint8_t value)
{
    PointerRecord r = makeRecord(kPointerRawByte, device, 0);
    r.bytes[4] = value;
    return r;
}

PointerRecord makeExitRequest(uint8_t device) { return makeRecord(kPointerExitRequest, device, 0); }

Bytes encodePointerPayload(const std::vector<PointerRecord>& records)
{
    // The kind byte comes first, then the records back to back.
    Bytes b{kPointerKind};
    for (const PointerRecord& r : records)
        b.insert(b.end(), r.bytes, r.bytes + kPointerRecordSize);
    return b;
}

// ---- settings-change records ----

namespace {
// The subkey covers bytes 16..271, the name 272..1295, the value 1296..5391, and the dword sits at
// 5392.
constexpr size_t kSubKeyAt = 16, kSubKeySize = 256;
constexpr size_t kNameAt = 272, kNameSize = 1024;
constexpr size_t kValueAt = 1296, kValueSize = 4096;
constexpr size_t kDwValueAt = 5392;

std::string fieldText(const uint8_t* p, size_t size)
{
    // Text runs to the first zero byte, or fills the whole field when there is none.
    const uint8_t* end = std::find(p, p + size, uint8_t(0));
    return std::string(reinterpret_cast<const char*>(p), size_t(end - p));
}

void putText(uint8_t* p, size_t size, const std::string& s)
{
    // At most size - 1 bytes are copied, so the zero-filled record keeps a terminator in each text
    // field.
    std::memcpy(p, s.data(), std::min(s.size(), size - 1));
}
}  // namespace

std::string SettingsChange::valueText() const { return fieldText(value.data(), value.size()); }

size_t settingsChangeCount(size_t n)
{
    // Sizes that are not a whole number of records, and a size of 0, give 0.
    return n % kSettingsRecordSize == 0 ? n / kSettingsRecordSize : 0;
}

bool decodeSettingsChanges(const uint8_t* p, size_t n, std::vector<SettingsChange>& out)
{
    // Empty or ragged input fails. Records are appended to `out`, which is not cleared first.
    if (settingsChangeCount(n) == 0)
        return false;
    for (size_t at = 0; at < n; at += kSettingsRecordSize) {
        const uint8_t* r = p + at;
        SettingsChange c;
        c.unit = readU32(r);
        c.entryIndex = readU32(r + 4);
        c.valueType = readU32(r + 8);
        c.category = readU32(r + 12);
        c.subKey = fieldText(r + kSubKeyAt, kSubKeySize);
        c.name = fieldText(r + kNameAt, kNameSize);
        // The value is kept as all 4096 raw bytes; valueText() cuts it at the first zero.
        c.value.assign(r + kValueAt, r + kValueAt + kValueSize);
        c.dwValue = readU32(r + kDwValueAt);
        out.push_back(std::move(c));
    }
    return true;
}

Bytes encodeSettingsChange(const SettingsChange& c)
{
    Bytes b(kSettingsRecordSize, 0);
    writeU32(&b[0], c.unit);
    writeU32(&b[4], c.entryIndex);
    writeU32(&b[8], c.valueType);
    writeU32(&b[12], c.category);
    putText(&b[kSubKeyAt], kSubKeySize, c.subKey);
    putText(&b[kNameAt], kNameSize, c.name);
    if (!c.value.empty())
        std::memcpy(&b[kValueAt], c.value.data(), std::min(c.value.size(), kValueSize));
    writeU32(&b[kDwValueAt], c.dwValue);
    return b;
}

}  // namespace vexosim
