// ZXY100 controller EEPROM: framed, CRC-protected commands, sent byte by
// byte over a serial port with the reply packets captured as raw bytes, or
// as 64-byte HID reports whose answers are fetched report by report. The
// device's "PortType" picks the transport (1 serial, anything else HID).
#include "frameworkbasedeeprom.h"

#include "Hxapi.h"

#include <ace/Guard_T.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

// ==== Serial reply state ====================================================

unsigned char zxy100Rcvbuff[kZxy100RcvbuffSize];
int zxy100ReceivingByte = 0;
int zxy100ReceivingByteInPacket = 0;
int zxy100PacketSize = 0;
int zxy100ExpectingPackets = 0;
int zxy100Result = 0;

namespace {

const char kTextStartAddress[] = "ZXY100 does not support start address != 0";
const char kTextControllerTimedOut[] = "Timed out waiting for response from controller";
const char kTextTooManyNaks[] = "Received too many NAKS";
const char kTextBufferTooSmall[] = "Return buffer too small";

const unsigned char kStx = 0x02;
const unsigned char kEtx = 0x03;
const unsigned char kAck = 0x06;
const unsigned char kNak = 0x15;
const unsigned char kCommandReportNumber = 0x05;
// Two commands nothing here sends, whose time-outs end differently: 0x63's
// ends the exchange as a success, 0x40's last one fails without a text.
const unsigned char kCommandTimeoutIsSuccess = 0x63;
const unsigned char kCommandSilentFailure = 0x40;

// L counts type, command, payload, CRC and the end byte.
const unsigned kLengthOverhead = 5;
// A reply packet: 02 L type 06 command, data, crc crc 03 (L - 6 data bytes).
const int kPacketDataAt = 5;
const int kPacketNonData = 6;
const int kReadPacketData = 32;

// The sixth time-out and the sixth NAK end a serial command.
const int kSerialTries = 6;
// Any non-zero pause makes HxApiSendData send one byte per request.
const uint32_t kBytePauseUs = 10;
const int kLastStoredIndex = kZxy100RcvbuffSize - 2;

const unsigned kHidCommandPayloadLimit = kZxy100Report - 1 - kZxy100FrameOverhead;
const unsigned kHidSavePayloadLimit = kZxy100Report - kZxy100FrameOverhead;
const int kHidReplySlots = 64;
const int kHidOtherReplyAt = 4;
const int kHidOtherReplyLimit = 60;
const int kSaveReplyAt = 4;
const int kSaveReplyLength = 60;
const int kSerialSaveReplyLength = 3;

const char kReportHead[] = "[HEX][USB type=CLASS_INTERFACE flags=0 bits=0 req=9 val=305 idx=0 len=40]";
const char kFetchText[] = "[HEX][USB type=CLASS_INTERFACE flags=1 bits=0 req=1 val=305 idx=0 len=40][END]";

typedef ACE_Guard<ACE_Recursive_Thread_Mutex> ReplyGuard;

bool SerialPort(unsigned char device)
{
    int portType = 0;
    HxApiGetSettingDWORD(device, "PortType", &portType);
    return portType == 1;
}

// A read's reply comes in packets of 32 data bytes, at least one; every
// other command has one reply packet. Truncating division: 0 to 32 bytes
// make one packet.
int PacketsExpected(unsigned char command, int replyLength)
{
    return command == kZxy100Read ? (replyLength - 1) / kReadPacketData + 1 : 1;
}

// ---- The serial hand-over (every access under zxy100Mutex) ----
//
// The capture is what the exchange reads its reply from: zxy100Rcvbuff and
// its counts, parsed into packets as they come.
// Beside it the command's replies are counted, every byte whether stored
// or not, in packets from the command's first send (the answer rule of
// frameworkbasedeeprom_answers.h, a reply of `packets` packets or one
// refusal): the replies of sends that timed out are owed, and a new
// capture begins only where no earlier reply can still be arriving.

// Packets of the capture so far, and where its first packet and its first
// reply end in zxy100Rcvbuff.
int theCapturePackets = 0;
int theFirstPacketEnd = 0;
int theFirstReplyEnd = 0;
int theCapturePacketsDue = 0;  // a reply's packets, for a capture begun again

// The count of the command's replies, and the packet under way in it.
StepAnswers theReplies;
struct PacketParse {
    int inPacket = 0;
    int size = 0;
    unsigned char third = 0;  // byte 3: 15 for a refusal
};
PacketParse theReplyPacket;

void StartCapture(int packets)
{
    zxy100ReceivingByte = 0;
    zxy100ReceivingByteInPacket = 0;
    zxy100ExpectingPackets = packets;
    theCapturePackets = 0;
    theFirstPacketEnd = 0;
    theFirstReplyEnd = 0;
}

// One byte into the capture, by the packet rule of the reply state (a
// packet ends at a 03 once its length is reached; the verdict is byte 3
// of the capture). True when it completed the capture's reply.
bool CaptureByte(unsigned char b)
{
    if (zxy100ReceivingByte == 0)
        zxy100ReceivingByteInPacket = 0;
    if (zxy100ReceivingByteInPacket == 1)
        zxy100PacketSize = b + 2;
    if (zxy100ReceivingByte <= kLastStoredIndex) {
        zxy100Rcvbuff[zxy100ReceivingByte++] = b;
        ++zxy100ReceivingByteInPacket;
    }
    if (zxy100ReceivingByteInPacket < 2 || zxy100ReceivingByteInPacket < zxy100PacketSize || b != kEtx)
        return false;
    zxy100Result = zxy100Rcvbuff[3] == kNak ? kNak : kAck;
    zxy100ReceivingByteInPacket = 0;
    if (++theCapturePackets == 1)
        theFirstPacketEnd = zxy100ReceivingByte;
    if (--zxy100ExpectingPackets != 0)
        return false;
    theFirstReplyEnd = zxy100ReceivingByte;
    return true;
}

// One byte into the count of replies, by the same packet rule: true when
// it ended a packet, with `refusal` set for one with 15 at byte 3.
bool CountReplyByte(PacketParse& p, unsigned char b, bool& refusal)
{
    if (p.inPacket == 1)
        p.size = b + 2;
    if (p.inPacket == 3)
        p.third = b;
    ++p.inPacket;
    if (p.inPacket < 2 || p.inPacket < p.size || b != kEtx)
        return false;
    refusal = p.third == kNak;
    p.inPacket = 0;
    return true;
}

void BeginReplies(int packets)
{
    ReplyGuard guard(zxy100Mutex);
    StartCapture(packets);
    theCapturePacketsDue = packets;
    BeginStep(theReplies, (uint32_t)packets);
    theReplyPacket = PacketParse();
}

// Right before a send: the capture as it is (empty, or begun again where
// no earlier reply can still be arriving), the send counted.
void Sending()
{
    ReplyGuard guard(zxy100Mutex);
    StepSent(theReplies, MonotonicNowUs());
}

void SendWithdrawn()
{
    ReplyGuard guard(zxy100Mutex);
    StepSendWithdrawn(theReplies);
}

void SetResult(int result)
{
    ReplyGuard guard(zxy100Mutex);
    zxy100Result = result;
}

int Result()
{
    ReplyGuard guard(zxy100Mutex);
    return zxy100Result;
}

bool PacketUnderWay() { return theReplyPacket.inPacket > 0; }

void WaitForReplies(long long us)
{
    const MonotonicTime deadline = MonotonicDeadline(us);
    zxy100Condition.wait(&deadline);
}

// After the last send: Whole once the capture holds its reply's packets
// (a refusal where more are due does not end the wait: it runs its time).
// Otherwise as the answer rule says: the wait runs out with nothing under
// way; or a reply under way, waited for while it keeps coming, falls
// silent for the quiet gap (CutShort) or is still coming at the forget
// time (GaveUp). Holds the mutex exactly once across the wait: a recursive
// mutex held twice would stay locked through the condition wait and
// starve the callback. Packets that came before the wait are seen by the
// first test.
AnswerWait AwaitReply(const AnswerWaits& waits)
{
    ReplyGuard guard(zxy100Mutex);
    for (;;) {
        if (zxy100ExpectingPackets <= 0)
            return AnswerWait::Whole;
        const long long now = MonotonicNowUs();
        AnswerWait result = AwaitAnswer(theReplies, now, waits, PacketUnderWay());
        long long until = AwaitAnswerUntilUs(theReplies, now, waits, PacketUnderWay());
        if (result == AnswerWait::Whole) {
            until = theReplies.lastSendUs + waits.waitUs;
            result = now >= until ? AnswerWait::TimedOut : AnswerWait::Waiting;
        }
        if (result != AnswerWait::Waiting)
            return result;
        WaitForReplies(until - now);
    }
}

// The capture's first reply, a refusal, is taken: the bytes after it stay
// and are parsed again, as the capture of what follows.
void TakeRefusal()
{
    TakeFirstAnswer(theReplies);
    const std::vector<unsigned char> rest(zxy100Rcvbuff + theFirstPacketEnd, zxy100Rcvbuff + zxy100ReceivingByte);
    StartCapture(theCapturePacketsDue);
    for (unsigned char b : rest)
        CaptureByte(b);
}

// Where a send's wait ended without the capture's reply complete: a reply
// that came whole all the same (a refusal where more packets are due, or
// one too long for the capture) is taken, a reply cut short is given up,
// and the capture begins after it; a capture with nothing in it stays, for
// a reply that may still come whole.
void LeaveReply(AnswerWait how)
{
    ReplyGuard guard(zxy100Mutex);
    if (FirstAnswerWhole(theReplies) && theCapturePackets > 0 && zxy100Rcvbuff[3] == kNak) {
        TakeRefusal();
    } else if (FirstAnswerWhole(theReplies)) {
        TakeFirstAnswer(theReplies);
        StartCapture(theCapturePacketsDue);
    } else if (how == AnswerWait::CutShort) {
        CutShortAnswer(theReplies);
        theReplyPacket = PacketParse();
        StartCapture(theCapturePacketsDue);
    }
}

void TakeCompleteRefusal()
{
    ReplyGuard guard(zxy100Mutex);
    TakeRefusal();
}

// Until the replies still owed have come or the forget time has passed;
// true when the capture's reply stands as the command's.
bool AwaitOwedReplies(const AnswerWaits& waits)
{
    ReplyGuard guard(zxy100Mutex);
    for (;;) {
        const long long now = MonotonicNowUs();
        const OwedWait owed = AwaitOwedAnswers(theReplies, now, waits, PacketUnderWay());
        if (owed.over)
            return owed.answerStands;
        WaitForReplies(AwaitOwedAnswersUntilUs(theReplies, now, waits, PacketUnderWay()) - now);
    }
}

// The reply the command's checks read: with no other reply owed,
// everything the capture holds (bytes after the reply make it a malformed
// one); else only the reply's own bytes, the replies owed after it left
// out.
std::vector<unsigned char> Received()
{
    ReplyGuard guard(zxy100Mutex);
    const bool othersOwed = theReplies.sends > theReplies.closed + 1;
    const int end = othersOwed && theFirstReplyEnd > 0 ? theFirstReplyEnd : zxy100ReceivingByte;
    return std::vector<unsigned char>(zxy100Rcvbuff, zxy100Rcvbuff + end);
}

void ForgetReceived()
{
    ReplyGuard guard(zxy100Mutex);
    zxy100ReceivingByte = 0;
}

void EndSerialCapture(unsigned char device)
{
    RawDataModeOff(device);
    HxApiUnregisterDataCallback(_PointerDataCallbackZXY100Serial);
}

// ---- Serial reply checks ----

// The first packet answers this command: 02 and the command at byte 3, or
// 06 there and the command at byte 4. `got` holds more than 4 bytes.
bool AnswersCommand(const std::vector<unsigned char>& got, unsigned char command)
{
    return got[0] == kStx && (got[3] == command || (got[3] == kAck && got[4] == command));
}

// Walks the read's packets, each L + 2 bytes, appending their data. A packet
// must lie wholly inside the bytes received and carry at least its six
// framing bytes, and the packets together exactly the bytes asked for (more
// is "Return buffer too small"); otherwise the reply is refused as a
// malformed one (no text of its own).
bool CopyReadPackets(const std::vector<unsigned char>& got, unsigned char* reply, int replyLength,
                     std::string& errorText)
{
    const int received = (int)got.size();
    int remainder = received - 1;
    int offset = 0;
    int taken = 0;
    for (;;) {
        if (offset + 1 >= received)
            return false;
        const int length = got[offset + 1];
        if (length < kPacketNonData || offset + length + 2 > received)
            return false;
        const int data = length - kPacketNonData;
        if (taken + data > replyLength) {
            errorText = kTextBufferTooSmall;
            return false;
        }
        if (data > 0)
            memcpy(reply + taken, &got[offset + kPacketDataAt], (size_t)data);
        taken += data;
        remainder -= length + 2;
        if (remainder < 0)
            return taken == replyLength;
        offset += length + 2;
    }
}

// A read succeeds only when its packets carry every byte asked for; an
// answer of 4 bytes or fewer carries none (its success is for the commands
// that expect no data) and no acknowledgement either: a write chunk needs
// the acknowledgement packet, as over HID.
bool TakeSerialReply(unsigned char command, unsigned char* reply, int replyLength, std::string& errorText)
{
    const std::vector<unsigned char> got = Received();
    if (got.size() <= 4)
        return command != kZxy100Read && command != kZxy100WriteChunk;
    if (!AnswersCommand(got, command))
        return false;
    if (command == kZxy100Read) {
        if (!CopyReadPackets(got, reply, replyLength, errorText))
            return false;
    } else {
        const size_t count = std::min((size_t)replyLength, got.size() - 4);
        if (count > 0)
            memcpy(reply, &got[4], count);
    }
    ForgetReceived();
    return true;
}

// The failure paths, in the controller's expected order: the error
// counters are reset after any.
bool FailTimedOut(unsigned char device, unsigned char command, std::string& errorText)
{
    EndSerialCapture(device);
    if (command != kCommandSilentFailure)
        errorText = kTextControllerTimedOut;
    EepromPause(gEepromTiming.zxy100FailurePauseMs);
    HxApiResetErrorCounts();
    return false;
}

bool FailRefused(unsigned char device, std::string& errorText)
{
    errorText = kTextTooManyNaks;
    EepromPause(gEepromTiming.zxy100FailurePauseMs);
    EndSerialCapture(device);
    HxApiResetErrorCounts();
    return false;
}

// The serial command: sent again after every time-out or NAK, until the
// sixth of either. Every reply owed to a send is waited for (or forgotten)
// before the capture ends, on every path: a late reply to an earlier send
// is never taken for a later command's. 0x63 expects no reply: its time-out
// ends the exchange with none owed.
bool SendZXY100Serial(unsigned char device, unsigned char command, const Zxy100Frame& frame,
                      unsigned char* reply, int replyLength, std::string& errorText)
{
    ExchangeBegins(device, false, true);
    HxApiRegisterDataCallback(device, 0, PointerDataRawByte, _PointerDataCallbackZXY100Serial);
    HxApiRawDataMode(device, 1);
    HxApiRawDataModeBlockSize(device, 1);
    SetResult(0);
    int naks = 0;
    int timeouts = 0;
    BeginReplies(PacketsExpected(command, replyLength));
    const AnswerWaits waits = StepWaits(gEepromTiming.zxy100ReplyWaitMs, gEepromTiming.zxy100QuietGapMs);
    for (;;) {
        Sending();
        if (!MayHaveReachedController(HxApiSendData(device, frame.bytes, frame.length, kBytePauseUs)))
            SendWithdrawn();
        const AnswerWait how = AwaitReply(waits);
        const bool complete = how == AnswerWait::Whole;
        if (!complete)
            LeaveReply(how);
        if (!complete && command == kCommandTimeoutIsSuccess) {
            EndSerialCapture(device);
            return TakeSerialReply(command, reply, replyLength, errorText);
        }
        if (!complete && (++timeouts >= kSerialTries || how == AnswerWait::GaveUp)) {
            AwaitOwedReplies(waits);
            return FailTimedOut(device, command, errorText);
        }
        // The verdict stays until another packet completes: a time-out after
        // a NAK counts as both.
        if (Result() == kNak) {
            if (complete)
                TakeCompleteRefusal();
            if (++naks >= kSerialTries) {
                AwaitOwedReplies(waits);
                return FailRefused(device, errorText);
            }
            continue;
        }
        if (complete)
            break;
    }
    const bool stands = AwaitOwedReplies(waits);
    EndSerialCapture(device);
    return stands && TakeSerialReply(command, reply, replyLength, errorText);
}

// ---- HID ----

std::string ReportText(const unsigned char* report)
{
    std::string text = kReportHead;
    for (unsigned i = 0; i < kZxy100Report; ++i) {
        char pair[4];
        snprintf(pair, sizeof pair, "%2.2X ", report[i]);
        text += pair;
    }
    return text + "[END]";
}

bool SendReport(unsigned char device, const unsigned char* report)
{
    return HxApiSendMacroSynchronous(device, ReportText(report).c_str(), nullptr, 0) != 0;
}

// The slot is zeroed first, so that bytes of an earlier report never stand
// in for an answer; `brought` tells how many reply bytes came.
bool FetchReport(unsigned char device, unsigned char* slot, uint32_t* brought)
{
    memset(slot, 0, kZxy100Report);
    return SendMacroSynchronousCounted(device, kFetchText, slot, kZxy100Report, brought) != 0;
}

// What a fetched reply report says of `command`: nullptr when it answers
// it, else the failure's text ("" for a malformed report, as a serial reply
// that fails its first check). The report carries its packet, L + 2 bytes,
// from byte 0; a read's report must carry `chunk` data bytes (L - 6 from
// byte 5). The slot is a whole zeroed report, so bytes 3 and 4 are there
// to look at whatever came.
const char* ReplyReportFault(const unsigned char* slot, uint32_t brought, unsigned char command, int chunk)
{
    if (brought == 0)
        return kTextControllerTimedOut;
    const int length = slot[1];
    if (brought < 2 || brought < (uint32_t)length + 2)
        return "";
    if (slot[0] == kStx && slot[3] == kNak)
        return kTextTooManyNaks;
    const bool answers = slot[0] == kStx && (slot[3] == command || (slot[3] == kAck && slot[4] == command));
    if (!answers || length - kPacketNonData < chunk)
        return "";
    return nullptr;
}

// Fetches one reply report into `slot` and judges it as ReplyReportFault
// does; a refused fetch fails as a refused transfer.
const char* FetchReplyReport(unsigned char device, unsigned char* slot, unsigned char command, int chunk)
{
    uint32_t brought = 0;
    if (!FetchReport(device, slot, &brought))
        return kTextSendMacroSyncFailed;
    return ReplyReportFault(slot, brought, command, chunk);
}

// Of a read's report k: the bytes of the reply it carries.
int ChunkOfReport(int k, int replyLength) { return std::min(kReadPacketData, replyLength - k * kReadPacketData); }

// The first failure of an exchange decides: a refused transfer, then the
// reply reports in order.
void NoteFault(const char*& decided, const char* fault)
{
    if (decided == nullptr)
        decided = fault;
}

bool Decide(const char* fault, std::string* errorText)
{
    if (fault == nullptr)
        return true;
    if (errorText != nullptr)
        *errorText = fault;
    return false;
}

bool MakeReport(unsigned char type, unsigned char command, const unsigned char* payload,
                unsigned int payloadLength, unsigned int limit, unsigned int at, unsigned char* report)
{
    Zxy100Frame frame;
    if (payloadLength > limit || report == nullptr ||
        !MakeZxy100Frame(type, command, payload, payloadLength, &frame))
        return false;
    memset(report, 0, kZxy100Report);
    report[0] = kCommandReportNumber;
    memcpy(report + at, frame.bytes, frame.length);
    return true;
}

// The checks a read or write makes before anything is sent.
bool TransferAccepted(uint32_t start, uint32_t length, const void* buffer, uint32_t limit)
{
    if (start != 0) {
        SetLastErrorText(kTextStartAddress);
        return false;
    }
    if (length > limit || (buffer == nullptr && length > 0)) {
        SetLastErrorText(kTextLengthOutOfRange);
        return false;
    }
    return true;
}

}  // namespace

// ==== Frames ================================================================

bool MakeZxy100Frame(unsigned char type, unsigned char command, const unsigned char* payload,
                     unsigned int payloadLength, Zxy100Frame* frame)
{
    if (frame == nullptr || payloadLength > kZxy100MaxPayload || (payload == nullptr && payloadLength > 0))
        return false;
    unsigned char* f = frame->bytes;
    f[0] = kStx;
    f[1] = (unsigned char)(payloadLength + kLengthOverhead);
    f[2] = type;
    f[3] = command;
    if (payloadLength > 0)
        memcpy(f + 4, payload, payloadLength);
    const unsigned short crc = GetCRC16(f + 1, (unsigned short)(payloadLength + 3));
    f[4 + payloadLength] = (unsigned char)(crc & 0xFF);
    f[5 + payloadLength] = (unsigned char)(crc >> 8);
    f[6 + payloadLength] = kEtx;
    frame->length = payloadLength + kZxy100FrameOverhead;
    return true;
}

bool MakeZxy100CommandReport(unsigned char command, const unsigned char* payload,
                             unsigned int payloadLength, unsigned char* report)
{
    return MakeReport(kZxy100TypeCommand, command, payload, payloadLength, kHidCommandPayloadLimit, 1,
                      report);
}

// The frame from byte 0 overwrites the report number.
bool MakeZxy100SaveReport(unsigned char command, const unsigned char* payload,
                          unsigned int payloadLength, unsigned char* report)
{
    return MakeReport(kZxy100TypeSave, command, payload, payloadLength, kHidSavePayloadLimit, 0, report);
}

// ==== Capture callback (reactor thread) ======================================

// Counts bytes into packets by their length byte; a packet is complete at
// an end byte 03 once its length is reached (a later 03 completes one whose
// byte at its size is something else). The last expected packet wakes the
// sender.
void _PointerDataCallbackZXY100Serial(unsigned long, _PointerData* record)
{
    const unsigned char b = record->_pd.rawByte;
    const long long now = MonotonicNowUs();
    ReplyGuard guard(zxy100Mutex);
    bool refusal = false;
    const bool packetEnded = CountReplyByte(theReplyPacket, b, refusal);
    if (packetEnded && refusal)
        StepWholeAnswer(theReplies, now);
    else if (packetEnded)
        StepUnit(theReplies, now);
    else
        StepHeard(theReplies, now);
    if (CaptureByte(b) || packetEnded)
        zxy100Condition.signal();
}

// ==== Exchanges ==============================================================

bool SendZXY100(unsigned char device, unsigned char command, const unsigned char* payload,
                unsigned int payloadLength, unsigned char* reply, int replyLength, std::string& errorText)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return false;
    replyLength = std::max(replyLength, 0);
    if (reply == nullptr && replyLength > 0)
        return false;
    if (SerialPort(device)) {
        Zxy100Frame frame;
        if (!MakeZxy100Frame(kZxy100TypeCommand, command, payload, payloadLength, &frame) ||
            (command == kZxy100Read && (uint32_t)replyLength > kZxy100SerialReadLimit)) {
            errorText = kTextLengthOutOfRange;
            return false;
        }
        return SendZXY100Serial(device, command, frame, reply, replyLength, errorText);
    }
    unsigned char report[kZxy100Report];
    if (!MakeZxy100CommandReport(command, payload, payloadLength, report) ||
        (command == kZxy100Read && (uint32_t)replyLength > kZxy100HidReadLimit)) {
        errorText = kTextLengthOutOfRange;
        return false;
    }
    return SendZXY100HID(device, report, reply, replyLength, &errorText);
}

// Every transfer is made, in order, whatever an earlier one did; the first
// that fails decides, so that a read never hands back the zeros of a lost
// or empty report. The reply is written only when all reports answered.
bool SendZXY100HID(unsigned char device, const unsigned char* report, unsigned char* reply, int replyLength,
                   std::string* errorText)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return false;
    replyLength = std::max(replyLength, 0);
    if (report == nullptr || (reply == nullptr && replyLength > 0))
        return false;
    const unsigned char command = report[4];
    const bool read = command == kZxy100Read;
    const int reports = read ? PacketsExpected(kZxy100Read, replyLength) : 1;
    if (reports > kHidReplySlots)
        return false;
    const char* fault = nullptr;
    if (!SendReport(device, report))
        NoteFault(fault, kTextSendMacroSyncFailed);
    std::vector<unsigned char> area((size_t)reports * kZxy100Report);
    for (int k = 0; k < reports; ++k) {
        unsigned char* slot = &area[(size_t)k * kZxy100Report];
        NoteFault(fault, FetchReplyReport(device, slot, command, read ? ChunkOfReport(k, replyLength) : 0));
    }
    if (!Decide(fault, errorText))
        return false;
    if (read) {
        for (int k = 0; k * kReadPacketData < replyLength; ++k) {
            const int count = std::min(kReadPacketData, replyLength - k * kReadPacketData);
            memcpy(reply + k * kReadPacketData, &area[(size_t)k * kZxy100Report + kPacketDataAt],
                   (size_t)count);
        }
    } else {
        const int count = std::min(replyLength, kHidOtherReplyLimit);
        if (count > 0)
            memcpy(reply, &area[kHidOtherReplyAt], (size_t)count);
    }
    return true;
}

// The save report's frame starts at byte 0: its command is byte 3.
bool SendZXY100RawForSave(unsigned char device, const unsigned char* report, unsigned char* reply,
                          std::string* errorText)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return false;
    if (report == nullptr || reply == nullptr)
        return false;
    const char* fault = nullptr;
    if (!SendReport(device, report))
        NoteFault(fault, kTextSendMacroSyncFailed);
    EepromPause(gEepromTiming.zxy100SavePauseMs);
    NoteFault(fault, FetchReplyReport(device, reply, report[3], 0));
    return Decide(fault, errorText);
}

bool SendZXY100ForSave(unsigned char device, unsigned char command, const unsigned char* payload,
                       unsigned int payloadLength, unsigned char* reply)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return false;
    if (SerialPort(device)) {
        unsigned char answer[kSerialSaveReplyLength];
        std::string text;
        if (!SendZXY100(device, command, payload, payloadLength, answer, sizeof answer, text)) {
            SetLastErrorText(text.c_str());
            return false;
        }
        return true;
    }
    unsigned char report[kZxy100Report];
    if (!MakeZxy100SaveReport(command, payload, payloadLength, report)) {
        SetLastErrorText(kTextLengthOutOfRange);
        return false;
    }
    unsigned char answer[kZxy100Report];
    std::string text;
    if (!SendZXY100RawForSave(device, report, answer, &text)) {
        SetLastErrorText(text.c_str());
        return false;
    }
    if (reply != nullptr)
        memcpy(reply, answer + kSaveReplyAt, kSaveReplyLength);
    return true;
}

// ==== Read and write ==========================================================

bool ReadZXY100EEPROM(unsigned char device, uint32_t start, uint32_t length, void* buffer)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return false;
    if (!TransferAccepted(start, length, buffer, kZxy100ReadLimit))
        return false;
    const unsigned char count[] = {(unsigned char)(length & 0xFF), (unsigned char)((length >> 8) & 0xFF)};
    // Stays empty when the reply fails its first check: gLastError is then
    // emptied.
    std::string text;
    const bool ok =
        SendZXY100(device, kZxy100Read, count, sizeof count, static_cast<unsigned char*>(buffer), (int)length, text);
    if (!ok)
        SetLastErrorText(text.c_str());
    return ok;
}

// The controller takes whole 32-byte chunks: a last chunk the data do not
// fill is padded with the EEPROM's own bytes, read first, so that the
// bytes past the end stay as they were. A failed read writes nothing; one
// longer than a read may be is refused unsent, so such a write is too (the
// limits beside kZxy100ReadLimit).
bool WriteZXY100EEPROM(unsigned char device, uint32_t start, uint32_t length, const void* data)
{
    EepromExchange exchange;
    if (exchange.Refused())
        return false;
    if (!TransferAccepted(start, length, data, kZxy100WriteLimit))
        return false;
    if (length == 0)
        return true;
    const uint32_t chunks = (length + kZxy100Chunk - 1) / kZxy100Chunk;
    std::vector<unsigned char> image((size_t)chunks * kZxy100Chunk);
    if (length % kZxy100Chunk != 0 && !ReadZXY100EEPROM(device, 0, (uint32_t)image.size(), image.data()))
        return false;
    memcpy(image.data(), data, length);
    for (uint32_t chunk = 0; chunk < chunks; ++chunk) {
        unsigned char payload[1 + kZxy100Chunk];
        payload[0] = (unsigned char)(chunk & 0xFF);
        memcpy(payload + 1, &image[(size_t)chunk * kZxy100Chunk], kZxy100Chunk);
        unsigned char reply[kZxy100Report];
        if (!SendZXY100ForSave(device, kZxy100WriteChunk, payload, sizeof payload, reply))
            return false;
    }
    return true;
}
