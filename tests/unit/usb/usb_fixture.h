#pragma once
// Shared set-up of the USB tests: a fresh test bed per test and a fresh
// shared libusb context, so that every test sees exactly its own modules.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Kelmarion2/common/qDiscoveryUSB_internal.h"
#include "Kelmarion2/common/qStreamUSB_internal.h"
#include "tools/usb_emu/usb_emu.h"

class UsbTest : public ::testing::Test {
protected:
    void SetUp() override {
        Kelmarion_libusb_exit();
        bed = std::make_unique<usbemu::Testbed>();
    }
    void TearDown() override {
        Kelmarion_libusb_exit();
        bed.reset();
    }
    // Adds modules and checks that libusb really sees them, so that a test
    // bed that is not in effect (preload missing) fails loudly.
    int add(const usbemu::ModuleConfig& config, int expectedVisible) {
        int index = bed->addModule(config);
        EXPECT_EQ(usbemu::Testbed::libusbDeviceCount(), expectedVisible) << "test bed not seen by libusb";
        Kelmarion_libusb_exit();
        return index;
    }
    static usbemu::ModuleConfig module(uint32_t serial, uint16_t product = 0x0013) {
        usbemu::ModuleConfig c;
        c.serial = serial;
        c.product = product;
        return c;
    }
    std::unique_ptr<usbemu::Testbed> bed;
};

inline std::vector<linkSpec> EnumerateUSB(uint32_t* inaccessible = nullptr) {
    std::vector<linkSpec> found;
    qDiscovery_EnumerateUSBModules(
        [](const linkSpec* spec, bool* accepted, void* reference) {
            static_cast<std::vector<linkSpec>*>(reference)->push_back(*spec);
            *accepted = true;
            return true;
        },
        &found, inaccessible);
    return found;
}
