#pragma once
#include <cstddef>
#include <cstdint>

#include "Kelmarion2/common/qPacket.h"
#include "Kelmarion2/common/qProtocol.h"

// UEI value coding: big-endian values and the byte-array trailer. Where a
// UEI sits in a packet, and the masks and bits of its bytes, is in qProtocol.h.

// Big-endian helpers. A null pointer reads as 0 and is not written.
uint16_t qUEI_RetrieveShort(const uint8_t* bytes);
void qUEI_StoreShort(uint8_t* bytes, uint16_t value);
uint32_t qUEI_RetrieveInt(const uint8_t* bytes);
void qUEI_StoreInt(uint8_t* bytes, uint32_t value);
// Converts count 32-bit words in place from big-endian byte order to host order.
void qUEI_ModifyIntBuffer(uint32_t* values, size_t count);

// Byte-array trailer of a packet carrying a chunk (its last data byte):
// the sequence number (0 for a packet without data) and the more-follows bit.
uint8_t qUEI_getBytesSequence(const qPacket* packet);
bool qUEI_getBytesContinue(const qPacket* packet);
// True when the packet is a full byte-array chunk (27 or 28 data bytes).
bool qUEI_getBytesFullPacket(const qPacket* packet);

// True when the command byte is one of the link's and the module's non-UEI
// commands; false for a packet that is not valid.
bool qUEI_isNotUEIPayload(const qPacket* packet);
// The negation of qUEI_isNotUEIPayload.
bool qUEI_isUEIPayload(const qPacket* packet);
// True for a UEI stream sample: more than 4 data bytes, a UEI command, both
// option kind bits clear and the stream bit of the index byte set.
bool qUEI_isStreamPacket(const qPacket* packet);
