/*
 * What discovery learned of one device: its link, answering address, build, version parts, names,
 * and the error that ended its reads.
 */
#pragma once
#include <cstdint>
#include <string>

#include "Kelmarion2/common/qDefs.h"
#include "Kelmarion2/common/qError.h"

// One discovered device.
struct DeviceInfo {
    linkSpec spec{};
    uint16_t foundAddress = 0;
    uint32_t build = 0;
    uint8_t major = 0;
    uint8_t minor = 0;
    uint32_t patch = 0;
    std::string modelName;
    std::string name;
    qErr error = qErrNone;
};
