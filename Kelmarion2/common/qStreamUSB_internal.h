#pragma once
// USB transport of the device library: the byte stream to a module attached
// by USB, the kmusb driver behind it (bulk transfers through libusb, or plain
// reads and writes on the optional kernel driver's node
// "/dev/kelmarion.%08X"), and the one libusb context the whole process shares.
//
// Kelmarion modules: vendor 0x24FF, product id with bit 15 clear, serial
// string = the serial number as eight upper-case hex digits, packets on the
// interface with class 0xFF, subclass 0x88, protocol 0x10 (one bulk IN and one
// bulk OUT endpoint).
#include <cstddef>
#include <cstdint>

#include "Kelmarion2/common/qError.h"
#include "Kelmarion2/common/qLink.h"
#include "Kelmarion2/common/qStream.h"

struct libusb_context;
struct libusb_device;

#define KELMARION_USB_VENDOR 0x24FF
#define KELMARION_USB_CLASS 0xFF
#define KELMARION_USB_SUBCLASS 0x88
#define KELMARION_USB_PROTOCOL 0x10
// Node made by the optional kernel driver, one per module.
#define KELMARION_KERNEL_NODE_FORMAT "/dev/kelmarion.%08X"

// ---------------------------------------------------------------- stream
// A stream to the module with this serial number: through the kernel node when
// it exists, else through libusb. qErrParam for a null out pointer or serial
// number 0, qErrMemory, qErrResource (driver), else the open's code:
// qErrNotFound (no such module), qErrPermission (a module or the node exists
// but this user may not open it), qErrBusy (interface claimed elsewhere),
// qErrConfiguration (no bulk IN/OUT pair), qErrIO, qErrUnknown.
// get never blocks: it hands out a received byte or starts / checks an IN
// transfer and answers qErrNotReady; the stream's wait operation blocks until
// that transfer ends (at most its 1000 ms time-out), the wake-up or the
// caller's time-out.
qErr qStream_CreateUSB(uint32_t serialNumber, qStream** stream);

// What a user should do when a module is attached but cannot be opened
// (qErrPermission): writes a one-paragraph message into text (always
// terminated when size > 0) and returns its length.
size_t qStreamUSB_PermissionMessage(uint32_t serialNumber, char* text, size_t size);

// ---------------------------------------------------------------- kmusb driver
// The driver behind the USB stream has one back end per way of reaching the
// module (libusb, the kernel node); see kmusb_internal.h.
enum : int32_t {
    KMUSB_STATE_CREATED = 1,
    KMUSB_STATE_CLOSED = 2,
    KMUSB_STATE_OPENING = 3,
    KMUSB_STATE_OPEN = 4,
    KMUSB_STATE_FAILED = 5,
};
// Size of the receive buffer (and of each IN transfer).
#define KMUSB_RX_SIZE 1024
// Consecutive I/O errors after which the driver fails for good.
#define KMUSB_MAX_IO_ERRORS 5
#define KMUSB_IN_TIMEOUT_MS 1000
#define KMUSB_OUT_TIMEOUT_MS 50
#define KMUSB_MAX_WRITE_FAILURES 10

typedef struct kmusb_driver kmusb_driver;

// A new driver for the module with this serial number, state CREATED: over
// the kernel node when it exists, else over libusb (holding one use of the
// shared context, creating it). Null when memory or the context cannot be had.
kmusb_driver* kmusb_create_usb(uint32_t serialNumber);
// Closes what is still open, frees the record, clears *driver. qErrParam for null.
qErr kmusb_destroy(kmusb_driver** driver);
// True when "/dev/kelmarion.%08X" exists for this serial number and is not a folder.
bool kmusb_is_kernel_driver_installed(uint32_t serialNumber);
// The back end's name for logs: "kernel node" or "libusb" (empty for null).
const char* kmusb_get_backend_name(const kmusb_driver* driver);
qErr kmusb_open_kelmarion_device(kmusb_driver* driver, const char* serialString);
qErr kmusb_write_to_device(kmusb_driver* driver, const uint8_t* bytes, size_t count);
// One byte, or qErrNotReady when none has arrived (never blocks).
qErr kmusb_get_from_device(kmusb_driver* driver, uint8_t* byte);
// Blocks until a byte may be there (qErrNone), timeoutMs passes (qErrTimeout)
// or wakeFd (-1: none) becomes readable (qErrCancel).
qErr kmusb_wait(kmusb_driver* driver, int wakeFd, uint32_t timeoutMs);
// qErrMode when a libusb driver has nothing open.
qErr kmusb_close_kelmarion_device(kmusb_driver* driver);
// Driver state (0 for null).
int32_t kmusb_get_state(const kmusb_driver* driver);
// True when the descriptor reads, vendor is 0x24FF and product bit 15 is clear.
bool is_kelmarion_device(libusb_device* device);

// ---------------------------------------------------------------- shared context
// The process-wide context, created with libusb_init on first use; null when
// it cannot be made. Prefer Kelmarion_libusb_acquire for anything that keeps
// using the context after the call.
libusb_context* Kelmarion_libusb_context(void);
void Kelmarion_libusb_init(void);
// Retires the context: the next use creates a fresh one (so a device list
// that has to be re-read from scratch is). A context still held through
// Kelmarion_libusb_acquire is exited when its last holder releases it.
void Kelmarion_libusb_exit(void);
// The current context with one use counted (null on failure); every acquire
// is matched by one release of the same pointer.
libusb_context* Kelmarion_libusb_acquire(void);
void Kelmarion_libusb_release(libusb_context* context);

// qLink_CreateUSB and qLink_GetLastUSBError are declared in qLink.h.

