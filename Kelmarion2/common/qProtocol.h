#pragma once
// Constants of the protocols the library speaks with modules and with other
// hosts, in one place and one style (constexpr, k + CamelCase), so that a
// value the wire depends on is written once.
#include <cstdint>

// 127.0.0.1 as an IPv4 address in network byte order, the way addresses are
// held in link specifiers and interface lists.
inline constexpr uint32_t kLoopbackAddress = 0x0100007F;
