// A caller waiting in qLink_AwaitFirst / qLink_AwaitPacket on a TCP link reads
// the stream for itself while the in-pipe stands aside. These tests drive a
// real TCP link against an in-test peer on 127.0.0.1 whose bytes they send
// exactly, and wait until the caller is reading before sending.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Kelmarion2/common/qLink.h"
#include "Kelmarion2/common/qLinkManager_internal.h"
#include "tests/unit/engine/sim_harness.h"

using enginetest::eventually;
using enginetest::nowMs;
using Bytes = std::vector<uint8_t>;

namespace {

const Bytes kSyncRequest = {0xAD, 0x00};
// A packet the peer echoes back: it marks the end of what came before it.
const uint8_t kMarkerTag = 0x7E;
const Bytes kMarker = {4, 1, kMarkerTag};

// The module side of one TCP connection: answers sync requests with (4, 0)
// and records every other packet the host writes.
class Peer {
public:
    bool listen() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(a);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            return false;
        }
        port_ = ntohs(a.sin_port);
        return true;
    }
    uint16_t port() const { return port_; }

    // Takes the engine's connection (bounded) and starts answering.
    bool accept() {
        pollfd p = {listener_, POLLIN, 0};
        if (poll(&p, 1, 3000) != 1) return false;
        fd_ = ::accept(listener_, nullptr, nullptr);
        if (fd_ < 0) return false;
        reader_ = std::thread([this] { serve(); });
        return true;
    }
    void send(const Bytes& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // The peer drops the connection.
    void hangUp() { shutdown(fd_, SHUT_RDWR); }
    // Waits (bounded) until the host wrote this packet.
    bool waitFor(const Bytes& packet, int timeoutMs = 3000) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const Bytes& p : received_) {
                if (p == packet) return true;
            }
            return false;
        });
    }
    ~Peer() {
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
        if (listener_ >= 0) close(listener_);
    }

private:
    int listener_ = -1;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Bytes> received_;

    void serve() {
        Bytes pending;
        uint8_t chunk[4096];
        for (;;) {
            ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0) return;
            pending.insert(pending.end(), chunk, chunk + n);
            while (pending.size() >= 2 && pending.size() >= 2u + pending[1]) {
                Bytes packet(pending.begin(), pending.begin() + 2 + pending[1]);
                pending.erase(pending.begin(), pending.begin() + 2 + pending[1]);
                if (packet == kSyncRequest) {
                    const uint8_t answer[2] = {4, 0};
                    ::send(fd_, answer, sizeof(answer), MSG_NOSIGNAL);
                    continue;
                }
                if (packet == kMarker) ::send(fd_, kMarker.data(), kMarker.size(), MSG_NOSIGNAL);
                std::lock_guard<std::mutex> g(m_);
                received_.push_back(packet);
                cv_.notify_all();
            }
        }
    }
};

Bytes wireOf(const qPacket* p) {
    Bytes b(kPacketMaxBytes);
    size_t n = 0;
    qPacket_GetBytes(p, b.data(), b.size(), &n);
    b.resize(n);
    return b;
}

// Selects packets whose first data byte is the referenced value.
bool firstDataByteIs(const qPacket* p, const void* reference) {
    return p->dataSize > 0 && p->data[0] == *static_cast<const uint8_t*>(reference);
}

class SelfRead : public ::testing::Test {
protected:
    Peer peer;
    int32_t id = 0;
    static inline uint32_t serial = 0x5E1F0000;

    void SetUp() override {
        ASSERT_TRUE(peer.listen());
        id = qLink_CreateTCPIP(++serial, enginetest::loopbackAddress(), peer.port());
        ASSERT_NE(id, 0);
        ASSERT_TRUE(peer.accept());
        ASSERT_TRUE(peer.waitFor({0xAF, 0x01, 0x01}));  // route on
        ASSERT_EQ(qLink_Sync(id), qErrNone);
        settle();
    }
    void TearDown() override {
        if (id != 0) {
            EXPECT_EQ(qLink_Destroy(&id), qErrNone);
        }
    }
    // The peer answers every sync request, and the answers to the requests
    // beyond the two that synchronise arrive as zero-length packets, later than
    // qLink_Sync's drain when the machine is busy. A marker sent after the sync
    // comes back behind all of them: once it is here, the in FIFO holds every
    // leftover answer, and emptying it leaves the link quiet for the test.
    void settle() {
        qPacket* marker = qPacket_CreateWithData(kMarker[0], 1, &kMarkerTag);
        ASSERT_NE(marker, nullptr);
        ASSERT_EQ(qLink_PutPacket(id, marker), qErrNone);
        qPacket_Destroy(&marker);
        qPacket* echo = qLink_AwaitFirst(id, firstDataByteIs, &kMarkerTag, 5000);
        ASSERT_NE(echo, nullptr);
        qPacket_Destroy(&echo);
        for (qPacket* stray = qLink_GetPacket(id); stray != nullptr; stray = qLink_GetPacket(id)) {
            EXPECT_EQ(stray->dataSize, 0) << "only leftover sync answers precede the marker";
            qPacket_Destroy(&stray);
        }
    }
    // True once a caller reads the stream for itself.
    bool callerReading() {
        qLinkRef link = qLinkTable_GetLink(id);
        return eventually([&] { return link && link->selfReaders.load() == 1; });
    }
};

// One segment carries a heartbeat, a packet for a second waiter, the reading
// caller's answer and a packet nobody waits for: the heartbeat is answered,
// each waiter gets its packet, the rest stays queued in order.
TEST_F(SelfRead, HeartbeatAndAnswersArrivingTogether) {
    qPacket* mine = nullptr;
    qPacket* other = nullptr;
    const uint8_t mineTag = 0x31;
    const uint8_t otherTag = 0x32;
    std::thread reading([&] { mine = qLink_AwaitFirst(id, firstDataByteIs, &mineTag, 5000); });
    ASSERT_TRUE(callerReading());
    std::atomic<int64_t> otherWaited{-1};
    std::thread queued([&] {
        int64_t start = nowMs();
        other = qLink_AwaitFirst(id, firstDataByteIs, &otherTag, 5000);
        otherWaited = nowMs() - start;
    });
    // The second waiter waits on the in FIFO (the reading caller has the stream).
    qLinkRef link = qLinkTable_GetLink(id);
    ASSERT_TRUE(eventually([&] { return link->fifoWaiters.load() == 1; }));
    peer.send({4, 2, 0, 1, /**/ 4, 1, otherTag, /**/ 4, 2, mineTag, 7, /**/ 4, 1, 0x33});
    reading.join();
    queued.join();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(wireOf(mine), (Bytes{4, 2, mineTag, 7}));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(wireOf(other), (Bytes{4, 1, otherTag}));
    EXPECT_LT(otherWaited.load(), 1000) << "the queued waiter is served without waiting for a time-out";
    qPacket_Destroy(&mine);
    qPacket_Destroy(&other);
    EXPECT_TRUE(peer.waitFor({4, 2, 0, 3})) << "heartbeat answered";
    qPacket* rest = qLink_AwaitPacket(id, 2000);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(wireOf(rest), (Bytes{4, 1, 0x33}));
    qPacket_Destroy(&rest);
    EXPECT_EQ(qLink_GetPacket(id), nullptr) << "the heartbeat was not queued";

    // Bytes that arrive once nobody waits any more are still read and queued
    // (by the in-pipe), and heartbeats are still answered.
    peer.send({4, 2, 0, 0, /**/ 4, 1, 0x34});
    EXPECT_TRUE(peer.waitFor({4, 2, 0, 2}));
    ASSERT_TRUE(eventually([&] { return qPacketFifo_GetLength(link->inFifo.load()) == 1; }));
    rest = qLink_GetPacket(id);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(wireOf(rest), (Bytes{4, 1, 0x34}));
    qPacket_Destroy(&rest);
}

// A packet split over two segments is assembled across the caller's reads.
TEST_F(SelfRead, PacketSplitAcrossReads) {
    qPacket* p = nullptr;
    std::thread reading([&] { p = qLink_AwaitPacket(id, 5000); });
    ASSERT_TRUE(callerReading());
    peer.send({4, 3, 0x41});
    // Wait until the first part has been read before sending the rest.
    qLinkRef link = qLinkTable_GetLink(id);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(link->readLock);
        return link->incoming->byteCount == 3 && link->incoming->address == 4;
    }));
    peer.send({0x42, 0x43});
    reading.join();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(wireOf(p), (Bytes{4, 3, 0x41, 0x42, 0x43}));
    qPacket_Destroy(&p);
}

// The user filter keeps running on the in-pipe: while one is installed,
// callers do not read for themselves.
TEST_F(SelfRead, UserFilterRunsOnTheInPipe) {
    struct Seen {
        std::mutex m;
        std::vector<std::thread::id> threads;
    } seen;
    auto note = [](const qPacket*, void* reference) {
        auto* s = static_cast<Seen*>(reference);
        std::lock_guard<std::mutex> g(s->m);
        s->threads.push_back(std::this_thread::get_id());
        return false;
    };
    ASSERT_EQ(qLink_InstallUserPacketFilter(id, note, &seen), qErrNone);
    std::thread::id caller;
    qPacket* p = nullptr;
    std::thread waiting([&] {
        caller = std::this_thread::get_id();
        p = qLink_AwaitPacket(id, 5000);
    });
    qLinkRef link = qLinkTable_GetLink(id);
    ASSERT_TRUE(eventually([&] { return link->fifoWaiters.load() == 1; }));
    EXPECT_EQ(link->selfReaders.load(), 0);
    peer.send({4, 1, 0x51});
    waiting.join();
    ASSERT_NE(p, nullptr);
    qPacket_Destroy(&p);
    EXPECT_EQ(qLink_InstallUserPacketFilter(id, nullptr, nullptr), qErrNone);
    std::lock_guard<std::mutex> g(seen.m);
    ASSERT_EQ(seen.threads.size(), 1u);
    EXPECT_NE(seen.threads[0], caller);
}

// Whatever ends the link's RUNNING state ends a reading caller's wait at once
// and leaves the stream safe to replace or free: resynchronising, the peer
// hanging up, resetting, destroying.
TEST_F(SelfRead, WaitEndsAtOnceWhenTheLinkStopsRunning) {
    auto waitEndsOn = [&](const char* what, const std::function<void()>& event) {
        SCOPED_TRACE(what);
        std::atomic<int64_t> waited{-1};
        std::thread reading([&] {
            int64_t start = nowMs();
            qPacket* p = qLink_AwaitFirst(id, nullptr, nullptr, 10000);
            waited = nowMs() - start;
            EXPECT_EQ(p, nullptr);
            if (p != nullptr) qPacket_Destroy(&p);
        });
        ASSERT_TRUE(callerReading());
        int64_t start = nowMs();
        event();
        EXPECT_LT(nowMs() - start, 3000);
        reading.join();
        EXPECT_GE(waited.load(), 0);
        EXPECT_LT(waited.load(), 3000);
    };
    waitEndsOn("sync", [&] { EXPECT_EQ(qLink_Sync(id), qErrNone); });
    waitEndsOn("hang-up", [&] { peer.hangUp(); });
    EXPECT_EQ(qLink_GetStatus(id), IO_ERROR);
    // A new connection (the peer's listen queue takes it; nothing answers).
    ASSERT_EQ(qLink_Reset(id), qErrNone);
    waitEndsOn("reset", [&] { EXPECT_EQ(qLink_Reset(id), qErrNone); });
    waitEndsOn("destroy", [&] { EXPECT_EQ(qLink_Destroy(&id), qErrNone); });
}

}  // namespace
