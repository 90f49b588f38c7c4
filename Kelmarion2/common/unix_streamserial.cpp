// Serial port transport over termios: raw mode, reads that never block
// (minimum count 0, time-out 0), writes bounded in time.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "Kelmarion2/common/qPlatform.h"
#include "Kelmarion2/common/qStream.h"

namespace {

constexpr uint16_t sSERIAL_CHECK = 0xBEEF;
constexpr size_t sMAX_PATH = 4096;

struct SerialRecord {
    int baudIndex;
    char path[sMAX_PATH + 1];
    int fd;
    struct termios saved;
    struct termios working;
    uint16_t magic;
    int wakeFd;
};

const speed_t sSpeeds[8] = {B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400};
const uint32_t sBauds[8] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

bool sValid(const SerialRecord* record) {
    return record != nullptr && record->magic == sSERIAL_CHECK;
}

// A port whose device has gone (an unplugged adapter, the far side of a
// pseudo-terminal closed) fails reads and writes with one of these.
bool sLineGone(int error) {
    return error == EIO || error == ENXIO || error == ENODEV || error == EBADF;
}

// Waits until the bytes written have left the driver, for no longer than the
// deadline: tcdrain would wait without bound on a line that does not drain.
qErr sDrain(int fd, uint64_t deadline) {
    for (;;) {
        int queued = 0;
        if (ioctl(fd, TIOCOUTQ, &queued) != 0) return sLineGone(errno) ? qErrConnection : qErrNone;
        if (queued <= 0) return qErrNone;
        if (qTime_GetMonotonicMS() >= deadline) return qErrIO;
        qTime_MSSleep(1);
    }
}

qErr sSerialGet(uint8_t* byte, void* reference) {
    SerialRecord* record = static_cast<SerialRecord*>(reference);
    if (!sValid(record) || byte == nullptr) return qErrParam;
    ssize_t n = read(record->fd, byte, 1);
    if (n == 1) return qErrNone;
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return qErrNotReady;
        return sLineGone(errno) ? qErrConnection : qErrIO;
    }
    // No byte: either nothing waits, or the line has hung up (the far side
    // closed), which would otherwise look like "not ready" for ever.
    struct pollfd line = {record->fd, POLLIN, 0};
    if (poll(&line, 1, 0) > 0 && (line.revents & (POLLHUP | POLLERR))) return qErrConnection;
    return qErrNotReady;
}

qErr sSerialWait(void* reference, int wakeFd, uint32_t timeoutMs) {
    SerialRecord* record = static_cast<SerialRecord*>(reference);
    if (!sValid(record)) return qErrParam;
    uint64_t deadline = qTime_GetMonotonicMS() + timeoutMs;
    for (;;) {
        struct pollfd fds[2] = {{record->fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        uint64_t now = qTime_GetMonotonicMS();
        int remaining = now >= deadline ? 0 : static_cast<int>(deadline - now);
        int rc = poll(fds, wakeFd >= 0 ? 2 : 1, remaining);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return qErrIO;
        if (rc == 0) return qErrTimeout;
        if (wakeFd >= 0 && (fds[1].revents & POLLIN)) return qErrCancel;
        return qErrNone;
    }
}

qErr sSerialWrite(const uint8_t* bytes, size_t length, void* reference) {
    SerialRecord* record = static_cast<SerialRecord*>(reference);
    if (!sValid(record) || (bytes == nullptr && length > 0)) return qErrParam;
    // The whole block goes in one write when the driver has room; otherwise the
    // rest follows as room appears, for no longer than the line needs to send
    // the block plus one second, so a stalled line fails instead of hanging.
    uint32_t baud = qStream_SerialBaudForIndex(record->baudIndex);
    uint64_t budget = 1000 + (baud > 0 ? length * 10 * 1000 / baud : 0);
    uint64_t deadline = qTime_GetMonotonicMS() + budget;
    size_t sent = 0;
    while (sent < length) {
        ssize_t n = write(record->fd, bytes + sent, length - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return sLineGone(errno) ? qErrConnection : qErrIO;
        uint64_t now = qTime_GetMonotonicMS();
        if (now >= deadline) return qErrIO;
        struct pollfd fds[2] = {{record->fd, POLLOUT, 0}, {record->wakeFd, POLLIN, 0}};
        int rc = poll(fds, record->wakeFd >= 0 ? 2 : 1, static_cast<int>(deadline - now));
        if (rc > 0 && record->wakeFd >= 0 && (fds[1].revents & POLLIN)) return qErrIO;
    }
    return sDrain(record->fd, deadline);
}

qErr sSerialPut(uint8_t byte, void* reference) {
    return sSerialWrite(&byte, 1, reference);
}

qErr sSerialClose(void* reference) {
    SerialRecord* record = static_cast<SerialRecord*>(reference);
    if (!sValid(record)) return qErrParam;
    if (record->fd >= 0) {
        // The settings found at open come back, except hang-up on close:
        // dropping DTR and RTS would reset a board that wires them to the
        // chip's reset or boot pins.
        record->saved.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
        tcsetattr(record->fd, TCSANOW, &record->saved);
        close(record->fd);
    }
    memset(record, 0, sizeof(*record));
    delete record;
    return qErrNone;
}

// One table for the plain and the packetized port (there the COBS layer wraps it).
const qStreamOps sSerialOps = {
    .get = sSerialGet,
    .put = sSerialPut,
    .write = sSerialWrite,
    .wait = sSerialWait,
    .close = sSerialClose,
    .waitAlongsideReads = false,
};

// Opens and configures the port; on failure everything is released.
qErr sOpen(const char* portPath, int baudIndex, bool parity, int dataBits, int stopBits, SerialRecord** out) {
    *out = nullptr;
    if (portPath == nullptr || dataBits < 0 || dataBits > 1 || stopBits < 0 || stopBits > 1) return qErrResource;
    SerialRecord* record = new (std::nothrow) SerialRecord;
    if (record == nullptr) return qErrResource;
    memset(record, 0, sizeof(*record));
    record->magic = sSERIAL_CHECK;
    record->baudIndex = baudIndex;
    record->wakeFd = -1;
    strncpy(record->path, portPath, sMAX_PATH);
    record->path[sMAX_PATH] = '\0';
    record->fd = open(record->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (record->fd < 0) {
        qErr err = errno == ENOENT ? qErrNotFound : errno == EACCES ? qErrPermission : qErrIO;
        record->fd = -1;
        sSerialClose(record);
        return err;
    }
    // The descriptor stays non-blocking: reads return at once anyway, and
    // writes wait for room in poll, bounded in time.
    if (tcgetattr(record->fd, &record->saved) != 0) {
        // Nothing to restore: close without touching the settings.
        close(record->fd);
        record->fd = -1;
        sSerialClose(record);
        return qErrIO;
    }
    struct termios& t = record->working;
    t = record->saved;
    t.c_iflag = IGNBRK | (parity ? IGNPAR : 0);
    t.c_oflag = 0;
    // No HUPCL: closing the port leaves the modem lines as they are.
    t.c_cflag = CREAD | CLOCAL | (parity ? PARENB : 0) | (dataBits == 0 ? CS8 : CS7) | (stopBits == 1 ? CSTOPB : 0);
    t.c_lflag = 0;
    speed_t speed = baudIndex >= 0 && baudIndex < 8 ? sSpeeds[baudIndex] : B0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    // Stale input is discarded; pending output is not: it can only be the
    // last bytes an earlier user of the port wrote before closing it (a link
    // reset writes its route-off and reopens at once), and on a pseudo-
    // terminal or a buffering adapter they would otherwise never go out.
    if (tcsetattr(record->fd, TCSANOW, &t) != 0 || tcflush(record->fd, TCIFLUSH) != 0) {
        sSerialClose(record);
        return qErrIO;
    }
    *out = record;
    return qErrNone;
}

}  // namespace

uint32_t qStream_SerialBaudForIndex(int baudIndex) {
    return baudIndex >= 0 && baudIndex < 8 ? sBauds[baudIndex] : 0;
}

qErr qStream_CreateSerial(const char* portPath, int baudIndex, bool parity, int dataBits, int stopBits,
                          qStream** stream) {
    if (stream == nullptr) return qErrResource;
    *stream = nullptr;
    SerialRecord* record;
    qErr err = sOpen(portPath, baudIndex, parity, dataBits, stopBits, &record);
    if (err != qErrNone) return err;
    qStream* made = qStream_Create(&sSerialOps, record);
    if (made == nullptr) {
        sSerialClose(record);
        return qErrResource;
    }
    record->wakeFd = qStream_GetWakeDescriptor(made);
    *stream = made;
    return qErrNone;
}

qErr qStream_CreateSerial_Packetized(const char* portPath, int baudIndex, bool parity, int dataBits,
                                     int stopBits, qStream** stream) {
    if (stream == nullptr) return qErrResource;
    *stream = nullptr;
    SerialRecord* record;
    qErr err = sOpen(portPath, baudIndex, parity, dataBits, stopBits, &record);
    if (err != qErrNone) return err;
    qStream* made = nullptr;
    err = qStream_CreateCobsEncoding(&sSerialOps, record, &made);
    if (err != qErrNone) {
        sSerialClose(record);
        return qErrResource;
    }
    record->wakeFd = qStream_GetWakeDescriptor(made);
    *stream = made;
    return qErrNone;
}
