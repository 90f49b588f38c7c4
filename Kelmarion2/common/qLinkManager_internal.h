#pragma once
// Inside of the link engine: the link table, the link record and the engine
// operations the link creators use. Not for application code; the tests of
// the engine use it to reach the module queries and the table.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Kelmarion2/common/packetfifo_internal.h"
#include "Kelmarion2/common/qLink.h"
#include "Kelmarion2/common/qLogger_internal.h"
#include "Kelmarion2/common/qPacket.h"
#include "Kelmarion2/common/qPlatform.h"
#include "Kelmarion2/common/qStream.h"
#include "Kelmarion2/common/qDefs.h"

#define qLINK_MAGIC 0xCEED
// Largest packet log ring a caller may ask for (64 MiB).
#define qLINK_MAX_LOG_SIZE 0x4000000
// Pooled writes gather packets into a buffer of this size...
#define qLINK_POOL_SIZE 4096
// ...while it holds at most this many bytes (room for one more full packet).
#define qLINK_POOL_LIMIT (qLINK_POOL_SIZE - kPacketMaxBytes)

// Synchronisation states of the in-pipe.
enum : int32_t {
    kSyncStateSynced = 0,  // in step (not synchronising)
    kSyncStateStart = 1,   // requests must be (re)sent
    kSyncStateByte1 = 2,   // requests sent; waiting for the module's address byte
    kSyncStateByte2 = 3,   // waiting for the first length byte 0
    kSyncStateByte3 = 4,   // waiting for the address byte again
    kSyncStateByte4 = 5,   // waiting for the second length byte 0
};

// One link: its stream, its two FIFOs and its two threads. Shared between the
// table entry and any thread that is inside an operation of the link, so that
// destroying the link while another thread waits on it never frees memory
// under that thread; the resources are released by qLink_Destroy, the memory
// when the last holder lets go.
struct qLinkRecord {
    qLinkRecord() = default;
    ~qLinkRecord();  // releases the two mutexes
    qLinkRecord(const qLinkRecord&) = delete;
    qLinkRecord& operator=(const qLinkRecord&) = delete;

    std::atomic<uint16_t> magic{0};  // qLINK_MAGIC while the record is in use
    int32_t id = 0;
    std::atomic<bool> running{false};
    std::atomic<int32_t> status{INVALID_LINK};
    std::atomic<qPacketFifoId> inFifo{0};
    qPacket* incoming = nullptr;  // under readLock
    std::atomic<qPacketFifoId> outFifo{0};
    qThread* inThread = nullptr;
    qThread* outThread = nullptr;
    qThread_Procedure inProcedure = nullptr;
    qThread_Procedure outProcedure = nullptr;
    std::atomic<bool> inStarted{false};
    std::atomic<bool> outStarted{false};
    qStream* stream = nullptr;
    int32_t heartbeatState = 0;  // under readLock
    int32_t syncState = kSyncStateSynced;  // under readLock
    uint8_t syncByte = 0;  // under readLock
    uint64_t quietSince = 0;  // under readLock: last byte read or sync start (ms)
    bool readFailed = false;  // under readLock: a caller's read failed, the in-pipe pauses
    // Under readLock: whether a caller reading for itself reads before its
    // first wait (its answer was there at once last time), and a count that
    // makes every 16th caller try anyway (see sReadForSelf).
    bool readBeforeWait = true;
    uint8_t readProbe = 0;
    qPacketLog* packetLog = nullptr;  // under logMutex
    // packetLog != nullptr, readable without logMutex: every packet checks it,
    // and taking the mutex only to find no log cost two lock round trips each.
    std::atomic<bool> packetLogMade{false};
    uint32_t packetLogSize = 0;       // under logMutex
    qMutex* logMutex = nullptr;
    qLink_UserPacketFilter userFilter = nullptr;  // under userFilterMutex
    void* userFilterReference = nullptr;          // under userFilterMutex
    qMutex* userFilterMutex = nullptr;
    // userFilter != nullptr, readable without userFilterMutex (same reason).
    std::atomic<bool> userFilterSet{false};
    std::atomic<bool> pooled{false};

    // Serialises writes to the stream between the out-pipe and callers of
    // qLink_PutPacket that write an unpooled packet themselves when nothing
    // is queued before it (which saves a thread hand-over per request). The
    // out-pipe takes packets out of the out FIFO only while holding it, so
    // the order of packets on the wire is the order they were put.
    std::mutex writeLock;

    // Status changes and the started flags are announced here, so that
    // qLink_Start and qLink_Sync wait without polling, and the pauses of the
    // in-pipe after a read failure end at once when the link stops.
    std::mutex stateLock;
    std::condition_variable stateChanged;

    // Reading the stream and handling what it delivers (sync answers,
    // heartbeats, the user filter, queueing into the in FIFO) happens under
    // readLock, by the in-pipe or by a caller waiting in qLink_AwaitFirst /
    // qLink_AwaitPacket that reads for itself. A caller reading for itself
    // wakes straight from the stream's wait when its answer arrives instead
    // of waiting for the in-pipe to hand the packet over, which saves a
    // thread wake-up per request. At most one caller does so at a time
    // (selfReaders is 0 or 1, changed under stateLock); meanwhile the in-pipe
    // does not read and sleeps on stateChanged, and qLink_Stop waits until
    // that caller has left the stream. Waking the in-pipe each time a
    // caller leaves would cost a thread wake-up per request again, so the
    // in-pipe only checks back now and then (sleeps of 1 ms growing to 16 ms
    // while callers keep reading) and is woken at once only when it is
    // needed: callers wait on the in FIFO without reading (fifoWaiters), the
    // link left RUNNING, or it stops.
    std::mutex readLock;
    std::atomic<int32_t> selfReaders{0};
    std::atomic<int32_t> fifoWaiters{0};  // changed under stateLock
    // Counts the times the link left RUNNING. A wait that must end when the
    // link stops being RUNNING compares it with the count at its start, so a
    // resynchronisation that is over before the waiter looks still ends it.
    std::atomic<uint64_t> leftRunning{0};
};

typedef std::shared_ptr<qLinkRecord> qLinkRef;

// One entry of the link table.
struct qLinkEntry {
    int32_t id = 0;
    int32_t linkedId = 0;      // client link fronting a sharing server: the real link
    void* server = nullptr;    // sharing server made for this link, or null
    uint32_t identifier0 = 0;
    uint32_t identifier1 = 0;
    uint32_t identifier2 = 0;
    linkType type = INVALID;
    int16_t useCount = 0;
    qLinkEntry* next = nullptr;
    qLinkRef link;
    // How to open the stream again on a reset, for transports whose
    // identifiers do not say it (serial links: the port and its speed).
    std::string portName;
    int baudIndex = -1;
};

// ---------------------------------------------------------------- table
// Every table operation holds the table mutex ("qLink_Managed") for its own
// duration only. Entries are owned by the table; the functions below hand out
// ids, copies and record references, never entry pointers, so an entry that
// another thread extracts is never used after it is freed.

// A new entry (zeroed record, next id, use count 0) at the head of the list;
// its id, or 0 when memory runs out.
int32_t qLinkTable_CreateTrident(uint32_t identifier0, uint32_t identifier1, uint32_t identifier2, linkType type);
int32_t qLinkTable_Create(uint32_t identifier0, uint32_t identifier1, linkType type);
// Id of the first entry with (identifier0, type), or 0; *hasServer (when not
// null) tells whether that entry has a sharing server.
int32_t qLinkTable_LookupByIdentifier(uint32_t identifier0, linkType type, bool* hasServer);
// Id of the first entry with the three identifiers, or 0.
int32_t qLinkTable_LookupByTrident(uint32_t identifier0, uint32_t identifier1, uint32_t identifier2);
// True when an entry with this id exists; copies it (without next) when
// `copy` is not null.
bool qLinkTable_LookupByID(int32_t id, qLinkEntry* copy);
// Unlinks the entry and returns it (the caller frees it), or null.
qLinkEntry* qLinkTable_Extract(int32_t id);
// Adds delta to the use count; the new count, or INT32_MIN when no entry.
int32_t qLinkTable_ChangeUseCount(int32_t id, int32_t delta);
// Drops one use; when none remain the entry is extracted and returned (the
// caller tears it down), else null. *remaining gets the new count (or
// INT32_MIN when no entry).
qLinkEntry* qLinkTable_ReleaseUse(int32_t id, int32_t* remaining);
// The link record of an id, or null.
qLinkRef qLinkTable_GetLink(int32_t id);
// Sets the linked id / the serial reopening details of an entry.
qErr qLinkTable_SetLinkedID(int32_t id, int32_t linkedId);
// Attaches a sharing server to an entry (null detaches it).
qErr qLinkTable_SetServer(int32_t id, void* server);
qErr qLinkTable_SetSerialDetails(int32_t id, const char* portName, int baudIndex);
// Number of entries in the table.
size_t qLinkTable_CountEntries(void);

// ---------------------------------------------------------------- engine
// Fills the link record of a new or reset entry; id, or 0 when the entry is
// missing. Takes ownership of the stream (which may be null).
int32_t qLink_Init(int32_t id, qStream* stream);
// Starts both threads and waits (up to 2 s) until the link runs, then queues
// route on. qErrParam without a record, qErrResource when a thread cannot
// start, qErrIndexRange when the link does not come up.
qErr qLink_Start(int32_t id);
// Stops both threads (route off is sent first). Takes the record.
qErr qLink_Stop(qLinkRecord* link);
// Queues route on (1) or route off (0).
qErr qLink_ForceRoute(int32_t id, uint8_t on);
// Releases everything the record owns (after qLink_Stop): FIFOs (waiters
// wake with null), incoming packet, packet log, mutexes, stream. Returns the
// result of destroying the out FIFO.
qErr qLink_ReleaseRecord(qLinkRecord* link);

// ---------------------------------------------------------------- module queries
// Asks the module for its address with one sync request; qErrTimeout without
// an answer within 1000 ms, qErrIO for an answer that is not (address, 0).
qErr qLink_QueryModuleAddress(int32_t id, uint8_t* address);
// Hands a link-sharing server the module's address and model, asked through
// the client link id; after a failure the server forgets waiting clients.
qErr qLink_ConfigureServerDetails(int32_t id, void* server);
// Asks the module at `address` for its model code (system option 8):
// qErrTimeout without an answer within 1000 ms, qErrIO for another answer.
qErr qLink_QueryModel(int32_t id, uint8_t address, uint8_t* model);


