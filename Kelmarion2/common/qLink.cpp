// The link engine: the in-pipe (reader) and out-pipe (writer) threads of a
// link, synchronisation with the module, heartbeat answers, routing switches
// and the packet interface over the link's two FIFOs.
//
// Neither thread spins: the in-pipe blocks in the stream's wait (poll on the
// transport and the stream's wake-up descriptor) when no byte is there, the
// out-pipe blocks on the out FIFO's condition variable, and both are woken at
// once when the link stops.
#include <cinttypes>
#include <cstdio>

#include "Kelmarion2/common/qLinkManagerInternal.h"

namespace {
// qLink_Start and qLink_Sync give the link this long (200 steps of 10 ms).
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

const uint8_t sSYNC_REQUEST_ADDRESS = 0xAD;
const uint8_t sROUTE_ADDRESS = 0xAF;

bool sValid(const qLinkRef& link) {
    return link && link->magic.load() == qLINK_MAGIC;
}

qLinkRef sValidLink(int32_t id) {
    qLinkRef link = sGetLink(id);
    return sValid(link) ? link : nullptr;
}

// Announces a status change to qLink_Start / qLink_Sync, and ends the waits
// of callers on the in FIFO when the link stops being RUNNING.
void sSetStatus(qLinkRecord* link, linkStatus status) {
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

void sLog(qLinkRecord* link, uint8_t type, const qPacket* packet) {
    if (link->logMutex == nullptr) return;
    qMutex_Lock(link->logMutex);
    if (link->packetLog != nullptr) {
        uint8_t bytes[qPACKET_MAX_BYTES];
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
    qPacket* packet = qPacket_CreateWithData(address, length, data);
    if (packet == nullptr) return qErrMemory;
    qErr err = qPacketFifo_Put(link->outFifo.load(), packet);
    qPacket_Destroy(&packet);
    return err;
}

// ---------------------------------------------------------------- in-pipe

void sStartSync(qLinkRecord* link) {
    sSetStatus(link, SYNCING);
    link->syncState = kSyncStateStart;
    qPacket_Reset(link->incoming);
    static const uint8_t none = 0;
    qErr err = qErrNone;
    for (int i = 0; i < qLINK_SYNC_REQUESTS; ++i) err = sPutControl(link, sSYNC_REQUEST_ADDRESS, 0, &none);
    if (err == qErrNone) link->syncState = kSyncStateByte1;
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

qErr sHandlePacket(qLinkRecord* link) {
    qPacket* p = link->incoming;
    if (!qPacket_IsComplete(p)) return qErrNone;
    sLog(link, qPACKETLOG_RECEIVED, p);
    bool consumed = false;
    qMutex_Lock(link->userFilterMutex);
    if (link->userFilter != nullptr) consumed = link->userFilter(p, link->userFilterReference);
    qMutex_Unlock(link->userFilterMutex);
    qErr err = qErrNone;
    if (!consumed && !sHandleHeartbeat(link, p)) {
        sPrintPacket("sHandlePacket", link->id, p);
        err = qPacketFifo_Put(link->inFifo.load(), p);
    }
    qPacket_Reset(p);
    return err;
}

void sInPipeProcess(void* argument) {
    qLinkRecord* link = static_cast<qLinkRecord*>(argument);
    link->heartbeatState = 0;
    link->syncByte = 1;
    link->syncState = kSyncStateSynced;
    sSetStatus(link, RUNNING);
    link->inStarted.store(true);
    sNotifyState(link);
    qDebug_Printf(qDEBUG_LINK, " sInPipeProcess(%d) -- syncing\n", link->id);

    uint64_t quietSince = qTime_GetMonotonicMS();
    bool retried = false;
    int spurious = 0;
    while (link->running.load()) {
        uint8_t byte = 0;
        qErr err = qStream_Read(link->stream, &byte, 1);
        if (err == qErrNotReady) {
            int32_t status = link->status.load();
            if (status == IO_ERROR || (status == SYNCING && link->syncState == kSyncStateSynced)) {
                sStartSync(link);
                quietSince = qTime_GetMonotonicMS();
                continue;
            }
            // A framing layer may hold a whole decoded packet once it has
            // read a frame's delimiter; ask once more before blocking.
            if (!retried) {
                retried = true;
                continue;
            }
            uint32_t waitMs = sIDLE_WAIT_MS;
            if (status == SYNCING) {
                uint64_t quiet = qTime_GetMonotonicMS() - quietSince;
                if (quiet >= sSYNC_RESEND_MS) {
                    sStartSync(link);
                    quietSince = qTime_GetMonotonicMS();
                    continue;
                }
                waitMs = static_cast<uint32_t>(sSYNC_RESEND_MS - quiet);
            }
            uint64_t before = qTime_GetMonotonicMS();
            qErr waited = qStream_WaitReadable(link->stream, waitMs);
            if (waited == qErrCancel && link->running.load()) {
                // Woken by qLink_Sync: go round and start synchronising now.
                qStream_ClearWake(link->stream);
            } else if (waited == qErrNone && qTime_GetMonotonicMS() == before) {
                // A transport whose wait keeps reporting data that its read
                // then does not deliver must not turn this loop into a spin.
                if (++spurious >= sSPURIOUS_LIMIT) {
                    spurious = 0;
                    sPause(link, sSPURIOUS_PAUSE_MS);
                }
            }
            continue;
        }
        retried = false;
        if (err != qErrNone) {
            // A lost connection (qErrConnection, qErrEOF) lands here as well:
            // the link is no longer RUNNING, which ends every wait on it, and
            // it stays IO_ERROR until the stream delivers again or the link
            // is reset.
            qDebug_Printf(qDEBUG_LINK, " sInPipeProcess(%d) IO_ERROR [qStream_Read()==>%d]\n", link->id,
                          static_cast<int>(err));
            sSetStatus(link, IO_ERROR);
            sPause(link, sREAD_RETRY_MS);
            continue;
        }
        spurious = 0;
        quietSince = qTime_GetMonotonicMS();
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
        if (sHandlePacket(link) != qErrNone) sSetStatus(link, UNKNOWN_ERROR);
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
    uint8_t bytes[qPACKET_MAX_BYTES];
    size_t used = 0;
    if (qPacket_GetBytes(packet, bytes, sizeof(bytes), &used) != qErrNone) return;
    sPrintPacket("sOutPipeProcess", link->id, packet);
    qErr err = qStream_Write(link->stream, bytes, used);
    if (err != qErrNone) qDebug_Printf(qDEBUG_LINK, "sOutPipeProcess error writing: %d\n", static_cast<int>(err));
    sLog(link, qPACKETLOG_SENT, packet);
}

void sOutPipeProcess(void* argument) {
    qLinkRecord* link = static_cast<qLinkRecord*>(argument);
    link->outStarted.store(true);
    sNotifyState(link);
    const qPacketFifoId out = link->outFifo.load();
    uint8_t pool[qLINK_POOL_SIZE];

    while (link->running.load()) {
        if (qPacketFifo_GetLength(out) == 0) {
            OutWait wait{link, false};
            qPacketFifo_AwaitFirstWhile(out, sPeek, &wait, sIDLE_WAIT_MS, sKeepOutWaiting, &wait);
            continue;
        }
        std::lock_guard<std::mutex> writing(link->writeLock);
        qPacket* packet = qPacketFifo_Get(out);
        if (packet == nullptr) continue;
        if (!link->pooled.load()) {
            sWritePacket(link, packet);
            qPacket_Destroy(&packet);
            continue;
        }
        sPrintPacket("sOutPipeProcess", link->id, packet);
        size_t used = 0;
        qPacket_GetBytes(packet, pool, sizeof(pool), &used);
        sLog(link, qPACKETLOG_SENT, packet);
        qPacket_Destroy(&packet);
        while (used <= qLINK_POOL_LIMIT) {
            qPacket* more = qPacketFifo_Get(out);
            if (more == nullptr) break;
            size_t n = 0;
            if (qPacket_GetBytes(more, pool + used, sizeof(pool) - used, &n) == qErrNone) {
                used += n;
                sLog(link, qPACKETLOG_SENT, more);
            }
            qPacket_Destroy(&more);
        }
        qErr err = qStream_Write(link->stream, pool, used);
        if (err != qErrNone) {
            qDebug_Printf(qDEBUG_LINK, "sOutPipeProcess error writing pooled: %d\n", static_cast<int>(err));
        }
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

// Waits on the in FIFO only while the link is RUNNING.
bool sKeepAwaiting(const void* reference) {
    const qLinkRecord* link = static_cast<const qLinkRecord*>(reference);
    return link->running.load() && link->status.load() == RUNNING;
}

// Waits on the in FIFO while the link's threads run and the connection has
// not been lost (a resynchronisation does not end these waits).
bool sKeepAwaitingAny(const void* reference) {
    const qLinkRecord* link = static_cast<const qLinkRecord*>(reference);
    int32_t status = link->status.load();
    return link->running.load() && (status == RUNNING || status == SYNCING || status == UNKNOWN_ERROR);
}

bool sSelectAll(const qPacket*, const void*) {
    return true;
}
}  // namespace

qLinkRecord::~qLinkRecord() {
    qMutex_Destroy(&logMutex);
    qMutex_Destroy(&userFilterMutex);
}

// ---------------------------------------------------------------- engine

int32_t qLink_Init(int32_t id, qStream* stream) {
    qDebug_Printf(qDEBUG_LINK, "qLink_Init(%d, %p)\n", id, static_cast<void*>(stream));
    qLinkRef link = sGetLink(id);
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
    qPacketLog_Destroy(&link->packetLog);
    link->packetLogSize = 0;
    qMutex_Unlock(link->logMutex);
    qMutex_Lock(link->userFilterMutex);
    link->userFilter = nullptr;
    link->userFilterReference = nullptr;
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
            err = sPutControl(link, sROUTE_ADDRESS, 1, &off);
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
    qLinkRef link = sGetLink(id);
    if (!link) return qErrNotFound;
    if (!sValid(link)) return qErrParam;
    return sPutControl(link.get(), sROUTE_ADDRESS, 1, &on);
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

qErr sReleaseRecord(qLinkRecord* link) {
    if (link == nullptr) return qErrParam;
    link->magic.store(0);
    qPacketFifoId in = link->inFifo.exchange(0);
    qPacketFifoId out = link->outFifo.exchange(0);
    if (in != 0) qPacketFifo_Destroy(&in);
    qErr err = out != 0 ? qPacketFifo_Destroy(&out) : qErrNone;
    if (link->incoming != nullptr) qPacket_Destroy(&link->incoming);
    if (link->logMutex != nullptr) {
        qMutex_Lock(link->logMutex);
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

qErr qLink_PutPacket(int32_t id, const qPacket* packet) {
    qLinkRef link = sValidLink(id);
    if (!link) return qErrParam;
    // Nothing queued and the writer idle: write the packet now instead of
    // handing it to the out-pipe. The result is the same as a put's; a write
    // failure drops the packet just as it would on the out-pipe.
    if (!link->pooled.load() && link->running.load() && qVALIDPACKET(packet) && packet->dataSize <= qPACKET_MAX_DATA) {
        std::unique_lock<std::mutex> writing(link->writeLock, std::try_to_lock);
        if (writing.owns_lock() && link->running.load() && link->outStarted.load() &&
            qPacketFifo_GetLength(link->outFifo.load()) == 0) {
            sWritePacket(link.get(), packet);
            return qErrNone;
        }
    }
    return qPacketFifo_Put(link->outFifo.load(), packet);
}

qPacket* qLink_GetPacket(int32_t id) {
    qLinkRef link = sValidLink(id);
    return link ? qPacketFifo_Get(link->inFifo.load()) : nullptr;
}

qPacket* qLink_AwaitPacket(int32_t id, uint32_t timeoutMs) {
    qLinkRef link = sValidLink(id);
    if (!link) return nullptr;
    return qPacketFifo_AwaitFirstWhile(link->inFifo.load(), nullptr, nullptr, timeoutMs, sKeepAwaitingAny, link.get());
}

qPacket* qLink_GetFirst(int32_t id, qLink_PacketFilter filter, const void* reference) {
    qLinkRef link = sValidLink(id);
    return link ? qPacketFifo_GetFirst(link->inFifo.load(), filter, reference) : nullptr;
}

qPacket* qLink_AwaitFirst(int32_t id, qLink_PacketFilter filter, const void* reference, uint32_t timeoutMs) {
    qLinkRef link = sValidLink(id);
    if (!link || !sKeepAwaiting(link.get())) return nullptr;
    return qPacketFifo_AwaitFirstWhile(link->inFifo.load(), filter, reference, timeoutMs, sKeepAwaiting, link.get());
}

size_t qLink_DrainPackets(int32_t id, qLink_PacketFilter filter, const void* reference) {
    qLinkRef link = sValidLink(id);
    return link ? qPacketFifo_DrainPackets(link->inFifo.load(), filter, reference) : 0;
}

qErr qLink_InstallUserPacketFilter(int32_t id, qLink_UserPacketFilter filter, void* reference) {
    qLinkRef link = sValidLink(id);
    if (!link) return qErrParam;
    qMutex_Lock(link->userFilterMutex);
    link->userFilter = filter;
    link->userFilterReference = filter != nullptr ? reference : nullptr;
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
