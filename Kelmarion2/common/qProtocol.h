#pragma once
// Constants of the protocols the library speaks with modules and with other
// hosts, in one place and one style (constexpr, k + CamelCase), so that a
// value the wire depends on is written once. Byte-sized fields are uint8_t,
// sizes and counts int (they take part in int arithmetic as they did when
// they were macros).
#include <cstdint>

// ---------------------------------------------------------------- packets
// A packet on the wire is its address byte, its length byte and then that
// many data bytes, with no framing of its own.

// Most data bytes one packet holds.
inline constexpr int kPacketMaxData = 28;
// Most bytes of one packet on the wire: address, length and data.
inline constexpr int kPacketMaxBytes = kPacketMaxData + 2;

// Command numbers (the first data byte of a packet).
inline constexpr uint8_t kCommandSystem = 3;
inline constexpr uint8_t kCommandSlot = 4;
inline constexpr uint8_t kCommandI2C = 8;
inline constexpr uint8_t kCommandDebug = 23;
inline constexpr uint8_t kCommandInfo = 73;
inline constexpr uint8_t kCommandStore = 92;
inline constexpr uint8_t kCommandStream = 93;
inline constexpr uint8_t kCommandFactory = 94;

// ---------------------------------------------------------------- link
// A packet without data to this address asks the module for its own address;
// the module answers from its address with no data.
inline constexpr uint8_t kSyncAddress = 0xAD;
// The sync request is sent this many times in a row.
inline constexpr int kSyncRequestCount = 6;
// A one-byte packet to this address switches routing on (1) or off (0).
inline constexpr uint8_t kRouteAddress = 0xAF;

// ---------------------------------------------------------------- UEI
// Layout of a UEI request or reply inside a packet's data bytes:
//   0: command code
//   1: option byte: bits 0-5 option code, bits 6-7 request kind
//   2: index byte: bits 0-4 entity index, bit 5 request, bit 6 stream sample,
//      bit 7 error reply (data byte 3 then holds a qErr code)
//   3..: the value, big-endian; its type follows from dataSize
//        (3 none, 4 one byte, 5 a 16-bit value, 7 a 32-bit value).
// A byte-array value is split over packets of up to 24 value bytes plus one
// trailer byte: bit 7 = more packets follow, bits 0-6 = sequence number.
inline constexpr int kUeiHeaderSize = 3;
inline constexpr uint8_t kUeiOptionMask = 0x3F;
inline constexpr uint8_t kUeiOptionKindMask = 0xC0;
inline constexpr uint8_t kUeiOptionGet = 0x40;       // get request
inline constexpr uint8_t kUeiOptionSet = 0x80;       // set request
inline constexpr uint8_t kUeiOptionSetReply = 0xC0;  // reply to a set request (0 = reply to a get, or a stream sample)
inline constexpr uint8_t kUeiIndexMask = 0x1F;
inline constexpr uint8_t kUeiIndexRequest = 0x20;
inline constexpr uint8_t kUeiIndexStream = 0x40;
inline constexpr uint8_t kUeiIndexError = 0x80;
inline constexpr int kUeiBytesChunk = 24;            // most value bytes in one byte-array packet
inline constexpr uint8_t kUeiBytesContinue = 0x80;   // trailer bit: more packets follow
inline constexpr uint8_t kUeiBytesSequenceMask = 0x7F;

// ---------------------------------------------------------------- hosts
// 127.0.0.1 as an IPv4 address in network byte order, the way addresses are
// held in link specifiers and interface lists.
inline constexpr uint32_t kLoopbackAddress = 0x0100007F;

// ---------------------------------------------------------------- link sharing
// Discovery of link-sharing servers, spoken by the servers and by the clients
// that look for them.

// Beacons on a chosen interface: the port, the text a searching client
// publishes (a server answers it with its spec image), the publishing
// interval, and how long a server keeps publishing after the last search.
inline constexpr int kDiscoveryBeaconPort = 8585;
inline constexpr char kDiscoveryBeaconFilter[] = "Kelmarion2-Discovery";
inline constexpr int kDiscoveryBeaconFilterSize = 20;
inline constexpr int kDiscoveryBeaconIntervalMs = 100;
inline constexpr int kDiscoveryBeaconSilenceMs = 2000;
// Length of one beacon search, in milliseconds.
inline constexpr int kServerBeaconSearchMs = 2200;
// Loopback discovery: group 224.0.0.7; a server with offset k listens on
// 9850 + k and answers on 9950 + k; the request is 0xABCDDCBA, least
// significant byte first.
inline constexpr char kServerDiscoveryGroup[] = "224.0.0.7";
inline constexpr int kServerDiscoveryRequestPort = 9850;
inline constexpr int kServerDiscoveryReplyPort = 9950;
inline constexpr int kServerDiscoveryOffsets = 50;
inline constexpr uint32_t kServerDiscoveryMagic = 0xABCDDCBAu;
// Size of the link-specifier image a server announces.
inline constexpr int kServerSpecImageSize = 128;
