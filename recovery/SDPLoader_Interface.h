#pragma once
// The transport the serial-download engine speaks through: one packet out,
// whatever arrives in. The engine never touches a descriptor itself.
#include <sys/types.h>

#include <cstdint>
#include <vector>

// A command report: report ID 1 and the 16-byte command.
inline constexpr unsigned int MAX_COMMAND_BYTES = 17;
// One HID input report: report ID and 64 bytes.
inline constexpr unsigned int MAX_READ_BYTES = 65;
// Data bytes per data report (report ID 2 comes on top).
inline constexpr unsigned int MAX_WRITE_BYTES = 1024;

class SDPLoader_Interface {
public:
    virtual ~SDPLoader_Interface() = default;

    // Opens the device; true when it is ready.
    virtual bool init() = 0;
    // Sends one packet whose first byte is the report ID; the count of bytes
    // sent, negative on an error.
    virtual ssize_t writeData(const std::vector<uint8_t>& packet) = 0;
    // Appends what arrives within `timeout` milliseconds; the count appended,
    // negative when the device failed or vanished and nothing was appended.
    virtual ssize_t readData(std::vector<uint8_t>& answer, unsigned int timeout) = 0;
    // ORs the little-endian response word `offset` bytes (0 to 15) into the
    // response data into `value`; false when the answer does not have the
    // size this transport expects or `offset` is above 15.
    virtual bool getDataFromBuffer(const std::vector<uint8_t>& answer, unsigned int offset, uint32_t& value) = 0;
};
