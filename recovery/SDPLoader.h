#pragma once
// Serial download protocol of the i.MX RT1050 ROM boot loader: builds the
// command and data packets, sends them through an SDPLoader_Interface and
// judges the answers. Results are small integers (see the operations).
#include <cstdint>
#include <vector>

#include "recovery/SDPLoader_Interface.h"

class SDPLoader {
public:
    SDPLoader() = default;
    ~SDPLoader();
    SDPLoader(const SDPLoader&) = delete;
    SDPLoader& operator=(const SDPLoader&) = delete;

    // Takes ownership of `transport`; false (nothing taken) when it is null
    // or a transport is already set.
    bool setLoader(SDPLoader_Interface* transport);
    // 1 without a transport, 0 when the transport opened, 6 when it did not.
    int init();
    // Loads `image` at `address`: 0 success, 2 the boot loader does not
    // answer, 3 the boot loader answered (or the port failed) during the
    // transfer, 4 the final status was not "complete".
    int writeLoader(std::vector<uint8_t> image, unsigned int address);
    // Sends the jump command; the answer is read and not judged (a chip that
    // jumps leaves the boot loader).
    void startLoader(unsigned int address);
    // The two unique-ID fuse words: CFG0 into the low, CFG1 into the high
    // 32 bits (ORed). 2 the boot loader does not answer, 7 an answer of the
    // wrong size, else 0.
    int getFingerprint(uint64_t& value);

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

    SDPLoader_Interface* transport = nullptr;
};
