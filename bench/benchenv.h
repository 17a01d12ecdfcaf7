// What the library benchmarks share: a settings file naming device 1 (and
// whatever else a benchmark adds) in a private folder, and the stand-in
// daemon in this process on its own port.
#ifndef BENCH_BENCHENV_H
#define BENCH_BENCHENV_H

#include "vexoip/settings.h"
#include "vexosim.h"

#include <string>

namespace bench {

class LibraryEnvironment {
public:
    explicit LibraryEnvironment(const SettingsMap& extra = SettingsMap());
    ~LibraryEnvironment();
    bool ok() const { return ok_; }
    // Opens the library's link to the daemon; true once the open request
    // reached it.
    bool OpenLibrary();
    void CloseLibrary();

    vexosim::Daemon daemon;

private:
    std::string folder_;
    bool ok_ = false;
};

}  // namespace bench

#endif  // BENCH_BENCHENV_H
