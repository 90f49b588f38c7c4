// The USB byte stream: a qStream whose transport is the kmusb driver (libusb
// bulk transfers, or the kernel driver's node when it exists); which back end
// carries the bytes is the driver's business alone.
#include <cstdio>
#include <cstring>
#include <new>

#include "Kelmarion2/common/qPlatform.h"
#include "Kelmarion2/common/qStreamUSB_internal.h"

namespace {
// Wraps a kmusb driver in a small record that a qStream drives through an operations table, and
// every operation checks the record before passing straight to the driver. qStream_CreateUSB fills
// the record, creates the driver for the serial number, opens it under that number as eight hex
// digits, and only then gives the record to qStream_Create. A failure at any step undoes the steps
// already done. sClose walks the same path backwards and frees the record.
// qStreamUSB_PermissionMessage stands apart and formats advice for a module this user cannot open.
#define sUSBSTREAMCHECK 0xDEAD

struct UsbStream {
    uint32_t serialNumber;
    kmusb_driver* driver;
    uint16_t magic;
};

// Each operation below returns qErrParam unless the record is non-null, holds the check value in
// magic and still has a driver.
bool sValid(const void* reference) {
    const UsbStream* s = static_cast<const UsbStream*>(reference);
    return s != nullptr && s->magic == sUSBSTREAMCHECK && s->driver != nullptr;
}

qErr sGet(uint8_t* byte, void* reference) {
    if (!sValid(reference)) return qErrParam;
    return kmusb_get_from_device(static_cast<UsbStream*>(reference)->driver, byte);
}

// A single byte goes out as a one-byte write through the same driver call that sWrite uses.
qErr sPut(uint8_t byte, void* reference) {
    if (!sValid(reference)) return qErrParam;
    return kmusb_write_to_device(static_cast<UsbStream*>(reference)->driver, &byte, 1);
}

qErr sWrite(const uint8_t* bytes, size_t length, void* reference) {
    if (!sValid(reference)) return qErrParam;
    return kmusb_write_to_device(static_cast<UsbStream*>(reference)->driver, bytes, length);
}

qErr sWait(void* reference, int wakeFd, uint32_t timeoutMs) {
    if (!sValid(reference)) return qErrParam;
    return kmusb_wait(static_cast<UsbStream*>(reference)->driver, wakeFd, timeoutMs);
}

qErr sClose(void* reference) {
    if (!sValid(reference)) return qErrParam;
    UsbStream* s = static_cast<UsbStream*>(reference);
    qErr closed = kmusb_close_kelmarion_device(s->driver);
    // qErrMode: nothing was open any more.
    if (closed != qErrNone && closed != qErrMode) return closed;
    // The record loses its magic only after the driver is closed and destroyed; a close failure
    // other than qErrMode leaves everything in place.
    kmusb_destroy(&s->driver);
    s->magic = 0;
    delete s;
    return qErrNone;
}

// qStream_Create receives this table together with the record, and each callback gets that record
// back as its reference.
const qStreamOps sUsbOps = {
    .get = sGet,
    .put = sPut,
    .write = sWrite,
    .wait = sWait,
    .close = sClose,
    .waitAlongsideReads = false,
};
}  // namespace

qErr qStream_CreateUSB(uint32_t serialNumber, qStream** stream) {
    // The out pointer is cleared first, so every failure return leaves the caller holding null; a
    // serial number of 0 is refused.
    if (stream != nullptr) *stream = nullptr;
    if (stream == nullptr || serialNumber == 0) return qErrParam;
    UsbStream* record = new (std::nothrow) UsbStream;
    if (record == nullptr) return qErrMemory;
    char serialString[16];
    // For example, serial 0x1A2B becomes "00001A2B"; eight digits and the terminator fit in 16
    // bytes.
    snprintf(serialString, sizeof(serialString), "%08X", serialNumber);
    record->serialNumber = serialNumber;
    record->magic = sUSBSTREAMCHECK;
    record->driver = kmusb_create_usb(serialNumber);
    if (record->driver == nullptr) {
        delete record;
        return qErrResource;
    }
    qErr err = kmusb_open_kelmarion_device(record->driver, serialString);
    qDebug_Printf(qDEBUG_USB, "qStream_CreateUSB(%s) %s: %d\n", serialString, kmusb_get_backend_name(record->driver),
                  static_cast<int>(err));
    if (err != qErrNone) {
        kmusb_destroy(&record->driver);
        delete record;
        return err;
    }
    qStream* made = qStream_Create(&sUsbOps, record);
    if (made == nullptr) {
        // The device is already open at this point, so it is closed before the driver is
        // destroyed, unlike the open-failure path above.
        kmusb_close_kelmarion_device(record->driver);
        kmusb_destroy(&record->driver);
        delete record;
        return qErrMemory;
    }
    *stream = made;
    return qErrNone;
}

size_t qStreamUSB_PermissionMessage(uint32_t serialNumber, char* text, size_t size) {
    if (text == nullptr || size == 0) return 0;
    char node[64];
    snprintf(node, sizeof(node), KELMARION_KERNEL_NODE_FORMAT, serialNumber);
    int n = snprintf(text, size,
                     "Module %08X is attached but this user is not allowed to open it. "
                     "Install the udev rule shipped as tools/udev/60-kelmarion.rules "
                     "(copy it to /etc/udev/rules.d/, run \"udevadm control --reload-rules && udevadm trigger\" "
                     "and re-plug the module), and make sure you are in the \"plugdev\" group "
                     "(\"sudo usermod -aG plugdev $USER\", then log in again). "
                     "With the kernel driver, check the owner and mode of %s.",
                     serialNumber, node);
    // A negative result is a formatting error, which leaves an empty string and reports 0.
    if (n < 0) {
        text[0] = '\0';
        return 0;
    }
    // Returns the characters actually stored, so a truncated message reports size - 1 (for
    // example, 31 for a 32-byte buffer).
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}
