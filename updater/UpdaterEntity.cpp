// The host side of the firmware-upgrade entity (command 95). Every request is
// one raw packet 95, sub-command, arguments; every answer is the first queued
// packet whose first two bytes match (1000 ms wait). The byte-array data path
// is a UEI set of option 10 instead.
#include "updater/UpdaterEntity.h"

#include <algorithm>
#include <cstring>

#include "Kelmarion2/common/SystemClass.h"
#include "Kelmarion2/common/qError.h"
#include "Kelmarion2/common/qPlatform.h"
#include "app/log/Log.h"

using Dunvessa::Kelmarion::Link;
using Dunvessa::Kelmarion::Module;
using Dunvessa::Kelmarion::SystemClass;

namespace {
// Log category for every firmware-transfer message in this file.
constexpr unsigned FIRM = DEBUG_Network_FIRM;

// Big-endian: bytes 12 34 56 78 give 0x12345678. This order is used for the load base, load
// address and checksum in the module's packets.
uint32_t sBigEndian32(const uint8_t* bytes) {
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

// Little-endian reading, used here only to log a loader block's address.
uint32_t sLittleEndian32(const uint8_t* bytes) {
    return (static_cast<uint32_t>(bytes[3]) << 24) | (static_cast<uint32_t>(bytes[2]) << 16) |
           (static_cast<uint32_t>(bytes[1]) << 8) | bytes[0];
}

// Plain byte sum, wrapping modulo 2^32; it is compared with the checksum the module reports after
// a block.
uint32_t sSum(const uint8_t* data, uint32_t length) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum += data[i];
    return sum;
}
}  // namespace

// The module is stored before the base init, because _send and _await refuse to work without it.
// ueiData goes back to false, so data travels as raw packets until CheckUEIDataSupport succeeds.
qErr UpdaterEntity::init(Module* mod, uint8_t index, bool doValidate, bool noWait) {
    module = mod;
    validate = doValidate;
    noWaitForDrop = noWait;
    ueiData = false;
    return EntityClass::init(mod, cmdUPGRADE, index);
}

// Builds the payload as sub-command followed by arguments; sendPacket adds the command byte, so a
// request is 95, sub, args, of argLength + 1 data bytes.
qErr UpdaterEntity::_send(uint8_t sub, const uint8_t* args, uint8_t argLength) {
    if (module == nullptr) return qErrInitialization;
    uint8_t data[kPacketMaxData];
    data[0] = sub;
    // Keeps command, sub-command and arguments (argLength + 2 bytes) within kPacketMaxData, which
    // also keeps the copy below inside data.
    if (argLength > kPacketMaxData - 2) return qErrParam;
    if (argLength != 0) memcpy(&data[1], args, argLength);
    return sendPacket(cmdUPGRADE, static_cast<uint8_t>(argLength + 1), data);
}

// length enters as the number of match bytes (2), so only an answer starting 95, sub is taken;
// callers then read it as the answer's length, with their fields from answer[2] on.
qErr UpdaterEntity::_await(uint8_t sub, uint8_t* answer, uint8_t& length) {
    if (module == nullptr) return qErrInitialization;
    const uint8_t match[2] = {cmdUPGRADE, sub};
    length = 2;
    return receivePacket(match, &length, answer);
}

qErr UpdaterEntity::LoaderInit() {
    Log::log(FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    qErr err = _send(val_UPGRADE_INIT, nullptr, 0);
    if (err != qErrNone) {
        Log::log(FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", static_cast<int>(err));
        return err;
    }
    uint8_t answer[kPacketMaxData];
    uint8_t length = 0;
    err = _await(val_UPGRADE_INIT, answer, length);
    if (err != qErrNone) return err;
    // The answer must reach past byte 5, the last byte of the 4-byte load base at bytes 2 to 5;
    // the base is only logged.
    if (length <= 5) return qErrPacket;
    uint32_t base = sBigEndian32(&answer[2]);
    Log::log(FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(base), base);
    return qErrNone;
}

// The block's first 4 bytes are its load address and go out unchanged after the flags. blockSize
// is an output, the chunk size the module announces, and is set only when the answer's status is
// 0.
qErr UpdaterEntity::TransferPrepare(const uint8_t* block, uint32_t length, uint8_t flags, uint16_t& blockSize) {
    if (block == nullptr || length < 4) return qErrParam;
    uint32_t address = sBigEndian32(block);
    Log::log(FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", static_cast<int>(length), flags,
             static_cast<int>(blockSize));
    Log::log(FIRM, "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n",
             flags, block[0], block[1], block[2], block[3]);
    Log::log(FIRM, "NETWORK: Address: %d\n", static_cast<int>(address));
    const uint8_t args[5] = {flags, block[0], block[1], block[2], block[3]};
    qErr err = _send(val_UPGRADE_PREPARE, args, sizeof(args));
    if (err != qErrNone) {
        Log::log(FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", static_cast<int>(err));
        return err;
    }
    uint8_t answer[kPacketMaxData];
    uint8_t answerLength = 0;
    err = _await(val_UPGRADE_STATUS, answer, answerLength);
    if (err != qErrNone) return err;
    // 95, 7, status, block size (16 bits): a shorter answer carries no size.
    if (answerLength < 5 || answer[2] != 0) {
        Log::log(FIRM, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return qErrInvalidOption;
    }
    // Example: the answer 95 7 00 02 00 gives a block size of 0x0200 = 512.
    blockSize = static_cast<uint16_t>((answer[3] << 8) | answer[4]);
    Log::log(FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", static_cast<int>(blockSize));
    return qErrNone;
}

qErr UpdaterEntity::LoaderStart() {
    Log::log(FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    qErr err = _send(val_UPGRADE_LOAD, nullptr, 0);
    if (err != qErrNone) {
        Log::log(FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", static_cast<int>(err));
        return err;
    }
    uint8_t answer[kPacketMaxData];
    uint8_t length = 0;
    // A first answer ends the start at once; the reconnect path below is taken only when none
    // came.
    if (_await(val_UPGRADE_LOAD, answer, length) == qErrNone) {
        Log::log(FIRM, "NETWORK: Loader validated start\n");
        return qErrNone;
    }
    // The module may leave its link when the loader starts; find it again and
    // take the answer it sends once it is back.
    err = _reconnect(500);
    if (err != qErrNone) {
        Log::log(FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", static_cast<int>(err),
                 qError_GetErrorText(err));
        return qErrTimeout;
    }
    err = _await(val_UPGRADE_LOAD, answer, length);
    if (err == qErrNone) {
        Log::log(FIRM, "NETWORK: Loader validated start (Reconnect)\n");
        return qErrNone;
    }
    Log::log(FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", static_cast<int>(err),
             qError_GetErrorText(err));
    return qErrTimeout;
}

qErr UpdaterEntity::LoaderTransfer(const uint8_t* block, uint32_t length) {
    if (block == nullptr || length < 4) return qErrParam;
    Log::log(FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", sLittleEndian32(block),
             static_cast<int>(length - 4));
    uint32_t count = 0;
    // Skips the 4-byte load address and sends the rest as one block; the packet count is not used.
    return _block_transfer(block + 4, length - 4, count);
}

qErr UpdaterEntity::FirmwareTransfer(const uint8_t* block, uint32_t length, uint16_t blockSize,
                                     UpdaterDisplayInterface& display) {
    if (block == nullptr || length < 4) return qErrParam;
    Log::log(FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", sBigEndian32(block),
             static_cast<int>(length - 4));
    const uint8_t* image = block + 4;
    // The 4-byte load address is not sent here; TransferPrepare has already given it to the
    // module.
    uint32_t remaining = length - 4;
    uint32_t sent = 0;
    uint32_t count = 0;
    qErr err = qErrNone;
    // A module that announces no chunk size would have the loop below send
    // nothing for ever.
    if (blockSize == 0 && remaining != 0) {
        Log::log(FIRM, "NETWORK: Module announced a block size of 0\n");
        err = qErrInvalidOption;
    }
    display.display_progress(true);
    // Each chunk is sent, then written with FirmwareWrite; an error from either ends the loop.
    // Example: length 1028 and blockSize 512 make two chunks of 512, with progress at 516/1028
    // after the first and 1.0 after the second.
    while (remaining != 0 && err == qErrNone) {
        uint32_t chunk = std::min<uint32_t>(remaining, blockSize);
        err = _block_transfer(image + sent, chunk, count);
        if (err != qErrNone) break;
        sent += chunk;
        remaining -= chunk;
        // The fraction counts the 4 address bytes as done from the start, so it reaches 1.0
        // exactly when nothing remains.
        display.update_progress(static_cast<double>(length - remaining) / static_cast<double>(length), nullptr);
        Log::log(FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", static_cast<int>(chunk),
                 static_cast<int>(remaining), static_cast<int>(length));
        err = FirmwareWrite(chunk);
    }
    // The progress display is closed on every path, failures included.
    display.display_progress(false);
    Log::log(FIRM, "NETWORK: transferred %d of %d bytes\n", static_cast<int>(sent), static_cast<int>(length));
    if (err != qErrNone) Log::log(0, "NETWORK: Failed to transfer firmware\n");
    return err;
}

qErr UpdaterEntity::FirmwareWrite(uint32_t count) {
    Log::log(FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n", static_cast<int>(count));
    // The count travels as 16 bits, high byte first: 512 gives 02 00, and any bits above 16 are
    // dropped.
    const uint8_t args[2] = {static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    qErr err = _send(val_UPGRADE_WRITE, args, sizeof(args));
    if (err != qErrNone) {
        Log::log(FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", static_cast<int>(err),
                 qError_GetErrorText(err));
        return err;
    }
    uint8_t answer[kPacketMaxData];
    uint8_t length = 0;
    err = _await(val_UPGRADE_STATUS, answer, length);
    // A status byte other than 0, a missing one, or no answer at all yields qErrInvalidOption.
    if (err != qErrNone || length < 3 || answer[2] != 0) {
        Log::log(FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        return qErrInvalidOption;
    }
    Log::log(FIRM, "NETWORK: Loader validated write\n\n");
    return qErrNone;
}

// The whole block goes out as one UEI set of option val_UPGRADE_DATA_UEI; the packet count is left
// untouched, and only the running sum grows.
qErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* data, uint32_t length, uint32_t&, uint32_t& sum) {
    Log::log(FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n", static_cast<int>(length));
    qErr err = setUEIBytes(val_UPGRADE_DATA_UEI, data, length);
    if (err != qErrNone) {
        Log::log(FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", static_cast<int>(err));
        return err;
    }
    sum += sSum(data, length);
    Log::log(FIRM, "\nNETWORK: accepted %d bytes \n", static_cast<int>(length));
    return qErrNone;
}

qErr UpdaterEntity::_block_transfer(const uint8_t* data, uint32_t length, uint32_t& count) {
    Log::log(FIRM, "\nNETWORK: Block Transfer\n");
    uint32_t sum = 0;
    uint32_t position = 0;
    qErr err = qErrNone;
    // The sum covers only bytes the module accepted, so that it can later match the module's
    // checksum for the block.
    if (ueiData) {
        err = _block_transfer_uei_helper(data, length, count, sum);
        if (err != qErrNone) return err;
    } else {
        int repeats = 0;
        uint8_t packet[1 + DATA_PACKET_BYTES];
        uint8_t answer[kPacketMaxData];
        // Packets of up to DATA_PACKET_BYTES go out in order. position advances only when the
        // module reports exactly n bytes accepted; otherwise the same bytes are sent again.
        while (position < length && err == qErrNone) {
            uint32_t n = std::min<uint32_t>(length - position, DATA_PACKET_BYTES);
            Log::log(FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", static_cast<int>(n));
            memcpy(packet, data + position, n);
            err = _send(val_UPGRADE_DATA, packet, static_cast<uint8_t>(n));
            if (err != qErrNone) {
                Log::log(FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", static_cast<int>(err));
                return err;
            }
            uint8_t answerLength = 0;
            if (_await(val_UPGRADE_DATA, answer, answerLength) != qErrNone) {
                Log::log(FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
                err = qErrPacket;
                break;
            }
            // 95, 1, accepted count; an answer without the count accepts nothing.
            int accepted = answerLength >= 3 ? answer[2] : 0;
            if (accepted != static_cast<int>(n)) {
                Log::log(FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", accepted,
                         static_cast<int>(n));
                // The same bytes go out again, but not for ever.
                if (++repeats > DATA_REPEAT_LIMIT) {
                    Log::log(0, "\nNETWORK: Giving up on a data packet after %d wrong byte counts.\n", repeats);
                    err = qErrPacket;
                }
                continue;
            }
            repeats = 0;
            sum += sSum(data + position, n);
            position += n;
            ++count;
            Log::log(FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", static_cast<int>(n),
                     static_cast<int>(length - position), static_cast<int>(length));
        }
    }
    Log::log(FIRM, "\nNETWORK: transferred %d of %d bytes\n", static_cast<int>(position), static_cast<int>(length));
    // Without validation the block counts as done once every byte was accepted.
    if (err != qErrNone || !validate) return err;

    Log::log(FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    // The send result is not checked; a failed send shows up as a missing status answer.
    _send(val_UPGRADE_SUM, nullptr, 0);
    uint8_t answer[kPacketMaxData];
    uint8_t answerLength = 0;
    if (_await(val_UPGRADE_STATUS, answer, answerLength) != qErrNone) {
        Log::log(FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        return qErrPacket;
    }
    // 95, 7, status, checksum (32 bits); a shorter answer cannot confirm the sum.
    uint8_t status = answerLength >= 3 ? answer[2] : 0xFF;
    uint32_t theirs = answerLength >= 7 ? sBigEndian32(&answer[3]) : 0;
    if (status != 0 || answerLength < 7 || theirs != sum) {
        Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum, theirs);
        return qErrInvalidOption;
    }
    Log::log(FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", status, sum, theirs,
             static_cast<int>(count));
    return qErrNone;
}

qErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
    Log::log(FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    // The wait below runs even when the reboot request could not be sent; the send error is kept
    // as the result.
    qErr result = _send(val_UPGRADE_REBOOT, nullptr, 0);
    if (result != qErrNone) Log::log(FIRM, "NETWORK: Error sending Loader REBOOT\n");
    uint32_t polls = 0;
    bool stillUp = false;
    // Each round waits up to REBOOT_POLL_MS for the link to drop. With noWaitForDrop set, one
    // round is made and then the wait ends whether or not the link dropped.
    while (module != nullptr && module->isConnected()) {
        // A module whose link never drops must not hold the program for ever.
        if (polls == REBOOT_POLL_LIMIT) {
            stillUp = true;
            break;
        }
        // One check interval, ended early when the link drops, so the update
        // ends as soon as the module has gone to restart.
        module->awaitDisconnect(REBOOT_POLL_MS);
        ++polls;
        display.update_spinner(true, "Verifying Update");
        Log::log(FIRM, "Waiting for link to drop.\n");
        Log::log(FIRM, "Rebooting Device\n");
        if (noWaitForDrop) break;
    }
    display.update_spinner(false, "Verifying Update");
    if (stillUp) {
        display.message(UpdaterDisplayInterface::ERROR,
                        "Device did not restart: still connected %u seconds after the reboot request",
                        static_cast<unsigned>(REBOOT_POLL_LIMIT * REBOOT_POLL_MS / 1000));
        // A send error is kept in preference to the time-out.
        if (result == qErrNone) result = qErrTimeout;
    }
    return result;
}

qErr UpdaterEntity::_reconnect(uint32_t delayMs) {
    if (module == nullptr) return qErrInitialization;
    // The link is closed first, so each reconnect starts from a closed link.
    module->disconnect();
    qErr err = qErrNotFound;
    // Makes up to RECONNECT_ATTEMPTS tries and sleeps delayMs after every failure, the last one
    // included. The last error is returned; qErrNotFound comes back only when no attempt runs.
    for (int attempt = 1; attempt <= RECONNECT_ATTEMPTS; ++attempt) {
        Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", attempt,
                 RECONNECT_ATTEMPTS);
        err = module->reconnect();
        if (err == qErrNone) {
            Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
            break;
        }
        Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", static_cast<int>(delayMs));
        qTime_MSSleep(delayMs);
    }
    return err;
}

qErr UpdaterEntity::CheckUEIDataSupport() {
    if (module == nullptr) return qErrInitialization;
    qErr err = module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, 0x80);
    Log::log(FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", static_cast<int>(err));
    // Success switches _block_transfer to the UEI data path for the rest of this entity's use; a
    // failure leaves the current choice as it is.
    if (err == qErrNone) ueiData = true;
    return err;
}

qErr UpdaterEntity::CheckPooledPacketsSupport() {
    if (module == nullptr) return qErrInitialization;
    // Reads the protocol features through the system entity at index 0 of the same module.
    SystemClass system;
    system.init(module, 0);
    uint32_t features = 0;
    qErr err = system.getProtocolFeatures(&features);
    Log::log(FIRM, "NETWORK: Protocol Version: %d Error: %d\n", static_cast<int>(features), static_cast<int>(err));
    if (err != qErrNone) return err;
    // With bit 31 clear, nothing changes and the result is success; with it set, pooled packets
    // are turned on for the module's link.
    if ((features & 0x80000000u) == 0) return qErrNone;
    Link* link = module->getLink();
    if (link == nullptr) return qErrConnection;
    return link->enablePooledPackets(true);
}
