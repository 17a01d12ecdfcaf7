// Controller EEPROM: what every protocol shares. A controller is reached only
// through the daemon: bytes go out as raw data (HxApiSendData) or as USB
// macro texts (HxApiSendMacro, HxApiSendMacroSynchronous), and its answer
// comes back one byte per raw-byte record while the device is in raw-data
// mode with block size 1. This header holds the capture of those bytes, the
// waits for them, the one exchange lock, the timing record, the failure
// texts and the CRC; the protocols sit on top (frameworkbasedeeprom_*.cpp).
//
// How a protocol operation is written:
//
//     bool ReadFooEEPROM(unsigned char device, uint32_t start, uint32_t length, void* buffer)
//     {
//         EepromExchange exchange;        // refused inside a data callback
//         if (exchange.Refused())
//             return false;
//         ...
//         if (!Listen(device, true)) ...  // pair every Listen with EndListen
//         HxApiSendData(device, bytes, count, 0);
//         bool ok = WaitForExpected(kAck, 1, gEepromTiming.fooAckWaitMs);
//         EndListen(device);
//         ...
//     }
//
// Failure texts go into gLastError only through SetLastErrorText, inside an
// exchange. None of these functions takes the API lock or traces: each
// library call they make takes the lock by itself, so the reactor thread
// keeps delivering records while the caller waits.
#ifndef VEXOIP_FRAMEWORKBASEDEEPROM_H
#define VEXOIP_FRAMEWORKBASEDEEPROM_H

#include "Common.h"
#include "Hxapi.h"
#include "Hxapi_internal.h"
#include "Hxapi_macros.h"
#include "frameworkbasedeeprom_answers.h"
#include "linux_clock.h"

#include <ace/Condition_Recursive_Thread_Mutex.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Thread_Mutex.h>

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <thread>
#include <vector>

// ---- The exchange lock -----------------------------------------------------

// One controller exchange at a time in the process: the capture state below
// is process-wide, and two exchanges at once would read each other's bytes.
// Recursive, and outermost of all the library's locks (Hxapi_internal.h):
// taken before any library call, never on the reactor thread, never while
// the API lock is held.
extern ACE_Recursive_Thread_Mutex theEepromExchangeMutex;

// True where an exchange cannot run: on the reactor thread and inside a data
// callback the bytes it would wait for are delivered by this very thread.
// Takes no lock.
bool EepromCallRefused();

// The guard of every protocol operation and public EEPROM entry point, and
// of the transport calls below:
//
//     EepromExchange exchange;
//     if (exchange.Refused())
//         return false;
//
// Where EepromCallRefused holds it takes nothing (nothing sent, gLastError
// untouched); otherwise it holds theEepromExchangeMutex until the scope ends.
class EepromExchange {
public:
    EepromExchange();
    ~EepromExchange();
    bool Refused() const { return refused_; }
    EepromExchange(const EepromExchange&) = delete;
    EepromExchange& operator=(const EepromExchange&) = delete;

private:
    bool refused_;
};

// ---- Timing ----------------------------------------------------------------

// Every wait and pause of the EEPROM protocols, in milliseconds. The defaults
// are the production values; tests may shorten the pauses, and the waits to
// no less than 200 ms (the shortest production wait: below it a loaded
// machine makes a wait fail at random). Written only while no exchange runs.
// A protocol adds its own fields here.
//
// An answer still owed after a step's wait (a later send's answered first,
// or none came) is waited for until the forget time, four times the wait
// after each send, has passed since the step's last send
// (kOwedAnswerForgetWaits): 2 s for a Zytronic serial or AR1xxx step, 20 s
// for a Zytronic USB read, 8 s for a ZXY100 serial command, 0.8 s for a
// TRS read word and 8 s for a TRS write word, 40 s for a DataModul word.
// Where answers are framed, the quiet gap is the longest silence inside
// one answer: an answer under way when its wait ends is waited for while
// it keeps coming, and taken as cut short once silent for that long.
struct EepromTiming {
    // Zytronic serial: silence allowed within each step's answer, and for the
    // acknowledgement of the closing byte after a failed step.
    unsigned zytronicSerialWaitMs = 500;
    // Zytronic USB read: pause after entering the read mode, the wait for
    // the whole answer in each of its two attempts, and its quiet gap.
    unsigned zytronicUsbEnterPauseMs = 500;
    unsigned zytronicUsbReadWaitMs = 5000;
    unsigned zytronicUsbQuietGapMs = 1000;
    // ZXY100 serial: the wait for the reply packets after each send, the
    // quiet gap inside a reply (one and a half waits: a controller may pause
    // longer than a wait between two packets of one reply), and the pause
    // after a command that failed, before the error counters are reset.
    unsigned zxy100ReplyWaitMs = 2000;
    unsigned zxy100QuietGapMs = 3000;
    unsigned zxy100FailurePauseMs = 500;
    // ZXY100 HID: pause between a save report and the fetch of its answer.
    unsigned zxy100SavePauseMs = 50;
    // TSHARC: pause after each report transfer.
    unsigned tsharcPauseMs = 10;
    // AR1xxx: silence allowed within each step's answer, and the pause after
    // the open step and after the write or read step.
    unsigned ar1xxxWaitMs = 500;
    unsigned ar1xxxPauseMs = 50;
    // TRS and DataModul (apinotsetup.cpp): the wait for one word's answer
    // after each send, written and read.
    unsigned trsWriteWaitMs = 2000;
    unsigned trsReadWaitMs = 200;
    unsigned dataModulWriteWaitMs = 10000;
    unsigned dataModulReadWaitMs = 10000;
};

extern EepromTiming gEepromTiming;

// A protocol's pause of `milliseconds` (a field of gEepromTiming).
inline void EepromPause(unsigned milliseconds) { OurSleep((unsigned long)milliseconds * 1000UL); }

// The production values (what gEepromTiming starts as).
EepromTiming EepromTimingDefaults();

// ---- Failure texts -----------------------------------------------------------

extern const char kTextMousePortRefused[];     // "HxApiMousePortInterfaceEnableEx returned false"
extern const char kTextTimedOut[];             // "Timed out waiting for response"
extern const char kTextIncorrectResponse[];    // "Incorrect response"
extern const char kTextSendMacroSyncFailed[];  // "HxApiSendMacroSynchronous returned false"
extern const char kTextSendCommandSerial[];    // "SendCommand returns false (probably failed to get expected response)"
extern const char kTextSendMacroFailed[];      // "HxApiSendMacro returned false"
extern const char kTextLengthOutOfRange[];     // "Length out of range"
extern const char kTextZxyStartAddress[];      // "ZXY does not support start address != 0"

// ---- Capture state -----------------------------------------------------------
//
// Process-wide, built before main in this order and destroyed in reverse.
// gResponse, receiveBuff and receiveIndex are appended on the reactor thread
// and read on the caller's: both sides reach them only under theCaptureMutex,
// through the functions below. That lock is small and innermost: taken inside
// theReadDataMutex (the callbacks run under it) and never held across a
// library call.

extern ACE_Thread_Mutex theCaptureMutex;
// Signalled by the capture callbacks, waited on and cleared by the waits.
// Manual reset; waits take an absolute time on the monotonic clock.
extern MonotonicEvent ackevent;
// The bytes captured since the last Listen.
extern HxCArray<unsigned char, unsigned char> gResponse;
// The ZXY100 serial exchange's hand-over (built on a monotonic condition).
extern ACE_Recursive_Thread_Mutex zxy100Mutex;
extern ACE_Condition<ACE_Recursive_Thread_Mutex> zxy100Condition;
// True between a Listen and the next EndListen; the capture flag of the last
// Listen. Touched only inside an exchange.
extern bool gListening;
extern bool gListeningToStream;
// The capture of the Zytronic USB read.
const size_t kReceiveBuffSize = 4096;
extern unsigned char receiveBuff[kReceiveBuffSize];
extern uint32_t receiveIndex;

// The absolute time, on the monotonic clock, at which a wait of
// `milliseconds` from now ends (MonotonicDeadline). Every wait of the EEPROM
// code (ackevent, zxy100Condition) computes its deadline here, just before
// it waits: ACE's event and condition waits take an absolute time, and a
// relative one passed as is ends the wait at once.
MonotonicTime EepromWaitDeadline(unsigned int milliseconds);

// Copies of the captured bytes, taken under theCaptureMutex.
size_t CapturedLength();
std::vector<unsigned char> CapturedResponse();
// Copies `count` captured bytes from `offset` on; false (nothing copied) when
// fewer were captured.
bool CopyCaptured(size_t offset, size_t count, void* to);

// The Zytronic USB capture: how far it got, and a copy of receiveBuff from
// `offset` (bounded by the buffer, not by receiveIndex).
uint32_t ReceivedCount();
void CopyReceived(size_t offset, size_t count, void* to);

// The Zytronic USB read's replies, counted from its first request
// (frameworkbasedeeprom_answers.h), each `replyLength` bytes: a fresh
// capture; a request just going out; the wait for a reply after it; the
// reply under way given up as cut short (the capture begins again); the
// wait for the replies still owed, true when the capture's reply stands.
void BeginZytronicUsbCapture(uint32_t replyLength);
void ZytronicUsbRequestSent();
void ZytronicUsbRequestWithdrawn();
AnswerWait AwaitZytronicUsbReply(const AnswerWaits& waits);
void CutShortZytronicUsbReply();
bool AwaitZytronicUsbOwedReplies(const AnswerWaits& waits);

// ---- Transport ---------------------------------------------------------------

// CRC-16/XMODEM (polynomial 0x1021, start 0, no reflection, no final XOR).
unsigned short GetCRC16(const unsigned char* data, unsigned short length);

// Switches the device's pointer output off and, with `capture`, raw-data mode
// on with block size 1 and the standard capture callback in. False with its
// text when the pointer output cannot be switched off (nothing else done).
bool Listen(unsigned char device, bool capture);
// Undoes Listen; also safe when not listening.
void EndListen(unsigned char device);

// The clean-up switches of every exchange: pointer output back on, raw-data
// mode off. One the link refuses (the link down, a request held back for an
// owed reply, one given up unanswered) or made for a device that does not
// validate is kept, and sent once the link is back (the device: once its
// settings change), in clean-up order; so is one behind a kept switch of
// the same device. The pointer output's switch takes the device out of
// gDisabledDevices either way. Every exchange that makes these switches
// calls ExchangeBegins before it sends anything, saying which of them its
// own clean-up will make: the kept ones of those are dropped. A caller's own
// switch of a kind drops the kept ones of that kind (SupersedeKeptSwitches,
// Hxapi_internal.h). The kept switches are sent by a thread that lives with
// the open link (frameworkbasedeeprom.cpp); they outlive a close, and the
// next open sends them.
void ExchangeBegins(unsigned char device, bool pointerOutput, bool rawDataMode);
void PointerOutputBackOn(unsigned char device);
void RawDataModeOff(unsigned char device);
// Test seams: the switches kept now; whether the sender is in a round (it
// holds the locks there), whether its thread exists; how many switches it
// has tried; the function that starts its thread (null: std::thread);
// forgetting the kept switches between tests (not during a round).
size_t KeptSwitchCountForTest();
bool KeptSwitchSenderBusyForTest();
bool KeptSwitchSenderAliveForTest();
unsigned KeptSwitchTriesForTest();
void SetSenderThreadStarterForTest(std::thread (*start)(void (*run)()));
void ForgetKeptSwitchesForTest();

// Waits until at least `count` bytes are captured. Each wait for the next
// byte is a fresh period of `milliseconds`: the limit is the silence between
// bytes. False with "Timed out waiting for response".
bool WaitForNBytes(unsigned int count, unsigned int milliseconds);
// As WaitForNBytes for `length` bytes, then they must be exactly `expected`
// and no more came: false with "Incorrect response" otherwise.
bool WaitForExpected(const unsigned char* expected, unsigned int length, unsigned int milliseconds);
// Waits as WaitForNBytes and leaves no text: for a step whose outcome does
// not decide the operation.
bool AwaitCapturedQuietly(unsigned int count, unsigned int milliseconds);
// One wait of up to `milliseconds` for ackevent, which stays as it is; true
// when it was (or became) signalled. No text.
bool WaitForAckEvent(unsigned int milliseconds);
// Whether a request carrying a command to the controller may have reached
// it: it succeeded, or it failed with the link still up (the daemon may
// have passed the command on). One that failed with the link down went
// nowhere, and no answer to it is owed.
bool MayHaveReachedController(int result);
// After a step's wait for its `count` bytes ended short of them: the rest
// of its answer is owed. Waits, the capture going on, until they have come
// or the forget time of the step's wait `waitMs` has passed since its send
// at `sentUs` (MonotonicNowUs). No text.
void AwaitOwedCapture(size_t count, long long sentUs, unsigned waitMs);

// A USB report transfer by the device's "PortType": 3 sends the macro with
// HxApiSendMacroSynchronous (reply bytes into `reply`); 1 fails with its
// text, nothing sent; any other value succeeds without sending. `replied`
// (optional) gets the number of reply bytes the transfer brought, 0 when
// nothing was sent.
bool SendCommand(unsigned char device, const char* macro, void* reply, unsigned int replyLength,
                 uint32_t* replied = nullptr);

// Capture callbacks (reactor thread). Standard: every byte into gResponse.
// Zytronic: bytes into receiveBuff; signals once `context` bytes are there.
void _RawDataBytesCallbackStandard(unsigned long context, _PointerData* record);
void _RawDataBytesCallbackZytronic(unsigned long context, _PointerData* record);

// ---- Zytronic protocols (frameworkbasedeeprom_zytronic.cpp) ------------------

// "zytronic-serial": each step one capture, answered by 06.
bool WriteZXYEEPROMSerial(unsigned char device, uint32_t start, uint32_t length, const void* data);
bool ReadZXYEEPROMSerial(unsigned char device, uint32_t start, uint32_t length, void* buffer);
// "zytronic-usb": vendor macros; a read of at most kZytronicUsbReadLimit
// bytes, a write of at most kZytronicUsbWriteLimit.
bool ReadZXYEEPROM(unsigned char device, uint32_t start, uint32_t length, void* buffer);
bool WriteZXYEEPROM(unsigned char device, uint32_t start, uint32_t length, const void* data);

// The longest transfers the wire and the buffers carry.
const uint32_t kZytronicSerialLimit = 0xFFFF;                    // a 16-bit count
const uint32_t kZytronicUsbReadLimit = kReceiveBuffSize - 4;     // 4 header bytes precede the data
const uint32_t kZytronicUsbChunk = 64;
const uint32_t kZytronicUsbWriteLimit = 256 * kZytronicUsbChunk; // the chunk number is one byte

// ---- ZXY100 protocol (frameworkbasedeeprom_zxy100.cpp) ------------------------
//
// "zxy100-serial" and "zxy100-usb": framed commands, the frame transport
// chosen by the device's "PortType" (1 serial, anything else HID reports),
// not by the protocol's name. Reads and writes start at address 0 only.

// The wire frame of n payload bytes, n + 7 bytes in all: 02, L = n + 5,
// type (0x66 commands, 0x6A the HID save report), command, payload, the
// CRC-16 of L..payload low byte first, 03. L is one byte: n <= 250.
const unsigned kZxy100FrameOverhead = 7;
const unsigned kZxy100MaxPayload = 250;
struct Zxy100Frame {
    unsigned char bytes[kZxy100MaxPayload + kZxy100FrameOverhead];
    unsigned int length;
};
const unsigned char kZxy100TypeCommand = 0x66;
const unsigned char kZxy100TypeSave = 0x6A;
// False (frame untouched) when the payload does not fit or is missing.
bool MakeZxy100Frame(unsigned char type, unsigned char command, const unsigned char* payload,
                     unsigned int payloadLength, Zxy100Frame* frame);

// The HID forms: 64-byte reports, zero to the end. A command report is 05
// and the frame (type 0x66), at most 56 payload bytes; a save report is the
// frame of type 0x6A from byte 0, at most 57. False when it does not fit.
const unsigned kZxy100Report = 64;
bool MakeZxy100CommandReport(unsigned char command, const unsigned char* payload,
                             unsigned int payloadLength, unsigned char* report);
bool MakeZxy100SaveReport(unsigned char command, const unsigned char* payload,
                          unsigned int payloadLength, unsigned char* report);

// The serial exchange's reply state, written by its capture callback on the
// reactor thread and reset by the sender: every read and update is made
// under zxy100Mutex. Bytes 0 to 4094 of the buffer are used.
const int kZxy100RcvbuffSize = 4096;
extern unsigned char zxy100Rcvbuff[kZxy100RcvbuffSize];
extern int zxy100ReceivingByte;          // bytes stored
extern int zxy100ReceivingByteInPacket;  // position of the next byte in its packet
extern int zxy100PacketSize;             // L + 2 of the current packet
extern int zxy100ExpectingPackets;       // packets still expected
extern int zxy100Result;                 // 0x15 or 6: the last complete packet's verdict

// The commands.
const unsigned char kZxy100Read = 0x44;
const unsigned char kZxy100WriteChunk = 0x43;
const unsigned char kZxy100Equalise = 0x3E;

// One command and its reply. Serial: up to six sends, each answered or
// timed out in gEepromTiming.zxy100ReplyWaitMs; HID: one command report and
// its reply reports. Failure texts go into errorText (the caller copies
// them into gLastError); a negative replyLength counts as 0.
bool SendZXY100(unsigned char device, unsigned char command, const unsigned char* payload,
                unsigned int payloadLength, unsigned char* reply, int replyLength,
                std::string& errorText);
// One 64-byte command report, then its reply reports (one per 32 bytes
// asked for by a read, else one), every transfer made whatever the others
// did. A reply report answers when it carries its whole packet (L + 2 bytes
// from byte 0), 02 at byte 0 and the command at byte 3 (or 06 there and the
// command at byte 4), and, for a read, its chunk's data. The first transfer
// or report that fails decides: false, with the failure's text in
// `errorText` when given: "HxApiSendMacroSynchronous returned false" (a
// refused transfer), "Timed out waiting for response from controller" (a
// fetch that brought nothing), "Received too many NAKS" (02 and 15 at byte
// 3), "" (anything else). `reply` is written only on true.
bool SendZXY100HID(unsigned char device, const unsigned char* report, unsigned char* reply,
                   int replyLength, std::string* errorText = nullptr);
// One save command: serial as an ordinary command; HID as a save report,
// 60 bytes of its answer into `reply` (which holds at least 60). On false
// gLastError holds the text.
bool SendZXY100ForSave(unsigned char device, unsigned char command, const unsigned char* payload,
                       unsigned int payloadLength, unsigned char* reply);
// One 64-byte save report, then one 64-byte reply report into `reply`,
// judged as SendZXY100HID judges a reply report (the command at byte 3 of
// the save report); false with the same texts.
bool SendZXY100RawForSave(unsigned char device, const unsigned char* report, unsigned char* reply,
                          std::string* errorText = nullptr);
// The serial exchange's capture callback (reactor thread; context unused).
void _PointerDataCallbackZXY100Serial(unsigned long context, _PointerData* record);

bool ReadZXY100EEPROM(unsigned char device, uint32_t start, uint32_t length, void* buffer);
bool WriteZXY100EEPROM(unsigned char device, uint32_t start, uint32_t length, const void* data);

// The longest transfers, each longer one refused with "Length out of range"
// before anything is sent:
//   reads: 3,271 bytes serial, 2,048 HID;
//   writes: 8,192 bytes, but 3,263 serial and 2,047 HID when the length is
//   not a multiple of 32.
// The read count travels in 16 bits, but a serial reply must also fit the
// receive buffer: its packets of 32 data and 8 framing bytes fill the 4,095
// bytes used at 3,271 data bytes, and a packet cut off there never
// completes. A HID read's reply area holds 64 reports of 32 data bytes. A
// write's chunk number is one byte; a write that does not fill its last
// chunk first reads the whole chunks to pad it with the EEPROM's own bytes,
// so it is held to what that read may be (the read starts at address 0 and
// cannot be split, and a fixed padding byte would change bytes outside the
// asked range).
const uint32_t kZxy100ReadLimit = 0xFFFF;
const uint32_t kZxy100SerialReadLimit = 3271;
const uint32_t kZxy100HidReadLimit = 64 * 32;
const uint32_t kZxy100Chunk = 32;
const uint32_t kZxy100WriteLimit = 256 * kZxy100Chunk;

// The bytes a serial read reply of `count` data bytes takes in the receive
// buffer: at least one packet, 8 framing bytes each.
constexpr uint32_t Zxy100SerialReplyBytes(uint32_t count)
{
    return count + 8 * (count == 0 ? 1 : (count + kZxy100Chunk - 1) / kZxy100Chunk);
}
static_assert(Zxy100SerialReplyBytes(kZxy100SerialReadLimit) <= kZxy100RcvbuffSize - 1 &&
                  Zxy100SerialReplyBytes(kZxy100SerialReadLimit + 1) > kZxy100RcvbuffSize - 1,
              "the serial read limit is the most data the receive buffer holds");

// ---- TSHARC and AR1xxx protocols (frameworkbasedeeprom_tsharc.cpp) -------------

// "tsharc-usb": one command byte per HID report through SendCommand, from
// address 0x70; a write reaches at most 0xFC, a read 0xFD. One command is
// tried at most kTsharcAttempts times.
const int kTsharcAttempts = 10;
bool WriteTSHARCEEPROM(unsigned char device, uint32_t start, uint32_t length, const void* data);
bool ReadTSHARCEEPROM(unsigned char device, uint32_t start, uint32_t length, void* buffer);

// "ar1xxx-serial": raw-byte commands in blocks of at most 8 bytes between
// 0x80 and 0x100, each block opened and closed; the close decides.
const uint32_t kAr1xxxBlock = 8;
bool WriteAR1XXXSerialEEPROM(unsigned char device, uint32_t start, uint32_t length, const void* data);
bool ReadAR1XXXSerialEEPROM(unsigned char device, uint32_t start, uint32_t length, void* buffer);

// ---- Dispatch (frameworkbasedeeprom_dispatch.cpp) ------------------------------
//
// A device's protocol is its "EEPROM Protocol" setting with the letters A to
// Z lower-cased; each transfer goes to that protocol's operation, which makes
// its own address checks. The public HxApiReadEEPROM and HxApiWriteEEPROM
// add verification by repetition (Hxapi.h).

// The lower-cased protocol name; "" when the setting is missing or does not
// fit its 1024-byte buffer.
std::string GetEEPROMProtocolForDevice(unsigned char device);
// One transfer by the device's protocol, no verification. No protocol of
// that name: false with "protocol \"<name>\" not recognised".
bool _HxApiReadEEPROM(unsigned char device, uint32_t start, uint32_t length, void* buffer);
bool _HxApiWriteEEPROM(unsigned char device, uint32_t start, uint32_t length, const void* data);
// Where the calibration record starts: 0x71 for "tsharc-usb", 0x80 for
// "ar1xxx-serial", else 0. The setting is compared as stored, so a name in
// capitals gives 0 although the dispatch takes it.
unsigned char StartAddressForProtocol(unsigned char device);
// True for exactly the seven protocol names (case-sensitive).
bool IsFrameworkBased(const std::string& protocol);

#endif // VEXOIP_FRAMEWORKBASEDEEPROM_H
