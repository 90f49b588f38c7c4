// Link: one object's connection to a module over a link of the link engine.
#include "Kelmarion2/common/Link.h"

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Kelmarion2/common/Link_Services_internal.h"
#include "Kelmarion2/common/discover.h"
#include "Kelmarion2/common/qPlatform.h"
#include "Kelmarion2/common/qStreamUSB_internal.h"
#include "Kelmarion2/common/qUEI_internal.h"

namespace Dunvessa {
namespace Kelmarion {

// Serialises every creation of an engine link by a Link in this process, so
// that the engine's sharing of an open link with a second user is never raced.
std::mutex linkCreateHelperSerializer;

namespace {

const size_t kNameLimit = 1024;

bool sBadModule(uint8_t module) { return module == 0 || (module & 1) != 0; }

// Accepts a packet whose leading data bytes equal the match bytes.
struct CommandMatch {
    const uint8_t* match;
    uint8_t length;
};

bool sCommandFilter(const qPacket* packet, const void* reference) {
    const CommandMatch* m = static_cast<const CommandMatch*>(reference);
    if (packet->dataSize < m->length) return false;
    for (uint8_t i = 0; i < m->length; ++i) {
        if (packet->data[i] != m->match[i]) return false;
    }
    return true;
}

bool sNoDataFilter(const qPacket* packet, const void*) { return packet->dataSize == 0; }

qErr sPut(int32_t linkRef, uint8_t address, size_t length, const uint8_t* data) {
    qPacketPtr packet(qPacket_CreateWithData(address, length, data));
    if (packet == nullptr) return qErrResource;
    return qLink_PutPacket(linkRef, packet.get());
}

}  // namespace

class Link::impl {
public:
    impl(Link& o, const char* n) : owner(o) {
        if (n != nullptr) name.assign(n, strnlen(n, kNameLimit));
        hasName = n != nullptr;
    }
    ~impl() {
        // Streams first: the engine must stop calling into this object
        // before the engine link is given back.
        services.stopStreams(linkRef);
        if (linkRef != 0) qLink_Destroy(&linkRef);
        if (spec != nullptr) qLinkSpec_Destroy(&spec);
        services.closeLogger();
    }

    Link& owner;
    int32_t linkRef = 0;
    qEtherConfig etherConfig;
    std::string name;
    bool hasName = false;
    linkSpec* spec = nullptr;
    bool createAttempted = false;  // the last linkCreateHelper called the engine
    LinkServices services;         // stream subscriptions and packet log

    bool connected() { return linkRef != 0 && qLink_GetStatus(linkRef) == RUNNING; }
    qErr linkCreateHelper(linkSpec& s);
    qErr waitForLink(uint16_t tries);
    qErr connectHelper();
    qErr discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model);
};

qErr Link::impl::linkCreateHelper(linkSpec& s) {
    std::lock_guard<std::mutex> hold(linkCreateHelperSerializer);
    const bool shared = qDefs_IsSharedLinkType(s.type);
    if (shared) {
        if (!etherConfig.enabled) return qErrConfiguration;
        // The current reference is passed on, so that one taken over from a
        // routing module's link is shared instead of a new client opened.
        createAttempted = true;
        linkRef = qLink_CreateClient(s.ipAddress, static_cast<uint16_t>(s.ipPort), linkRef);
        return qErrNone;
    }
    if (s.type != USB && s.type != TCPIP && s.type != SERIAL) return qErrMode;
    createAttempted = true;
    switch (s.type) {
        case USB:
            linkRef = qLink_CreateUSB(s.serialNumber);
            break;
        case TCPIP:
            linkRef = qLink_CreateTCPIP(s.serialNumber, s.ipAddress, static_cast<uint16_t>(s.ipPort));
            break;
        default: {
            char port[qLINKSPEC_PORTNAME_SIZE];
            memcpy(port, s.portName, sizeof(port));
            port[sizeof(port) - 1] = '\0';
            linkRef = qLink_CreateSerial(s.serialNumber, port, s.baudRate);
            break;
        }
    }
    if (linkRef != 0 && etherConfig.enabled) {
        // Share the direct link: a server goes in front of it and this object
        // talks to the module as one of its clients.
        int32_t direct = linkRef;
        qDebug_Printf(qDEBUG_LINK, "Creating Server: real_link id: %d\n", direct);
        linkRef = qLink_CreateServer(direct, &etherConfig.port, &etherConfig.interfaceAddress,
                                     etherConfig.localOnly != 0);
        qDebug_Printf(qDEBUG_LINK, "Creating Server: m_link id: %d\n", linkRef);
        if (linkRef == 0) {
            qLink_Destroy(&direct);
            qDebug_Printf(qDEBUG_LINK, "Failed to create server\n");
        }
    }
    return qErrNone;
}

qErr Link::impl::waitForLink(uint16_t tries) {
    linkStatus status = qLink_GetStatus(linkRef);
    switch (status) {
        case RUNNING:
            return qErrNone;
        case STOPPED:
        case INITIALIZING:
        case SYNCING:
            for (uint16_t i = 0; i < tries; ++i) {
                qTime_MSSleep(10);
                if (qLink_GetStatus(linkRef) == RUNNING) return qErrNone;
            }
            return qErrConnection;
        case STOPPING:
            return qErrBusy;
        case INVALID_LINK:
        case IO_ERROR:
        case UNKNOWN_ERROR:
            return qErrConnection;
        default:
            return qErrDuplicate;
    }
}

qErr Link::impl::connectHelper() {
    if (spec == nullptr) return qErrConfiguration;
    qErr err = linkCreateHelper(*spec);
    if (err != qErrNone) return err;
    if (linkRef == 0) return qErrConnection;
    return waitForLink(200);
}

namespace {
struct ModelSearch {
    linkSpec* reference;
    uint8_t model;
};

bool cbModelCallback(const linkSpec* found, bool* accepted, void* reference) {
    ModelSearch* search = static_cast<ModelSearch*>(reference);
    if (search->model == 0 || found->model == search->model) {
        *search->reference = *found;
        *accepted = true;
        return false;
    }
    return true;
}
}  // namespace

qErr Link::impl::discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model) {
    linkSpec* found = nullptr;
    if (serialNumber == 0) {
        found = qLinkSpec_Create(type);
        if (found == nullptr) return qErrMemory;
        found->model = model;
        ModelSearch search{found, model};
        if (qDiscovery_EnumerateModules(type, cbModelCallback, &search, etherConfig.interfaceAddress) == 0) {
            qLinkSpec_Destroy(&found);
        }
    } else {
        found = qDiscovery_FindModule(type, serialNumber, etherConfig.interfaceAddress);
    }
    if (found == nullptr) return qErrNotFound;
    if (spec != nullptr) qLinkSpec_Destroy(&spec);
    spec = qLinkSpec_Copy(found);
    qLinkSpec_Destroy(&found);
    if (spec == nullptr) return qErrMemory;
    return owner.connect();
}

// ---------------------------------------------------------------- Link

Link::Link(const char* name) : p(std::make_unique<impl>(*this, name)) {}

Link::Link(linkSpec spec, const char* name) : p(std::make_unique<impl>(*this, name)) {
    p->spec = qLinkSpec_Copy(&spec);
}

Link::~Link() = default;

qErr Link::getConfig(qEtherConfig* config) {
    if (config == nullptr) return qErrParam;
    *config = p->etherConfig;
    return qErrNone;
}

qErr Link::setConfig(qEtherConfig config) {
    if (isConnected()) return qErrMode;
    p->etherConfig = config;
    return qErrNone;
}

qErr Link::getLinkSpecifier(linkSpec* spec) {
    if (spec == nullptr) return qErrParam;
    if (p->spec == nullptr) return qErrNotFound;
    *spec = *p->spec;
    return qErrNone;
}

qErr Link::setLinkSpecifier(linkSpec spec) {
    if (isConnected()) return qErrBusy;
    linkSpec* copy = qLinkSpec_Copy(&spec);
    if (copy == nullptr) return qErrMemory;
    if (p->spec != nullptr) qLinkSpec_Destroy(&p->spec);
    p->spec = copy;
    return qErrNone;
}

const char* Link::getName() { return p->hasName ? p->name.c_str() : nullptr; }

qErr Link::connect() {
    if (p->linkRef != 0) return qErrConnection;
    return p->connectHelper();
}

qErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model) {
    qErr err = p->discoveryAndConnectHelper(type, serialNumber, model);
    if (p->etherConfig.fallback &&
        (err == qErrNotFound || err == qErrInitialization || err == qErrConnection) &&
        (type == USB || type == TCPIP || qDefs_IsSharedLinkType(type))) {
        linkType other = qDefs_IsSharedLinkType(type) ? USB : QETHER;
        qDebug_Printf(qDEBUG_LINK, "Executing Fallback - old type: %d - new type: %d\n", static_cast<int>(type),
                      static_cast<int>(other));
        err = p->discoveryAndConnectHelper(other, serialNumber, model);
    }
    return err;
}

qErr Link::connectThroughLinkModule(Link& linkModule) {
    if (linkModule.p->linkRef == 0) return qErrInitialization;
    if (p->linkRef != 0) return qErrConnection;
    // The routing module's reference stands in until the create call hands
    // back the same engine link with one more use counted for this object.
    p->linkRef = linkModule.p->linkRef;
    p->createAttempted = false;
    qErr err = p->connectHelper();
    // Refused before anything was created: no use was counted for this
    // object, so it must not give the routing module's reference back later.
    if (!p->createAttempted) p->linkRef = 0;
    return err;
}

bool Link::isConnected() { return p->connected(); }

qErr Link::awaitDisconnect(uint32_t timeoutMs) {
    if (p->linkRef == 0) return qErrNone;
    return qLink_AwaitNotRunning(p->linkRef, timeoutMs);
}

int32_t Link::getStatus() { return p->linkRef == 0 ? UNKNOWN_ERROR : qLink_GetStatus(p->linkRef); }

qErr Link::disconnect() {
    // A shared engine link lives on after this: its stream filter must not
    // point at this object any more.
    p->services.stopStreams(p->linkRef);
    if (p->linkRef != 0) qLink_Destroy(&p->linkRef);
    p->linkRef = 0;
    return qErrNone;
}

qErr Link::reset() {
    if (p->linkRef != 0) qLink_Reset(p->linkRef);
    return qErrNone;
}

qErr Link::getModuleAddress(uint8_t* address) {
    if (address == nullptr) return qErrParam;
    *address = 0;
    if (!isConnected()) return qErrNotReady;
    qDebug_Printf(qDEBUG_LINK, "getModuleAddress\n");
    static const uint8_t none = 0;
    qErr err = sPut(p->linkRef, kSyncAddress, 0, &none);
    if (err != qErrNone) return qErrNotReady;
    qDebug_Printf(qDEBUG_LINK, "getModuleAddress wait\n");
    qPacketPtr answer(qLink_AwaitFirst(p->linkRef, sNoDataFilter, nullptr, qLINK_ANSWER_TIMEOUT_MS));
    if (answer == nullptr) return qErrNotReady;
    *address = answer->address;
    return qErrNone;
}

// Puts a UEI whose value is void, a byte, a short or an int after the
// header bytes already in data; qErrParam for any other value type.
static qErr sPutScalar(int32_t linkRef, const uei& u, uint8_t* data, size_t header) {
    switch (u.type) {
        case ueiTypeVoid:
            return sPut(linkRef, u.module, header, data);
        case ueiTypeByte:
            data[header] = u.value.byteValue;
            return sPut(linkRef, u.module, header + 1, data);
        case ueiTypeShort:
            qUEI_StoreShort(&data[header], u.value.shortValue);
            return sPut(linkRef, u.module, header + 2, data);
        case ueiTypeInt:
            qUEI_StoreInt(&data[header], u.value.intValue);
            return sPut(linkRef, u.module, header + 4, data);
        default:
            return qErrParam;
    }
}

qErr Link::sendUEI(uei u) {
    if (!isConnected()) return qErrConnection;
    if (sBadModule(u.module)) return qErrPacket;
    uint8_t data[kPacketMaxData] = {u.command, u.option, u.index};
    switch (u.type) {
        case ueiTypeVoid:
        case ueiTypeByte:
        case ueiTypeShort:
        case ueiTypeInt:
            return sPutScalar(p->linkRef, u, data, 3);
        case ueiTypeBytes: {
            const uint8_t* bytes = u.value.bytes.data;
            size_t remaining = u.value.bytes.length;
            if (bytes == nullptr && remaining != 0) return qErrParam;
            // The whole value is handed over at once, so that with pooling on
            // its packets leave in one write.
            std::vector<qPacketPtr> packets;
            uint8_t sequence = 0;
            do {
                size_t chunk = remaining < kUeiBytesChunk ? remaining : kUeiBytesChunk;
                if (chunk != 0) memcpy(&data[3], bytes, chunk);
                bytes += chunk;
                remaining -= chunk;
                data[3 + chunk] = static_cast<uint8_t>((sequence & kUeiBytesSequenceMask) |
                                                       (remaining != 0 ? kUeiBytesContinue : 0));
                qPacketPtr packet(qPacket_CreateWithData(u.module, chunk + 4, data));
                if (packet == nullptr) return qErrResource;
                packets.push_back(std::move(packet));
                ++sequence;
            } while (remaining != 0);
            // The engine takes an array of plain pointers; the packets stay owned here.
            std::vector<qPacket*> batch;
            batch.reserve(packets.size());
            for (const qPacketPtr& packet : packets) batch.push_back(packet.get());
            return qLink_PutPackets(p->linkRef, batch.data(), batch.size());
        }
        default:
            // No encoding exists for another value type.
            return qErrParam;
    }
}

qErr Link::sendUEI(uei u, uint8_t subindex) {
    if (!isConnected()) return qErrConnection;
    if (sBadModule(u.module)) return qErrPacket;
    uint8_t data[8] = {u.command, u.option, u.index, subindex};
    // A byte array with a subindex has no encoding.
    return sPutScalar(p->linkRef, u, data, 4);
}

bool Link::ueiAnswerFilter(const qPacket* packet, const void* reference) {
    // The reference is the caller's answer record: the filter fills it in
    // when it accepts the packet (the FIFO lock is held, so no other thread
    // sees it half written).
    uei* u = static_cast<uei*>(const_cast<void*>(reference));
    if (packet->address != u->module || packet->dataSize <= 2) return false;
    const uint8_t* d = packet->data;
    if (d[0] != u->command || d[1] != u->option || (d[2] & kUeiIndexMask) != u->index) return false;
    // A stream sample of the same option is not the answer to a request.
    if ((d[2] & kUeiIndexStream) != 0) return false;
    if ((d[2] & kUeiIndexError) != 0) {
        u->index = d[2];
        u->value.byteValue = packet->dataSize > 3 ? d[3] : static_cast<uint8_t>(qErrUnknown);
        return true;
    }
    switch (packet->dataSize) {
        case 3:
            u->type = ueiTypeVoid;
            break;
        case 4:
            u->type = ueiTypeByte;
            u->value.byteValue = d[3];
            break;
        case 5:
            u->type = ueiTypeShort;
            u->value.shortValue = qUEI_RetrieveShort(&d[3]);
            break;
        case 7:
            u->type = ueiTypeInt;
            u->value.intValue = qUEI_RetrieveInt(&d[3]);
            break;
        default:
            break;
    }
    return true;
}

qErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* u) {
    return receiveUEI(module, command, option, index, u, ueiAnswerFilter);
}

qErr Link::receiveUEI(uint8_t module, uint8_t, uint8_t, uint8_t, uei* u, ueiFilter filter) {
    if (u == nullptr || filter == nullptr) return qErrParam;
    if (!isConnected()) return qErrConnection;
    if (sBadModule(module)) return qErrPacket;
    uint32_t wait = qLINK_ANSWER_TIMEOUT_MS;
    if (u->type == ueiTypeBytes && u->value.bytes.length > qLINK_LARGE_PAYLOAD) {
        wait = qLINK_LARGE_TIMEOUT_MS;
        qDebug_Printf(qDEBUG_LINK, "receiveUEI - Expanding timeout for large payload: %lu\n",
                      static_cast<unsigned long>(wait));
    }
    qPacketPtr answer(qLink_AwaitFirst(p->linkRef, filter, u, wait));
    return answer == nullptr ? qErrTimeout : qErrNone;
}

qErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
    if (!isConnected()) return qErrConnection;
    if (sBadModule(module)) return qErrPacket;
    uei reference;
    reference.module = module;
    reference.command = command;
    reference.option = option;
    reference.index = index;
    qLink_DrainPackets(p->linkRef, ueiAnswerFilter, &reference);
    return qErrNone;
}

qErr Link::sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data) {
    if (!isConnected()) return qErrConnection;
    if (length > kPacketMaxData - 1) return qErrParam;
    if (length != 0 && data == nullptr) return qErrParam;
    if (sBadModule(module)) return qErrPacket;
    uint8_t bytes[kPacketMaxData];
    bytes[0] = command;
    if (length != 0) memcpy(&bytes[1], data, length);
    sPut(p->linkRef, module, static_cast<size_t>(length) + 1, bytes);
    return qErrNone;
}

qErr Link::receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* data) {
    if (length == nullptr || data == nullptr || (*length != 0 && match == nullptr)) return qErrParam;
    if (!isConnected()) return qErrConnection;
    if (sBadModule(module)) return qErrPacket;
    CommandMatch m{match, *length};
    qPacketPtr answer(qLink_AwaitFirst(p->linkRef, sCommandFilter, &m, qLINK_ANSWER_TIMEOUT_MS));
    if (answer == nullptr) return qErrTimeout;
    *length = answer->dataSize;
    memcpy(data, answer->data, answer->dataSize);
    return qErrNone;
}

qErr Link::enablePooledPackets(bool enable) { return qLink_EnablePooledPackets(p->linkRef, enable); }

int32_t Link::engineLink() const { return p->linkRef; }
LinkServices& Link::services() { return p->services; }

}  // namespace Kelmarion
}  // namespace Dunvessa
