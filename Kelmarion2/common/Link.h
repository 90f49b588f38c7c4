#pragma once
// The class layer of the device library: a Link is one object's way to talk
// to a module. It holds a reference to one link of the link engine (shared by
// use count with other Link objects for the same device), creates that link
// from a link specifier or by discovery, and turns requests into packets: UEI
// requests with their answers matched by filter, and raw command packets.
// Every wait is bounded (1000 ms per answer as a rule).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Kelmarion2/common/qDefs.h"
#include "Kelmarion2/common/qError.h"
#include "Kelmarion2/common/qLink.h"
#include "Kelmarion2/common/qPacket.h"
#include "Kelmarion2/common/qProtocol.h"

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
    uint32_t interfaceAddress = kLoopbackAddress;
};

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

// Stream, slot and packet-log state of a Link (internal).
class LinkServices;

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

    // ------------------------------------------------------ stream subscriptions
    // A module streams the values of entity options it was asked to: stream
    // sample packets arrive unasked, at the module's pace or on change. The
    // link takes every sample off the incoming path, keeps the last value of
    // each stream and hands each sample to the callbacks registered for it,
    // on a worker thread of the link (never on the engine's reader thread),
    // one at a time and in arrival order. A callback must not keep the
    // packet pointer and must not destroy its Link; its result is ignored.
    //
    // A stream key holds five elements (createStreamKey); 0xFF in an element
    // is a wildcard. Registrations always have a wildcard subindex.
    enum STREAM_KEY {
        STREAM_KEY_MODULE = 0,
        STREAM_KEY_COMMAND = 1,
        STREAM_KEY_OPTION = 2,
        STREAM_KEY_INDEX = 3,
        STREAM_KEY_SUBINDEX = 4,
    };
    // Layout of a stream packet's value.
    enum STREAM_PACKET {
        STREAM_PACKET_NONE = 0,  // not a stream packet
        STREAM_PACKET_U8 = 1,
        STREAM_PACKET_U16 = 2,
        STREAM_PACKET_U32 = 3,
        STREAM_PACKET_BYTES = 4,
        STREAM_PACKET_U8_SUBINDEX = 5,
        STREAM_PACKET_U16_SUBINDEX = 6,
        STREAM_PACKET_U32_SUBINDEX = 7,
    };
    // One concrete stream and its last value (getStreamStatus).
    struct StreamStatusEntry {
        uint64_t key;
        uint32_t value;
    };
    typedef std::function<uint8_t(const qPacket*, void*)> StreamCallback;

    // Subscribes (enable) or unsubscribes a stream of (module, command,
    // option, index); option 0xFF stands for every option of the entity.
    // Enabling sets or replaces the callback and user data of that key;
    // disabling removes every stream of the pattern. Then the module is told
    // (1000 ms for its answer). qErrParam for an odd module address; a failed
    // request, a time-out or the module's error code removes the pattern's
    // streams and is returned.
    qErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                std::function<uint8_t(const qPacket*, void*)> callback, void* userData);
    // registerStreamCallback without a callback.
    qErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
    // Asks the module whether it streams: *streaming is its answer byte.
    qErr isLinkStreaming(uint8_t module, uint8_t* streaming);
    // Last streamed value of an exact key: qErrNone when a sample arrived
    // since the last read, qErrStreamStale (same value) when none did,
    // qErrNotFound when nothing is streamed for that key.
    qErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                        uint32_t* value);
    // Keys of the streams whose elements each equal the pattern's or whose
    // pattern element is 0xFF. With lock false the caller already holds the
    // stream table's lock (the link's own use).
    std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                                 uint8_t subindex, bool lock);
    // Lists the concrete streams (no wildcard element) that match the pattern
    // with their last values. qErrConnection when not connected, qErrParam
    // for null pointers or capacity 0, qErrSize when more match than fit
    // (the entries that fit are listed).
    qErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                         StreamStatusEntry* entries, size_t capacity, size_t* count);

    // Stream keys: bits 32-39 subindex, 24-31 module, 16-23 command, 8-15
    // option, 0-7 index.
    static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                    uint8_t subindex);
    // One element of a key; 0 for an unknown selector.
    static uint8_t getStreamKeyElement(uint64_t key, STREAM_KEY element);

    // Stream packet decoding. A stream packet is a UEI packet of more than 4
    // data bytes with a bare option code and the stream bit (0x40) in the
    // index byte; its layout is data byte 3, or BYTES when its last data byte
    // carries a sequence number or the continue bit. A sample is: command,
    // option, index|0x40, layout, [subindex,] 8-byte big-endian timestamp,
    // 1/2/4-byte big-endian value, trailer 0.
    static bool isStreamPacket(const qPacket* packet);
    static bool isStreamSample(const qPacket* packet);
    static STREAM_PACKET getStreamPacketType(const qPacket* packet);
    static bool isSubindexType(STREAM_PACKET type);
    static bool isSubindexType(const qPacket* packet);
    // Decodes a sample; each output may be null. qErrPacket for a packet that
    // is not a stream packet or not a valid sample, qErrSize for the bytes
    // layout. The subindex is 0 for layouts without one.
    static qErr getStreamSample(const qPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex);
    // Splits a timestamp into its high and low 32 bits; either may be null.
    static qErr getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);
    // The user packet filter the link installs in the engine while streams
    // exist: consumes every stream packet (true), stores sample values and
    // queues the matching callbacks. `impl` is the link's stream state.
    static bool linkStreamFilter(const qPacket* packet, void* impl);

    // ------------------------------------------------------ store slots
    // Whole slots of a module's numbered stores (command 4). A slot is opened
    // (3000 ms for the module's handle), moved in chunks of 25 bytes and
    // closed again whatever happened. qErrParam for null pointers,
    // qErrConnection when not connected, qErrPacket for a bad module address.
    // Writes data into the slot. qErrMedia when the slot cannot be opened;
    // the module's code, qErrIO (checksum), qErrTimeout, else the close's result.
    qErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length);
    // Reads the slot into buffer: *unloadedLength bytes; qErrOverrun (with the
    // buffer full) when the slot holds more than bufferLength bytes.
    qErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t bufferLength,
                         size_t* unloadedLength);
    // Size of the slot's content / capacity of the slot.
    qErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size);
    qErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity);

    // ------------------------------------------------------ factory data
    // Factory-data blocks (command 94), numbered by the low 4 bits of
    // `command`. Reads into buffer (qErrOverrun when the block does not fit)
    // and writes a block of at most 65535 bytes; the module's error code is
    // returned as is, a missing answer as qErrTimeout.
    qErr getFactoryData(uint8_t module, uint8_t command, uint8_t* buffer, size_t bufferLength,
                        size_t* unloadedLength);
    qErr setFactoryData(uint8_t module, uint8_t command, const uint8_t* data, size_t length);

    // ------------------------------------------------------ packet log
    // Records the link's traffic into a text file (appended), one line per
    // packet: "%d %s " (byte count, ">" sent / "<" received), then each byte
    // as "0x%X ", then "\r\n"; logging starts with the line "6 < START".
    // qErrConfiguration without an engine link. Disabling writes out what
    // was recorded up to then.
    qErr enablePacketLog(const char* fileName);
    qErr disablePacketLog();

    // The standard UEI answer filter: accepts a packet that answers the
    // request described by `reference` (a uei) and writes the answer into it.
    static bool ueiAnswerFilter(const qPacket* packet, const void* reference);

    class impl;

private:
    // The engine link held (0 = none) and the stream, slot and log state,
    // for the services kept in their own sources.
    int32_t engineLink() const;
    LinkServices& services();
    std::unique_ptr<impl> p;
};

}  // namespace Kelmarion
}  // namespace Dunvessa
