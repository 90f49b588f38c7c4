#pragma once
// Constants of the protocols the library speaks with modules and with other
// hosts, in one place and one style (constexpr, k + CamelCase), so that a
// value the wire depends on is written once.
#include <cstdint>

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
// Size of the spec image a server announces.
inline constexpr int kServerSpecImageSize = 128;
