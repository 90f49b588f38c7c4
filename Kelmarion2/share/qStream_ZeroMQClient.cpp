// The link-sharing client stream: a byte stream over a DEALER socket
// connected to a link-sharing server (qServer_ZeroMQ).
//
// The link engine reads the stream on one thread (its reader, or a caller
// waiting for its answer) while it writes on another. A message socket must
// not be used by two threads at once, so every use of the socket is made
// under the record's lock, and nobody blocks inside the socket: readers wait
// in poll on the socket's notification descriptor (ZMQ_FD), which signals
// that the socket's state may have changed, together with a descriptor that
// writers poke when their own socket call has taken in a message meant for
// the reader (a socket call may consume that notification), and the stream's
// wake-up descriptor. So requests leave on the caller's thread and answers
// are read by the waiting caller itself: no relay thread sits in between.
//
// The socket's connection is watched: when it drops (the server process
// ended) the next read fails once, as it does for an empty message, which is
// the server's notice that its module or the server itself went away. The
// engine then takes the link out of RUNNING and resynchronises through the
// server once it answers again.
#include <arpa/inet.h>
#include <czmq.h>
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>

#include "Kelmarion2/common/qPlatform.h"
#include "Kelmarion2/common/qStream.h"
#include "Kelmarion2/share/qServer_ZeroMQ.h"

namespace {

constexpr uint16_t kClientMagic = 0x2E7C;
constexpr int kSendRetries = 100;
constexpr uint32_t kSendRetryMs = 1;
// Largest message taken from a server: a stream batch.
constexpr int kServerMessageLimit = qSERVER_STREAM_BUFFER;

struct ClientRecord {
    uint16_t magic = 0;
    std::mutex lock;                // every use of the two sockets and the held message
    zsock_t* server = nullptr;      // DEALER to the server
    zsock_t* monitor = nullptr;     // connection events of `server`
    int serverFd = -1;              // ZMQ_FD of the two sockets
    int monitorFd = -1;
    int pokeFd = -1;                // eventfd: a message waits that a writer's call took in
    bool lost = false;              // the connection dropped; the next read reports it
    zmq_msg_t held;                 // the message being read
    bool holding = false;
    size_t position = 0;
};

bool sValid(const ClientRecord* c) { return c != nullptr && c->magic == kClientMagic && c->server != nullptr; }

bool sReadable(zsock_t* socket) {
    return socket != nullptr && (zsock_events(socket) & ZMQ_POLLIN) != 0;
}

void sPoke(ClientRecord* c) {
    uint64_t one = 1;
    (void)!write(c->pokeFd, &one, sizeof(one));
}

// Reads pending monitor events (under the lock); notes a dropped connection.
void sTakeEvents(ClientRecord* c) {
    void* monitor = zsock_resolve(c->monitor);
    for (;;) {
        zmq_msg_t first;
        zmq_msg_init(&first);
        if (zmq_msg_recv(&first, monitor, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&first);
            return;
        }
        if (zmq_msg_size(&first) >= 2) {
            const uint8_t* d = static_cast<const uint8_t*>(zmq_msg_data(&first));
            if ((d[0] | (d[1] << 8)) == ZMQ_EVENT_DISCONNECTED) {
                qDebug_Printf(qDEBUG_CLIENT, "client: server connection lost\n");
                c->lost = true;
            }
        }
        bool more = zmq_msg_more(&first);
        zmq_msg_close(&first);
        while (more) {
            zmq_msg_t rest;
            zmq_msg_init(&rest);
            more = zmq_msg_recv(&rest, monitor, 0) >= 0 && zmq_msg_more(&rest);
            zmq_msg_close(&rest);
        }
    }
}

void sReleaseHeld(ClientRecord* c) {
    if (!c->holding) return;
    zmq_msg_close(&c->held);
    c->holding = false;
    c->position = 0;
}

qErr sClientGet(uint8_t* byte, void* reference) {
    ClientRecord* c = static_cast<ClientRecord*>(reference);
    if (!sValid(c) || byte == nullptr) return qErrParam;
    std::lock_guard<std::mutex> guard(c->lock);
    if (!c->holding) {
        sTakeEvents(c);
        if (c->lost) {
            c->lost = false;
            return qErrIndexRange;
        }
        zmq_msg_init(&c->held);
        void* socket = zsock_resolve(c->server);
        for (;;) {
            if (zmq_msg_recv(&c->held, socket, ZMQ_DONTWAIT) >= 0) break;
            int error = errno;
            if (error == EINTR) continue;
            zmq_msg_close(&c->held);
            return error == EAGAIN ? qErrNotReady : qErrIO;
        }
        // A server sends single-frame messages; further frames are dropped.
        bool more = zmq_msg_more(&c->held);
        while (more) {
            zmq_msg_t extra;
            zmq_msg_init(&extra);
            more = zmq_msg_recv(&extra, socket, 0) >= 0 && zmq_msg_more(&extra);
            zmq_msg_close(&extra);
        }
        c->holding = true;
        c->position = 0;
    }
    size_t size = zmq_msg_size(&c->held);
    if (size == 0) {
        // The server's notice that the shared link went away.
        sReleaseHeld(c);
        return qErrIndexRange;
    }
    *byte = static_cast<const uint8_t*>(zmq_msg_data(&c->held))[c->position++];
    if (c->position >= size) sReleaseHeld(c);
    return qErrNone;
}

qErr sClientPut(uint8_t, void*) { return qErrUnimplemented; }

// Sends one message without blocking, retrying a full queue a bounded
// number of times (with the lock released while it waits).
void sSendRetrying(ClientRecord* c, const uint8_t* data, size_t size) {
    for (int attempt = 0; attempt < kSendRetries; ++attempt) {
        bool sent;
        bool readable;
        {
            std::lock_guard<std::mutex> guard(c->lock);
            sent = zmq_send(zsock_resolve(c->server), data, size, ZMQ_DONTWAIT) >= 0;
            if (!sent && errno != EAGAIN && errno != EINTR) {
                qDebug_Printf(qDEBUG_CLIENT, "--Client send error outgoing->frontend: %d\n", errno);
                return;
            }
            // This call may have taken in an answer and used up the
            // socket's notification: tell the reader.
            readable = sReadable(c->server) || sReadable(c->monitor);
        }
        if (readable) sPoke(c);
        if (sent) return;
        qTime_MSSleep(kSendRetryMs);
    }
    qDebug_Printf(qDEBUG_CLIENT, "--Client send error outgoing->frontend: %d\n", EAGAIN);
}

// One message per packet, so that a pooled write of several packets reaches
// the server as packets it can take one by one.
qErr sClientWrite(const uint8_t* bytes, size_t length, void* reference) {
    ClientRecord* c = static_cast<ClientRecord*>(reference);
    if (!sValid(c) || bytes == nullptr) return qErrParam;
    bool whole = true;
    for (size_t at = 0; at < length;) {
        if (length - at < 2 || at + 2u + bytes[at + 1] > length) {
            whole = false;
            break;
        }
        at += 2u + bytes[at + 1];
    }
    if (!whole) {
        sSendRetrying(c, bytes, length);
        return qErrNone;
    }
    for (size_t at = 0; at < length;) {
        size_t size = 2u + bytes[at + 1];
        sSendRetrying(c, bytes + at, size);
        at += size;
    }
    return qErrNone;
}

qErr sClientWait(void* reference, int wakeFd, uint32_t timeoutMs) {
    ClientRecord* c = static_cast<ClientRecord*>(reference);
    if (!sValid(c)) return qErrParam;
    {
        // Asking for the events also re-arms the notification descriptors.
        std::lock_guard<std::mutex> guard(c->lock);
        if (c->holding || c->lost || sReadable(c->server) || sReadable(c->monitor)) return qErrNone;
    }
    struct pollfd fds[4] = {{c->serverFd, POLLIN, 0}, {c->monitorFd, POLLIN, 0}, {c->pokeFd, POLLIN, 0},
                            {wakeFd, POLLIN, 0}};
    int rc = poll(fds, wakeFd >= 0 ? 4 : 3, static_cast<int>(timeoutMs));
    if (rc < 0) return errno == EINTR ? qErrNone : qErrIO;
    if (rc == 0) return qErrTimeout;
    if (wakeFd >= 0 && (fds[3].revents & POLLIN)) return qErrCancel;
    if (fds[2].revents & POLLIN) {
        uint64_t count;
        (void)!read(c->pokeFd, &count, sizeof(count));
    }
    return qErrNone;
}

void sDeleteRecord(ClientRecord* c) {
    sReleaseHeld(c);
    if (c->server != nullptr && c->monitor != nullptr) zmq_socket_monitor(zsock_resolve(c->server), nullptr, 0);
    zsock_destroy(&c->monitor);
    zsock_destroy(&c->server);
    if (c->pokeFd >= 0) close(c->pokeFd);
    c->magic = 0;
    delete c;
}

qErr sClientClose(void* reference) {
    ClientRecord* c = static_cast<ClientRecord*>(reference);
    if (c == nullptr || c->magic != kClientMagic) return qErrIO;
    qDebug_Printf(qDEBUG_CLIENT, "Client delete: start\n");
    sDeleteRecord(c);
    qDebug_Printf(qDEBUG_CLIENT, "Client delete: end\n");
    return qErrNone;
}

// The wait only polls descriptors and looks at the sockets under the lock,
// so a waiting caller may read for itself.
const qStreamOps sClientOps = {
    .get = sClientGet,
    .put = sClientPut,
    .write = sClientWrite,
    .wait = sClientWait,
    .close = sClientClose,
    .waitAlongsideReads = true,
};

}  // namespace

qErr qStream_CreateClient(uint32_t address, uint16_t port, qStream** stream) {
    if (stream == nullptr) return qErrParam;
    *stream = nullptr;
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    if (inet_ntop(AF_INET, &a, text, sizeof(text)) == nullptr) return qErrParam;
    qDebug_Printf(qDEBUG_CLIENT, "qStream_CreateClient address: %s\n", text);
    char endpoint[64];
    snprintf(endpoint, sizeof(endpoint), "tcp://%s:%u", text, static_cast<unsigned>(port));
    return qStream_CreateClientEndpoint(endpoint, stream);
}

qErr qStream_CreateClientEndpoint(const char* endpoint, qStream** stream) {
    if (stream == nullptr || endpoint == nullptr) return qErrParam;
    *stream = nullptr;
    qServer_InitMessaging();
    ClientRecord* c = new (std::nothrow) ClientRecord;
    if (c == nullptr) return qErrMemory;
    c->magic = kClientMagic;
    static std::atomic<uint32_t> counter{0};
    char monitorEndpoint[64];
    snprintf(monitorEndpoint, sizeof(monitorEndpoint), "inproc://kel-client-%d-%u-monitor", static_cast<int>(getpid()),
             counter.fetch_add(1));

    qErr err = qErrNone;
    {
        c->pokeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        c->server = zsock_new(ZMQ_DEALER);
        if (c->server == nullptr || c->pokeFd < 0) err = qErrMemory;
    }
    if (err == qErrNone) {
        zsock_set_linger(c->server, 0);
        zsock_set_maxmsgsize(c->server, kServerMessageLimit);
        if (zmq_socket_monitor(zsock_resolve(c->server), monitorEndpoint, ZMQ_EVENT_DISCONNECTED) == 0) {
            c->monitor = zsock_new(ZMQ_PAIR);
            if (c->monitor == nullptr || zsock_connect(c->monitor, "%s", monitorEndpoint) < 0) err = qErrMemory;
        } else {
            err = qErrMemory;
        }
    }
    if (err == qErrNone) {
        c->serverFd = zsock_fd(c->server);
        c->monitorFd = zsock_fd(c->monitor);
        int rc = zsock_connect(c->server, "%s", endpoint);
        qDebug_Printf(qDEBUG_CLIENT, "Client connected to %s - rc: %d\n", endpoint, rc);
        if (rc < 0) {
            qDebug_Printf(qDEBUG_CLIENT, "Error connecting to socket: %d(rc)\n", rc);
            err = qErrConnection;
        }
    }
    qStream* made = nullptr;
    if (err == qErrNone) {
        made = qStream_Create(&sClientOps, c);
        if (made == nullptr) err = qErrResource;
    }
    if (err != qErrNone) {
        if (made != nullptr) {
            qStream_Destroy(&made);  // deletes the record too
        } else {
            sDeleteRecord(c);
        }
        return err;
    }
    *stream = made;
    return qErrNone;
}
