// The TCP stream against a real listener on the loopback address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "Kelmarion2/common/qPlatform.h"
#include "Kelmarion2/common/qStream.h"

namespace {
// This value is stored straight into sin_addr, so it is already in network byte order, and the
// same value is passed to qStream_CreateSocket.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A listening socket on 127.0.0.1 with a free port.
class Listener {
public:
    // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. If
    // bind or listen fails, port stays 0, which SocketStream's SetUp asserts against.
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = kLoopback;
        address.sin_port = 0;
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        // The backlog holds a connection that completes before accept is called, since the fixture
        // creates the stream first and accepts afterwards.
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(fd, 4) == 0) {
            socklen_t length = sizeof(address);
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
            port = ntohs(address.sin_port);
        }
    }
    ~Listener() {
        if (fd >= 0) close(fd);
    }
    // The next connection, waiting at most timeoutMs; -1 when none.
    int accept(int timeoutMs = 5000) {
        // Polling first bounds the wait, so a client that never connected fails the test instead
        // of hanging in accept4.
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    int fd = -1;
    uint16_t port = 0;
};

// Reads exactly n bytes from a blocking descriptor within the time limit.
std::vector<uint8_t> sReceive(int fd, size_t n, int timeoutMs = 5000) {
    std::vector<uint8_t> out;
    uint64_t deadline = qTime_GetMonotonicMS() + timeoutMs;
    while (out.size() < n && qTime_GetMonotonicMS() < deadline) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        uint8_t buffer[4096];
        // Each call asks only for the bytes still missing, so nothing meant for a later call is
        // consumed; a recv of zero (peer closed) or an error ends the loop with what arrived.
        ssize_t got = recv(fd, buffer, std::min(sizeof(buffer), n - out.size()), 0);
        if (got <= 0) break;
        out.insert(out.end(), buffer, buffer + got);
    }
    return out;
}

// Reads bytes from the stream, waiting in the kernel between them.
std::vector<uint8_t> sReadStream(qStream* stream, size_t n, qErr* last, int timeoutMs = 5000) {
    std::vector<uint8_t> out;
    uint64_t deadline = qTime_GetMonotonicMS() + timeoutMs;
    *last = qErrNone;
    while (out.size() < n && qTime_GetMonotonicMS() < deadline) {
        uint8_t byte;
        *last = qStream_Read(stream, &byte, 1);
        if (*last == qErrNone) {
            out.push_back(byte);
        } else if (*last == qErrNotReady) {
            qStream_WaitReadable(stream, 200);
        } else {
            break;
        }
    }
    return out;
}
}  // namespace

class SocketStream : public ::testing::Test {
protected:
    Listener listener;
    qStream* stream = nullptr;
    int peer = -1;
    void SetUp() override {
        ASSERT_NE(listener.port, 0);
        // The stream connects first, and the listener's backlog holds the connection until accept
        // yields the peer side.
        ASSERT_EQ(qStream_CreateSocket(kLoopback, listener.port, &stream), qErrNone);
        peer = listener.accept();
        ASSERT_GE(peer, 0);
    }
    // Tests that close the peer themselves set it to -1, so it is not closed a second time here.
    void TearDown() override {
        if (stream != nullptr) {
            EXPECT_EQ(qStream_Destroy(&stream), qErrNone);
        }
        if (peer >= 0) close(peer);
    }
};

TEST_F(SocketStream, IdleReadIsNotReadyAtOnceAndWaitTimesOut) {
    uint8_t byte;
    uint64_t start = qTime_GetMonotonicMS();
    EXPECT_EQ(qStream_Read(stream, &byte, 1), qErrNotReady);
    EXPECT_EQ(qStream_WaitReadable(stream, 100), qErrTimeout);
    uint64_t waited = qTime_GetMonotonicMS() - start;
    // The 95 ms floor and 2 s ceiling show the wait really blocked for about its 100 ms timeout,
    // with some slack for timer resolution.
    EXPECT_GE(waited, 95u);
    EXPECT_LT(waited, 2000u);
}

TEST_F(SocketStream, BytesTravelBothWays) {
    const uint8_t request[] = {0xAD, 0x00, 0x06, 0x03, 0x03, 0x48, 0x20};
    ASSERT_EQ(qStream_Write(stream, request, sizeof(request)), qErrNone);
    EXPECT_EQ(sReceive(peer, sizeof(request)), std::vector<uint8_t>(request, request + sizeof(request)));

    // A burst larger than one receive is handed out byte by byte, in order.
    std::vector<uint8_t> burst(10000);
    // Multiplying by 7 and truncating to a byte gives 256 distinct values in every run of 256, so
    // a lost, repeated or reordered byte changes the comparison.
    for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(send(peer, burst.data(), burst.size(), 0), static_cast<ssize_t>(burst.size()));
    qErr last;
    // The stream is read one byte per call, so its buffering across many receives is what gets
    // checked.
    EXPECT_EQ(sReadStream(stream, burst.size(), &last), burst);
}

TEST_F(SocketStream, WaitWakesForDataAndForTheWakeUp) {
    // The sender runs alongside the wait, so the byte may arrive before or during it; timeouts are
    // retried for up to 5 s so that either order ends in qErrNone.
    std::thread sender([&] {
        uint8_t byte = 0x42;
        send(peer, &byte, 1, 0);
    });
    uint64_t start = qTime_GetMonotonicMS();
    qErr err = qErrTimeout;
    while (err == qErrTimeout && qTime_GetMonotonicMS() - start < 5000) err = qStream_WaitReadable(stream, 5000);
    sender.join();
    EXPECT_EQ(err, qErrNone);
    uint8_t byte = 0;
    EXPECT_EQ(qStream_Read(stream, &byte, 1), qErrNone);
    EXPECT_EQ(byte, 0x42);

    // A wake from another thread must then end a wait with qErrCancel within 2 s, with waits
    // repeated the same way.
    std::thread waker([&] { qStream_Wake(stream); });
    start = qTime_GetMonotonicMS();
    err = qErrNone;
    while (err != qErrCancel && qTime_GetMonotonicMS() - start < 5000) err = qStream_WaitReadable(stream, 5000);
    waker.join();
    EXPECT_EQ(err, qErrCancel);
    EXPECT_LT(qTime_GetMonotonicMS() - start, 2000u);
}

TEST_F(SocketStream, PeerCloseIsALostConnectionNotNotReady) {
    const uint8_t last[] = {0x04, 0x00};
    // Two bytes are sent before the close, so asking sRead for 3 drives it past the data into the
    // end of the connection.
    ASSERT_EQ(send(peer, last, sizeof(last), 0), 2);
    close(peer);
    peer = -1;
    qErr err;
    // Bytes sent before the close still arrive, then the loss is reported.
    EXPECT_EQ(sReadStream(stream, 3, &err), std::vector<uint8_t>(last, last + 2));
    EXPECT_EQ(err, qErrConnection);
    uint8_t byte;
    // Once the connection is lost it stays lost, and later reads and writes report qErrConnection
    // too.
    EXPECT_EQ(qStream_Read(stream, &byte, 1), qErrConnection);
    EXPECT_EQ(qStream_Write(stream, last, sizeof(last)), qErrConnection);
    // Waiting on a lost connection returns at once so the loss is seen.
    EXPECT_EQ(qStream_WaitReadable(stream, 5000), qErrNone);
}

TEST_F(SocketStream, ResetByPeerReconnectsToTheSameAddress) {
    // A linger time of zero makes close send a reset instead of an orderly shutdown.
    linger reset = {1, 0};
    ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
    close(peer);
    peer = -1;
    // The read that meets the reset connects again and finds nothing yet.
    uint8_t byte;
    qErr err = qErrNone;
    // Each pass reads, and on not ready waits 100 ms. A wait that times out means the stream is
    // idle, so one last read is taken as the result. The read that meets the reset is expected to
    // reconnect and report not ready, not an error.
    for (uint64_t limit = qTime_GetMonotonicMS() + 5000; qTime_GetMonotonicMS() < limit;) {
        err = qStream_Read(stream, &byte, 1);
        if (err != qErrNotReady) break;
        if (qStream_WaitReadable(stream, 100) == qErrTimeout) {
            err = qStream_Read(stream, &byte, 1);
            break;
        }
    }
    EXPECT_EQ(err, qErrNotReady);
    // The stream's new connection lands in the same listener, which shows it reconnected to the
    // original address and port.
    peer = listener.accept();
    ASSERT_GE(peer, 0);
    const uint8_t hello[] = {0x06, 0x00};
    ASSERT_EQ(send(peer, hello, sizeof(hello), 0), 2);
    EXPECT_EQ(sReadStream(stream, 2, &err), std::vector<uint8_t>(hello, hello + 2));
    // Writes also go through the new connection.
    ASSERT_EQ(qStream_Write(stream, hello, sizeof(hello)), qErrNone);
    EXPECT_EQ(sReceive(peer, 2), std::vector<uint8_t>(hello, hello + 2));
}

TEST_F(SocketStream, WriteToAPeerThatNeverReadsFailsInBoundedTime) {
    // The peer's receive buffer is shrunk and the peer never reads, so the 8 MiB block far exceeds
    // what the kernel can hold. The write cannot complete and must fail within 3 s.
    int small = 4096;
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    std::vector<uint8_t> block(8 * 1024 * 1024, 0x55);
    uint64_t start = qTime_GetMonotonicMS();
    EXPECT_EQ(qStream_Write(stream, block.data(), block.size()), qErrWrite);
    EXPECT_LT(qTime_GetMonotonicMS() - start, 3000u);
    // With the wake-up signalled, a stuck write gives up at once.
    qStream_Wake(stream);
    start = qTime_GetMonotonicMS();
    EXPECT_EQ(qStream_Write(stream, block.data(), block.size()), qErrWrite);
    // With the wake set, the second failing write must return in under 500 ms.
    EXPECT_LT(qTime_GetMonotonicMS() - start, 500u);
}

TEST(SocketStreamCreate, ClosedPortAndBadArguments) {
    uint16_t port;
    {
        Listener gone;  // a port that was free a moment ago and is closed now
        port = gone.port;
    }
    qStream* stream = reinterpret_cast<qStream*>(1);
    // A refused connection is reported as qErrResource, the same code as the null out pointer
    // below.
    EXPECT_EQ(qStream_CreateSocket(kLoopback, port, &stream), qErrResource);
    EXPECT_EQ(stream, nullptr);
    Listener live;
    EXPECT_EQ(qStream_CreateSocket(kLoopback, live.port, nullptr), qErrResource);
}
