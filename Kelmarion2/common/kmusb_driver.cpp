// The kmusb driver: moves a module's packet bytes over USB, either with bulk
// transfers through libusb on the module's vendor interface, or with plain
// reads and writes on the kernel driver's node "/dev/kelmarion.%08X" when that
// driver is installed. Also owns the one libusb context of the process.
//
// Reading never blocks the caller: get hands out bytes of the last IN
// transfer, or submits an asynchronous IN transfer (1024 bytes, 1000 ms
// time-out) and answers qErrNotReady; kmusb_wait then lets libusb handle
// events until that transfer ends. libusb sleeps in poll() on the usbfs
// descriptors meanwhile, so nothing spins on real hardware. libusb offers no
// way to add a foreign descriptor (the stream's wake-up) to the poll of its
// event handling without taking over event handling for every user of the
// shared context, so the wait is cut into slices of sWAKE_SLICE_MS and the
// wake-up is checked between them.
#include <fcntl.h>
#include <libusb.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "Kelmarion2/common/qFile.h"
#include "Kelmarion2/common/qPlatform.h"
#include "Kelmarion2/common/qStreamUSB_internal.h"

struct kmusb_driver {
    int32_t mode = KMUSB_MODE_LIBUSB;
    char serialString[256] = {};
    int deviceFile = -1;
    libusb_device_handle* handle = nullptr;
    std::atomic<int32_t> state{KMUSB_STATE_CREATED};
    uint8_t interfaceNumber = 0;
    uint8_t outEndpoint = 0;
    uint8_t inEndpoint = 0;
    uint8_t receive[KMUSB_RX_SIZE] = {};
    int32_t available = 0;
    uint8_t* readPointer = nullptr;
    std::atomic<uint8_t> errorCount{0};
    uint16_t inMaxPacket = 0;
    uint16_t outMaxPacket = 0;
    // The shared context this driver holds one use of (libusb mode).
    libusb_context* context = nullptr;
    // The IN transfer in flight (reader thread and the event handler).
    libusb_transfer* inTransfer = nullptr;
    bool inPending = false;
    int inDone = 0;  // set by the completion callback; read with atomics
};

namespace {
constexpr uint32_t sWAKE_SLICE_MS = 100;
// A cancelled transfer is given this long to come back before close gives up
// waiting for it (it is then left allocated instead of being freed under
// libusb's feet).
constexpr uint32_t sCANCEL_WAIT_MS = 2000;
constexpr int sKERNEL_MAX_WRITES = 1000;

// ---------------------------------------------------------------- shared context
std::mutex sContextLock;
libusb_context* sContext = nullptr;
std::map<libusb_context*, int> sContextUses;

libusb_context* sCurrentLocked() {
    if (sContext == nullptr) {
        libusb_context* made = nullptr;
        if (libusb_init(&made) != LIBUSB_SUCCESS) return nullptr;
        sContext = made;
        sContextUses[made] = 0;
    }
    return sContext;
}

bool sFlag(const int* flag) {
    return __atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0;
}

void LIBUSB_CALL sInComplete(libusb_transfer* transfer) {
    kmusb_driver* driver = static_cast<kmusb_driver*>(transfer->user_data);
    __atomic_store_n(&driver->inDone, 1, __ATOMIC_RELEASE);
}

bool sWoken(int wakeFd) {
    if (wakeFd < 0) return false;
    struct pollfd p = {wakeFd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// Every read and write result of the libusb path passes through here: the
// first four consecutive qErrIO are tolerated (a read reports qErrNotReady, a
// write its qErrIO), the fifth fails the driver for good.
qErr sTolerate(kmusb_driver* driver, qErr result, bool reading) {
    if (result != qErrIO) {
        driver->errorCount.store(0);
        return result;
    }
    if (driver->state.load() == KMUSB_STATE_FAILED) return qErrIO;
    uint8_t count = static_cast<uint8_t>(driver->errorCount.fetch_add(1) + 1);
    if (count >= KMUSB_MAX_IO_ERRORS) {
        driver->state.store(KMUSB_STATE_FAILED);
        return qErrIO;
    }
    return reading ? qErrNotReady : qErrIO;
}

// A device that has gone (unplugged) never comes back under this handle.
qErr sGone(kmusb_driver* driver) {
    driver->state.store(KMUSB_STATE_FAILED);
    driver->errorCount.store(KMUSB_MAX_IO_ERRORS);
    return qErrIO;
}

qErr sStateCheck(const kmusb_driver* driver, const char* what) {
    int32_t state = driver->state.load();
    if (state == KMUSB_STATE_OPEN) return qErrNone;
    if (state == KMUSB_STATE_CLOSED) return qErrConnection;
    if (state == KMUSB_STATE_CREATED || state == KMUSB_STATE_OPENING) return qErrNotReady;
    qDebug_Printf(qDEBUG_USB, "libusb %s error dev state: %d\n", what, static_cast<int>(state));
    return qErrIO;
}

// Cancels the IN transfer in flight and waits (bounded) for it to come back.
// False when it did not, so its memory must not be freed.
bool sCancelIn(kmusb_driver* driver) {
    if (!driver->inPending) return true;
    libusb_cancel_transfer(driver->inTransfer);
    uint64_t deadline = qTime_GetMonotonicMS() + sCANCEL_WAIT_MS;
    while (!sFlag(&driver->inDone) && qTime_GetMonotonicMS() < deadline) {
        struct timeval tv = {0, static_cast<suseconds_t>(sWAKE_SLICE_MS * 1000)};
        libusb_handle_events_timeout_completed(driver->context, &tv, &driver->inDone);
    }
    if (!sFlag(&driver->inDone)) return false;
    driver->inPending = false;
    return true;
}

qErr sReadUSB(kmusb_driver* driver, uint8_t* byte) {
    if (driver->available > 0) {
        *byte = *driver->readPointer++;
        driver->available--;
        return sTolerate(driver, qErrNone, true);
    }
    qErr state = sStateCheck(driver, "READ");
    if (state != qErrNone) return state == qErrIO ? sTolerate(driver, qErrIO, true) : state;
    if (!driver->inPending) {
        if (driver->inTransfer == nullptr) {
            driver->inTransfer = libusb_alloc_transfer(0);
            if (driver->inTransfer == nullptr) return qErrMemory;
        }
        libusb_fill_bulk_transfer(driver->inTransfer, driver->handle, driver->inEndpoint, driver->receive,
                                  KMUSB_RX_SIZE, sInComplete, driver, KMUSB_IN_TIMEOUT_MS);
        __atomic_store_n(&driver->inDone, 0, __ATOMIC_RELEASE);
        int r = libusb_submit_transfer(driver->inTransfer);
        if (r == LIBUSB_ERROR_NO_DEVICE) return sGone(driver);
        if (r != LIBUSB_SUCCESS) {
            qDebug_Printf(qDEBUG_USB, "libusb READ error bulk transfer: %d\n", r);
            return sTolerate(driver, qErrIO, true);
        }
        driver->inPending = true;
        // A transfer in flight is not a result yet: the error count stays.
        return qErrNotReady;
    }
    if (!sFlag(&driver->inDone)) return qErrNotReady;
    driver->inPending = false;
    libusb_transfer* t = driver->inTransfer;
    qErr result = qErrNone;
    switch (t->status) {
        case LIBUSB_TRANSFER_COMPLETED:
        case LIBUSB_TRANSFER_TIMED_OUT:  // bytes that arrived before the time-out count
        case LIBUSB_TRANSFER_CANCELLED:
            result = t->actual_length > 0 ? qErrNone : qErrNotReady;
            break;
        case LIBUSB_TRANSFER_STALL: {
            int r = libusb_clear_halt(driver->handle, driver->inEndpoint);
            if (r == LIBUSB_ERROR_NO_DEVICE) return sGone(driver);
            qDebug_Printf(qDEBUG_USB, "libusb READ stall cleared: %d\n", r);
            result = qErrNotReady;
            break;
        }
        case LIBUSB_TRANSFER_NO_DEVICE:
            return sGone(driver);
        default:
            qDebug_Printf(qDEBUG_USB, "libusb READ error bulk transfer: %d\n", static_cast<int>(t->status));
            result = qErrIO;
            break;
    }
    if (result == qErrNone) {
        driver->available = t->actual_length;
        driver->readPointer = driver->receive;
        *byte = *driver->readPointer++;
        driver->available--;
    }
    return sTolerate(driver, result, true);
}

qErr sWriteUSB(kmusb_driver* driver, const uint8_t* bytes, size_t count) {
    qErr state = sStateCheck(driver, "WRITE");
    if (state != qErrNone) return state == qErrIO ? sTolerate(driver, qErrIO, false) : state;
    qErr result = qErrNone;
    size_t sent = 0;
    int failures = 0;
    size_t maxChunk = driver->outMaxPacket > 0 ? driver->outMaxPacket : 64;
    while (sent < count && failures < KMUSB_MAX_WRITE_FAILURES) {
        size_t chunk = count - sent < maxChunk ? count - sent : maxChunk;
        if (chunk == 512) chunk = 511;
        int transferred = 0;
        int r = libusb_bulk_transfer(driver->handle, driver->outEndpoint, const_cast<uint8_t*>(bytes + sent),
                                     static_cast<int>(chunk), &transferred, KMUSB_OUT_TIMEOUT_MS);
        qDebug_Printf(qDEBUG_USB, "libusb lenSent: %d - nSize: %d\n", transferred, static_cast<int>(chunk));
        // Bytes the device took are never sent twice, also when the transfer
        // as a whole failed (a time-out after part of the chunk went out).
        if (transferred > 0) sent += static_cast<size_t>(transferred);
        if (r == LIBUSB_SUCCESS) continue;
        qDebug_Printf(qDEBUG_USB, "libusb error: %d\n", r);
        if (r == LIBUSB_ERROR_NO_DEVICE) return sGone(driver);
        failures++;
        if (r == LIBUSB_ERROR_PIPE) {
            int c = libusb_clear_halt(driver->handle, driver->outEndpoint);
            if (c == LIBUSB_ERROR_NO_DEVICE) return sGone(driver);
            if (c != LIBUSB_SUCCESS) {
                qDebug_Printf(qDEBUG_USB, "libusb WRITE error clearing halt: %d\n", c);
                result = qErrIO;
            }
        }
    }
    if (sent < count && result == qErrNone) result = qErrWrite;
    if (sent == count) result = qErrNone;
    return sTolerate(driver, result, false);
}

qErr sReadKernel(kmusb_driver* driver, uint8_t* byte) {
    if (driver->deviceFile < 0) return qErrMode;
    if (driver->available == 0) {
        ssize_t n = read(driver->deviceFile, driver->receive, KMUSB_RX_SIZE);
        if (n == 0) return qErrNotReady;
        if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == EFAULT) ? qErrNotReady : qErrIO;
        driver->available = static_cast<int32_t>(n);
        driver->readPointer = driver->receive;
    }
    *byte = *driver->readPointer++;
    driver->available--;
    return qErrNone;
}

qErr sWriteKernel(kmusb_driver* driver, const uint8_t* bytes, size_t count) {
    if (driver->deviceFile < 0) return qErrMode;
    size_t sent = 0;
    for (int calls = 0; sent < count && calls < sKERNEL_MAX_WRITES; ++calls) {
        ssize_t n = write(driver->deviceFile, bytes + sent, count - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd p = {driver->deviceFile, POLLOUT, 0};
            poll(&p, 1, KMUSB_OUT_TIMEOUT_MS);
        } else if (n < 0 && errno != EINTR) {
            return qErrIO;
        }
    }
    return sent == count ? qErrNone : qErrIO;
}

bool sValid(const kmusb_driver* driver) {
    return driver != nullptr;
}
}  // namespace

// ---------------------------------------------------------------- shared context

libusb_context* Kelmarion_libusb_context(void) {
    std::lock_guard<std::mutex> guard(sContextLock);
    return sCurrentLocked();
}

void Kelmarion_libusb_init(void) {
    (void)Kelmarion_libusb_context();
}

void Kelmarion_libusb_exit(void) {
    std::lock_guard<std::mutex> guard(sContextLock);
    if (sContext == nullptr) return;
    if (sContextUses[sContext] == 0) {
        sContextUses.erase(sContext);
        libusb_exit(sContext);
    }
    sContext = nullptr;
}

libusb_context* Kelmarion_libusb_acquire(void) {
    std::lock_guard<std::mutex> guard(sContextLock);
    libusb_context* context = sCurrentLocked();
    if (context != nullptr) sContextUses[context]++;
    return context;
}

void Kelmarion_libusb_release(libusb_context* context) {
    if (context == nullptr) return;
    std::lock_guard<std::mutex> guard(sContextLock);
    auto it = sContextUses.find(context);
    if (it == sContextUses.end()) return;
    if (--it->second > 0) return;
    if (context != sContext) {
        sContextUses.erase(it);
        libusb_exit(context);
    }
}

// ---------------------------------------------------------------- driver

bool is_kelmarion_device(libusb_device* device) {
    if (device == nullptr) return false;
    libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) return false;
    return descriptor.idVendor == KELMARION_USB_VENDOR && (descriptor.idProduct & 0x8000) == 0;
}

kmusb_driver* kmusb_create_usb(int32_t mode) {
    kmusb_driver* driver = new (std::nothrow) kmusb_driver;
    if (driver == nullptr) return nullptr;
    driver->mode = mode;
    if (mode == KMUSB_MODE_LIBUSB) {
        driver->context = Kelmarion_libusb_acquire();
        if (driver->context == nullptr) {
            delete driver;
            return nullptr;
        }
    }
    return driver;
}

qErr kmusb_destroy(kmusb_driver** driver) {
    if (driver == nullptr || *driver == nullptr) return qErrParam;
    kmusb_driver* d = *driver;
    *driver = nullptr;
    if (d->handle != nullptr || d->deviceFile >= 0) kmusb_close_kelmarion_device(d);
    if (d->inPending) {
        // The transfer never came back: keep the record alive rather than
        // let libusb complete into freed memory.
        return qErrNone;
    }
    if (d->inTransfer != nullptr) libusb_free_transfer(d->inTransfer);
    Kelmarion_libusb_release(d->context);
    delete d;
    return qErrNone;
}

bool kmusb_is_kernel_driver_installed(uint32_t serialNumber) {
    char path[64];
    snprintf(path, sizeof(path), KELMARION_KERNEL_NODE_FORMAT, serialNumber);
    return qFile_Exists(path);
}

int32_t kmusb_get_state(const kmusb_driver* driver) {
    return driver != nullptr ? driver->state.load() : 0;
}

int32_t kmusb_get_mode(const kmusb_driver* driver) {
    return driver != nullptr ? driver->mode : 0;
}

static int find_usb_endpoints(kmusb_driver* driver) {
    libusb_device* device = libusb_get_device(driver->handle);
    libusb_device_descriptor descriptor;
    int r = libusb_get_device_descriptor(device, &descriptor);
    if (r != LIBUSB_SUCCESS) return r;
    libusb_config_descriptor* config = nullptr;
    r = libusb_get_config_descriptor(device, 0, &config);
    if (r != LIBUSB_SUCCESS) return r;
    bool haveIn = false;
    bool haveOut = false;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = interface.altsetting[a];
            if (alt.bInterfaceClass != KELMARION_USB_CLASS || alt.bInterfaceSubClass != KELMARION_USB_SUBCLASS ||
                alt.bInterfaceProtocol != KELMARION_USB_PROTOCOL)
                continue;
            driver->interfaceNumber = alt.bInterfaceNumber;
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                if ((ep.bmAttributes & 0x02) == 0) continue;
                if (ep.bEndpointAddress & 0x80) {
                    driver->inEndpoint = ep.bEndpointAddress;
                    driver->inMaxPacket = ep.wMaxPacketSize;
                    haveIn = true;
                } else {
                    driver->outEndpoint = ep.bEndpointAddress;
                    driver->outMaxPacket = ep.wMaxPacketSize;
                    haveOut = true;
                }
            }
        }
    }
    libusb_free_config_descriptor(config);
    qDebug_Printf(qDEBUG_USB, "In Endpoint Max packet: %d\n", driver->inMaxPacket);
    qDebug_Printf(qDEBUG_USB, "Out Endpoint Max packet: %d\n", driver->outMaxPacket);
    return haveIn && haveOut ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

qErr kmusb_open_kelmarion_USBlib_device(kmusb_driver* driver, const char* serialString) {
    if (!sValid(driver) || serialString == nullptr) return qErrParam;
    if (driver->mode != KMUSB_MODE_LIBUSB || driver->context == nullptr) return qErrMode;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(driver->context, &list);
    if (count < 0) return qErrIO;
    qErr result = qErrNotFound;
    bool matched = false;
    bool denied = false;
    for (ssize_t i = 0; i < count && !matched; ++i) {
        libusb_device* device = list[i];
        if (!is_kelmarion_device(device)) continue;
        libusb_device_handle* handle = nullptr;
        int r = libusb_open(device, &handle);
        if (r != LIBUSB_SUCCESS) {
            // Remembered so that a module this user may not open is not
            // reported as absent.
            if (r == LIBUSB_ERROR_ACCESS) denied = true;
            continue;
        }
        libusb_device_descriptor descriptor;
        unsigned char serial[256] = {};
        int n = -1;
        if (libusb_get_device_descriptor(device, &descriptor) == LIBUSB_SUCCESS && descriptor.iSerialNumber != 0)
            n = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, serial, sizeof(serial) - 1);
        if (n <= 0 || strcmp(reinterpret_cast<char*>(serial), serialString) != 0) {
            libusb_close(handle);
            continue;
        }
        matched = true;
        snprintf(driver->serialString, sizeof(driver->serialString), "%s", serialString);
        driver->handle = handle;
        driver->state.store(KMUSB_STATE_OPENING);
        if (find_usb_endpoints(driver) != LIBUSB_SUCCESS) {
            result = qErrConfiguration;
        } else {
            r = libusb_claim_interface(handle, driver->interfaceNumber);
            if (r == LIBUSB_SUCCESS) result = qErrNone;
            else if (r == LIBUSB_ERROR_BUSY || r == LIBUSB_ERROR_NO_DEVICE) result = qErrBusy;
            else if (r == LIBUSB_ERROR_ACCESS) result = qErrPermission;
            else result = qErrUnknown;
        }
        if (result == qErrNone) {
            driver->state.store(KMUSB_STATE_OPEN);
            driver->errorCount.store(0);
        } else {
            libusb_close(handle);
            driver->handle = nullptr;
            driver->state.store(KMUSB_STATE_CLOSED);
        }
    }
    libusb_free_device_list(list, 1);
    if (!matched && denied) result = qErrPermission;
    if (!matched) driver->state.store(KMUSB_STATE_CLOSED);
    return result;
}

qErr kmusb_open_kelmarion_kernel_device(kmusb_driver* driver, const char* serialString) {
    if (!sValid(driver) || serialString == nullptr) return qErrParam;
    if (driver->mode != KMUSB_MODE_KERNEL) return qErrMode;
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

qErr kmusb_open_kelmarion_device(kmusb_driver* driver, const char* serialString) {
    if (!sValid(driver)) return qErrParam;
    return driver->mode == KMUSB_MODE_LIBUSB ? kmusb_open_kelmarion_USBlib_device(driver, serialString)
                                             : kmusb_open_kelmarion_kernel_device(driver, serialString);
}

qErr kmusb_write_to_device(kmusb_driver* driver, const uint8_t* bytes, size_t count) {
    if (!sValid(driver) || (bytes == nullptr && count > 0)) return qErrParam;
    if (count == 0) return qErrNone;
    return driver->mode == KMUSB_MODE_LIBUSB ? sWriteUSB(driver, bytes, count) : sWriteKernel(driver, bytes, count);
}

qErr kmusb_get_from_device(kmusb_driver* driver, uint8_t* byte) {
    if (!sValid(driver) || byte == nullptr) return qErrParam;
    return driver->mode == KMUSB_MODE_LIBUSB ? sReadUSB(driver, byte) : sReadKernel(driver, byte);
}

qErr kmusb_wait(kmusb_driver* driver, int wakeFd, uint32_t timeoutMs) {
    if (!sValid(driver)) return qErrParam;
    if (driver->available > 0) return qErrNone;
    if (driver->mode == KMUSB_MODE_KERNEL) {
        if (driver->deviceFile < 0) return qErrNone;
        struct pollfd p[2] = {{driver->deviceFile, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int n = poll(p, wakeFd >= 0 ? 2 : 1, static_cast<int>(timeoutMs));
        if (n == 0) return qErrTimeout;
        if (n > 0 && wakeFd >= 0 && (p[1].revents & POLLIN)) return qErrCancel;
        return qErrNone;
    }
    // Nothing in flight, or a transfer that has ended: get has work to do.
    if (!driver->inPending || sFlag(&driver->inDone)) return qErrNone;
    uint64_t deadline = qTime_GetMonotonicMS() + timeoutMs;
    for (;;) {
        if (sWoken(wakeFd)) return qErrCancel;
        if (sFlag(&driver->inDone)) return qErrNone;
        uint64_t now = qTime_GetMonotonicMS();
        if (now >= deadline) return qErrTimeout;
        uint64_t slice = deadline - now < sWAKE_SLICE_MS ? deadline - now : sWAKE_SLICE_MS;
        struct timeval tv = {0, static_cast<suseconds_t>(slice * 1000)};
        libusb_handle_events_timeout_completed(driver->context, &tv, &driver->inDone);
    }
}

qErr kmusb_close_kelmarion_device(kmusb_driver* driver) {
    if (!sValid(driver)) return qErrParam;
    if (driver->mode == KMUSB_MODE_LIBUSB) {
        if (driver->handle == nullptr) return qErrMode;
        // A transfer that will not come back keeps the handle open: closing
        // it would let libusb complete into a released handle.
        if (!sCancelIn(driver)) return qErrIO;
        libusb_release_interface(driver->handle, driver->interfaceNumber);
        libusb_close(driver->handle);
        driver->handle = nullptr;
        driver->state.store(KMUSB_STATE_CLOSED);
        driver->interfaceNumber = 0;
        driver->inEndpoint = 0;
        driver->outEndpoint = 0;
        driver->available = 0;
        return qErrNone;
    }
    if (driver->deviceFile < 0) return qErrNone;
    int fd = driver->deviceFile;
    driver->deviceFile = -1;
    driver->state.store(KMUSB_STATE_CLOSED);
    driver->available = 0;
    return close(fd) == 0 ? qErrNone : qErrCancel;
}
