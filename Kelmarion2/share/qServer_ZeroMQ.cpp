// The link-sharing server (see qServer_ZeroMQ.h).
//
// Messages of the internal sync pair (in-process PAIR sockets):
//   broker -> sync: [tag (4 bytes)] [packet frame] ... one or more packets,
//                   sent to the module back to back; tag 0 = no answer wanted.
//   sync -> broker: [tag] [command (3 bytes)] [answer packet frame] ...
//                   command SERVER_CMD_INCOMING_PACKETS with the count of the
//                   answer frames that follow, or SERVER_CMD_DROPPED_PACKET;
//                   tag 0 with kModuleGone / kModuleBack tells the broker that
//                   the direct link left or reached RUNNING.
// The tag names the broker's waiting entry (client identity), so an answer is
// routed to the client that asked whatever happened to other requests, and a
// flushed entry's late answer is dropped instead of reaching another client.
#include "Kelmarion2/share/qServer_ZeroMQ.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <errno.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "Kelmarion2/common/discover.h"
#include "Kelmarion2/common/qLinkManager_internal.h"
#include "Kelmarion2/common/qMulticast_internal.h"
#include "Kelmarion2/common/qProtocol.h"
#include "Kelmarion2/common/qUEI_internal.h"
#include "Kelmarion2/share/qShareMessaging.h"
#include "Kelmarion2/share/zBeaconInterface.h"

namespace {

constexpr uint16_t kServerMagic = 0x5E5E;
constexpr uint8_t kModuleGone = 2;
constexpr uint8_t kModuleBack = 3;
constexpr uint8_t kFlushSignal = 5;
constexpr int kPollMs = 1000;
constexpr int kMaxClientParts = 3;      // frames kept of one client message (2 are valid)
constexpr int kMaxSyncParts = 1100;     // frames of one message on the sync pair
constexpr size_t kMaxPools = 64;        // open multi-packet sets; the oldest goes first
constexpr size_t kMaxPoolFrames = 1024; // chunks of one set; a longer one is dropped
constexpr int kMaxAnswerPackets = 256;  // packets of one multi-packet answer
constexpr int kClientFrameLimit = 256;  // largest message a client may send
}  // namespace

struct qServer {
    uint16_t magic = 0;
    int32_t deviceId = 0;
    linkType sharedType = INVALID;
    uint32_t serialNumber = 0;
    std::atomic<uint8_t> model{0};
    std::atomic<uint8_t> moduleAddress{0};
    bool localOnly = true;
    uint32_t interfaceAddress = kLoopbackAddress;
    uint32_t hostAddress = kLoopbackAddress;
    uint16_t requestedPort = 0;
    uint16_t frontendPort = 0;
    char localEndpoint[96] = "";
    zsock_t* frontend = nullptr;         // ROUTER, broker
    zsock_t* syncBound = nullptr;        // broker's end of the sync pair
    zsock_t* syncConnected = nullptr;    // sync thread's end
    zsock_t* streamBound = nullptr;      // broker's end of the streaming pair
    zsock_t* streamConnected = nullptr;  // direct link reader's end
    zactor_t* brokerActor = nullptr;
    zactor_t* syncActor = nullptr;
    zactor_t* discoveryActor = nullptr;  // beacon (beacon mode) or multicast task
    bool beaconMode = false;
    std::atomic<bool> filterInstalled{false};
    // Each server thread takes this lock last thing before it ends, and the
    // destroyer takes it after stopping them: the actors end through the
    // message library, whose ordering a thread checker cannot see.
    std::mutex threadExit;
    // Streaming filter state: only the direct link's reader thread uses it.
    uint8_t streamBuffer[qSERVER_STREAM_BUFFER];
    uint16_t streamLength = 0;
};

// ---------------------------------------------------------------- shared helpers

static void sPutLE32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

static uint32_t sGetLE32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) | (static_cast<uint32_t>(at[2]) << 16) |
           (static_cast<uint32_t>(at[3]) << 24);
}

void qServer_BuildSpecImage(linkType type, uint32_t serialNumber, uint8_t moduleAddress, uint8_t model,
                            uint32_t hostAddress, uint16_t port, uint8_t image[kServerSpecImageSize]) {
    memset(image, 0, kServerSpecImageSize);
    sPutLE32(image + 0, static_cast<uint32_t>(type));
    sPutLE32(image + 4, serialNumber);
    sPutLE32(image + 8, moduleAddress);
    sPutLE32(image + 20, model);
    memcpy(image + 24, &hostAddress, 4);  // network byte order as it stands
    sPutLE32(image + 28, port);
}

bool qServer_ParseSpecImage(const uint8_t* image, size_t size, linkSpec* spec) {
    if (image == nullptr || spec == nullptr || size != kServerSpecImageSize) return false;
    linkSpec s{};
    s.type = static_cast<linkType>(sGetLE32(image + 0));
    s.serialNumber = sGetLE32(image + 4);
    s.moduleAddress = sGetLE32(image + 8);
    s.router = sGetLE32(image + 12);
    s.routerSerialNumber = sGetLE32(image + 16);
    s.model = sGetLE32(image + 20);
    memcpy(&s.ipAddress, image + 24, 4);
    s.ipPort = sGetLE32(image + 28);
    *spec = s;
    return true;
}

namespace {

bool sValid(const qServer* server) { return server != nullptr && server->magic == kServerMagic; }

// A packet frame: address, length n (0 to 28), n data bytes; bytes after the
// packet are ignored. Null for a frame of fewer than 2 or more than 30 bytes
// or one whose length byte runs past its end.
qPacket* sFrameToPacket(const uint8_t* bytes, size_t size) {
    if (size < 2 || size > kPacketMaxBytes) return nullptr;
    size_t n = bytes[1];
    if (n > kPacketMaxData || n + 2 > size) return nullptr;
    return qPacket_CreateWithData(bytes[0], n, bytes + 2);
}

size_t sPacketToFrame(const qPacket* packet, uint8_t* out) {
    size_t used = 0;
    return qPacket_GetBytes(packet, out, kPacketMaxBytes, &used) == qErrNone ? used : 0;
}

bool sFullContinuedChunk(const qPacket* p) {
    return qUEI_isUEIPayload(p) && qUEI_getBytesFullPacket(p) && qUEI_getBytesContinue(p);
}

bool sIsForceRoute(const qPacket* p) { return p->address == kRouteAddress && p->dataSize == 1; }

// Whether the module answers this packet: not for route packets, nor for a
// chunk of a multi-packet set that more chunks follow.
bool sExpectsAnswer(const qPacket* p) { return p->address != kRouteAddress && !sFullContinuedChunk(p); }

void sPrintPacket(const qPacket* p) {
    if (!qDebug_IsOn(qDEBUG_SERVER)) return;
    if (p->dataSize < 2) {
        // Text kept verbatim on purpose: debug logs are compared against it.
        qDebug_Printf(qDEBUG_SERVER, "Weird Packet: Address: %d, Size: %d\n", p->address, p->dataSize);
        return;
    }
    char line[256];
    int at = snprintf(line, sizeof(line), "Address: %d, Size: %d Data: ", p->address, p->dataSize);
    for (uint8_t i = 0; i < p->dataSize && at > 0 && at < static_cast<int>(sizeof(line)) - 8; ++i) {
        at += snprintf(line + at, sizeof(line) - static_cast<size_t>(at), "0x%X ", p->data[i]);
    }
    qDebug_Printf(qDEBUG_SERVER, "%s\n", line);
}

// Receives every frame of one message (at most maxParts kept, the rest read
// and dropped). False when nothing could be received.
bool sReceiveParts(void* socket, std::vector<std::string>* parts, int flags, int maxParts) {
    parts->clear();
    int more = 1;
    bool any = false;
    while (more) {
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        if (zmq_msg_recv(&msg, socket, any ? 0 : flags) < 0) {
            zmq_msg_close(&msg);
            return any;
        }
        any = true;
        if (static_cast<int>(parts->size()) < maxParts) {
            parts->emplace_back(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
        }
        more = zmq_msg_more(&msg);
        zmq_msg_close(&msg);
    }
    return true;
}

// Sends the frames as one message without blocking; false (errno set) when
// the first frame cannot go (a ROUTER's EHOSTUNREACH: the client is gone).
bool sSendParts(void* socket, const std::vector<std::string>& parts) {
    for (size_t i = 0; i < parts.size(); ++i) {
        int flags = ZMQ_DONTWAIT | (i + 1 < parts.size() ? ZMQ_SNDMORE : 0);
        if (zmq_send(socket, parts[i].data(), parts[i].size(), flags) < 0) return false;
    }
    return true;
}

std::string sTagBytes(uint32_t tag) {
    uint8_t b[4];
    sPutLE32(b, tag);
    return std::string(reinterpret_cast<char*>(b), 4);
}

std::string sCommand(uint8_t command, uint16_t count) {
    const char b[3] = {static_cast<char>(command), static_cast<char>(count >> 8), static_cast<char>(count & 0xFF)};
    return std::string(b, 3);
}

void sSpecImage(const qServer* server, uint32_t hostAddress, uint8_t image[kServerSpecImageSize]) {
    qDebug_Printf(qDEBUG_BEACON, "Creating Network Spec: Address: %d, Port: %d\n", static_cast<int>(hostAddress),
                  server->frontendPort);
    qServer_BuildSpecImage(server->sharedType, server->serialNumber, server->moduleAddress.load(),
                           server->model.load(), hostAddress, server->frontendPort, image);
}

// ---------------------------------------------------------------- broker

struct Waiting {
    uint32_t tag;
    std::string identity;
};

struct Pool {
    std::string identity;
    std::vector<std::string> frames;
    uint8_t lastSequence = 0;
    int ttl = qSERVER_POOL_TTL;
};

class Broker {
public:
    Broker(qServer* s, zsock_t* p) : server(s), pipe(p) {}
    void run();

private:
    qServer* server;
    zsock_t* pipe;
    std::deque<Waiting> waiting;     // oldest first
    std::vector<std::string> streamList;
    std::deque<std::string> known;   // every client seen, oldest first
    std::vector<std::string> notified;
    std::list<Pool> pools;
    uint32_t nextTag = 1;
    bool moduleGone = false;
    bool beaconPublishing = false;
    uint64_t beaconStarted = 0;

    void *frontend() { return zsock_resolve(server->frontend); }
    bool sendTo(const std::string& identity, const std::string& frame);
    void forget(std::vector<std::string>& list, const std::string& identity);
    void remember(const std::string& identity);
    void tellModuleGone(const std::string& identity);
    void clientRequest();
    bool pooled(const std::string& identity, const qPacket* packet, const std::string& frame);
    void forward(const std::string& identity, const std::vector<std::string>& frames, bool answer);
    void answer();
    void streamBatch();
    void beacon();
    bool command();
    void installStreamingFilter();
};

bool sStreamingFilter(const qPacket* packet, void* reference);

// The streaming filter goes on the direct link with the first subscriber.
// Until then samples have nobody to go to, and without a filter of its own
// on the link the sync thread can read the module's answers itself instead
// of waiting for the link's reader to hand them over.
void Broker::installStreamingFilter() {
    if (server->filterInstalled.load()) return;
    server->streamLength = 0;
    if (qLink_InstallUserPacketFilter(server->deviceId, sStreamingFilter, server) == qErrNone) {
        server->filterInstalled.store(true);
    }
}

bool Broker::sendTo(const std::string& identity, const std::string& frame) {
    if (sSendParts(frontend(), {identity, frame})) return true;
    if (errno == EHOSTUNREACH) {
        // The client has gone: stop keeping it.
        forget(streamList, identity);
        for (auto it = known.begin(); it != known.end(); ++it) {
            if (*it == identity) {
                known.erase(it);
                break;
            }
        }
        forget(notified, identity);
    }
    return false;
}

void Broker::forget(std::vector<std::string>& list, const std::string& identity) {
    list.erase(std::remove(list.begin(), list.end(), identity), list.end());
}

void Broker::remember(const std::string& identity) {
    if (std::find(known.begin(), known.end(), identity) != known.end()) return;
    if (known.size() >= qSERVER_MAX_CLIENTS) known.pop_front();
    known.push_back(identity);
}

// An empty message: the client stream reports a read failure, so the
// client's link stops counting as running.
void Broker::tellModuleGone(const std::string& identity) {
    if (std::find(notified.begin(), notified.end(), identity) != notified.end()) return;
    if (notified.size() >= qSERVER_MAX_CLIENTS) notified.erase(notified.begin());
    notified.push_back(identity);
    sendTo(identity, std::string());
}

void Broker::forward(const std::string& identity, const std::vector<std::string>& frames, bool answer) {
    uint32_t tag = 0;
    if (answer) {
        tag = nextTag++;
        if (nextTag == 0) nextTag = 1;
        waiting.push_back({tag, identity});
    }
    std::vector<std::string> parts;
    parts.reserve(frames.size() + 1);
    parts.push_back(sTagBytes(tag));
    parts.insert(parts.end(), frames.begin(), frames.end());
    if (!sSendParts(zsock_resolve(server->syncBound), parts)) {
        qDebug_Printf(qDEBUG_SERVER, "Failed to send packet out!\n");
        if (answer) waiting.pop_back();
    }
}

// Multi-packet set pooling; true when the packet was taken.
bool Broker::pooled(const std::string& identity, const qPacket* packet, const std::string& frame) {
    if (!qUEI_isUEIPayload(packet)) return false;
    for (auto it = pools.begin(); it != pools.end();) {
        if (it->ttl-- <= 0) {
            qDebug_Printf(qDEBUG_SERVER, "setUEIBytes is stale, destroying\n");
            it = pools.erase(it);
        } else {
            ++it;
        }
    }
    auto pool = std::find_if(pools.begin(), pools.end(), [&](const Pool& p) { return p.identity == identity; });
    const uint8_t sequence = qUEI_getBytesSequence(packet);
    const bool continued = qUEI_getBytesContinue(packet);
    if (pool == pools.end()) {
        if (qUEI_getBytesFullPacket(packet) && continued && sequence != 0) {
            // A middle chunk of a set this server holds no pool for (dropped
            // as stale or too long): on its own it means nothing to the module.
            qDebug_Printf(qDEBUG_SERVER, "setUEIBytes chunk without its set, dropping\n");
            return true;
        }
        if (packet->dataSize != kPacketMaxData || !continued || sequence != 0) return false;
        if (pools.size() >= kMaxPools) pools.pop_front();
        Pool fresh;
        fresh.identity = identity;
        fresh.frames.push_back(frame);
        pools.push_back(std::move(fresh));
        qDebug_Printf(qDEBUG_SERVER, "UEIBytes\n");
        return true;
    }
    if (sequence != static_cast<uint8_t>((pool->lastSequence + 1) & kUeiBytesSequenceMask)) {
        if (packet->dataSize == kPacketMaxData && continued && sequence == 0) {
            // The client gave up on its last set and starts a new one: the
            // broken set must not hold up its sets until the pool expires.
            qDebug_Printf(qDEBUG_SERVER, "setUEIBytes restarted\n");
            pool->frames.assign(1, frame);
            pool->lastSequence = 0;
            pool->ttl = qSERVER_POOL_TTL;
            return true;
        }
        qDebug_Printf(qDEBUG_SERVER, "BOOM: Sequence mix up. ttl will clean it up. \n");
        return true;
    }
    if (pool->frames.size() >= kMaxPoolFrames) {
        qDebug_Printf(qDEBUG_SERVER, "setUEIBytes too long, destroying\n");
        pools.erase(pool);
        return true;
    }
    pool->frames.push_back(frame);
    if (qUEI_getBytesFullPacket(packet) && continued) {
        pool->lastSequence = sequence;
        qDebug_Printf(qDEBUG_SERVER, "UEIBytes\n");
        return true;
    }
    // The last chunk: all chunks go to the module together, one answer.
    for (size_t i = 0; i < pool->frames.size(); ++i) qDebug_Printf(qDEBUG_SERVER, "Pool Packet: %d\n", static_cast<int>(i));
    forward(identity, pool->frames, true);
    pools.erase(pool);
    return true;
}

void Broker::clientRequest() {
    std::vector<std::string> parts;
    if (!sReceiveParts(frontend(), &parts, ZMQ_DONTWAIT, kMaxClientParts)) return;
    if (parts.size() != 2) {
        qDebug_Printf(qDEBUG_SERVER, "Bad content packet: parts: %zu\n", parts.size());
        return;
    }
    const std::string& identity = parts[0];
    const std::string& frame = parts[1];
    qPacketPtr packet(sFrameToPacket(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()));
    if (packet == nullptr) {
        qDebug_Printf(qDEBUG_SERVER, "Bad content packet: dSize: %d\n", static_cast<int>(frame.size()));
        return;
    }
    remember(identity);
    if (moduleGone) {
        // Nothing reaches the module while it is away; the client hears so once.
        tellModuleGone(identity);
        return;
    }
    const std::string exact = frame.substr(0, 2u + packet->dataSize);
    if (packet->dataSize == 7 && packet->data[0] == kCommandStream) {
        if (packet->data[1] == 0x81) {
            qDebug_Printf(qDEBUG_SERVER, "ZeroMQ - Streaming Enable - Size: %zu\n", streamList.size());
            if (std::find(streamList.begin(), streamList.end(), identity) == streamList.end()) {
                if (streamList.size() >= qSERVER_MAX_CLIENTS) streamList.erase(streamList.begin());
                streamList.push_back(identity);
                qDebug_Printf(qDEBUG_SERVER, "Added stream entry\n");
            }
            installStreamingFilter();
        } else {
            qDebug_Printf(qDEBUG_SERVER, "unknown stream enable: %d\n", packet->data[1]);
        }
    }
    if (!pooled(identity, packet.get(), exact)) {
        if (sIsForceRoute(packet.get())) {
            qDebug_Printf(qDEBUG_SERVER, "Blocking cmdFORCEROUTE from remote client\n");
        } else {
            forward(identity, {exact}, sExpectsAnswer(packet.get()));
        }
    }
}

void Broker::answer() {
    std::vector<std::string> parts;
    if (!sReceiveParts(zsock_resolve(server->syncBound), &parts, ZMQ_DONTWAIT, kMaxSyncParts)) return;
    if (parts.size() < 2 || parts[0].size() != 4 || parts[1].size() != 3) return;
    const uint32_t tag = sGetLE32(reinterpret_cast<const uint8_t*>(parts[0].data()));
    const uint8_t command = static_cast<uint8_t>(parts[1][0]);
    if (tag == 0) {
        if (command == kModuleGone && !moduleGone) {
            qDebug_Printf(qDEBUG_SERVER, "module gone: telling %zu clients\n", known.size());
            moduleGone = true;
            std::vector<std::string> everyone(known.begin(), known.end());
            for (const std::string& id : everyone) tellModuleGone(id);
            waiting.clear();
            pools.clear();
        } else if (command == kModuleBack && moduleGone) {
            qDebug_Printf(qDEBUG_SERVER, "module back\n");
            moduleGone = false;
            notified.clear();
        }
        return;
    }
    auto entry = std::find_if(waiting.begin(), waiting.end(), [tag](const Waiting& w) { return w.tag == tag; });
    if (entry == waiting.end()) {
        qDebug_Printf(qDEBUG_SERVER, "no id to pop\n");
        return;
    }
    const std::string identity = entry->identity;
    waiting.erase(entry);
    if (command == SERVER_CMD_DROPPED_PACKET) {
        qDebug_Printf(qDEBUG_SERVER, "dropping id: fifo size: %d\n", static_cast<int>(waiting.size()));
        return;
    }
    if (command != SERVER_CMD_INCOMING_PACKETS) {
        qDebug_Printf(qDEBUG_SERVER, "Unknown Server cmd: %d\n", command);
        return;
    }
    for (size_t i = 2; i < parts.size(); ++i) {
        if (!sendTo(identity, parts[i])) {
            qDebug_Printf(qDEBUG_SERVER, "failed to send sync message\n");
            break;
        }
    }
}

void Broker::streamBatch() {
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    if (zmq_msg_recv(&msg, zsock_resolve(server->streamBound), ZMQ_DONTWAIT) < 0) {
        qDebug_Printf(qDEBUG_SERVER, "your content has no content!\n");
        zmq_msg_close(&msg);
        return;
    }
    const std::string batch(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
    zmq_msg_close(&msg);
    std::vector<std::string> subscribers = streamList;
    for (const std::string& id : subscribers) {
        if (!sendTo(id, batch)) qDebug_Printf(qDEBUG_SERVER, "failed to send id\n");
    }
}

void Broker::beacon() {
    zactor_t* actor = server->discoveryActor;
    char* sender = zstr_recv(actor);
    zframe_t* content = sender != nullptr ? zframe_recv(actor) : nullptr;
    if (content != nullptr && zframe_size(content) >= kDiscoveryBeaconFilterSize &&
        memcmp(zframe_data(content), kDiscoveryBeaconFilter, kDiscoveryBeaconFilterSize) == 0) {
        in_addr from{};
        bool local = inet_pton(AF_INET, sender, &from) == 1 &&
                     (from.s_addr == server->hostAddress || from.s_addr == kLoopbackAddress);
        if (server->localOnly && !local) {
            qDebug_Printf(qDEBUG_BEACON, "beacon client: %d, beacon host: %d\n", static_cast<int>(from.s_addr),
                          static_cast<int>(server->hostAddress));
            qDebug_Printf(qDEBUG_BEACON, "Heard outside beacon, ignoring because we are local\n");
        } else if (server->model.load() == 0) {
            qDebug_Printf(qDEBUG_BEACON, "Discovery not allowed (beacon), model not set.\n");
        } else if (!beaconPublishing) {
            uint8_t image[kServerSpecImageSize];
            sSpecImage(server, server->localOnly ? kLoopbackAddress : server->hostAddress, image);
            zsock_send(actor, "sbi", "PUBLISH", image, sizeof(image), kDiscoveryBeaconIntervalMs);
            beaconPublishing = true;
            beaconStarted = qTime_GetMonotonicMS();
        }
    }
    zframe_destroy(&content);
    zstr_free(&sender);
}

// A message on the pipe: false when the broker is to end.
bool Broker::command() {
    zmsg_t* msg = zmsg_recv(pipe);
    if (msg == nullptr) return false;
    bool goOn = false;
    if (zmsg_signal(msg) == kFlushSignal) {
        qDebug_Printf(qDEBUG_SERVER, "Flushing FIFO\n");
        waiting.clear();
        goOn = true;
    } else {
        qDebug_Printf(qDEBUG_SERVER, "pre exit 1\n");
    }
    zmsg_destroy(&msg);
    return goOn;
}

void Broker::run() {
    zsock_signal(pipe, 0);
    for (;;) {
        zmq_pollitem_t items[5] = {
            {zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
            {zsock_resolve(server->syncBound), 0, ZMQ_POLLIN, 0},
            {frontend(), 0, ZMQ_POLLIN, 0},
            {zsock_resolve(server->streamBound), 0, ZMQ_POLLIN, 0},
            {server->beaconMode ? zsock_resolve(server->discoveryActor) : nullptr, 0, ZMQ_POLLIN, 0},
        };
        int count = server->beaconMode ? 5 : 4;
        // Only a published link-specifier beacon has a deadline (its silence).
        long timeout = -1;
        if (beaconPublishing) {
            uint64_t elapsed = qTime_GetMonotonicMS() - beaconStarted;
            timeout = elapsed >= kDiscoveryBeaconSilenceMs ? 0 : static_cast<long>(kDiscoveryBeaconSilenceMs - elapsed);
        }
        int rc = zmq_poll(items, count, timeout);
        if (rc < 0 && errno != EINTR) {
            qDebug_Printf(qDEBUG_SERVER, "pre exit 2\n");
            break;
        }
        if (rc > 0) {
            if ((items[0].revents & ZMQ_POLLIN) && !command()) break;
            // Answers first: they free the module for the next request.
            if (items[1].revents & ZMQ_POLLIN) answer();
            if (items[2].revents & ZMQ_POLLIN) clientRequest();
            if (items[3].revents & ZMQ_POLLIN) streamBatch();
            if (count == 5 && (items[4].revents & ZMQ_POLLIN)) beacon();
        }
        if (beaconPublishing && qTime_GetMonotonicMS() - beaconStarted > kDiscoveryBeaconSilenceMs) {
            zstr_sendx(server->discoveryActor, "SILENCE", nullptr);
            beaconPublishing = false;
            qDebug_Printf(qDEBUG_BEACON, "Beacon silenced\n");
        }
    }
    // The server stops: every client it knows learns that the link is gone.
    std::vector<std::string> everyone(known.begin(), known.end());
    notified.clear();
    for (const std::string& id : everyone) tellModuleGone(id);
    if (beaconPublishing) zstr_sendx(server->discoveryActor, "SILENCE", nullptr);
    qDebug_Printf(qDEBUG_SERVER, "broker task exit\n");
}

void sThreadEnds(qServer* server) { std::lock_guard<std::mutex> done(server->threadExit); }

void sBrokerActor(zsock_t* pipe, void* args) {
    Broker broker(static_cast<qServer*>(args), pipe);
    broker.run();
    sThreadEnds(static_cast<qServer*>(args));
}

// ---------------------------------------------------------------- sync thread

// The answer to a request starts with the request's command byte; the sync
// request (no data) is answered by a packet without data. Other packets the
// module sends meanwhile (late answers, unsolicited packets) are not taken
// for the answer: they are dropped before the next request.
bool sAnswerFilter(const qPacket* packet, const void* reference) {
    const qPacket* request = static_cast<const qPacket*>(reference);
    if (qUEI_isStreamPacket(packet)) return false;
    if (request->dataSize == 0) return request->address != kSyncAddress || packet->dataSize == 0;
    return packet->dataSize > 0 && packet->data[0] == request->data[0];
}

class Sync {
public:
    Sync(qServer* s, zsock_t* p) : server(s), pipe(p) {}
    void run();

private:
    qServer* server;
    zsock_t* pipe;
    bool running = true;  // last status told to the broker

    void *socket() { return zsock_resolve(server->syncConnected); }
    void reply(const std::string& tag, uint8_t command, const std::vector<std::string>& answers);
    void exchange(const std::vector<std::string>& parts);
    void checkModule();
};

void Sync::reply(const std::string& tag, uint8_t command, const std::vector<std::string>& answers) {
    std::vector<std::string> parts;
    parts.reserve(answers.size() + 2);
    parts.push_back(tag);
    parts.push_back(sCommand(command, static_cast<uint16_t>(answers.size())));
    parts.insert(parts.end(), answers.begin(), answers.end());
    // Text kept verbatim on purpose: debug logs are compared against it.
    if (!sSendParts(socket(), parts)) qDebug_Printf(qDEBUG_SERVER, "Failed to SENDY-SEND!\n");
}

void Sync::checkModule() {
    bool now = qLink_GetStatus(server->deviceId) == RUNNING;
    if (now == running) return;
    running = now;
    reply(sTagBytes(0), now ? kModuleBack : kModuleGone, {});
}

void Sync::exchange(const std::vector<std::string>& parts) {
    if (parts.size() < 2 || parts[0].size() != 4) return;
    const std::string& tag = parts[0];
    const bool wanted = sGetLE32(reinterpret_cast<const uint8_t*>(tag.data())) != 0;
    // Packets left from earlier exchanges are no answer to this one.
    size_t stale = qLink_DrainPackets(server->deviceId, nullptr, nullptr);
    if (stale != 0) qDebug_Printf(qDEBUG_SERVER, "dropped %zu stale packets\n", stale);
    qPacketPtr last;
    for (size_t i = 1; i < parts.size(); ++i) {
        qPacketPtr packet(sFrameToPacket(reinterpret_cast<const uint8_t*>(parts[i].data()), parts[i].size()));
        if (packet == nullptr) {
            qDebug_Printf(qDEBUG_SERVER, "bad-packet\n");
            continue;
        }
        qErr err = qLink_GetStatus(server->deviceId) == RUNNING ? qLink_PutPacket(server->deviceId, packet.get())
                                                                : qErrConnection;
        if (err != qErrNone) {
            if (wanted) reply(tag, SERVER_CMD_DROPPED_PACKET, {});
            sPrintPacket(packet.get());
            qDebug_Printf(qDEBUG_SERVER, "Failed to PUT packet: err: %d\n", static_cast<int>(err));
            return;
        }
        last = std::move(packet);
    }
    if (last == nullptr) {
        if (wanted) reply(tag, SERVER_CMD_DROPPED_PACKET, {});
        return;
    }
    if (!wanted) {
        qDebug_Printf(qDEBUG_SERVER, "don't wait on this packet\n");
        return;
    }
    std::vector<std::string> answers;
    for (;;) {
        qPacketPtr answer(qLink_AwaitFirst(server->deviceId, sAnswerFilter, last.get(), qSERVER_ANSWER_WAIT_MS));
        if (answer == nullptr) break;
        uint8_t frame[kPacketMaxBytes];
        size_t n = sPacketToFrame(answer.get(), frame);
        bool more = sFullContinuedChunk(answer.get());
        if (n != 0) answers.emplace_back(reinterpret_cast<char*>(frame), n);
        if (!more || answers.size() >= kMaxAnswerPackets) break;
    }
    if (answers.empty()) {
        reply(tag, SERVER_CMD_DROPPED_PACKET, {});
        sPrintPacket(last.get());
        qDebug_Printf(qDEBUG_SERVER, "Failed to AWAIT packet\n");
    } else {
        reply(tag, SERVER_CMD_INCOMING_PACKETS, answers);
    }
}

void Sync::run() {
    zsock_signal(pipe, 0);
    for (;;) {
        zmq_pollitem_t items[2] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0}, {socket(), 0, ZMQ_POLLIN, 0}};
        // The time-out only serves to notice a module that went away (or came
        // back) while no client asks anything: the engine has no event for it.
        int rc = zmq_poll(items, 2, kPollMs);
        if (rc < 0 && errno != EINTR) break;
        if (rc > 0 && (items[0].revents & ZMQ_POLLIN)) break;
        if (rc > 0 && (items[1].revents & ZMQ_POLLIN)) {
            std::vector<std::string> parts;
            if (sReceiveParts(socket(), &parts, ZMQ_DONTWAIT, kMaxSyncParts)) exchange(parts);
        }
        checkModule();
    }
    qDebug_Printf(qDEBUG_SERVER, "sync task exit\n");
}

void sSyncActor(zsock_t* pipe, void* args) {
    Sync sync(static_cast<qServer*>(args), pipe);
    sync.run();
    sThreadEnds(static_cast<qServer*>(args));
}

// ---------------------------------------------------------------- streaming filter

void sFlushStream(qServer* server) {
    if (server->streamLength == 0) return;
    if (zmq_send(zsock_resolve(server->streamConnected), server->streamBuffer, server->streamLength, ZMQ_DONTWAIT) < 0) {
        qDebug_Printf(qDEBUG_SERVER, "stream batch dropped: %d\n", errno);
    }
    server->streamLength = 0;
}

// Runs on the direct link's reader thread for every packet. A stream sample
// is taken off the link and goes out to the subscribers at once (a batch
// holds the samples of one reading round at most): holding samples until the
// next heartbeat would keep them from clients of a module without heartbeats.
bool sStreamingFilter(const qPacket* packet, void* reference) {
    qServer* server = static_cast<qServer*>(reference);
    bool consumed = false;
    if (qUEI_isStreamPacket(packet)) {
        if (server->streamLength + kPacketMaxBytes > qSERVER_STREAM_BUFFER - 1) sFlushStream(server);
        server->streamLength = static_cast<uint16_t>(
            server->streamLength + sPacketToFrame(packet, server->streamBuffer + server->streamLength));
        consumed = true;
    }
    bool heartbeat = packet->dataSize == 2 && packet->data[0] == 0;
    if (consumed || heartbeat || server->streamLength > qSERVER_STREAM_FLUSH) sFlushStream(server);
    return consumed;
}

bool sSelectAll(const qPacket*, const void*) { return true; }

// ---------------------------------------------------------------- loopback discovery

void sMulticastActor(zsock_t* pipe, void* args) {
    qServer* server = static_cast<qServer*>(args);
    const uint32_t group = inet_addr(kServerDiscoveryGroup);
    multicastEndpoint* receiver = nullptr;
    int offset = 0;
    for (; offset < kServerDiscoveryOffsets && receiver == nullptr; ++offset) {
        receiver = qMulticast_Create(kLoopbackAddress, group, static_cast<uint16_t>(kServerDiscoveryRequestPort + offset), false);
    }
    --offset;
    multicastEndpoint* sender =
        receiver != nullptr
            ? qMulticast_Create(kLoopbackAddress, group, static_cast<uint16_t>(kServerDiscoveryReplyPort + offset), true)
            : nullptr;
    if (sender != nullptr) {
        qDebug_Printf(qDEBUG_SERVER, "Discovery port offset: %d\n", offset);
    } else {
        qDebug_Printf(qDEBUG_SERVER, "no free discovery port: this server cannot be discovered\n");
    }
    zsock_signal(pipe, 0);
    for (;;) {
        zmq_pollitem_t items[2] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                                   {nullptr, sender != nullptr ? qMulticast_GetDescriptor(receiver) : -1, ZMQ_POLLIN, 0}};
        int rc = zmq_poll(items, sender != nullptr ? 2 : 1, -1);
        if (rc < 0 && errno != EINTR) break;
        if (rc <= 0) continue;
        if (items[0].revents & ZMQ_POLLIN) break;
        uint8_t request[16];
        long n = qMulticast_Receive(receiver, request, sizeof(request));
        if (n == 4 && sGetLE32(request) == kServerDiscoveryMagic) {
            qDebug_Printf(qDEBUG_SERVER, "We got the multicast magic value\n");
            if (server->model.load() == 0) {
                qDebug_Printf(qDEBUG_SERVER, "Discovery not allowed (Multicast), model not set.\n");
            } else {
                uint8_t image[kServerSpecImageSize];
                sSpecImage(server, kLoopbackAddress, image);
                long sent = qMulticast_Send(sender, image, sizeof(image));
                qDebug_Printf(qDEBUG_SERVER, "Sent: %ld to the reply port\n", sent);
            }
        } else if (n >= 0) {
            qDebug_Printf(qDEBUG_SERVER, "We something else on multicast\n");
        }
    }
    qMulticast_Destroy(&receiver);
    qMulticast_Destroy(&sender);
    qDebug_Printf(qDEBUG_SERVER, "multicast task exit\n");
    sThreadEnds(server);
}

// ---------------------------------------------------------------- start-up

zsock_t* sPairEnd(int type, const char* endpoint, bool bind) {
    zsock_t* s = zsock_new(type);
    if (s == nullptr) return nullptr;
    zsock_set_linger(s, 0);
    int rc = bind ? zsock_bind(s, "%s", endpoint) : zsock_connect(s, "%s", endpoint);
    if (rc < 0) zsock_destroy(&s);
    return s;
}

// The beacon on the chosen interface (beacon mode); false when none works.
bool sStartBeacon(qServer* server, uint32_t interfaceAddress) {
    char text[INET_ADDRSTRLEN];
    if (qDiscovery_ConvertIPv4Interface(interfaceAddress, text, sizeof(text)) == 0) return false;
    if (!zBeaconInterface_setAndLock(text)) return false;
    qDebug_Printf(qDEBUG_BEACON, "Setting interface for user: (s)%s - (i)%d\n", text, static_cast<int>(interfaceAddress));
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    char* hostname = nullptr;
    if (beacon != nullptr) {
        zsock_send(beacon, "si", "CONFIGURE", kDiscoveryBeaconPort);
        hostname = zstr_recv(beacon);
    }
    zBeaconInterface_unlock();
    in_addr host{};
    if (hostname == nullptr || inet_pton(AF_INET, hostname, &host) != 1) {
        zstr_free(&hostname);
        zactor_destroy(&beacon);
        return false;
    }
    qDebug_Printf(qDEBUG_BEACON, "Beacon hostname(Server): %s - Port: %d\n", hostname, kDiscoveryBeaconPort);
    zstr_free(&hostname);
    zsock_send(beacon, "sb", "SUBSCRIBE", kDiscoveryBeaconFilter, static_cast<size_t>(kDiscoveryBeaconFilterSize));
    zsock_set_rcvtimeo(beacon, 100);
    server->hostAddress = host.s_addr;
    server->discoveryActor = beacon;
    server->beaconMode = true;
    return true;
}

void sStopThreads(qServer* server) {
    if (server->filterInstalled.load()) {
        qLink_InstallUserPacketFilter(server->deviceId, nullptr, nullptr);
        server->filterInstalled.store(false);
    }
    zactor_destroy(&server->syncActor);
    if (!server->beaconMode) zactor_destroy(&server->discoveryActor);
    zactor_destroy(&server->brokerActor);
    if (server->beaconMode) zactor_destroy(&server->discoveryActor);
    zsock_destroy(&server->frontend);
    zsock_destroy(&server->syncBound);
    zsock_destroy(&server->syncConnected);
    zsock_destroy(&server->streamBound);
    zsock_destroy(&server->streamConnected);
    sThreadEnds(server);
}

}  // namespace

// ---------------------------------------------------------------- interface

qServer* qServer_Create(uint32_t deviceId, uint32_t interfaceAddress, bool localOnly) {
    qLinkEntry entry;
    if (!qLinkTable_LookupByID(static_cast<int32_t>(deviceId), &entry)) {
        qDebug_Printf(qDEBUG_SERVER, "Could not find device Item\n");
        return nullptr;
    }
    linkType shared;
    switch (entry.type) {
        case USB: shared = QETHER_USB; break;
        case TCPIP: shared = QETHER_TCPIP; break;
        case SERIAL: shared = QETHER_SERIAL; break;
        default:
            qDebug_Printf(qDEBUG_SERVER, "Unhandled linkType: %d\n", static_cast<int>(entry.type));
            return nullptr;
    }
    qServer* server = new (std::nothrow) qServer;
    if (server == nullptr) return nullptr;
    server->deviceId = static_cast<int32_t>(deviceId);
    server->sharedType = shared;
    server->serialNumber = entry.identifier0;
    server->localOnly = localOnly;
    server->interfaceAddress = interfaceAddress == 0 ? kLoopbackAddress : interfaceAddress;
    server->magic = kServerMagic;
    return server;
}

qErr qServer_SetRequestedPort(qServer* server, uint16_t port) {
    if (!sValid(server)) return qErrParam;
    server->requestedPort = port;
    return qErrNone;
}

qErr qServer_Start(qServer* server) {
    if (!sValid(server)) return qErrParam;
    if (server->brokerActor != nullptr) return qErrNone;
    qServer_InitMessaging();
    static std::atomic<uint32_t> counter{0};
    char base[64];
    snprintf(base, sizeof(base), "inproc://kel-server-%d-%u", static_cast<int>(getpid()), counter.fetch_add(1));
    std::string syncEndpoint = std::string(base) + "-sync";
    snprintf(server->localEndpoint, sizeof(server->localEndpoint), "%s-front", base);
    std::string streamEndpoint = std::string(base) + "-stream";

    // Discovery: a beacon on a real interface for a server open to the
    // network, else loopback multicast on this host.
    uint32_t interfaces[50];
    int count = qDiscovery_GetIPv4Interfaces(interfaces, 50);
    qDebug_Printf(qDEBUG_SERVER, "_configureInterface found count: %d\n", count);
    if (!server->localOnly && count > 0) {
        if (server->interfaceAddress == 0 || server->interfaceAddress == kLoopbackAddress) server->interfaceAddress = interfaces[0];
        sStartBeacon(server, server->interfaceAddress);
    }
    if (!server->beaconMode) server->hostAddress = kLoopbackAddress;

    char address[INET_ADDRSTRLEN] = "127.0.0.1";
    if (!server->localOnly) qDiscovery_ConvertIPv4Interface(server->interfaceAddress, address, sizeof(address));
    server->frontend = zsock_new(ZMQ_ROUTER);
    int port = -1;
    if (server->frontend != nullptr) {
        zsock_set_linger(server->frontend, 0);
        zsock_set_router_mandatory(server->frontend, 1);
        zsock_set_maxmsgsize(server->frontend, kClientFrameLimit);
        if (server->requestedPort != 0) {
            port = zsock_bind(server->frontend, "tcp://%s:%u", address, static_cast<unsigned>(server->requestedPort));
        } else {
            port = zsock_bind(server->frontend, "tcp://%s:*", address);
        }
        qDebug_Printf(qDEBUG_SERVER, "_findPortAndBindSocket: %d - %s\n", port, address);
        if (port > 0 && zsock_bind(server->frontend, "%s", server->localEndpoint) < 0) port = -1;
    }
    server->frontendPort = port > 0 ? static_cast<uint16_t>(port) : 0;
    qDebug_Printf(qDEBUG_SERVER, "_initServer: server->frontendPort: %d\n", server->frontendPort);
    server->syncBound = sPairEnd(ZMQ_PAIR, syncEndpoint.c_str(), true);
    server->syncConnected = server->syncBound != nullptr ? sPairEnd(ZMQ_PAIR, syncEndpoint.c_str(), false) : nullptr;
    server->streamBound = sPairEnd(ZMQ_PAIR, streamEndpoint.c_str(), true);
    server->streamConnected =
        server->streamBound != nullptr ? sPairEnd(ZMQ_PAIR, streamEndpoint.c_str(), false) : nullptr;

    bool ok = server->frontendPort != 0 && server->syncConnected != nullptr && server->streamConnected != nullptr;
    if (ok && !server->beaconMode) {
        server->discoveryActor = zactor_new(sMulticastActor, server);
        ok = server->discoveryActor != nullptr;
    }
    if (ok) server->brokerActor = zactor_new(sBrokerActor, server);
    if (ok && server->brokerActor != nullptr) server->syncActor = zactor_new(sSyncActor, server);
    ok = ok && server->brokerActor != nullptr && server->syncActor != nullptr;
    if (ok) qLink_DrainPackets(server->deviceId, sSelectAll, nullptr);
    if (!ok) {
        qDebug_Printf(qDEBUG_SERVER, "Could not find open port\n");
        sStopThreads(server);
        server->beaconMode = false;
        server->frontendPort = 0;
        return qErrResource;
    }
    return qErrNone;
}

qErr qServer_Destroy(qServer** server) {
    if (server == nullptr || !sValid(*server)) return qErrParam;
    qServer* s = *server;
    *server = nullptr;
    qDebug_Printf(qDEBUG_SERVER, "PIPE! - Task\n");
    sStopThreads(s);
    s->magic = 0;
    delete s;
    qDebug_Printf(qDEBUG_SERVER, "server task exit\n");
    return qErrNone;
}

qErr qServer_GetPort(qServer* server, uint16_t* port) {
    if (!sValid(server) || port == nullptr) return qErrParam;
    *port = server->frontendPort;
    return qErrNone;
}

qErr qServer_GetInterface(qServer* server, uint32_t* address) {
    if (!sValid(server) || address == nullptr) return qErrParam;
    *address = server->localOnly ? kLoopbackAddress : server->interfaceAddress;
    return qErrNone;
}

qErr qServer_SetModuleAddress(qServer* server, uint8_t address) {
    if (!sValid(server)) return qErrParam;
    server->moduleAddress.store(address);
    return qErrNone;
}

qErr qServer_SetModel(qServer* server, uint8_t model) {
    if (!sValid(server)) return qErrParam;
    server->model.store(model);
    return qErrNone;
}

const char* qServer_GetLocalEndpoint(qServer* server) {
    return sValid(server) && server->brokerActor != nullptr ? server->localEndpoint : "";
}

qErr qServer_FlushFIFO(qServer* server) {
    if (!sValid(server)) return qErrParam;
    qDebug_Printf(qDEBUG_SERVER, "qServer_FlushFIFO\n");
    if (server->brokerActor == nullptr) return qErrNone;
    return zsock_signal(server->brokerActor, kFlushSignal) == 0 ? qErrNone : qErrIO;
}
