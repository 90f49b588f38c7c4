#pragma once
// Platform primitives of the device library: named mutexes, joinable threads,
// the millisecond clock and sleep, and the two process-wide diagnostic
// switches. Not every part of the library goes through them: the stream
// layer calls POSIX itself (qStream.cpp waits with poll on an eventfd, the
// socket, serial, USB and file transports use their system calls directly).
#include <cstdint>

#include "Kelmarion2/common/qError.h"

// ---------------------------------------------------------------- mutexes
// A non-recursive mutex with a name of at most 255 characters (diagnostics only).
typedef struct qMutex qMutex;

// A new mutex; a null name gives the empty name. Null when the name has 256
// characters or more, or when memory or the system mutex cannot be had.
qMutex* qMutex_Create(const char* name);
// The mutex's name ("" for a null mutex).
const char* qMutex_Identifier(const qMutex* mutex);
// Locks. qErrParam for null or EINVAL, qErrDuplicate for EDEADLK, else qErrUnknown.
qErr qMutex_Lock(qMutex* mutex);
// Locks when free; qErrBusy when held; otherwise as qMutex_Lock.
qErr qMutex_TryLock(qMutex* mutex);
// Unlocks. qErrParam for null or EINVAL, qErrPermission for EPERM, else qErrUnknown.
qErr qMutex_Unlock(qMutex* mutex);
// Destroys and frees the mutex and clears *mutex (in every case).
// qErrBusy, qErrResource, qErrParam or qErrUnknown from the system.
qErr qMutex_Destroy(qMutex** mutex);

// ---------------------------------------------------------------- threads
typedef struct qThread qThread;
typedef void (*qThread_Procedure)(void* argument);

// Starts a joinable thread running procedure(argument); null when it cannot
// be started.
qThread* qThread_Create(qThread_Procedure procedure, void* argument);
// Waits until the thread has ended, frees the handle, clears *thread and
// returns the join's result (0 on success; EINVAL for a null handle,
// EDEADLK when called from the thread itself, which is then not freed).
int qThread_Destroy(qThread** thread);
// True when called on the thread the handle names.
bool qThread_IsCurrent(const qThread* thread);
// Sleeps 5 microseconds.
void qThread_Yield(void);

// ---------------------------------------------------------------- time
// Milliseconds since 1970-01-01 by the wall clock; 0 when it cannot be read.
uint64_t qTime_GetMSTicks(void);
// Milliseconds on a monotonic clock (arbitrary origin); use this for
// deadlines and time-outs, it never jumps when the wall clock is set.
uint64_t qTime_GetMonotonicMS(void);
// Sleeps that long (returns at once for 0) in steps of at most 999999
// microseconds; returns 0.
int qTime_MSSleep(uint32_t milliseconds);
// The microsecond sleep behind qTime_MSSleep.
void osMSSleep(uint32_t milliseconds);

// ---------------------------------------------------------------- diagnostics
// Process-wide switches, both 0 at start. A diagnostic line is printed only
// when the switch is on and its level bit is set. Set them before starting
// links; they are read by every thread of the library.
extern bool qKelmarionDebuggingEnable;
extern uint32_t qKelmarionDebuggingLevel;

enum : uint32_t {
    qDEBUG_LINK = 0x1,        // link management, creation, sync, stream errors
    qDEBUG_TRAFFIC = 0x2,     // packet traffic and heartbeats
    qDEBUG_SERVER = 0x4,      // link-sharing server
    qDEBUG_MULTICAST = 0x8,   // multicast sockets
    qDEBUG_DISCOVERY = 0x10,  // device discovery
    qDEBUG_CLIENT = 0x20,     // link-sharing client stream
    qDEBUG_MODULE = 0x40,     // module connection
    qDEBUG_BEACON = 0x200,    // discovery beacons, server network specifier
    qDEBUG_USB = 0x400,       // USB driver
};

// True when lines of this level bit are printed.
bool qDebug_IsOn(uint32_t level);
// printf to standard output when qDebug_IsOn(level), then flushes it.
void qDebug_Printf(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
