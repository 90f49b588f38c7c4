/*
 * Opens a serial port as a raw 115200-baud 8N1 line in non-blocking mode and carries the transport
 * calls over it. writeData drops the packet's report-ID byte and loops over partial writes until a
 * one-second stall; readData keeps reading until the time-out has passed, then drains what is
 * still waiting. Descriptor, settings and the `gone` flag live in Private; init has to succeed
 * before either call does anything, and once `gone` is set both return -1.
 */
#include "recovery/Serial_SDPLoader.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "Kelmarion2/common/qPlatform.h"
#include "app/log/Log.h"

namespace {
constexpr unsigned int WRITE_STALL_MS = 1000;  // no progress this long: the port is stuck
constexpr size_t MAX_ANSWER_BYTES = 65536;     // one read never grows without bound
}  // namespace

struct Serial_SDPLoader::Private {
    int fd = -1;
    std::string port;
    unsigned int settleMs;
    termios settings{};
    bool gone = false;

    // The port failed for good (unplugged adapter, closed pseudo-terminal).
    void vanished(const char* what, int error) {
        // Logs only the first failure; later calls just keep `gone` set. An error of 0 stands for
        // an end-of-file or hang-up without errno.
        if (!gone)
            Log::log(DEBUG_iMXSerial, "Error: serial port %s %s: %s\n", port.c_str(), what,
                     error ? strerror(error) : "hung up");
        gone = true;
    }
};

Serial_SDPLoader::Serial_SDPLoader(const std::string& port, unsigned int settleMs) : d(std::make_unique<Private>()) {
    d->port = port;
    d->settleMs = settleMs;
}

Serial_SDPLoader::~Serial_SDPLoader() {
    if (d->fd >= 0) {
        tcflush(d->fd, TCIOFLUSH);
        close(d->fd);
    }
}

bool Serial_SDPLoader::init() {
    if (d->fd >= 0) return true;
    // O_NOCTTY keeps the port from becoming the controlling terminal; O_NONBLOCK makes read and
    // write return at once, which the polling and timers below rely on.
    int fd = open(d->port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Log::log(DEBUG_iMXSerial, "Error: cannot open %s: %s\n", d->port.c_str(), strerror(errno));
        return false;
    }
    if (!isatty(fd) || tcgetattr(fd, &d->settings) != 0) {
        Log::log(DEBUG_iMXSerial, "Error: %s is not a terminal\n", d->port.c_str());
        close(fd);
        return false;
    }
    termios& t = d->settings;
    // 8N1, receiver on, modem lines ignored; everything else off, HUPCL
    // included so closing the port leaves the modem lines alone.
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CS8 | CREAD | CLOCAL;
    memset(t.c_cc, 0, sizeof(t.c_cc));
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    if (tcsetattr(fd, TCSADRAIN, &t) != 0) {
        Log::log(DEBUG_iMXSerial, "Error: cannot set up %s: %s\n", d->port.c_str(), strerror(errno));
        close(fd);
        return false;
    }
    d->fd = fd;
    // After settleMs, whatever arrived or was queued meanwhile is discarded, so stale bytes are
    // not read as an answer.
    qTime_MSSleep(d->settleMs);
    tcflush(fd, TCIOFLUSH);
    return true;
}

ssize_t Serial_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
    // A packet of under two bytes carries nothing beyond its report ID. Example: a 17-byte command
    // report puts 16 bytes on the line and returns 16.
    if (d->fd < 0 || d->gone || packet.size() < 2) return -1;
    const uint8_t* bytes = packet.data() + 1;
    size_t left = packet.size() - 1;
    size_t written = 0;
    uint64_t lastProgress = qTime_GetMSTicks();
    while (left > 0) {
        ssize_t n = write(d->fd, bytes + written, left);
        if (n > 0) {
            written += static_cast<size_t>(n);
            left -= static_cast<size_t>(n);
            lastProgress = qTime_GetMSTicks();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            d->vanished("failed on write", errno);
            break;
        }
        // The stall clock restarts on every bit of progress, so a slow but moving port is never
        // cut off.
        if (qTime_GetMSTicks() - lastProgress >= WRITE_STALL_MS) {
            Log::log(DEBUG_iMXSerial, "Error: serial port %s takes no data\n", d->port.c_str());
            break;
        }
        qTime_MSSleep(1);
    }
    return written > 0 ? static_cast<ssize_t>(written) : -1;
}

ssize_t Serial_SDPLoader::readData(std::vector<uint8_t>& answer, unsigned int timeout) {
    if (d->fd < 0 || d->gone) return -1;
    const uint64_t deadline = qTime_GetMSTicks() + timeout;
    size_t appended = 0;
    uint8_t buffer[512];
    // Wait out the whole time-out as the boot loader's answers come in
    // pieces, then take what is still waiting.
    for (;;) {
        uint64_t now = qTime_GetMSTicks();
        int wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
        pollfd p{d->fd, POLLIN, 0};
        int ready = poll(&p, 1, wait);
        if (ready < 0 && errno != EINTR) {
            d->vanished("failed on poll", errno);
            break;
        }
        if (ready > 0 && (p.revents & POLLIN)) {
            // Each read is capped at what is left of MAX_ANSWER_BYTES, so one call appends at most
            // 65536 bytes.
            ssize_t n = read(d->fd, buffer, std::min(sizeof(buffer), MAX_ANSWER_BYTES - appended));
            if (n > 0) {
                answer.insert(answer.end(), buffer, buffer + n);
                appended += static_cast<size_t>(n);
                if (appended >= MAX_ANSWER_BYTES) break;
                // Skips the deadline check: after a successful read the loop polls again, so
                // answers arriving in pieces past the deadline are still taken while they keep
                // coming.
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                d->vanished("failed on read", n == 0 ? 0 : errno);
                break;
            }
        } else if (ready > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            d->vanished("vanished", 0);
            break;
        }
        if (wait == 0) break;  // past the deadline and nothing more came
    }
    // Bytes that came before a failure are still returned as a positive count; the failure shows
    // on the next call.
    if (appended == 0 && d->gone) return -1;
    return static_cast<ssize_t>(appended);
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& answer, unsigned int offset, uint32_t& value) {
    if (offset > 15 || answer.size() < 4 * (offset + 2)) return false;
    // Skips the 4 bytes of security mode: with offset 0 an 8-byte answer yields answer[4] |
    // answer[5] << 8 | answer[6] << 16 | answer[7] << 24, ORed into value.
    size_t at = offset + 4;
    value |= static_cast<uint32_t>(answer[at]) | static_cast<uint32_t>(answer[at + 1]) << 8 |
             static_cast<uint32_t>(answer[at + 2]) << 16 | static_cast<uint32_t>(answer[at + 3]) << 24;
    return true;
}
