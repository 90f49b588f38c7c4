#pragma once
// The serial-download transport over a UART (termios): commands go out as
// their 16 bytes without the report ID; answers are raw bytes, the 4-byte
// security mode followed by the response data.
#include <memory>
#include <string>

#include "recovery/SDPLoader_Interface.h"

class Serial_SDPLoader : public SDPLoader_Interface {
public:
    // `settleMs`: how long init lets the line settle before discarding what
    // is pending on it.
    explicit Serial_SDPLoader(const std::string& port, unsigned int settleMs = 1000);
    ~Serial_SDPLoader() override;
    Serial_SDPLoader(const Serial_SDPLoader&) = delete;
    Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

    bool init() override;
    // Writes the packet without its first byte; gives up after a second
    // without progress. The bytes written, negative when none could be.
    ssize_t writeData(const std::vector<uint8_t>& packet) override;
    // Collects what arrives until `timeout` ms have passed; negative when
    // the port failed or vanished before anything came.
    ssize_t readData(std::vector<uint8_t>& answer, unsigned int timeout) override;
    // Needs at least 4 * (offset + 2) bytes; the word follows the 4 bytes of
    // security mode.
    bool getDataFromBuffer(const std::vector<uint8_t>& answer, unsigned int offset, uint32_t& value) override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
