// The stand-in daemon driven over real TCP on loopback, for its own tests:
// RawClient speaks the client's side of the frames with its own reader and
// bounded waits, and the VexosimDaemon fixture starts a daemon on an
// ephemeral port for each test, with helpers for awaited requests, the
// controller bytes around their replies and the type mask.
#ifndef TESTS_LIB_VEXOSIM_CLIENT_H
#define TESTS_LIB_VEXOSIM_CLIENT_H

#include "vexosim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace vexosimtest {

using namespace vexosim;

constexpr int kWaitMs = 5000;

inline Bytes bytesOf(const char* s, size_t n) { return Bytes(s, s + n); }

class RawClient {
public:
    enum class Got { Frame, Timeout, Closed, TooLong };

    ~RawClient() { close(); }

    bool connectTo(uint16_t port)
    {
        close();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        reader_.reset();
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }

    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    void sendBytes(const Bytes& b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }

    void handshake() { sendBytes(encodeFrame(kDataInit, 0, bytesOf("vexo", 5))); }

    void request(uint16_t id, uint32_t code, uint32_t outLength = 8, const Bytes& data = {})
    {
        sendBytes(encodeFrame(kDataMessage, id, encodeRequest(code, 0, outLength, data)));
    }

    void deviceRequest(uint16_t id, uint32_t code, uint32_t device, uint32_t outLength = 8,
                       const Bytes& data = {})
    {
        sendBytes(encodeFrame(kDataMessage, id, encodeRequest(code, device, outLength, data)));
    }

    void ack(uint16_t id) { sendBytes(encodeAck(id)); }

    Got read(Frame& f, int timeoutMs = kWaitMs)
    {
        for (;;) {
            FrameReader::Status s = reader_.next(f);
            if (s == FrameReader::Status::Ready)
                return Got::Frame;
            if (s == FrameReader::Status::TooLong)
                return Got::TooLong;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                return Got::Timeout;
            uint8_t buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                return Got::Closed;
            reader_.feed(buf, size_t(n));
        }
    }

    // Reads the next frame, which must be of `type`.
    Frame expect(uint8_t type)
    {
        Frame f;
        EXPECT_EQ(read(f), Got::Frame);
        EXPECT_EQ(f.header.type, type);
        return f;
    }

    // Reads the next data frame and acknowledges it.
    Frame data()
    {
        Frame f = expect(kDataMessage);
        ack(f.header.id);
        return f;
    }

    // Connects and completes the handshake.
    void open(uint16_t port)
    {
        ASSERT_TRUE(connectTo(port));
        handshake();
        Frame init = expect(kDataInit);
        EXPECT_FALSE(init.payload.empty());
    }

private:
    int fd_ = -1;
    FrameReader reader_;
};

inline Bytes u32s(std::initializer_list<uint32_t> values)
{
    Bytes b;
    for (uint32_t v : values)
        appendU32(b, v);
    return b;
}

// The device's bytes carried by a pointer payload of raw-byte records.
inline Bytes rawBytesOf(const Bytes& payload, uint32_t device)
{
    Bytes out;
    EXPECT_FALSE(payload.empty());
    if (payload.empty() || payload[0] != kPointerKind) {
        ADD_FAILURE() << "not a pointer payload";
        return out;
    }
    EXPECT_EQ((payload.size() - 1) % kPointerRecordSize, 0u);
    for (size_t at = 1; at + kPointerRecordSize <= payload.size(); at += kPointerRecordSize) {
        PointerRecord r;
        std::memcpy(r.bytes, &payload[at], kPointerRecordSize);
        EXPECT_EQ(r.type(), kPointerRawByte);
        EXPECT_EQ(r.device(), uint8_t(device));
        out.push_back(r.bytes[4]);
    }
    return out;
}

class VexosimDaemon : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(daemon.start(0)); }
    void TearDown() override { daemon.stop(); }

    static Bytes reply(uint8_t status, const Bytes& data) { return encodeReply(status, data); }
    Bytes defaultReply(uint64_t index, uint32_t code, uint32_t outLength = 8)
    {
        return encodeReply(1, Daemon::defaultReplyData(index, code, outLength));
    }

    // Sends an awaited request with the next frame id and returns the reply
    // payload that follows its ack.
    Bytes ask(uint32_t code, uint32_t device, const Bytes& data = {}, uint32_t outLength = 8)
    {
        uint16_t id = nextId++;
        client.deviceRequest(id, code, device, outLength, data);
        EXPECT_EQ(client.expect(kDataAck).header.id, id);
        return client.data().payload;
    }

    // An awaited request: the controller bytes that came before its reply,
    // and the reply payload.
    struct Exchange {
        Bytes before;
        Bytes reply;
    };

    Exchange exchange(uint32_t code, uint32_t device, const Bytes& data, uint32_t outLength = 0)
    {
        uint16_t id = nextId++;
        client.deviceRequest(id, code, device, outLength, data);
        EXPECT_EQ(client.expect(kDataAck).header.id, id);
        Exchange x;
        for (;;) {
            Frame f;
            if (client.read(f) != RawClient::Got::Frame || f.header.type != kDataMessage ||
                f.payload.empty()) {
                ADD_FAILURE() << "no reply";
                return x;
            }
            client.ack(f.header.id);
            if (f.payload[0] == kReplyKind) {
                x.reply = f.payload;
                return x;
            }
            Bytes b = rawBytesOf(f.payload, device);
            x.before.insert(x.before.end(), b.begin(), b.end());
        }
    }

    Exchange exchangeText(uint32_t code, uint32_t device, const std::string& text,
                          uint32_t outLength = 0)
    {
        return exchange(code, device, encodeWidenedText(text), outLength);
    }

    // Controller bytes that come within `timeoutMs`, up to `n` of them; with
    // `times`, when each frame of them arrived.
    Bytes nextBytes(size_t n, uint32_t device, int timeoutMs = kWaitMs,
                    std::vector<Clock::time_point>* times = nullptr)
    {
        Bytes out;
        Frame f;
        while (out.size() < n && client.read(f, timeoutMs) == RawClient::Got::Frame) {
            EXPECT_EQ(f.header.type, kDataMessage);
            client.ack(f.header.id);
            if (times)
                times->push_back(Clock::now());
            Bytes b = rawBytesOf(f.payload, device);
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    }

    // What the library's capture does before an exchange, and after it.
    void listenTo(uint32_t device)
    {
        ask(kCodeMousePortEnable, device, {0}, 0);
        ask(kCodeRawDataMode, device, u32s({1}), 0);
        ask(kCodeRawBlockSize, device, u32s({1}), 0);
        setMask(kPointerXY | kPointerRawByte);
    }

    void endListen(uint32_t device)
    {
        ask(kCodeMousePortEnable, device, {1}, 0);
        ask(kCodeRawDataMode, device, u32s({0}), 0);
        setMask(kPointerXY);
    }

    // The last `n` frames the daemon wrote, acks left out.
    std::vector<SentFrame> lastSent(size_t n)
    {
        std::vector<SentFrame> all = daemon.sentFrames();
        EXPECT_GE(all.size(), n);
        return std::vector<SentFrame>(all.end() - long(std::min(n, all.size())), all.end());
    }

    void setMask(uint32_t mask)
    {
        uint16_t id = nextId++;
        client.request(id, kCodeSetReadDataType, 0, u32s({mask}));
        EXPECT_EQ(client.expect(kDataAck).header.id, id);
        EXPECT_TRUE(daemon.waitUntil([&] { return daemon.lastTypeMask() == mask; }, kWaitMs));
    }

    Daemon daemon;
    RawClient client;
    uint16_t nextId = 1;
};

}  // namespace vexosimtest

#endif
