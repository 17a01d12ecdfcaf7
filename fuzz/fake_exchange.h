// An in-process daemon with a controller behind it, for the targets that
// fuzz the EEPROM protocols through their own exchanges. Every request the
// library makes goes to it (SetIoControlHookForTest), on the caller's
// thread; the controller's answers are the fuzzer's bytes, read as a script
// of answers:
//
//     head byte h, then n answer bytes (fewer where the input ends): n is
//     h & 0x7F, or the 16-bit number after h, low byte first, where that
//     is 0x7F; h & 0x80: the request carrying the command is refused.
//
// Each request that reaches a controller (raw data, a macro, a synchronous
// macro) takes the next answer. For a synchronous macro with a reply
// buffer its bytes are the reply data; otherwise they come back as
// raw-byte records to the registered callbacks before the request
// returns, as from a daemon that delivers a controller's answer ahead of
// its own reply, and only while the device is in raw-data mode. Once the script is used up
// every such request succeeds and is answered by silence. Every other
// request succeeds, with zeros for reply data; the changes an apply sends
// for a device's own settings go into the settings file.
//
// The waits and pauses are 0: a reply is either there when the protocol
// looks for it or never comes, so no run sleeps through a wait.
#ifndef FUZZ_FAKE_EXCHANGE_H
#define FUZZ_FAKE_EXCHANGE_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>

#include "vexoip/Hxapi.h"
#include "vexoip/Hxapi_internal.h"
#include "vexoip/IOCtl.h"
#include "vexoip/ReadData.h"
#include "vexoip/Store.h"
#include "vexoip/frameworkbasedeeprom.h"
#include "vexoip/settings.h"
#include "vexoip/settings2.h"
#include "vexoip/strings.h"

namespace fake {

const uint32_t kCodeSendData = 0x1B2460;
const uint32_t kCodeSendMacro = 0x1B24A8;
const uint32_t kCodeSendMacroSync = 0x1B24DC;
const uint32_t kCodeRawDataMode = 0x1B24AC;
const uint32_t kCodeMousePort = 0x1B2524;

struct Script {
    const uint8_t* at = nullptr;
    size_t left = 0;
    unsigned requests = 0;  // requests that reached the controller
    std::map<uint32_t, bool> rawMode;
    std::map<uint32_t, bool> pointerOff;
};

inline Script& TheScript()
{
    static Script script;
    return script;
}

// The next answer: its bytes in [bytes, bytes + count) and whether the
// request is refused.
inline bool NextAnswer(const uint8_t*& bytes, size_t& count)
{
    Script& s = TheScript();
    ++s.requests;
    bytes = nullptr;
    count = 0;
    if (s.left == 0)
        return true;
    const uint8_t head = *s.at++;
    --s.left;
    count = head & 0x7F;
    if (count == 0x7F) {
        count = s.left >= 2 ? (size_t)(s.at[0] | s.at[1] << 8) : 0;
        const size_t skipped = s.left >= 2 ? 2 : s.left;
        s.at += skipped;
        s.left -= skipped;
    }
    if (count > s.left)
        count = s.left;
    bytes = s.at;
    s.at += count;
    s.left -= count;
    return (head & 0x80) == 0;
}

inline void Deliver(uint32_t device, const uint8_t* bytes, size_t count)
{
    if (!TheScript().rawMode[device])
        return;
    for (size_t i = 0; i < count; ++i) {
        _PointerData record;
        memset(&record, 0, sizeof record);
        record.type = PointerDataRawByte;
        record.device = (uint8_t)device;
        record._pd.rawByte = bytes[i];
        DoReadPointerData(record);
    }
}

// The daemon's part of an apply, for a device's own settings: each change
// into the settings file.
inline void StoreDeviceSettings(const _IoctlRequest& request)
{
    for (uint32_t at = 0; at + kHxVEXORegWireSize <= request.inLength; at += kHxVEXORegWireSize) {
        _HxVEXOReg record;
        memcpy(&record, request.data + at, sizeof record);
        if (record.unit == 0 || record.entryIndex != 0 || record.subKey[0] != 0)
            continue;
        record.name[sizeof record.name - 1] = 0;
        record.value[sizeof record.value - 1] = 0;
        const std::string key = "vexo\\parameters\\" + std::to_string(record.unit) + "\\" + record.name;
        if (record.valueType == HxValueDWORD)
            Settings::SetSettingDWORD(key, record.dwValue);
        else
            Settings::SetSettingSZ(key, record.value);
    }
    // The daemon is the one writer of the file.
    gAllowFlushHack = true;
    Settings::Flush();
    gAllowFlushHack = false;
}

inline bool Daemon(_IoctlRequest& request, unsigned int& returnLength)
{
    Script& s = TheScript();
    returnLength = 0;
    const uint8_t* bytes = nullptr;
    size_t count = 0;
    switch (request.code) {
    case kCodeRawDataMode:
        s.rawMode[request.device] = request.data[0] != 0;
        return true;
    case kCodeMousePort:
        s.pointerOff[request.device] = request.data[0] == 0;
        return true;
    case kCodeSendData:
    case kCodeSendMacro: {
        const bool taken = NextAnswer(bytes, count);
        Deliver(request.device, bytes, count);
        return taken;
    }
    case kCodeSendMacroSync: {
        const bool taken = NextAnswer(bytes, count);
        if (request.outLength == 0) {
            Deliver(request.device, bytes, count);
            return taken;
        }
        const size_t copied = count < request.outLength ? count : request.outLength;
        if (copied > 0 && request.outBuffer != nullptr)
            memcpy(request.outBuffer, bytes, copied);
        returnLength = (unsigned int)copied;
        return taken;
    }
    case HxCodeSettingsChanges:
        StoreDeviceSettings(request);
        return true;
    default:
        // Reply data are zeros: among them the reload state "done".
        if (request.outBuffer != nullptr && request.outLength > 0) {
            memset(request.outBuffer, 0, request.outLength);
            returnLength = request.outLength;
        }
        return true;
    }
}

inline std::string& Folder()
{
    static std::string folder;
    return folder;
}

inline void RemoveFolder()
{
    const std::string command = "rm -rf '" + Folder() + "'";
    if (system(command.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", Folder().c_str());
}

inline void NoPause() {}

// A settings file with these device sections (each a map of name to value,
// DWORDs written as "0x%08X"), the library initialised on it, the link
// counted as up with this file's daemon behind it, and no waits.
inline void Start(const SettingsMap& devices)
{
    // Memory-backed when possible: a disk-backed /tmp costs milliseconds a run.
    char pattern[] = "/dev/shm/vexo-fuzz-eeprom-XXXXXX";
    char fallback[] = "/tmp/vexo-fuzz-eeprom-XXXXXX";
    char* folder = mkdtemp(pattern);
    if (!folder)
        folder = mkdtemp(fallback);
    if (!folder)
        abort();
    Folder() = folder;
    atexit(&RemoveFolder);
    ResetSettingsStoreForTest();
    SetSettingsFoldersForTest(Folder() + "/", Folder() + "/");
    SetSettingsPauseForTest(&NoPause);
    SettingsMap map = devices;
    map["vexo\\parameters\\device count"] = "0x00000005";
    // A settings file is refused below 2 KiB.
    map["zz filler\\pad"] = std::string(2100, 'x');
    const std::string image = FormatSettingsFile(map);
    FILE* file = fopen((Folder() + "/hxvexo.ini").c_str(), "wb");
    if (!file || fwrite(image.data(), 1, image.size(), file) != image.size() || fclose(file))
        abort();
    if (HxApiInit(Folder().c_str()) != 1)
        abort();
    SetIoControlHookForTest(&Daemon);
    theDriverConnected = true;
    EepromTiming none;
    memset(&none, 0, sizeof none);
    gEepromTiming = none;
    gDriverReloadPollPauseUs = 0;
}

// A device section entry.
inline void Device(SettingsMap& map, int device, const char* protocol, int portType)
{
    const std::string path = "vexo\\parameters\\" + std::to_string(device) + "\\";
    char dword[16];
    snprintf(dword, sizeof dword, "0x%8.8X", (unsigned)portType);
    map[path + "Controller Type"] = "Fuzzed";
    map[path + "EEPROM Protocol"] = protocol;
    map[path + "PortType"] = dword;
}

// The script for one run.
inline void Begin(const uint8_t* data, size_t size)
{
    Script& s = TheScript();
    s.at = data;
    s.left = size;
    s.requests = 0;
}

// What every operation must leave behind, on every path: raw-data mode off,
// the pointer output on, no data callback left, not listening.
inline void CheckCleanedUp()
{
    Script& s = TheScript();
    for (const auto& device : s.rawMode)
        if (device.second)
            abort();
    for (const auto& device : s.pointerOff)
        if (device.second)
            abort();
    if (ReadDataCallbackCount() != 0 || gListening)
        abort();
}

inline std::string LastError()
{
    char text[512] = {};
    HxApiGetLastError(text, sizeof text - 1);
    return text;
}

// Ends a run: parked texts freed, as a caller's idle loop would.
inline void End() { String::OnIdle(); }

}  // namespace fake

#endif  // FUZZ_FAKE_EXCHANGE_H
