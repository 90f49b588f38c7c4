// COBS framing over a byte transport: one frame per packet,
// COBS(address, length, data, CRC-8) followed by a 0x00 delimiter.
#include <poll.h>

#include <cstring>
#include <new>

#include "Kelmarion2/common/cobs_internal.h"
#include "Kelmarion2/common/crc8_internal.h"
#include "Kelmarion2/common/qPacket.h"
#include "Kelmarion2/common/qStream.h"

namespace {

constexpr uint16_t sCOBS_CHECK = 0xC0B5;
// One byte past the largest packet holds the CRC appended before encoding.
constexpr size_t sRAW_PACKET = kPacketMaxBytes + 1;  // packet bytes and CRC
// Worst-case COBS size of a raw packet plus the 0x00 delimiter.
constexpr size_t sTX_FRAME = COBS_ENCODED_MAX(sRAW_PACKET) + 1;
constexpr uint32_t sFALLBACK_SLICE_MS = 10;

// Receive fields are used by get and wait; send fields by write.
struct CobsRecord {
    const qStreamOps* inner;  // the wrapped transport
    void* innerContext;
    uint16_t magic;
    // Receiving (reader thread).
    uint8_t frame[qCOBS_MAX_FRAME];
    size_t frameCount;
    bool frameOverlong;  // bytes beyond qCOBS_MAX_FRAME were dropped
    // True while decoded still has bytes; get serves those before reading the wrapped transport
    // again.
    bool pending;
    uint8_t decoded[qCOBS_MAX_FRAME];
    size_t decodedLength;  // packet bytes, CRC excluded
    size_t readIndex;
    // Sending (writer thread).
    qPacket* assembler;
    uint8_t txFrame[sTX_FRAME];
    size_t txLength;
};

bool sValid(const CobsRecord* record) {
    return record != nullptr && record->magic == sCOBS_CHECK;
}

qErr sCobsGet(uint8_t* byte, void* reference) {
    CobsRecord* record = static_cast<CobsRecord*>(reference);
    if (!sValid(record) || byte == nullptr) return qErrParam;
    if (record->pending) {
        *byte = record->decoded[record->readIndex++];
        // The last decoded byte clears pending so the next call reads the line again.
        if (record->readIndex >= record->decodedLength) record->pending = false;
        return qErrNone;
    }
    uint8_t raw;
    qErr err = record->inner->get != nullptr ? record->inner->get(&raw, record->innerContext) : qErrMode;
    // A failing line (hung up, read error) must reach the reader, or it would
    // wait for bytes that never come; only "no byte now" is absorbed here.
    if (err != qErrNone) return err;
    // Non-zero bytes belong to the current frame; the first qCOBS_MAX_FRAME are kept, the rest
    // only mark it over-long.
    if (raw != 0) {
        if (record->frameCount < qCOBS_MAX_FRAME) {
            record->frame[record->frameCount++] = raw;
        } else {
            record->frameOverlong = true;
        }
        return qErrNotReady;
    }
    // A delimiter with nothing before it, such as back-to-back zeros, is skipped.
    if (record->frameCount == 0 && !record->frameOverlong) return qErrNotReady;
    size_t length = cobs_decode_inplace(record->frame, record->frameCount);
    bool overlong = record->frameOverlong;
    record->frameCount = 0;
    record->frameOverlong = false;
    // Accepted only when the decoded length equals address + length byte + frame[1] data bytes +
    // CRC, and the CRC over all but the last byte matches. Example: frame[1] = 4 needs length 7,
    // with the CRC taken over bytes 0 to 5.
    if (overlong || length <= 2 || length != static_cast<size_t>(record->frame[1]) + 3 ||
        !crc8_check(record->frame, length - 1, record->frame[length - 1])) {
        return qErrPacket;
    }
    // The CRC is dropped; the address and length byte stay in what get hands out.
    memcpy(record->decoded, record->frame, length - 1);
    record->decodedLength = length - 1;
    record->readIndex = 0;
    record->pending = true;
    // A good frame also answers qErrNotReady; its first byte comes on the next call.
    return qErrNotReady;
}

qErr sCobsWait(void* reference, int wakeFd, uint32_t timeoutMs) {
    CobsRecord* record = static_cast<CobsRecord*>(reference);
    if (!sValid(record)) return qErrParam;
    // Decoded bytes waiting mean get succeeds at once.
    if (record->pending) return qErrNone;
    if (record->inner->wait != nullptr) return record->inner->wait(record->innerContext, wakeFd, timeoutMs);
    uint32_t slice = timeoutMs < sFALLBACK_SLICE_MS ? timeoutMs : sFALLBACK_SLICE_MS;
    struct pollfd wake = {wakeFd, POLLIN, 0};
    // With no wake-up descriptor, poll watches nothing and only sleeps the slice.
    if (poll(&wake, wakeFd >= 0 ? 1 : 0, static_cast<int>(slice)) > 0) return qErrCancel;
    return timeoutMs == 0 ? qErrTimeout : qErrNone;
}

qErr sCobsWrite(const uint8_t* bytes, size_t length, void* reference) {
    CobsRecord* record = static_cast<CobsRecord*>(reference);
    if (!sValid(record) || (bytes == nullptr && length > 0)) return qErrParam;
    if (record->inner->write == nullptr) return qErrMode;
    qErr result = qErrNone;
    for (size_t i = 0; i < length; ++i) {
        if (qPacket_AddByte(record->assembler, bytes[i]) != qErrNone) {
            // The byte does not fit a packet: drop it and start afresh.
            qPacket_Reset(record->assembler);
            continue;
        }
        if (!qPacket_IsComplete(record->assembler)) continue;
        uint8_t raw[sRAW_PACKET];
        size_t count = 0;
        qPacket_GetBytes(record->assembler, raw, sizeof(raw), &count);
        qPacket_Reset(record->assembler);
        // The CRC-8 over the packet bytes goes into the slot that sRAW_PACKET reserves.
        raw[count] = crc8_create(raw, count);
        record->txLength = cobs_encode(raw, count + 1, record->txFrame);
        record->txFrame[record->txLength++] = 0;
        // One wrapped write per frame; after a failure the later packets are still sent, and the
        // last failure is returned.
        qErr err = record->inner->write(record->txFrame, record->txLength, record->innerContext);
        if (err != qErrNone) result = err;
    }
    return result;
}

qErr sCobsPut(uint8_t byte, void* reference) {
    CobsRecord* record = static_cast<CobsRecord*>(reference);
    if (!sValid(record)) return qErrParam;
    if (record->inner->put == nullptr) return qErrMode;
    // qStream_Write sends one-byte writes here, so they reach the wrapped transport unframed.
    return record->inner->put(byte, record->innerContext);
}

qErr sCobsClose(void* reference) {
    CobsRecord* record = static_cast<CobsRecord*>(reference);
    if (!sValid(record)) return qErrParam;
    // The wrapped transport is closed before the record it is reached through is freed.
    qErr err = record->inner->close != nullptr ? record->inner->close(record->innerContext) : qErrNone;
    qPacket_Destroy(&record->assembler);
    record->magic = 0;
    delete record;
    return err;
}

// waitAlongsideReads is false: wait reads pending, which get changes.
const qStreamOps sCobsOps = {
    .get = sCobsGet,
    .put = sCobsPut,
    .write = sCobsWrite,
    .wait = sCobsWait,
    .close = sCobsClose,
    .waitAlongsideReads = false,
};

}  // namespace

qErr qStream_CreateCobsEncoding(const qStreamOps* inner, void* innerContext, qStream** stream) {
    if (stream == nullptr) return qErrParam;
    *stream = nullptr;
    if (inner == nullptr) return qErrParam;
    CobsRecord* record = new (std::nothrow) CobsRecord;
    if (record == nullptr) return qErrMemory;
    // Zeroing sets empty receive state and pending false before any field is assigned.
    memset(static_cast<void*>(record), 0, sizeof(*record));
    record->assembler = qPacket_Create();
    if (record->assembler == nullptr) {
        delete record;
        return qErrMemory;
    }
    record->inner = inner;
    record->innerContext = innerContext;
    record->magic = sCOBS_CHECK;
    qStream* made = qStream_Create(&sCobsOps, record);
    if (made == nullptr) {
        // The wrapped transport stays with the caller.
        qPacket_Destroy(&record->assembler);
        delete record;
        return qErrResource;
    }
    *stream = made;
    return qErrNone;
}
