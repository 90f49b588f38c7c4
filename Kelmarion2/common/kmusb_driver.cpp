// The kmusb driver: moves a module's packet bytes over USB through one of its
// back ends, the kernel driver's node "/dev/kelmarion.%08X" when that driver
// is installed, else libusb bulk transfers on the module's vendor interface.
// This part picks the back end, checks the arguments and keeps the
// bookkeeping every back end shares; the back ends live in kmusb_libusb.cpp
// and kmusb_kernel.cpp.
#include "Kelmarion2/common/kmusb_internal.h"

kmusb_driver* kmusb_create_usb(uint32_t serialNumber) {
    const kmusb_backend* backend =
        kmusb_is_kernel_driver_installed(serialNumber) ? &kmusb_kernel_backend : &kmusb_libusb_backend;
    kmusb_driver* driver = backend->create();
    if (driver != nullptr) driver->backend = backend;
    return driver;
}

qErr kmusb_destroy(kmusb_driver** driver) {
    if (driver == nullptr || *driver == nullptr) return qErrParam;
    kmusb_driver* d = *driver;
    *driver = nullptr;
    d->backend->destroy(d);
    return qErrNone;
}

const char* kmusb_get_backend_name(const kmusb_driver* driver) {
    return driver != nullptr ? driver->backend->name : "";
}

int32_t kmusb_get_state(const kmusb_driver* driver) {
    return driver != nullptr ? driver->state.load() : 0;
}

qErr kmusb_open_kelmarion_device(kmusb_driver* driver, const char* serialString) {
    if (driver == nullptr || serialString == nullptr) return qErrParam;
    return driver->backend->open(driver, serialString);
}

qErr kmusb_write_to_device(kmusb_driver* driver, const uint8_t* bytes, size_t count) {
    if (driver == nullptr || (bytes == nullptr && count > 0)) return qErrParam;
    if (count == 0) return qErrNone;
    return driver->backend->write(driver, bytes, count);
}

qErr kmusb_get_from_device(kmusb_driver* driver, uint8_t* byte) {
    if (driver == nullptr || byte == nullptr) return qErrParam;
    return driver->backend->get(driver, byte);
}

qErr kmusb_wait(kmusb_driver* driver, int wakeFd, uint32_t timeoutMs) {
    if (driver == nullptr) return qErrParam;
    // Received bytes not handed out yet: get has one at once.
    if (driver->available > 0) return qErrNone;
    return driver->backend->wait(driver, wakeFd, timeoutMs);
}

qErr kmusb_close_kelmarion_device(kmusb_driver* driver) {
    if (driver == nullptr) return qErrParam;
    return driver->backend->close(driver);
}
