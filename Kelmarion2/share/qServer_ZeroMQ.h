#pragma once
// The link-sharing server: sits on a direct link (USB, TCP/IP or serial) of
// the link engine and lets other processes use the module through it. Client
// processes connect a DEALER socket to the server's ROUTER socket and send one
// packet per message (address, length, data: the bytes the engine writes for
// a packet). The server forwards the requests to the module one exchange at a
// time, routes each answer back to the client that asked, sends stream
// samples to the clients that subscribed, and answers discovery requests
// (loopback multicast, or UDP beacons on a chosen interface) with its spec.
//
// Threads (CZMQ actors): the broker (client socket, answer routing, stream
// fan-out, beacon answers), the sync thread (the one exchange at a time with
// the direct link) and, in loopback mode, the multicast discovery task; the
// direct link's reader thread runs the streaming filter. Each socket is used
// by one thread; the threads talk through in-process socket pairs and the
// actors' pipes. Every thread sleeps in a poll until it has work.
//
// A server whose module goes away (its direct link leaves RUNNING) tells each
// client it knows by an empty message, which the client stream reports as a
// read failure, so the client's link leaves RUNNING too; the same notice goes
// out when the server stops.
#include <cstddef>
#include <cstdint>

#include "Kelmarion2/common/qDefs.h"
#include "Kelmarion2/common/qError.h"
#include "Kelmarion2/common/qPacket.h"
#include "Kelmarion2/common/qProtocol.h"
#include "Kelmarion2/common/qStream.h"
#include "Kelmarion2/share/qShareMessaging.h"

typedef struct qServer qServer;

// Server command frames of the internal sync pair.
#define SERVER_CMD_DROPPED_PACKET 0
#define SERVER_CMD_INCOMING_PACKETS 1
// Stream batch frames hold at most this many bytes.
#define qSERVER_STREAM_BUFFER 4096
// A batch is sent once it holds more than this many bytes.
#define qSERVER_STREAM_FLUSH 4065
// Time-to-live of a multi-packet set pool, in client packets.
#define qSERVER_POOL_TTL 2000
// The sync thread waits this long for each answer packet of the module.
#define qSERVER_ANSWER_WAIT_MS 2000
// Most clients the server keeps track of (stream subscribers, open pools,
// clients to tell when the module goes away); beyond it the oldest is dropped.
#define qSERVER_MAX_CLIENTS 1024

// A server record for the engine link deviceId; null when the link is
// unknown or its type is not USB, TCP/IP or serial. interfaceAddress is IPv4
// in network byte order (0 means 127.0.0.1).
qServer* qServer_Create(uint32_t deviceId, uint32_t interfaceAddress, bool localOnly);
// Asks for a particular client port (0: any free port) before qServer_Start.
qErr qServer_SetRequestedPort(qServer* server, uint16_t port);
// Opens the sockets, starts the threads, installs the streaming filter on the
// direct link. qErrParam for null, qErrResource when anything fails.
qErr qServer_Start(qServer* server);
// Stops the threads, tells the clients, frees everything; *server = null.
// qErrParam when server or *server is null.
qErr qServer_Destroy(qServer** server);
// The bound client port / the interface address (network byte order).
qErr qServer_GetPort(qServer* server, uint16_t* port);
qErr qServer_GetInterface(qServer* server, uint32_t* address);
// Module address and model; discovery stays silent while the model is 0.
qErr qServer_SetModuleAddress(qServer* server, uint8_t address);
qErr qServer_SetModel(qServer* server, uint8_t model);
// Forgets every client waiting for an answer (their answers are dropped).
qErr qServer_FlushFIFO(qServer* server);
// The in-process endpoint the server also listens on, for clients inside the
// server's own process (they skip the TCP connection); "" when not started.
const char* qServer_GetLocalEndpoint(qServer* server);
// A byte stream to the link-sharing server at address (IPv4, network byte
// order) : port. Each message from the server is read as the bytes of the
// packets it holds; an empty message (the server's notice that its module or
// the server itself went away) and a lost connection to the server read as
// qErrIndexRange once. Each write sends
// one message per packet (a buffer that is not a run of whole packets goes
// as one message). qErrParam for a null out pointer, qErrMemory when a
// socket cannot be made, qErrConnection when one cannot connect,
// qErrResource when the stream cannot be made.
qErr qStream_CreateClient(uint32_t address, uint16_t port, qStream** stream);
// A client stream to a server endpoint text ("tcp://a.b.c.d:port" or the
// in-process endpoint above); otherwise as qStream_CreateClient.
qErr qStream_CreateClientEndpoint(const char* endpoint, qStream** stream);

// The 128-byte spec image a server announces: type, serial number, module
// address, model, host address (network byte order) and port as 32-bit
// little-endian fields at the linkSpec offsets, every other byte 0.
void qServer_BuildSpecImage(linkType type, uint32_t serialNumber, uint8_t moduleAddress, uint8_t model,
                            uint32_t hostAddress, uint16_t port, uint8_t image[kServerSpecImageSize]);
// Reads a spec image back into a linkSpec (false for a size other than 128).
bool qServer_ParseSpecImage(const uint8_t* image, size_t size, linkSpec* spec);
