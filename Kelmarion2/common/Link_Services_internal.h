#pragma once
// Internal to the device library: the state behind a Link's stream
// subscriptions and packet log. Link::impl holds one LinkServices; the
// services themselves live in Link_Streams.cpp and Link_Store.cpp.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "Kelmarion2/common/Link.h"
#include "Kelmarion2/common/LocklessQueue_internal.h"
#include "Kelmarion2/common/qLogger_internal.h"

namespace Dunvessa {
namespace Kelmarion {

// One registered or learned stream. A learned entry (made for the exact key
// of a sample that only a wildcard registration matched) has no callback.
struct StreamEntry {
    uint64_t key = 0;
    bool fresh = false;  // a sample arrived since the value was last read
    Link::StreamCallback callback;
    void* userData = nullptr;
    uint32_t lastValue = 0;
};

// One callback job: the callable, its user data and a copy of the sample.
struct asyncPacket {
    Link::StreamCallback callback;
    void* userData = nullptr;
    qPacketPtr packet;
};

// Slots of the callback queue (one stays free: 499 jobs wait at most).
constexpr unsigned kAsyncQueueSlots = 500;

// What the engine's reader thread (the only producer) and the callback
// worker (the only consumer) share. Owned jointly by the link and the worker
// thread, so a worker that outlives its link (a link destroyed from inside
// one of its own callbacks) still finds its queue.
struct StreamWorker {
    StreamWorker() : asyncQueue(kAsyncQueueSlots) {}
    LocklessQueue_SPSC<asyncPacket> asyncQueue;
    // Bumped after jobs are queued and when the worker is told to stop; the
    // worker sleeps on it (an atomic wait) while the queue is empty.
    std::atomic<uint32_t> wake{0};
    std::atomic<bool> asyncStop{false};
    std::atomic<uint64_t> dropped{0};  // jobs lost to a full queue
};

class LinkServices {
public:
    LinkServices() = default;
    ~LinkServices();
    LinkServices(const LinkServices&) = delete;
    LinkServices& operator=(const LinkServices&) = delete;

    // ---------------------------------------------------------- streams
    std::map<uint64_t, StreamEntry> streams;  // under streamLock
    std::mutex streamLock;
    std::shared_ptr<StreamWorker> worker;     // under streamLock: the running worker, or none
    // One registration (table, filter, worker, module request) at a time;
    // never held while a worker is joined.
    std::mutex registerLock;
    std::thread workerThread;  // under registerLock
    int32_t filterLink = 0;    // under registerLock: engine link holding our filter, 0 = none

    // Queues the entry's callback with a copy of the packet (reader thread,
    // under streamLock). True when a job was queued.
    bool queueAsyncCallback(const StreamEntry& entry, const qPacket* packet);
    // Installs (on) or removes the stream filter in the engine link, starting
    // or stopping the worker. Under registerLock; a stopped worker's thread is
    // handed back through `retired` to be joined once the lock is released.
    qErr installStreamFilter(int32_t linkRef, bool on, std::thread* retired);
    // Removes the filter, clears the table and stops the worker, waiting for
    // it to end (unless called from the worker itself). Used before the
    // engine link is given back.
    void stopStreams(int32_t linkRef);
    static void finishRetired(std::thread& retired);

    // ---------------------------------------------------------- packet log
    qLogger* packetLogger = nullptr;
    int32_t loggerLink = 0;  // engine link the logger reads
    void closeLogger();
};

}  // namespace Kelmarion
}  // namespace Dunvessa
