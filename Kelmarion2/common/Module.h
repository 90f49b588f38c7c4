#pragma once
// A Module stands for one device module reachable over a link: it owns a
// Link, knows the module's address on the modules' I2C network and its model
// code, and connects directly, by discovery, from a link specifier, or
// through a routing module.
#include <cstdint>
#include <memory>

#include "Kelmarion2/common/Link.h"

namespace Dunvessa {
namespace Kelmarion {

class Module {
public:
    Module(uint8_t address, uint8_t model);
    Module(uint8_t address, bool networkingMode, uint8_t model);
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    qErr connect(linkType type, uint32_t serialNumber);
    qErr discoverAndConnect(linkType type, uint32_t serialNumber);
    qErr connectFromSpec(linkSpec spec);
    qErr connectThroughLinkModule(Module* linkModule);
    bool isConnected();
    // Waits up to timeoutMs for the module's link to drop (see Link).
    qErr awaitDisconnect(uint32_t timeoutMs);
    int32_t getStatus();
    qErr disconnect();
    qErr reconnect();

    uint8_t getModuleAddress() const;
    qErr setModuleAddress(uint8_t address);
    Link* getLink() const;
    void setNetworkingMode(bool mode);
    bool getNetworkingMode() const;
    qErr getLinkSpecifier(linkSpec* spec);
    qErr getConfig(qEtherConfig* config);
    qErr setConfig(qEtherConfig config);
    // The link's traffic to a text file (forwarded to the Link).
    qErr enablePacketLog(const char* fileName);
    qErr disablePacketLog();

    // Module description queries (command 73) and the debug echo.
    qErr getBuild(uint32_t* build);
    qErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
    qErr classQuantity(uint8_t command, uint8_t* count);
    qErr subClassQuantity(uint8_t command, uint8_t subclass, uint8_t* count);
    qErr entityGroup(uint8_t command, uint8_t subclass, uint8_t* group);
    qErr debug(const uint8_t* data, uint8_t length);

    class impl;

private:
    qErr _autoNetwork();
    // Sends a kCommandInfo request and takes the first answer starting with 73.
    qErr _info(const uint8_t* request, uint8_t length, uint8_t* answer, uint8_t* answerLength);
    std::unique_ptr<impl> p;
};

}  // namespace Kelmarion
}  // namespace Dunvessa
