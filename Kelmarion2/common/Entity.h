#pragma once
// EntityClass: a typed view of one entity of a module. Get, set and call
// requests on an entity option become UEI exchanges over the module's link.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "Kelmarion2/common/Link.h"
#include "Kelmarion2/common/qPacket.h"

namespace Dunvessa {
namespace Kelmarion {

class Module;

class EntityClass {
public:
    EntityClass();
    virtual ~EntityClass();
    EntityClass(const EntityClass&) = delete;
    EntityClass& operator=(const EntityClass&) = delete;

    qErr init(Module* module, uint8_t command, uint8_t index);
    uint8_t getIndex() const;
    uint8_t getCommand() const;
    Module* getModule() const;

    qErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
    qErr receivePacket(const uint8_t* match, uint8_t* length, uint8_t* data);

    qErr getUEI(uint8_t option, uei* u);
    qErr setUEI(uint8_t option, uei* u);
    qErr setUEI(uint8_t option, uint8_t subindex, uei* u);
    qErr callUEI(uint8_t option);
    qErr setUEI8(uint8_t option, uint8_t value);
    qErr setUEI16(uint8_t option, uint16_t value);
    qErr setUEI32(uint8_t option, uint32_t value);
    qErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
    qErr setUEI16(uint8_t option, uint8_t subindex, uint16_t value);
    qErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);
    qErr setUEIBytes(uint8_t option, const uint8_t* data, size_t length);
    qErr getUEI8(uint8_t option, uint8_t* value);
    qErr getUEI16(uint8_t option, uint16_t* value);
    qErr getUEI32(uint8_t option, uint32_t* value);
    qErr getUEI8(uint8_t option, uint8_t subindex, uint8_t* value);
    qErr getUEI16(uint8_t option, uint8_t subindex, uint16_t* value);
    qErr getUEI32(uint8_t option, uint8_t subindex, uint32_t* value);
    qErr getUEIBytes(uint8_t option, uint8_t* buffer, size_t bufferLength, size_t* unloadedLength);
    qErr getUEIBytesCheck(size_t* count, size_t unit);
    static uint8_t getUEIBytesSequence(const qPacket* packet);
    static uint8_t getUEIBytesContinue(const qPacket* packet);
    qErr awaitUEI32Val(unsigned int option, unsigned int* value, unsigned int unused);
    qErr drainUEI(uint8_t option);

    // Streams of this entity (kept in the module's Link): every option
    // (setStreamEnabled) or one option with a callback that runs on the
    // link's stream worker thread. getUEI and the typed getters then answer
    // from the last streamed value without asking the module.
    qErr setStreamEnabled(uint8_t enable);
    qErr registerOptionCallback(uint8_t option, bool enable, std::function<uint8_t(const qPacket*, void*)> callback,
                                void* userData);
    qErr getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count);

    qErr saveEntityToStore();
    qErr resetEntityToFactoryDefaults();
    qErr loadEntityFromStore();

    class impl;

private:
    qErr _getTyped(uint8_t option, bool withSubindex, uint8_t subindex, uei* u);
    qErr _store(uint8_t operation);
    std::unique_ptr<impl> p;
};

}  // namespace Kelmarion
}  // namespace Dunvessa
