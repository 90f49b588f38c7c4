/*
 * Carries the serial-download protocol over hidapi. init starts hidapi and opens the device by VID
 * and PID. writeData sends one packet as a report, and readData appends input reports to an answer
 * vector. getDataFromBuffer takes a little-endian word out of a complete answer of one report 3
 * plus one report 4. The destructor closes the handle and calls hid_exit only if hid_init
 * succeeded.
 */
#include "recovery/HID_SDPLoader.h"

#include <algorithm>

#include "app/log/Log.h"

namespace {
constexpr uint8_t REPORT_HAB_MODE = 3;
constexpr size_t HAB_REPORT_BYTES = 5;                            // ID and 4 status bytes
// The only answer size getDataFromBuffer accepts: one report 3 counted as 5 bytes plus one
// full-length report 4.
constexpr size_t ANSWER_BYTES = HAB_REPORT_BYTES + MAX_READ_BYTES;  // report 3 and report 4
// A device that never stops sending cannot keep one read going for ever.
constexpr size_t MAX_ANSWER_BYTES = 64 * MAX_READ_BYTES;
}  // namespace

HID_SDPLoader::HID_SDPLoader(uint16_t vid, uint16_t pid) : vid(vid), pid(pid) {}

HID_SDPLoader::~HID_SDPLoader() {
    if (handle != nullptr) hid_close(handle);
    handle = nullptr;
    if (initialised) hid_exit();
}

bool HID_SDPLoader::init() {
    // A second call after a successful open does nothing. After a failed open the handle is still
    // null, so the next call runs hid_init again.
    if (handle != nullptr) return true;
    if (hid_init() != 0) {
        Log::log(DEBUG_iMXSerial, "Error: hid_init failed\n");
        return false;
    }
    initialised = true;
    handle = hid_open(vid, pid, nullptr);
    Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(handle));
    return handle != nullptr;
}

ssize_t HID_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
    if (handle == nullptr || packet.empty()) return -1;
    int written = hid_write(handle, packet.data(), packet.size());
    if (written < 0) Log::log(DEBUG_iMXSerial, "Error: HID write failed: %ls\n", hid_error(handle));
    return written;
}

ssize_t HID_SDPLoader::readData(std::vector<uint8_t>& answer, unsigned int timeout) {
    if (handle == nullptr) return -1;
    ssize_t appended = 0;
    uint8_t report[MAX_READ_BYTES];
    while (static_cast<size_t>(appended) < MAX_ANSWER_BYTES) {
        int got = hid_read_timeout(handle, report, sizeof(report), static_cast<int>(timeout));
        if (got < 0) {
            Log::log(DEBUG_iMXSerial, "Error: HID read failed (device gone?): %ls\n", hid_error(handle));
            // If earlier reports were already appended, their count is returned, so an answer cut
            // short by a lost device keeps what arrived.
            return appended > 0 ? appended : -1;
        }
        if (got == 0) break;
        // For example, a report 3 read as 2 bytes appends those 2 bytes plus 3 zeros. Read as 65
        // bytes, it appends only the first 5.
        size_t counted = report[0] == REPORT_HAB_MODE ? HAB_REPORT_BYTES : static_cast<size_t>(got);
        // a short report 3 still counts as 5 bytes: the rest stays zero
        size_t copy = std::min(counted, static_cast<size_t>(got));
        answer.insert(answer.end(), report, report + copy);
        answer.resize(answer.size() + (counted - copy), 0);
        appended += static_cast<ssize_t>(counted);
    }
    return appended;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& answer, unsigned int offset, uint32_t& value) {
    if (answer.size() != ANSWER_BYTES || offset > 15) return false;
    // The +6 skips the 5 bytes of report 3 and the ID byte of report 4. The largest offset, 15,
    // reads bytes 21 to 24.
    size_t at = offset + 6;
    // The bytes are ORed into value, so the caller must pass it zeroed. They combine
    // little-endian: 78 56 34 12 gives 0x12345678.
    value |= static_cast<uint32_t>(answer[at]) | static_cast<uint32_t>(answer[at + 1]) << 8 |
             static_cast<uint32_t>(answer[at + 2]) << 16 | static_cast<uint32_t>(answer[at + 3]) << 24;
    return true;
}
