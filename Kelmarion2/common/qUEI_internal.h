#pragma once
#include <cstddef>
#include <cstdint>

#include "Kelmarion2/common/qPacket.h"

// Layout of a UEI request or reply inside a packet's data bytes:
//   0: command code
//   1: option byte: bits 0-5 option code, bits 6-7 request kind
//   2: index byte: bits 0-4 entity index, bit 5 request, bit 6 stream sample,
//      bit 7 error reply (data byte 3 then holds a qErr code)
//   3..: the value, big-endian; its type follows from dataSize
//        (3 none, 4 one byte, 5 a 16-bit value, 7 a 32-bit value).
// A byte-array value is split over packets of up to 24 value bytes plus one
// trailer byte: bit 7 = more packets follow, bits 0-6 = sequence number.
#define qUEI_HEADER_SIZE 3
#define qUEI_OPTION_MASK 0x3F
#define qUEI_OPTION_KIND_MASK 0xC0
#define qUEI_OPTION_GET 0x40       // get request
#define qUEI_OPTION_SET 0x80       // set request
#define qUEI_OPTION_SET_REPLY 0xC0 // reply to a set request (0 = reply to a get, or a stream sample)
#define qUEI_INDEX_MASK 0x1F
#define qUEI_INDEX_REQUEST 0x20
#define qUEI_INDEX_STREAM 0x40
#define qUEI_INDEX_ERROR 0x80
#define qUEI_BYTES_CHUNK 24        // most value bytes in one byte-array packet
#define qUEI_BYTES_CONTINUE 0x80   // trailer bit: more packets follow
#define qUEI_BYTES_SEQUENCE_MASK 0x7F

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
