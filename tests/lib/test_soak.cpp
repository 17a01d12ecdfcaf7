// Fault soak of the link and the request engine against the stand-in daemon
// over real TCP, seeded and reproducible in its choices: two threads send
// awaited requests while the stand-in streams pointer records, and at
// random points the stand-in drops the connection, delays or withholds acks,
// loses requests, delays or withholds replies, repeats its own frames (whole,
// or a new frame under the previous id), writes malformed frames (no
// payload, an oversized length) and closes its listener for a while.
//
// Checked and printed as figures: every request returned within its
// deadline; no request got another's reply (the stand-in's default reply
// data names the request's log entry, whose data names the request); every
// record delivered exactly once and in order, except those the stand-in sent
// on purpose under an id the client had just seen; the link up and correct
// at the end. Leaks and races are the sanitizer builds' part.
//
// The short run is a regular test; the long one (20,000 requests, 100,000
// records) runs with:
//   build/plain/tests/lib_test_soak --gtest_also_run_disabled_tests --gtest_filter='*Long*'
#include "vexoip/Clientsocket.h"
#include "vexoip/Hxapi.h"
#include "vexoip/Hxapi_internal.h"
#include "vexoip/IOCtl.h"

#include "soak_timing.h"
#include "vexosim.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using vexosim::Bytes;
using vexosim::Daemon;
using vexosim::Fault;
using Clock = std::chrono::steady_clock;

namespace {

const uint32_t kCodes[2] = {0x1B2800, 0x1B2804};   // awaited, no meaning to the stand-in
const uint32_t kRequestMagic = 0x50414B53;

LinkTiming SoakTiming()
{
    return SoakLinkTimingWithTick(10000);  // ack time-out 210 ms
}

uint32_t U32(const uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void PutU32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Records arrive on the reactor thread; the sequence number rides in x.
std::mutex gDeliveredMutex;
std::vector<uint32_t> gDelivered;

void Collect(unsigned long, _PointerData* record)
{
    std::lock_guard<std::mutex> guard(gDeliveredMutex);
    gDelivered.push_back(record->_pd.xy.x);
}

size_t DeliveredCount()
{
    std::lock_guard<std::mutex> guard(gDeliveredMutex);
    return gDelivered.size();
}

struct RequestResult {
    int thread = 0;
    uint32_t seq = 0;
    bool ok = false;
    unsigned length = 0;
    uint8_t reply[8] = {};
    long long waitUs = 0;      // inside IoControl, the API lock held
};

struct SoakConfig {
    unsigned seed;
    int requests;              // over both threads
    uint32_t records;
    int faultGapMin, faultGapMax;   // requests between two faults
    int hardLimitSeconds;      // the watchdog's: past it the run is a deadlock
};

struct Figures {
    int requestsTrue = 0, requestsFalse = 0, overDeadline = 0, mismatched = 0;
    long long longestWaitUs = 0;
    uint32_t delivered = 0, duplicates = 0, outOfOrder = 0, lost = 0, excused = 0;
    std::map<std::string, int> faults;
    int connections = 0;
    double seconds = 0;
};

class Soak {
public:
    explicit Soak(const SoakConfig& c) : config(c), random(c.seed) {}

    void Run(Figures& f)
    {
        auto started = Clock::now();
        gLinkTiming = SoakTiming();
        ASSERT_TRUE(daemon.start(0));
        daemon.setHonourTypeMask(false);
        gIOCtlPort = daemon.port();
        {
            HxApiLock lock;
            CIOCtl::OpenDriver();
        }
        ASSERT_TRUE(CIOCtl::IsDriverOpen());
        {
            std::lock_guard<std::mutex> guard(gDeliveredMutex);
            gDelivered.clear();
            gDelivered.reserve(config.records);
        }
        ASSERT_EQ(HxApiRegisterDataCallback(0, 0, PointerDataXY, Collect), 1);

        std::thread watchdog([this] { Watch(); });
        std::thread faults([this] { InjectFaults(); });
        std::thread streamer([this] { Stream(); });
        std::vector<RequestResult> results[2];
        std::thread senders[2];
        for (int t = 0; t < 2; ++t)
            senders[t] = std::thread([this, t, &results] { SendRequests(t, results[t]); });
        for (auto& s : senders)
            s.join();
        requestsDone = true;
        streamer.join();
        stopFaults = true;
        faults.join();

        Settle();
        Check(results, f);
        FinalRequest();
        HxApiUnregisterDataCallback(Collect);
        {
            HxApiLock lock;
            CIOCtl::CloseDriver();
        }
        finished = true;
        watchdog.join();
        EXPECT_FALSE(CIOCtl::IsReactorThreadAlive());
        f.connections = daemon.connectionCount();
        f.faults = faultCounts;
        daemon.stop();
        gLinkTiming = LinkTimingDefaults();
        gIOCtlPort = 4141;
        f.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    }

private:
    void SendRequests(int thread, std::vector<RequestResult>& out)
    {
        auto request = std::make_unique<_IoctlRequest>();
        const int count = config.requests / 2 + (thread == 0 ? config.requests % 2 : 0);
        out.reserve(count);
        for (int i = 0; i < count; ++i) {
            std::memset(request.get(), 0, sizeof(_IoctlRequest));
            RequestResult r;
            r.thread = thread;
            r.seq = static_cast<uint32_t>(i);
            unsigned char reply[24];
            std::memset(reply, 0xEE, sizeof reply);
            request->code = kCodes[thread];
            request->inLength = 12;
            PutU32(request->data, kRequestMagic);
            PutU32(request->data + 4, static_cast<uint32_t>(thread));
            PutU32(request->data + 8, r.seq);
            request->outLength = 8;
            request->outBuffer = reply;
            {
                // Every caller that waits for a reply holds the API lock.
                HxApiLock lock;
                auto begin = Clock::now();
                r.ok = CIOCtl::IoControl(*request, r.length);
                r.waitUs = std::chrono::duration_cast<std::chrono::microseconds>(
                               Clock::now() - begin).count();
            }
            std::memcpy(r.reply, reply, 8);
            out.push_back(r);
            ++requestsSent;
            // A caller retries once the link is back rather than spinning
            // through refusals; the wait is bounded, so a request may still
            // meet a down link.
            auto end = Clock::now() + std::chrono::milliseconds(500);
            while (!CIOCtl::IsDriverOpen() && Clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Keeps the records in step with the requests, so both run the whole time.
    void Stream()
    {
        uint32_t next = 0;
        while (next < config.records) {
            uint64_t target = requestsDone ? config.records
                                           : uint64_t(config.records) * requestsSent / config.requests;
            if (next >= target) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            uint32_t until = static_cast<uint32_t>(std::min<uint64_t>(target, next + 50u));
            std::vector<vexosim::PointerRecord> chunk;
            for (; next < until; ++next)
                chunk.push_back(vexosim::makeXY(1, 0, next, ~next));
            daemon.sendPointerRecords(chunk, 5);
        }
    }

    void Count(const char* name) { ++faultCounts[name]; }

    void InjectFaults()
    {
        // The points are counted in requests, so the faults keep pace with
        // the traffic however long each of them takes to heal.
        std::uniform_int_distribution<int> gap(config.faultGapMin, config.faultGapMax);
        std::uniform_int_distribution<int> pick(0, 11);
        std::uniform_int_distribution<int> shortMs(2, 150);
        int nextAt = gap(random);
        while (!stopFaults) {
            if (requestsSent < nextAt) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            nextAt += gap(random);
            switch (pick(random)) {
            case 0: daemon.dropConnection(); Count("drop connection"); break;
            case 1: daemon.injectFault(Fault::DelayAck, 0, shortMs(random)); Count("delay ack"); break;
            case 2: daemon.injectFault(Fault::DropAck); Count("withhold ack"); break;
            case 3: daemon.injectFault(Fault::LoseRequest); Count("lose request"); break;
            case 4: daemon.injectFault(Fault::DelayReply, 0, shortMs(random)); Count("delay reply"); break;
            case 5: daemon.injectFault(Fault::NoReply); Count("withhold reply"); break;
            case 6: daemon.repeatNextOwnFrame(); Count("repeat own frame"); break;
            case 7: daemon.repeatNextOwnId(); Count("repeat own id"); break;
            case 8: daemon.injectFault(Fault::DropAfterAck); Count("drop after ack"); break;
            case 9: daemon.injectFault(Fault::DuplicateAck); Count("duplicate ack"); break;
            case 10: {
                // Bad frames: the client must drop the link on each and lose
                // nothing that was queued behind them. (Half a frame is left
                // out: the stand-in may write more frames behind it before a
                // drop, which no daemon dying mid-frame would do.)
                if (std::uniform_int_distribution<int>(0, 1)(random) == 0) {
                    daemon.sendEmptyFrame();
                    Count("empty frame");
                } else {
                    daemon.sendHugeLength();
                    Count("oversized length");
                }
                break;
            }
            default: {
                daemon.closeListener();
                daemon.dropConnection();
                std::this_thread::sleep_for(std::chrono::milliseconds(shortMs(random)));
                daemon.reopenListener();
                Count("listener closed");
                break;
            }
            }
        }
    }

    void Watch()
    {
        auto limit = Clock::now() + std::chrono::seconds(config.hardLimitSeconds);
        while (!finished) {
            if (Clock::now() > limit) {
                fprintf(stderr, "soak: no end after %d s (%d requests returned): deadlock\n",
                        config.hardLimitSeconds, requestsSent.load());
                abort();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Faults off; the link must come back and the stand-in's queue drain.
    void Settle()
    {
        daemon.clearFaults();
        daemon.reopenListener();
        auto end = Clock::now() + std::chrono::seconds(20);
        while (!CIOCtl::IsDriverOpen() && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(CIOCtl::IsDriverOpen()) << "the link did not come back";
        EXPECT_TRUE(daemon.waitForOutgoingIdle(20000)) << "the stand-in's frames did not drain";
        // The last record's frame is acked before its callback has returned.
        size_t seen = 0;
        for (int quiet = 0; quiet < 10 && Clock::now() < end;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            size_t now = DeliveredCount();
            quiet = now == seen ? quiet + 1 : 0;
            seen = now;
        }
    }

    // Records the stand-in sent on purpose under the id of its previous
    // frame: the client takes such a frame for a repeat and drops it.
    std::set<uint32_t> Excused()
    {
        std::set<uint32_t> excused;
        bool havePrevious = false;
        uint16_t previousId = 0;
        Bytes previousPayload;
        for (const auto& frame : daemon.sentFrames()) {
            if (frame.type != vexosim::kDataMessage)
                continue;
            bool sameId = havePrevious && frame.id == previousId;
            if (sameId && frame.payload != previousPayload && !frame.payload.empty() &&
                frame.payload[0] == 2) {
                for (size_t at = 1; at + 80 <= frame.payload.size(); at += 80)
                    excused.insert(U32(&frame.payload[at + 12]));
            }
            if (!sameId || frame.payload != previousPayload) {
                havePrevious = true;
                previousId = frame.id;
                previousPayload = frame.payload;
            }
        }
        return excused;
    }

    void Check(std::vector<RequestResult> (&results)[2], Figures& f)
    {
        std::map<uint64_t, vexosim::RequestLogEntry> byIndex;
        for (const auto& entry : daemon.requests())
            byIndex[entry.index] = entry;
        // A request may first hold its frame back for a reply owed to one
        // given up before it.
        const long long deadlineUs = gLinkTiming.owedReplyWaitUs + gLinkTiming.replyDeadlineUs;
        for (int t = 0; t < 2; ++t) {
            for (const RequestResult& r : results[t]) {
                f.longestWaitUs = std::max(f.longestWaitUs, r.waitUs);
                // The deadline plus scheduling slack for a loaded machine
                // (sanitizers, parallel tests): far below any unbounded wait.
                if (r.waitUs > deadlineUs + 1000000)
                    ++f.overDeadline;
                if (!r.ok) {
                    ++f.requestsFalse;
                    continue;
                }
                ++f.requestsTrue;
                bool mine = false;
                if (r.length == 8 && U32(r.reply + 4) == kCodes[t]) {
                    auto entry = byIndex.find(U32(r.reply));
                    mine = entry != byIndex.end() && entry->second.data.size() >= 12 &&
                           U32(&entry->second.data[0]) == kRequestMagic &&
                           U32(&entry->second.data[4]) == uint32_t(t) &&
                           U32(&entry->second.data[8]) == r.seq;
                }
                if (!mine)
                    ++f.mismatched;
            }
        }

        std::set<uint32_t> excused = Excused();
        std::vector<uint32_t> delivered;
        {
            std::lock_guard<std::mutex> guard(gDeliveredMutex);
            delivered = gDelivered;
        }
        f.delivered = static_cast<uint32_t>(delivered.size());
        std::vector<bool> seen(config.records, false);
        int64_t last = -1;
        for (uint32_t seq : delivered) {
            if (seq >= config.records || seen[seq]) {
                ++f.duplicates;
                continue;
            }
            seen[seq] = true;
            if (int64_t(seq) < last)
                ++f.outOfOrder;
            last = seq;
        }
        for (uint32_t seq = 0; seq < config.records; ++seq) {
            if (seen[seq])
                continue;
            if (excused.count(seq))
                ++f.excused;
            else
                ++f.lost;
        }
    }

    // The link is up and answers the next request with its own reply. When
    // the last faulty request was given up with its reply still owed, the
    // ones after it may fail first, held back unsent until the reply comes
    // or the forget time has passed, without taking another's reply.
    void FinalRequest()
    {
        auto request = std::make_unique<_IoctlRequest>();
        unsigned char reply[8] = {};
        unsigned length = 0;
        bool ok = false;
        const auto forgotten =
            Clock::now() + std::chrono::microseconds(OwedReplyForgetUs(gLinkTiming));
        for (int attempt = 0; !ok && (attempt < 2 || Clock::now() < forgotten); ++attempt) {
            auto end = Clock::now() + std::chrono::seconds(5);
            while (!CIOCtl::IsDriverOpen() && Clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::memset(request.get(), 0, sizeof(_IoctlRequest));
            std::memset(reply, 0, sizeof reply);
            request->code = kCodes[0];
            request->outLength = 8;
            request->outBuffer = reply;
            HxApiLock lock;
            ok = CIOCtl::IoControl(*request, length);
            if (!ok)
                EXPECT_EQ(length, 0u) << "a failed request after the soak got data";
        }
        EXPECT_TRUE(ok) << "the request after the soak failed";
        EXPECT_EQ(length, 8u);
        EXPECT_EQ(U32(reply + 4), kCodes[0]);
        EXPECT_EQ(uint64_t(U32(reply)), daemon.requestsWithCode(kCodes[0]).back().index)
            << "the request after the soak got another reply";
    }

    SoakConfig config;
    std::mt19937 random;
    Daemon daemon;
    std::atomic<int> requestsSent{0};
    std::atomic<bool> requestsDone{false};
    std::atomic<bool> stopFaults{false};
    std::atomic<bool> finished{false};
    std::map<std::string, int> faultCounts;
};

void Report(const SoakConfig& c, const Figures& f)
{
    printf("soak (seed %u): %d requests in %.1f s: %d returned true, %d false, %d over the "
           "deadline, longest wait %.1f ms, %d got another's reply\n",
           c.seed, c.requests, f.seconds, f.requestsTrue, f.requestsFalse, f.overDeadline,
           f.longestWaitUs / 1000.0, f.mismatched);
    printf("soak: %u records sent, %u delivered, %u duplicated, %u out of order, %u lost, "
           "%u sent on purpose under a repeated id\n",
           c.records, f.delivered, f.duplicates, f.outOfOrder, f.lost, f.excused);
    printf("soak: %d connections; faults:", f.connections);
    for (const auto& entry : f.faults)
        printf(" %s %d,", entry.first.c_str(), entry.second);
    printf("\n");
}

void RunSoak(const SoakConfig& c)
{
    Figures f;
    Soak soak(c);
    soak.Run(f);
    Report(c, f);
    EXPECT_EQ(f.requestsTrue + f.requestsFalse, c.requests) << "not every request returned";
    EXPECT_EQ(f.overDeadline, 0);
    EXPECT_EQ(f.mismatched, 0);
    EXPECT_GT(f.requestsTrue, c.requests / 2) << "the link hardly worked";
    EXPECT_EQ(f.duplicates, 0u);
    EXPECT_EQ(f.outOfOrder, 0u);
    EXPECT_EQ(f.lost, 0u);
    EXPECT_GT(f.connections, 3) << "the faults never dropped the link";
}

TEST(Soak, ShortFaultSoak)
{
    RunSoak({20261216u, 3000, 15000, 5, 30, 120});
}

TEST(Soak, DISABLED_LongFaultSoak)
{
    RunSoak({20261216u, 20000, 100000, 5, 30, 1200});
}

}  // namespace
