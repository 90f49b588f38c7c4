// The kernel driver's node is used instead of libusb when it exists.
#include "Kelmarion2/common/qLinkManager_internal.h"
#include "tests/unit/usb/usb_fixture.h"

TEST_F(UsbTest, KernelNodeIsChosenOverLibusb) {
    usbemu::ModuleConfig c = module(0x40F5849A);
    int usb = add(c, 1);
    c.address = 12;  // tells the two paths apart
    int node = bed->addKernelNode(c);
    EXPECT_TRUE(kmusb_is_kernel_driver_installed(0x40F5849A));
    EXPECT_FALSE(kmusb_is_kernel_driver_installed(0x40F5849B));

    int32_t id = qLink_CreateUSB(0x40F5849A);
    ASSERT_NE(id, 0);
    uint8_t address = 0;
    ASSERT_EQ(qLink_QueryModuleAddress(id, &address), qErrNone);
    EXPECT_EQ(address, 12);
    uint8_t model = 0;
    ASSERT_EQ(qLink_QueryModel(id, 12, &model), qErrNone);
    EXPECT_EQ(model, 0x13);
    EXPECT_GE(bed->stats(node).syncRequests, 2);
    EXPECT_EQ(bed->stats(usb).claims, 0);  // libusb never touched the module
    EXPECT_EQ(bed->stats(usb).packets, 0);
    qLink_Destroy(&id);
}

// The driver picks its back end once, at creation: the kernel node when the
// module has one, libusb otherwise; a driver of either back end is created
// closed and destroyed without ever opening.
TEST_F(UsbTest, DriverBackEndFollowsTheKernelNode) {
    bed->addKernelNode(module(0x40F5849A));
    struct Case {
        uint32_t serial;
        const char* backend;
    } cases[] = {{0x40F5849A, "kernel node"}, {0x40F5849B, "libusb"}};
    for (const Case& c : cases) {
        kmusb_driver* driver = kmusb_create_usb(c.serial);
        ASSERT_NE(driver, nullptr);
        EXPECT_STREQ(kmusb_get_backend_name(driver), c.backend);
        EXPECT_EQ(kmusb_get_state(driver), KMUSB_STATE_CREATED);
        uint8_t byte;
        EXPECT_EQ(kmusb_get_from_device(driver, nullptr), qErrParam);
        EXPECT_EQ(kmusb_write_to_device(driver, &byte, 0), qErrNone);
        EXPECT_EQ(kmusb_destroy(&driver), qErrNone);
        EXPECT_EQ(driver, nullptr);
    }
}
