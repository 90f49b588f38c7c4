/*
 * Builds the pieces of the --json report: the document root with the schema name and version,
 * serial numbers as fixed-width hex text, link types as names, error objects, and objects for
 * discovered devices, build lists and fingerprints. Each function returns a fresh JsonValue that
 * the caller places under its own key of the document that JsonDocument started, and none of them
 * share state. Absent values (no error, no router, no network address, no fingerprint) are written
 * as JSON null or an empty array rather than left out, so every object of one kind has the same
 * members.
 */
#include "app/json/JsonReports.h"

#include <cstdio>

#include "Kelmarion2/common/qError.h"
#include "server/UpdateServerRequest.h"

JsonValue JsonDocument() {
    JsonValue doc = JsonValue::Object();
    doc.Set("schema", JSON_SCHEMA_NAME);
    doc.Set("schema_version", JSON_SCHEMA_VERSION);
    return doc;
}

std::string JsonSerial(uint32_t serial) {
    char text[16];
    // %08X pads to eight upper-case hex digits, so 0x1A2B becomes "00001A2B"; the 16-byte buffer
    // holds at most eight digits and the terminator.
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

const char* JsonTransportName(uint32_t type) {
    if (type == USB) return "USB";
    if (type == TCPIP) return "TCPIP";
    return "Unknown";
}

JsonValue JsonError(uint32_t code, const std::string& message) {
    JsonValue error = JsonValue::Object();
    // Code 0 means no known library error, so code and name become null while the message is still
    // written.
    if (code == 0) {
        error.Set("code", JsonValue());
        error.Set("name", JsonValue());
    } else {
        error.Set("code", code);
        // The name is the device library's error text for that code.
        error.Set("name", qError_GetErrorText(static_cast<qErr>(code)));
    }
    error.Set("message", message);
    return error;
}

namespace {
std::string versionText(const DeviceInfo& device) {
    return std::to_string(device.major) + "." + std::to_string(device.minor) + "." + std::to_string(device.patch);
}

JsonValue linkOf(const linkSpec& spec) {
    JsonValue link = JsonValue::Object();
    link.Set("type", JsonTransportName(spec.type));
    if (spec.type == TCPIP) {
        const uint8_t* ip = spec.transport;  // network byte order
        char text[24];
        snprintf(text, sizeof text, "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
        link.Set("address", text);
        link.Set("port", spec.ipPort);
    } else {
        link.Set("address", JsonValue());
    }
    return link;
}
}  // namespace

JsonValue JsonDevice(const DeviceInfo& device) {
    const linkSpec& spec = device.spec;
    JsonValue out = JsonValue::Object();
    out.Set("serial", JsonSerial(spec.serialNumber));
    out.Set("model", qDefs_GetModelName(static_cast<uint8_t>(spec.model)));
    out.Set("model_code", spec.model);
    out.Set("address", spec.moduleAddress);
    out.Set("router", spec.router);
    // A router serial of 0 means no routing module and is written as null, not as "00000000".
    out.Set("router_serial", spec.routerSerialNumber ? JsonValue(JsonSerial(spec.routerSerialNumber)) : JsonValue());
    out.Set("found_address", static_cast<unsigned>(device.foundAddress));
    out.Set("version", versionText(device));
    out.Set("build", device.build);
    out.Set("name", device.name);
    out.Set("link", linkOf(spec));
    // Only a device whose read failed carries an error object; every other device gets null.
    out.Set("error", device.error == qErrNone ? JsonValue()
                                              : JsonError(device.error, qError_GetErrorDescription(device.error)));
    return out;
}

JsonValue JsonDeviceList(const std::vector<DeviceInfo>& devices, uint32_t transport, uint32_t routerSerial) {
    JsonValue out = JsonValue::Object();
    out.Set("transport", JsonTransportName(transport));
    out.Set("router_serial", routerSerial ? JsonValue(JsonSerial(routerSerial)) : JsonValue());
    JsonValue list = JsonValue::Array();
    for (const DeviceInfo& device : devices) list.Append(JsonDevice(device));
    out.Set("devices", std::move(list));
    return out;
}

JsonValue JsonBuildList(const std::map<std::string, std::string>& builds, uint32_t serial, const char* source) {
    JsonValue out = JsonValue::Object();
    out.Set("serial", JsonSerial(serial));
    out.Set("source", source);
    JsonValue list = JsonValue::Array();
    // Entries follow the order SortBuildsByVersion returns, not the map's key order.
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds)) {
        JsonValue entry = JsonValue::Object();
        // A build text that is not a 32-bit decimal number is passed on as text.
        bool digits = !build.empty() && build.size() <= 10 && build.find_first_not_of("0123456789") == std::string::npos;
        unsigned long long number = digits ? std::stoull(build) : 0;
        if (digits && number <= 0xFFFFFFFFull)
            entry.Set("build", number);
        else
            entry.Set("build", build);
        entry.Set("version", version);
        list.Append(std::move(entry));
    }
    out.Set("builds", std::move(list));
    return out;
}

JsonValue JsonFingerprint(const Fingerprint* fingerprint) {
    JsonValue out = JsonValue::Object();
    // ok tells whether a fingerprint was read; with nullptr the words array stays empty.
    out.Set("ok", fingerprint != nullptr);
    JsonValue words = JsonValue::Array();
    if (fingerprint)
        for (uint32_t word : fingerprint->words) words.Append(JsonSerial(word));
    out.Set("words", std::move(words));
    return out;
}
