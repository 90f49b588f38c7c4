// The link engine: the in-pipe (reader) and out-pipe (writer) threads of a
// link, synchronisation with the module, heartbeat answers, routing switches
// and the packet interface over the link's two FIFOs.
//
// Neither thread spins: the in-pipe blocks in the stream's wait (poll on the
// transport and the stream's wake-up descriptor) when no byte is there, the
// out-pipe blocks on the out FIFO's condition variable, and both are woken at
// once when the link stops.
//
// A caller waiting for a received packet may read the stream itself (see
// qLinkRecord::readLock): it blocks in the same stream wait as the in-pipe,
// and when bytes arrive it handles them exactly as the in-pipe would, then
// looks at the in FIFO. While it does, the in-pipe stands aside.
#include <cinttypes>
#include <climits>
#include <cstdio>

#include "Kelmarion2/common/qLinkManager_internal.h"

namespace {
// qLink_Start and qLink_Sync give the link this long; they wait on the link's
// state condition variable, which every status change notifies.
constexpr uint32_t sSTART_WAIT_MS = 2000;
constexpr uint32_t sSYNC_WAIT_MS = 2000;
// After synchronising, answers to the remaining sync requests get this long
// to arrive before the in FIFO is drained.
constexpr uint32_t sSYNC_SETTLE_MS = 100;
// Pause after a failed read before the next one.
constexpr uint32_t sREAD_RETRY_MS = 100;
// While synchronising, the requests are sent again after this long without
// a byte from the module.
constexpr uint32_t sSYNC_RESEND_MS = 200;
// Longest single wait of either thread; both are woken earlier when the link
// stops, so this only bounds how stale a missed wake-up could get.
constexpr uint32_t sIDLE_WAIT_MS = 1000;
// After this many waits in a row that end at once without a byte to read,
// the in-pipe pauses briefly.
constexpr int sSPURIOUS_LIMIT = 100;
constexpr uint32_t sSPURIOUS_PAUSE_MS = 5;
// One round of reading hands over at most this many bytes before whoever
// reads looks at its other duties (a stopping link, its own answer).
constexpr int sREAD_BUDGET = 4096;
// While a caller reads the stream for itself, the in-pipe checks back after
// this long, doubling up to the longer time while callers keep reading.
constexpr uint32_t sSTAND_ASIDE_MS = 1;
constexpr uint32_t sSTAND_ASIDE_MAX_MS = 16;

bool sValid(const qLinkRef& link) {
    return link && link->magic.load() == qLINK_MAGIC;
}

qLinkRef sValidLink(int32_t id) {
    qLinkRef link = qLinkTable_GetLink(id);
    return sValid(link) ? link : nullptr;
}

// Announces a status change to qLink_Start / qLink_Sync, and ends the waits
// of callers on the in FIFO when the link stops being RUNNING.
void sSetStatus(qLinkRecord* link, linkStatus status) {
    if (status != RUNNING) link->leftRunning.fetch_add(1);
    link->status.store(status);
    {
        std::lock_guard<std::mutex> guard(link->stateLock);
    }
    link->stateChanged.notify_all();
    if (status != RUNNING) qPacketFifo_Wake(link->inFifo.load());
}

void sNotifyState(qLinkRecord* link) {
    {
        std::lock_guard<std::mutex> guard(link->stateLock);
    }
    link->stateChanged.notify_all();
}

// Waits up to ms for the predicate; true when it holds.
template <typename Predicate>
bool sWaitState(qLinkRecord* link, uint32_t ms, Predicate predicate) {
    std::unique_lock<std::mutex> lock(link->stateLock);
    return link->stateChanged.wait_for(lock, std::chrono::milliseconds(ms), predicate);
}

// Sleeps up to ms, returning early when the link stops running.
void sPause(qLinkRecord* link, uint32_t ms) {
    sWaitState(link, ms, [link] { return !link->running.load(); });
}

// Whether a packet handled now would be recorded. The out-pipe asks before
// it writes, so a packet written before the log was switched on is not
// recorded after it.
bool sLogging(const qLinkRecord* link) {
    return link->logMutex != nullptr && link->packetLogMade.load(std::memory_order_acquire);
}

void sLog(qLinkRecord* link, uint8_t type, const qPacket* packet) {
    if (!sLogging(link)) return;
    qMutex_Lock(link->logMutex);
    if (link->packetLog != nullptr) {
        uint8_t bytes[kPacketMaxBytes];
        size_t n = 0;
        if (qPacket_GetBytes(packet, bytes, sizeof(bytes), &n) == qErrNone) {
            qPacketLog_Put(link->packetLog, type, static_cast<uint8_t>(n), bytes);
        }
    }
    qMutex_Unlock(link->logMutex);
}

void sPrintPacket(const char* prefix, int32_t id, const qPacket* p) {
    if (!qDebug_IsOn(qDEBUG_TRAFFIC)) return;
    qDebug_Printf(qDEBUG_TRAFFIC, " %s(%d) ADDR:%02X, LEN:%02X, [%02X %02X %02X ...]\n", prefix, id, p->address,
                  p->dataSize, p->data[0], p->data[1], p->data[2]);
}

qErr sPutControl(qLinkRecord* link, uint8_t address, size_t length, const uint8_t* data) {
    qPacketPtr packet(qPacket_CreateWithData(address, length, data));
    if (packet == nullptr) return qErrMemory;
    return qPacketFifo_Put(link->outFifo.load(), packet.get());
}

// ---------------------------------------------------------------- in-pipe
// Everything from here to sReadAvailable runs under the link's readLock.

void sStartSync(qLinkRecord* link) {
    sSetStatus(link, SYNCING);
    link->syncState = kSyncStateStart;
    qPacket_Reset(link->incoming);
    static const uint8_t none = 0;
    qErr err = qErrNone;
    for (int i = 0; i < kSyncRequestCount; ++i) err = sPutControl(link, kSyncAddress, 0, &none);
    if (err == qErrNone) link->syncState = kSyncStateByte1;
    link->quietSince = qTime_GetMonotonicMS();
    qDebug_Printf(qDEBUG_LINK, "syncStart\n");
}

void sSyncByte(qLinkRecord* link, uint8_t byte) {
    qDebug_Printf(qDEBUG_LINK, "sByte %d\n", byte);
    switch (link->syncState) {
        case kSyncStateStart:
            qDebug_Printf(qDEBUG_LINK, "kSyncStateStart\n");
            sStartSync(link);
            break;
        case kSyncStateByte1:
            qDebug_Printf(qDEBUG_LINK, "kSyncStateByte1\n");
            if (byte != 0 && (byte & 1) == 0) {
                link->syncByte = byte;
                link->syncState = kSyncStateByte2;
            } else {
                sStartSync(link);
            }
            break;
        case kSyncStateByte2:
            qDebug_Printf(qDEBUG_LINK, "kSyncStateByte2\n");
            link->syncState = byte == 0 ? kSyncStateByte3 : kSyncStateStart;
            break;
        case kSyncStateByte3:
            qDebug_Printf(qDEBUG_LINK, "kSyncStateByte3\n");
            link->syncState = byte == link->syncByte ? kSyncStateByte4 : kSyncStateStart;
            break;
        case kSyncStateByte4:
            qDebug_Printf(qDEBUG_LINK, "kSyncStateByte4\n");
            if (byte == 0) {
                link->syncState = kSyncStateSynced;
                qPacket_Reset(link->incoming);
                sSetStatus(link, RUNNING);
                qDebug_Printf(qDEBUG_LINK, "synced\n");
            } else {
                link->syncState = kSyncStateStart;
            }
            break;
        default:
            qDebug_Printf(qDEBUG_LINK, "sync default\n");
            sStartSync(link);
            break;
    }
}

// Answers a heartbeat (length 2, data byte 0 = 0) with data byte 1 + 2 to the
// heartbeat's address; false for any other packet, which is then queued.
bool sHandleHeartbeat(qLinkRecord* link, const qPacket* p) {
    if (p->dataSize != 2 || p->data[0] != 0 || link->heartbeatState != 0) return false;
    qDebug_Printf(qDEBUG_TRAFFIC, " sHandleHBBackChannel(%d) ==> received HB packet [data size = %d][%d,%d]\n",
                  link->id, p->dataSize, p->data[0], p->data[1]);
    link->heartbeatState = p->data[1] == 0 ? 2 : 3;
    if (p->data[1] <= 1) {
        qDebug_Printf(qDEBUG_TRAFFIC, " sHandleHBBackChannel(%d) %s\n", link->id,
                      p->data[1] == 0 ? "sending HB UP" : "sending HB DOWN");
    }
    const uint8_t answer[2] = {0, static_cast<uint8_t>(p->data[1] + 2)};
    sPutControl(link, p->address, 2, answer);
    link->heartbeatState = 0;
    return true;
}

// Handles the incoming packet once it is complete; *queued tells whether it
// went into the in FIFO.
qErr sHandlePacket(qLinkRecord* link, bool* queued) {
    qPacket* p = link->incoming;
    if (!qPacket_IsComplete(p)) return qErrNone;
    sLog(link, qPACKETLOG_RECEIVED, p);
    bool consumed = false;
    if (link->userFilterSet.load(std::memory_order_acquire)) {
        qMutex_Lock(link->userFilterMutex);
        if (link->userFilter != nullptr) consumed = link->userFilter(p, link->userFilterReference);
        qMutex_Unlock(link->userFilterMutex);
    }
    qErr err = qErrNone;
    if (!consumed && !sHandleHeartbeat(link, p)) {
        sPrintPacket("sHandlePacket", link->id, p);
        err = qPacketFifo_Put(link->inFifo.load(), p);
        *queued = err == qErrNone;
    }
    qPacket_Reset(p);
    return err;
}

// Reads what the stream has and handles it byte by byte: sync answers while
// synchronising, packets otherwise. Returns qErrNotReady once the stream has
// nothing more (it is asked twice, as a framing layer may hold a whole
// decoded packet once it has read a frame's delimiter), qErrNone when it
// stopped early (the byte budget is spent, or stopAtPacket is set and a
// packet went into the in FIFO) and more may be there, or the read's failure.
// *gotByte is set when a byte was read.
qErr sReadBytes(qLinkRecord* link, bool stopAtPacket, bool* gotByte) {
    bool retried = false;
    for (int budget = sREAD_BUDGET; budget > 0; --budget) {
        uint8_t byte = 0;
        qErr err = qStream_Read(link->stream, &byte, 1);
        if (err == qErrNotReady) {
            if (retried) return err;
            retried = true;
            continue;
        }
        if (err != qErrNone) return err;
        retried = false;
        *gotByte = true;
        if (link->status.load() == SYNCING) {
            sSyncByte(link, byte);
            continue;
        }
        qErr add = qPacket_AddByte(link->incoming, byte);
        if (add != qErrNone || (link->incoming->address & 1) != 0) {
            qDebug_Printf(qDEBUG_LINK, "Out of sync\n");
            sStartSync(link);
            continue;
        }
        bool queued = false;
        if (sHandlePacket(link, &queued) != qErrNone) sSetStatus(link, UNKNOWN_ERROR);
        if (queued && stopAtPacket) return qErrNone;
    }
    return qErrNone;
}

// sReadBytes, noting when bytes last came for the resend of sync requests.
// The clock is read once when the round ends rather than once per byte: a
// round takes a few microseconds, and the resend counts in 200 ms.
qErr sReadAvailable(qLinkRecord* link, bool stopAtPacket, bool* gotByte) {
    bool read = false;
    qErr err = sReadBytes(link, stopAtPacket, &read);
    if (read) {
        *gotByte = true;
        link->quietSince = qTime_GetMonotonicMS();
    }
    return err;
}

// A failed read: the link is no longer RUNNING, which ends every wait on it,
// and it stays IO_ERROR until the stream delivers again or the link is reset.
// A lost connection (qErrConnection, qErrEOF) lands here as well.
void sReadFailed(qLinkRecord* link, qErr err) {
    qDebug_Printf(qDEBUG_LINK, " sInPipeProcess(%d) IO_ERROR [qStream_Read()==>%d]\n", link->id,
                  static_cast<int>(err));
    sSetStatus(link, IO_ERROR);
}

// The in-pipe sleeps here while a caller reads for itself, up to *sleepMs
// (woken earlier when that caller leaves and the in-pipe is needed, or the
// link stops); the next sleep is longer while callers keep reading.
void sStandAside(qLinkRecord* link, uint32_t* sleepMs) {
    bool back = sWaitState(link, *sleepMs,
                           [link] { return link->selfReaders.load() == 0 || !link->running.load(); });
    if (!back) *sleepMs = *sleepMs * 2 > sSTAND_ASIDE_MAX_MS ? sSTAND_ASIDE_MAX_MS : *sleepMs * 2;
}

// The in-pipe's reads that end in a wake-up by qLink_Sync clear it, unless a
// caller reads for itself: that caller has to see the wake-up first (it then
// leaves the stream, and the wake-up is cleared on the in-pipe's next round).
void sClearSyncWake(qLinkRecord* link) {
    std::lock_guard<std::mutex> guard(link->stateLock);
    if (link->running.load() && link->selfReaders.load() == 0) qStream_ClearWake(link->stream);
}

void sInPipeProcess(void* argument) {
    qLinkRecord* link = static_cast<qLinkRecord*>(argument);
    {
        std::lock_guard<std::mutex> reading(link->readLock);
        link->heartbeatState = 0;
        link->syncByte = 1;
        link->syncState = kSyncStateSynced;
        link->quietSince = qTime_GetMonotonicMS();
        link->readFailed = false;
    }
    sSetStatus(link, RUNNING);
    link->inStarted.store(true);
    sNotifyState(link);
    qDebug_Printf(qDEBUG_LINK, " sInPipeProcess(%d) -- syncing\n", link->id);

    int spurious = 0;
    uint32_t asideMs = sSTAND_ASIDE_MS;
    while (link->running.load()) {
        if (link->selfReaders.load() != 0) {
            sStandAside(link, &asideMs);
            continue;
        }
        asideMs = sSTAND_ASIDE_MS;
        uint32_t waitMs = sIDLE_WAIT_MS;
        bool gotByte = false;
        bool pause = false;
        qErr err;
        {
            std::lock_guard<std::mutex> reading(link->readLock);
            // A caller that started reading for itself after the check above
            // has the stream now (it took this lock after registering).
            if (link->selfReaders.load() != 0) continue;
            if (link->readFailed) {
                // A caller's read failed and it marked the link IO_ERROR;
                // pause as after a failure of our own.
                link->readFailed = false;
                pause = true;
                err = qErrIO;
            } else {
                err = sReadAvailable(link, false, &gotByte);
            }
            if (err == qErrNotReady) {
                int32_t status = link->status.load();
                if (status == IO_ERROR || (status == SYNCING && link->syncState == kSyncStateSynced)) {
                    sStartSync(link);
                    continue;
                }
                if (status == SYNCING) {
                    uint64_t quiet = qTime_GetMonotonicMS() - link->quietSince;
                    if (quiet >= sSYNC_RESEND_MS) {
                        sStartSync(link);
                        continue;
                    }
                    waitMs = static_cast<uint32_t>(sSYNC_RESEND_MS - quiet);
                }
            }
        }
        if (gotByte) spurious = 0;
        if (err == qErrNone) continue;
        if (err != qErrNotReady) {
            if (!pause) sReadFailed(link, err);
            sPause(link, sREAD_RETRY_MS);
            continue;
        }
        uint64_t before = qTime_GetMonotonicMS();
        qErr waited = qStream_WaitReadable(link->stream, waitMs);
        if (waited == qErrCancel && link->running.load()) {
            // Woken by qLink_Sync: go round and start synchronising now.
            sClearSyncWake(link);
        } else if (waited == qErrNone && qTime_GetMonotonicMS() == before) {
            // A transport whose wait keeps reporting data that its read
            // then does not deliver must not turn this loop into a spin.
            if (++spurious >= sSPURIOUS_LIMIT) {
                spurious = 0;
                sPause(link, sSPURIOUS_PAUSE_MS);
            }
        }
    }
    qDebug_Printf(qDEBUG_LINK, " sInPipeProcess(%d) terminating\n", link->id);
}

// ---------------------------------------------------------------- out-pipe

// The out-pipe waits until a packet is queued but leaves it there, so that
// it takes it out under the write lock.
struct OutWait {
    const qLinkRecord* link;
    bool seen;
};

bool sPeek(const qPacket*, const void* reference) {
    const_cast<OutWait*>(static_cast<const OutWait*>(reference))->seen = true;
    return false;
}

bool sKeepOutWaiting(const void* reference) {
    const OutWait* wait = static_cast<const OutWait*>(reference);
    return !wait->seen && wait->link->running.load();
}

void sWritePacket(qLinkRecord* link, const qPacket* packet) {
    uint8_t bytes[kPacketMaxBytes];
    size_t used = 0;
    if (qPacket_GetBytes(packet, bytes, sizeof(bytes), &used) != qErrNone) return;
    sPrintPacket("sOutPipeProcess", link->id, packet);
    const bool logging = sLogging(link);
    qErr err = qStream_Write(link->stream, bytes, used);
    if (err != qErrNone) qDebug_Printf(qDEBUG_LINK, "sOutPipeProcess error writing: %d\n", static_cast<int>(err));
    if (logging) sLog(link, qPACKETLOG_SENT, packet);
}

// Writes the packets the out-pipe took in one batch and frees them: pooled,
// into writes that each end once they pass qLINK_POOL_LIMIT bytes; else one
// write per packet. A failed write loses its own packets only: the batch goes
// on with the next write, and nothing is written twice.
void sWriteBatch(qLinkRecord* link, qPacket** batch, size_t count, uint8_t* pool) {
    size_t next = 0;
    while (next < count) {
        if (!link->pooled.load()) {
            sWritePacket(link, batch[next]);
            qPacket_Destroy(&batch[next]);
            ++next;
            continue;
        }
        size_t used = 0;
        do {
            size_t n = 0;
            sPrintPacket("sOutPipeProcess", link->id, batch[next]);
            if (qPacket_GetBytes(batch[next], pool + used, qLINK_POOL_SIZE - used, &n) == qErrNone) {
                used += n;
                sLog(link, qPACKETLOG_SENT, batch[next]);
            }
            qPacket_Destroy(&batch[next]);
            ++next;
        } while (next < count && used <= qLINK_POOL_LIMIT);
        qErr err = qStream_Write(link->stream, pool, used);
        if (err != qErrNone) {
            qDebug_Printf(qDEBUG_LINK, "sOutPipeProcess error writing pooled: %d\n", static_cast<int>(err));
        }
    }
}

// The out-pipe takes everything queued when it wakes in one go (one hold of
// the FIFO's lock rather than one per packet) and, when pooling is on, writes
// it with as few writes as the pool allows: one for a burst of requests.
void sOutPipeProcess(void* argument) {
    qLinkRecord* link = static_cast<qLinkRecord*>(argument);
    link->outStarted.store(true);
    sNotifyState(link);
    const qPacketFifoId out = link->outFifo.load();
    uint8_t pool[qLINK_POOL_SIZE];
    // As many as the FIFO holds at most.
    constexpr size_t kBatch = qPACKETFIFO_CAPACITY;
    qPacket* batch[kBatch];

    while (link->running.load()) {
        if (qPacketFifo_GetLength(out) == 0) {
            OutWait wait{link, false};
            qPacketFifo_AwaitFirstWhile(out, sPeek, &wait, sIDLE_WAIT_MS, sKeepOutWaiting, &wait);
            continue;
        }
        std::lock_guard<std::mutex> writing(link->writeLock);
        size_t count = qPacketFifo_TakeBatch(out, batch, kBatch, SIZE_MAX);
        sWriteBatch(link, batch, count, pool);
    }
    // Whatever is still queued (route off among it) goes out now, one write
    // each; failures no longer matter.
    std::lock_guard<std::mutex> writing(link->writeLock);
    for (qPacket* packet = qPacketFifo_Get(out); packet != nullptr; packet = qPacketFifo_Get(out)) {
        size_t used = 0;
        if (qPacket_GetBytes(packet, pool, sizeof(pool), &used) == qErrNone) qStream_Write(link->stream, pool, used);
        qPacket_Destroy(&packet);
    }
    qDebug_Printf(qDEBUG_LINK, " sOutPipeProcess(%d) terminating\n", link->id);
}

// One caller's wait: its link, and the link's leftRunning count when the
// wait began.
struct AwaitState {
    const qLinkRecord* link;
    uint64_t leftRunning;
};

// Waits on the in FIFO only while the link is RUNNING and has not left
// RUNNING since the wait began.
bool sKeepAwaiting(const void* reference) {
    const AwaitState* wait = static_cast<const AwaitState*>(reference);
    const qLinkRecord* link = wait->link;
    return link->running.load() && link->status.load() == RUNNING && link->leftRunning.load() == wait->leftRunning;
}

// Waits on the in FIFO while the link's threads run and the connection has
// not been lost (a resynchronisation does not end these waits).
bool sKeepAwaitingAny(const void* reference) {
    const qLinkRecord* link = static_cast<const AwaitState*>(reference)->link;
    int32_t status = link->status.load();
    return link->running.load() && (status == RUNNING || status == SYNCING || status == UNKNOWN_ERROR);
}

bool sSelectAll(const qPacket*, const void*) {
    return true;
}

// ---------------------------------------------------------------- reading for oneself

// Registers the calling thread as the one caller reading the stream for
// itself: only while the link runs in step, over a stream whose wait may run
// alongside reads (the in-pipe may be in its wait; TCP sockets), and not
// when another caller already does.
bool sBeginReading(qLinkRecord* link) {
    std::lock_guard<std::mutex> guard(link->stateLock);
    if (!link->running.load() || link->status.load() != RUNNING || !link->inStarted.load() ||
        link->selfReaders.load() != 0 || !qStream_CanWaitAlongsideReads(link->stream)) {
        return false;
    }
    link->selfReaders.store(1);
    return true;
}

// Hands the stream back to the in-pipe. It is woken at once when callers
// wait on the in FIFO, the link left RUNNING (resynchronisation, a failed
// read) or is stopping (qLink_Stop waits for this); otherwise it finds the
// stream free at its next check, and a caller's next wait reads for itself.
void sEndReading(qLinkRecord* link) {
    bool wake;
    {
        std::lock_guard<std::mutex> guard(link->stateLock);
        link->selfReaders.store(0);
        wake = link->fifoWaiters.load() != 0 || !link->running.load() || link->status.load() != RUNNING;
    }
    if (wake) link->stateChanged.notify_all();
}

// Waits on the in FIFO for packets the in-pipe (or a caller reading for
// itself) queues. Counted, so that the in-pipe does not stand aside longer
// than needed while such a wait goes on.
qPacket* sAwaitQueued(qLinkRecord* link, qPacketFifoId in, qLink_PacketFilter filter, const void* reference,
                      uint32_t timeoutMs, qPacketFifo_Condition keepWaiting, const AwaitState* wait,
                      int64_t* mark) {
    bool wake;
    {
        std::lock_guard<std::mutex> guard(link->stateLock);
        link->fifoWaiters.fetch_add(1);
        // While a caller reads for itself, it wakes the in-pipe when it leaves.
        wake = link->selfReaders.load() == 0;
    }
    if (wake) link->stateChanged.notify_all();
    qPacket* found = qPacketFifo_AwaitFirstAfter(in, filter, reference, timeoutMs, keepWaiting, wait, mark);
    {
        std::lock_guard<std::mutex> guard(link->stateLock);
        link->fifoWaiters.fetch_sub(1);
    }
    return found;
}

// A user filter is documented to run on the in-pipe, so while one is
// installed callers leave the reading to it. Under readLock (installing a
// filter takes it too, so none appears during a round of reading).
bool sHasUserFilter(qLinkRecord* link) {
    return link->userFilterSet.load(std::memory_order_acquire);
}

// Reads the stream for the calling thread until the filter selects a packet
// from the in FIFO (returned) or reading for itself should end: the deadline
// passed, the link left RUNNING or is stopping, the stream was woken, a read
// failed, a user filter was installed, or the stream's wait keeps returning
// without anything to read. Registered by sBeginReading, so the in-pipe does
// not read meanwhile; every packet that reaches the in FIFO while this runs
// is put there by this thread, so looking at the FIFO after each round of
// reading misses nothing. *mark carries the filter's progress.
//
// When the peer shares the CPU or answers fast, its answer is usually there
// by the time the request's write returns: reading at once then saves the
// stream's wait, a system call per round trip. When the peer is slower, that
// read finds nothing and is the extra call. So the first round reads before
// waiting while that keeps finding bytes; once it found none, callers go
// straight to the wait, and every 16th tries reading first again to notice
// when answers come at once again.
constexpr uint8_t sREAD_FIRST_PROBE = 16;

qPacket* sReadForSelf(qLinkRecord* link, qPacketFifoId in, qLink_PacketFilter filter, const void* reference,
                      uint64_t deadline, int64_t* mark) {
    qStream* stream = link->stream;
    int spurious = 0;
    bool instant = false;
    bool first = true;
    bool read = true;
    for (;;) {
        bool gotByte = false;
        qErr err = qErrNotReady;
        {
            // Taking the lock also waits out a round of the in-pipe that
            // began before this thread registered; what it queued is seen here.
            std::lock_guard<std::mutex> reading(link->readLock);
            if (link->readFailed || sHasUserFilter(link)) return nullptr;
            if (first) {
                read = link->readBeforeWait || ++link->readProbe % sREAD_FIRST_PROBE == 0;
            }
            if (read) {
                err = sReadAvailable(link, true, &gotByte);
                if (err != qErrNone && err != qErrNotReady) {
                    sReadFailed(link, err);
                    link->readFailed = true;  // the in-pipe pauses before reading again
                    return nullptr;
                }
                if (first) link->readBeforeWait = gotByte;
            }
            first = false;
            read = true;
            qPacket* found = qPacketFifo_TakeFirstAfter(in, filter, reference, mark);
            if (found != nullptr) return found;
        }
        if (gotByte) {
            spurious = 0;
        } else if (instant && ++spurious >= sSPURIOUS_LIMIT) {
            return nullptr;
        }
        instant = false;
        if (!link->running.load() || link->status.load() != RUNNING) return nullptr;
        if (err == qErrNone) continue;
        uint64_t now = qTime_GetMonotonicMS();
        if (now >= deadline) return nullptr;
        qErr waited = qStream_WaitReadable(stream, static_cast<uint32_t>(deadline - now));
        if (waited != qErrNone) return nullptr;  // time-out, or woken by qLink_Stop / qLink_Sync
        instant = qTime_GetMonotonicMS() == now;
    }
}

// The waits of qLink_AwaitPacket and qLink_AwaitFirst: read for oneself when
// allowed, then (or else) wait on the in FIFO for the rest of the time, which
// also gives the final answer when the link stopped or the time ran out.
qPacket* sAwait(qLinkRecord* link, qLink_PacketFilter filter, const void* reference, uint32_t timeoutMs,
                qPacketFifo_Condition keepWaiting) {
    const uint64_t deadline = qTime_GetMonotonicMS() + timeoutMs;
    const qPacketFifoId in = link->inFifo.load();
    const AwaitState wait = {link, link->leftRunning.load()};
    int64_t mark = INT64_MIN;
    if (sBeginReading(link)) {
        qPacket* found = sReadForSelf(link, in, filter, reference, deadline, &mark);
        sEndReading(link);
        if (found != nullptr) return found;
        // Every packet queued meanwhile was looked at while reading; when the
        // wait has to end (the link left RUNNING, also for a resynchronisation
        // that is already over), leftovers queued since must not answer it.
        if (!keepWaiting(&wait)) return nullptr;
    }
    uint64_t now = qTime_GetMonotonicMS();
    uint32_t remaining = now >= deadline ? 0 : static_cast<uint32_t>(deadline - now);
    return sAwaitQueued(link, in, filter, reference, remaining, keepWaiting, &wait, &mark);
}
}  // namespace

qLinkRecord::~qLinkRecord() {
    qMutex_Destroy(&logMutex);
    qMutex_Destroy(&userFilterMutex);
}

// ---------------------------------------------------------------- engine

int32_t qLink_Init(int32_t id, qStream* stream) {
    qDebug_Printf(qDEBUG_LINK, "qLink_Init(%d, %p)\n", id, static_cast<void*>(stream));
    qLinkRef link = qLinkTable_GetLink(id);
    if (!link) return 0;
    char name[256];
    if (link->userFilterMutex == nullptr) {
        snprintf(name, 255, "qLink(%p)->userFilterSema", static_cast<void*>(link.get()));
        link->userFilterMutex = qMutex_Create(name);
    }
    if (link->logMutex == nullptr) {
        snprintf(name, 255, "LOG_SEMA_%p", static_cast<void*>(link.get()));
        link->logMutex = qMutex_Create(name);
    }
    qPacketFifoId in = qPacketFifo_Create();
    qPacketFifoId out = qPacketFifo_Create();
    if (link->userFilterMutex == nullptr || link->logMutex == nullptr || in == 0 || out == 0) {
        if (in != 0) qPacketFifo_Destroy(&in);
        if (out != 0) qPacketFifo_Destroy(&out);
        return 0;
    }
    if (link->incoming == nullptr) link->incoming = qPacket_Create();
    if (link->incoming == nullptr) {
        qPacketFifo_Destroy(&in);
        qPacketFifo_Destroy(&out);
        return 0;
    }
    qPacket_Reset(link->incoming);
    link->id = id;
    link->running.store(false);
    link->status.store(stream != nullptr ? STOPPED : INVALID_LINK);
    link->inFifo.store(in);
    link->outFifo.store(out);
    link->inProcedure = sInPipeProcess;
    link->outProcedure = sOutPipeProcess;
    link->inStarted.store(false);
    link->outStarted.store(false);
    link->stream = stream;
    link->heartbeatState = 0;
    link->syncState = kSyncStateSynced;
    link->pooled.store(false);
    qMutex_Lock(link->logMutex);
    link->packetLogMade.store(false, std::memory_order_release);
    qPacketLog_Destroy(&link->packetLog);
    link->packetLogSize = 0;
    qMutex_Unlock(link->logMutex);
    qMutex_Lock(link->userFilterMutex);
    link->userFilter = nullptr;
    link->userFilterReference = nullptr;
    link->userFilterSet.store(false, std::memory_order_release);
    qMutex_Unlock(link->userFilterMutex);
    link->magic.store(qLINK_MAGIC);
    qDebug_Printf(qDEBUG_LINK, " leaving qLink_Init(%d, %p)", id, static_cast<void*>(stream));
    return id;
}

qErr qLink_Start(int32_t id) {
    qDebug_Printf(qDEBUG_LINK, " qLink_Start(%d)\n", id);
    qLinkRef link = sValidLink(id);
    if (!link) return qErrParam;
    if (link->inThread != nullptr && link->outThread != nullptr && link->running.load()) return qErrNone;

    link->running.store(true);
    sSetStatus(link.get(), INITIALIZING);
    link->heartbeatState = 0;
    link->inStarted.store(false);
    link->outStarted.store(false);
    link->inThread = qThread_Create(link->inProcedure, link.get());
    if (link->inThread != nullptr) link->outThread = qThread_Create(link->outProcedure, link.get());
    if (link->inThread == nullptr || link->outThread == nullptr) {
        link->running.store(false);
        sNotifyState(link.get());
        if (link->stream != nullptr) qStream_Wake(link->stream);
        qThread_Destroy(&link->inThread);
        if (link->stream != nullptr) qStream_ClearWake(link->stream);
        sSetStatus(link.get(), STOPPED);
        qDebug_Printf(qDEBUG_LINK, " leaving qLink_Start(%d)==> error: %d\n", id, static_cast<int>(qErrResource));
        return qErrResource;
    }
    bool up = sWaitState(link.get(), sSTART_WAIT_MS,
                         [&link] { return link->inStarted.load() && link->outStarted.load(); });
    if (!up) {
        qDebug_Printf(qDEBUG_LINK, " leaving qLink_Start(%d)==> error: %d\n", id, static_cast<int>(qErrIndexRange));
        return qErrIndexRange;
    }
    qErr err = qLink_ForceRoute(id, 1);
    qDebug_Printf(qDEBUG_LINK, " leaving qLink_Start(%d)==> error: %d\n", id, static_cast<int>(err));
    return err;
}

qErr qLink_Stop(qLinkRecord* link) {
    if (link == nullptr) return qErrParam;
    qDebug_Printf(qDEBUG_LINK, " qLink_Stop(%d)\n", link->id);
    int32_t status = link->status.load();
    if (status == STOPPED || status == STOPPING) return qErrNone;
    sSetStatus(link, STOPPING);
    qErr err = qErrNone;
    if (link->inThread != nullptr || link->outThread != nullptr) {
        static const uint8_t off = 0;
        if (link->inThread != nullptr && link->outThread != nullptr) {
            err = sPutControl(link, kRouteAddress, 1, &off);
        }
        link->running.store(false);
        sNotifyState(link);
        // End the in-pipe's wait on the transport, any write stuck retrying a
        // full socket, and the out-pipe's wait on its FIFO, at once; the
        // out-pipe then sends what is queued.
        if (link->stream != nullptr) qStream_Wake(link->stream);
        qPacketFifo_Wake(link->outFifo.load());
        // A caller writing a packet itself has finished once the lock is
        // free, and no caller starts another now that running is clear.
        {
            std::lock_guard<std::mutex> writing(link->writeLock);
        }
        // Likewise a caller reading the stream for itself: it leaves at once
        // (its stream wait sees the wake-up), and none registers any more.
        // The stream must not be cleared, replaced or freed before.
        while (!sWaitState(link, sIDLE_WAIT_MS, [link] { return link->selfReaders.load() == 0; })) {
        }
        int inJoin = link->inThread != nullptr ? qThread_Destroy(&link->inThread) : 0;
        int outJoin = link->outThread != nullptr ? qThread_Destroy(&link->outThread) : 0;
        if (inJoin != 0 || outJoin != 0) err = qErrUnknown;
        if (link->stream != nullptr) qStream_ClearWake(link->stream);
        link->inStarted.store(false);
        link->outStarted.store(false);
        qPacket_Reset(link->incoming);
    }
    link->heartbeatState = 0;
    sSetStatus(link, STOPPED);
    qDebug_Printf(qDEBUG_LINK, " leaving qLink_Stop(%d)==>%d\n", link->id, static_cast<int>(err));
    return err;
}

qErr qLink_ForceRoute(int32_t id, uint8_t on) {
    qDebug_Printf(qDEBUG_LINK, " qLink_ForceRoute(%d)\n", id);
    qLinkRef link = qLinkTable_GetLink(id);
    if (!link) return qErrNotFound;
    if (!sValid(link)) return qErrParam;
    return sPutControl(link.get(), kRouteAddress, 1, &on);
}

qErr qLink_Sync(int32_t id) {
    qDebug_Printf(qDEBUG_LINK, " qLink_Sync(%d)\n", id);
    qLinkRef link = sValidLink(id);
    if (!link) return qErrParam;
    sSetStatus(link.get(), SYNCING);
    // Let the in-pipe start at once instead of after its current wait.
    if (link->stream != nullptr && link->running.load()) qStream_Wake(link->stream);
    bool synced = sWaitState(link.get(), sSYNC_WAIT_MS,
                             [&link] { return link->status.load() == RUNNING || !link->running.load(); });
    qErr err = synced && link->status.load() == RUNNING ? qErrNone : qErrNotReady;
    qPacketFifo_DrainPackets(link->outFifo.load(), sSelectAll, nullptr);
    sPause(link.get(), sSYNC_SETTLE_MS);
    qPacketFifo_DrainPackets(link->inFifo.load(), sSelectAll, nullptr);
    return err;
}

qErr qLink_ReleaseRecord(qLinkRecord* link) {
    if (link == nullptr) return qErrParam;
    link->magic.store(0);
    qPacketFifoId in = link->inFifo.exchange(0);
    qPacketFifoId out = link->outFifo.exchange(0);
    if (in != 0) qPacketFifo_Destroy(&in);
    qErr err = out != 0 ? qPacketFifo_Destroy(&out) : qErrNone;
    if (link->incoming != nullptr) qPacket_Destroy(&link->incoming);
    if (link->logMutex != nullptr) {
        qMutex_Lock(link->logMutex);
        link->packetLogMade.store(false, std::memory_order_release);
        qPacketLog_Destroy(&link->packetLog);
        qMutex_Unlock(link->logMutex);
    }
    if (link->stream != nullptr) qStream_Destroy(&link->stream);
    link->status.store(INVALID_LINK);
    return err;
}

// ---------------------------------------------------------------- packets

linkStatus qLink_GetStatus(int32_t id) {
    qLinkRef link = sValidLink(id);
    return link ? static_cast<linkStatus>(link->status.load()) : INVALID_LINK;
}

qErr qLink_AwaitNotRunning(int32_t id, uint32_t timeoutMs) {
    qLinkRef link = sValidLink(id);
    if (!link) return qErrNone;
    bool left = sWaitState(link.get(), timeoutMs,
                           [&link] { return link->status.load() != RUNNING || !link->running.load(); });
    return left ? qErrNone : qErrTimeout;
}

// Writes the packets on the calling thread when nothing is queued before them
// and the writer is idle, as the out-pipe would write them: pooled into as
// few writes as the pool holds when pooling is on, else one write each. A
// write failure drops the packets as it would on the out-pipe. False when
// they must be queued instead.
bool sWriteNow(qLinkRecord* link, const qPacket* const* packets, size_t count) {
    if (!link->running.load()) return false;
    std::unique_lock<std::mutex> writing(link->writeLock, std::try_to_lock);
    if (!writing.owns_lock() || !link->running.load() || !link->outStarted.load() ||
        qPacketFifo_GetLength(link->outFifo.load()) != 0)
        return false;
    if (!link->pooled.load()) {
        for (size_t i = 0; i < count; ++i) sWritePacket(link, packets[i]);
        return true;
    }
    uint8_t pool[qLINK_POOL_SIZE];
    size_t next = 0;
    while (next < count) {
        size_t used = 0;
        while (next < count && used <= qLINK_POOL_LIMIT) {
            size_t n = 0;
            sPrintPacket("qLink_PutPackets", link->id, packets[next]);
            if (qPacket_GetBytes(packets[next], pool + used, sizeof(pool) - used, &n) == qErrNone) {
                used += n;
                sLog(link, qPACKETLOG_SENT, packets[next]);
            }
            ++next;
        }
        qErr err = qStream_Write(link->stream, pool, used);
        if (err != qErrNone)
            qDebug_Printf(qDEBUG_LINK, "qLink_PutPackets error writing pooled: %d\n", static_cast<int>(err));
    }
    return true;
}

bool sPacketFits(const qPacket* packet) { return qVALIDPACKET(packet) && packet->dataSize <= kPacketMaxData; }

qErr qLink_PutPackets(int32_t id, const qPacket* const* packets, size_t count) {
    qLinkRef link = sValidLink(id);
    if (!link || (packets == nullptr && count != 0)) return qErrParam;
    for (size_t i = 0; i < count; ++i)
        if (!sPacketFits(packets[i])) return qErrParam;
    if (count == 0 || sWriteNow(link.get(), packets, count)) return qErrNone;
    for (size_t i = 0; i < count; ++i) {
        qErr err = qPacketFifo_Put(link->outFifo.load(), packets[i]);
        if (err != qErrNone) return err;
    }
    return qErrNone;
}

qErr qLink_PutPacket(int32_t id, const qPacket* packet) {
    qLinkRef link = sValidLink(id);
    if (!link) return qErrParam;
    // With pooling on a lone packet goes to the out-pipe, which pools it with
    // whatever else is queued by the time it writes.
    if (!link->pooled.load() && sPacketFits(packet) && sWriteNow(link.get(), &packet, 1)) return qErrNone;
    return qPacketFifo_Put(link->outFifo.load(), packet);
}

qPacket* qLink_GetPacket(int32_t id) {
    qLinkRef link = sValidLink(id);
    return link ? qPacketFifo_Get(link->inFifo.load()) : nullptr;
}

qPacket* qLink_AwaitPacket(int32_t id, uint32_t timeoutMs) {
    qLinkRef link = sValidLink(id);
    if (!link) return nullptr;
    return sAwait(link.get(), nullptr, nullptr, timeoutMs, sKeepAwaitingAny);
}

qPacket* qLink_GetFirst(int32_t id, qLink_PacketFilter filter, const void* reference) {
    qLinkRef link = sValidLink(id);
    return link ? qPacketFifo_GetFirst(link->inFifo.load(), filter, reference) : nullptr;
}

qPacket* qLink_AwaitFirst(int32_t id, qLink_PacketFilter filter, const void* reference, uint32_t timeoutMs) {
    qLinkRef link = sValidLink(id);
    if (!link || link->status.load() != RUNNING || !link->running.load()) return nullptr;
    return sAwait(link.get(), filter, reference, timeoutMs, sKeepAwaiting);
}

size_t qLink_DrainPackets(int32_t id, qLink_PacketFilter filter, const void* reference) {
    qLinkRef link = sValidLink(id);
    return link ? qPacketFifo_DrainPackets(link->inFifo.load(), filter, reference) : 0;
}

qErr qLink_InstallUserPacketFilter(int32_t id, qLink_UserPacketFilter filter, void* reference) {
    qLinkRef link = sValidLink(id);
    if (!link) return qErrParam;
    // Not while someone is in a round of reading: a caller reading for
    // itself checks for a filter only at the start of each round.
    std::lock_guard<std::mutex> reading(link->readLock);
    qMutex_Lock(link->userFilterMutex);
    link->userFilter = filter;
    link->userFilterReference = filter != nullptr ? reference : nullptr;
    link->userFilterSet.store(filter != nullptr, std::memory_order_release);
    qMutex_Unlock(link->userFilterMutex);
    return qErrNone;
}

qErr qLink_EnablePooledPackets(int32_t id, bool pooled) {
    qLinkRef link = sValidLink(id);
    if (!link) return qErrParam;
    link->pooled.store(pooled);
    return qErrNone;
}

// ---------------------------------------------------------------- packet log

qErr qLink_PacketDebug_SetLogSize(int32_t id, int32_t size) {
    qLinkRef link = sValidLink(id);
    if (!link || size > qLINK_MAX_LOG_SIZE) return qErrParam;
    qMutex_Lock(link->logMutex);
    qErr err = qErrNone;
    if (link->packetLog != nullptr) {
        err = qErrBusy;
    } else {
        link->packetLogSize = size < 0 ? 0 : static_cast<uint32_t>(size);
    }
    qMutex_Unlock(link->logMutex);
    return err;
}

qErr qLink_PacketDebug_Enable(int32_t id) {
    qLinkRef link = sValidLink(id);
    if (!link) return qErrParam;
    if (link->logMutex == nullptr) return qErrResource;
    qMutex_Lock(link->logMutex);
    if (link->packetLog == nullptr) {
        link->packetLog = qPacketLog_Create(link->packetLogSize != 0 ? link->packetLogSize : qPACKETLOG_DEFAULT_SIZE);
    }
    qErr err = link->packetLog != nullptr ? qErrNone : qErrResource;
    if (link->packetLog != nullptr) link->packetLog->enabled = true;
    link->packetLogMade.store(link->packetLog != nullptr, std::memory_order_release);
    qMutex_Unlock(link->logMutex);
    return err;
}

qErr qLink_PacketDebug_Disable(int32_t id) {
    qLinkRef link = sValidLink(id);
    if (!link) return qErrParam;
    qMutex_Lock(link->logMutex);
    qErr err = qErrNotReady;
    if (link->packetLog != nullptr) {
        link->packetLog->enabled = false;
        err = qErrNone;
    }
    qMutex_Unlock(link->logMutex);
    return err;
}

qErr qLink_PacketDebug_Read(int32_t id, uint8_t* type, uint32_t* length, uint8_t* buffer) {
    qLinkRef link = sValidLink(id);
    if (!link || type == nullptr || length == nullptr || buffer == nullptr) return qErrParam;
    qMutex_Lock(link->logMutex);
    qErr err = link->packetLog != nullptr ? qPacketLog_Get(link->packetLog, type, length, buffer) : qErrNotReady;
    qMutex_Unlock(link->logMutex);
    return err;
}

qErr qLink_PacketDebug_Write(int32_t id, uint8_t type, uint8_t length, const uint8_t* bytes) {
    qLinkRef link = sValidLink(id);
    if (!link) return qErrParam;
    qMutex_Lock(link->logMutex);
    qErr err = link->packetLog != nullptr ? qPacketLog_Put(link->packetLog, type, length, bytes) : qErrNotReady;
    qMutex_Unlock(link->logMutex);
    return err;
}
