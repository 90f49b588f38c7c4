// Creating links for TCP/IP and serial modules and over a caller's stream,
// sharing them by use count, destroying and resetting them, and asking a
// module for its address and model.
#include <cstring>

#include <atomic>

#include "Kelmarion2/common/qLinkManager_internal.h"
#include "Kelmarion2/common/qLinkSharing_internal.h"
#include "Kelmarion2/common/qProtocol.h"
#include "Kelmarion2/common/qStreamUSB_internal.h"

namespace {
// Reset retries: up to 20 attempts with a 100 ms sleep after each failed one, so a module that
// never answers costs about 2 s of sleeping plus the time of each failed open.
constexpr int sRESET_ATTEMPTS = 20;
constexpr uint32_t sRESET_RETRY_MS = 100;
// Each address or model query waits this long for its answer. A full detail attempt in
// qLink_CreateServer can therefore take up to 2 s.
constexpr uint32_t sQUERY_TIMEOUT_MS = 1000;
// Server detail attempts: the first runs at once and each later one follows a 10 ms sleep, so 5
// attempts add at most 40 ms of sleeping.
constexpr int sSERVER_DETAIL_ATTEMPTS = 5;
constexpr uint32_t sSERVER_DETAIL_RETRY_MS = 10;

// Makes every client link's identifiers distinct.
std::atomic<int32_t> sClientCount{0};

// The link table and the serial stream store a rate's index in this table, not the rate itself;
// for example 115200 is stored as 6.
const uint32_t sBAUD_RATES[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

// Linear search of sBAUD_RATES. An unlisted rate such as 14400 gives -1, which qLink_CreateSerial
// treats as failure.
int sBaudIndex(uint32_t baudRate) {
    for (int i = 0; i < static_cast<int>(sizeof(sBAUD_RATES) / sizeof(sBAUD_RATES[0])); ++i) {
        if (sBAUD_RATES[i] == baudRate) return i;
    }
    return -1;
}

// One more use of an existing link; false when it vanished meanwhile.
bool sShare(int32_t id) {
    // A result of INT32_MIN means the id had no table entry by the time the count was changed.
    // qLink_Destroy reads the same value from qLinkTable_ReleaseUse.
    return qLinkTable_ChangeUseCount(id, 1) != INT32_MIN;
}

// Initialises and starts a new entry's link over `stream` (which the link
// then owns) and counts its first use.
qErr sInitAndStart(int32_t id, qStream* stream) {
    // qLink_Init returns the id on success. On any other result the stream is destroyed here, so
    // callers never clean up a stream after calling this.
    if (qLink_Init(id, stream) != id) {
        qStream_Destroy(&stream);
        return qErrConnection;
    }
    // The use is counted before qLink_Start, so a start that fails still leaves one use. The
    // callers' qLink_Destroy then drops that use.
    qLinkTable_ChangeUseCount(id, 1);
    return qLink_Start(id);
}

// The link-sharing hooks; null (with the reason logged) when link sharing
// is not part of this program.
const qLinkSharingHooks* sSharing() {
    // The hooks are looked up on every call; each user checks for null and fails with
    // qErrUnimplemented or 0.
    const qLinkSharingHooks* sharing = qLinkSharing_Get();
    if (sharing == nullptr) qDebug_Printf(qDEBUG_LINK, "link sharing is not part of this program (kelshare)\n");
    return sharing;
}

// A client stream to a link-sharing server, through `endpoint` when given
// or else over TCP; qErrUnimplemented without link sharing.
qErr sCreateClientStream(uint32_t ipAddress, uint16_t port, const char* endpoint, qStream** stream) {
    const qLinkSharingHooks* sharing = sSharing();
    if (sharing == nullptr) return qErrUnimplemented;
    // The endpoint path is used only for a client in the server's own process. Callers that pass
    // null, such as sOpenStream on reset, always connect over TCP.
    return endpoint != nullptr ? sharing->createClientEndpoint(endpoint, stream)
                               : sharing->createClient(ipAddress, port, stream);
}

// Opens a new stream to the module an entry was made for.
qErr sOpenStream(const qLinkEntry& entry, qStream** stream) {
    // Reopens the stream from the identifiers stored at creation. A TCPIP entry holds the address
    // in identifier1 and the port in identifier2. A qEther entry holds them in identifier0 and
    // identifier1. A qErrParam result tells qLink_Reset not to retry.
    switch (entry.type) {
        case TCPIP:
            qDebug_Printf(qDEBUG_LINK, " recreate TCPIP stream\n");
            return qStream_CreateSocket(entry.identifier1, static_cast<uint16_t>(entry.identifier2), stream);
        case SERIAL:
            qDebug_Printf(qDEBUG_LINK, " recreate serial stream\n");
            // A serial entry without a stored port name cannot be reopened. qErrParam ends the
            // reset's retries at once.
            if (entry.portName.empty()) return qErrParam;
            return qStream_CreateSerial_Packetized(entry.portName.c_str(), entry.baudIndex, false, 0, 0, stream);
        case USB:
            qDebug_Printf(qDEBUG_LINK, " recreate USB stream\n");
            return qStream_CreateUSB(entry.identifier0, stream);
        case QETHER:
        case QETHER_USB:
        case QETHER_TCPIP:
        case QETHER_SERIAL:
            qDebug_Printf(qDEBUG_LINK, " recreate qEther stream\n");
            return sCreateClientStream(entry.identifier0, static_cast<uint16_t>(entry.identifier1), nullptr, stream);
        default:
            qDebug_Printf(qDEBUG_LINK, " recreate invalid stream type\n");
            return qErrParam;
    }
}
}  // namespace

// A link already open to this serial number over TCP/IP is shared, unless a server fronts it; then
// 0 is returned and the caller must use a client link. If the shared link vanishes between lookup
// and count, a new link is made instead.
int32_t qLink_CreateTCPIP(uint32_t serialNumber, uint32_t ipAddress, uint16_t port) {
    qDebug_Printf(qDEBUG_LINK, "qLink_CreateTCPIP: SN: %d, address: %d, port: %d\n)", static_cast<int>(serialNumber),
                  static_cast<int>(ipAddress), port);
    bool hasServer = false;
    int32_t existing = qLinkTable_LookupByIdentifier(serialNumber, TCPIP, &hasServer);
    if (existing != 0) {
        if (hasServer) {
            qDebug_Printf(qDEBUG_LINK,
                          "This device is already being used as a \"SERVER\". \nYou must connect by \"CLIENT\" ");
            return 0;
        }
        if (sShare(existing)) return existing;
    }
    // The serial number, address and port are stored in the entry, which is what lets qLink_Reset
    // reopen the socket later.
    int32_t id = qLinkTable_CreateTrident(serialNumber, ipAddress, port, TCPIP);
    qDebug_Printf(qDEBUG_LINK, "TCPIP sCreate2 SN: %d, address: %d, port: %d, type: %d, id: %d\n)",
                  static_cast<int>(serialNumber), static_cast<int>(ipAddress), port, static_cast<int>(TCPIP), id);
    if (id == 0) {
        qDebug_Printf(qDEBUG_LINK, " leaving qLink_CreateTCPIP(bad)(%08X)\n", serialNumber);
        return 0;
    }
    qStream* stream = nullptr;
    // A stream failure and an init/start failure both fall through to the same cleanup, so the new
    // entry is never left in the table.
    qErr err = qStream_CreateSocket(ipAddress, port, &stream);
    if (err != qErrNone) {
        qDebug_Printf(qDEBUG_LINK, " qLink_CreateTCPIP() error creating stream %d\n", static_cast<int>(err));
    } else {
        err = sInitAndStart(id, stream);
    }
    if (err != qErrNone) {
        // Text kept verbatim on purpose: debug logs are compared against it.
        qDebug_Printf(qDEBUG_LINK, " qLink_CreateTCPIP() BAD BAD Error: %d\n", static_cast<int>(err));
        qLink_Destroy(&id);
        return 0;
    }
    return id;
}

int32_t qLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate) {
    qDebug_Printf(qDEBUG_LINK, " qLink_CreateSerial(%s)\n", portName != nullptr ? portName : "(null)");
    // The existing link is shared before the baud rate and port name are checked. A second call
    // therefore gets the open link even with an unlisted rate or a null port name.
    int32_t existing = qLinkTable_LookupByIdentifier(serialNumber, SERIAL, nullptr);
    if (existing != 0 && sShare(existing)) return existing;
    int index = sBaudIndex(baudRate);
    if (index < 0 || portName == nullptr) {
        qDebug_Printf(qDEBUG_LINK, " leaving qLink_CreateSerial(%08X)\n", serialNumber);
        return 0;
    }
    // Identifier1 is 0 for serial entries; the port and baud index are kept separately by
    // qLinkTable_SetSerialDetails so that a reset can reopen the same port.
    int32_t id = qLinkTable_Create(serialNumber, 0, SERIAL);
    qDebug_Printf(qDEBUG_LINK, "\nSerial sCreate(%08X)==>%d\n", serialNumber, id);
    if (id == 0) return 0;
    qErr err = qLinkTable_SetSerialDetails(id, portName, index);
    qStream* stream = nullptr;
    if (err == qErrNone) {
        err = qStream_CreateSerial_Packetized(portName, index, false, 0, 0, &stream);
        if (err != qErrNone) qDebug_Printf(qDEBUG_LINK, " qLink_CreateSerial() error creating stream %d\n", static_cast<int>(err));
    }
    if (err == qErrNone) err = sInitAndStart(id, stream);
    if (err != qErrNone) {
        qDebug_Printf(qDEBUG_LINK, " error creating USB Link, destroying the id (%d)\n", id);
        qLink_Destroy(&id);
        return 0;
    }
    qDebug_Printf(qDEBUG_LINK, " leaving qLink_CreateSerial(%08X) ==> %d\n", serialNumber, id);
    return id;
}

namespace {
// A new client link to the server at ipAddress:port, connected through
// `endpoint` when given (the server's in-process endpoint, for a client in
// the server's own process) or over TCP. A reset reconnects over TCP.
int32_t sCreateClientLink(uint32_t ipAddress, uint16_t port, const char* endpoint) {
    // fetch_add returns the previous value, so the first client uses 0 as its third identifier and
    // the log prints 1. Two clients to the same server and port thus still get separate entries.
    const int32_t counter = sClientCount.fetch_add(1);
    int32_t id = qLinkTable_CreateTrident(ipAddress, port, static_cast<uint32_t>(counter), QETHER);
    qDebug_Printf(qDEBUG_LINK, "Client sCreate2 - Address: %d, port: %d, id: %d, _clientCount: %d\n",
                  static_cast<int>(ipAddress), port, id, counter + 1);
    if (id == 0) return 0;
    qStream* stream = nullptr;
    qErr err = sCreateClientStream(ipAddress, port, endpoint, &stream);
    if (err != qErrNone) {
        // No link was initialised and no use was counted here. The entry is taken out of the table
        // and deleted directly instead of going through qLink_Destroy.
        delete qLinkTable_Extract(id);
        return 0;
    }
    if (sInitAndStart(id, stream) != qErrNone) {
        qLink_Destroy(&id);
        return 0;
    }
    return id;
}
}  // namespace

// With a nonzero reference, ipAddress and port are ignored. Only the reference's existence is
// checked before one more use is counted.
int32_t qLink_CreateClient(uint32_t ipAddress, uint16_t port, int32_t reference) {
    qDebug_Printf(qDEBUG_LINK, "qLink_CreateClient - Address: %d, Port: %d, ref: %d)\n", static_cast<int>(ipAddress),
                  port, reference);
    if (reference != 0) {
        if (sShare(reference)) {
            qDebug_Printf(qDEBUG_LINK, "Using existing link - ConnectThroughLinkModule\n");
            return reference;
        }
        qDebug_Printf(qDEBUG_LINK, "The provided ref is invalid.\n");
        return 0;
    }
    return sCreateClientLink(ipAddress, port, nullptr);
}

// Asks the module, through link id, for its address and then its model, and hands both to the
// server. The address is passed on even when its query failed, in which case it is 0. The model is
// asked only after a good address.
qErr qLink_ConfigureServerDetails(int32_t id, void* server) {
    const qLinkSharingHooks* sharing = sSharing();
    if (sharing == nullptr) return qErrUnimplemented;
    uint8_t address = 0;
    qErr err = qLink_QueryModuleAddress(id, &address);
    qDebug_Printf(qDEBUG_LINK, "_getDeviceInfo: moduleAddress:%d\n", address);
    sharing->setModuleAddress(server, address);
    if (err == qErrNone) {
        uint8_t model = 0;
        err = qLink_QueryModel(id, address, &model);
        qDebug_Printf(qDEBUG_LINK, "_getDeviceInfo: model:%d - err: %d\n", model, static_cast<int>(err));
        if (err == qErrNone) sharing->setModel(server, model);
    }
    if (err != qErrNone) {
        qDebug_Printf(qDEBUG_LINK, "_getDeviceInfo: Flush FIFO\n");
        sharing->flushFIFO(server);
    }
    return err;
}

// For a new server the steps run in order: create, request the port, start, record it on linkId.
// Then, for a new or existing server, the bound port and interface are read and a client link is
// made through the in-process endpoint. Only a new server has its module details queried through
// that client.
int32_t qLink_CreateServer(int32_t linkId, uint16_t* port, uint32_t* interfaceAddress, bool localOnly) {
    if (port == nullptr || interfaceAddress == nullptr || linkId == 0) return 0;
    const qLinkSharingHooks* sharing = sSharing();
    if (sharing == nullptr) return 0;
    qLinkEntry entry;
    // The lookup fills a local copy of the entry; only its server pointer is used from here on.
    bool found = qLinkTable_LookupByID(linkId, &entry);
    qDebug_Printf(qDEBUG_LINK, "sLookupEntryByID: deviceId: %d - deviceItem: %p\n", linkId,
                  found ? static_cast<void*>(&entry) : nullptr);
    if (!found) {
        qDebug_Printf(qDEBUG_LINK, "FAIL: sLookupEntryByID:\n");
        return 0;
    }
    void* server = entry.server;
    // Only a server made by this call is torn down on failure; an existing server is left running
    // for its other clients.
    const bool fresh = server == nullptr;
    uint16_t boundPort = 0;
    uint32_t boundInterface = 0;
    int32_t client = 0;
    bool ok = true;
    if (fresh) {
        qDebug_Printf(qDEBUG_LINK, "qServer_Create:\n");
        server = sharing->createServer(static_cast<uint32_t>(linkId), *interfaceAddress, localOnly);
        if (server == nullptr) {
            qDebug_Printf(qDEBUG_LINK, "FAIL: qServer_Create:\n");
            ok = false;
        }
        if (ok) {
            sharing->setRequestedPort(server, *port);
            qDebug_Printf(qDEBUG_LINK, "qServer_Start:\n");
            if (sharing->startServer(server) != qErrNone) {
                qDebug_Printf(qDEBUG_LINK, "FAIL: qServer_Start:\n");
                ok = false;
            }
        }
        if (ok) ok = qLinkTable_SetServer(linkId, server) == qErrNone;
    }
    if (ok && sharing->getPort(server, &boundPort) != qErrNone) {
        qDebug_Printf(qDEBUG_LINK, "FAIL: qServer_GetPort:\n");
        ok = false;
    }
    qDebug_Printf(qDEBUG_LINK, "qServer_GetPort: port: %d\n", boundPort);
    if (ok && sharing->getInterface(server, &boundInterface) != qErrNone) {
        qDebug_Printf(qDEBUG_LINK, "FAIL: qServer_GetInterface:\n");
        ok = false;
    }
    qDebug_Printf(qDEBUG_LINK, "qServer_GetInterface: interface: %d\n", static_cast<int>(boundInterface));
    if (ok) {
        qDebug_Printf(qDEBUG_LINK, "qLink_CreateClient:\n");
        // This process's own client skips the TCP connection.
        client = sCreateClientLink(boundInterface, boundPort, sharing->getLocalEndpoint(server));
        if (client == 0) {
            qDebug_Printf(qDEBUG_LINK, "FAIL: qLink_CreateClient:\n");
            ok = false;
        }
    }
    if (ok && fresh) {
        ok = false;
        // Each attempt sends fresh address and model queries through the new client link. The loop
        // stops at the first success or after 5 attempts.
        for (int attempt = 0; attempt < sSERVER_DETAIL_ATTEMPTS && !ok; ++attempt) {
            if (attempt > 0) qTime_MSSleep(sSERVER_DETAIL_RETRY_MS);
            ok = qLink_ConfigureServerDetails(client, server) == qErrNone;
            if (!ok) qDebug_Printf(qDEBUG_LINK, "FAIL: for _getDeviceInfo will try again. :\n");
        }
        if (!ok) qDebug_Printf(qDEBUG_LINK, "FAIL: NULL != _getDeviceInfo:\n");
    }
    // Only a client link that works holds a use of linkId: on failure the
    // caller still owns its use and gives it back itself.
    if (ok) ok = qLinkTable_SetLinkedID(client, linkId) == qErrNone;
    if (!ok) {
        qDebug_Printf(qDEBUG_SERVER, "Failed to create server\n");
        // The client link is destroyed before the server it talks to. The server is unrecorded
        // from linkId before it is destroyed.
        if (client != 0) qLink_Destroy(&client);
        if (fresh && server != nullptr) {
            qLinkTable_SetServer(linkId, nullptr);
            sharing->destroyServer(server);
        }
        return 0;
    }
    *port = boundPort;
    *interfaceAddress = boundInterface != 0 ? boundInterface : kLoopbackAddress;
    return client;
}

int32_t qLink_Create(qStream* stream) {
    // The serial number 0xFFFFFFFF and type INVALID mark a caller-made stream. sOpenStream cannot
    // reopen such a link, so a reset fails on its first attempt with qErrParam.
    qDebug_Printf(qDEBUG_LINK, "qLink_Create(%08X) OLD VERSION", 0xFFFFFFFFu);
    if (!qStream_IsValid(stream)) return 0;
    int32_t id = qLinkTable_Create(0xFFFFFFFFu, 0, INVALID);
    qDebug_Printf(qDEBUG_LINK, "\n sCreate(%08X)==>%d\n", 0xFFFFFFFFu, id);
    if (id == 0) {
        // The link takes ownership of the stream at this call, so a failed table entry still
        // destroys it.
        qStream_Destroy(&stream);
        return 0;
    }
    if (sInitAndStart(id, stream) != qErrNone) {
        qLink_Destroy(&id);
        return 0;
    }
    return id;
}

qErr qLink_Destroy(int32_t* id) {
    if (id == nullptr) return qErrParam;
    qDebug_Printf(qDEBUG_LINK, "qLink_Destroy(%d)\n", *id);
    int32_t remaining = 0;
    // The entry comes back only when the last use was dropped, already removed from the table. A
    // null entry with a real count means other users remain.
    qLinkEntry* entry = qLinkTable_ReleaseUse(*id, &remaining);
    if (remaining == INT32_MIN) {
        *id = 0;
        return qErrParam;
    }
    if (entry == nullptr) {
        qDebug_Printf(qDEBUG_LINK, "qLink_Destroy use_count: %d\n", remaining);
        *id = 0;
        return qErrNone;
    }
    qDebug_Printf(qDEBUG_LINK, "qLink_Destroy(%d) destroy link item\n", *id);
    qErr err = qErrNone;
    qLinkRef link = entry->link;
    if (link) {
        // The user filter is cleared under its mutex before the threads are stopped, and the flag
        // is stored with release order.
        if (link->userFilterMutex != nullptr) {
            qMutex_Lock(link->userFilterMutex);
            link->userFilter = nullptr;
            link->userFilterReference = nullptr;
            link->userFilterSet.store(false, std::memory_order_release);
            qMutex_Unlock(link->userFilterMutex);
        }
        qLink_Stop(link.get());
    }
    // Teardown order: stop the threads, destroy any server, drop the use of the direct link a
    // server client held, then release the record.
    if (entry->server != nullptr) {
        // A server exists only when link sharing made it.
        void* server = entry->server;
        entry->server = nullptr;
        qLinkSharing_Get()->destroyServer(server);
    }
    if (entry->linkedId != 0) {
        int32_t linked = entry->linkedId;
        // Drops the use of the direct link that qLink_CreateServer gave this client. If that was
        // its last use, the direct link and its own server are destroyed in turn.
        qLink_Destroy(&linked);
    }
    if (link) err = qLink_ReleaseRecord(link.get());
    delete entry;
    *id = 0;
    return err;
}

qErr qLink_Reset(int32_t id) {
    qDebug_Printf(qDEBUG_LINK, "qLink_Reset(%d)\n", id);
    qLinkEntry entry;
    if (!qLinkTable_LookupByID(id, &entry) || !entry.link || entry.link->magic.load() != qLINK_MAGIC) return qErrParam;
    qLinkRecord* link = entry.link.get();
    qLink_Stop(link);
    qDebug_Printf(qDEBUG_LINK, " Destroy stream\n");
    // exchange leaves 0 in the record before each FIFO is destroyed, so the record never holds an
    // id of a destroyed FIFO.
    qPacketFifoId in = link->inFifo.exchange(0);
    qPacketFifoId out = link->outFifo.exchange(0);
    if (in != 0) qPacketFifo_Destroy(&in);
    if (out != 0) qPacketFifo_Destroy(&out);
    if (link->stream != nullptr) qStream_Destroy(&link->stream);

    qStream* stream = nullptr;
    qErr err = qErrNone;
    // Example: a TCP module that refuses every connection gives 20 attempts and 20 sleeps, and the
    // last error is returned. An unreopenable type stops after the first attempt.
    for (int attempt = 0; attempt < sRESET_ATTEMPTS; ++attempt) {
        err = sOpenStream(entry, &stream);
        // Types that can never be reopened are not retried.
        if (err == qErrNone || err == qErrParam) break;
        qTime_MSSleep(sRESET_RETRY_MS);
    }
    // The check is on the stream, not the error. If no stream was made but no error was reported,
    // the caller gets qErrConnection.
    if (stream == nullptr) {
        qDebug_Printf(qDEBUG_LINK, " ERROR - could not recreate stream: %d\n", static_cast<int>(err));
        // The link keeps working FIFOs so that its users get clean answers,
        // but has no threads; a later reset may bring it back.
        qLink_Init(id, nullptr);
        // IO_ERROR is stored after qLink_Init so that it is the status callers see for the stopped
        // link.
        link->status.store(IO_ERROR);
        return err != qErrNone ? err : qErrConnection;
    }
    // If re-initialising fails, the new stream is destroyed here. The link stays stopped with its
    // id and use count unchanged.
    if (qLink_Init(id, stream) != id) {
        qStream_Destroy(&stream);
        return qErrConnection;
    }
    return qLink_Start(id);
}

// ---------------------------------------------------------------- module queries

qErr qLink_QueryModuleAddress(int32_t id, uint8_t* address) {
    if (address == nullptr) return qErrParam;
    static const uint8_t none = 0;
    // A one-byte packet holding 0 is sent to kSyncAddress. The reply is the next received packet,
    // whatever it is, so a packet already waiting in the in FIFO is taken instead and gives
    // qErrIO.
    qPacketPtr request(qPacket_CreateWithData(kSyncAddress, 0, &none));
    if (request == nullptr) return qErrMemory;
    qErr err = qLink_PutPacket(id, request.get());
    if (err != qErrNone) return err;
    qPacketPtr answer(qLink_AwaitPacket(id, sQUERY_TIMEOUT_MS));
    if (answer == nullptr) return qErrTimeout;
    // Example: an empty answer from address 5 sets *address to 5. An answer with data, or from
    // address 0, gives qErrIO.
    if (answer->dataSize == 0 && answer->address != 0) {
        *address = answer->address;
        qDebug_Printf(qDEBUG_LINK, "qLink_GetModuleAddress: moduleAddress:%d\n", *address);
    } else {
        err = qErrIO;
    }
    return err;
}

qErr qLink_QueryModel(int32_t id, uint8_t address, uint8_t* model) {
    if (model == nullptr) return qErrParam;
    // The request is sent to the module's own address. The answer must have exactly 4 data bytes,
    // come from that address and start with 0x03. The model is its last byte, and anything else
    // gives qErrIO.
    const uint8_t get[3] = {kCommandSystem, kUeiOptionGet | 8, kUeiIndexRequest};  // system option 8: model
    qPacketPtr request(qPacket_CreateWithData(address, sizeof(get), get));
    if (request == nullptr) return qErrMemory;
    qErr err = qLink_PutPacket(id, request.get());
    if (err != qErrNone) return err;
    qPacketPtr answer(qLink_AwaitPacket(id, sQUERY_TIMEOUT_MS));
    if (answer == nullptr) return qErrTimeout;
    if (answer->dataSize == 4 && answer->address == address && answer->data[0] == 0x03) {
        *model = answer->data[3];
        qDebug_Printf(qDEBUG_LINK, "qLink_GetModel: model:%d\n", *model);
    } else {
        err = qErrIO;
    }
    return err;
}
