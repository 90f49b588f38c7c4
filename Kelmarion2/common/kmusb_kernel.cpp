// The kernel-node back end of the kmusb driver: plain non-blocking reads and
// writes on "/dev/kelmarion.%08X", the node the optional kernel driver makes
// for each module.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "Kelmarion2/common/kmusb_internal.h"
#include "Kelmarion2/common/qFile.h"

namespace {
// Caps the write calls per sWrite, so a node that keeps refusing bytes ends in qErrIO instead of
// looping forever.
constexpr int sMAX_WRITES = 1000;

// The descriptor is -1 whenever nothing is open, and get, write, wait and close test that before
// touching the node.
struct KernelDriver : kmusb_driver {
    int deviceFile = -1;
};

KernelDriver* sOf(kmusb_driver* driver) {
    return static_cast<KernelDriver*>(driver);
}

kmusb_driver* sCreate() {
    return new (std::nothrow) KernelDriver;
}

// The serial is stored before opening, so the record keeps it even when open fails; a failure
// marks the record CLOSED and sorts errno into busy, permission, not found, or else qErrIO.
qErr sOpen(kmusb_driver* base, const char* serialString) {
    KernelDriver* driver = sOf(base);
    snprintf(driver->serialString, sizeof(driver->serialString), "%s", serialString);
    char path[300];
    snprintf(path, sizeof(path), "/dev/kelmarion.%s", serialString);
    int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        driver->state.store(KMUSB_STATE_CLOSED);
        if (e == EBUSY) return qErrBusy;
        if (e == EACCES || e == EPERM) return qErrPermission;
        if (e == ENOENT || e == ENODEV || e == ENXIO) return qErrNotFound;
        return qErrIO;
    }
    driver->deviceFile = fd;
    driver->state.store(KMUSB_STATE_OPEN);
    return qErrNone;
}

// Refills the receive buffer only when it is empty and hands out one byte per call; a 5-byte read
// serves five calls without touching the node again.
qErr sGet(kmusb_driver* base, uint8_t* byte) {
    KernelDriver* driver = sOf(base);
    if (driver->deviceFile < 0) return qErrMode;
    if (driver->available == 0) {
        ssize_t n = read(driver->deviceFile, driver->receive, KMUSB_RX_SIZE);
        if (n == 0) return qErrNotReady;
        if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == EFAULT) ? qErrNotReady : qErrIO;
        kmusb_set_received(driver, static_cast<int32_t>(n));
    }
    // Cannot come back empty here: either bytes were left over or the read just returned at least
    // one.
    kmusb_take_received(driver, byte);
    return qErrNone;
}

qErr sWrite(kmusb_driver* base, const uint8_t* bytes, size_t count) {
    KernelDriver* driver = sOf(base);
    if (driver->deviceFile < 0) return qErrMode;
    size_t sent = 0;
    // Short writes resume at bytes + sent, so 100 bytes taken as 60 then 40 finish in two calls;
    // EINTR simply retries.
    for (int calls = 0; sent < count && calls < sMAX_WRITES; ++calls) {
        ssize_t n = write(driver->deviceFile, bytes + sent, count - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd p = {driver->deviceFile, POLLOUT, 0};
            // The poll result is not checked: the next write tries again either way, and it counts
            // against sMAX_WRITES.
            poll(&p, 1, KMUSB_OUT_TIMEOUT_MS);
        } else if (n < 0 && errno != EINTR) {
            return qErrIO;
        }
    }
    return sent == count ? qErrNone : qErrIO;
}

qErr sWait(kmusb_driver* base, int wakeFd, uint32_t timeoutMs) {
    KernelDriver* driver = sOf(base);
    // With no node this returns at once, so the caller's next get reports qErrMode instead of
    // sleeping.
    if (driver->deviceFile < 0) return qErrNone;
    struct pollfd p[2] = {{driver->deviceFile, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = poll(p, wakeFd >= 0 ? 2 : 1, static_cast<int>(timeoutMs));
    if (n == 0) return qErrTimeout;
    // When data and a wake-up arrive together, the wake-up wins.
    if (n > 0 && wakeFd >= 0 && (p[1].revents & POLLIN)) return qErrCancel;
    return qErrNone;
}

// Closing a node that is not open is not an error: there is nothing to undo.
qErr sClose(kmusb_driver* base) {
    KernelDriver* driver = sOf(base);
    if (driver->deviceFile < 0) return qErrNone;
    int fd = driver->deviceFile;
    // The descriptor and the buffered bytes are cleared before close, so later calls see a closed
    // node even if close fails.
    driver->deviceFile = -1;
    driver->state.store(KMUSB_STATE_CLOSED);
    driver->available = 0;
    return close(fd) == 0 ? qErrNone : qErrCancel;
}

void sDestroy(kmusb_driver* base) {
    KernelDriver* driver = sOf(base);
    if (driver->deviceFile >= 0) sClose(driver);
    delete driver;
}
}  // namespace

const kmusb_backend kmusb_kernel_backend = {
    .name = "kernel node",
    .create = sCreate,
    .open = sOpen,
    .get = sGet,
    .write = sWrite,
    .wait = sWait,
    .close = sClose,
    .destroy = sDestroy,
};

bool kmusb_is_kernel_driver_installed(uint32_t serialNumber) {
    char path[64];
    snprintf(path, sizeof(path), KELMARION_KERNEL_NODE_FORMAT, serialNumber);
    return qFile_Exists(path);
}
