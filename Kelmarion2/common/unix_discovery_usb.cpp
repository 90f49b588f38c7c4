// Enumeration of the Kelmarion modules attached by USB.
#include <libusb.h>

#include <cstdio>
#include <cstring>

#include "Kelmarion2/common/qDiscoveryUSB_internal.h"
#include "Kelmarion2/common/qPlatform.h"
#include "Kelmarion2/common/qStreamUSB_internal.h"

namespace {
// Parses exactly eight hexadecimal digits.
bool sParseSerial(const unsigned char* text, int length, uint32_t* serial) {
    // Any other length fails, including the -1 left when no serial string was read; for example
    // "0000ABCD" yields 0xABCD.
    if (length != 8) return false;
    uint32_t value = 0;
    for (int i = 0; i < 8; ++i) {
        unsigned char c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else return false;
        // Each digit adds four bits, so eight digits fill exactly 32 bits and cannot overflow.
        value = (value << 4) | digit;
    }
    *serial = value;
    return true;
}
}  // namespace

// Calls callback once for each Kelmarion device whose serial string parses, passing a linkSpec
// that is destroyed as soon as the callback returns. A false return from callback stops the scan.
// The result counts the devices the callback flagged, capped at 255, and *inaccessible counts the
// devices whose open was refused for access.
uint8_t qDiscovery_EnumerateUSBModules(discoveryCallback callback, void* reference, uint32_t* inaccessible) {
    if (inaccessible != nullptr) *inaccessible = 0;
    if (callback == nullptr) return 0;
    libusb_context* context = Kelmarion_libusb_acquire();
    if (context == nullptr) return 0;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(context, &list);
    uint8_t accepted = 0;
    bool goOn = true;
    for (ssize_t i = 0; i < count && goOn; ++i) {
        libusb_device* device = list[i];
        if (!is_kelmarion_device(device)) continue;
        libusb_device_handle* handle = nullptr;
        int r = libusb_open(device, &handle);
        if (r != LIBUSB_SUCCESS) {
            qDebug_Printf(qDEBUG_DISCOVERY, "USB device %d.%d cannot be opened: %d\n",
                          libusb_get_bus_number(device), libusb_get_device_address(device), r);
            // Only permission refusals are counted; other open failures are just logged and
            // skipped.
            if (r == LIBUSB_ERROR_ACCESS && inaccessible != nullptr) (*inaccessible)++;
            continue;
        }
        libusb_device_descriptor descriptor;
        unsigned char text[32] = {};
        // Stays -1 when the descriptor cannot be read or the device has no serial index, so
        // sParseSerial rejects it.
        int n = -1;
        if (libusb_get_device_descriptor(device, &descriptor) == LIBUSB_SUCCESS && descriptor.iSerialNumber != 0)
            n = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof(text));
        uint32_t serial = 0;
        if (sParseSerial(text, n, &serial)) {
            linkSpec* spec = qLinkSpec_Create(USB);
            if (spec != nullptr) {
                spec->serialNumber = serial;
                spec->moduleAddress = 0;
                spec->router = 0;
                spec->routerSerialNumber = 0;
                // The model is taken from the low byte of the USB product id.
                spec->model = descriptor.idProduct & 0xFF;
                spec->usbId = serial;
                bool flag = false;
                goOn = callback(spec, &flag, reference);
                if (flag && accepted < UINT8_MAX) accepted++;
                qLinkSpec_Destroy(&spec);
            }
        }
        libusb_close(handle);
    }
    // On error libusb_get_device_list returns a negative count and gives no list, so the list is
    // freed only on success, and the 1 also drops each device's reference.
    if (count >= 0) libusb_free_device_list(list, 1);
    Kelmarion_libusb_release(context);
    return accepted;
}
