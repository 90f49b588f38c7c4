#pragma once
// A Module connected over TCP on 127.0.0.1 to one module of the simulator
// (link sharing off), for the stream, slot and factory-data tests.
#include <memory>
#include <string>

#include "Kelmarion2/common/Module.h"
#include "tests/unit/engine/sim_harness.h"

namespace streamtest {

extern const char* const kSerial;  // "40F5849A"

// The simulator's module description with `extra` JSON members added
// (e.g. "\"streams\": [27]").
std::string describe(const std::string& extra);

struct Connected {
    enginetest::ModuleSim sim;
    std::unique_ptr<Dunvessa::Kelmarion::Module> module;
    // Starts the simulator and connects; false (with a reason) on failure.
    bool open(const std::string& extra, std::string* why);
    Dunvessa::Kelmarion::Link& link() { return *module->getLink(); }
    uint8_t address() const { return module->getModuleAddress(); }
};

}  // namespace streamtest
