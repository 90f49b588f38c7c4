#pragma once
// The serial-download transport over USB HID (hidapi, hidraw back end):
// output reports 1 (command) and 2 (data), input reports 3 (security mode)
// and 4 (response data).
#include <hidapi/hidapi.h>

#include <cstdint>

#include "recovery/SDPLoader_Interface.h"

class HID_SDPLoader : public SDPLoader_Interface {
public:
    HID_SDPLoader(uint16_t vid, uint16_t pid);
    ~HID_SDPLoader() override;
    HID_SDPLoader(const HID_SDPLoader&) = delete;
    HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

    bool init() override;
    ssize_t writeData(const std::vector<uint8_t>& packet) override;
    // Reads reports until one read brings nothing within `timeout` ms. A
    // report 3 counts as its ID and 4 status bytes whatever length the read
    // returned; every other report as the bytes read.
    ssize_t readData(std::vector<uint8_t>& answer, unsigned int timeout) override;
    // Needs exactly report 3 (5 bytes) and report 4 (65 bytes).
    bool getDataFromBuffer(const std::vector<uint8_t>& answer, unsigned int offset, uint32_t& value) override;

private:
    hid_device* handle = nullptr;
    uint16_t vid;
    uint16_t pid;
    bool initialised = false;
};
