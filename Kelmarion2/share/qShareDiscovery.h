#pragma once
// Discovery of link-sharing servers (the shared link types 4 to 7), as the
// device library's discovery calls it when link sharing is linked in.
#include <cstdint>

#include "Kelmarion2/common/discover.h"

// With interfaceAddress 0 or 127.0.0.1 (or a host without interfaces) the
// servers on this host are asked by loopback multicast and only specs naming
// 127.0.0.1 are taken; otherwise a beacon search runs on that interface.
// Each server is reported once. Returns the number of specs the callback
// accepted.
uint8_t qShare_EnumerateServers(discoveryCallback callback, void* reference, uint32_t interfaceAddress);
