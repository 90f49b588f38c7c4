#pragma once
#include <cstddef>
#include <cstdint>

#include "Kelmarion2/common/qError.h"

// Transport of a link. Stored as 32 bits inside linkSpec.
enum linkType : int32_t {
    INVALID = 0,        // no transport; a link over a stream supplied by the caller
    USB = 1,            // module attached by USB
    TCPIP = 2,          // module reached directly over TCP/IP
    SERIAL = 3,         // module on a serial port
    QETHER = 4,         // network-shared link, transport of the module not stated
    QETHER_USB = 5,     // network-shared link to a module on its server's USB
    QETHER_TCPIP = 6,   // network-shared link to a module on its server's TCP/IP
    QETHER_SERIAL = 7,  // network-shared link to a module on its server's serial port
};

// Size of the serial device path inside a serial linkSpec, NUL included.
#define qLINKSPEC_PORTNAME_SIZE 100

// Names one module on one transport. The record travels unchanged between
// processes (discovery replies and beacons), so its layout is fixed at 128
// bytes with little-endian integers; the static_asserts below pin it.
// A value-initialised record (`linkSpec spec{}`) is all zero bytes: the
// 104-byte raw transport part is the first member of the union, so it is the
// one that empty-brace initialisation clears.
struct linkSpec {
    linkType type;                // offset 0
    uint32_t serialNumber;        // offset 4
    uint32_t moduleAddress;       // offset 8: address on the modules' network
    uint32_t router;              // offset 12: routing module's address (0 on USB)
    uint32_t routerSerialNumber;  // offset 16: routing module's serial (0 on USB)
    uint32_t model;               // offset 20: model code
    union {                       // offset 24: transport part, by type
        uint8_t transport[104];
        struct {                  // USB
            uint32_t usbId;       // discovery stores the serial number here
        };
        struct {                  // TCPIP and the network-shared types 4 to 7
            uint32_t ipAddress;   // IPv4, network byte order (127.0.0.1 reads 0x0100007F)
            uint32_t ipPort;      // TCP port, host order
        };
        struct {                  // SERIAL
            uint32_t baudRate;    // bits per second
            char portName[qLINKSPEC_PORTNAME_SIZE];  // NUL-terminated device path
        };
    };
};

static_assert(sizeof(linkSpec) == 128, "linkSpec is a 128-byte wire record");
static_assert(sizeof(linkType) == 4, "linkType is stored as 32 bits");
static_assert(offsetof(linkSpec, type) == 0);
static_assert(offsetof(linkSpec, serialNumber) == 4);
static_assert(offsetof(linkSpec, moduleAddress) == 8);
static_assert(offsetof(linkSpec, router) == 12);
static_assert(offsetof(linkSpec, routerSerialNumber) == 16);
static_assert(offsetof(linkSpec, model) == 20);
static_assert(offsetof(linkSpec, transport) == 24);
static_assert(offsetof(linkSpec, usbId) == 24);
static_assert(offsetof(linkSpec, ipAddress) == 24);
static_assert(offsetof(linkSpec, ipPort) == 28);
static_assert(offsetof(linkSpec, baudRate) == 24);
static_assert(offsetof(linkSpec, portName) == 28);

// True exactly for the network-shared link types 4 to 7.
bool qDefs_IsSharedLinkType(linkType type);

// Short name of a module model code; "Unknown" for a code without a name.
// The string is static. Takes the full 32-bit field of linkSpec so that a
// value above 255 is reported as unknown instead of being truncated.
const char* qDefs_GetModelName(uint32_t model);

// A new zero-filled record with `type` set; null when memory runs out.
// Released with qLinkSpec_Destroy.
linkSpec* qLinkSpec_Create(linkType type);
// A new copy of the 128-byte record; null for a null spec or when memory runs out.
linkSpec* qLinkSpec_Copy(const linkSpec* spec);
// Frees the record and clears the caller's pointer; qErrParam when `spec`
// or the record pointer is null.
qErr qLinkSpec_Destroy(linkSpec** spec);
