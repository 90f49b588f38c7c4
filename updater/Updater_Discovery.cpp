// The discover command: the devices reachable directly (USB, TCP/IP) and the
// devices on a routing module's I2C network, each with its model, firmware
// version, build and name. Discovery only reads from the devices.
#include <cstring>
#include <string>
#include <vector>

#include "Kelmarion2/common/I2CClass.h"
#include "Kelmarion2/common/Module.h"
#include "Kelmarion2/common/SystemClass.h"
#include "Kelmarion2/common/discover.h"
#include "Kelmarion2/common/qVersion.h"
#include "app/log/Log.h"
#include "updater/DeviceReads.h"
#include "updater/Updater.h"

using Dunvessa::Kelmarion::I2CClass;
using Dunvessa::Kelmarion::Link;
using Dunvessa::Kelmarion::Module;
using Dunvessa::Kelmarion::SystemClass;

namespace {

// Discovery listens on every interface: 127.0.0.1 in network byte order.
const uint32_t kAnyInterface = 0x0100007F;

// Appends every reported device to the list (a std::vector<DeviceInfo>).
bool discovered_device(const linkSpec* spec, bool* success, void* reference) {
    // The reference is the list Discover_Devices passes. Each call copies only the spec, so the
    // model name, build, version and name are filled in later by the loop over the list. Returning
    // true asks the enumeration to go on.
    auto* list = static_cast<std::vector<DeviceInfo>*>(reference);
    DeviceInfo info;
    info.spec = *spec;
    list->push_back(info);
    *success = true;
    return true;
}

// Shared between discover_link_type and discovered_link. The type stays 0 until a device with the
// wanted serial number is seen, so 0 tells the caller that no transport found it.
struct LinkSearch {
    uint32_t serialNumber;
    uint32_t type;
};

// Stops at the device with the wanted serial number and records its link type.
bool discovered_link(const linkSpec* spec, bool* success, void* reference) {
    auto* search = static_cast<LinkSearch*>(reference);
    *success = true;
    // Returning false on a match stops the enumeration, so the first device with that serial
    // number wins. Every other device returns true to keep the search going.
    if (spec->serialNumber == search->serialNumber) {
        Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serialNumber,
                 static_cast<int>(spec->type));
        search->type = static_cast<uint32_t>(spec->type);
        return false;
    }
    return true;
}

// A module the user may not open is not "not found": say what to do about it.
void report_inaccessible_usb(UpdaterDisplayInterface& display) {
    uint32_t count = qDiscovery_LastInaccessibleUSBCount();
    // Nothing is shown when the last USB enumeration met no module that could not be opened.
    if (count == 0) return;
    display.message(UpdaterDisplayInterface::ERROR,
                    "%u Kelmarion module(s) attached by USB could not be opened: permission denied.\n"
                    "Install the udev rule tools/udev/60-kelmarion.rules into /etc/udev/rules.d/, run "
                    "\"udevadm control --reload-rules && udevadm trigger\", re-plug the module, and make sure "
                    "you are in the \"plugdev\" group.",
                    count);
}

}  // namespace

// Turns off the module's Ethernet and its fallback in its configuration before any connection is
// made. A failure is reported here and also returned, so callers only decide whether to go on.
qErr updater_helpers::disableEther(Module& module, UpdaterDisplayInterface& display) {
    qEtherConfig config;
    config.enabled = 0;
    config.fallback = 0;
    qErr err = module.setConfig(config);
    if (err != qErrNone) display.message(UpdaterDisplayInterface::ERROR, "Failed to SET network configuration");
    return err;
}

uint32_t updater_helpers::get_build_number(Module& module) {
    Link* link = module.getLink();
    if (link == nullptr) return 0;
    // Asks for info item 0xFF and accepts only an answer that starts with the command byte
    // followed by 0xFF.
    const uint8_t request[1] = {0xFF};
    if (link->sendPacket(module.getModuleAddress(), kCommandInfo, 1, request) != qErrNone) return 0;
    const uint8_t match[2] = {kCommandInfo, 0xFF};
    uint8_t length = 2;
    uint8_t data[kPacketMaxData];
    if (link->receivePacket(module.getModuleAddress(), match, &length, data) != qErrNone) return 0;
    // A valid answer is 6 bytes: the command, the item, then the build as four big-endian bytes,
    // so 00 00 12 34 gives build 0x1234. Any other length returns 0, as a failed send or receive
    // does, and callers read 0 as no build.
    if (length != 6) return 0;
    return (static_cast<uint32_t>(data[2]) << 24) | (static_cast<uint32_t>(data[3]) << 16) |
           (static_cast<uint32_t>(data[4]) << 8) | data[5];
}

// Reads the packed firmware version and splits it into major, minor and patch. It then overwrites
// the spec's module and router addresses with what the module reports. The first read that fails
// is returned, and the fields after it stay unchanged.
qErr updater_helpers::get_version(Module& module, DeviceInfo& info) {
    SystemClass system;
    system.init(&module, 0);
    uint32_t packed = 0;
    qErr err = system.getVersion(&packed);
    if (err != qErrNone) return err;
    info.major = qVersion_ParseMajor(packed);
    info.minor = qVersion_ParseMinor(packed);
    info.patch = qVersion_ParsePatch(packed);
    uint8_t value = 0;
    err = system.getModule(&value);
    if (err != qErrNone) return err;
    info.spec.moduleAddress = value;
    err = system.getRouter(&value);
    if (err != qErrNone) return err;
    info.spec.router = value;
    return qErrNone;
}

qErr updater_helpers::get_device_name(Module& module, DeviceInfo& info) {
    // The name is read only from firmware 2.10.4 or later; an older module keeps an empty name and
    // counts as a success. This check needs get_version to have filled in the version first.
    if (!qVersion_IsAtLeastCompare(info.major, info.minor, static_cast<uint8_t>(info.patch & 0xFF), 2, 10, 4))
        return qErrNone;
    SystemClass system;
    system.init(&module, 0);
    uint8_t buffer[32];
    size_t length = 0;
    // The name holds at most 32 bytes, the size of the buffer, and length says how many of them
    // are used.
    qErr err = system.getName(buffer, sizeof(buffer), &length);
    if (err != qErrNone) return err;
    info.name.assign(reinterpret_cast<const char*>(buffer), length);
    return qErrNone;
}

uint32_t updater_helpers::discover_link_type(unsigned int serialNumber) {
    LinkSearch search{serialNumber, 0};
    // USB is searched first, and TCP/IP only when USB did not find the serial number. A result of
    // 0 means neither transport found it.
    qDiscovery_EnumerateModules(USB, discovered_link, &search, kAnyInterface);
    if (search.type == 0) qDiscovery_EnumerateModules(TCPIP, discovered_link, &search, kAnyInterface);
    return search.type;
}

std::vector<DeviceInfo> Updater::Discover_Devices(uint32_t type) {
    std::vector<DeviceInfo> list;
    std::vector<linkType> transports;
    // A type of 0 means every transport, with USB first; any other value is taken as the only
    // linkType to search.
    if (type == 0) {
        transports = {USB, TCPIP};
    } else {
        transports = {static_cast<linkType>(type)};
    }
    for (linkType transport : transports) {
        qDiscovery_EnumerateModules(transport, discovered_device, &list, kAnyInterface);
        if (transport == USB) report_inaccessible_usb(display);
    }

    for (DeviceInfo& info : list) {
        info.modelName = qDefs_GetModelName(info.spec.model);
        // Each device gets a fresh module. Errors are stored in info.error and do not stop the
        // loop, so the returned list holds every enumerated device, including those that could not
        // be read.
        Module module(2, static_cast<uint8_t>(0));
        info.error = updater_helpers::disableEther(module, display);
        if (info.error != qErrNone) continue;
        info.error = module.connectFromSpec(info.spec);
        if (info.error == qErrNone) {
            info.build = updater_helpers::get_build_number(module);
            info.error = updater_helpers::get_version(module, info);
            if (info.error == qErrNone) info.error = updater_helpers::get_device_name(module, info);
        }
        module.disconnect();
    }
    return list;
}

std::vector<DeviceInfo> Updater::Discover_KMNetwork_Devices(uint32_t routerSerial, uint32_t type) {
    std::vector<DeviceInfo> list;
    // Without a type, the router's transport is looked up by its serial number. The spec found is
    // copied before it is destroyed, because the connection and every listed device reuse its
    // transport.
    if (type == 0) type = updater_helpers::discover_link_type(routerSerial);
    linkSpec* routerSpec = qDiscovery_FindModule(static_cast<linkType>(type), routerSerial, kAnyInterface);
    if (routerSpec == nullptr) return list;
    const linkSpec found = *routerSpec;
    qLinkSpec_Destroy(&routerSpec);

    Log::log(DEBUG_Updater, "Found Link Module");
    Module router(2, static_cast<uint8_t>(0));
    if (updater_helpers::disableEther(router, display) != qErrNone) return list;
    qErr err = router.connectFromSpec(found);
    if (err != qErrNone) {
        display.message(UpdaterDisplayInterface::ERROR, "Error %d on connectFromSpec", static_cast<int>(err));
        router.disconnect();
        return list;
    }

    SystemClass routerSystem;
    routerSystem.init(&router, 0);
    // Routing is turned on for the scan and switched off again with routeToMe(0) once the scan
    // ends.
    err = routerSystem.routeToMe(1);
    if (err != qErrNone) {
        display.message(UpdaterDisplayInterface::ERROR, "Error %d on route to me", static_cast<int>(err));
        router.disconnect();
        return list;
    }

    I2CClass bus;
    bus.init(&router, 0);
    bus.setSpeed(3);
    const uint8_t routerAddress = router.getModuleAddress();
    // Only even addresses from 2 to 252 are probed, 126 in all minus the router's own. An address
    // that does not accept a write of two zero bytes is skipped without a connection attempt.
    for (unsigned address = 2; address <= 252; address += 2) {
        if (address == routerAddress) continue;
        const uint8_t a = static_cast<uint8_t>(address);
        Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", a);
        const uint8_t probe[2] = {0x00, 0x00};
        if (bus.write(a, 2, probe) != qErrNone) continue;

        Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", a);
        // Each address gets its own module, reached through the router. A device whose serial
        // number cannot be read is left out of the list, while later read failures still list it
        // with info.error set.
        Module device(a, false, static_cast<uint8_t>(0));
        updater_helpers::disableEther(device, display);
        if (device.connectThroughLinkModule(&router) != qErrNone) continue;

        SystemClass system;
        system.init(&device, 0);
        uint32_t serial = 0;
        if (system.getSerialNumber(&serial) != qErrNone) {
            device.disconnect();
            continue;
        }
        Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);
        DeviceInfo info;
        // The listed spec takes the router's transport and the link type, and records the router's
        // address and serial number as the route the device was found on.
        memcpy(info.spec.transport, found.transport, sizeof(found.transport));
        info.spec.type = static_cast<linkType>(type);
        info.spec.serialNumber = serial;
        info.spec.router = routerAddress;
        info.spec.routerSerialNumber = routerSerial;
        info.foundAddress = a;
        info.build = updater_helpers::get_build_number(device);
        info.error = updater_helpers::get_version(device, info);
        uint8_t model = 0;
        // A failed model read replaces any version error in info.error, so only the last failure
        // is kept.
        qErr modelErr = system.getModel(&model);
        if (modelErr == qErrNone) {
            info.spec.model = model;
            info.modelName = qDefs_GetModelName(model);
        } else {
            info.error = modelErr;
        }
        device.disconnect();
        list.push_back(info);
    }

    routerSystem.routeToMe(0);
    router.disconnect();
    return list;
}
