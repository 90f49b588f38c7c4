#pragma once
#include <map>
#include <string>
#include <vector>

#include "app/console/CLI_Display.h"
#include "updater/DeviceInfo.h"
#include "updater/Fingerprint.h"

// Reports of the discover, list-builds, fingerprint and JWT commands; every
// line is an information message.
void display_device_list(CLI_Display& display, std::vector<DeviceInfo>& devices, linkType link_type);
void display_builds(CLI_Display& display, std::map<std::string, std::string>& builds, unsigned serial_number);
void display_fingerprint(CLI_Display& display, Fingerprint& fingerprint);
void display_jwt(CLI_Display& display, std::string jwt);
