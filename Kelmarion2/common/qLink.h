#pragma once
// The link engine: turns a byte stream to one module into a packet link with
// a reader thread (in-pipe) and a writer thread (out-pipe), keeps it in step
// with the module, answers the module's heartbeats and offers filtered,
// time-limited waits for received packets. Links are named by small integer
// ids (0 = none) kept in a process-wide table; opening the same module twice
// shares one link, counted by a use count.
//
// All operations are plain functions: no exceptions, results as qErr codes or
// null / 0, time-outs in milliseconds passed explicitly. Packets handed out
// are new copies owned by the caller (qPacket_Destroy).
#include <cstddef>
#include <cstdint>

#include "Kelmarion2/common/qError.h"
#include "Kelmarion2/common/qPacket.h"
#include "Kelmarion2/common/qStream.h"

// Status of a link.
enum linkStatus : int32_t {
    STOPPED = 0,        // initialised with a stream, threads not running
    INITIALIZING = 1,   // qLink_Start has begun; threads starting
    RUNNING = 2,        // threads running, the stream in step with the module
    STOPPING = 3,       // qLink_Stop in progress
    SYNCING = 4,        // synchronisation with the module in progress
    INVALID_LINK = 5,   // no stream; also the status of an id that names no link
    IO_ERROR = 6,       // the last stream read failed (or the peer has gone)
    UNKNOWN_ERROR = 8,  // a received packet could not be queued
};

// Selects a received packet (true). Runs under the in FIFO's lock: it must
// not call into the link it filters.
typedef bool (*qLink_PacketFilter)(const qPacket* packet, const void* reference);
// Sees every complete incoming packet first, on the in-pipe thread; true
// consumes it. Must not install filters on or destroy its own link.
typedef bool (*qLink_UserPacketFilter)(const qPacket* packet, void* reference);

// ---------------------------------------------------------------- packets
// The link's status; INVALID_LINK when the id names no link.
linkStatus qLink_GetStatus(int32_t id);
// Waits up to timeoutMs for the link to leave RUNNING (its module gone, the
// link stopped or destroyed): qErrNone once it has (at once when the id names
// no link), qErrTimeout when it is still running.
qErr qLink_AwaitNotRunning(int32_t id, uint32_t timeoutMs);
// Queues a copy of the packet for sending. When nothing is queued before it,
// pooling is off and the writer is idle, the calling thread writes the packet
// itself (the order on the wire stays the order of the puts; a write failure
// drops the packet as the writer thread would). qErrParam when the id names no link or
// the packet is not valid.
qErr qLink_PutPacket(int32_t id, const qPacket* packet);
// Queues copies of several packets, in order, for sending. When nothing is
// queued before them and the writer is idle, the calling thread writes them
// itself: with pooling on in as few writes as the pool holds, else one write
// each. qErrParam when the id names no link or any packet is not valid (then
// nothing is sent).
qErr qLink_PutPackets(int32_t id, const qPacket* const* packets, size_t count);
// Oldest received packet without waiting; null when none or no link.
qPacket* qLink_GetPacket(int32_t id);
// Oldest received packet, waiting up to timeoutMs while the link is RUNNING;
// null on time-out, no link, or a link that stops running (at once).
qPacket* qLink_AwaitPacket(int32_t id, uint32_t timeoutMs);
// Oldest received packet the filter selects (null filter: any), no waiting.
qPacket* qLink_GetFirst(int32_t id, qLink_PacketFilter filter, const void* reference);
// As qLink_GetFirst, waiting up to timeoutMs while the link stays RUNNING; a
// link that is not RUNNING, or that stops running during the wait (lost
// connection, resynchronisation, teardown), gives null at once.
qPacket* qLink_AwaitFirst(int32_t id, qLink_PacketFilter filter, const void* reference,
                          uint32_t timeoutMs);
// Removes and destroys the received packets the filter selects (null: all);
// returns their number (0 when no link).
size_t qLink_DrainPackets(int32_t id, qLink_PacketFilter filter, const void* reference);
// Installs (or with a null filter removes) the user filter. qErrParam when no link.
qErr qLink_InstallUserPacketFilter(int32_t id, qLink_UserPacketFilter filter, void* reference);
// Pools several queued packets into one write. qErrParam when no link.
qErr qLink_EnablePooledPackets(int32_t id, bool pooled);

// ---------------------------------------------------------------- packet log
// Size of the packet log ring to create (a negative size counts as 0 = the
// default). qErrParam when no link or size above 0x4000000; qErrBusy when the
// log already exists.
qErr qLink_PacketDebug_SetLogSize(int32_t id, int32_t size);
// Creates the packet log ring when missing and marks it enabled. qErrParam
// when no link, qErrResource when it cannot be made.
qErr qLink_PacketDebug_Enable(int32_t id);
// Marks the log disabled (recording goes on). qErrParam / qErrNotReady (no log).
qErr qLink_PacketDebug_Disable(int32_t id);
// Takes the oldest record out of the log: *length holds the buffer's capacity
// on entry and the record's length on return. qErrParam when no link or null
// arguments, qErrNotReady when there is no log, else qPacketLog_Get's result.
qErr qLink_PacketDebug_Read(int32_t id, uint8_t* type, uint32_t* length, uint8_t* buffer);
// Adds a record to the log. qErrParam when no link, qErrNotReady when no log.
qErr qLink_PacketDebug_Write(int32_t id, uint8_t type, uint8_t length, const uint8_t* bytes);

// ---------------------------------------------------------------- creation
// A TCP/IP link to a module: ipAddress in network byte order, port in host
// order. An existing link to the same serial number on TCP/IP is shared (one
// more use). The link is started but not synchronised. Link id, or 0.
int32_t qLink_CreateTCPIP(uint32_t serialNumber, uint32_t ipAddress, uint16_t port);
// A serial link (COBS frames with CRC-8) at one of the baud rates 2400, 4800,
// 9600, 19200, 38400, 57600, 115200 or 230400; any other rate fails. An
// existing serial link to the same serial number is shared. Started, not
// synchronised. Link id, or 0.
int32_t qLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate);
// A USB link to the module with this serial number: an existing USB link to
// it is shared (one more use) unless a link-sharing server fronts it (0).
// Otherwise the stream is opened, the link started and synchronised. Link id,
// or 0 when anything fails (nothing is left behind).
int32_t qLink_CreateUSB(uint32_t serialNumber);
// Why the last qLink_CreateUSB on this thread returned 0 (qErrNone after a
// success): qErrPermission tells the caller to show
// qStreamUSB_PermissionMessage instead of "not found".
qErr qLink_GetLastUSBError(void);
// Starts the USB enumeration afresh: the next USB search or link opens a new
// USB context, so a module that came back after a restart is seen again.
// Links open now keep working until they are destroyed.
void qLink_RefreshUSB(void);
// A network-shared link to the link-sharing server at ipAddress (network byte
// order) : port. With a reference that names an existing link, that link is
// shared instead (one more use, its id returned; 0 for a reference that names
// no link). Client links are started but not synchronised. Link id, or 0.
int32_t qLink_CreateClient(uint32_t ipAddress, uint16_t port, int32_t reference);
// Puts a link-sharing server in front of the running direct link linkId (USB,
// TCP/IP or serial) and returns a client link to it, through which this
// process then talks to the module; destroying that client link also drops
// this use of linkId. *port asks for a client port (0: any) and gets the
// bound one; *interfaceAddress (network byte order, 0 = 127.0.0.1) gets the
// address the server listens on. localOnly keeps the server and its
// discovery on this host. A link that already has a server gets one more
// client link to it. 0 on failure (linkId is left as it was).
int32_t qLink_CreateServer(int32_t linkId, uint16_t* port, uint32_t* interfaceAddress, bool localOnly);
// A link over a stream the caller made (type INVALID, no synchronisation).
// The link owns the stream from then on, also when creation fails. Id or 0.
int32_t qLink_Create(qStream* stream);
// Drops one use; the last use stops and releases the link. *id becomes 0.
// qErrParam for a null pointer or an id that names no link.
qErr qLink_Destroy(int32_t* id);
// Stops the link, replaces its stream with a new one to the same module (up
// to 20 attempts 100 ms apart) and starts it again; keeps the id and the use
// count. qErrParam when the id names no link; when no stream can be made the
// link stays stopped with status IO_ERROR and the stream's error is returned.
qErr qLink_Reset(int32_t id);
// Forces a synchronisation and waits up to 2 s for it: qErrNone when in step,
// qErrNotReady when not, qErrParam when no link. Left-over sync requests and
// answers are drained either way.
qErr qLink_Sync(int32_t id);
