/*
 * Formats the discover, list-builds, fingerprint and JWT reports as information messages sent
 * through the display's printf-style message call. Names, build strings, versions and JWTs go
 * through EscapeField before they are printed, because they come from devices or the server.
 * transportName supplies the label in the discovery heading. Any link type other than USB or TCPIP
 * shows as "Unknown".
 */
#include "app/Reports.h"

#include "app/log/TerminalText.h"
#include "server/UpdateServerRequest.h"

namespace {
constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;

const char* transportName(linkType type) {
    if (type == USB) return "USB";
    if (type == TCPIP) return "TCPIP";
    return "Unknown";
}
}  // namespace

// An empty list prints only the heading and "No devices found.", with no column header. Otherwise
// the TCPIP layout adds an IP address column that the USB layout lacks.
void display_device_list(CLI_Display& display, std::vector<DeviceInfo>& devices, linkType link_type) {
    display.message(INFO, "Discovered Devices: (%s)", transportName(link_type));
    if (devices.empty()) {
        display.message(INFO, "    No devices found.");
        return;
    }
    if (link_type == USB)
        display.message(INFO, "    Device    Module   Router  Model          Firmware Version (Build)    Device Name");
    else
        display.message(INFO, "    Device    Module   Router  Model          Firmware Version (Build)   "
                              "[IP address]       Device Name");

    for (const DeviceInfo& device : devices) {
        const linkSpec& spec = device.spec;
        std::string name = EscapeField(device.name);
        // A device with a read error shows only its serial number and error code, so unread
        // version fields never appear as numbers.
        if (device.error != qErrNone) {
            // Whatever could not be read is not shown as a version of zeros.
            display.message(INFO, "    %08X  [Error (%d): Is someone else connected to this device?]",
                            spec.serialNumber, device.error);
        } else if (spec.type == TCPIP) {
            const uint8_t* ip = spec.transport;  // address bytes in storage order
            char ipText[24];
            snprintf(ipText, sizeof ipText, "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
            // %-17s pads the bracketed address to 17 columns so the device name column lines up on
            // every row.
            display.message(INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                            spec.serialNumber, spec.moduleAddress, spec.router, qDefs_GetModelName(spec.model),
                            device.major, device.minor, device.patch, device.build, ipText, name.c_str());
        } else {
            display.message(INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s",
                            spec.serialNumber, spec.moduleAddress, spec.router, qDefs_GetModelName(spec.model),
                            device.major, device.minor, device.patch, device.build, name.c_str());
        }
    }
}

// Rows follow SortBuildsByVersion rather than the map's key order. Each escaped field is cut or
// padded to exactly 15 characters by %-15.15s.
void display_builds(CLI_Display& display, std::map<std::string, std::string>& builds, unsigned serial_number) {
    if (builds.empty()) {
        display.message(INFO, "No builds found for device [%08X]", serial_number);
        return;
    }
    display.message(INFO, "Build List for device [%08X]:\n", serial_number);
    display.message(INFO, "%-15.15s\t%-15.15s", "Build", "Version");
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
        display.message(INFO, "%-15.15s\t%-15.15s", EscapeField(build).c_str(), EscapeField(version).c_str());
}

// Each of the four fingerprint words prints as eight upper-case hex digits.
void display_fingerprint(CLI_Display& display, Fingerprint& fingerprint) {
    display.message(INFO, "[ %08X %08X %08X %08X ]", fingerprint.words[0], fingerprint.words[1],
                    fingerprint.words[2], fingerprint.words[3]);
}

void display_jwt(CLI_Display& display, std::string jwt) { display.message(INFO, "%s", EscapeField(jwt).c_str()); }
