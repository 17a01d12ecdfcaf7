// The reference client: the least code that speaks the link over a plain
// blocking socket. It does what the library does on the wire for one
// awaited request (request frame, ack, reply frame, ack) and for pointer
// frames (ack each), and nothing else: no reactor, no queue, no locks.
#ifndef BENCH_RAWCLIENT_H
#define BENCH_RAWCLIENT_H

#include "frames.h"

#include <cstdint>

namespace bench {

class RawClient {
public:
    ~RawClient();
    // Connects to 127.0.0.1:port and sends `handshake` as the DATA_INIT
    // payload; true once the daemon's answer arrived.
    bool Open(uint16_t port, const vexosim::Bytes& handshake);
    void Close();
    // One awaited request; true when both its ack and its reply came.
    bool Exchange(const vexosim::Bytes& requestPayload);
    // Reads one data frame and acknowledges it; gives the number of pointer
    // records it carried. False on a broken link or after `timeoutMs`.
    bool ReceiveFrame(size_t* records, int timeoutMs);
    // Sends one data frame and waits only for its ack.
    bool SendAwaitAck(const vexosim::Bytes& payload);

private:
    bool Next(vexosim::Frame& frame, int timeoutMs);
    bool Write(const vexosim::Bytes& bytes);

    int fd_ = -1;
    uint16_t nextId_ = 1;
    vexosim::FrameReader reader_;
};

}  // namespace bench

#endif  // BENCH_RAWCLIENT_H
