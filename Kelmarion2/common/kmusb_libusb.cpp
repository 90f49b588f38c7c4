// The libusb back end of the kmusb driver: bulk transfers on the module's
// vendor interface. Also owns the one libusb context of the process.
//
// Reading never blocks the caller: get hands out bytes of the last IN
// transfer, or submits an asynchronous IN transfer (1024 bytes, 1000 ms
// time-out) and answers qErrNotReady; wait then lets libusb handle events
// until that transfer ends. libusb sleeps in poll() on the usbfs descriptors
// meanwhile, so nothing spins on real hardware. libusb offers no way to add a
// foreign descriptor (the stream's wake-up) to the poll of its event handling
// without taking over event handling for every user of the shared context, so
// the wait is cut into slices of sWAKE_SLICE_MS and the wake-up is checked
// between them.
#include <libusb.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "Kelmarion2/common/kmusb_internal.h"
#include "Kelmarion2/common/qPlatform.h"

namespace {
constexpr uint32_t sWAKE_SLICE_MS = 100;
// A cancelled transfer is given this long to come back before close gives up
// waiting for it (it is then left allocated instead of being freed under
// libusb's feet).
constexpr uint32_t sCANCEL_WAIT_MS = 2000;

struct LibusbDriver : kmusb_driver {
    libusb_device_handle* handle = nullptr;
    uint8_t interfaceNumber = 0;
    uint8_t outEndpoint = 0;
    uint8_t inEndpoint = 0;
    std::atomic<uint8_t> errorCount{0};
    uint16_t inMaxPacket = 0;
    uint16_t outMaxPacket = 0;
    // The shared context this driver holds one use of.
    libusb_context* context = nullptr;
    // The IN transfer in flight (reader thread and the event handler).
    libusb_transfer* inTransfer = nullptr;
    bool inPending = false;
    int inDone = 0;  // set by the completion callback; read with atomics
};

LibusbDriver* sOf(kmusb_driver* driver) {
    return static_cast<LibusbDriver*>(driver);
}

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

// ---------------------------------------------------------------- transfers
bool sFlag(const int* flag) {
    return __atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0;
}

void LIBUSB_CALL sInComplete(libusb_transfer* transfer) {
    LibusbDriver* driver = static_cast<LibusbDriver*>(transfer->user_data);
    __atomic_store_n(&driver->inDone, 1, __ATOMIC_RELEASE);
}

bool sWoken(int wakeFd) {
    if (wakeFd < 0) return false;
    struct pollfd p = {wakeFd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// Every read and write result passes through here: the first four
// consecutive qErrIO are tolerated (a read reports qErrNotReady, a write its
// qErrIO), the fifth fails the driver for good.
qErr sTolerate(LibusbDriver* driver, qErr result, bool reading) {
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
qErr sGone(LibusbDriver* driver) {
    driver->state.store(KMUSB_STATE_FAILED);
    driver->errorCount.store(KMUSB_MAX_IO_ERRORS);
    return qErrIO;
}

qErr sStateCheck(const LibusbDriver* driver, const char* what) {
    int32_t state = driver->state.load();
    if (state == KMUSB_STATE_OPEN) return qErrNone;
    if (state == KMUSB_STATE_CLOSED) return qErrConnection;
    if (state == KMUSB_STATE_CREATED || state == KMUSB_STATE_OPENING) return qErrNotReady;
    qDebug_Printf(qDEBUG_USB, "libusb %s error dev state: %d\n", what, static_cast<int>(state));
    return qErrIO;
}

// Cancels the IN transfer in flight and waits (bounded) for it to come back.
// False when it did not, so its memory must not be freed.
bool sCancelIn(LibusbDriver* driver) {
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

int sFindEndpoints(LibusbDriver* driver) {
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

// ---------------------------------------------------------------- operations
kmusb_driver* sCreate() {
    LibusbDriver* driver = new (std::nothrow) LibusbDriver;
    if (driver == nullptr) return nullptr;
    driver->context = Kelmarion_libusb_acquire();
    if (driver->context == nullptr) {
        delete driver;
        return nullptr;
    }
    return driver;
}

qErr sOpen(kmusb_driver* base, const char* serialString) {
    LibusbDriver* driver = sOf(base);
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
        if (sFindEndpoints(driver) != LIBUSB_SUCCESS) {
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

qErr sGet(kmusb_driver* base, uint8_t* byte) {
    LibusbDriver* driver = sOf(base);
    if (kmusb_take_received(driver, byte)) return sTolerate(driver, qErrNone, true);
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
        kmusb_set_received(driver, t->actual_length);
        kmusb_take_received(driver, byte);
    }
    return sTolerate(driver, result, true);
}

qErr sWrite(kmusb_driver* base, const uint8_t* bytes, size_t count) {
    LibusbDriver* driver = sOf(base);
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

qErr sWait(kmusb_driver* base, int wakeFd, uint32_t timeoutMs) {
    LibusbDriver* driver = sOf(base);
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

qErr sClose(kmusb_driver* base) {
    LibusbDriver* driver = sOf(base);
    if (driver->handle == nullptr) return qErrMode;
    // A transfer that will not come back keeps the handle open: closing it
    // would let libusb complete into a released handle.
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

void sDestroy(kmusb_driver* base) {
    LibusbDriver* driver = sOf(base);
    if (driver->handle != nullptr) sClose(driver);
    if (driver->inPending) {
        // The transfer never came back: keep the record alive rather than
        // let libusb complete into freed memory.
        return;
    }
    if (driver->inTransfer != nullptr) libusb_free_transfer(driver->inTransfer);
    Kelmarion_libusb_release(driver->context);
    delete driver;
}
}  // namespace

const kmusb_backend kmusb_libusb_backend = {
    .name = "libusb",
    .create = sCreate,
    .open = sOpen,
    .get = sGet,
    .write = sWrite,
    .wait = sWait,
    .close = sClose,
    .destroy = sDestroy,
};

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

bool is_kelmarion_device(libusb_device* device) {
    if (device == nullptr) return false;
    libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) return false;
    return descriptor.idVendor == KELMARION_USB_VENDOR && (descriptor.idProduct & 0x8000) == 0;
}
