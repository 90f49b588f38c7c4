// LPC17xx recovery steps: the fingerprint through the serial ISP boot loader,
// and programming a descrambled firmware image through it.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Kelmarion2/common/qError.h"
#include "app/log/Log.h"
#include "recovery/NXPSerialClass.h"
#include "updater/RecoverySteps.h"

namespace {

// The rate the boot loader was last synchronised at, by port: the boot loader
// keeps it until told otherwise ("B") or reset, so the programming step must
// start talking at that rate whatever rate it is asked to program at.
std::string sSyncedPort;
unsigned int sSyncedBaud = 0;

// The rate the fingerprint step of a recovery synchronises at.
constexpr unsigned int DEFAULT_SYNC_BAUD = 115200;

struct Piece {
    unsigned int address;
    const unsigned char* data;
    unsigned int size;
};

// Opens the port at the synchronised rate, checks the boot loader is still in
// step (it may have been reset: then synchronise again), and moves it and the
// port to `baud` when that differs.
qErr sReachBootLoader(NXPSerialClass& isp, const std::string& port, unsigned int baud) {
    const unsigned int synced =
        sSyncedPort == port && sSyncedBaud != 0 ? sSyncedBaud : NXPSerialClass::RATES[NXPSerialClass::RateIndex(DEFAULT_SYNC_BAUD)];
    qErr err = isp.Connect(port.c_str(), synced);
    if (err != qErrNone) return err;
    err = isp.CheckInStep(false);
    if (err != qErrNone) {
        if (err == qErrConnection || err == qErrIO) return err;
        Log::log(DEBUG_Updater, "\n\tBoot loader not in step, synchronising again:\n");
        err = isp.Sync();
        if (err != qErrNone) return err;
        sSyncedPort = port;
        sSyncedBaud = isp.BaudRate();
    }
    const unsigned int wanted = NXPSerialClass::RATES[NXPSerialClass::RateIndex(baud)];
    if (wanted == isp.BaudRate()) return qErrNone;
    // The boot loader switches after its answer, which comes at the old rate.
    Log::log(DEBUG_Updater, "\n\tSet boot loader rate %u:\n", wanted);
    err = isp.SetBaudRate(wanted);
    if (err != qErrNone) {
        // Refused (a rate the boot loader does not take): stay at the rate it
        // has; the flash ends the same.
        Log::log(DEBUG_Updater, "Boot loader refused rate %u, staying at %u\n", wanted, isp.BaudRate());
        return err == qErrParam ? qErrNone : err;
    }
    sSyncedPort = port;
    sSyncedBaud = wanted;
    err = isp.Connect(port.c_str(), wanted);
    if (err != qErrNone) return err;
    return isp.CheckInStep(false);
}

// Writes one piece through RAM and copies it into flash. The RAM write is the
// full copy length: the bytes past the image are 0xFF (erased flash), so a
// piece of any length programs and no stale RAM lands in flash.
qErr sProgramPiece(NXPSerialClass& isp, const Piece& piece, std::vector<unsigned char>& scratch) {
    const unsigned int copyLength = NXPSerialClass::CopyLength(piece.size);
    Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", piece.size, piece.address);
    scratch.assign(copyLength, 0xFF);
    std::copy(piece.data, piece.data + piece.size, scratch.begin());
    Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", copyLength, NXPSerialClass::WRITE_ADDRESS);
    qErr err = isp.Write(NXPSerialClass::WRITE_ADDRESS, copyLength, scratch.data());
    if (err != qErrNone) {
        Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
        return err;
    }
    const unsigned int first = NXPSerialClass::SectorFromAddress(piece.address);
    const unsigned int last = NXPSerialClass::SectorFromAddress(piece.address + copyLength - 1);
    Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", first, last);
    err = isp.Prepare(first, last);
    if (err != qErrNone) {
        Log::log(DEBUG_Updater, "\t Prepare failed\n");
        return err;
    }
    Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", copyLength, NXPSerialClass::WRITE_ADDRESS,
             piece.address);
    err = isp.CopyToFlash(piece.address, NXPSerialClass::WRITE_ADDRESS, copyLength);
    if (err != qErrNone) {
        Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
        return err;
    }
    return qErrNone;
}

// Whether a piece's flash range touches sector 0, which holds the vector table
// the boot ROM checks before it starts user code.
bool sTouchesSectorZero(const Piece& piece) {
    return NXPSerialClass::SectorFromAddress(piece.address) == 0;
}

// Reads the vector table back from flash: the boot ROM starts the firmware
// only from what is there, so it must be what the first block wrote.
qErr sVerifyVectorTable(NXPSerialClass& isp, const std::vector<BirdBlock>& blocks) {
    constexpr unsigned int TABLE_BYTES = 32;
    if (blocks.empty() || blocks.front().address != 0 || blocks.front().imageLength() < TABLE_BYTES) return qErrNone;
    unsigned char back[TABLE_BYTES];
    Log::log(DEBUG_Updater, "\n\tRead back the vector table:\n");
    qErr err = isp.Read(0, TABLE_BYTES, back);
    if (err != qErrNone) return err;
    if (memcmp(back, blocks.front().image(), TABLE_BYTES) != 0) {
        Log::log(DEBUG_Updater, "\t Vector table in flash differs from the image\n");
        return qErrIO;
    }
    return qErrNone;
}

}  // namespace

bool updater_helpers::get_fingerprint_lpc(std::string port, unsigned int baud, Fingerprint& fingerprint) {
    NXPSerialClass isp;
    qErr err = isp.Connect(port.c_str(), baud);
    if (err != qErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", err);
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    err = isp.Sync();
    if (err != qErrNone) {
        // A boot loader synchronised by an earlier run answers commands, not
        // the opening "?": it is usable as it is.
        if (err == qErrConnection || isp.CheckInStep(true) != qErrNone) {
            Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", err);
            return false;
        }
    }
    sSyncedPort = port;
    sSyncedBaud = isp.BaudRate();
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    err = isp.GetDeviceID();
    if (err != qErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    for (int i = 0; i < 4; ++i) fingerprint.words[i] = isp.DeviceSerial()[i];
    return true;
}

bool updater_helpers::recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& file, std::string& port,
                                           unsigned int baud, Fingerprint& fingerprint) {
    (void)fingerprint;
    NXPSerialClass isp;
    auto fail = [&](qErr err) {
        display.display_progress(false);
        // A boot loader that refused a command is back at its command prompt:
        // leave it echoing, as it was found. After a lost or broken transfer
        // it may still wait for data, and the port may be gone.
        if (err == qErrParam) isp.SetEcho(true);
        // "transfering" is kept verbatim on purpose: users and tests match the message.
        display.message(UpdaterDisplayInterface::ERROR, "Recovery Error transfering data to device ==> [%d, %s]",
                        static_cast<int>(err), qError_GetErrorText(err));
        return false;
    };

    qErr err = sReachBootLoader(isp, port, baud);
    if (err != qErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
        return fail(err);
    }
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if ((err = isp.Unlock()) != qErrNone) {
        Log::log(DEBUG_Network, "Could not unlock\n");
        return fail(err);
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if ((err = isp.Prepare(0, 29)) != qErrNone) {
        Log::log(DEBUG_Network, "Could not prepare\n");
        return fail(err);
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if ((err = isp.Erase(0, 29)) != qErrNone) {
        Log::log(DEBUG_Network, "Could not erase\n");
        return fail(err);
    }
    isp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", file.path.c_str());

    const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    const int shownTotal = static_cast<int>(blocks.size()) - 1;
    std::vector<unsigned char> scratch;
    // Pieces that touch sector 0 go last, so a recovery cut off midway leaves
    // no valid vector table and the chip comes back up in the boot loader.
    std::vector<Piece> deferred;
    int blockNumber = 0;
    unsigned int totalBytes = 0;
    for (const BirdBlock& block : blocks) {
        if (block.length == 8) break;
        ++blockNumber;
        const unsigned int length = block.imageLength();
        unsigned int address = block.address;
        const unsigned char* image = block.image();
        display.message(UpdaterDisplayInterface::INFO, "Transferring firmware block %d of %d, %d bytes", blockNumber,
                        shownTotal, static_cast<int>(length));
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", length, address);
        unsigned int offset = 0;
        while (offset < length) {
            const unsigned int size = std::min(4096u, length - offset);
            const Piece piece{address, image + offset, size};
            if (sTouchesSectorZero(piece)) {
                deferred.push_back(piece);
            } else if ((err = sProgramPiece(isp, piece, scratch)) != qErrNone) {
                return fail(err);
            }
            address += size;
            offset += size;
            display.update_progress(length ? static_cast<double>(offset) / length : 1.0, nullptr);
        }
        display.display_progress(false);
        totalBytes += length;
    }
    for (const Piece& piece : deferred)
        if ((err = sProgramPiece(isp, piece, scratch)) != qErrNone) return fail(err);
    if ((err = sVerifyVectorTable(isp, blocks)) != qErrNone) return fail(err);

    display.message(UpdaterDisplayInterface::INFO, "Transferred %d blocks, %d total bytes", shownTotal,
                    static_cast<int>(totalBytes));
    err = isp.SetEcho(true);
    if (err != qErrNone) {
        // "transfering" is kept verbatim on purpose: users and tests match the message.
        display.message(UpdaterDisplayInterface::ERROR, "Recovery Error transfering data to device ==> [%d, %s]",
                        static_cast<int>(err), qError_GetErrorText(err));
        return false;
    }
    display.message(UpdaterDisplayInterface::INFO, "Rebooting Device");
    err = isp.ExecuteFrom(0);
    if (err != qErrNone) {
        // The boot loader did not hand the chip to the new firmware.
        display.message(UpdaterDisplayInterface::ERROR, "The chip refused to run the new firmware ==> [%d, %s]",
                        static_cast<int>(err), qError_GetErrorText(err));
        return false;
    }
    return true;
}
