#pragma once
// The class layer of the device library: a Link is one object's way to talk
// to a module. It holds a reference to one link of the link engine (shared by
// use count with other Link objects for the same device), creates that link
// from a link specifier or by discovery, and turns requests into packets: UEI
// requests with their answers matched by filter, and raw command packets.
// Every wait is bounded (1000 ms per answer as a rule).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Kelmarion2/common/qDefs.h"
#include "Kelmarion2/common/qError.h"
#include "Kelmarion2/common/qLink.h"
#include "Kelmarion2/common/qPacket.h"

// Type of the value a UEI request or answer carries.
typedef uint32_t ueiType;
enum : ueiType {
    ueiTypeVoid = 0,
    ueiTypeByte = 1,
    ueiTypeShort = 2,
    ueiTypeInt = 4,
    ueiTypeBytes = 5,
};

// One UEI request or answer, in memory only (never sent as is).
struct uei {
    uint8_t module = 0;   // module address: even and not 0
    uint8_t command = 0;  // entity class
    uint8_t option = 0;   // option code in bits 0-5, request / reply kind in bits 6-7
    uint8_t index = 0;    // entity index in bits 0-4, flags in bits 5-7
    union {
        uint8_t byteValue;
        uint16_t shortValue;
        uint32_t intValue;
        struct {
            uint8_t* data;
            size_t length;
        } bytes;
    } value{};
    ueiType type = ueiTypeVoid;
};

// Link-sharing configuration of a Link (a small value record).
struct qEtherConfig {
    uint8_t enabled = 1;        // front a direct link with a link-sharing server
    uint8_t fallback = 1;       // discoverAndConnect retries once on the other transport family
    uint8_t localOnly = 1;      // the server serves this host only
    uint16_t port = 0;          // server port; 0 = any free port
    uint32_t interfaceAddress = 0x0100007F;  // 127.0.0.1, network byte order
};

// Command numbers (the first data byte of a packet).
enum : uint8_t {
    cmdSYSTEM = 3,
    cmdSLOT = 4,
    cmdI2C = 8,
    cmdDEBUG = 23,
    cmdINFO = 73,
    cmdSTORE = 92,
    cmdSTREAM = 93,
    cmdFACTORY = 94,
};
// A packet without data to this address asks the module for its own address.
#define qLINK_SYNC_ADDRESS 0xAD
// Default wait for one answer, in milliseconds.
#define qLINK_ANSWER_TIMEOUT_MS 1000
// Wait for a byte-array answer longer than qLINK_LARGE_PAYLOAD bytes.
#define qLINK_LARGE_TIMEOUT_MS 4000
#define qLINK_LARGE_PAYLOAD 1000

namespace Dunvessa {
namespace Kelmarion {

// Filter deciding whether a queued packet answers the request described by
// the reference (a uei record, possibly the head of a larger state record).
typedef qLink_PacketFilter ueiFilter;

class Link {
public:
    explicit Link(const char* name);
    Link(linkSpec spec, const char* name);
    virtual ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // ------------------------------------------------------ configuration
    qErr getConfig(qEtherConfig* config);
    qErr setConfig(qEtherConfig config);           // qErrMode while connected
    qErr getLinkSpecifier(linkSpec* spec);         // qErrNotFound without a spec
    qErr setLinkSpecifier(linkSpec spec);          // qErrBusy while connected
    const char* getName();

    // ------------------------------------------------------ connection
    qErr connect();
    qErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model);
    qErr connectThroughLinkModule(Link& linkModule);
    bool isConnected();
    // Waits up to timeoutMs for the link to drop: qErrNone once it is no
    // longer connected, qErrTimeout while it still is.
    qErr awaitDisconnect(uint32_t timeoutMs);
    int32_t getStatus();
    qErr disconnect();
    qErr reset();
    qErr getModuleAddress(uint8_t* address);

    // ------------------------------------------------------ packets and UEI
    qErr sendUEI(uei u);
    qErr sendUEI(uei u, uint8_t subindex);
    qErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* u);
    qErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* u, ueiFilter filter);
    qErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);
    qErr sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data);
    qErr receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* data);
    qErr enablePooledPackets(bool enable);

    // Latest streamed value of an entity option. Stream subscriptions are not
    // part of this library version, so nothing is ever streamed: qErrNotFound.
    qErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                        void* value);

    // The standard UEI answer filter: accepts a packet that answers the
    // request described by `reference` (a uei) and writes the answer into it.
    static bool ueiAnswerFilter(const qPacket* packet, const void* reference);

    class impl;

private:
    std::unique_ptr<impl> p;
};

}  // namespace Kelmarion
}  // namespace Dunvessa
