#pragma once
// UpdaterEntity: the host side of a running module's firmware-upgrade entity
// (command 95). It starts the module's resident loader, announces each block
// at its load address, sends the block's bytes (small data packets, or one UEI
// byte array per chunk when the module offers it), has the module check a
// checksum of every chunk, commits the chunk to flash, and finally reboots the
// module and waits for its link to drop. It holds no connection of its own:
// every request goes over the module's link.
#include <cstdint>

#include "Kelmarion2/common/Entity.h"
#include "Kelmarion2/common/Module.h"
#include "app/log/UpdaterDisplayInterface.h"

class UpdaterEntity : public Dunvessa::Kelmarion::EntityClass {
public:
    static constexpr uint8_t cmdUPGRADE = 95;

    // Sub-commands (second data byte of a request or answer).
    static constexpr uint8_t val_UPGRADE_INIT = 0;
    static constexpr uint8_t val_UPGRADE_DATA = 1;
    static constexpr uint8_t val_UPGRADE_LOAD = 2;
    static constexpr uint8_t val_UPGRADE_PREPARE = 3;
    static constexpr uint8_t val_UPGRADE_SUM = 4;
    static constexpr uint8_t val_UPGRADE_WRITE = 5;
    static constexpr uint8_t val_UPGRADE_REBOOT = 6;
    static constexpr uint8_t val_UPGRADE_STATUS = 7;
    static constexpr uint8_t val_UPGRADE_DATA_UEI = 10;

    // Data bytes carried by one data packet.
    static constexpr uint32_t DATA_PACKET_BYTES = 26;
    // Pause between link checks after the reboot request.
    static constexpr uint32_t REBOOT_POLL_MS = 250;
    // Link checks after the reboot request before giving up on the drop
    // (40 x 250 ms: a module gets 10 s to leave its link).
    static constexpr uint32_t REBOOT_POLL_LIMIT = 40;
    // Reconnection attempts when the LOAD answer is lost.
    static constexpr int RECONNECT_ATTEMPTS = 5;
    // Times one data packet is sent again after answers reporting a wrong
    // byte count before the chunk fails.
    static constexpr int DATA_REPEAT_LIMIT = 8;

    UpdaterEntity() = default;
    ~UpdaterEntity() override = default;

    qErr init(Dunvessa::Kelmarion::Module* module, uint8_t index, bool validate, bool noWaitForDrop);

    qErr LoaderInit();
    qErr TransferPrepare(const uint8_t* block, uint32_t length, uint8_t flags, uint16_t& blockSize);
    qErr LoaderStart();
    qErr LoaderTransfer(const uint8_t* block, uint32_t length);
    qErr FirmwareTransfer(const uint8_t* block, uint32_t length, uint16_t blockSize,
                          UpdaterDisplayInterface& display);
    qErr FirmwareWrite(uint32_t count);
    // Sends REBOOT and waits for the link to drop; qErrTimeout when a directly
    // attached module is still connected after REBOOT_POLL_LIMIT checks.
    qErr LoaderReboot(UpdaterDisplayInterface& display);
    qErr CheckUEIDataSupport();
    qErr CheckPooledPacketsSupport();

    bool usesUEIData() const { return ueiData; }

private:
    qErr _block_transfer(const uint8_t* data, uint32_t length, uint32_t& count);
    qErr _block_transfer_uei_helper(const uint8_t* data, uint32_t length, uint32_t& count, uint32_t& sum);
    qErr _reconnect(uint32_t delayMs);
    // Sends 95, sub-command and arguments to the module.
    qErr _send(uint8_t sub, const uint8_t* args, uint8_t argLength);
    // Waits for the first packet starting with 95, sub; the whole answer
    // (command byte included) lands in answer, its size in length.
    qErr _await(uint8_t sub, uint8_t* answer, uint8_t& length);

    Dunvessa::Kelmarion::Module* module = nullptr;
    bool validate = true;
    bool noWaitForDrop = false;
    bool ueiData = false;
};
