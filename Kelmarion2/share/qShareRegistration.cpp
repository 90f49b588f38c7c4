// Installs link sharing into the device library's table of sharing hooks
// when this library is part of the program (it is linked whole, so this
// file's initialiser is always kept).
#include "Kelmarion2/common/qLinkSharing_internal.h"
#include "Kelmarion2/share/qServer_ZeroMQ.h"
#include "Kelmarion2/share/qShareDiscovery.h"

namespace {

// Every hook gets the server as an untyped pointer; this cast turns it back into the qServer that
// createServer returned.
qServer* sServer(void* server) { return static_cast<qServer*>(server); }

// Server hooks are lambdas that turn the void pointer into qServer*, while the client and
// discovery hooks are the functions themselves.
const qLinkSharingHooks sHooks = {
    .createServer = [](uint32_t deviceId, uint32_t interfaceAddress, bool localOnly) -> void* {
        return qServer_Create(deviceId, interfaceAddress, localOnly);
    },
    .setRequestedPort = [](void* server, uint16_t port) { return qServer_SetRequestedPort(sServer(server), port); },
    .startServer = [](void* server) { return qServer_Start(sServer(server)); },
    .destroyServer =
        [](void* server) {
            qServer* s = sServer(server);
            // qServer_Destroy takes the pointer's address, so a local copy is handed over and the
            // caller's own pointer is not changed.
            qServer_Destroy(&s);
        },
    .getPort = [](void* server, uint16_t* port) { return qServer_GetPort(sServer(server), port); },
    .getInterface = [](void* server, uint32_t* address) { return qServer_GetInterface(sServer(server), address); },
    .getLocalEndpoint = [](void* server) { return qServer_GetLocalEndpoint(sServer(server)); },
    .setModuleAddress = [](void* server, uint8_t address) { return qServer_SetModuleAddress(sServer(server), address); },
    .setModel = [](void* server, uint8_t model) { return qServer_SetModel(sServer(server), model); },
    .flushFIFO = [](void* server) { return qServer_FlushFIFO(sServer(server)); },
    .createClient = qStream_CreateClient,
    .createClientEndpoint = qStream_CreateClientEndpoint,
    .enumerateServers = qShare_EnumerateServers,
};

// The comma expression runs the install during static initialisation and yields a bool so the call
// can sit at namespace scope; the value itself is never read.
[[maybe_unused]] const bool sInstalled = (qLinkSharing_Install(&sHooks), true);

}  // namespace
