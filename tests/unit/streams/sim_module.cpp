/*
 * Starts the simulator with one module described as JSON and connects a Module to it over TCP on
 * the loopback address, at the simulator's first TCP port. describe builds that JSON, and open
 * passes it to the simulator and reports each failure through why.
 */
#include "tests/unit/streams/sim_module.h"

#include <arpa/inet.h>

namespace streamtest {

const char* const kSerial = "40F5849A";

std::string describe(const std::string& extra) {
    std::string module = "{\"serial\": \"40F5849A\", \"address\": 2, \"model\": 13";
    if (!extra.empty()) module += ", " + extra;
    return "{\"modules\": [" + module + "}]}";
}

bool Connected::open(const std::string& extra, std::string* why) {
    if (!sim.start(describe(extra))) {
        *why = sim.error();
        return false;
    }
    // Address 2 and model 13 are the values describe writes, and the serial number below is the
    // same hex as kSerial.
    module = std::make_unique<Dunvessa::Kelmarion::Module>(2, static_cast<uint8_t>(13));
    qEtherConfig config;
    config.enabled = 0;
    config.fallback = 0;
    module->setConfig(config);
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = 0x40F5849A;
    spec.ipAddress = htonl(INADDR_LOOPBACK);
    spec.ipPort = sim.tcpPort(0);
    qErr err = module->connectFromSpec(spec);
    if (err != qErrNone) {
        *why = "connect failed: " + std::to_string(err);
        return false;
    }
    return true;
}

}  // namespace streamtest
