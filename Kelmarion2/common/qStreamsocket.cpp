// TCP socket transport. The descriptor number stays the same for the life of
// the stream: a reconnect connects a fresh socket and installs it over the old
// number with dup2, so the reading and the writing thread never see a closed
// or reused descriptor. Reconnects are serialised by a mutex and counted, so a
// thread whose failure predates a reconnect by the other thread does not undo it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "Kelmarion2/common/qPlatform.h"
#include "Kelmarion2/common/qStream.h"

namespace {

constexpr uint16_t sSOCKET_CHECK = 0xDEAD;
constexpr size_t sRECEIVE_BUFFER = 4096;
// A connect that takes longer than this fails instead of hanging on an
// unreachable address.
constexpr int sCONNECT_TIMEOUT_MS = 5000;

struct SocketRecord {
    uint16_t port;
    struct sockaddr_in address;
    int fd;
    std::atomic<bool> connected;
    uint16_t magic;
    std::mutex reconnectLock;
    std::atomic<uint32_t> generation;  // counts successful reconnects
    int wakeFd;                         // the stream's wake-up, -1 until known
    // Receive side: read by one thread at a time (the link engine serialises
    // its readers). The two positions are atomic because the wait operation
    // looks at them and may run in another thread while a read goes on.
    uint8_t received[sRECEIVE_BUFFER];
    std::atomic<size_t> receivedCount;
    std::atomic<size_t> receivedPosition;
    // The last receive found nothing. A reader asks again right away (a
    // framing layer may hold a decoded packet) before it waits; that second
    // ask is answered "nothing yet" without another system call, and the
    // wait clears the note, so the next read after it receives for real.
    std::atomic<bool> foundNothing;
};

bool sValid(const SocketRecord* record) {
    return record != nullptr && record->magic == sSOCKET_CHECK;
}

// Waits for events on fd, or the wake-up; returns poll's revents for fd, 0 on
// time-out, -1 when woken.
int sPoll(int fd, short events, int wakeFd, uint32_t timeoutMs) {
    uint64_t deadline = qTime_GetMonotonicMS() + timeoutMs;
    for (;;) {
        struct pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        uint64_t now = qTime_GetMonotonicMS();
        int remaining = now >= deadline ? 0 : static_cast<int>(deadline - now);
        int rc = poll(fds, wakeFd >= 0 ? 2 : 1, remaining);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return 0;
        if (wakeFd >= 0 && (fds[1].revents & POLLIN)) return -1;
        return fds[0].revents;
    }
}

// A connected, configured socket, or -1 with *err set.
int sOpenConnected(const SocketRecord* record, qErr* err) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = qErrIO;
        return -1;
    }
    // Connect without blocking so that the time it may take is bounded.
    if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        close(fd);
        *err = qErrIO;
        return -1;
    }
    int rc = connect(fd, reinterpret_cast<const struct sockaddr*>(&record->address), sizeof(record->address));
    int failure = rc == 0 ? 0 : errno;
    if (failure == EINPROGRESS) {
        int events = sPoll(fd, POLLOUT, record->wakeFd, sCONNECT_TIMEOUT_MS);
        if (events <= 0) {
            failure = ETIMEDOUT;
        } else {
            socklen_t length = sizeof(failure);
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) failure = errno;
        }
    }
    if (failure != 0) {
        close(fd);
        *err = (failure == EAGAIN || failure == ECONNRESET || failure == ETIMEDOUT || failure == ECONNREFUSED)
                   ? qErrConnection
                   : qErrIO;
        return -1;
    }
    int on = 1;
    struct timeval noTimeout = {0, 0};
    struct linger resetOnClose = {1, 0};
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &noTimeout, sizeof(noTimeout)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof(resetOnClose)) != 0) {
        close(fd);
        *err = qErrIO;
        return -1;
    }
    *err = qErrNone;
    return fd;
}

// Reconnects unless another thread already did since `seen` was read.
qErr sReconnect(SocketRecord* record, uint32_t seen) {
    if (!sValid(record)) return qErrInitialization;
    std::lock_guard<std::mutex> guard(record->reconnectLock);
    if (record->generation.load() != seen) return record->connected.load() ? qErrNone : qErrConnection;
    record->connected.store(false);
    if (record->fd >= 0) {
        // Wake a thread polling the old connection; the number stays ours.
        shutdown(record->fd, SHUT_RDWR);
        qTime_MSSleep(10);
    }
    qErr err;
    int fresh = sOpenConnected(record, &err);
    if (fresh < 0) return err;
    if (record->fd >= 0) {
        if (dup2(fresh, record->fd) < 0) {
            close(fresh);
            return qErrIO;
        }
        close(fresh);
    } else {
        record->fd = fresh;
    }
    record->generation.fetch_add(1);
    record->connected.store(true);
    return qErrNone;
}

qErr sSocketGet(uint8_t* byte, void* reference) {
    SocketRecord* record = static_cast<SocketRecord*>(reference);
    if (!sValid(record) || byte == nullptr) return qErrParam;
    size_t position = record->receivedPosition.load(std::memory_order_relaxed);
    if (position < record->receivedCount.load(std::memory_order_relaxed)) {
        *byte = record->received[position];
        record->receivedPosition.store(position + 1, std::memory_order_relaxed);
        return qErrNone;
    }
    if (!record->connected.load()) return qErrConnection;
    if (record->foundNothing.exchange(false, std::memory_order_relaxed)) return qErrNotReady;
    for (int attempt = 0; attempt < 2; ++attempt) {
        uint32_t seen = record->generation.load();
        ssize_t n = recv(record->fd, record->received, sizeof(record->received), 0);
        if (n > 0) {
            record->receivedPosition.store(1, std::memory_order_relaxed);
            record->receivedCount.store(static_cast<size_t>(n), std::memory_order_relaxed);
            *byte = record->received[0];
            return qErrNone;
        }
        if (n == 0) {
            // The peer closed the connection: it is lost, unless the writer
            // replaced the socket meanwhile.
            std::lock_guard<std::mutex> guard(record->reconnectLock);
            if (record->generation.load() != seen) return qErrNotReady;
            record->connected.store(false);
            qDebug_Printf(qDEBUG_LINK, " socket: connection closed by peer\n");
            return qErrConnection;
        }
        int failure = errno;
        if (failure == EAGAIN || failure == EWOULDBLOCK) {
            record->foundNothing.store(true, std::memory_order_relaxed);
            return qErrNotReady;
        }
        if (failure == EINTR) return qErrNotReady;
        if (failure != ECONNRESET && failure != ENOTCONN && failure != ETIMEDOUT) return qErrConnection;
        qErr err = sReconnect(record, seen);
        if (err != qErrNone) return err;
    }
    return qErrNotReady;
}

qErr sSocketWait(void* reference, int wakeFd, uint32_t timeoutMs) {
    SocketRecord* record = static_cast<SocketRecord*>(reference);
    if (!sValid(record)) return qErrParam;
    record->foundNothing.store(false, std::memory_order_relaxed);
    if (record->receivedPosition.load(std::memory_order_relaxed) < record->receivedCount.load(std::memory_order_relaxed) ||
        !record->connected.load()) {
        return qErrNone;
    }
    int events = sPoll(record->fd, POLLIN, wakeFd, timeoutMs);
    if (events < 0) return qErrCancel;
    return events == 0 ? qErrTimeout : qErrNone;
}

qErr sSocketWrite(const uint8_t* bytes, size_t length, void* reference) {
    SocketRecord* record = static_cast<SocketRecord*>(reference);
    if (!sValid(record) || (bytes == nullptr && length > 0)) return qErrParam;
    if (!record->connected.load()) return qErrConnection;
    size_t sent = 0;
    int attempts = 0;
    while (sent < length) {
        if (attempts >= qSOCKET_MAX_SEND_RETRY) return qErrWrite;
        uint32_t seen = record->generation.load();
        ssize_t n = send(record->fd, bytes + sent, length - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            if (sent == length) return qErrNone;
            attempts = 1;
        } else {
            int failure = n < 0 ? errno : EAGAIN;
            if (failure == EPIPE || failure == ECONNRESET || failure == ENOTCONN) {
                qErr err = sReconnect(record, seen);
                if (err != qErrNone) return err;
                attempts++;
                continue;  // a fresh connection is writable at once
            }
            if (failure != EAGAIN && failure != EWOULDBLOCK && failure != EINTR) return qErrIO;
            attempts++;
        }
        // Wait for room in the send buffer, at most the retry delay; a stop
        // request ends the write.
        if (sPoll(record->fd, POLLOUT, record->wakeFd, qSOCKET_RETRY_DELAY_MS) < 0) return qErrWrite;
    }
    return qErrNone;
}

qErr sSocketPut(uint8_t byte, void* reference) {
    return sSocketWrite(&byte, 1, reference);
}

qErr sSocketClose(void* reference) {
    SocketRecord* record = static_cast<SocketRecord*>(reference);
    if (!sValid(record)) return qErrParam;
    if (record->fd >= 0) close(record->fd);
    record->fd = -1;
    record->magic = 0;
    delete record;
    return qErrNone;
}

// The wait only polls the socket and the wake-up and reads atomic state, so
// a waiting caller may read for itself.
const qStreamOps sSocketOps = {
    .get = sSocketGet,
    .put = sSocketPut,
    .write = sSocketWrite,
    .wait = sSocketWait,
    .close = sSocketClose,
    .waitAlongsideReads = true,
};

}  // namespace

qErr qStream_CreateSocket(uint32_t ipAddress, uint16_t port, qStream** stream) {
    if (stream == nullptr) return qErrResource;
    *stream = nullptr;
    SocketRecord* record = new (std::nothrow) SocketRecord;
    if (record == nullptr) return qErrResource;
    record->port = port;
    memset(&record->address, 0, sizeof(record->address));
    record->address.sin_family = AF_INET;
    record->address.sin_port = htons(port);
    record->address.sin_addr.s_addr = ipAddress;
    record->fd = -1;
    record->connected.store(false);
    record->magic = sSOCKET_CHECK;
    record->generation.store(0);
    record->wakeFd = -1;
    record->receivedCount.store(0);
    record->receivedPosition.store(0);
    record->foundNothing.store(false);
    if (sReconnect(record, 0) != qErrNone) {
        sSocketClose(record);
        return qErrResource;
    }
    qStream* made = qStream_Create(&sSocketOps, record);
    if (made == nullptr) {
        sSocketClose(record);
        return qErrResource;
    }
    record->wakeFd = qStream_GetWakeDescriptor(made);
    *stream = made;
    return qErrNone;
}
