/*
 * Builds the environment every library benchmark runs in. The constructor makes a fresh temporary
 * folder and writes a settings file there from the extra entries plus fixed ones. It points the
 * settings store at that folder and starts the in-process daemon with port 0. ok() is true only if
 * every one of those steps succeeded. The destructor closes the library before stopping the
 * daemon, then undoes the settings hooks and deletes the folder.
 */
#include "benchenv.h"

#include "vexoip/IOCtl.h"
#include "vexoip/settings.h"
#include "vexoip/settings2.h"

#include <stdlib.h>

#include <cstdio>

namespace bench {
namespace {
void NoPause() {}
}

LibraryEnvironment::LibraryEnvironment(const SettingsMap& extra)
{
    char pattern[] = "/tmp/vexo-bench-link-XXXXXX";
    // On failure folder_ stays empty, so the destructor has nothing to remove, and ok_ stays
    // false.
    if (!mkdtemp(pattern))
        return;
    folder_ = pattern;
    SettingsMap map = extra;
    map["vexo\\parameters\\1\\controller type"] = "serial";
    map["zz\\padding"] = std::string(2048, 'p');  // a valid file has 2048 bytes at least
    const std::string image = FormatSettingsFile(map);
    FILE* file = std::fopen((folder_ + "/hxvexo.ini").c_str(), "wb");
    if (!file)
        return;
    bool written = std::fwrite(image.data(), 1, image.size(), file) == image.size();
    if (std::fclose(file) != 0 || !written)
        return;
    ResetSettingsStoreForTest();
    SetSettingsPauseForTest(&NoPause);
    Settings::SetSettingPath(folder_);
    Settings::SetDriverUpdateDone();
    // Each connection starts a fresh session, so the reference client and
    // the library never see each other's frame ids.
    daemon.setKeepSessionAcrossConnections(false);
    // Any earlier return leaves ok_ false, so ok() also reports folder and file failures.
    ok_ = daemon.start(0);
}

LibraryEnvironment::~LibraryEnvironment()
{
    CloseLibrary();
    daemon.stop();
    ResetSettingsStoreForTest();
    SetSettingsPauseForTest(nullptr);
    if (!folder_.empty()) {
        std::string command = "rm -rf '" + folder_ + "'";
        if (std::system(command.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", folder_.c_str());
    }
}

bool LibraryEnvironment::OpenLibrary()
{
    // Counting earlier open requests lets the wait see only a new one: after 2 earlier opens it
    // waits for a third.
    const uint64_t before = daemon.requestsWithCode(kCodeOpen).size();
    gIOCtlPort = daemon.port();
    CIOCtl::OpenDriver();
    return CIOCtl::IsDriverOpen() &&
           daemon.waitUntil([&] { return daemon.requestsWithCode(kCodeOpen).size() > before; },
                            5000);
}

void LibraryEnvironment::CloseLibrary()
{
    // Checking the reactor thread as well covers a link that is not open but whose thread still
    // runs.
    if (CIOCtl::IsDriverOpen() || CIOCtl::IsReactorThreadAlive())
        CIOCtl::CloseDriver();
    // Waits up to 2000 ms for the daemon to see the link drop, so a later open or stop starts from
    // a closed link.
    daemon.waitForDisconnect(2000);
}

}  // namespace bench
