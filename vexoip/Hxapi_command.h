// The shape most requests to the driver daemon share, for every family of
// entry points: take the API-entry guard, print the entry trace, give up
// when the link is down, send one request built in a zeroed record and hand
// back the daemon's status or one value from its reply. A family describes
// each such request as one DriverCommand row and runs it with RunCommand.
#ifndef VEXOIP_HXAPI_COMMAND_H
#define VEXOIP_HXAPI_COMMAND_H

#include "Hxapi_internal.h"

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>

struct _HxVEXOReg;

// What a command hands back.
enum class CommandReply {
    Status,       // the daemon's status: 1 done, else 0
    IntoCaller,   // status; replyLength reply bytes copied into the caller's buffer
    Value,        // the 32-bit reply value (0 when none came), whatever the status
    ValueIfDone,  // the reply value when the status was 1, else 0
};

// What a getter does to the caller's variable when the link is down.
enum class LinkDownVariable { Untouched, Zeroed };

struct DriverCommand {
    const char* traceName;  // entry trace "<name> called\n"; null: none
    uint32_t code;
    bool linkCheck;         // false: only the engine's own check applies
    bool validateDevice;    // HxApiValidateDevice after the link check
    CommandReply reply;
    uint32_t replyLength;   // bytes wanted by IntoCaller
    LinkDownVariable linkDown;
};

// Short names for the rows of the command tables.
constexpr bool kLink = true, kNoLink = false;
constexpr bool kValidate = true, kAny = false;
constexpr auto kStatus = CommandReply::Status;
constexpr auto kInto = CommandReply::IntoCaller;
constexpr auto kValue = CommandReply::Value;
constexpr auto kValueIfDone = CommandReply::ValueIfDone;
constexpr auto kKeep = LinkDownVariable::Untouched;
constexpr auto kZero = LinkDownVariable::Zeroed;

// The API-entry guard for a command's whole body, with its entry trace.
class CommandScope {
public:
    explicit CommandScope(const DriverCommand& command);

    // True inside a data callback or on the reactor thread: the command gives
    // up at once, holding nothing.
    bool Refused() const { return entry_.Refused(); }
    // True when the command must give up without building a request.
    bool LinkDown() const;

private:
    ApiEntry entry_;  // taken before the trace line, as every member does
    const DriverCommand& command_;
};

// Sends one request built from a zeroed record and forms the command's
// result. Data longer than the record can carry is refused unsent. Call it
// inside a CommandScope (or another ApiEntry). `replied`, when given, gets
// the number of reply bytes copied into `reply` (0 when none came or the
// request was refused); `outcome`, when given, how the request ended.
int SendDriverCommand(const DriverCommand& command, uint32_t device, const void* data,
                      size_t length, void* reply = nullptr, uint32_t* replied = nullptr,
                      RequestOutcome* outcome = nullptr);

// The common shape: guard, trace, link check, device check, one request.
int RunCommand(const DriverCommand& command, uint32_t device, const void* data, size_t length,
               void* reply = nullptr);

// Request data made of 32-bit little-endian words; no command sends more
// than six.
class Words {
public:
    Words(std::initializer_list<uint32_t> words)
    {
        for (uint32_t word : words) {
            if (length_ == sizeof bytes_)
                break;
            for (int shift = 0; shift < 32; shift += 8)
                bytes_[length_++] = (unsigned char)(word >> shift);
        }
    }
    const unsigned char* data() const { return bytes_; }
    uint32_t length() const { return length_; }

private:
    unsigned char bytes_[6 * 4] = {};
    uint32_t length_ = 0;
};

inline int RunWords(const DriverCommand& command, uint32_t device, const Words& words,
                    void* reply = nullptr)
{
    return RunCommand(command, device, words.data(), words.length(), reply);
}

inline int RunBare(const DriverCommand& command, uint32_t device = 0, void* reply = nullptr)
{
    return RunCommand(command, device, nullptr, 0, reply);
}

// A settings-change record carrying a command's data instead of a setting.
bool SendRecord(const DriverCommand& command, const _HxVEXOReg& record);

#endif // VEXOIP_HXAPI_COMMAND_H
