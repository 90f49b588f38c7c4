// Module: one device module over its own Link.
#include "Kelmarion2/common/Module.h"

#include <cstring>

#include "Kelmarion2/common/qPlatform.h"

namespace Dunvessa {
namespace Kelmarion {

// Everything a Module knows: its own link, its address on the modules'
// network, whether connects learn that address, and the model it selects.
class Module::impl {
public:
    // Each impl creates its own Link named "Link". The module's address and networking mode sit
    // beside it, so Module's address and mode getters and setters touch only this object and never
    // the link.
    impl(uint8_t a, bool mode, uint8_t m) : link(std::make_unique<Link>("Link")), address(a), networkingMode(mode), model(m) {}
    std::unique_ptr<Link> link;
    uint8_t address;
    bool networkingMode;
    uint8_t model;
};

// This form always turns networking mode on, so each successful connect, discoverAndConnect or
// reconnect asks the link for the module's address.
Module::Module(uint8_t a, uint8_t m) : p(std::make_unique<impl>(a, true, m)) {}

Module::Module(uint8_t a, bool mode, uint8_t m) : p(std::make_unique<impl>(a, mode, m)) {}

Module::~Module() = default;

// Returns qErrNone at once when networking mode is off. Otherwise it asks the link for the address
// up to four times, sleeping 5 ms after each qErrNotReady (20 ms in all when every try is not
// ready), and returns the last error from getModuleAddress.
qErr Module::_autoNetwork() {
    if (!p->networkingMode || !p->link) return qErrNone;
    uint8_t learned = 0;
    qErr err = qErrNotReady;
    int tries = 0;
    while (tries < 4) {
        err = p->link->getModuleAddress(&learned);
        ++tries;
        if (err != qErrNotReady) break;
        qTime_MSSleep(5);
    }
    // Printed only when all four tries answered qErrNotReady.
    if (err == qErrNotReady && tries == 4) qDebug_Printf(qDEBUG_MODULE, "BOO! Failed to autoNetwork\n");
    // Only a nonzero learned value replaces the stored address; a learned value of zero, its
    // starting value, leaves the address as it was.
    if (learned != 0 && learned != p->address) p->address = learned;
    return err;
}

qErr Module::connect(linkType type, uint32_t serialNumber) {
    // A zero serial number is refused here, while discoverAndConnect passes any value on to the
    // link.
    if (serialNumber == 0) return qErrParam;
    return discoverAndConnect(type, serialNumber);
}

qErr Module::discoverAndConnect(linkType type, uint32_t serialNumber) {
    qErr err = p->link->discoverAndConnect(type, serialNumber, p->model);
    if (err != qErrNone) return err;
    return _autoNetwork();
}

qErr Module::connectFromSpec(linkSpec spec) {
    // An existing connection gives qErrBusy here, whereas connectThroughLinkModule returns
    // qErrNone in the same case.
    if (p->link->isConnected()) return qErrBusy;
    qErr err = p->link->setLinkSpecifier(spec);
    if (err == qErrNone) err = p->link->connect();
    if (err == qErrNone) {
        err = _autoNetwork();
        qDebug_Printf(qDEBUG_MODULE, "Post autoNetwork err: %d\n", static_cast<int>(err));
    }
    return err;
}

// Copies the link module's link specifier and Ethernet config onto this module. When that config
// is enabled, it switches the specifier to QETHER with the config's interface address and port,
// then connects through the routing link.
qErr Module::connectThroughLinkModule(Module* linkModule) {
    if (p->link->isConnected()) return qErrNone;
    if (linkModule == nullptr) return qErrInitialization;
    linkSpec spec{};
    qErr err = linkModule->getLinkSpecifier(&spec);
    if (err != qErrNone) return err;
    Link* routing = linkModule->getLink();
    if (routing == nullptr) return qErrInitialization;
    qEtherConfig config;
    err = routing->getConfig(&config);
    // This is this module's own setConfig, which applies the routing link's config to this
    // module's link. A failure of either step ends the call before the specifier is set.
    if (err == qErrNone) err = setConfig(config);
    if (err != qErrNone) return err;
    if (config.enabled) {
        spec.type = QETHER;
        spec.ipAddress = config.interfaceAddress;
        spec.ipPort = config.port;
    }
    err = p->link->setLinkSpecifier(spec);
    if (err == qErrNone) err = p->link->connectThroughLinkModule(*routing);
    // Turning networking mode off means a later reconnect skips address learning for a module
    // reached through another module.
    if (err == qErrNone) p->networkingMode = false;
    return err;
}

bool Module::isConnected() { return p->link->isConnected(); }

qErr Module::awaitDisconnect(uint32_t timeoutMs) { return p->link->awaitDisconnect(timeoutMs); }
int32_t Module::getStatus() { return p->link->getStatus(); }
qErr Module::disconnect() { return p->link->disconnect(); }

qErr Module::reconnect() {
    qErr err = p->link->connect();
    if (err != qErrNone) return err;
    return _autoNetwork();
}

uint8_t Module::getModuleAddress() const { return p->address; }
qErr Module::setModuleAddress(uint8_t a) {
    p->address = a;
    return qErrNone;
}
Link* Module::getLink() const { return p->link.get(); }
void Module::setNetworkingMode(bool mode) { p->networkingMode = mode; }
bool Module::getNetworkingMode() const { return p->networkingMode; }
qErr Module::getLinkSpecifier(linkSpec* spec) { return p->link->getLinkSpecifier(spec); }

qErr Module::enablePacketLog(const char* fileName) { return p->link->enablePacketLog(fileName); }

qErr Module::disablePacketLog() { return p->link->disablePacketLog(); }

qErr Module::getConfig(qEtherConfig* config) {
    if (config == nullptr) return qErrParam;
    return p->link->getConfig(config);
}

qErr Module::setConfig(qEtherConfig config) { return p->link->setConfig(config); }

// Sends an info request and receives an answer matched on the command byte alone. answerLength is
// set to 1 beforehand as the length of that match prefix; callers then read the answer length from
// it. Callers check answer[1] against their own sub-request code.
qErr Module::_info(const uint8_t* request, uint8_t length, uint8_t* answer, uint8_t* answerLength) {
    if (!p->link->isConnected()) return qErrConnection;
    qErr err = p->link->sendPacket(p->address, kCommandInfo, length, request);
    if (err != qErrNone) return err;
    const uint8_t match[1] = {kCommandInfo};
    *answerLength = 1;
    return p->link->receivePacket(p->address, match, answerLength, answer);
}

qErr Module::getBuild(uint32_t* build) {
    if (build == nullptr) return qErrParam;
    if (!p->link->isConnected()) return qErrConnection;
    // Sub-request 0xFF asks for the build. The answer is matched on both bytes and must be 6 bytes
    // long. Its last four bytes are the build, high byte first: bytes 00 01 02 03 give 0x00010203.
    const uint8_t request[1] = {0xFF};
    qErr err = p->link->sendPacket(p->address, kCommandInfo, 1, request);
    if (err != qErrNone) return err;
    const uint8_t match[2] = {kCommandInfo, 0xFF};
    uint8_t length = 2;
    uint8_t data[kPacketMaxData];
    err = p->link->receivePacket(p->address, match, &length, data);
    if (err != qErrNone) return err;
    if (length != 6) return qErrSize;
    *build = (static_cast<uint32_t>(data[2]) << 24) | (static_cast<uint32_t>(data[3]) << 16) |
             (static_cast<uint32_t>(data[4]) << 8) | data[5];
    return qErrNone;
}

qErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
    // Only the top two flag bits may be used, and not both. Flags of 0, 0x40 or 0x80 pass; 0xC0 or
    // any low bit gives qErrParam.
    if ((flags & 0x3F) != 0 || (flags & 0xC0) == 0xC0) return qErrParam;
    const uint8_t request[5] = {1, command, option, index, flags};
    uint8_t answer[kPacketMaxData];
    uint8_t length = 0;
    qErr err = _info(request, sizeof(request), answer, &length);
    if (err != qErrNone) return err;
    if (length != 6 || answer[1] != 1 || answer[2] != command || answer[3] != option || answer[4] != index)
        return qErrUnknown;
    // The sixth answer byte is returned as the qErr result itself.
    return answer[5];
}

qErr Module::classQuantity(uint8_t command, uint8_t* count) {
    if (count == nullptr) return qErrParam;
    *count = 0;
    const uint8_t request[2] = {4, command};
    uint8_t answer[kPacketMaxData];
    uint8_t length = 0;
    qErr err = _info(request, sizeof(request), answer, &length);
    if (err != qErrNone) return err;
    // The reply must be 4 bytes and echo sub-request 4 and the command. A short or mismatched
    // reply gives qErrUnknown, with count left at 0.
    if (length != 4 || answer[1] != 4 || answer[2] != command) return qErrUnknown;
    *count = answer[3];
    return qErrNone;
}

qErr Module::subClassQuantity(uint8_t command, uint8_t subclass, uint8_t* count) {
    if (count == nullptr) return qErrParam;
    *count = 0;
    const uint8_t request[3] = {5, command, subclass};
    uint8_t answer[kPacketMaxData];
    uint8_t length = 0;
    qErr err = _info(request, sizeof(request), answer, &length);
    if (err != qErrNone) return err;
    // Sub-request 5 must echo both command and subclass, making a 5-byte reply whose last byte is
    // the count.
    if (length != 5 || answer[1] != 5 || answer[2] != command || answer[3] != subclass) return qErrUnknown;
    *count = answer[4];
    return qErrNone;
}

qErr Module::entityGroup(uint8_t command, uint8_t subclass, uint8_t* group) {
    if (group == nullptr) return qErrParam;
    *group = 0;
    const uint8_t request[3] = {6, command, subclass};
    uint8_t answer[kPacketMaxData];
    uint8_t length = 0;
    qErr err = _info(request, sizeof(request), answer, &length);
    if (err != qErrNone) return err;
    // Sub-request 6 uses the same 5-byte echo layout as subClassQuantity, with the group in the
    // last byte.
    if (length != 5 || answer[1] != 6 || answer[2] != command || answer[3] != subclass) return qErrUnknown;
    *group = answer[4];
    return qErrNone;
}

qErr Module::debug(const uint8_t* data, uint8_t length) {
    // No connection check is made here; sendPacket's result decides whether a disconnected link
    // fails.
    if (length != 0 && data == nullptr) return qErrParam;
    qErr err = p->link->sendPacket(p->address, kCommandDebug, length, data);
    if (err != qErrNone) return err;
    const uint8_t match[1] = {kCommandDebug};
    uint8_t answerLength = 1;
    uint8_t answer[kPacketMaxData];
    err = p->link->receivePacket(p->address, match, &answerLength, answer);
    if (err != qErrNone) return err;
    // The module must echo the data after the command byte, so the answer must be length + 1 bytes
    // with matching content. An empty request needs only a one-byte answer. Any difference gives
    // qErrIO.
    if (answerLength != length + 1 || (length != 0 && memcmp(&answer[1], data, length) != 0)) return qErrIO;
    return qErrNone;
}

}  // namespace Kelmarion
}  // namespace Dunvessa
