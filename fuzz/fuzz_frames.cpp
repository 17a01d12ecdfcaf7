// The link's receive path over an arbitrary byte stream from the daemon:
// the frame reader cut at arbitrary read boundaries, the node number of an
// init frame, and the reply and pointer-data payloads of message frames
// handed to the request engine as the link hands them.
//
// Input: two bytes that seed the read sizes, then the stream. The frames
// (and the point where the link would drop) must not depend on how the
// stream was cut into reads.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "vexoip/Commonsocket.h"
#include "vexoip/Hxapi.h"
#include "vexoip/IOCtl.h"

namespace {

const uint32_t kMaxPayload = 1u << 16;   // small cap: the fuzzer reaches it

struct Seen {
    FrameReader::Result result;
    unsigned char type;
    uint16_t id;
    std::vector<char> payload;
    bool operator==(const Seen& o) const
    {
        return result == o.result && type == o.type && id == o.id && payload == o.payload;
    }
};

// Takes every frame the reader has; false once the link would drop.
bool Drain(FrameReader& reader, std::vector<Seen>& out)
{
    for (;;) {
        FrameHeader header;
        std::vector<char> payload;
        FrameReader::Result r = reader.Next(kMaxPayload, header, payload);
        if (r == FrameReader::NeedMore)
            return true;
        if (r != FrameReader::Frame) {
            out.push_back({r, header.frameType, header.transactionId, {}});
            return false;
        }
        if (header.frameType != DATA_ACK && payload.size() != header.payloadLength)
            abort();
        if (payload.size() > kMaxPayload)
            abort();
        out.push_back({r, header.frameType, header.transactionId, payload});
    }
}

void Deliver(const std::vector<Seen>& frames)
{
    short node = 0;
    for (const Seen& f : frames) {
        if (f.result != FrameReader::Frame)
            break;
        std::vector<char> payload(f.payload);
        if (f.type == DATA_INIT)
            node = ParseServerNode(payload.data(), payload.size());
        else if (f.type == DATA_MESSAGE)
            ReceiveClientDataCallback(payload.data(), static_cast<unsigned>(payload.size()), node);
    }
}

// Two registrations, so that records run through the registry's type
// matching; each checks that it only gets what it asked for. (A device
// registration would need a settings file to check the device against.)
const uint32_t kXYMask = 0x00000001u;

void EveryRecord(unsigned long context, _PointerData* record)
{
    if (context != 1 || !record)
        abort();
}

void XYOnly(unsigned long context, _PointerData* record)
{
    if (context != 2 || !record || (record->type & kXYMask) == 0)
        abort();
}

// Before the registry's own static teardown, which frees its list but not
// the registrations still in it.
void UnregisterAll()
{
    HxApiUnregisterDataCallback(EveryRecord);
    HxApiUnregisterDataCallback(XYOnly);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The registry takes registrations only while the link counts as up;
    // no link runs here, so the type-mask request it sends goes nowhere.
    theDriverConnected = true;
    if (HxApiRegisterDataCallback(0, 1, 0xFFFFFFFFu, EveryRecord) != 1 ||
        HxApiRegisterDataCallback(0, 2, kXYMask, XYOnly) != 1)
        abort();
    theDriverConnected = false;
    atexit(&UnregisterAll);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    uint32_t seed = data[0] | (data[1] << 8);
    const uint8_t* stream = data + 2;
    size_t length = size - 2;

    std::vector<Seen> whole;
    {
        FrameReader reader;
        reader.Feed(stream, length);
        Drain(reader, whole);
    }

    std::vector<Seen> cut;
    {
        FrameReader reader;
        size_t at = 0;
        bool up = true;
        while (up && at < length) {
            seed = seed * 1103515245u + 12345u;
            size_t n = 1 + (seed >> 16) % ((seed & 1) ? 16 : 4096);
            if (n > length - at)
                n = length - at;
            reader.Feed(stream + at, n);
            at += n;
            up = Drain(reader, cut);
        }
    }
    if (!(whole == cut))
        abort();
    Deliver(whole);
    return 0;
}
