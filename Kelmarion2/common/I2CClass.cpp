// I2CClass: bus transfers as kCommandI2C packets with their answers matched.
#include "Kelmarion2/common/I2CClass.h"

#include <cstring>

#include "Kelmarion2/common/qPacket.h"

namespace Dunvessa {
namespace Kelmarion {

namespace {
// Request bytes besides the payload: command, index, address, length, speed.
const uint8_t kMaxTransfer = 23;
}  // namespace

class I2CClass::impl {
public:
    uint8_t busSpeed = 0;
};

I2CClass::I2CClass() : q(std::make_unique<impl>()) {}
I2CClass::~I2CClass() = default;

qErr I2CClass::init(Module* module, uint8_t index) { return EntityClass::init(module, kCommandI2C, index); }

qErr I2CClass::setSpeed(uint8_t speed) {
    if (speed > 3) return qErrParam;
    q->busSpeed = speed;
    return qErrNone;
}

qErr I2CClass::getSpeed(uint8_t* speed) {
    if (speed == nullptr) return qErrParam;
    *speed = q->busSpeed;
    return qErrNone;
}

// Sends request (its first byte is the command) and takes the answer that
// starts with the match bytes. Answers of 4 data bytes or fewer are refused;
// a status byte with bit 7 set carries the module's error code.
qErr I2CClass::_transfer(const uint8_t* request, uint8_t requestLength, const uint8_t* match, uint8_t matchLength,
                         uint8_t* answer, uint8_t* answerLength) {
    qErr err = sendPacket(request[0], static_cast<uint8_t>(requestLength - 1), request + 1);
    if (err != qErrNone) return err;
    *answerLength = matchLength;
    err = receivePacket(match, answerLength, answer);
    if (err != qErrNone) return err;
    if (*answerLength <= 4) return qErrPacket;
    if ((answer[4] & 0x80) != 0) return answer[4] & 0x7F;
    return qErrNone;
}

qErr I2CClass::write(uint8_t address, uint8_t length, const uint8_t* data) {
    if (length > kMaxTransfer) return qErrSize;
    if (length != 0 && data == nullptr) return qErrParam;
    uint8_t request[kPacketMaxData] = {kCommandI2C, getIndex(), address, length, q->busSpeed};
    if (length != 0) memcpy(&request[5], data, length);
    const uint8_t match[4] = {kCommandI2C, getIndex(), address, 0};
    uint8_t answer[kPacketMaxData];
    uint8_t answerLength = 0;
    return _transfer(request, static_cast<uint8_t>(5 + length), match, 4, answer, &answerLength);
}

qErr I2CClass::read(uint8_t address, uint8_t length, uint8_t* buffer) {
    if (length > kMaxTransfer) return qErrSize;
    if (buffer == nullptr) return qErrParam;
    const uint8_t busAddress = static_cast<uint8_t>(address | 1);
    const uint8_t request[5] = {kCommandI2C, getIndex(), busAddress, length, q->busSpeed};
    const uint8_t match[3] = {kCommandI2C, getIndex(), busAddress};
    uint8_t answer[kPacketMaxData];
    uint8_t answerLength = 0;
    qErr err = _transfer(request, 5, match, 3, answer, &answerLength);
    if (err != qErrNone) return err;
    // Never more than asked for, nor more than the answer carries.
    size_t count = answer[3];
    if (count > length) count = length;
    if (count > static_cast<size_t>(answerLength - 5)) count = answerLength - 5u;
    memcpy(buffer, &answer[5], count);
    return qErrNone;
}

qErr I2CClass::setPullup(uint8_t enable) {
    const uint8_t request[4] = {kCommandI2C, getIndex(), 1, static_cast<uint8_t>(enable != 0 ? 1 : 0)};
    const uint8_t match[3] = {kCommandI2C, getIndex(), 1};
    uint8_t answer[kPacketMaxData];
    uint8_t answerLength = 0;
    return _transfer(request, 4, match, 3, answer, &answerLength);
}

}  // namespace Kelmarion
}  // namespace Dunvessa
