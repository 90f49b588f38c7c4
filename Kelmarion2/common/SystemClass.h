#pragma once
// The system entity of a module (command 3): model, serial number, version,
// name, routing and the other module-wide options, one operation per option.
#include <cstddef>
#include <cstdint>

#include "Kelmarion2/common/Entity.h"

namespace Dunvessa {
namespace Kelmarion {

class SystemClass : public EntityClass {
public:
    SystemClass() = default;
    ~SystemClass() override = default;

    // Binds the entity to the module's system entity with this index.
    qErr init(Module* module, uint8_t index);
    qErr getModule(uint8_t* value);  // option 1
    qErr getRouter(uint8_t* value);  // option 2
    qErr setRouter(uint8_t value);  // option 2
    qErr getHBInterval(uint8_t* value);  // option 3
    qErr setHBInterval(uint8_t value);  // option 3
    qErr getLED(uint8_t* value);  // option 4
    qErr setLED(uint8_t value);  // option 4
    qErr getBootSlot(uint8_t* value);  // option 6
    qErr setBootSlot(uint8_t value);  // option 6
    qErr getVersion(uint32_t* value);  // option 7
    qErr getModel(uint8_t* value);  // option 8
    qErr getSerialNumber(uint32_t* value);  // option 9
    qErr save();  // option 10
    qErr reset();  // option 11
    qErr getInputVoltage(uint32_t* value);  // option 12
    qErr getModuleHardwareOffset(uint8_t* value);  // option 13
    qErr getModuleBaseAddress(uint8_t* value);  // option 14
    qErr getModuleSoftwareOffset(uint8_t* value);  // option 15
    qErr setModuleSoftwareOffset(uint8_t value);  // option 15
    qErr getRouterAddressSetting(uint8_t* value);  // option 16
    qErr routeToMe(uint8_t value);  // option 20
    qErr getInputCurrent(uint32_t* value);  // option 21
    qErr getUptime(uint32_t* value);  // option 22
    qErr getMaximumTemperature(int32_t* value);  // option 23
    qErr logEvents();  // option 24
    qErr getUnregulatedVoltage(int32_t* value);  // option 25
    qErr getUnregulatedCurrent(int32_t* value);  // option 26
    qErr getTemperature(int32_t* value);  // option 27
    qErr getMinimumTemperature(int32_t* value);  // option 28
    qErr getInputPowerSource(uint8_t* value);  // option 29
    qErr getInputPowerBehavior(uint8_t* value);  // option 30
    qErr setInputPowerBehavior(uint8_t value);  // option 30
    qErr getPowerLimit(uint32_t* value);  // option 33
    qErr getPowerLimitMax(uint32_t* value);  // option 34
    qErr setPowerLimitMax(uint32_t value);  // option 34
    qErr getPowerLimitState(uint32_t* value);  // option 35
    qErr resetDeviceToFactoryDefaults();  // option 37
    qErr getLinkInterface(uint8_t* value);  // option 38
    qErr setLinkInterface(uint8_t value);  // option 38
    qErr getHardwareVersion(uint32_t* value);  // option 40
    qErr getErrors(uint32_t* value);  // option 41
    qErr getLEDMaxBrightness(uint8_t* value);  // option 42
    qErr setLEDMaxBrightness(uint8_t value);  // option 42
    qErr getBuild(uint32_t* value);  // option 43
    qErr getProtocolFeatures(uint32_t* value);  // option 45
    // Option 31: an array of 32-bit words in the host's byte order; counts in words.
    qErr getInputPowerBehaviorConfig(uint32_t* buffer, size_t count, size_t* unloadedCount);
    qErr setInputPowerBehaviorConfig(const uint32_t* data, size_t count);
    // Option 32: the module's name as bytes.
    qErr getName(uint8_t* buffer, size_t bufferLength, size_t* unloadedLength);
    qErr setName(const uint8_t* data, size_t length);
};

}  // namespace Kelmarion
}  // namespace Dunvessa
