#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Kelmarion2/common/qError.h"
#include "Kelmarion2/common/qProtocol.h"

// Check value carried by every live packet record; cleared on destruction.
#define qPACKET_MAGIC 0xBEEF

// One packet of the Kelmarion protocol, always on the heap and passed by
// pointer. On the wire it is its address byte, its dataSize byte and then
// dataSize data bytes, with no framing of its own.
struct qPacket {
    uint16_t magic;       // qPACKET_MAGIC
    uint8_t byteCount;    // bytes assembled so far, address and length included
    uint8_t address;      // module address; 0 = no address byte received yet
    uint8_t dataSize;     // number of data bytes, 0 to 28
    uint8_t data[kPacketMaxData];
};

// True when the pointer is not null and the record carries the check value.
inline bool qVALIDPACKET(const qPacket* packet) {
    return packet != nullptr && packet->magic == qPACKET_MAGIC;
}

// A new empty packet; null when memory runs out.
qPacket* qPacket_Create(void);
// A new complete packet to `address` holding `length` bytes of `data`;
// null when data is null, length exceeds 28 or memory runs out.
qPacket* qPacket_CreateWithData(uint8_t address, size_t length, const uint8_t* data);
// A new packet equal to a valid one (as a complete packet); null otherwise.
qPacket* qPacket_Copy(const qPacket* packet);

// Data byte 0 (the command); qErrParam for a null out pointer, qErrPacket for
// an invalid packet or one without data.
qErr qPacket_GetCmd(const qPacket* packet, uint8_t* command);
// Data byte 1 masked to its option code (low 6 bits); needs 2 data bytes.
qErr qPacket_GetOption(const qPacket* packet, uint8_t* option);
// Data byte 2 masked to its entity index (low 5 bits); needs 3 data bytes.
qErr qPacket_GetIndex(const qPacket* packet, uint8_t* index);

// Clears count, address, length and all data bytes; qErrParam when invalid.
qErr qPacket_Reset(qPacket* packet);
// Appends one received byte to a packet being assembled. Returns qErrNone,
// qErrParam (invalid packet), qErrOverrun (more than 30 bytes) or qErrPacket
// (address 0, length above 28, or a data byte beyond the length). After an
// error the caller resets the record before assembling the next packet.
qErr qPacket_AddByte(qPacket* packet, uint8_t byte);
// True when the packet is valid and holds all dataSize + 2 bytes.
bool qPacket_IsComplete(const qPacket* packet);
// Writes the wire bytes (address, dataSize, data) into buffer and, when
// `written` is not null, their count. qErrParam for an invalid packet or null
// buffer, qErrOverrun (nothing written) when size is below dataSize + 2.
qErr qPacket_GetBytes(const qPacket* packet, uint8_t* buffer, size_t size, size_t* written);
// Frees the packet and clears the caller's pointer. qErrParam when the pointer
// or the packet pointer is null, or the record is not a packet (not freed).
qErr qPacket_Destroy(qPacket** packet);

// Frees an owned packet through qPacket_Destroy; a null pointer is left alone.
struct qPacketRelease {
    void operator()(qPacket* packet) const noexcept {
        if (packet != nullptr) qPacket_Destroy(&packet);
    }
};
// The one owning handle for a packet: code that creates or receives a packet
// it must free holds it here instead of calling qPacket_Destroy by hand.
using qPacketPtr = std::unique_ptr<qPacket, qPacketRelease>;
