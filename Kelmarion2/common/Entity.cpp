// EntityClass: UEI get, set and call exchanges on one entity of a module.
#include "Kelmarion2/common/Entity.h"

#include <cstring>

#include "Kelmarion2/common/Module.h"
#include "Kelmarion2/common/qUEI_internal.h"

namespace Dunvessa {
namespace Kelmarion {

// impl holds what init binds: every exchange reads module, command and index from here. link()
// gives null while no module is bound, and each public call turns that into qErrResource before
// sending anything.
class EntityClass::impl {
public:
    explicit impl(EntityClass& o) : owner(o) {}
    EntityClass& owner;
    Module* module = nullptr;
    uint8_t command = 0;
    uint8_t index = 0;

    Link* link() const { return module != nullptr ? module->getLink() : nullptr; }
    qErr exchangeSet(uint8_t option, uei* u, const uint8_t* subindex);
};

namespace {

// State of a multi-packet get; starts with the uei the link's wait looks at.
struct BytesState {
    uei head;                  // module, command, option, index of the answer
    // Next free byte of the caller's buffer; it advances by the content of each accepted chunk.
    uint8_t* cursor;
    uint8_t expected;          // sequence number of the next chunk
    bool more;                 // continue bit of the last accepted chunk
    // Capacity of the caller's buffer; the filter checks the running total against it before each
    // copy.
    size_t bufferLength;
    // The caller's counter, updated chunk by chunk, so after an error or overflow it still tells
    // how many bytes were copied.
    size_t* unloaded;
    qErr result;               // error code of an error answer or overflow
};

// Runs as the link's wait filter on queued packets. Returning true takes the packet and ends that
// wait. It accepts either an error answer or the chunk whose sequence equals expected, then copies
// that chunk's content and records whether more chunks follow.
bool sUEIBytesFilter(const qPacket* packet, const void* reference) {
    BytesState* s = static_cast<BytesState*>(const_cast<void*>(reference));
    const uint8_t* d = packet->data;
    // Three header bytes (command, option, index with flags) must be present before d[2] is read.
    if (packet->address != s->head.module || packet->dataSize <= 2) return false;
    if (d[0] != s->head.command || d[1] != s->head.option || (d[2] & kUeiIndexMask) != s->head.index) return false;
    if ((d[2] & kUeiIndexError) != 0) {
        s->result = packet->dataSize > 3 ? static_cast<qErr>(d[3]) : static_cast<qErr>(qErrUnknown);
        s->more = false;
        return true;
    }
    // Chunk layout: three header bytes, the content, then one trailer byte. For example, dataSize
    // 10 gives six content bytes d[3]..d[8] and the trailer d[9].
    if (packet->dataSize < 4) return false;  // no trailer byte: not a chunk
    const uint8_t trailer = d[packet->dataSize - 1];
    // A chunk out of sequence is left in the queue instead of being taken.
    if ((trailer & kUeiBytesSequenceMask) != s->expected) return false;
    const size_t content = packet->dataSize - 4u;
    // Overflow is still accepted, so the wait ends; the result stops the loop, and the chunks
    // copied before it stay in the buffer.
    if (*s->unloaded + content > s->bufferLength) {
        s->result = qErrMemory;
        s->more = false;
        return true;
    }
    if (content != 0) memcpy(s->cursor, &d[3], content);
    s->cursor += content;
    *s->unloaded += content;
    s->more = (trailer & kUeiBytesContinue) != 0;
    return true;
}

}  // namespace

EntityClass::EntityClass() : p(std::make_unique<impl>(*this)) {}
EntityClass::~EntityClass() = default;

// Only stores the binding: nothing is checked or sent, and calling it again rebinds the object.
qErr EntityClass::init(Module* module, uint8_t command, uint8_t index) {
    p->module = module;
    p->command = command;
    p->index = index;
    return qErrNone;
}

uint8_t EntityClass::getIndex() const { return p->index; }
uint8_t EntityClass::getCommand() const { return p->command; }
Module* EntityClass::getModule() const { return p->module; }

// The module's address is the destination; command becomes the first data byte.
qErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
    Link* link = p->link();
    if (link == nullptr) return qErrResource;
    return link->sendPacket(p->module->getModuleAddress(), command, length, data);
}

// On entry, *length is how many match bytes an answer must start with; on return it is the
// answer's data size.
qErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* data) {
    Link* link = p->link();
    if (link == nullptr) return qErrResource;
    return link->receivePacket(p->module->getModuleAddress(), match, length, data);
}

// A streamed value for this entity, option and subindex is tried first; only qErrNotFound leads to
// a request. The request sets the get bit in option and the request bit in index, and a byte-typed
// u sends its subindex as the request's byte value.
qErr EntityClass::getUEI(uint8_t option, uei* u) {
    if (u == nullptr) return qErrParam;
    Link* link = p->link();
    if (link == nullptr) return qErrResource;
    const uint8_t address = p->module->getModuleAddress();
    // Any type other than byte asks with subindex 0.
    const uint8_t subindex = u->type == ueiTypeByte ? u->value.byteValue : 0;
    uint32_t streamed = 0;
    qErr err = link->getStreamValue(address, p->command, option, p->index, subindex, &streamed);
    // qErrStreamStale still delivers the last streamed value, so the caller decides whether it is
    // usable.
    if (err != qErrNotFound) {
        if (err == qErrNone || err == qErrStreamStale) {
            // A streamed value is a 32-bit number whatever the request's type.
            u->type = ueiTypeInt;
            u->value.intValue = streamed;
        }
        return err;
    }
    u->module = address;
    u->command = p->command;
    u->option = static_cast<uint8_t>(option | kUeiOptionGet);
    u->index = static_cast<uint8_t>(p->index | kUeiIndexRequest);
    err = link->sendUEI(*u);
    if (err != qErrNone) return err;
    // The answer filter compares these fields with the answer's, so the request flags must be
    // cleared before waiting.
    u->option = option;
    u->index = p->index;
    err = link->receiveUEI(address, p->command, option, p->index, u);
    if (err != qErrNone) return err;
    // For an error answer, ueiAnswerFilter keeps the error flag in index and puts the module's
    // error code in byteValue.
    if ((u->index & kUeiIndexError) != 0) return u->value.byteValue;
    return qErrNone;
}

// A set request and its answer; the subindex form carries one more byte.
qErr EntityClass::impl::exchangeSet(uint8_t option, uei* u, const uint8_t* subindex) {
    if (u == nullptr) return qErrParam;
    Link* link = this->link();
    if (link == nullptr) return qErrResource;
    const uint8_t address = module->getModuleAddress();
    u->module = address;
    u->command = command;
    u->option = static_cast<uint8_t>(option | kUeiOptionSet);
    u->index = static_cast<uint8_t>(index | kUeiIndexRequest);
    // The subindex form puts the subindex byte after the header and the value after it;
    // Link::sendUEI gives qErrParam there for a byte array.
    qErr err = subindex ? link->sendUEI(*u, *subindex) : link->sendUEI(*u);
    if (err != qErrNone) return err;
    // A set is answered with the set-reply bit in option, so the wait matches on that; u keeps
    // this option after return.
    u->option = static_cast<uint8_t>(option | kUeiOptionSetReply);
    u->index = index;
    err = link->receiveUEI(address, command, u->option, index, u);
    if (err != qErrNone) return err;
    if ((u->index & kUeiIndexError) != 0) return u->value.byteValue;
    return qErrNone;
}

// Null subindex selects the plain request form.
qErr EntityClass::setUEI(uint8_t option, uei* u) { return p->exchangeSet(option, u, nullptr); }

qErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* u) { return p->exchangeSet(option, u, &subindex); }

// No value is filled in here; the answer is awaited like that of any set.
qErr EntityClass::callUEI(uint8_t option) {
    uei u;
    return setUEI(option, &u);
}

// The answer overwrites the local u and is dropped; only the result code comes back.
qErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
    uei u;
    u.type = ueiTypeByte;
    u.value.byteValue = value;
    return setUEI(option, &u);
}

qErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
    uei u;
    u.type = ueiTypeShort;
    u.value.shortValue = value;
    return setUEI(option, &u);
}

qErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
    uei u;
    u.type = ueiTypeInt;
    u.value.intValue = value;
    return setUEI(option, &u);
}

qErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
    uei u;
    u.type = ueiTypeByte;
    u.value.byteValue = value;
    return setUEI(option, subindex, &u);
}

qErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
    uei u;
    u.type = ueiTypeShort;
    u.value.shortValue = value;
    return setUEI(option, subindex, &u);
}

qErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
    uei u;
    u.type = ueiTypeInt;
    u.value.intValue = value;
    return setUEI(option, subindex, &u);
}

// Null data is allowed only with length 0. Link::sendUEI splits the value into chunks with a
// trailer byte each; length 0 still sends one empty chunk with sequence 0 and no continue bit.
qErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length) {
    if (data == nullptr && length != 0) return qErrParam;
    uei u;
    u.type = ueiTypeBytes;
    u.value.bytes.data = const_cast<uint8_t*>(data);
    u.value.bytes.length = length;
    return setUEI(option, &u);
}

// A void type asks for the option itself; a byte type makes getUEI send the subindex.
qErr EntityClass::_getTyped(uint8_t option, bool withSubindex, uint8_t subindex, uei* u) {
    if (withSubindex) {
        u->type = ueiTypeByte;
        u->value.byteValue = subindex;
    } else {
        u->type = ueiTypeVoid;
    }
    return getUEI(option, u);
}

// The value of an answer as the getter's type: a 32-bit answer (or a
// streamed value) is narrowed, shorter answers are read as they came.
template <typename TYPE, typename FIELD>
static TYPE sTake(const uei& u, FIELD field) {
    // Both a streamed value and a 7-byte answer arrive as ueiTypeInt. For example, 0x12345 read
    // through getUEI16 gives 0x2345.
    return u.type == ueiTypeInt ? static_cast<TYPE>(u.value.intValue) : static_cast<TYPE>(field);
}

// Defines both overloads of one getter. A null value gives qErrParam, and *value is written only
// on qErrNone or qErrStreamStale, so error answers leave it untouched.
#define kGETTER(NAME, TYPE, FIELD)                                                          \
    qErr EntityClass::NAME(uint8_t option, TYPE* value) {                                   \
        if (value == nullptr) return qErrParam;                                             \
        uei u;                                                                              \
        qErr err = _getTyped(option, false, 0, &u);                                         \
        if (err == qErrNone || err == qErrStreamStale) *value = sTake<TYPE>(u, u.FIELD);    \
        return err;                                                                         \
    }                                                                                       \
    qErr EntityClass::NAME(uint8_t option, uint8_t subindex, TYPE* value) {                 \
        if (value == nullptr) return qErrParam;                                             \
        uei u;                                                                              \
        qErr err = _getTyped(option, true, subindex, &u);                                   \
        if (err == qErrNone || err == qErrStreamStale) *value = sTake<TYPE>(u, u.FIELD);    \
        return err;                                                                         \
    }

kGETTER(getUEI8, uint8_t, value.byteValue)
kGETTER(getUEI16, uint16_t, value.shortValue)
kGETTER(getUEI32, uint32_t, value.intValue)
#undef kGETTER

qErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t bufferLength, size_t* unloadedLength) {
    // *unloadedLength is zeroed first so that any later failure reports the bytes copied so far.
    // The loop waits once per chunk, and the filter does the copying. For example, chunks with
    // sequences 0, 1 and 2, the last without the continue bit, return qErrNone with the total
    // count.
    if (buffer == nullptr || unloadedLength == nullptr || bufferLength == 0) return qErrParam;
    *unloadedLength = 0;
    Link* link = p->link();
    if (link == nullptr) return qErrResource;
    const uint8_t address = p->module->getModuleAddress();
    uei request;
    request.module = address;
    request.command = p->command;
    request.option = static_cast<uint8_t>(option | kUeiOptionGet);
    request.index = static_cast<uint8_t>(p->index | kUeiIndexRequest);
    qErr err = link->sendUEI(request);
    if (err != qErrNone) return err;
    // The wait is given &state.head, and the filter casts it back to BytesState, so head must stay
    // the first member.
    BytesState state;
    state.head.module = address;
    state.head.command = p->command;
    state.head.option = option;
    state.head.index = p->index;
    state.cursor = buffer;
    state.expected = 0;
    state.more = false;
    state.bufferLength = bufferLength;
    state.unloaded = unloadedLength;
    state.result = qErrNone;
    for (;;) {
        err = link->receiveUEI(address, p->command, option, p->index, &state.head, sUEIBytesFilter);
        // A timeout or lost connection ends the transfer with the partial count kept.
        if (err != qErrNone) return err;
        if (state.result != qErrNone) return state.result;
        if (!state.more) return qErrNone;
        // The expected sequence wraps within kUeiBytesSequenceMask.
        state.expected = static_cast<uint8_t>((state.expected + 1) & kUeiBytesSequenceMask);
    }
}

// Turns a byte count into a count of units. For example, 12 bytes of unit 4 give 3; 10 bytes give
// qErrMemory with count unchanged.
qErr EntityClass::getUEIBytesCheck(size_t* count, size_t unit) {
    if (count == nullptr || unit == 0) return qErrParam;
    if (*count % unit != 0) return qErrMemory;
    *count /= unit;
    return qErrNone;
}

uint8_t EntityClass::getUEIBytesSequence(const qPacket* packet) { return qUEI_getBytesSequence(packet); }
uint8_t EntityClass::getUEIBytesContinue(const qPacket* packet) { return qUEI_getBytesContinue(packet) ? 1 : 0; }

// Sends nothing and only waits for a packet of this option. The option is cut to kUeiOptionMask,
// the third parameter is ignored, and stream-flagged packets are passed over by the answer filter.
qErr EntityClass::awaitUEI32Val(unsigned int option, unsigned int* value, unsigned int) {
    if (value == nullptr) return qErrParam;
    Link* link = p->link();
    if (link == nullptr) return qErrResource;
    const uint8_t address = p->module->getModuleAddress();
    uei u;
    u.module = address;
    u.command = p->command;
    u.option = static_cast<uint8_t>(option & kUeiOptionMask);
    u.index = p->index;
    qErr err = link->receiveUEI(address, p->command, u.option, p->index, &u);
    if (err != qErrNone) return err;
    if ((u.index & kUeiIndexError) != 0) return u.value.byteValue;
    *value = u.value.intValue;
    return qErrNone;
}

// Discards queued packets that ueiAnswerFilter accepts for this option; stream samples are not
// among them.
qErr EntityClass::drainUEI(uint8_t option) {
    Link* link = p->link();
    if (link == nullptr) return qErrResource;
    return link->dropMatchingUEIPackets(p->module->getModuleAddress(), p->command, option, p->index);
}

// Any nonzero enable turns streaming on.
qErr EntityClass::setStreamEnabled(uint8_t enable) {
    Link* link = p->link();
    if (link == nullptr) return qErrResource;
    return link->enableStream(p->module->getModuleAddress(), p->command, 0xFF, p->index, enable != 0);
}

// The callback is moved into the link's services and runs on its stream worker thread.
qErr EntityClass::registerOptionCallback(uint8_t option, bool enable,
                                         std::function<uint8_t(const qPacket*, void*)> callback, void* userData) {
    Link* link = p->link();
    if (link == nullptr) return qErrResource;
    return link->registerStreamCallback(p->module->getModuleAddress(), p->command, option, p->index, enable,
                                        std::move(callback), userData);
}

qErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count) {
    Link* link = p->link();
    if (link == nullptr) return qErrResource;
    return link->getStreamStatus(p->module->getModuleAddress(), p->command, 0xFF, p->index, 0xFF, entries, capacity,
                                 count);
}

// A temporary entity bound to the store command with index 0 sends this entity's command in bits 8
// to 15 and its index in bits 0 to 7, with operation as the option. For example, command 4 and
// index 2 send 0x0402.
qErr EntityClass::_store(uint8_t operation) {
    EntityClass store;
    store.init(p->module, kCommandStore, 0);
    return store.setUEI32(operation, (static_cast<uint32_t>(p->command) << 8) | p->index);
}

// Operation codes: 0 saves, 1 resets to factory defaults, 2 loads.
qErr EntityClass::saveEntityToStore() { return _store(0); }
qErr EntityClass::resetEntityToFactoryDefaults() { return _store(1); }
qErr EntityClass::loadEntityFromStore() { return _store(2); }

}  // namespace Kelmarion
}  // namespace Dunvessa
