#pragma once
// Link sharing (a server in front of a direct link, client links to such
// servers, the discovery of servers) lives in a library of its own,
// Kelmarion2/share (kelshare), so that programs that never share a link do
// not carry the message libraries. The core reaches it only through this
// table, which kelshare installs when it is linked in. Without it every
// request for sharing fails: no server, no client link, no servers found.
#include <cstdint>

#include "Kelmarion2/common/discover.h"
#include "Kelmarion2/common/qError.h"
#include "Kelmarion2/common/qStream.h"

// A server is opaque to the core: it only keeps it with its link entry.
struct qLinkSharingHooks {
    // Server record for the engine link deviceId; null when it cannot serve it.
    void* (*createServer)(uint32_t deviceId, uint32_t interfaceAddress, bool localOnly);
    qErr (*setRequestedPort)(void* server, uint16_t port);
    qErr (*startServer)(void* server);
    // Stops and frees the server.
    void (*destroyServer)(void* server);
    qErr (*getPort)(void* server, uint16_t* port);
    qErr (*getInterface)(void* server, uint32_t* address);
    // The endpoint for a client in the server's own process.
    const char* (*getLocalEndpoint)(void* server);
    qErr (*setModuleAddress)(void* server, uint8_t address);
    qErr (*setModel)(void* server, uint8_t model);
    qErr (*flushFIFO)(void* server);
    // Client streams to a server by address and port, or by endpoint text.
    qErr (*createClient)(uint32_t address, uint16_t port, qStream** stream);
    qErr (*createClientEndpoint)(const char* endpoint, qStream** stream);
    // Discovery of servers, as qDiscovery_Enumerate_qEtherModules.
    uint8_t (*enumerateServers)(discoveryCallback callback, void* reference, uint32_t interfaceAddress);
};

// Installs the table (which must stay valid for the life of the process);
// kelshare does so from a static initialiser.
void qLinkSharing_Install(const qLinkSharingHooks* hooks);
// The installed table, or null when link sharing is not part of the program.
const qLinkSharingHooks* qLinkSharing_Get(void);
