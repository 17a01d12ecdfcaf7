// Wire formats of the daemon link as the stand-in daemon sees them.
// Pure code on buffers: no sockets, no clocks, no locks. Everything is
// little-endian and packed, written byte by byte so host layout never matters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexosim {

using Bytes = std::vector<uint8_t>;

// ---- frames ----

enum FrameType : uint8_t {
    kDataInit = 0,
    kDataMessage = 1,
    kDataAck = 2,
    kDataKeepAlive = 3,
};

constexpr size_t kHeaderSize = 7;
// A client never sends more than a request header and 65535 data bytes;
// anything announced above this cap is treated as a broken peer.
constexpr uint32_t kMaxPayload = 1024 * 1024;

struct FrameHeader {
    uint8_t type = 0;
    uint16_t id = 0;
    uint32_t length = 0;
};

struct Frame {
    FrameHeader header;
    Bytes payload;
};

void encodeHeader(const FrameHeader& h, uint8_t out[kHeaderSize]);
FrameHeader decodeHeader(const uint8_t in[kHeaderSize]);
// Header and payload; the header's length is the payload's size.
Bytes encodeFrame(uint8_t type, uint16_t id, const Bytes& payload);
// An acknowledgement: header only.
Bytes encodeAck(uint16_t id);

// Incremental reader for one byte stream. Acks carry no payload whatever
// their length field says (the receiver reads none after an ack header).
class FrameReader {
public:
    enum class Status { NeedMore, Ready, TooLong };
    void feed(const uint8_t* data, size_t n);
    // Ready: one frame moved into `out`. TooLong: the announced payload is
    // above kMaxPayload; the reader stays broken and allocates nothing.
    Status next(Frame& out);
    size_t buffered() const { return buf_.size() - pos_; }
    void reset();

private:
    Bytes buf_;
    size_t pos_ = 0;
    bool broken_ = false;
};

// ---- payloads ----

constexpr uint8_t kReplyKind = 1;
constexpr uint8_t kPointerKind = 2;
constexpr size_t kRequestHeaderSize = 16;

struct Request {
    uint32_t code = 0;
    uint32_t device = 0;
    uint32_t inLength = 0;   // as announced by the client
    uint32_t outLength = 0;
    Bytes data;              // the bytes that actually followed the 16-byte head
};

// False when the payload is shorter than the 16-byte request head.
bool decodeRequest(const uint8_t* p, size_t n, Request& out);
// The payload with inLength as the request announces it, true or not.
Bytes encodeRequest(const Request& r);
// The same with inLength the data's size.
Bytes encodeRequest(uint32_t code, uint32_t device, uint32_t outLength, const Bytes& data);
Bytes encodeReply(uint8_t status, const Bytes& data);

// Requests on the roads to a touch controller and the switches around them.
constexpr uint32_t kCodeSendData = 0x1B2460;        // raw bytes to the controller
constexpr uint32_t kCodeSendMacro = 0x1B24A8;       // widened macro text
constexpr uint32_t kCodeSendMacroSync = 0x1B24DC;   // widened macro text, reply data back
constexpr uint32_t kCodeSetCurrentDate = 0x1B2520;  // widened date text
constexpr uint32_t kCodeRawDataMode = 0x1B24AC;     // u32 on
constexpr uint32_t kCodeRawBlockSize = 0x1B24B0;    // u32 bytes per record
constexpr uint32_t kCodeMousePortEnable = 0x1B2524; // 1 byte: enable flag

// Request codes the library never waits a reply for.
constexpr uint32_t kCodeSetReadDataType = 0x1B2464;
constexpr uint32_t kCodeMousePortDevice = 0x1B25C0;
constexpr uint32_t kCodePostPointerData = 0x1B25C4;
constexpr uint32_t kCodeStopDriver = 0x1C2560;
constexpr uint32_t kCodeOpen = 0x1C2550;
bool isNeverAnswered(uint32_t code);
// Codes whose data are settings-change records.
bool carriesSettingsRecords(uint32_t code);

// ---- widened texts ----

// Codes whose data are a widened text.
bool carriesWidenedText(uint32_t code);
// Each byte as a 32-bit little-endian unit, sign-extended, then a 0 unit.
Bytes encodeWidenedText(const std::string& text);
// The text of whole 4-byte units, each the sign extension of its low byte,
// ending in the one 0 unit. False for anything else (a partial unit, upper
// bits that do not extend the low byte, no 0 unit at the end, a 0 unit
// before it).
bool decodeWidenedText(const uint8_t* p, size_t n, std::string& out);

// ---- pointer records (80 bytes) ----

constexpr size_t kPointerRecordSize = 80;
constexpr uint32_t kPointerXY = 0x1;
constexpr uint32_t kPointerRawByte = 0x8;
constexpr uint32_t kPointerExitRequest = 0x200;
constexpr uint32_t kPointerAltXY = 0x1000;
constexpr uint32_t kPointerGesture = 0x8000;
constexpr uint32_t kPointerTouchState = 0x40000000;

struct PointerRecord {
    uint8_t bytes[kPointerRecordSize] = {};
    uint32_t type() const;
    uint8_t device() const { return bytes[68]; }
    uint8_t stylus() const { return bytes[69]; }
};

PointerRecord makeRecord(uint32_t type, uint8_t device, uint8_t stylus);
PointerRecord makeXY(uint8_t device, uint8_t stylus, uint32_t x, uint32_t y);
PointerRecord makeAltXY(uint8_t device, uint8_t stylus, uint32_t x, uint32_t y);
PointerRecord makeTouchState(uint8_t device, uint8_t stylus, bool down);
PointerRecord makeGesture(uint8_t device, uint8_t stylus, uint8_t gestureCode, uint8_t phase,
                          uint8_t direction, float scaleDelta = 0.0f, float rotationDelta = 0.0f);
PointerRecord makeRawByte(uint8_t device, uint8_t value);
PointerRecord makeExitRequest(uint8_t device = 1);
// {2} followed by the records.
Bytes encodePointerPayload(const std::vector<PointerRecord>& records);

// ---- settings-change records (5396 bytes) ----

constexpr size_t kSettingsRecordSize = 5396;

struct SettingsChange {
    uint32_t unit = 0;
    uint32_t entryIndex = 0;
    uint32_t valueType = 0;  // 0 DWORD, 1 string, 2 binary
    uint32_t category = 0;
    std::string subKey;      // up to the first NUL of its 256-byte field
    std::string name;        // up to the first NUL of its 1024-byte field
    Bytes value;             // all 4096 bytes of the field
    uint32_t dwValue = 0;
    std::string valueText() const;  // value up to its first NUL
};

// The records n bytes hold: 0 unless n is a whole number of them.
size_t settingsChangeCount(size_t n);
// False unless n is a whole number of records.
bool decodeSettingsChanges(const uint8_t* p, size_t n, std::vector<SettingsChange>& out);
// Fields too long for their slot are cut so that a NUL always fits.
Bytes encodeSettingsChange(const SettingsChange& c);

// ---- little-endian helpers ----

uint32_t readU32(const uint8_t* p);
uint16_t readU16(const uint8_t* p);
void writeU32(uint8_t* p, uint32_t v);
void writeU16(uint8_t* p, uint16_t v);
void appendU32(Bytes& b, uint32_t v);

std::string hexBytes(const uint8_t* p, size_t n, size_t max = 32);

}  // namespace vexosim
