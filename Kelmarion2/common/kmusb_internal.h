#pragma once
// The kmusb driver's back ends: each way of moving a module's packet bytes
// (libusb bulk transfers, the kernel driver's node) is one table of
// operations in its own file, over a driver record that starts with the
// bookkeeping they share. kmusb_driver.cpp picks the back end and checks the
// arguments; the operations get a valid driver of their own back end.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Kelmarion2/common/qError.h"
#include "Kelmarion2/common/qStreamUSB_internal.h"

struct kmusb_backend {
    const char* name;  // shown in the USB debug log
    // A new driver record of this back end in state CREATED; null when memory or its resources run out.
    kmusb_driver* (*create)(void);
    // Opens the module with this serial string; the open results of qStream_CreateUSB.
    qErr (*open)(kmusb_driver* driver, const char* serialString);
    // One received byte, or qErrNotReady when none has arrived; never blocks.
    qErr (*get)(kmusb_driver* driver, uint8_t* byte);
    // Sends count (at least one) bytes.
    qErr (*write)(kmusb_driver* driver, const uint8_t* bytes, size_t count);
    // Blocks until get may have a byte (qErrNone), timeoutMs passes (qErrTimeout) or wakeFd wakes (qErrCancel).
    qErr (*wait)(kmusb_driver* driver, int wakeFd, uint32_t timeoutMs);
    // Closes the module; with nothing open libusb gives qErrMode, the kernel node qErrNone.
    qErr (*close)(kmusb_driver* driver);
    // Closes what is still open and frees the record (or leaves it allocated
    // while a transfer that never came back may still complete into it).
    void (*destroy)(kmusb_driver* driver);
};

// What every back end keeps; each back end's record derives from it.
struct kmusb_driver {
    const kmusb_backend* backend = nullptr;
    char serialString[256] = {};
    std::atomic<int32_t> state{KMUSB_STATE_CREATED};
    // Bytes of the last read from the module not yet handed out.
    uint8_t receive[KMUSB_RX_SIZE] = {};
    int32_t available = 0;
    uint8_t* readPointer = nullptr;
};

extern const kmusb_backend kmusb_libusb_backend;
extern const kmusb_backend kmusb_kernel_backend;

// Hands out the next received byte; false when none is left.
inline bool kmusb_take_received(kmusb_driver* driver, uint8_t* byte) {
    if (driver->available <= 0) return false;
    *byte = *driver->readPointer++;
    driver->available--;
    return true;
}

// Makes the count bytes read into the receive buffer the ones handed out next.
inline void kmusb_set_received(kmusb_driver* driver, int32_t count) {
    driver->available = count;
    driver->readPointer = driver->receive;
}
