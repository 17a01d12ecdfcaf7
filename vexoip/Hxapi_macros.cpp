// The macro family: texts in the daemon's macro language sent widened, the
// macro status and the error counters of a device, and the Ziruvodo
// serial-number commands, which are USB vendor requests written as macros.
#include "Hxapi_macros.h"

#include "Hxapi.h"
#include "Hxapi_command.h"
#include "Hxapi_internal.h"
#include "IOCtl.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

// The daemon reads 32-bit little-endian units; the text is widened by
// _T2W into wchar_t, which has exactly that layout here.
static_assert(sizeof(wchar_t) == 4, "a widened unit is 32 bits");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "units travel in host order");

namespace {

// clang-format off
//                                     trace name                 code      link   device reply   len  link down
constexpr DriverCommand kSendMacro        {"HxApiSendMacro",         0x1B24A8, kLink, kAny, kStatus, 0, kKeep};
constexpr DriverCommand kSendMacroSync    {nullptr,                  0x1B24DC, kLink, kAny, kInto,   0, kKeep};
constexpr DriverCommand kSetCurrentDate   {nullptr,                  0x1B2520, kLink, kAny, kStatus, 0, kKeep};
constexpr DriverCommand kGetMacroStatus   {nullptr,                  0x1B2424, kLink, kAny, kInto,   4, kZero};
constexpr DriverCommand kGetSyncErrors    {"HxApiGetSyncErrors",     0x1B2410, kLink, kAny, kInto,   4, kZero};
constexpr DriverCommand kGetOverflowErrors{"HxApiGetOverflowErrors", 0x1B240C, kLink, kAny, kInto,   4, kZero};
constexpr DriverCommand kGetCommsErrors   {"HxApiGetCommsErrors",    0x1B2408, kLink, kAny, kInto,   4, kZero};
// clang-format on

// The macro status the daemon would report for a device it has not set up.
const uint32_t kStatusNotInitialised = 7;

// The three macro senders: lock, trace, link check, then the widened text
// in one request. A text too long for one request, or a reply length with
// nowhere to put the reply, is refused unsent. `replied` (optional) gets the
// reply bytes copied, 0 on every refusal.
int SendMacroText(const DriverCommand& command, uint8_t device, const char* text, void* reply,
                  uint32_t* replied = nullptr)
{
    if (replied != nullptr)
        *replied = 0;
    CommandScope scope(command);
    if (scope.Refused())
        return 0;
    if (scope.LinkDown())
        return 0;
    if (command.replyLength > 0 && reply == nullptr)
        return 0;
    std::vector<wchar_t> wide;
    if (!WidenMacroText(text, wide))
        return 0;
    return SendDriverCommand(command, device, wide.data(), wide.size() * sizeof(wchar_t), reply, replied);
}

bool DeviceEnabled(uint8_t device) { return ReadDWORD(DevicePath(device), "Enabled") != 0; }

// A disabled device has no errors to count; a failed request counts none.
int GetErrorCount(const DriverCommand& command, uint8_t device, uint32_t* count)
{
    CommandScope scope(command);
    if (scope.Refused() || count == nullptr)
        return 0;
    if (scope.LinkDown()) {
        *count = 0;
        return 0;
    }
    if (!DeviceEnabled(device)) {
        *count = 0;
        return 1;
    }
    const int done = SendDriverCommand(command, device, nullptr, 0, count);
    if (done != 1)
        *count = 0;
    return done;
}

}  // namespace

bool WidenMacroText(const char* text, std::vector<wchar_t>& wide)
{
    wide.clear();
    if (text == nullptr)
        return false;
    const size_t length = strnlen(text, kMacroTextLimit + 1);
    if (length > kMacroTextLimit)
        return false;
    wide.resize(length + 1);
    _T2W(wide.data(), text);
    return true;
}

int HxApiSendMacro(uint8_t device, const char* text)
{
    return SendMacroText(kSendMacro, device, text, nullptr);
}

// The daemon's reply data (for a USB transfer, what the device returned)
// land in the caller's buffer, at most replyLength bytes, whatever the status.
int HxApiSendMacroSynchronous(uint8_t device, const char* text, void* reply, uint32_t replyLength)
{
    return SendMacroSynchronousCounted(device, text, reply, replyLength, nullptr);
}

int SendMacroSynchronousCounted(uint8_t device, const char* text, void* reply, uint32_t replyLength,
                                uint32_t* replied)
{
    DriverCommand command = kSendMacroSync;
    command.replyLength = replyLength;
    return SendMacroText(command, device, text, reply, replied);
}

int HxApiSetCurrentDate(const char* date) { return SendMacroText(kSetCurrentDate, 0, date, nullptr); }

// A disabled device has no status (0, status kept); one not yet initialised
// reports 7 without asking the daemon.
int HxApiGetMacroStatus(uint8_t device, uint32_t* status)
{
    CommandScope scope(kGetMacroStatus);
    if (scope.Refused() || status == nullptr)
        return 0;
    if (scope.LinkDown()) {
        *status = 0;
        return 0;
    }
    if (!DeviceEnabled(device))
        return 0;
    if (ReadDWORD(DevicePath(device), "Initialise") == 0) {
        *status = kStatusNotInitialised;
        return 1;
    }
    return SendDriverCommand(kGetMacroStatus, device, nullptr, 0, status);
}

int HxApiGetSyncErrors(uint8_t device, uint32_t* count) { return GetErrorCount(kGetSyncErrors, device, count); }
int HxApiGetOverflowErrors(uint8_t device, uint32_t* count) { return GetErrorCount(kGetOverflowErrors, device, count); }
int HxApiGetCommsErrors(uint8_t device, uint32_t* count) { return GetErrorCount(kGetCommsErrors, device, count); }

// ---- Ziruvodo serial numbers ----

namespace {

const char kZiruvodoCommandFormat[] =
    "[USB type=VENDOR_DEVICE flags=0 bits=0 req=05 val=0000 idx=0 len=8]"
    "%2.2X %2.2X %2.2X %2.2X %2.2X %2.2X %2.2X %2.2X [END]";
const char kZiruvodoPoll[] = "[USB type=VENDOR_DEVICE flags=1 bits=0 req=06 val=0000 idx=0 len=8][END]";
// What a poll asks the daemon for: two bytes more than a block holds.
const uint32_t kZiruvodoPollReplyLength = 10;

const uint8_t kAccepted = 'A';
const uint8_t kSerialAnswer = 'U';
const size_t kSerialLength = sizeof(ZiruvodoData::data);
const unsigned long kZiruvodoWritePauseUs = 200000;

// One poll. The reply goes into a buffer as long as the poll asks for,
// filled from the target first, and only a block's worth is kept: a poll
// that brings no data leaves the target as it was.
void PollOnce(uint8_t device, ZiruvodoData& target)
{
    unsigned char reply[kZiruvodoPollReplyLength] = {};
    memcpy(reply, &target, sizeof target);
    HxApiSendMacroSynchronous(device, kZiruvodoPoll, reply, sizeof reply);
    memcpy(&target, reply, sizeof target);
}

// Polls until the target's first byte is not 0: true when that happened
// within one pass.
bool PollPass(uint8_t device, ZiruvodoData& target)
{
    for (int poll = 0; poll < kZiruvodoPollsPerPass; ++poll) {
        PollOnce(device, target);
        if (target.command != 0)
            return true;
        OurSleep(kZiruvodoPollPauseUs);
    }
    return false;
}

ZiruvodoData Block(uint8_t command, uint8_t subCommand)
{
    ZiruvodoData block{};
    block.command = command;
    block.subCommand = subCommand;
    return block;
}

}  // namespace

bool ZiruvodoUSBCmd(uint8_t device, ZiruvodoData& block, bool waitSecond)
{
    if (ApiCallRefused())
        return false;
    char text[1024];
    const uint8_t* b = &block.command;
    snprintf(text, sizeof text, kZiruvodoCommandFormat, b[0], b[1], b[2], b[3], b[4], b[5], b[6],
             b[7]);
    HxApiSendMacroSynchronous(device, text, nullptr, 0);
    if (!PollPass(device, block))
        return false;
    if (!waitSecond)
        return block.command == kAccepted;
    ZiruvodoData second{};
    if (!PollPass(device, second))
        return false;
    return second.command == kAccepted;
}

// The controller answers a read with the serial number, then accepts it.
// At most the six serial bytes are copied, answered or not.
int HxApiReadZiruvodoUSBSerialNumber(uint8_t device, char* serial, uint32_t length)
{
    if (ApiCallRefused() || serial == nullptr)
        return 0;
    if (!HxApiValidateDevice(device) || !CIOCtl::IsDriverOpen())
        return 0;
    ZiruvodoData block = Block('u', 'N');
    ZiruvodoUSBCmd(device, block, true);
    memcpy(serial, block.data, std::min<size_t>(length, kSerialLength));
    return block.command == kSerialAnswer ? 1 : 0;
}

// Start, data, end: each must be accepted, and the controller gets time to
// take each of the first two. The serial is read back afterwards; what it
// reads is not checked.
int HxApiWriteZiruvodoUSBSerialNumber(uint8_t device, const void* serial, uint32_t length)
{
    if (ApiCallRefused() || serial == nullptr)
        return 0;
    if (!HxApiValidateDevice(device) || !CIOCtl::IsDriverOpen() || length > kSerialLength)
        return 0;
    ZiruvodoData start = Block('U', 'W');
    if (!ZiruvodoUSBCmd(device, start, false))
        return 0;
    OurSleep(kZiruvodoWritePauseUs);
    ZiruvodoData data = Block('U', 'N');
    memcpy(data.data, serial, length);
    if (!ZiruvodoUSBCmd(device, data, false))
        return 0;
    OurSleep(kZiruvodoWritePauseUs);
    ZiruvodoData end = Block('U', 'R');
    if (!ZiruvodoUSBCmd(device, end, false))
        return 0;
    ZiruvodoData readBack = Block('u', 'N');
    if (ZiruvodoUSBCmd(device, readBack, true))
        OurSleep(kZiruvodoWritePauseUs);
    return 1;
}
