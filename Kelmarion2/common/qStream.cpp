/*
 * Wraps a transport's operation table in a stream record that adds a push-back ring and an eventfd
 * wake-up. Reads take bytes from the ring first and then call the transport's get. A multi-byte
 * read that runs dry puts everything it gathered back at the front of the ring, so the next read
 * sees the same bytes in order. Record and C-string reads are built on one-byte reads, and record
 * writes are two plain writes. Waiting checks the ring and the woken flag before handing the
 * wake-up descriptor to the transport's wait, or polls it in short slices when there is none.
 */
#include "Kelmarion2/common/qStream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Kelmarion2/common/qPlatform.h"

struct qStream {
    const qStreamOps* ops;
    void* context;
    uint8_t* ring;  // push-back ring, made on first use
    // Bytes held in the ring: from readPosition (oldest byte) to writePosition (next free slot),
    // both taken modulo capacity.
    size_t buffered;
    size_t capacity;
    size_t readPosition;
    size_t writePosition;
    // Set last in Create and cleared in Destroy, so qStream_IsValid only passes a fully built
    // record.
    uint16_t magic;
    int wakeFd;  // eventfd: readable while the wake-up is signalled
    // Mirrors the eventfd's signalled state so WaitReadable can answer qErrCancel without a system
    // call.
    std::atomic<bool> woken;
};

namespace {
// Reads of up to this many bytes use a scratch area on the stack; the link
// engine reads one byte per call, so it never allocates.
constexpr size_t sSTACK_SCRATCH = 64;
// A transport without a wait operation is retried this often while waiting.
constexpr uint32_t sFALLBACK_SLICE_MS = 10;

// Pops the oldest ring byte; on false *byte is untouched. It only indexes the ring when buffered >
// 0, which means the ring exists and capacity is non-zero for the modulo.
bool sTakeBuffered(qStream* stream, uint8_t* byte) {
    if (stream->buffered == 0) return false;
    *byte = stream->ring[stream->readPosition];
    stream->readPosition = (stream->readPosition + 1) % stream->capacity;
    stream->buffered--;
    return true;
}

// Puts bytes back in front of whatever the ring still holds, keeping order.
qErr sPushFront(qStream* stream, const uint8_t* bytes, size_t count) {
    if (count == 0) return qErrNone;
    // Empties the ring into a temporary copy, appends the new bytes, then appends the copy, so the
    // ring ends as bytes followed by what it held. Example: ring holds C D, bytes A B, result A B
    // C D.
    size_t rest = stream->buffered;
    uint8_t* older = nullptr;
    if (rest > 0) {
        older = static_cast<uint8_t*>(malloc(rest));
        // On allocation failure the ring is left as it was and the given bytes are not kept.
        if (older == nullptr) return qErrMemory;
        for (size_t i = 0; i < rest; ++i) sTakeBuffered(stream, &older[i]);
    }
    qErr err = qErrNone;
    for (size_t i = 0; i < count && err == qErrNone; ++i) err = qStreamBufferChar(stream, bytes[i]);
    for (size_t i = 0; i < rest && err == qErrNone; ++i) err = qStreamBufferChar(stream, older[i]);
    free(older);
    return err;
}
}  // namespace

qStream* qStream_Create(const qStreamOps* ops, void* context) {
    if (ops == nullptr) return nullptr;
    qStream* stream = new (std::nothrow) qStream;
    if (stream == nullptr) return nullptr;
    // Made before any field is set, so the failing path only has to delete; non-blocking so Wake
    // and ClearWake never stall.
    stream->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stream->wakeFd < 0) {
        delete stream;
        return nullptr;
    }
    stream->ops = ops;
    stream->context = context;
    stream->ring = nullptr;
    stream->buffered = 0;
    stream->capacity = 0;
    stream->readPosition = 0;
    stream->writePosition = 0;
    stream->woken.store(false);
    stream->magic = qSTREAMCHECK;
    return stream;
}

bool qStream_IsValid(const qStream* stream) {
    return stream != nullptr && stream->magic == qSTREAMCHECK;
}

void* qStream_GetContext(const qStream* stream) {
    return qStream_IsValid(stream) ? stream->context : nullptr;
}

size_t qStream_Buffered(const qStream* stream) {
    return qStream_IsValid(stream) ? stream->buffered : 0;
}

qErr qStreamBufferChar(qStream* stream, uint8_t byte) {
    if (!qStream_IsValid(stream)) return qErrParam;
    // Grows when the ring is missing or adding would leave no free slot. Example: the first byte
    // gives capacity 512; with 511 bytes buffered, the next byte grows it to 1024 and lands at
    // index 511.
    if (stream->ring == nullptr || stream->buffered + 1 >= stream->capacity) {
        size_t capacity = stream->capacity + qSTREAMBUFCHUNK;
        uint8_t* ring = static_cast<uint8_t*>(malloc(capacity));
        if (ring == nullptr) return qErrMemory;
        // Unwraps the old ring oldest-first to index 0, since readPosition may sit anywhere in it.
        for (size_t i = 0; i < stream->buffered; ++i) ring[i] = stream->ring[(stream->readPosition + i) % stream->capacity];
        free(stream->ring);
        stream->ring = ring;
        stream->capacity = capacity;
        stream->readPosition = 0;
        stream->writePosition = stream->buffered;
    }
    stream->ring[stream->writePosition] = byte;
    stream->writePosition = (stream->writePosition + 1) % stream->capacity;
    stream->buffered++;
    return qErrNone;
}

qErr qStream_Read(qStream* stream, uint8_t* buffer, size_t count) {
    if (!qStream_IsValid(stream) || buffer == nullptr) return qErrParam;
    qErr (*get)(uint8_t*, void*) = stream->ops->get;
    if (get == nullptr) return qErrMode;
    if (count == 1) {
        // The link engine reads one byte per call: nothing to gather, and
        // nothing to push back when the transport has no byte.
        if (sTakeBuffered(stream, buffer)) return qErrNone;
        // The transport's answer is returned unchanged, including qErrNotReady and qErrEOF.
        return get(buffer, stream->context);
    }
    uint8_t local[sSTACK_SCRATCH];
    uint8_t* scratch = local;
    if (count > sSTACK_SCRATCH) {
        scratch = static_cast<uint8_t*>(malloc(count));
        if (scratch == nullptr) return qErrResource;
    }
    // count 0 skips the loop and returns qErrNone with nothing copied.
    qErr err = qErrNone;
    size_t obtained = 0;
    // Ring bytes are taken before get is called, so pushed-back bytes keep their place ahead of
    // new ones; the loop stops at the first non-success.
    while (obtained < count && err == qErrNone) {
        if (sTakeBuffered(stream, &scratch[obtained])) {
            obtained++;
            continue;
        }
        err = get(&scratch[obtained], stream->context);
        if (err == qErrNone) obtained++;
    }
    // Only a read that ran dry is undone: the gathered bytes go back to the ring front and nothing
    // reaches buffer, so a retry with the same count sees them again.
    if (err == qErrNotReady && obtained > 0) {
        qErr pushed = sPushFront(stream, scratch, obtained);
        if (pushed != qErrNone) err = pushed;
    }
    // On qErrEOF the partial bytes are copied; on any other failure they are neither copied nor
    // pushed back.
    if (err == qErrNone || err == qErrEOF) memcpy(buffer, scratch, obtained);
    if (scratch != local) free(scratch);
    return err;
}

qErr qStream_Write(qStream* stream, const uint8_t* bytes, size_t count) {
    if (!qStream_IsValid(stream) || bytes == nullptr) return qErrParam;
    const qStreamOps* ops = stream->ops;
    if (ops->put == nullptr && ops->write == nullptr) return qErrMode;
    if (count == 0) return qErrNone;
    // Example: 5 bytes with a write operation go in one write call; 1 byte uses put when present,
    // else write.
    if (ops->write != nullptr && (count > 1 || ops->put == nullptr)) return ops->write(bytes, count, stream->context);
    for (size_t i = 0; i < count; ++i) {
        qErr err = ops->put(bytes[i], stream->context);
        // Bytes before the failing one have already been sent.
        if (err != qErrNone) return err;
    }
    return qErrNone;
}

qErr qStream_ReadRecord(qStream* stream, uint8_t* buffer, size_t* length, size_t maximum,
                        const uint8_t* terminator, size_t terminatorLength) {
    if (!qStream_IsValid(stream) || buffer == nullptr || terminator == nullptr || terminatorLength == 0) return qErrParam;
    uint8_t* scratch = static_cast<uint8_t*>(malloc(maximum > 0 ? maximum : 1));
    if (scratch == nullptr) return qErrResource;
    size_t stored = 0;
    size_t matched = 0;
    qErr err = qErrNone;
    // maximum 0 finishes at once with an empty record and qErrNone; the scratch area keeps at
    // least one byte so malloc never gets 0.
    bool done = maximum == 0;
    while (!done) {
        uint8_t byte;
        // One byte at a time, so nothing past the terminator is consumed.
        if (!sTakeBuffered(stream, &byte)) err = qStream_Read(stream, &byte, 1);
        if (err == qErrNotReady) {
            // Stored bytes go back to the ring front so a later call can rebuild the same record.
            qErr pushed = sPushFront(stream, scratch, stored);
            if (pushed != qErrNone) err = pushed;
            break;
        }
        // End of source: a partial record counts as complete with qErrNone; with nothing stored
        // qErrEOF is returned and *length is 0.
        if (err == qErrEOF) {
            if (stored > 0) {
                err = qErrNone;
                done = true;
            }
            break;
        }
        if (err != qErrNone) break;
        // Terminator bytes are counted, never stored. Example: terminator CR LF and input A B CR
        // LF store A B and finish when matched reaches 2.
        if (byte == terminator[matched]) {
            if (++matched == terminatorLength) done = true;
        } else {
            scratch[stored++] = byte;
            // A full buffer ends the record without a terminator.
            if (stored == maximum) done = true;
        }
    }
    // Only a finished record reaches buffer; every other outcome leaves buffer untouched and
    // reports length 0.
    if (done) {
        memcpy(buffer, scratch, stored);
        if (length != nullptr) *length = stored;
    } else if (length != nullptr) {
        *length = 0;
    }
    free(scratch);
    return err;
}

qErr qStream_WriteRecord(qStream* stream, const uint8_t* bytes, size_t count,
                         const uint8_t* terminator, size_t terminatorLength) {
    if (!qStream_IsValid(stream) || bytes == nullptr || terminator == nullptr || terminatorLength == 0) return qErrParam;
    // Two separate writes; a failure in the first skips the terminator.
    qErr err = qStream_Write(stream, bytes, count);
    if (err != qErrNone) return err;
    return qStream_Write(stream, terminator, terminatorLength);
}

qErr qStream_ReadCString(qStream* stream, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return qErrParam;
    const uint8_t zero = 0;
    size_t length = 0;
    // Passing size - 1 as the maximum keeps room for the closing 0; size 1 yields an empty string.
    qErr err = qStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, size - 1, &zero, 1);
    // On failure the string is made empty, so buffer is always terminated.
    buffer[err == qErrNone ? length : 0] = '\0';
    return err;
}

qErr qStream_WriteCString(qStream* stream, const char* text) {
    if (text == nullptr) return qErrParam;
    // strlen + 1 sends the text's own 0 as the record end that ReadCString looks for.
    return qStream_Write(stream, reinterpret_cast<const uint8_t*>(text), strlen(text) + 1);
}

qErr qStream_ReadCStringRecord(qStream* stream, char* buffer, size_t size, const char* terminator) {
    if (buffer == nullptr || size == 0 || terminator == nullptr) return qErrParam;
    size_t length = 0;
    // An empty terminator gives length 0, which ReadRecord rejects with qErrParam.
    qErr err = qStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, size - 1,
                                  reinterpret_cast<const uint8_t*>(terminator), strlen(terminator));
    buffer[err == qErrNone ? length : 0] = '\0';
    return err;
}

qErr qStream_WriteCStringRecord(qStream* stream, const char* text, const char* terminator) {
    if (text == nullptr || terminator == nullptr) return qErrParam;
    // The terminator's length counts its closing 0, so that byte is sent too.
    return qStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(text), strlen(text),
                               reinterpret_cast<const uint8_t*>(terminator), strlen(terminator) + 1);
}

qErr qStream_Flush(qStream* source, qStream* destination) {
    if (!qStream_IsValid(source) || !qStream_IsValid(destination)) return qErrParam;
    if (source->ops->get == nullptr || destination->ops->put == nullptr) return qErrMode;
    for (;;) {
        uint8_t byte;
        // qStream_Read hands out pushed-back bytes before the transport's own; the destination's
        // put is called directly, bypassing its write.
        qErr err = qStream_Read(source, &byte, 1);
        // Only end of source counts as success; qErrNotReady ends the copy and is returned.
        if (err == qErrEOF) return qErrNone;
        if (err != qErrNone) return err;
        err = destination->ops->put(byte, destination->context);
        if (err != qErrNone) return err;
    }
}

qErr qStream_Destroy(qStream** stream) {
    if (stream == nullptr) return qErrParam;
    qStream* record = *stream;
    *stream = nullptr;
    // *stream is already cleared, so the caller's pointer is null even when qErrParam comes back.
    if (!qStream_IsValid(record)) return qErrParam;
    // close runs while the record is intact; its result is returned after the rest of the cleanup.
    qErr err = record->ops->close != nullptr ? record->ops->close(record->context) : qErrNone;
    free(record->ring);
    close(record->wakeFd);
    record->magic = 0;
    delete record;
    return err;
}

// ---------------------------------------------------------------- waiting

qErr qStream_WaitReadable(qStream* stream, uint32_t timeoutMs) {
    if (!qStream_IsValid(stream)) return qErrParam;
    // Buffered bytes can be read at once, so they take precedence over a pending wake-up.
    if (stream->buffered > 0) return qErrNone;
    // A wake signalled before this wait began cancels it without calling the transport.
    if (stream->woken.load(std::memory_order_acquire)) return qErrCancel;
    // The transport gets the wake-up descriptor so its own blocking also ends on Wake.
    if (stream->ops->wait != nullptr) return stream->ops->wait(stream->context, stream->wakeFd, timeoutMs);
    // No descriptor to block on: sleep on the wake-up for a short slice and
    // let the caller try the transport again.
    uint32_t slice = timeoutMs < sFALLBACK_SLICE_MS ? timeoutMs : sFALLBACK_SLICE_MS;
    struct pollfd wake = {stream->wakeFd, POLLIN, 0};
    int rc = poll(&wake, 1, static_cast<int>(slice));
    // Example: timeoutMs 250 polls at most 10 ms, then returns qErrNone so the caller tries get
    // again; timeoutMs 0 returns qErrTimeout at once. A poll error gives the same answers.
    if (rc > 0) return qErrCancel;
    return timeoutMs == 0 ? qErrTimeout : qErrNone;
}

qErr qStream_Wake(qStream* stream) {
    if (!qStream_IsValid(stream)) return qErrParam;
    // The flag is set first, so a wait that starts after this line returns qErrCancel without
    // touching the descriptor.
    stream->woken.store(true, std::memory_order_release);
    uint64_t one = 1;
    ssize_t rc;
    do {
        rc = write(stream->wakeFd, &one, sizeof(one));
    } while (rc < 0 && errno == EINTR);
    return qErrNone;  // EAGAIN: the counter is already signalled
}

qErr qStream_ClearWake(qStream* stream) {
    if (!qStream_IsValid(stream)) return qErrParam;
    uint64_t value;
    // Reading an eventfd returns and zeroes its counter; the loop ends when the non-blocking read
    // has nothing to take.
    while (read(stream->wakeFd, &value, sizeof(value)) > 0) {
    }
    stream->woken.store(false, std::memory_order_release);
    return qErrNone;
}

bool qStream_IsWoken(const qStream* stream) {
    return qStream_IsValid(stream) && stream->woken.load(std::memory_order_acquire);
}

int qStream_GetWakeDescriptor(const qStream* stream) {
    return qStream_IsValid(stream) ? stream->wakeFd : -1;
}

// The link engine lets a waiting caller read a stream for itself only when
// the stream can block in the kernel until bytes arrive and its transport
// says that its wait may run in one thread while another reads (the in-pipe
// may still be in its wait when a caller starts reading).
bool qStream_CanWaitAlongsideReads(const qStream* stream) {
    return qStream_IsValid(stream) && stream->ops->wait != nullptr && stream->ops->waitAlongsideReads;
}
