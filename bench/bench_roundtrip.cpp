// Request round trip: awaited HxApiGetMaxX calls through the library
// against the in-process stand-in daemon, and the same exchange (request
// frame, ack, reply frame, ack) from the raw reference client against the
// same daemon, in alternating blocks of the same run.
#include "bench.h"
#include "benchenv.h"
#include "rawclient.h"
#include "stats.h"

#include "vexoip/Hxapi.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {
namespace {

const uint32_t kCodeGetMaxX = 0x1B24C0;

bool LibraryBlock(int count, std::vector<double>* times, int* failures)
{
    for (int i = 0; i < count; ++i) {
        uint32_t value = 0;
        Clock::time_point start = Clock::now();
        int ok = HxApiGetMaxX(1, &value);
        Clock::time_point end = Clock::now();
        if (times)
            times->push_back(Micros(end - start));
        if (ok != 1 && ++*failures > 100)
            return false;
    }
    return true;
}

bool RawBlock(RawClient& raw, const vexosim::Bytes& request, int count,
              std::vector<double>* times)
{
    for (int i = 0; i < count; ++i) {
        Clock::time_point start = Clock::now();
        bool ok = raw.Exchange(request);
        Clock::time_point end = Clock::now();
        if (!ok)
            return false;
        times->push_back(Micros(end - start));
    }
    return true;
}

// The raw exchange run by a second thread that the caller wakes and waits
// for: the two thread hand-offs any client with a reactor thread pays,
// without anything else of the library. It separates the cost of that
// structure from the cost of the library's own code.
class HandOffClient {
public:
    explicit HandOffClient(RawClient& raw) : raw_(raw), worker_([this] { Run(); }) {}
    ~HandOffClient()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_one();
        worker_.join();
    }
    bool Exchange(const vexosim::Bytes& request)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        request_ = &request;
        done_ = false;
        lock.unlock();
        wake_.notify_one();
        lock.lock();
        finished_.wait(lock, [this] { return done_; });
        return ok_;
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return quit_ || request_; });
            if (quit_)
                return;
            const vexosim::Bytes* request = request_;
            request_ = nullptr;
            lock.unlock();
            bool ok = raw_.Exchange(*request);
            lock.lock();
            ok_ = ok;
            done_ = true;
            lock.unlock();
            finished_.notify_one();
            lock.lock();
        }
    }

    RawClient& raw_;
    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    const vexosim::Bytes* request_ = nullptr;
    bool done_ = false, ok_ = false, quit_ = false;
    std::thread worker_;
};

bool HandOffBlock(HandOffClient& client, const vexosim::Bytes& request, int count,
                  std::vector<double>* times)
{
    for (int i = 0; i < count; ++i) {
        Clock::time_point start = Clock::now();
        bool ok = client.Exchange(request);
        Clock::time_point end = Clock::now();
        if (!ok)
            return false;
        times->push_back(Micros(end - start));
    }
    return true;
}

}  // namespace

void RunRoundTripBench(const Options& options)
{
    LibraryEnvironment env;
    if (!env.ok() || !env.OpenLibrary()) {
        Row("round trip", "cannot open the library's link", "", "MISS");
        return;
    }
    // Warm-up, which also shows the bytes the library sends.
    int failures = 0;
    LibraryBlock(200, nullptr, &failures);
    auto sent = env.daemon.requestsWithCode(kCodeGetMaxX);
    auto handshakes = env.daemon.handshakes();
    env.CloseLibrary();
    if (sent.empty() || handshakes.empty() || failures) {
        Row("round trip", "library warm-up failed", "", "MISS");
        return;
    }
    const vexosim::Bytes request(sent.back().frame.begin() + vexosim::kHeaderSize,
                                 sent.back().frame.end());

    const int blocks = 4;
    const int perBlock = options.requests / blocks;
    std::vector<double> lib, raw, handOff;
    for (int b = 0; b < blocks; ++b) {
        RawClient client;
        std::vector<double> warmUp;
        if (!client.Open(env.daemon.port(), handshakes.back()) ||
            !RawBlock(client, request, 100, &warmUp) ||
            !RawBlock(client, request, perBlock, &raw)) {
            Row("round trip", "raw client failed", "", "MISS");
            return;
        }
        {
            HandOffClient hop(client);
            if (!HandOffBlock(hop, request, 100, &warmUp) ||
                !HandOffBlock(hop, request, perBlock / 2, &handOff)) {
                Row("round trip", "hand-off client failed", "", "MISS");
                return;
            }
        }
        client.Close();
        env.daemon.waitForDisconnect(2000);
        if (!env.OpenLibrary()) {
            Row("round trip", "cannot reopen the library's link", "", "MISS");
            return;
        }
        LibraryBlock(100, nullptr, &failures);
        if (!LibraryBlock(perBlock, &lib, &failures)) {
            Row("round trip", "library requests failed", "", "MISS");
            return;
        }
        env.CloseLibrary();
    }
    const double libMed = Median(lib), rawMed = Median(raw);
    const double libP99 = Percentile(lib, 99), rawP99 = Percentile(raw, 99);
    const double ratio = libMed / rawMed;
    Row(Format("round trip HxApiGetMaxX, %.0f awaited requests", (double)lib.size()),
        Format("median %.1f us, p99 %.1f us", libMed, libP99), "p99 < 1000 us",
        Verdict(libP99 < 1000.0));
    Row(Format("  raw client, same exchange, %.0f requests", (double)raw.size()),
        Format("median %.1f us, p99 %.1f us", rawMed, rawP99));
    Row("  ratio library/raw (median; p99)",
        Format("%.2f; %.2f", ratio, libP99 / rawP99), "<= 1.3", Verdict(ratio <= 1.3));
    const double hopMed = Median(handOff);
    Row(Format("  reference: raw behind a thread hand-off, %.0f requests", (double)handOff.size()),
        Format("median %.1f us, p99 %.1f us", hopMed, Percentile(handOff, 99)));
    Row("  ratio library/hand-off reference (median)", Format("%.2f", libMed / hopMed));
    if (failures)
        Row("  library requests that failed", Format("%.0f", failures), "0", "MISS");
}

}  // namespace bench
