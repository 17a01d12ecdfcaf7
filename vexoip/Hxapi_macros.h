// Library-internal part of the macro family: the widened form in which macro
// texts travel, and one Ziruvodo serial-number command with its answer.
// Declared here for the library's own callers and for the tests.
#ifndef VEXOIP_HXAPI_MACROS_H
#define VEXOIP_HXAPI_MACROS_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

// The longest macro text one request carries: its widened form, 4 bytes a
// character and a 4-byte terminator, must fit the 65535 data bytes.
const size_t kMacroTextLimit = 16382;

// Widens a text for the daemon: each byte sign-extended to a 32-bit
// little-endian unit, then one 0 unit. False (wide left empty) for a null
// text or one longer than kMacroTextLimit.
bool WidenMacroText(const char* text, std::vector<wchar_t>& wide);

// HxApiSendMacroSynchronous that also tells how many reply bytes the
// transfer brought back: `replied` (may be null) gets the count copied into
// `reply`, 0 when the request was refused or its reply carried no data. A
// caller that must tell an empty answer from a zero byte needs this.
int SendMacroSynchronousCounted(uint8_t device, const char* text, void* reply, uint32_t replyLength,
                                uint32_t* replied);

// A Ziruvodo command block, and the controller's reply in the same shape:
// byte 0 the command (reply: status) letter, byte 1 the sub-command letter,
// bytes 2 to 7 data (the serial number).
struct ZiruvodoData {
    uint8_t command;
    uint8_t subCommand;
    uint8_t data[6];
};
static_assert(sizeof(ZiruvodoData) == 8, "a Ziruvodo block is 8 bytes");

// Polls of one pass before a command counts as unanswered, and the pause
// after each unanswered poll.
const int kZiruvodoPollsPerPass = 11;
const unsigned long kZiruvodoPollPauseUs = 20000;

// Sends one command and polls for its answer into the block. With
// waitSecond the controller's second answer is polled for as well, into a
// block of its own, so the caller's block keeps the first answer; the
// result is then whether that second answer is an acceptance ('A').
// Takes no lock: every request takes the API lock alone, and other calls
// may run between the polls.
bool ZiruvodoUSBCmd(uint8_t device, ZiruvodoData& block, bool waitSecond);

#endif // VEXOIP_HXAPI_MACROS_H
