/*
 * Provides big-endian readers and writers for 16- and 32-bit values, and classifies packets by
 * their command byte and by their last data byte. The trailer queries all go through
 * sLastDataByte, which checks the packet and its size before touching data, so an invalid or empty
 * packet yields 0 or false. The UEI tests build on one another: a stream packet must be a UEI
 * payload, which is whatever the command-list scan does not match.
 */
#include "Kelmarion2/common/qUEI_internal.h"

namespace {
// Command bytes of packets that carry no UEI header: the link's control
// commands and the module's raw commands (store slots 4, I2C 8, debug 23,
// module info 73, factory data 94, firmware upgrade 95, among others).
constexpr uint8_t sNON_UEI_COMMANDS[] = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};

// The packet's last data byte, when it has one inside the record.
bool sLastDataByte(const qPacket* packet, uint8_t* byte) {
    // A dataSize above kPacketMaxData is rejected so that the index dataSize - 1 stays inside the
    // record's data array; a dataSize of 0 has no last byte to read.
    if (!qVALIDPACKET(packet) || packet->dataSize == 0 || packet->dataSize > kPacketMaxData) return false;
    *byte = packet->data[packet->dataSize - 1];
    return true;
}
}  // namespace

uint16_t qUEI_RetrieveShort(const uint8_t* bytes) {
    if (bytes == nullptr) return 0;
    // The first byte is the high one: bytes {0x12, 0x34} give 0x1234.
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

void qUEI_StoreShort(uint8_t* bytes, uint16_t value) {
    if (bytes == nullptr) return;
    bytes[0] = static_cast<uint8_t>(value >> 8);
    bytes[1] = static_cast<uint8_t>(value);
}

uint32_t qUEI_RetrieveInt(const uint8_t* bytes) {
    if (bytes == nullptr) return 0;
    // Each byte is widened to uint32_t before the shift, so a first byte of 0x80 or more is not
    // shifted into the sign bit of an int.
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

void qUEI_StoreInt(uint8_t* bytes, uint32_t value) {
    if (bytes == nullptr) return;
    bytes[0] = static_cast<uint8_t>(value >> 24);
    bytes[1] = static_cast<uint8_t>(value >> 16);
    bytes[2] = static_cast<uint8_t>(value >> 8);
    bytes[3] = static_cast<uint8_t>(value);
}

void qUEI_ModifyIntBuffer(uint32_t* values, size_t count) {
    if (values == nullptr) return;
    for (size_t i = 0; i < count; i++) {
        // Reads each word's own four bytes in address order and writes the value back over them;
        // stored bytes 00 00 01 02 become 0x00000102 on any host.
        values[i] = qUEI_RetrieveInt(reinterpret_cast<const uint8_t*>(&values[i]));
    }
}

uint8_t qUEI_getBytesSequence(const qPacket* packet) {
    uint8_t trailer = 0;
    if (!sLastDataByte(packet, &trailer)) return 0;
    return trailer & kUeiBytesSequenceMask;
}

bool qUEI_getBytesContinue(const qPacket* packet) {
    uint8_t trailer = 0;
    if (!sLastDataByte(packet, &trailer)) return false;
    return (trailer & kUeiBytesContinue) != 0;
}

bool qUEI_getBytesFullPacket(const qPacket* packet) {
    if (!qVALIDPACKET(packet)) return false;
    // A chunk counts as full whether it fills all kPacketMaxData bytes or one fewer.
    return packet->dataSize == kPacketMaxData || packet->dataSize == kPacketMaxData - 1;
}

bool qUEI_isNotUEIPayload(const qPacket* packet) {
    if (!qVALIDPACKET(packet)) return false;
    for (uint8_t command : sNON_UEI_COMMANDS) {
        if (packet->data[0] == command) return true;
    }
    return false;
}

bool qUEI_isUEIPayload(const qPacket* packet) {
    return !qUEI_isNotUEIPayload(packet);
}

bool qUEI_isStreamPacket(const qPacket* packet) {
    // The size check comes first, so data[1] and data[2] are read only from a packet with more
    // than 4 data bytes; an invalid packet is refused here before the UEI test.
    if (!qVALIDPACKET(packet) || packet->dataSize <= 4) return false;
    if (!qUEI_isUEIPayload(packet)) return false;
    return (packet->data[1] & kUeiOptionKindMask) == 0 && (packet->data[2] & kUeiIndexStream) != 0;
}
