#pragma once
// Thread-safe packet queues addressed by numeric ids (0 names no FIFO). A put
// queues a copy (the caller keeps its packet); a returned packet belongs to
// the caller (qPacket_Destroy). Waits are bounded by a time-out on a
// monotonic clock and block on a condition variable.
#include <cstddef>
#include <cstdint>

#include "Kelmarion2/common/qError.h"
#include "Kelmarion2/common/qPacket.h"

typedef uint64_t qPacketFifoId;

// Most packets a FIFO holds; the put that would exceed it discards the queue.
#define qPACKETFIFO_CAPACITY 1000

// Selects a packet (true). Runs under the FIFO's lock: it must not call into
// the same FIFO.
typedef bool (*qPacketFifo_Filter)(const qPacket* packet, const void* reference);
// Tells a waiter whether to keep waiting (true). Runs under the FIFO's lock,
// at the start of the wait and after every wake-up.
typedef bool (*qPacketFifo_Condition)(const void* reference);

// Id of a new empty FIFO (1, 2, 3, ...); 0 when it cannot be made.
qPacketFifoId qPacketFifo_Create(void);
// Removes the FIFO, empties it and wakes all its waiters (they return null);
// *id becomes 0. qErrParam for a null pointer, qErrNotFound for an id that
// names no FIFO (*id unchanged), qErrUnknown on an internal failure.
qErr qPacketFifo_Destroy(qPacketFifoId* id);
// Queued packets; 0 for an id that names no FIFO.
size_t qPacketFifo_GetLength(qPacketFifoId id);
// Queues a copy (the caller keeps its packet). qErrParam for an id that names
// no FIFO, an invalid packet or a failed copy; qErrResource when the queue
// cannot grow. Overflow past qPACKETFIFO_CAPACITY empties the FIFO, returns
// qErrNone and wakes nobody.
qErr qPacketFifo_Put(qPacketFifoId id, const qPacket* packet);
// Oldest packet, without waiting; null when none or no FIFO.
qPacket* qPacketFifo_Get(qPacketFifoId id);
// Takes the oldest packets in order, in one hold of the lock, while fewer than
// `capacity` are taken and the wire bytes (dataSize + 2 each) of those taken
// so far are at most byteLimit; returns how many went into `packets` (each
// the caller's). 0 for no FIFO or a null array.
size_t qPacketFifo_TakeBatch(qPacketFifoId id, qPacket** packets, size_t capacity, size_t byteLimit);
// Oldest packet, waiting up to timeoutMs.
qPacket* qPacketFifo_Await(qPacketFifoId id, uint32_t timeoutMs);
// Oldest packet the filter selects (a null filter selects every packet),
// without waiting; others stay queued in order.
qPacket* qPacketFifo_GetFirst(qPacketFifoId id, qPacketFifo_Filter filter, const void* reference);
// As qPacketFifo_GetFirst, waiting up to timeoutMs. The filter is asked at
// most once per packet during one wait.
qPacket* qPacketFifo_AwaitFirst(qPacketFifoId id, qPacketFifo_Filter filter, const void* reference,
                                uint32_t timeoutMs);
// As qPacketFifo_AwaitFirst, but also returns null as soon as keepWaiting
// (when not null) answers false; re-tested at every wake-up, so a thread that
// changes what keepWaiting reads and then calls qPacketFifo_Wake ends the wait
// at once (used by the link engine to end waits on a broken link).
qPacket* qPacketFifo_AwaitFirstWhile(qPacketFifoId id, qPacketFifo_Filter filter, const void* reference,
                                     uint32_t timeoutMs, qPacketFifo_Condition keepWaiting,
                                     const void* conditionReference);
// Wakes every waiter so it re-tests its condition. qErrParam for no FIFO.
qErr qPacketFifo_Wake(qPacketFifoId id);
// Removes and destroys every packet the filter selects (null filter: all);
// returns how many (0 for no FIFO).
size_t qPacketFifo_DrainPackets(qPacketFifoId id, qPacketFifo_Filter filter, const void* reference);

// As qPacketFifo_GetFirst, but asks the filter only about packets queued
// after *mark and moves *mark past every packet asked about; *mark = INT64_MIN
// starts at the oldest queued packet. Null for a null mark.
qPacket* qPacketFifo_TakeFirstAfter(qPacketFifoId id, qPacketFifo_Filter filter, const void* reference,
                                    int64_t* mark);
// As qPacketFifo_AwaitFirstWhile, continuing from *mark (see above), so that
// a wait split into several calls asks the filter once per packet.
qPacket* qPacketFifo_AwaitFirstAfter(qPacketFifoId id, qPacketFifo_Filter filter, const void* reference,
                                     uint32_t timeoutMs, qPacketFifo_Condition keepWaiting,
                                     const void* conditionReference, int64_t* mark);
