// The link tests' shared fixture: the stand-in daemon on an ephemeral
// loopback port, the link's timing scaled down (10 ms ticks), a helper that
// sends one awaited request and keeps what came back, and a raw listener for
// byte-exact looks at what the library sends.
#pragma once

#include "vexoip/Clientsocket.h"
#include "vexoip/Hxapi.h"
#include "vexoip/Hxapi_internal.h"
#include "vexoip/IOCtl.h"

#include "vexosim.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace linktest {

using vexosim::Bytes;
using vexosim::Daemon;
using vexosim::Fault;
using Clock = std::chrono::steady_clock;

const uint32_t kCodeA = 0x1B2800;   // awaited codes with no meaning to the stand-in
const uint32_t kCodeB = 0x1B2804;
const uint32_t kCodeC = 0x1B2808;
const uint32_t kSettingsCode = 0x1B2404;

inline LinkTiming FastTiming()
{
    LinkTiming t;
    t.tickUs = 10000;               // ack time-out 210 ms, keep-alive 1.2 s
    t.reconnectFirstUs = 20000;
    t.reconnectCapUs = 200000;
    t.firstConnectTimeoutUs = 1000000;
    t.connectTimeoutUs = 500000;
    t.runRestUs = 10000;
    t.openWaitUs = 3000000;
    t.replyDeadlineUs = 3000000;
    t.owedReplyWaitUs = 1000000;
    t.closeWaitUs = 5000000;
    return t;
}

inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs)
{
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The reactor thread held by the test: wanted (the next reconnect it
// schedules holds it), held (it waits inside that reconnect), released (the
// test let it go).
struct ReactorHold {
    std::atomic<bool> wanted{false};
    std::atomic<bool> held{false};
    std::atomic<bool> released{true};
};

inline ReactorHold& TheReactorHold()
{
    static ReactorHold hold;
    return hold;
}

// Holds the reactor thread inside the reconnect it schedules once the daemon
// has dropped the connection, as a thread held up elsewhere would, until the
// test releases it: whatever the test then does, however slowly, finds the
// thread busy. Returns once it is held.
inline bool HoldReactorThread(vexosim::Daemon& daemon)
{
    ReactorHold& hold = TheReactorHold();
    hold.released = false;
    hold.wanted = true;
    gReconnectScheduledHook = [](long long) {
        ReactorHold& h = TheReactorHold();
        if (!h.wanted.exchange(false))
            return;
        h.held = true;
        while (!h.released)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        h.held = false;
    };
    daemon.dropConnection();
    return WaitUntil([] { return TheReactorHold().held.load(); }, 10000);
}

// Lets a held reactor thread go and waits until it is free. Harmless when
// none is held.
inline bool ReleaseReactorThread()
{
    ReactorHold& hold = TheReactorHold();
    hold.wanted = false;
    hold.released = true;
    return WaitUntil([] { return !TheReactorHold().held.load(); }, 10000);
}

inline uint32_t U32(const Bytes& b, size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

struct Answer {
    bool ok = false;
    unsigned int length = 0;
    Bytes data;
    // The stand-in's default reply data names the request: {index, code}.
    uint32_t code() const { return data.size() >= 8 ? U32(data, 4) : 0; }
    uint32_t index() const { return data.size() >= 8 ? U32(data, 0) : 0; }
};

inline Answer Ask(uint32_t code, uint32_t outLength = 8, const Bytes& in = {}, uint32_t device = 0)
{
    auto request = std::make_unique<_IoctlRequest>();
    std::memset(request.get(), 0, sizeof(_IoctlRequest));
    Bytes out(outLength + 16, 0xEE);
    request->code = code;
    request->device = device;
    request->inLength = static_cast<uint32_t>(in.size());
    if (!in.empty())
        std::memcpy(request->data, in.data(), in.size());
    request->outLength = outLength;
    request->outBuffer = out.data();
    Answer answer;
    answer.ok = CIOCtl::IoControl(*request, answer.length);
    answer.data.assign(out.begin(), out.begin() + std::min<size_t>(answer.length, out.size()));
    return answer;
}

class LinkTest : public ::testing::Test {
protected:
    Daemon daemon;

    void SetUp() override
    {
        gLinkTiming = FastTiming();
        ASSERT_TRUE(daemon.start(0));
        gIOCtlPort = daemon.port();
    }

    void TearDown() override
    {
        // A test that stopped early may still hold the reactor thread.
        EXPECT_TRUE(ReleaseReactorThread());
        // A test's own close wait may be short; this last close must end
        // the thread however slowly it runs.
        gLinkTiming.closeWaitUs = FastTiming().closeWaitUs;
        auto start = Clock::now();
        CIOCtl::CloseDriver();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(3)) << "close took too long";
        EXPECT_FALSE(CIOCtl::IsReactorThreadAlive());
        daemon.stop();
        gReconnectScheduledHook = nullptr;
        gLinkTiming = LinkTimingDefaults();
        gIOCtlPort = 4141;
        DisabledDevicesClear();
        // Each test starts clean: a reply this test's stand-in still owed
        // dies with it and concerns no later test's daemon.
        ForgetOwedRepliesForTest();
    }

    void Open()
    {
        CIOCtl::OpenDriver();
        ASSERT_TRUE(CIOCtl::IsDriverOpen());
        ASSERT_TRUE(daemon.waitForCode(kCodeOpen, 2000));
    }

    bool WaitLinkUp(int timeoutMs = 3000)
    {
        return WaitUntil([] { return CIOCtl::IsDriverOpen() != 0; }, timeoutMs);
    }

    // The next awaited request gets its own answer. Right after a request
    // that was given up, the ones that follow may fail instead, held back
    // while its reply is owed (at most the forget time), but never get
    // another's.
    void ExpectHealthy(const char* context)
    {
        ASSERT_TRUE(WaitLinkUp()) << context;
        ASSERT_TRUE(daemon.waitForOutgoingIdle(3000)) << context;
        const auto forgotten =
            Clock::now() + std::chrono::microseconds(OwedReplyForgetUs(gLinkTiming));
        Answer a = Ask(kCodeC);
        while (!a.ok && Clock::now() < forgotten) {
            EXPECT_EQ(a.length, 0u) << context;
            ASSERT_TRUE(WaitLinkUp()) << context;
            a = Ask(kCodeC);
        }
        EXPECT_TRUE(a.ok) << context;
        EXPECT_EQ(a.length, 8u) << context;
        EXPECT_EQ(a.code(), kCodeC) << context;
        EXPECT_EQ(a.index(), daemon.requestsWithCode(kCodeC).back().index) << context;
    }

    std::vector<vexosim::RequestLogEntry> Requests(uint32_t code)
    {
        return daemon.requestsWithCode(code);
    }
};

// A listener of our own for byte-exact looks at what the library sends.
struct RawListener {
    int fd = -1;
    uint16_t port = 0;
    RawListener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 4);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~RawListener() { ::close(fd); }
    // Accepts one connection and reads `n` bytes, waiting at most
    // `timeoutMs` for them; then whatever else comes within `quietMs`.
    Bytes AcceptAndRead(size_t n, int timeoutMs, int quietMs)
    {
        Bytes got;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return got;
        int peer = ::accept(fd, nullptr, nullptr);
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got.size() < n && Clock::now() < end && ReadSome(peer, 50, got)) {
        }
        const auto quietEnd = Clock::now() + std::chrono::milliseconds(quietMs);
        while (got.size() == n && Clock::now() < quietEnd && ReadSome(peer, 10, got)) {
        }
        ::close(peer);
        return got;
    }

private:
    // Appends what `peer` has within `pollMs`; false once it is closed.
    static bool ReadSome(int peer, int pollMs, Bytes& got)
    {
        pollfd q{peer, POLLIN, 0};
        if (::poll(&q, 1, pollMs) != 1)
            return true;
        uint8_t buffer[256];
        ssize_t r = ::recv(peer, buffer, sizeof buffer, 0);
        if (r <= 0)
            return false;
        got.insert(got.end(), buffer, buffer + r);
        return true;
    }
};

}  // namespace linktest
