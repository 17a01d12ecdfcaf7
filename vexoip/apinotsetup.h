// TRS and DataModul controller EEPROM: word-organised memories reached one
// word per exchange. A command goes out as raw bytes (HxApiSendData) or as a
// class-device macro text (HxApiSendMacroSynchronous, no reply buffer); the
// answer comes back one byte per raw-byte record to a callback of this file
// while the device is in raw-data mode with block size 1. Failures print a
// line on standard output (every trace level); gLastError is not used, and
// the pointer output is never switched.
//
// Each family has a recursive mutex over its matching state and a condition
// the callbacks signal when an answer is complete. Both mutexes are the
// innermost locks of the library: the callbacks take them under
// theReadDataMutex, and the caller never holds one across a library call
// (the reactor thread that delivers the answer also delivers the daemon's
// reply to the request that carried the command).
//
// The public entry points are declared in Hxapi.h; this header is for the
// dispatch and for tests.
#ifndef VEXOIP_APINOTSETUP_H
#define VEXOIP_APINOTSETUP_H

#include "Hxapi.h"

#include <ace/Condition_Recursive_Thread_Mutex.h>
#include <ace/Recursive_Thread_Mutex.h>

#include <stdint.h>

// ---- Exchange state (process-wide; all zero at start) ----------------------
//
// The mutexes and conditions are built before main in this order and
// destroyed in reverse.
extern ACE_Recursive_Thread_Mutex theMutexDataModul;
extern ACE_Condition<ACE_Recursive_Thread_Mutex> theConditionDataModul;
extern ACE_Recursive_Thread_Mutex theMutexTRS;
extern ACE_Condition<ACE_Recursive_Thread_Mutex> theConditionTRS;

// Under theMutexDataModul. A word's answers are counted from its first
// send (frameworkbasedeeprom_answers.h): the read indexes follow the first
// whole answer, the one the word's data come from.
extern unsigned char* pDataModulRead;   // where a read stores the word's two bytes
extern uint32_t readDataModulIX;        // bytes of the current read's first answer so far
extern uint32_t writeDataModulIX;       // expected bytes matched for the current write
extern unsigned char expectedDataModul[5];
// Under theMutexTRS.
extern unsigned char* pTRSRead;         // where a read stores the word's two bytes
extern uint32_t readTRSIX;              // bytes of the current read's first answer so far
extern uint32_t nTRSIX;                 // expected bytes matched since the write's latest send
extern uint32_t nn;                     // bytes received since then (7 recorded)
extern unsigned char expectedTRS[7];
extern unsigned char actual[7];         // the first seven of them, for diagnosis
// While set, a TRS read gives up after kTrsQuickProbeTimeouts time-outs.
extern bool gNoTRSRetry;

// Between operations a read index rests here, past the sixth byte, with its
// pointer null: a stray byte then is neither stored nor taken as an answer.
const uint32_t kWordReadParked = 7;

// ---- Limits -------------------------------------------------------------

// TRS word addresses are 16 bits: the last word ends at byte 0x20000.
const uint64_t kTrsAddressEnd = 0x20000;
// The longest TRS read, and the DataModul EEPROM's size.
const uint32_t kWordReadLimit = 1022;
const uint64_t kDataModulEnd = 1022;
const uint32_t kDataModulUpperBank = 512;

// Time-outs that end an operation: a TRS write's and read's are counted over
// the whole call, a DataModul read's per word; a DataModul write has none to
// spare.
const unsigned kTrsWriteTimeouts = 11;
const unsigned kTrsReadTimeouts = 12;
const unsigned kTrsQuickProbeTimeouts = 4;
const unsigned kDataModulReadTimeoutsPerWord = 4;

// ---- Data callbacks (reactor thread; the context is not used) ------------

void _PointerDataCallbackWriteTRS(unsigned long context, _PointerData* record);
void _PointerDataCallbackReadTRS(unsigned long context, _PointerData* record);
void _PointerDataCallbackWriteDataModul(unsigned long context, _PointerData* record);
void _PointerDataCallbackReadDataModul(unsigned long context, _PointerData* record);

#endif // VEXOIP_APINOTSETUP_H
