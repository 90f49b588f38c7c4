// USB links through the real link engine against emulated modules.
#include "Kelmarion2/common/qLinkManager_internal.h"
#include "Kelmarion2/common/qPlatform.h"
#include "tests/unit/usb/usb_fixture.h"

namespace {
// UEI get of a system option; returns the answer's data (empty on time-out).
std::vector<uint8_t> UeiGet(int32_t id, uint8_t address, uint8_t option) {
    const uint8_t request[3] = {0x03, static_cast<uint8_t>(0x40 | option), 0x20};
    qPacket* p = qPacket_CreateWithData(address, sizeof(request), request);
    EXPECT_EQ(qLink_PutPacket(id, p), qErrNone);
    qPacket_Destroy(&p);
    qPacket* answer = qLink_AwaitPacket(id, 1000);
    if (answer == nullptr) return {};
    std::vector<uint8_t> data(answer->data, answer->data + answer->dataSize);
    EXPECT_EQ(answer->address, address);
    qPacket_Destroy(&answer);
    return data;
}
}  // namespace

TEST_F(UsbTest, LinkSynchronisesAndCarriesUeiExchanges) {
    usbemu::ModuleConfig c = module(0x40F5849A, 0x0013);
    c.address = 8;
    int m = add(c, 1);
    int32_t id = qLink_CreateUSB(0x40F5849A);
    ASSERT_NE(id, 0);
    EXPECT_EQ(qLink_GetStatus(id), RUNNING);
    EXPECT_GE(bed->stats(m).syncRequests, 1);
    uint8_t address = 0;
    ASSERT_EQ(qLink_QueryModuleAddress(id, &address), qErrNone);
    EXPECT_EQ(address, 8);
    uint8_t model = 0;
    ASSERT_EQ(qLink_QueryModel(id, address, &model), qErrNone);
    EXPECT_EQ(model, 0x13);
    EXPECT_EQ(UeiGet(id, 8, 9), (std::vector<uint8_t>{0x03, 9, 0, 0x40, 0xF5, 0x84, 0x9A}));
    EXPECT_EQ(UeiGet(id, 8, 7), (std::vector<uint8_t>{0x03, 7, 0, 0x2F, 0x02, 0x10, 0x03}));

    // A second creation shares the link; the last destroy releases it.
    int32_t again = qLink_CreateUSB(0x40F5849A);
    EXPECT_EQ(again, id);
    EXPECT_EQ(qLink_Destroy(&again), qErrNone);
    EXPECT_EQ(again, 0);
    EXPECT_EQ(qLink_GetStatus(id), RUNNING);
    EXPECT_EQ(qLink_Destroy(&id), qErrNone);
    EXPECT_EQ(qLinkTable_CountEntries(), 0u);
}

TEST_F(UsbTest, LinkRidesOverStallsInBothDirections) {
    int m = add(module(0x40F5849A), 1);
    int32_t id = qLink_CreateUSB(0x40F5849A);
    ASSERT_NE(id, 0);
    bed->stallOut(m, 1);
    bed->stallIn(m, 1);
    // The IN stall hits the transfer after the one already in flight, so it
    // falls between the two exchanges.
    EXPECT_EQ(UeiGet(id, 6, 8), (std::vector<uint8_t>{0x03, 8, 0, 0x13}));
    EXPECT_EQ(UeiGet(id, 6, 9), (std::vector<uint8_t>{0x03, 9, 0, 0x40, 0xF5, 0x84, 0x9A}));
    EXPECT_EQ(bed->stats(m).haltsCleared, 2);
    qLink_Destroy(&id);
}

TEST_F(UsbTest, LinkToASilentModuleFailsAndLeavesNothing) {
    int m = add(module(0x40F5849A), 1);
    bed->setSilent(m, true);
    uint64_t start = qTime_GetMonotonicMS();
    EXPECT_EQ(qLink_CreateUSB(0x40F5849A), 0);
    EXPECT_EQ(qLink_GetLastUSBError(), qErrNotReady);
    EXPECT_LT(qTime_GetMonotonicMS() - start, 5000u);
    EXPECT_EQ(qLinkTable_CountEntries(), 0u);
    EXPECT_EQ(qLink_CreateUSB(0x0BADBEEF), 0);
    EXPECT_EQ(qLink_GetLastUSBError(), qErrNotFound);
    EXPECT_EQ(qLinkTable_CountEntries(), 0u);
}

TEST_F(UsbTest, UnplugStopsTheLinkAndReplugConnectsAgain) {
    int m = add(module(0x40F5849A), 1);
    int32_t id = qLink_CreateUSB(0x40F5849A);
    ASSERT_NE(id, 0);
    bed->setSilent(m, true);  // a request stays unanswered: the IN transfer is in flight
    const uint8_t request[3] = {0x03, 0x49, 0x20};
    qPacket* p = qPacket_CreateWithData(6, sizeof(request), request);
    ASSERT_EQ(qLink_PutPacket(id, p), qErrNone);
    qPacket_Destroy(&p);
    bed->unplug(m);
    // The wait ends as soon as the link stops running.
    uint64_t start = qTime_GetMonotonicMS();
    EXPECT_EQ(qLink_AwaitPacket(id, 5000), nullptr);
    EXPECT_LT(qTime_GetMonotonicMS() - start, 4000u);
    EXPECT_EQ(qLink_GetStatus(id), IO_ERROR);
    EXPECT_EQ(qLink_Destroy(&id), qErrNone);

    bed->replug(m);
    bed->setSilent(m, false);
    Kelmarion_libusb_exit();
    ASSERT_EQ(usbemu::Testbed::libusbDeviceCount(), 1);
    id = qLink_CreateUSB(0x40F5849A);
    ASSERT_NE(id, 0);
    EXPECT_EQ(UeiGet(id, 6, 9), (std::vector<uint8_t>{0x03, 9, 0, 0x40, 0xF5, 0x84, 0x9A}));
    qLink_Destroy(&id);
}
