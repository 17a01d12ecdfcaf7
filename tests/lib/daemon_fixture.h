// A stand-in daemon on its own ephemeral port with the request engine's link
// open to it, over a settings file in a private folder (SettingsFileTest).
// A test writes the devices it needs with WriteSettings and reads what the
// daemon received from its request log.
#ifndef TESTS_LIB_DAEMON_FIXTURE_H
#define TESTS_LIB_DAEMON_FIXTURE_H

#include "store_fixture.h"
#include "vexoip/Commonsocket.h"
#include "vexoip/IOCtl.h"
#include "vexosim.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <initializer_list>
#include <vector>

class DaemonTest : public SettingsFileTest {
protected:
    static constexpr int kWaitMs = 5000;

    void SetUp() override
    {
        SettingsFileTest::SetUp();
        ASSERT_TRUE(daemon.start(0));
        gIOCtlPort = daemon.port();
        gLinkTiming.replyDeadlineUs = 10000000;  // a missing reply fails the test, not the run
        CIOCtl::OpenDriver();
        ASSERT_TRUE(CIOCtl::IsDriverOpen());
        ASSERT_TRUE(daemon.waitForCode(vexosim::kCodeOpen, kWaitMs));
    }
    void TearDown() override
    {
        CIOCtl::CloseDriver();
        daemon.stop();
        SettingsFileTest::TearDown();
    }

    uint64_t LastIndex() const
    {
        return daemon.requestCount();  // requests are numbered from 1
    }
    // The requests that arrived after `after`, the mask pushes of the link left out.
    std::vector<vexosim::RequestLogEntry> RequestsAfter(uint64_t after) const
    {
        std::vector<vexosim::RequestLogEntry> out;
        for (const auto& r : daemon.requestsAfter(after))
            if (r.code != vexosim::kCodeSetReadDataType)
                out.push_back(r);
        return out;
    }

    vexosim::Daemon daemon;
};

// 32-bit words as little-endian bytes, as requests and replies carry them.
inline vexosim::Bytes LE32(std::initializer_list<uint32_t> words)
{
    vexosim::Bytes out;
    for (uint32_t w : words)
        for (int s = 0; s < 32; s += 8)
            out.push_back(uint8_t(w >> s));
    return out;
}

#endif // TESTS_LIB_DAEMON_FIXTURE_H
