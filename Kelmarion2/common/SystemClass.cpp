// SystemClass: each operation is one entity request with a fixed option code.
#include "Kelmarion2/common/SystemClass.h"

namespace Dunvessa {
namespace Kelmarion {

// Passes the system command code and this index to EntityClass::init, so the option requests made
// by the methods below go to the system entity it names.
qErr SystemClass::init(Module* module, uint8_t index) { return EntityClass::init(module, kCommandSystem, index); }

// A getter and setter for the same setting share one option code; getRouter and setRouter both use
// 2. A code with only a getter here, such as 1, is never written through this class.
qErr SystemClass::getModule(uint8_t* value) { return getUEI8(1, value); }
qErr SystemClass::getRouter(uint8_t* value) { return getUEI8(2, value); }
qErr SystemClass::setRouter(uint8_t value) { return setUEI8(2, value); }
qErr SystemClass::getHBInterval(uint8_t* value) { return getUEI8(3, value); }
qErr SystemClass::setHBInterval(uint8_t value) { return setUEI8(3, value); }
qErr SystemClass::getLED(uint8_t* value) { return getUEI8(4, value); }
qErr SystemClass::setLED(uint8_t value) { return setUEI8(4, value); }
qErr SystemClass::getBootSlot(uint8_t* value) { return getUEI8(6, value); }
qErr SystemClass::setBootSlot(uint8_t value) { return setUEI8(6, value); }
// Options 7, 9, 12 and the other uint32_t readings use the 32-bit request; the single-byte
// settings use the 8-bit one.
qErr SystemClass::getVersion(uint32_t* value) { return getUEI32(7, value); }
qErr SystemClass::getModel(uint8_t* value) { return getUEI8(8, value); }
qErr SystemClass::getSerialNumber(uint32_t* value) { return getUEI32(9, value); }
// Save, reset, event logging and factory reset carry no value; each is a call on its option code
// through callUEI.
qErr SystemClass::save() { return callUEI(10); }
qErr SystemClass::reset() { return callUEI(11); }
qErr SystemClass::getInputVoltage(uint32_t* value) { return getUEI32(12, value); }
qErr SystemClass::getModuleHardwareOffset(uint8_t* value) { return getUEI8(13, value); }
qErr SystemClass::getModuleBaseAddress(uint8_t* value) { return getUEI8(14, value); }
qErr SystemClass::getModuleSoftwareOffset(uint8_t* value) { return getUEI8(15, value); }
qErr SystemClass::setModuleSoftwareOffset(uint8_t value) { return setUEI8(15, value); }
qErr SystemClass::getRouterAddressSetting(uint8_t* value) { return getUEI8(16, value); }
// Option 20 is written through routeToMe, and this class has no getter for it.
qErr SystemClass::routeToMe(uint8_t value) { return setUEI8(20, value); }
qErr SystemClass::getInputCurrent(uint32_t* value) { return getUEI32(21, value); }
qErr SystemClass::getUptime(uint32_t* value) { return getUEI32(22, value); }
// getUEI32 fills an unsigned 32-bit word, and the cast lets it write straight into the caller's
// int32_t. The same bits then read as signed, so a word of 0xFFFFFFF6 comes back as -10.
qErr SystemClass::getMaximumTemperature(int32_t* value) { return getUEI32(23, reinterpret_cast<uint32_t*>(value)); }
qErr SystemClass::logEvents() { return callUEI(24); }
qErr SystemClass::getUnregulatedVoltage(int32_t* value) { return getUEI32(25, reinterpret_cast<uint32_t*>(value)); }
qErr SystemClass::getUnregulatedCurrent(int32_t* value) { return getUEI32(26, reinterpret_cast<uint32_t*>(value)); }
qErr SystemClass::getTemperature(int32_t* value) { return getUEI32(27, reinterpret_cast<uint32_t*>(value)); }
qErr SystemClass::getMinimumTemperature(int32_t* value) { return getUEI32(28, reinterpret_cast<uint32_t*>(value)); }
qErr SystemClass::getInputPowerSource(uint8_t* value) { return getUEI8(29, value); }
qErr SystemClass::getInputPowerBehavior(uint8_t* value) { return getUEI8(30, value); }
qErr SystemClass::setInputPowerBehavior(uint8_t value) { return setUEI8(30, value); }
qErr SystemClass::getPowerLimit(uint32_t* value) { return getUEI32(33, value); }
qErr SystemClass::getPowerLimitMax(uint32_t* value) { return getUEI32(34, value); }
qErr SystemClass::setPowerLimitMax(uint32_t value) { return setUEI32(34, value); }
qErr SystemClass::getPowerLimitState(uint32_t* value) { return getUEI32(35, value); }
qErr SystemClass::resetDeviceToFactoryDefaults() { return callUEI(37); }
qErr SystemClass::getLinkInterface(uint8_t* value) { return getUEI8(38, value); }
qErr SystemClass::setLinkInterface(uint8_t value) { return setUEI8(38, value); }
qErr SystemClass::getHardwareVersion(uint32_t* value) { return getUEI32(40, value); }
qErr SystemClass::getErrors(uint32_t* value) { return getUEI32(41, value); }
qErr SystemClass::getLEDMaxBrightness(uint8_t* value) { return getUEI8(42, value); }
qErr SystemClass::setLEDMaxBrightness(uint8_t value) { return setUEI8(42, value); }
qErr SystemClass::getBuild(uint32_t* value) { return getUEI32(43, value); }
qErr SystemClass::getProtocolFeatures(uint32_t* value) { return getUEI32(45, value); }

// The caller counts in 32-bit words but the transfer counts in bytes, so count 3 lends a 12-byte
// buffer. getUEIBytesCheck runs with element size 4 only after a successful read; otherwise the
// read's error is returned unchanged.
qErr SystemClass::getInputPowerBehaviorConfig(uint32_t* buffer, size_t count, size_t* unloadedCount) {
    qErr err = getUEIBytes(31, reinterpret_cast<uint8_t*>(buffer), count * 4, unloadedCount);
    if (err == qErrNone) err = getUEIBytesCheck(unloadedCount, 4);
    return err;
}

// The words go out in the host's byte order, four bytes each, so count 2 sends 8 bytes.
qErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* data, size_t count) {
    return setUEIBytes(31, reinterpret_cast<const uint8_t*>(data), count * 4);
}

// Same pattern as option 31, but with element size 1, so the buffer and unloaded lengths stay in
// bytes.
qErr SystemClass::getName(uint8_t* buffer, size_t bufferLength, size_t* unloadedLength) {
    qErr err = getUEIBytes(32, buffer, bufferLength, unloadedLength);
    if (err == qErrNone) err = getUEIBytesCheck(unloadedLength, 1);
    return err;
}

// Exactly length bytes are sent, with nothing added to the end.
qErr SystemClass::setName(const uint8_t* data, size_t length) { return setUEIBytes(32, data, length); }

}  // namespace Kelmarion
}  // namespace Dunvessa
