#pragma once
// A bounded queue for exactly one producer thread and exactly one consumer
// thread, without locks: a ring of `capacity` slots allocated once, with a
// 16-bit atomic write position and a 16-bit atomic read position. One slot
// always stays unused, so a queue of N slots holds at most N - 1 items.
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace Dunvessa {

template <typename T>
class LocklessQueue_SPSC {
public:
    // capacity is cut to 16 bits; fewer than 2 slots make a queue that is
    // always full.
    explicit LocklessQueue_SPSC(unsigned capacity)
        : capacity_(static_cast<uint16_t>(capacity)), slots_(new T[capacity_ != 0 ? capacity_ : 1]) {}
    LocklessQueue_SPSC(const LocklessQueue_SPSC&) = delete;
    LocklessQueue_SPSC& operator=(const LocklessQueue_SPSC&) = delete;

    // Producer side. False (and the item untouched) when the queue is full.
    bool push(const T& item) {
        uint16_t next;
        if (!claim(&next)) return false;
        slots_[next] = item;
        write_.store(next, std::memory_order_release);
        return true;
    }
    bool push(T&& item) {
        uint16_t next;
        if (!claim(&next)) return false;
        slots_[next] = std::move(item);
        write_.store(next, std::memory_order_release);
        return true;
    }

    // Consumer side. False when the queue is empty; otherwise the oldest item
    // is moved out (its slot is left in a moved-from state).
    bool pop(T& out) {
        const uint16_t read = read_.load(std::memory_order_relaxed);
        if (read == write_.load(std::memory_order_acquire)) return false;
        const uint16_t next = advance(read);
        out = std::move(slots_[next]);
        read_.store(next, std::memory_order_release);
        return true;
    }

    // A snapshot; exact only on the consumer's or the producer's own thread.
    bool empty() const {
        return read_.load(std::memory_order_acquire) == write_.load(std::memory_order_acquire);
    }
    unsigned capacity() const { return capacity_; }

private:
    uint16_t advance(uint16_t position) const {
        const uint16_t next = static_cast<uint16_t>(position + 1);
        return next >= capacity_ ? 0 : next;
    }
    bool claim(uint16_t* next) {
        if (capacity_ < 2) return false;
        const uint16_t write = write_.load(std::memory_order_relaxed);
        *next = advance(write);
        return *next != read_.load(std::memory_order_acquire);
    }

    const uint16_t capacity_;
    std::unique_ptr<T[]> slots_;
    std::atomic<uint16_t> write_{0};
    std::atomic<uint16_t> read_{0};
};

}  // namespace Dunvessa
