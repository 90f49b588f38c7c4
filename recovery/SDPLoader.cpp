/*
 * Drives the i.MX ROM boot loader through the transport held in `transport`: each operation builds
 * a 17-byte command report with _fillCommand, sends it with writeData, reads the reply with
 * readData and judges it through the transport's getDataFromBuffer. setLoader has to succeed
 * first; without a transport init returns NoTransport, writeLoader and getFingerprint return
 * NoAnswer and startLoader does nothing. writeLoader and getFingerprint first probe the line with
 * status requests. writeLoader then streams the image as data reports, checking for unsolicited
 * answers between them, and reads one final status.
 */
#include "recovery/SDPLoader.h"

#include <string>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <utility>

#include "app/log/Log.h"
#include "recovery/IMX1050.h"

namespace {

// Command types; the type byte travels twice.
constexpr uint8_t SDP_READ_REGISTER = 0x01;
constexpr uint8_t SDP_WRITE_FILE = 0x04;
constexpr uint8_t SDP_ERROR_STATUS = 0x05;
constexpr uint8_t SDP_JUMP_ADDRESS = 0x0B;
constexpr uint8_t SDP_FORMAT_32BIT = 0x20;

// First byte of every packet: report ID 1 marks a command report, 2 a data report; the serial
// transport drops this byte before sending.
constexpr uint8_t REPORT_COMMAND = 1;
constexpr uint8_t REPORT_DATA = 2;

constexpr uint32_t RESPONSE_ACK = 0xF0F0F0F0;
constexpr uint32_t RESPONSE_COMPLETE = 0x88888888;

// Each answer is awaited this long; the serial transport waits out the whole span, so every
// command there costs at least 100 ms.
constexpr unsigned int ANSWER_TIMEOUT_MS = 100;
constexpr int ALIVE_ATTEMPTS = 5;

// Writes `value` most significant byte first; `at + 3` has to lie inside the packet. Example:
// 0x12345678 at 3 gives 12 34 56 78 in bytes 3 to 6.
void putBigEndian32(std::vector<uint8_t>& packet, size_t at, uint32_t value) {
    packet[at] = static_cast<uint8_t>(value >> 24);
    packet[at + 1] = static_cast<uint8_t>(value >> 16);
    packet[at + 2] = static_cast<uint8_t>(value >> 8);
    packet[at + 3] = static_cast<uint8_t>(value);
}

}  // namespace

bool SDPLoader::setLoader(std::unique_ptr<SDPLoader_Interface>&& newTransport) {
    if (newTransport == nullptr || transport != nullptr) return false;
    transport = std::move(newTransport);
    return true;
}

SDPInitResult SDPLoader::init() {
    if (transport == nullptr) return SDPInitResult::NoTransport;
    return transport->init() ? SDPInitResult::Ready : SDPInitResult::NotOpened;
}

// Layout: report ID, type twice, address (BE), format, count (BE), data (0),
// reserved (0).
std::vector<uint8_t> SDPLoader::_fillCommand(uint8_t type, uint32_t address, uint8_t format, uint32_t count) {
    // Zero-filled to all 17 bytes, so the data field and reserved tail need no writes. Example:
    // write-file at 0x12345678 for 2500 bytes gives 01 04 04 12 34 56 78 20 00 00 09 C4 and five
    // zeros.
    std::vector<uint8_t> packet(MAX_COMMAND_BYTES, 0);
    packet[0] = REPORT_COMMAND;
    packet[1] = type;
    packet[2] = type;
    putBigEndian32(packet, 3, address);
    packet[7] = format;
    putBigEndian32(packet, 8, count);
    return packet;
}

std::vector<uint8_t> SDPLoader::_createStatusPacket() { return _fillCommand(SDP_ERROR_STATUS, 0, 0, 0); }

std::vector<uint8_t> SDPLoader::_createWriteFilePacket(uint32_t address, uint32_t length) {
    return _fillCommand(SDP_WRITE_FILE, address, SDP_FORMAT_32BIT, length);
}

std::vector<uint8_t> SDPLoader::_createJumpPacket(uint32_t address) {
    return _fillCommand(SDP_JUMP_ADDRESS, address, 0, 0);
}

std::vector<uint8_t> SDPLoader::_create4ByteReadRegisterPacket(uint32_t address) {
    return _fillCommand(SDP_READ_REGISTER, address, SDP_FORMAT_32BIT, 4);
}

// Accepts any answer the transport size-accepts, whatever its word holds; value starts at 0
// because getDataFromBuffer ORs into it.
bool SDPLoader::_expectResponse(const std::vector<uint8_t>& answer) {
    uint32_t value = 0;
    return transport->getDataFromBuffer(answer, 0, value);
}

bool SDPLoader::_expectAck(const std::vector<uint8_t>& answer) {
    uint32_t value = 0;
    return transport->getDataFromBuffer(answer, 0, value) && value == RESPONSE_ACK;
}

bool SDPLoader::_expectSuccess(const std::vector<uint8_t>& answer) {
    uint32_t value = 0;
    return transport->getDataFromBuffer(answer, 0, value) && value == RESPONSE_COMPLETE;
}

// Returns before formatting when the channel is off. Bytes print as unpadded hex plus a blank, so
// 0x05 becomes "5 " and 0xC4 "C4 "; three characters per byte is the most reserved.
void SDPLoader::_printBuffer(const std::vector<uint8_t>& buffer) {
    if (!Log::IsActive(DEBUG_iMXSerial)) return;
    std::string text;
    text.reserve(buffer.size() * 3 + 1);
    char hex[8];
    for (uint8_t byte : buffer) {
        snprintf(hex, sizeof(hex), "%X ", byte);
        text += hex;
    }
    Log::log(DEBUG_iMXSerial, "%s\n", text.c_str());
}

// A fresh status request per attempt; the first answer of usable size ends the probe, and a failed
// write is logged as 0 bytes while the attempt still reads.
bool SDPLoader::_isConnectionAlive() {
    for (int attempt = 0; attempt < ALIVE_ATTEMPTS; ++attempt) {
        std::vector<uint8_t> command = _createStatusPacket();
        _printBuffer(command);
        ssize_t written = transport->writeData(command);
        Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(written < 0 ? 0 : written));
        std::vector<uint8_t> answer;
        ssize_t got = transport->readData(answer, ANSWER_TIMEOUT_MS);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", got);
        _printBuffer(answer);
        if (_expectResponse(answer)) return true;
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

SDPWriteResult SDPLoader::writeLoader(std::vector<uint8_t> image, unsigned int address) {
    if (transport == nullptr || !_isConnectionAlive()) return SDPWriteResult::NoAnswer;

    std::vector<uint8_t> command = _createWriteFilePacket(address, static_cast<uint32_t>(image.size()));
    _printBuffer(command);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", transport->writeData(command));

    int total = 0;
    int loop = 0;
    size_t consumed = 0;
    std::vector<uint8_t> packet;
    packet.reserve(MAX_WRITE_BYTES + 1);
    while (consumed < image.size()) {
        // The boot loader stays silent until the whole file is in; anything
        // it says now is an error report.
        std::vector<uint8_t> early;
        // A zero timeout only takes what is already waiting, so with the serial transport a quiet
        // boot loader costs no time per chunk.
        ssize_t got = transport->readData(early, 0);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", got);
        if (got != 0) {
            _printBuffer(early);
            if (got < 0)
                Log::log(DEBUG_iMXSerial, "Error: connection to the boot loader lost. Aborting\n");
            else
                // "transfering" is kept verbatim on purpose: logs are compared against it.
                Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return SDPWriteResult::Interrupted;
        }
        // Every chunk but the last is MAX_WRITE_BYTES long. Example: a 2500-byte image goes out as
        // 1024, 1024 and 452 data bytes in packets of 1025, 1025 and 453; an empty image sends no
        // data report at all.
        size_t chunk = std::min<size_t>(MAX_WRITE_BYTES, image.size() - consumed);
        packet.assign(1, REPORT_DATA);
        packet.insert(packet.end(), image.begin() + static_cast<ptrdiff_t>(consumed),
                      image.begin() + static_cast<ptrdiff_t>(consumed + chunk));
        ssize_t sent = transport->writeData(packet);
        // Advanced by the whole chunk even when fewer bytes were reported sent; only a negative
        // result stops the loop.
        consumed += chunk;
        if (sent < 0) {
            // A dead port would swallow the rest of the image without a word.
            Log::log(DEBUG_iMXSerial, "Error: writing to the boot loader failed (%zd). Aborting\n", sent);
            return SDPWriteResult::Interrupted;
        }
        total += static_cast<int>(sent);
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n", sent, total, loop,
                 static_cast<long>(consumed), static_cast<ssize_t>(packet.size()));
        ++loop;
    }

    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
    std::vector<uint8_t> answer;
    // The read result is not checked; an empty or short answer simply fails _expectSuccess.
    transport->readData(answer, ANSWER_TIMEOUT_MS);
    Log::log(DEBUG_iMXSerial, "Data Read: \n");
    _printBuffer(answer);
    if (_expectSuccess(answer)) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return SDPWriteResult::Written;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return SDPWriteResult::NotCompleted;
}

void SDPLoader::startLoader(unsigned int address) {
    if (transport == nullptr) return;
    std::vector<uint8_t> command = _createJumpPacket(address);
    _printBuffer(command);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", transport->writeData(command));
    std::vector<uint8_t> answer;
    transport->readData(answer, ANSWER_TIMEOUT_MS);
    _printBuffer(answer);
}

SDPReadResult SDPLoader::getFingerprint(uint64_t& value) {
    if (transport == nullptr || !_isConnectionAlive()) return SDPReadResult::NoAnswer;
    const uint32_t addresses[2] = {IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG0_OFFSET,
                                   IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG1_OFFSET};
    for (int word = 0; word < 2; ++word) {
        std::vector<uint8_t> command = _create4ByteReadRegisterPacket(addresses[word]);
        _printBuffer(command);
        ssize_t written = transport->writeData(command);
        Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(written < 0 ? 0 : written));
        std::vector<uint8_t> answer;
        ssize_t got = transport->readData(answer, ANSWER_TIMEOUT_MS);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", got);
        _printBuffer(answer);
        uint32_t fuse = 0;
        if (!transport->getDataFromBuffer(answer, 0, fuse)) return SDPReadResult::WrongSize;
        // `value` is not cleared here, so the caller's bits survive and it starts at 0 for a clean
        // result; when the second read fails, the first word is already ORed in.
        value |= static_cast<uint64_t>(fuse) << (32 * word);
    }
    return SDPReadResult::Read;
}
