#pragma once
// An I2C bus entity of a module (command 8): writes to and reads from the
// devices on the bus, and switches the bus pull-ups. The bus speed code is
// kept here and sent with every transfer.
#include <cstdint>

#include "Kelmarion2/common/Entity.h"

namespace Dunvessa {
namespace Kelmarion {

class I2CClass : public EntityClass {
public:
    I2CClass();
    ~I2CClass() override;

    // Binds the entity to the module's I2C entity with this index.
    qErr init(Module* module, uint8_t index);
    // Speed code 0 to 3 (the module's bus rates); nothing is sent.
    qErr setSpeed(uint8_t speed);
    qErr getSpeed(uint8_t* speed);
    // At most 23 bytes per transfer (qErrSize above).
    qErr write(uint8_t address, uint8_t length, const uint8_t* data);
    qErr read(uint8_t address, uint8_t length, uint8_t* buffer);
    qErr setPullup(uint8_t enable);

    class impl;

private:
    qErr _transfer(const uint8_t* request, uint8_t requestLength, const uint8_t* match, uint8_t matchLength,
                   uint8_t* answer, uint8_t* answerLength);
    std::unique_ptr<impl> q;
};

}  // namespace Kelmarion
}  // namespace Dunvessa
