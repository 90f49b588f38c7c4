// Fuzzes the parser of module discovery replies: any datagram, any length,
// must give either no spec or a TCP/IP spec built from the first 16 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Kelmarion2/common/discover.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t sender;
    memcpy(&sender, data, 4);
    const uint8_t* reply = data + 4;
    const size_t length = size - 4;
    // The datagram is received into a buffer of its own size, so reads past
    // it are caught.
    uint8_t* copy = static_cast<uint8_t*>(malloc(length == 0 ? 1 : length));
    if (copy == nullptr) return 0;
    if (length != 0) memcpy(copy, reply, length);
    linkSpec spec{};
    if (qDiscovery_ParseModuleReply(copy, length, sender, &spec)) {
        if (length < MODULE_DISCOVERY_MIN_REPLY || spec.type != TCPIP || spec.ipAddress != sender ||
            spec.moduleAddress != copy[1] || spec.ipPort > 0xFFFF ||
            spec.model != (length > 12 ? copy[12] : MODULE_DISCOVERY_NO_MODEL))
            abort();
    } else if (length >= MODULE_DISCOVERY_MIN_REPLY) {
        abort();
    }
    free(copy);
    return 0;
}
