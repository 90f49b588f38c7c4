#include "Kelmarion2/common/packetfifo_internal.h"

#include <atomic>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>

namespace {

// One queued entry: its sequence number and the owned packet.
class SerialPacket {
public:
    SerialPacket(int64_t id, qPacketPtr packet) : mId(id), mPacket(std::move(packet)) {}
    SerialPacket(SerialPacket&&) = default;
    SerialPacket& operator=(SerialPacket&&) = default;
    SerialPacket(const SerialPacket&) = delete;
    SerialPacket& operator=(const SerialPacket&) = delete;
    int64_t getId() const { return mId; }
    const qPacket* getPacket() const { return mPacket.get(); }
    qPacket* release() { return mPacket.release(); }

private:
    int64_t mId;
    qPacketPtr mPacket;
};

class packetFifo {
public:
    std::deque<SerialPacket> queue;
    std::condition_variable condition;
    std::mutex lock;
    std::atomic<bool> alive{true};
    std::atomic<int64_t> windowStart{0};
    std::atomic<int64_t> nextSequence{0};

    // Callers hold the lock for all of these.
    void clearAndSyncWindow() {
        queue.clear();
        windowStart = nextSequence.load();
    }
    void syncWindow() { windowStart = queue.empty() ? nextSequence.load() : queue.front().getId(); }
    void eraseAndSyncWindow(std::deque<SerialPacket>::iterator position) {
        queue.erase(position);
        syncWindow();
    }
    void eraseAndSyncWindow(std::deque<SerialPacket>::iterator first, std::deque<SerialPacket>::iterator last) {
        queue.erase(first, last);
        syncWindow();
    }
    // Hands the entry's packet (the FIFO's own copy, made when it was put)
    // to the caller and erases the entry: no second copy on the way out.
    qPacket* takeOut(std::deque<SerialPacket>::iterator position) {
        qPacket* packet = position->release();
        eraseAndSyncWindow(position);
        return packet;
    }
};

std::map<qPacketFifoId, std::shared_ptr<packetFifo>> gpPacketFifoDictionary;
std::mutex gpPacketFifoDictionaryMutex;
std::atomic<qPacketFifoId> gpSequentialId{1};

// The FIFOs a thread used last. A link's threads and its callers go back and
// forth between the link's two FIFOs for every packet; remembering them
// spares the dictionary's global lock and search each time. Ids are never
// reused, and a destroyed FIFO is no longer alive, so a remembered entry that
// is still alive is the FIFO its id names.
struct RecentFifo {
    qPacketFifoId id = 0;
    std::weak_ptr<packetFifo> fifo;
};
thread_local RecentFifo tRecent[2];
thread_local unsigned tRecentNext = 0;

std::shared_ptr<packetFifo> sLookup(qPacketFifoId id) {
    if (id == 0) return nullptr;
    for (RecentFifo& recent : tRecent) {
        if (recent.id != id) continue;
        std::shared_ptr<packetFifo> fifo = recent.fifo.lock();
        if (fifo && fifo->alive.load()) return fifo;
        recent.id = 0;
        recent.fifo.reset();
    }
    std::shared_ptr<packetFifo> fifo;
    {
        std::lock_guard<std::mutex> guard(gpPacketFifoDictionaryMutex);
        auto found = gpPacketFifoDictionary.find(id);
        if (found == gpPacketFifoDictionary.end()) return nullptr;
        fifo = found->second;
    }
    RecentFifo& slot = tRecent[tRecentNext++ % 2];
    slot.id = id;
    slot.fifo = fifo;
    return fifo;
}

using Clock = std::chrono::steady_clock;

// markIo, when not null, carries the mark across several calls that make up
// one wait (INT64_MIN: start at the window, as a fresh wait does) and gets
// the mark reached; with `wait` false the queue is looked at once.
qPacket* sAwait(qPacketFifoId id, qPacketFifo_Filter filter, const void* reference, uint32_t timeoutMs,
                qPacketFifo_Condition keepWaiting, const void* conditionReference, int64_t* markIo = nullptr,
                bool wait = true) {
    try {
        std::shared_ptr<packetFifo> fifo = sLookup(id);
        if (!fifo) return nullptr;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        std::unique_lock<std::mutex> guard(fifo->lock);
        int64_t mark = markIo != nullptr && *markIo != INT64_MIN ? *markIo : fifo->windowStart.load() - 1;
        // Deque iterators do not survive puts, so the pick is flagged and
        // used only under the same hold of the lock that found it.
        auto selected = fifo->queue.end();
        bool found = false;
        // Examines only packets newer than the mark, so the filter is asked
        // once per packet during this wait.
        auto test = [&]() {
            if (!fifo->alive.load()) return true;
            for (auto it = fifo->queue.begin(); it != fifo->queue.end(); ++it) {
                if (it->getId() <= mark) continue;
                mark = it->getId();
                if (filter == nullptr || filter(it->getPacket(), reference)) {
                    selected = it;
                    found = true;
                    return true;
                }
            }
            if (keepWaiting != nullptr && !keepWaiting(conditionReference)) {
                return true;
            }
            return false;
        };
        bool done = test();
        while (!done && wait) {
            if (fifo->condition.wait_until(guard, deadline) == std::cv_status::timeout) {
                done = test();  // once more at the deadline
                break;
            }
            done = test();
        }
        if (markIo != nullptr) *markIo = mark;
        if (!found) return nullptr;
        return fifo->takeOut(selected);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

qPacketFifoId qPacketFifo_Create(void) {
    try {
        auto fifo = std::make_shared<packetFifo>();
        qPacketFifoId id = gpSequentialId.fetch_add(1);
        if (id == 0) id = gpSequentialId.fetch_add(1);  // 0 never names a FIFO
        std::lock_guard<std::mutex> guard(gpPacketFifoDictionaryMutex);
        gpPacketFifoDictionary[id] = fifo;
        return id;
    } catch (...) {
        return 0;
    }
}

qErr qPacketFifo_Destroy(qPacketFifoId* id) {
    if (id == nullptr) return qErrParam;
    try {
        std::shared_ptr<packetFifo> fifo;
        {
            std::lock_guard<std::mutex> guard(gpPacketFifoDictionaryMutex);
            auto found = gpPacketFifoDictionary.find(*id);
            if (*id == 0 || found == gpPacketFifoDictionary.end()) return qErrNotFound;
            fifo = found->second;
            gpPacketFifoDictionary.erase(found);
        }
        {
            std::lock_guard<std::mutex> guard(fifo->lock);
            fifo->clearAndSyncWindow();
            fifo->alive = false;
        }
        fifo->condition.notify_all();
        *id = 0;
        return qErrNone;
    } catch (...) {
        return qErrUnknown;
    }
}

size_t qPacketFifo_GetLength(qPacketFifoId id) {
    try {
        std::shared_ptr<packetFifo> fifo = sLookup(id);
        if (!fifo) return 0;
        std::lock_guard<std::mutex> guard(fifo->lock);
        return fifo->queue.size();
    } catch (...) {
        return 0;
    }
}

qErr qPacketFifo_Put(qPacketFifoId id, const qPacket* packet) {
    std::shared_ptr<packetFifo> fifo;
    try {
        fifo = sLookup(id);
    } catch (...) {
        return qErrResource;
    }
    if (!fifo || !qVALIDPACKET(packet)) return qErrParam;
    bool wake = true;
    try {
        std::lock_guard<std::mutex> guard(fifo->lock);
        int64_t sequence = fifo->nextSequence++;
        qPacketPtr copy(qPacket_Copy(packet));
        if (!copy) return qErrParam;
        fifo->queue.emplace_back(sequence, std::move(copy));
        fifo->windowStart = fifo->queue.front().getId();
        if (fifo->queue.size() > qPACKETFIFO_CAPACITY) {
            // Nobody drains this FIFO: drop everything rather than grow.
            fifo->clearAndSyncWindow();
            wake = false;
        }
    } catch (...) {
        return qErrResource;
    }
    if (wake) fifo->condition.notify_all();
    return qErrNone;
}

qPacket* qPacketFifo_Get(qPacketFifoId id) {
    return qPacketFifo_GetFirst(id, nullptr, nullptr);
}

size_t qPacketFifo_TakeBatch(qPacketFifoId id, qPacket** packets, size_t capacity, size_t byteLimit) {
    if (packets == nullptr) return 0;
    try {
        std::shared_ptr<packetFifo> fifo = sLookup(id);
        if (!fifo) return 0;
        std::lock_guard<std::mutex> guard(fifo->lock);
        size_t taken = 0;
        size_t bytes = 0;
        auto it = fifo->queue.begin();
        while (it != fifo->queue.end() && taken < capacity && bytes <= byteLimit) {
            qPacket* packet = it->release();
            bytes += static_cast<size_t>(packet->dataSize) + 2;
            packets[taken++] = packet;
            ++it;
        }
        fifo->eraseAndSyncWindow(fifo->queue.begin(), it);
        return taken;
    } catch (...) {
        return 0;
    }
}

qPacket* qPacketFifo_Await(qPacketFifoId id, uint32_t timeoutMs) {
    return sAwait(id, nullptr, nullptr, timeoutMs, nullptr, nullptr);
}

qPacket* qPacketFifo_GetFirst(qPacketFifoId id, qPacketFifo_Filter filter, const void* reference) {
    try {
        std::shared_ptr<packetFifo> fifo = sLookup(id);
        if (!fifo) return nullptr;
        std::lock_guard<std::mutex> guard(fifo->lock);
        for (auto it = fifo->queue.begin(); it != fifo->queue.end(); ++it) {
            if (filter == nullptr || filter(it->getPacket(), reference)) return fifo->takeOut(it);
        }
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

qPacket* qPacketFifo_AwaitFirst(qPacketFifoId id, qPacketFifo_Filter filter, const void* reference,
                                uint32_t timeoutMs) {
    return sAwait(id, filter, reference, timeoutMs, nullptr, nullptr);
}

qPacket* qPacketFifo_AwaitFirstWhile(qPacketFifoId id, qPacketFifo_Filter filter, const void* reference,
                                     uint32_t timeoutMs, qPacketFifo_Condition keepWaiting,
                                     const void* conditionReference) {
    return sAwait(id, filter, reference, timeoutMs, keepWaiting, conditionReference);
}

qErr qPacketFifo_Wake(qPacketFifoId id) {
    try {
        std::shared_ptr<packetFifo> fifo = sLookup(id);
        if (!fifo) return qErrParam;
        // Taking the lock orders this wake after any state change the waiters
        // test, so a waiter between its test and its wait cannot miss it.
        { std::lock_guard<std::mutex> guard(fifo->lock); }
        fifo->condition.notify_all();
        return qErrNone;
    } catch (...) {
        return qErrUnknown;
    }
}

size_t qPacketFifo_DrainPackets(qPacketFifoId id, qPacketFifo_Filter filter, const void* reference) {
    try {
        std::shared_ptr<packetFifo> fifo = sLookup(id);
        if (!fifo) return 0;
        std::lock_guard<std::mutex> guard(fifo->lock);
        size_t removed = 0;
        for (auto it = fifo->queue.begin(); it != fifo->queue.end();) {
            if (filter == nullptr || filter(it->getPacket(), reference)) {
                it = fifo->queue.erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
        fifo->syncWindow();
        return removed;
    } catch (...) {
        return 0;
    }
}

// The two functions below (declared in packetfifo_internal.h) serve the link
// engine: a caller that reads the link's stream for itself looks at the in
// FIFO between reads and must not ask its filter twice about one packet
// during one wait.

qPacket* qPacketFifo_TakeFirstAfter(qPacketFifoId id, qPacketFifo_Filter filter, const void* reference,
                                    int64_t* mark) {
    if (mark == nullptr) return nullptr;
    return sAwait(id, filter, reference, 0, nullptr, nullptr, mark, false);
}

qPacket* qPacketFifo_AwaitFirstAfter(qPacketFifoId id, qPacketFifo_Filter filter, const void* reference,
                                     uint32_t timeoutMs, qPacketFifo_Condition keepWaiting,
                                     const void* conditionReference, int64_t* mark) {
    if (mark == nullptr) return nullptr;
    return sAwait(id, filter, reference, timeoutMs, keepWaiting, conditionReference, mark, true);
}
