#include "Kelmarion2/common/qPacket.h"

#include <cstring>
#include <new>

namespace {
// Every new packet starts as a copy of this template: the check value and
// zero everywhere else.
const qPacket PACK = {qPACKET_MAGIC, 0, 0, 0, {0}};

// Bytes counted beyond this are an overrun. byteCount saturates instead of
// wrapping so that a record fed on after an overrun keeps reporting it
// instead of counting up from 0 again.
constexpr uint8_t sCOUNT_CEILING = 0xFF;

qErr sCheckDataByte(const qPacket* packet, uint8_t* out, uint8_t needed, uint8_t byteIndex, uint8_t mask) {
    if (out == nullptr) return qErrParam;
    if (!qVALIDPACKET(packet) || packet->dataSize < needed) return qErrPacket;
    *out = packet->data[byteIndex] & mask;
    return qErrNone;
}
}  // namespace

qPacket* qPacket_Create(void) {
    return new (std::nothrow) qPacket(PACK);
}

qPacket* qPacket_CreateWithData(uint8_t address, size_t length, const uint8_t* data) {
    if (data == nullptr || length > kPacketMaxData) return nullptr;
    qPacket* packet = qPacket_Create();
    if (packet == nullptr) return nullptr;
    packet->address = address;
    packet->dataSize = static_cast<uint8_t>(length);
    packet->byteCount = static_cast<uint8_t>(length + 2);
    memcpy(packet->data, data, length);
    return packet;
}

qPacket* qPacket_Copy(const qPacket* packet) {
    if (!qVALIDPACKET(packet)) return nullptr;
    return qPacket_CreateWithData(packet->address, packet->dataSize, packet->data);
}

qErr qPacket_GetCmd(const qPacket* packet, uint8_t* command) {
    return sCheckDataByte(packet, command, 1, 0, 0xFF);
}

qErr qPacket_GetOption(const qPacket* packet, uint8_t* option) {
    return sCheckDataByte(packet, option, 2, 1, 0x3F);
}

qErr qPacket_GetIndex(const qPacket* packet, uint8_t* index) {
    return sCheckDataByte(packet, index, 3, 2, 0x1F);
}

qErr qPacket_Reset(qPacket* packet) {
    if (!qVALIDPACKET(packet)) return qErrParam;
    packet->byteCount = 0;
    packet->address = 0;
    packet->dataSize = 0;
    memset(packet->data, 0, sizeof(packet->data));
    return qErrNone;
}

qErr qPacket_AddByte(qPacket* packet, uint8_t byte) {
    if (!qVALIDPACKET(packet)) return qErrParam;

    if (packet->byteCount < sCOUNT_CEILING) packet->byteCount++;
    if (packet->byteCount > kPacketMaxBytes) return qErrOverrun;

    if (packet->address == 0) {
        if (byte == 0) return qErrPacket;
        packet->address = byte;
    } else if (packet->dataSize == 0) {
        packet->dataSize = byte;
        if (byte > kPacketMaxData) return qErrPacket;
    } else {
        // A record whose fields were set by hand may reach here with fewer
        // than two counted bytes; refusing it keeps the store in bounds.
        if (packet->byteCount < 3 || packet->byteCount > packet->dataSize + 2) return qErrPacket;
        packet->data[packet->byteCount - 3] = byte;
    }
    return qErrNone;
}

bool qPacket_IsComplete(const qPacket* packet) {
    return qVALIDPACKET(packet) && packet->byteCount == packet->dataSize + 2;
}

qErr qPacket_GetBytes(const qPacket* packet, uint8_t* buffer, size_t size, size_t* written) {
    if (!qVALIDPACKET(packet) || buffer == nullptr) return qErrParam;
    // A length byte above 28 left by a failed assembly names bytes the record
    // does not hold.
    if (packet->dataSize > kPacketMaxData) return qErrPacket;
    const size_t total = static_cast<size_t>(packet->dataSize) + 2;
    if (size < total) return qErrOverrun;
    buffer[0] = packet->address;
    buffer[1] = packet->dataSize;
    memcpy(buffer + 2, packet->data, packet->dataSize);
    if (written != nullptr) *written = total;
    return qErrNone;
}

qErr qPacket_Destroy(qPacket** packet) {
    if (packet == nullptr || *packet == nullptr) return qErrParam;
    if (!qVALIDPACKET(*packet)) return qErrParam;
    (*packet)->magic = 0;
    delete *packet;
    *packet = nullptr;
    return qErrNone;
}
