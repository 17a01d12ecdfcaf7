/*
 * Speaks the link over one blocking loopback TCP socket. Open connects and completes the init
 * handshake; Exchange and SendAwaitAck send numbered message frames, and ReceiveFrame takes in one
 * message. All reads go through Next, which drains already buffered frames before polling the
 * socket. Every incoming message frame is acked as soon as it is seen. Close clears the reader and
 * the id counter, so a reopened link numbers its frames from 1 again.
 */
#include "rawclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace bench {

using vexosim::Bytes;
using vexosim::Frame;

RawClient::~RawClient() { Close(); }

void RawClient::Close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    reader_.reset();
    nextId_ = 1;
}

bool RawClient::Open(uint16_t port, const Bytes& handshake)
{
    // Closing first drops any old socket and its buffered bytes when Open is called twice.
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, (sockaddr*)&address, sizeof address) != 0)
        return false;
    // The init frame uses id 0, which message frames never take.
    if (!Write(vexosim::encodeFrame(vexosim::kDataInit, 0, handshake)))
        return false;
    Frame frame;
    // Frames other than DATA_INIT before the answer are dropped; 5000 ms of silence fails Open.
    while (Next(frame, 5000))
        if (frame.header.type == vexosim::kDataInit)
            return true;
    return false;
}

bool RawClient::Write(const Bytes& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        // MSG_NOSIGNAL turns a closed peer into an error rather than SIGPIPE; n of 0 also fails.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

bool RawClient::Next(Frame& frame, int timeoutMs)
{
    for (;;) {
        // Whole frames already buffered come out before any poll, so one recv carrying several
        // frames serves several calls.
        switch (reader_.next(frame)) {
        case vexosim::FrameReader::Status::Ready:
            return true;
        case vexosim::FrameReader::Status::TooLong:
            return false;
        case vexosim::FrameReader::Status::NeedMore:
            break;
        }
        pollfd p{fd_, POLLIN, 0};
        // The timeout applies to each wait for bytes, so a call can run longer while partial
        // frames trickle in.
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
        uint8_t buffer[65536];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        reader_.feed(buffer, (size_t)n);
    }
}

bool RawClient::Exchange(const Bytes& requestPayload)
{
    const uint16_t id = nextId_;
    // Wraps 65535 to 1, skipping the init frame's 0.
    nextId_ = nextId_ == 65535 ? 1 : uint16_t(nextId_ + 1);
    if (!Write(vexosim::encodeFrame(vexosim::kDataMessage, id, requestPayload)))
        return false;
    bool acked = false, answered = false;
    Frame frame;
    while (!(acked && answered)) {
        if (!Next(frame, 5000))
            return false;
        if (frame.header.type == vexosim::kDataAck) {
            // Acks for other ids are ignored.
            acked = acked || frame.header.id == id;
        } else if (frame.header.type == vexosim::kDataMessage) {
            if (!Write(vexosim::encodeAck(frame.header.id)))
                return false;
            // Every message is acked, but only one whose first byte is kReplyKind counts as the
            // reply.
            answered = !frame.payload.empty() && frame.payload[0] == vexosim::kReplyKind;
        }
    }
    return true;
}

bool RawClient::SendAwaitAck(const Bytes& payload)
{
    const uint16_t id = nextId_;
    nextId_ = nextId_ == 65535 ? 1 : uint16_t(nextId_ + 1);
    if (!Write(vexosim::encodeFrame(vexosim::kDataMessage, id, payload)))
        return false;
    Frame frame;
    while (Next(frame, 5000)) {
        if (frame.header.type == vexosim::kDataAck && frame.header.id == id)
            return true;
        if (frame.header.type == vexosim::kDataMessage &&
            !Write(vexosim::encodeAck(frame.header.id)))
            return false;
    }
    return false;
}

bool RawClient::ReceiveFrame(size_t* records, int timeoutMs)
{
    Frame frame;
    while (Next(frame, timeoutMs)) {
        if (frame.header.type != vexosim::kDataMessage)
            continue;
        if (!Write(vexosim::encodeAck(frame.header.id)))
            return false;
        *records = frame.payload.empty() || frame.payload[0] != vexosim::kPointerKind
                       ? 0
                       : (frame.payload.size() - 1) / vexosim::kPointerRecordSize;
        return true;
    }
    return false;
}

}  // namespace bench
