#pragma once
// USB half of device discovery: the Kelmarion modules attached by USB with
// their serial numbers, listed through the shared libusb context.
#include <cstdint>

#include "Kelmarion2/common/discover.h"  // discoveryCallback

// Walks the attached modules (vendor 0x24FF, product id below 0x8000, serial
// string of exactly eight hex digits) and hands each to the callback as a USB
// spec: serial number, model = low byte of the product id, usbId = serial
// number, address and router 0. Returns how many the callback accepted.
// Modules that cannot be opened are skipped; when inaccessible is not null it
// receives how many Kelmarion devices were refused for lack of permission, so
// that a caller can say why a module it expected is missing.
uint8_t qDiscovery_EnumerateUSBModules(discoveryCallback callback, void* reference, uint32_t* inaccessible);
