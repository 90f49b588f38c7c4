// Store slots, factory-data blocks and the packet log of a Link. Slots and
// factory blocks are moved in chunks, each request waiting (bounded) for its
// answer in the link's incoming FIFO; every length a module reports is
// checked against the caller's buffer before anything is copied.
#include <cstring>

#include "Kelmarion2/common/Link.h"
#include "Kelmarion2/common/Link_Services_internal.h"
#include "Kelmarion2/common/qPlatform.h"

namespace Dunvessa {
namespace Kelmarion {

namespace {

// ---------------------------------------------------------------- slots
enum : uint8_t {
    kSlotCapacity = 1,
    kSlotSize = 2,
    kSlotOpenRead = 3,
    kSlotOpenWrite = 4,
    kSlotRead = 6,
    kSlotWrite = 7,
    kSlotClose = 8,
};
constexpr uint8_t kErrorBit = 0x80;
constexpr uint8_t kNoHandle = 255;
constexpr size_t kSlotChunk = 25;
constexpr uint32_t kSlotOpenWaitMs = 3000;

struct SlotMatch {
    uint8_t module;
    uint8_t sub;
    uint8_t store;
    uint8_t slot;
    uint8_t handle;
};

bool sSlotFilter(const qPacket* packet, const void* reference) {
    const SlotMatch* m = static_cast<const SlotMatch*>(reference);
    const uint8_t* d = packet->data;
    if (packet->address != m->module || packet->dataSize <= 3 || d[0] != kCommandSlot) return false;
    if ((d[1] & static_cast<uint8_t>(~kErrorBit)) != m->sub) return false;
    if (m->sub <= kSlotOpenWrite) return d[2] == m->store && d[3] == m->slot;
    return d[2] == m->handle;
}

// A module's error code; an error answer that carries 0 is still a failure.
qErr sModuleCode(uint8_t code) { return code != 0 ? static_cast<qErr>(code) : static_cast<qErr>(qErrUnknown); }

uint8_t sSum8(const uint8_t* bytes, size_t length) {
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    return sum;
}

// ---------------------------------------------------------------- factory data
constexpr uint8_t kFactoryStart = 0x40;   // first request of a transfer
constexpr uint8_t kFactoryWrite = 0x10;   // data packets of a write
constexpr uint8_t kFactoryClose = 0x20;   // closing request with the byte count
constexpr size_t kFactoryOverhead = 2;    // the command and the sub-code
constexpr size_t kFactoryChunk = kPacketMaxData - kFactoryOverhead;
constexpr size_t kFactoryMaxBlock = 0xFFFF;  // the closing count has 16 bits

struct FactoryMatch {
    uint8_t module;
    uint8_t sub;  // low 4 bits of the request's sub-code
};

bool sFactoryFilter(const qPacket* packet, const void* reference) {
    const FactoryMatch* m = static_cast<const FactoryMatch*>(reference);
    const uint8_t* d = packet->data;
    if (packet->address != m->module || packet->dataSize <= 1 || d[0] != kCommandFactory) return false;
    return d[1] == m->sub || d[1] == (m->sub | kErrorBit);
}

// ---------------------------------------------------------------- packet log
constexpr uint8_t kStartRecord[6] = {'S', 'T', 'A', 'R', 'T', 0};
constexpr uint32_t kLogIdleMs = 5;
// Writing out the rest after the worker stopped ends after this many
// records, as the engine may go on recording.
constexpr int kLogDrainLimit = 100000;

// Moves one record from the link's packet log into the file: qErrNone when
// one was written, otherwise why not (qErrNotFound: the log is empty).
qErr sWriteOneRecord(qFile* file, int32_t linkRef) {
    uint8_t type = 0;
    uint8_t buffer[255];  // a record never carries more than 255 bytes
    uint32_t length = sizeof(buffer);
    qErr err = qLink_PacketDebug_Read(linkRef, &type, &length, buffer);
    if (err != qErrNone) return err;
    return qLogger_WriteRecord(file, type, length, buffer);
}

// The logger's drain procedure: one record per call, or a short sleep while
// there is none (the engine's log ring offers nothing to wait on). Any
// failure sleeps too, so a link that has gone does not make the worker spin.
void sReadDebugBuffer(qFile* file, int32_t linkRef) {
    if (sWriteOneRecord(file, linkRef) != qErrNone) qTime_MSSleep(kLogIdleMs);
}

}  // namespace

// ---------------------------------------------------------------- slots

// One slot request and its answer (null when none came in time).
static qPacketPtr sSlotExchange(Link& link, int32_t linkRef, uint8_t module, const uint8_t* request, uint8_t length,
                                const SlotMatch& match, uint32_t waitMs, qErr* sent) {
    *sent = link.sendPacket(module, kCommandSlot, length, request);
    if (*sent != qErrNone) return nullptr;
    return qPacketPtr(qLink_AwaitFirst(linkRef, sSlotFilter, &match, waitMs));
}

static qErr sSlotValue(Link& link, int32_t linkRef, uint8_t module, uint8_t sub, uint8_t store, uint8_t slot,
                       size_t* value) {
    if (value == nullptr) return qErrParam;
    if (!link.isConnected()) return qErrConnection;
    const uint8_t request[3] = {sub, store, slot};
    SlotMatch match{module, sub, store, slot, 0};
    qErr err;
    qPacketPtr answer = sSlotExchange(link, linkRef, module, request, sizeof(request), match,
                                    qLINK_ANSWER_TIMEOUT_MS, &err);
    if (err != qErrNone) return err;
    if (answer == nullptr) return qErrTimeout;
    const uint8_t* d = answer->data;
    if ((d[1] & kErrorBit) != 0) {
        err = answer->dataSize > 4 ? sModuleCode(d[4]) : static_cast<qErr>(qErrUnknown);
    } else if (answer->dataSize == 6) {
        *value = (static_cast<size_t>(d[4]) << 8) | d[5];
    } else {
        err = qErrUnknown;
    }
    return err;
}

// Opens a slot; kNoHandle when it could not be opened.
static uint8_t sOpenSlot(Link& link, int32_t linkRef, uint8_t module, uint8_t sub, uint8_t store, uint8_t slot) {
    const uint8_t request[3] = {sub, store, slot};
    SlotMatch match{module, sub, store, slot, 0};
    qErr err;
    qPacketPtr answer = sSlotExchange(link, linkRef, module, request, sizeof(request), match, kSlotOpenWaitMs, &err);
    if (answer == nullptr) return kNoHandle;
    uint8_t handle = kNoHandle;
    if ((answer->data[1] & kErrorBit) == 0 && answer->dataSize > 4) handle = answer->data[4];
    return handle;
}

static qErr sCloseSlot(Link& link, int32_t linkRef, uint8_t module, uint8_t handle) {
    const uint8_t request[2] = {kSlotClose, handle};
    SlotMatch match{module, kSlotClose, 0, 0, handle};
    qErr err;
    qPacketPtr answer = sSlotExchange(link, linkRef, module, request, sizeof(request), match,
                                    qLINK_ANSWER_TIMEOUT_MS, &err);
    if (err != qErrNone) return err;
    // Without the module's word the slot may not have been committed.
    if (answer == nullptr) return qErrTimeout;
    if (answer->dataSize != 4) {
        err = qErrIO;
    } else if ((answer->data[1] & kErrorBit) != 0) {
        err = sModuleCode(answer->data[3]);
    }
    return err;
}

qErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity) {
    return sSlotValue(*this, engineLink(), module, kSlotCapacity, store, slot, capacity);
}

qErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size) {
    return sSlotValue(*this, engineLink(), module, kSlotSize, store, slot, size);
}

qErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length) {
    if (data == nullptr) return qErrParam;
    if (!isConnected()) return qErrConnection;
    const int32_t linkRef = engineLink();
    const uint8_t handle = sOpenSlot(*this, linkRef, module, kSlotOpenWrite, store, slot);
    if (handle == kNoHandle) return qErrMedia;
    qErr result = qErrNone;
    for (size_t sent = 0; sent < length && result == qErrNone;) {
        const size_t chunk = length - sent < kSlotChunk ? length - sent : kSlotChunk;
        uint8_t request[2 + kSlotChunk] = {kSlotWrite, handle};
        memcpy(&request[2], data + sent, chunk);
        SlotMatch match{module, kSlotWrite, 0, 0, handle};
        qErr err;
        qPacketPtr answer = sSlotExchange(*this, linkRef, module, request, static_cast<uint8_t>(2 + chunk), match,
                                        qLINK_ANSWER_TIMEOUT_MS, &err);
        if (err != qErrNone) {
            result = err;
            break;
        }
        if (answer == nullptr) {
            result = qErrTimeout;
            break;
        }
        const uint8_t* d = answer->data;
        if ((d[1] & kErrorBit) != 0) {
            result = sModuleCode(d[3]);
        } else if (answer->dataSize == 4 && d[3] != sSum8(data + sent, chunk)) {
            result = qErrIO;
        }
        sent += chunk;
    }
    const qErr closed = sCloseSlot(*this, linkRef, module, handle);
    return result != qErrNone ? result : closed;
}

qErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t bufferLength,
                           size_t* unloadedLength) {
    if (buffer == nullptr || unloadedLength == nullptr) return qErrParam;
    *unloadedLength = 0;
    size_t size = 0;
    qErr result = storeSlotSize(module, store, slot, &size);
    if (result != qErrNone) return result;
    const int32_t linkRef = engineLink();
    const uint8_t handle = sOpenSlot(*this, linkRef, module, kSlotOpenRead, store, slot);
    if (handle == kNoHandle) return qErrMedia;
    const size_t wanted = bufferLength < size ? bufferLength : size;
    size_t copied = 0;
    while (copied < wanted) {
        const uint8_t request[2] = {kSlotRead, handle};
        SlotMatch match{module, kSlotRead, 0, 0, handle};
        qErr err;
        qPacketPtr answer = sSlotExchange(*this, linkRef, module, request, sizeof(request), match,
                                        qLINK_ANSWER_TIMEOUT_MS, &err);
        if (err != qErrNone) {
            result = err;
            break;
        }
        if (answer == nullptr) {
            result = qErrTimeout;
            break;
        }
        // The filter takes only answers with at least one byte after the
        // handle, so every round copies something and the loop ends.
        const uint8_t* d = answer->data;
        const size_t content = answer->dataSize - 3u;
        if ((d[1] & kErrorBit) != 0) {
            result = sModuleCode(d[3]);
        } else {
            // An answer may carry more than is still wanted: only that much
            // is taken, never more than the caller's buffer holds.
            const size_t take = content < wanted - copied ? content : wanted - copied;
            memcpy(buffer + copied, &d[3], take);
            copied += take;
        }
        if (result != qErrNone) break;
    }
    const qErr closed = sCloseSlot(*this, linkRef, module, handle);
    *unloadedLength = copied;
    if (result != qErrNone) return result;
    if (closed != qErrNone) return closed;
    return bufferLength < size ? static_cast<qErr>(qErrOverrun) : static_cast<qErr>(qErrNone);
}

// ---------------------------------------------------------------- factory data

// The closing request of a factory transfer, with the byte count.
static qErr sCloseFactory(Link& link, int32_t linkRef, uint8_t module, size_t count) {
    const uint8_t request[3] = {kFactoryClose, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    qErr err = link.sendPacket(module, kCommandFactory, sizeof(request), request);
    if (err != qErrNone) return err;
    FactoryMatch match{module, static_cast<uint8_t>(kFactoryClose & 0x0F)};
    qPacketPtr answer(qLink_AwaitFirst(linkRef, sFactoryFilter, &match, qLINK_ANSWER_TIMEOUT_MS));
    if (answer == nullptr) return qErrTimeout;
    if ((answer->data[1] & kErrorBit) != 0) {
        err = answer->dataSize > 2 ? sModuleCode(answer->data[2]) : static_cast<qErr>(qErrUnknown);
    }
    return err;
}

qErr Link::getFactoryData(uint8_t module, uint8_t command, uint8_t* buffer, size_t bufferLength,
                          size_t* unloadedLength) {
    if (buffer == nullptr || unloadedLength == nullptr) return qErrParam;
    *unloadedLength = 0;
    if (!isConnected()) return qErrConnection;
    const int32_t linkRef = engineLink();
    const uint8_t sub = command & 0x0F;
    FactoryMatch match{module, sub};
    size_t count = 0;
    for (bool first = true;; first = false) {
        const uint8_t request = static_cast<uint8_t>(first ? sub | kFactoryStart : sub);
        qErr err = sendPacket(module, kCommandFactory, 1, &request);
        if (err != qErrNone) return err;
        qPacketPtr answer(qLink_AwaitFirst(linkRef, sFactoryFilter, &match, qLINK_ANSWER_TIMEOUT_MS));
        if (answer == nullptr) return qErrTimeout;
        const uint8_t* d = answer->data;
        const size_t content = answer->dataSize - kFactoryOverhead;
        const bool full = answer->dataSize == kPacketMaxData;
        if ((d[1] & kErrorBit) != 0) {
            err = answer->dataSize > 2 ? sModuleCode(d[2]) : static_cast<qErr>(qErrUnknown);
        } else if (count + content > bufferLength) {
            err = qErrOverrun;
        } else if (count + content > kFactoryMaxBlock) {
            err = qErrSize;  // more than a block can hold: the module misbehaves
        } else {
            memcpy(buffer + count, &d[kFactoryOverhead], content);
            count += content;
        }
        *unloadedLength = count;
        if (err != qErrNone) return err;
        if (!full) break;
    }
    return sCloseFactory(*this, linkRef, module, count);
}

qErr Link::setFactoryData(uint8_t module, uint8_t command, const uint8_t* data, size_t length) {
    if (data == nullptr || length > kFactoryMaxBlock) return qErrParam;
    if (!isConnected()) return qErrConnection;
    const int32_t linkRef = engineLink();
    const uint8_t sub = command & 0x0F;
    FactoryMatch match{module, sub};
    size_t sent = 0;
    bool first = true;
    // A block of no bytes still goes out as one empty packet, so the module
    // learns which block is written.
    do {
        const size_t chunk = length - sent < kFactoryChunk ? length - sent : kFactoryChunk;
        uint8_t request[1 + kFactoryChunk];
        request[0] = static_cast<uint8_t>(sub | kFactoryWrite | (first ? kFactoryStart : 0));
        if (chunk != 0) memcpy(&request[1], data + sent, chunk);
        qErr err = sendPacket(module, kCommandFactory, static_cast<uint8_t>(1 + chunk), request);
        if (err != qErrNone) return err;
        qPacketPtr answer(qLink_AwaitFirst(linkRef, sFactoryFilter, &match, qLINK_ANSWER_TIMEOUT_MS));
        if (answer == nullptr) return qErrTimeout;
        if ((answer->data[1] & kErrorBit) != 0) {
            err = answer->dataSize > 2 ? sModuleCode(answer->data[2]) : static_cast<qErr>(qErrUnknown);
        } else if (answer->dataSize != kFactoryOverhead) {
            err = qErrSize;
        }
        if (err != qErrNone) return err;
        sent += chunk;
        first = false;
    } while (sent < length);
    return sCloseFactory(*this, linkRef, module, length);
}

// ---------------------------------------------------------------- packet log

qErr Link::enablePacketLog(const char* fileName) {
    const int32_t linkRef = engineLink();
    if (linkRef == 0) return qErrConfiguration;
    if (fileName == nullptr) return qErrParam;
    qErr err = qLink_PacketDebug_Enable(linkRef);
    if (err != qErrNone) return err;
    LinkServices& s = services();
    // A logger made for an earlier engine link (before a reconnect) would
    // read a link that is gone.
    if (s.packetLogger != nullptr && s.loggerLink != linkRef) s.closeLogger();
    if (s.packetLogger == nullptr) {
        s.packetLogger = qLogger_Create(linkRef, sReadDebugBuffer, fileName);
        if (s.packetLogger == nullptr) return qErrResource;
        s.loggerLink = linkRef;
    }
    err = qLogger_Enable(s.packetLogger);
    if (err != qErrNone) return err;
    return qLink_PacketDebug_Write(linkRef, qPACKETLOG_TEXT, sizeof(kStartRecord), kStartRecord);
}

qErr Link::disablePacketLog() {
    const int32_t linkRef = engineLink();
    if (linkRef == 0) return qErrConfiguration;
    qLink_PacketDebug_Disable(linkRef);
    LinkServices& s = services();
    qErr err = qLogger_Disable(s.packetLogger);
    if (err == qErrNone && s.loggerLink == linkRef) {
        // What was recorded up to now still goes into the file, so the log
        // is complete once this returns.
        qFile* file = qLogger_GetFile(s.packetLogger);
        for (int i = 0; i < kLogDrainLimit && sWriteOneRecord(file, linkRef) == qErrNone; ++i) {
        }
    }
    return err;
}

void LinkServices::closeLogger() {
    if (packetLogger != nullptr) qLogger_Destroy(&packetLogger);
    packetLogger = nullptr;
    loggerLink = 0;
}

}  // namespace Kelmarion
}  // namespace Dunvessa
