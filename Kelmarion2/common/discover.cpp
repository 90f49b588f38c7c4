// Device discovery: the transport-independent part (dispatch by link type,
// finding one module, the reply format of TCP/IP module discovery).
#include "Kelmarion2/common/discover.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>

#include "Kelmarion2/common/qDiscoveryUSB_internal.h"
#include "Kelmarion2/common/qPlatform.h"

// Modules the last USB enumeration saw but could not open for lack of permission.
static std::atomic<uint32_t> sLastInaccessibleUSB{0};

namespace {

// Wraps the output spec so both callbacks can reach it through the enumeration's void* reference.
struct SerialSearch {
    linkSpec* reference;
};

// Takes the module with the wanted serial number.
bool cbSNCallback(const linkSpec* found, bool* accepted, void* reference) {
    linkSpec* wanted = static_cast<SerialSearch*>(reference)->reference;
    // Specs with another serial number are skipped and enumeration goes on. On a match the spec is
    // copied out, because the found one lives only during the call. Returning false then stops the
    // search.
    if (found->serialNumber != wanted->serialNumber) return true;
    *wanted = *found;
    *accepted = true;
    return false;
}

// Takes the first module with a serial number.
bool cbFirstCallback(const linkSpec* found, bool* accepted, void* reference) {
    // Serial number 0 is passed over, so the first module reporting a real serial is the one
    // taken.
    if (found->serialNumber == 0) return true;
    *static_cast<SerialSearch*>(reference)->reference = *found;
    *accepted = true;
    return false;
}

// The preset serial number is what cbSNCallback compares against. If no module is accepted, the
// spec is destroyed and null returned; otherwise the caller owns it.
linkSpec* sFind(linkType type, uint32_t serialNumber, uint32_t interfaceAddress, discoveryCallback callback) {
    linkSpec* spec = qLinkSpec_Create(type);
    if (spec == nullptr) return nullptr;
    spec->serialNumber = serialNumber;
    SerialSearch search{spec};
    if (qDiscovery_EnumerateModules(type, callback, &search, interfaceAddress) == 0) {
        qLinkSpec_Destroy(&spec);
        return nullptr;
    }
    return spec;
}

}  // namespace

uint32_t qDiscovery_LastInaccessibleUSBCount(void) { return sLastInaccessibleUSB.load(); }

uint8_t qDiscovery_EnumerateModules(linkType type, discoveryCallback callback, void* reference,
                                    uint32_t interfaceAddress) {
    if (callback == nullptr) return 0;
    // Shared link types are tested before the switch and always go to the link-sharing
    // enumeration.
    if (qDefs_IsSharedLinkType(type)) return qDiscovery_Enumerate_qEtherModules(callback, reference, interfaceAddress);
    switch (type) {
        case USB: {
            // Each USB enumeration overwrites the previous count. The atomic lets another thread
            // read it without a data race.
            uint32_t inaccessible = 0;
            uint8_t found = qDiscovery_EnumerateUSBModules(callback, reference, &inaccessible);
            sLastInaccessibleUSB.store(inaccessible);
            return found;
        }
        case TCPIP:
            return qDiscovery_EnumerateTCPIPModules(callback, reference, interfaceAddress);
        default:
            return 0;
    }
}

linkSpec* qDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t interfaceAddress) {
    return sFind(type, serialNumber, interfaceAddress, cbSNCallback);
}

linkSpec* qDiscovery_FindFirstModule(linkType type, uint32_t interfaceAddress) {
    return sFind(type, 0, interfaceAddress, cbFirstCallback);
}

int qDiscovery_ConvertIPv4Interface(uint32_t address, char* text, int length) {
    // Lengths below INET_ADDRSTRLEN (16) are refused before the buffer is touched.
    if (text == nullptr || length < INET_ADDRSTRLEN) return 0;
    memset(text, 0, static_cast<size_t>(length));
    in_addr a;
    a.s_addr = address;
    if (inet_ntop(AF_INET, &a, text, static_cast<socklen_t>(length)) == nullptr) {
        // On a failed conversion the caller gets an empty string and 0.
        text[0] = '\0';
        return 0;
    }
    return static_cast<int>(strlen(text));
}

size_t qDiscovery_BuildModuleRequest(uint8_t* buffer, size_t size) {
    if (buffer == nullptr || size < MODULE_DISCOVERY_REQUEST_SIZE) return 0;
    memset(buffer, 0, MODULE_DISCOVERY_REQUEST_SIZE);
    buffer[0] = 1;
    return MODULE_DISCOVERY_REQUEST_SIZE;
}

bool qDiscovery_ParseModuleReply(const uint8_t* reply, size_t length, uint32_t senderAddress, linkSpec* spec) {
    if (reply == nullptr || spec == nullptr || length < MODULE_DISCOVERY_MIN_REPLY) return false;
    linkSpec s{};
    s.type = TCPIP;
    // A directly reached module is its own router, so address, router and their serials take the
    // same values. Port bytes 0x50, 0x1F give 0x1F50, or 8016.
    s.moduleAddress = reply[1];
    s.router = reply[1];
    s.ipPort = static_cast<uint32_t>(reply[2]) | (static_cast<uint32_t>(reply[3]) << 8);
    s.serialNumber = static_cast<uint32_t>(reply[4]) | (static_cast<uint32_t>(reply[5]) << 8) |
                     (static_cast<uint32_t>(reply[6]) << 16) | (static_cast<uint32_t>(reply[7]) << 24);
    s.routerSerialNumber = s.serialNumber;
    // The model byte is read only from a reply of 13 bytes or more; an 8-byte reply gets 0xFF.
    s.model = length > 12 ? reply[12] : MODULE_DISCOVERY_NO_MODEL;
    s.ipAddress = senderAddress;
    *spec = s;
    return true;
}
