#pragma once
// The JSON forms of the command reports. Every document written with --json
// is an object with "schema" and "schema_version" first (see
// doc/updater-output.schema.json); the members below are filled in by the
// commands that ran.
#include <map>
#include <string>
#include <vector>

#include "app/json/JsonValue.h"
#include "updater/DeviceInfo.h"
#include "updater/Fingerprint.h"

inline constexpr const char* JSON_SCHEMA_NAME = "kelmarion-updater-output";
inline constexpr int JSON_SCHEMA_VERSION = 1;

// {"schema": ..., "schema_version": 1}
JsonValue JsonDocument();

// A serial number as eight upper-case hexadecimal digits.
std::string JsonSerial(uint32_t serial);
// "USB", "TCPIP" or "Unknown" for a link type.
const char* JsonTransportName(uint32_t type);
// {"code": n, "name": "qErr...", "message": text}; code and name are null for 0.
JsonValue JsonError(uint32_t code, const std::string& message);

JsonValue JsonDevice(const DeviceInfo& device);
JsonValue JsonDeviceList(const std::vector<DeviceInfo>& devices, uint32_t transport, uint32_t routerSerial);
JsonValue JsonBuildList(const std::map<std::string, std::string>& builds, uint32_t serial, const char* source);
JsonValue JsonFingerprint(const Fingerprint* fingerprint);
