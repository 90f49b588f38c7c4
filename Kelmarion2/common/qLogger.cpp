/*
 * Keeps a byte ring of packet records, formats records as text lines for a log file, and runs a
 * worker thread that calls a caller-supplied procedure again and again with a file and a link id.
 * Each ring record is a type byte, a length byte and that many data bytes; qPacketLog_Put drops
 * whole oldest records to make room, and qPacketLog_Get hands them back oldest first.
 * qLogger_FormatRecord builds one line per record and qLogger_WriteRecord appends it to a qFile. A
 * qLogger starts stopped; qLogger_Enable starts its worker, qLogger_Disable ends it, and
 * qLogger_Destroy disables it, closes the file and frees it.
 */
#include "Kelmarion2/common/qLogger_internal.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "Kelmarion2/common/qPlatform.h"

// ---------------------------------------------------------------- ring

qPacketLog* qPacketLog_Create(uint32_t size) {
    // A ring of fewer than 3 bytes cannot hold even an empty record (2 bytes) plus the one byte
    // that Put always leaves free.
    if (size < 3) return nullptr;
    qPacketLog* ring = new (std::nothrow) qPacketLog;
    if (ring == nullptr) return nullptr;
    ring->buffer = new (std::nothrow) uint8_t[size];
    if (ring->buffer == nullptr) {
        delete ring;
        return nullptr;
    }
    ring->enabled = false;
    ring->size = size;
    ring->readPosition = 0;
    ring->writePosition = 0;
    return ring;
}

namespace {
// Bytes in use, with wrap-around: with size 10, read 8 and write 2, (2 + 10 - 8) % 10 = 4.
uint32_t sUsed(const qPacketLog* ring) {
    return (ring->writePosition + ring->size - ring->readPosition) % ring->size;
}

// Skips one whole record at the read position: its length byte sits one past the type byte, and
// the record takes 2 + length bytes.
void sDropOldest(qPacketLog* ring) {
    uint32_t lengthAt = (ring->readPosition + 1) % ring->size;
    ring->readPosition = (ring->readPosition + 2u + ring->buffer[lengthAt]) % ring->size;
}

void sPutByte(qPacketLog* ring, uint8_t byte) {
    ring->buffer[ring->writePosition] = byte;
    ring->writePosition = (ring->writePosition + 1) % ring->size;
}
}  // namespace

qErr qPacketLog_Put(qPacketLog* ring, uint8_t type, uint8_t length, const uint8_t* bytes) {
    if (ring == nullptr || ring->buffer == nullptr || (bytes == nullptr && length > 0)) return qErrParam;
    const uint32_t needed = static_cast<uint32_t>(length) + 2u;
    // Free space must strictly exceed the record, so the ring never fills completely and read ==
    // write always means empty; e.g. size 10 holds at most 9 bytes, so a 7-byte payload (needed 9)
    // fits into an empty ring while an 8-byte one gets qErrOverrun.
    while (!(needed < ring->size - sUsed(ring))) {
        if (needed >= ring->size) return qErrOverrun;
        sDropOldest(ring);
    }
    sPutByte(ring, type);
    sPutByte(ring, length);
    for (uint32_t i = 0; i < length; ++i) sPutByte(ring, bytes[i]);
    return qErrNone;
}

qErr qPacketLog_Get(qPacketLog* ring, uint8_t* type, uint32_t* length, uint8_t* buffer) {
    if (ring == nullptr || ring->buffer == nullptr || type == nullptr || length == nullptr) return qErrParam;
    if (ring->readPosition == ring->writePosition) return qErrNotFound;
    // *length is the capacity of buffer on entry and the stored length of the record on return.
    const uint32_t capacity = *length;
    *type = ring->buffer[ring->readPosition];
    const uint32_t stored = ring->buffer[(ring->readPosition + 1) % ring->size];
    *length = stored;
    // On qErrOverrun the read position is unchanged, so the caller can retry the same record with
    // a buffer of at least *length bytes.
    if (stored > capacity) return qErrOverrun;
    if (buffer == nullptr && stored > 0) return qErrParam;
    uint32_t position = (ring->readPosition + 2) % ring->size;
    for (uint32_t i = 0; i < stored; ++i) {
        buffer[i] = ring->buffer[position];
        position = (position + 1) % ring->size;
    }
    ring->readPosition = position;
    return qErrNone;
}

void qPacketLog_Destroy(qPacketLog** ring) {
    if (ring == nullptr || *ring == nullptr) return;
    (*ring)->enabled = false;
    delete[] (*ring)->buffer;
    delete *ring;
    *ring = nullptr;
}

// ---------------------------------------------------------------- log file lines

size_t qLogger_FormatRecord(uint8_t type, uint32_t length, const uint8_t* bytes, char* line, size_t size) {
    if (bytes == nullptr && length > 0) return 0;
    // Longest line: header, "0xFF " per byte, "\r\n" and the terminator.
    char scratch[32 + 5 * 256 + 3];
    // Lengths above 256 are refused, which keeps the fixed scratch buffer large enough for the
    // longest line.
    if (length > 256) return 0;
    // The header is the length, then '>' for sent records and '<' for every other type; e.g. a
    // received record of bytes 0x01 0xAB becomes "2 < 0x1 0xAB " followed by CR LF.
    int used = snprintf(scratch, sizeof(scratch), "%d %s ", static_cast<int>(length), type == qPACKETLOG_SENT ? ">" : "<");
    size_t total = static_cast<size_t>(used);
    for (uint32_t i = 0; i < length; ++i) {
        if (type == qPACKETLOG_TEXT) {
            scratch[total++] = static_cast<char>(bytes[i]);  // "%c": a 0 byte is written as is
        } else {
            total += static_cast<size_t>(snprintf(scratch + total, sizeof(scratch) - total, "0x%X ", bytes[i]));
        }
    }
    scratch[total++] = '\r';
    scratch[total++] = '\n';
    // The line is copied only when it fits with its terminator; the length is returned either way,
    // so a null line can be passed just to measure.
    if (line != nullptr && size > total) {
        memcpy(line, scratch, total);
        line[total] = '\0';
    }
    return total;
}

qErr qLogger_WriteRecord(qFile* file, uint8_t type, uint32_t length, const uint8_t* bytes) {
    if (file == nullptr) return qErrParam;
    char line[32 + 5 * 256 + 3];
    size_t total = qLogger_FormatRecord(type, length, bytes, line, sizeof(line));
    // Zero means the formatter refused the input.
    if (total == 0) return qErrParam;
    size_t written = 0;
    qErr err = qFile_Write(file, line, total, &written);
    // A short write counts as qErrWrite even when qFile_Write itself reported success.
    if (err == qErrNone && written != total) err = qErrWrite;
    return err;
}

// ---------------------------------------------------------------- logger

#define qLOGGER_CHECK 0xDEED

struct qLogger {
    int32_t linkId;
    qLogger_Procedure procedure;
    qFile* file;
    qThread* worker;  // null while no worker runs; guarded by workerLock
    std::mutex workerLock;
    // Read by the worker between calls to procedure; clearing it ends the loop once the current
    // call returns.
    std::atomic<bool> enabled;
    uint16_t magic;
};

namespace {
bool sValid(const qLogger* logger) {
    return logger != nullptr && logger->magic == qLOGGER_CHECK;
}

// Calls procedure back to back for as long as enabled stays set; a call in progress is never cut
// short.
void sLoggerWorker(void* argument) {
    qLogger* logger = static_cast<qLogger*>(argument);
    while (logger->enabled.load(std::memory_order_acquire)) logger->procedure(logger->file, logger->linkId);
}
}  // namespace

qLogger* qLogger_Create(int32_t linkId, qLogger_Procedure procedure, const char* path) {
    if (procedure == nullptr || path == nullptr) return nullptr;
    qFile* file = qFile_Open(path, qFILE_MODE_APPEND);
    if (file == nullptr) return nullptr;
    if (qFile_SetUnbuffered(file) != qErrNone) {
        qFile_Close(&file);
        return nullptr;
    }
    qLogger* logger = new (std::nothrow) qLogger;
    if (logger == nullptr) {
        qFile_Close(&file);
        return nullptr;
    }
    logger->linkId = linkId;
    logger->procedure = procedure;
    logger->file = file;
    logger->worker = nullptr;
    logger->enabled.store(false);
    logger->magic = qLOGGER_CHECK;
    return logger;
}

qErr qLogger_Enable(qLogger* logger) {
    if (!sValid(logger)) return qErrParam;
    std::lock_guard<std::mutex> guard(logger->workerLock);
    // Enabling twice is harmless: a running worker is kept.
    if (logger->worker != nullptr) return qErrNone;
    // Set before the thread exists, so the worker's first check cannot see false and exit at once.
    logger->enabled.store(true, std::memory_order_release);
    logger->worker = qThread_Create(sLoggerWorker, logger);
    if (logger->worker == nullptr) {
        logger->enabled.store(false);
        return qErrResource;
    }
    return qErrNone;
}

qErr qLogger_Disable(qLogger* logger) {
    if (!sValid(logger)) return qErrParam;
    qThread* worker;
    {
        std::lock_guard<std::mutex> guard(logger->workerLock);
        if (logger->worker == nullptr) return qErrNone;
        // From the worker itself this returns qErrNone without stopping anything, since a thread
        // cannot wait for its own end.
        if (qThread_IsCurrent(logger->worker)) return qErrNone;  // cannot join itself
        worker = logger->worker;
        // The worker is taken and cleared under the lock, but destroyed only after the lock is
        // released, so other callers are not held up while it ends.
        logger->worker = nullptr;
        logger->enabled.store(false, std::memory_order_release);
    }
    return qThread_Destroy(&worker) == 0 ? qErrNone : qErrUnknown;
}

bool qLogger_IsEnabled(const qLogger* logger) {
    return sValid(logger) && logger->enabled.load();
}

qFile* qLogger_GetFile(const qLogger* logger) {
    return sValid(logger) ? logger->file : nullptr;
}

qErr qLogger_Destroy(qLogger** logger) {
    if (logger == nullptr || !sValid(*logger)) return qErrNone;
    // From its own worker the logger cannot be stopped, and freeing it would
    // pull the record from under the running loop.
    {
        std::lock_guard<std::mutex> guard((*logger)->workerLock);
        if ((*logger)->worker != nullptr && qThread_IsCurrent((*logger)->worker)) return qErrBusy;
    }
    qErr err = qLogger_Disable(*logger);
    if (err != qErrNone) return err;
    // The file is closed only after the worker has been disabled and destroyed, so procedure is no
    // longer being called with it.
    qFile_Close(&(*logger)->file);
    (*logger)->magic = 0;
    delete *logger;
    *logger = nullptr;
    return qErrNone;
}
