#pragma once
// Byte streams: every transport (TCP socket, file, serial port, USB, the
// link-sharing client, COBS framing, a caller's own transport) plugs in as
// one table of operations, and the stream adds a push-back ring for bytes a
// read could not hand out whole.
//
// get results have fixed meanings: qErrNone = one byte delivered,
// qErrNotReady = no byte now (try again later, never blocks), qErrEOF = the
// source has ended, qErrConnection = the peer is gone (closed the connection,
// hung up the line), anything else a failure.
//
// Waiting without spinning: a reader that got qErrNotReady calls
// qStream_WaitReadable, which blocks in the kernel (poll on the transport's
// descriptor plus the stream's wake-up descriptor) until a byte may be there,
// the time-out passes, or another thread calls qStream_Wake. The wake-up stays
// signalled until qStream_ClearWake, so a wake that races with the start of a
// wait is never lost; it also cuts short the retry delays of socket writes.
#include <cstddef>
#include <cstdint>

#include "Kelmarion2/common/qError.h"

#define qSTREAMCHECK 0x4321
#define qSTREAMBUFCHUNK 512
#define qSOCKET_MAX_SEND_RETRY 10
#define qSOCKET_RETRY_DELAY_MS 60

typedef struct qStream qStream;

// The operations of one transport, one static const table per back end,
// shared by all its streams. context is the stream's own transport record.
// Any operation may be null; the stream then answers qErrMode (get, put and
// write), waits in slices (wait) or frees nothing of the transport (close).
// wait may return qErrNone early but never blocks past the time-out; wakeFd
// is the stream's wake-up descriptor (-1 when there is none).
typedef struct qStreamOps {
    // One byte into *byte, or no byte with one of the get results above; never blocks.
    qErr (*get)(uint8_t* byte, void* context);
    // Sends one byte; also the path for every byte when there is no write.
    qErr (*put)(uint8_t byte, void* context);
    // Sends length bytes in one call (writes of more than one byte, and every write without put).
    qErr (*write)(const uint8_t* bytes, size_t length, void* context);
    // Blocks until get may have a byte (qErrNone), timeoutMs passes (qErrTimeout) or wakeFd wakes (qErrCancel).
    qErr (*wait)(void* context, int wakeFd, uint32_t timeoutMs);
    // Ends the transport and frees context as the stream is destroyed; Destroy returns its result.
    qErr (*close)(void* context);
    // True when wait only looks at state it may read while another thread runs get.
    bool waitAlongsideReads;
} qStreamOps;

// ---------------------------------------------------------------- generic
// A new stream over the transport ops and context. The table is kept, not
// copied, so it must outlive the stream. Null for null ops or when memory or
// the wake-up descriptor runs out.
qStream* qStream_Create(const qStreamOps* ops, void* context);
// True for a non-null stream carrying qSTREAMCHECK.
bool qStream_IsValid(const qStream* stream);
// The transport context given at creation (null for an invalid stream).
void* qStream_GetContext(const qStream* stream);

// Reads exactly count bytes or nothing: qErrNotReady leaves every byte
// obtained in the push-back ring for the next read. qErrParam for an invalid
// stream or null buffer, qErrMode without get, qErrResource when the scratch
// area cannot be had. On qErrEOF the bytes obtained are copied.
qErr qStream_Read(qStream* stream, uint8_t* buffer, size_t count);
// count above 1 with a write operation: one write call; otherwise one put per
// byte. qErrParam for an invalid stream or null bytes, qErrMode without put and
// write. 0 bytes: qErrNone without calling anything.
qErr qStream_Write(qStream* stream, const uint8_t* bytes, size_t count);
// Appends one byte to the push-back ring (grows by qSTREAMBUFCHUNK when it
// holds capacity - 1 bytes). qErrParam for an invalid stream, qErrMemory.
qErr qStreamBufferChar(qStream* stream, uint8_t byte);
// Bytes waiting in the push-back ring.
size_t qStream_Buffered(const qStream* stream);
// Reads up to the terminator sequence (not stored) or until maximum bytes are
// stored; *length (when not null) gets the number stored. qErrNotReady puts
// the collected bytes back; qErrEOF only when nothing was stored.
qErr qStream_ReadRecord(qStream* stream, uint8_t* buffer, size_t* length, size_t maximum,
                        const uint8_t* terminator, size_t terminatorLength);
qErr qStream_WriteRecord(qStream* stream, const uint8_t* bytes, size_t count,
                         const uint8_t* terminator, size_t terminatorLength);
// Record ending in a 0 byte, at most size - 1 characters, 0-terminated.
qErr qStream_ReadCString(qStream* stream, char* buffer, size_t size);
qErr qStream_WriteCString(qStream* stream, const char* text);
// Record ending in terminator's characters, at most size - 1, 0-terminated.
qErr qStream_ReadCStringRecord(qStream* stream, char* buffer, size_t size, const char* terminator);
// Text, then terminator's characters and its terminating 0.
qErr qStream_WriteCStringRecord(qStream* stream, const char* text, const char* terminator);
// Copies bytes from source's get to destination's put until qErrEOF (result
// qErrNone) or another failure (returned). qErrMode without get / put.
qErr qStream_Flush(qStream* source, qStream* destination);
// Calls close (its result is returned), frees ring and record, clears the
// check value and *stream. qErrParam for an invalid stream (*stream cleared).
qErr qStream_Destroy(qStream** stream);

// ---------------------------------------------------------------- waiting
// qErrNone when bytes are in the push-back ring or the transport may have a
// byte; qErrTimeout after timeoutMs; qErrCancel while the wake-up is signalled;
// qErrParam for an invalid stream. A transport without a wait operation is
// waited on in slices of at most 10 ms (still woken at once by qStream_Wake).
qErr qStream_WaitReadable(qStream* stream, uint32_t timeoutMs);
// Signals the wake-up: current and later waits return qErrCancel at once and
// socket write retries stop, until qStream_ClearWake. Safe from any thread.
qErr qStream_Wake(qStream* stream);
qErr qStream_ClearWake(qStream* stream);
// True while the wake-up is signalled.
bool qStream_IsWoken(const qStream* stream);
// The wake-up descriptor (readable while signalled), for transports that
// block in poll themselves; -1 for an invalid stream.
int qStream_GetWakeDescriptor(const qStream* stream);

// ---------------------------------------------------------------- TCP socket
// A TCP connection to ipAddress (network byte order) : port (host order),
// TCP_NODELAY, non-blocking. Any failure (refused, unreachable, null out
// pointer) gives qErrResource and *stream = null.
// get reads the socket into a buffer and hands bytes out from it; a peer that
// closed the connection gives qErrConnection (and the stream stays
// disconnected: later gets and writes give qErrConnection until reset);
// ECONNRESET / ENOTCONN / ETIMEDOUT reconnect to the same address.
// Writes retry EAGAIN up to qSOCKET_MAX_SEND_RETRY times qSOCKET_RETRY_DELAY_MS
// apart and report qErrWrite when bytes stay unsent, qErrIO for other send
// failures, or the reconnect's code.
qErr qStream_CreateSocket(uint32_t ipAddress, uint16_t port, qStream** stream);

// ---------------------------------------------------------------- files
// get reads one byte (qErrEOF at the end). qErrResource for a null path or
// out pointer, a file that cannot be opened, or a stream that cannot be made.
qErr qStream_CreateFileInput(const char* path, qStream** stream);
// put and write append through; created or truncated.
qErr qStream_CreateFileOutput(const char* path, qStream** stream);

// ---------------------------------------------------------------- serial port
// Baud-rate index: 0 = 2400, 1 = 4800, 2 = 9600, 3 = 19200, 4 = 38400,
// 5 = 57600, 6 = 115200, 7 = 230400 (any other index: speed 0).
// parity true = even parity; dataBits 0 = 8, 1 = 7; stopBits 0 = one, 1 = two.
// Raw mode, reads never block (qErrNotReady when no byte waits); a line that
// hangs up (e.g. the far side of a pseudo-terminal closes) gives qErrConnection.
// qErrResource for a null path / out pointer, dataBits or stopBits above 1 or
// no memory; open: qErrNotFound (ENOENT), qErrPermission (EACCES), else qErrIO;
// settings that cannot be read or applied qErrIO. The port's settings found at
// open are restored when the stream is destroyed.
qErr qStream_CreateSerial(const char* portPath, int baudIndex, bool parity, int dataBits,
                          int stopBits, qStream** stream);
// The same port carrying one COBS frame with CRC-8 per packet (serial links).
qErr qStream_CreateSerial_Packetized(const char* portPath, int baudIndex, bool parity,
                                     int dataBits, int stopBits, qStream** stream);
// Speed in bits per second for a baud-rate index; 0 for an unknown index.
uint32_t qStream_SerialBaudForIndex(int baudIndex);

// ---------------------------------------------------------------- COBS framing
// Wraps any byte transport, given by its table and context: write assembles
// packets from the bytes given and sends each as COBS(address, length, data,
// CRC-8) + 0x00 in one wrapped write; get hands out the bytes of well-formed
// received frames only (the frame's bytes and delimiter read as qErrNotReady,
// a damaged or over-long frame as qErrPacket once). A wrapped get that fails
// with anything but qErrNotReady (a lost line) is passed on. Waiting uses the
// wrapped wait when there is one. Destroying the stream calls the wrapped
// close. qErrParam for null inner ops or out pointer, qErrMemory, qErrResource.
qErr qStream_CreateCobsEncoding(const qStreamOps* inner, void* innerContext, qStream** stream);
// Most encoded bytes of one received frame that are kept.
#define qCOBS_MAX_FRAME 31

// True for a valid stream with a wait operation (one that blocks in the
// kernel until bytes may be there) that may run alongside reads: the streams
// a waiting caller may read for itself.
bool qStream_CanWaitAlongsideReads(const qStream* stream);
