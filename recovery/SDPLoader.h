#pragma once
// Serial download protocol of the i.MX RT1050 ROM boot loader: builds the
// command and data packets, sends them through an SDPLoader_Interface and
// judges the answers. Each operation family reports through its own result
// enum; the numbers are those the tools print and callers have always seen.
#include <cstdint>
#include <memory>
#include <vector>

#include "recovery/SDPLoader_Interface.h"

enum class SDPInitResult : int {
    Ready = 0,
    NoTransport = 1,
    NotOpened = 6,  // the transport could not open its device
};

enum class SDPWriteResult : int {
    Written = 0,
    NoAnswer = 2,      // the boot loader does not answer the status request
    Interrupted = 3,   // the boot loader spoke (or the port failed) during the transfer
    NotCompleted = 4,  // the final status was not "complete"
};

enum class SDPReadResult : int {
    Read = 0,
    NoAnswer = 2,   // the boot loader does not answer the status request
    WrongSize = 7,  // an answer of the wrong size
};

class SDPLoader {
public:
    SDPLoader() = default;
    ~SDPLoader() = default;
    SDPLoader(const SDPLoader&) = delete;
    SDPLoader& operator=(const SDPLoader&) = delete;

    // Takes ownership of `transport`; false, and `transport` left with the
    // caller, when it is null or a transport is already set.
    bool setLoader(std::unique_ptr<SDPLoader_Interface>&& transport);
    // Opens the transport's device.
    SDPInitResult init();
    // Loads `image` at `address`.
    SDPWriteResult writeLoader(std::vector<uint8_t> image, unsigned int address);
    // Sends the jump command; the answer is read and not judged (a chip that
    // jumps leaves the boot loader).
    void startLoader(unsigned int address);
    // The two unique-ID fuse words: CFG0 into the low, CFG1 into the high
    // 32 bits (ORed).
    SDPReadResult getFingerprint(uint64_t& value);

private:
    bool _isConnectionAlive();
    std::vector<uint8_t> _createStatusPacket();
    std::vector<uint8_t> _createWriteFilePacket(uint32_t address, uint32_t length);
    std::vector<uint8_t> _createJumpPacket(uint32_t address);
    std::vector<uint8_t> _create4ByteReadRegisterPacket(uint32_t address);
    std::vector<uint8_t> _fillCommand(uint8_t type, uint32_t address, uint8_t format, uint32_t count);
    bool _expectAck(const std::vector<uint8_t>& answer);
    bool _expectResponse(const std::vector<uint8_t>& answer);
    bool _expectSuccess(const std::vector<uint8_t>& answer);
    void _printBuffer(const std::vector<uint8_t>& buffer);

    std::unique_ptr<SDPLoader_Interface> transport;
};
