// USB enumeration and the USB byte stream against emulated modules.
#include <atomic>
#include <cstring>
#include <thread>

#include "Kelmarion2/common/qPlatform.h"
#include "tests/unit/usb/usb_fixture.h"

namespace {
// Reads count bytes, waiting through the stream's own wait; bounded by timeoutMs.
qErr ReadBytes(qStream* stream, uint8_t* out, size_t count, uint32_t timeoutMs) {
    // The deadline is fixed once, so timeoutMs bounds the whole read of count bytes rather than
    // each byte.
    uint64_t deadline = qTime_GetMonotonicMS() + timeoutMs;
    size_t got = 0;
    qErr err = qErrNone;
    while (got < count) {
        // Bytes are taken one at a time; qErrNotReady only means nothing is buffered yet, and any
        // other error ends the read at once.
        err = qStream_Read(stream, &out[got], 1);
        if (err == qErrNone) {
            got++;
            continue;
        }
        if (err != qErrNotReady) return err;
        uint64_t now = qTime_GetMonotonicMS();
        if (now >= deadline) return qErrTimeout;
        // Waits only for the time left; the wait's own result is ignored, so an early return just
        // loops back to a read and a deadline check.
        qStream_WaitReadable(stream, static_cast<uint32_t>(deadline - now));
    }
    return qErrNone;
}

// Two-byte request that the emulated module answers with its address and a zero byte, as
// ExpectSyncAnswer checks.
const uint8_t kSync[] = {0xAD, 0x00};

// The ASSERTs here return only from this helper, so a calling test goes on after a failed write or
// read, with the failure recorded.
void ExpectSyncAnswer(qStream* stream, uint8_t address) {
    ASSERT_EQ(qStream_Write(stream, kSync, sizeof(kSync)), qErrNone);
    uint8_t answer[2] = {};
    ASSERT_EQ(ReadBytes(stream, answer, 2, 3000), qErrNone);
    EXPECT_EQ(answer[0], address);
    EXPECT_EQ(answer[1], 0);
}
}  // namespace

TEST_F(UsbTest, EnumeratesNoModuleOnAnEmptyBus) {
    EXPECT_EQ(usbemu::Testbed::libusbDeviceCount(), 0);
    EXPECT_TRUE(EnumerateUSB().empty());
    // The out-pointer starts as a non-null dummy, so the test proves a failed creation resets it
    // to nullptr.
    qStream* stream = reinterpret_cast<qStream*>(1);
    EXPECT_EQ(qStream_CreateUSB(0x40F5849A, &stream), qErrNotFound);
    EXPECT_EQ(stream, nullptr);
}

// All five modules reach libusb (the visible count climbs 1 to 5), but only two pass the filter:
// the product with bit 15 set and the seven- and nine-character serial texts are dropped.
TEST_F(UsbTest, EnumeratesOnlyKelmarionModulesWithEightDigitSerials) {
    add(module(0x40F5849A, 0x0013), 1);
    add(module(0x11111111, 0x8001), 2);  // product bit 15 set: not a module
    usbemu::ModuleConfig seven = module(0x01234567, 0x0014);
    seven.serialText = "1234567";
    add(seven, 3);
    usbemu::ModuleConfig nine = module(0x01234568, 0x0015);
    nine.serialText = "123456789";
    add(nine, 4);
    add(module(0x0000BEEF, 0x0022), 5);

    std::vector<linkSpec> found = EnumerateUSB();
    ASSERT_EQ(found.size(), 2u);
    for (const linkSpec& spec : found) {
        EXPECT_EQ(spec.type, USB);
        // Enumeration fills usbId from the serial and leaves moduleAddress and router at zero.
        EXPECT_EQ(spec.usbId, spec.serialNumber);
        EXPECT_EQ(spec.moduleAddress, 0u);
        EXPECT_EQ(spec.router, 0u);
        if (spec.serialNumber == 0x40F5849A) {
            EXPECT_EQ(spec.model, 0x13u);
        } else if (spec.serialNumber == 0x0000BEEF) {
            EXPECT_EQ(spec.model, 0x22u);
        } else {
            ADD_FAILURE() << "unexpected serial " << std::hex << spec.serialNumber;
        }
    }
    // A callback that stops at the first module ends the walk there.
    int calls = 0;
    // The callback returns false after the first module; the returned count then stays at 1,
    // matching the single call.
    uint8_t counted = qDiscovery_EnumerateUSBModules(
        [](const linkSpec*, bool* accepted, void* reference) {
            ++*static_cast<int*>(reference);
            *accepted = true;
            return false;
        },
        &calls, nullptr);
    EXPECT_EQ(counted, 1);
    EXPECT_EQ(calls, 1);
}

TEST_F(UsbTest, OpensTheModuleWithTheGivenSerialAmongTwo) {
    usbemu::ModuleConfig a = module(0x40F5849A);
    a.address = 6;
    usbemu::ModuleConfig b = module(0x40F5849B);
    b.address = 10;
    int ia = add(a, 1);
    int ib = add(b, 2);
    qStream* stream = nullptr;
    ASSERT_EQ(qStream_CreateUSB(0x40F5849B, &stream), qErrNone);
    ExpectSyncAnswer(stream, 10);
    // Zero claims on the first module show the open went only to the module with the requested
    // serial.
    EXPECT_EQ(bed->stats(ia).claims, 0);
    EXPECT_EQ(bed->stats(ib).syncRequests, 1);

    struct Case {
        uint32_t serial;
        bool nullOut;
        qErr expected;
    } cases[] = {{0x40F5849C, false, qErrNotFound}, {0, false, qErrParam}, {0x40F5849A, true, qErrParam}};
    for (const Case& c : cases) {
        qStream* other = reinterpret_cast<qStream*>(1);
        EXPECT_EQ(qStream_CreateUSB(c.serial, c.nullOut ? nullptr : &other), c.expected) << std::hex << c.serial;
        if (!c.nullOut) {
            EXPECT_EQ(other, nullptr);
        }
    }
    EXPECT_EQ(qStream_Destroy(&stream), qErrNone);
}

TEST_F(UsbTest, ClaimAndConfigurationFailuresAreReported) {
    int busy = add(module(0x00000001), 1);
    bed->setBusy(busy, true);
    usbemu::ModuleConfig inOnly = module(0x00000002);
    inOnly.hasOutEndpoint = false;
    add(inOnly, 2);
    qStream* stream = nullptr;
    // A busy module gives qErrBusy; one lacking an OUT endpoint gives qErrConfiguration; neither
    // leaves a stream behind.
    EXPECT_EQ(qStream_CreateUSB(0x00000001, &stream), qErrBusy);
    EXPECT_EQ(qStream_CreateUSB(0x00000002, &stream), qErrConfiguration);
    EXPECT_EQ(stream, nullptr);
    // Once the other owner lets go, the module opens.
    bed->setBusy(busy, false);
    // Clearing the busy flag is enough for the same serial to open on the next try.
    ASSERT_EQ(qStream_CreateUSB(0x00000001, &stream), qErrNone);
    qStream_Destroy(&stream);
}

TEST_F(UsbTest, StallsAreClearedAndTheTransferRetried) {
    int m = add(module(0x40F5849A), 1);
    qStream* stream = nullptr;
    ASSERT_EQ(qStream_CreateUSB(0x40F5849A, &stream), qErrNone);
    // One stall per direction; the exchange still succeeds, with two halts cleared, one per
    // endpoint.
    bed->stallOut(m, 1);
    bed->stallIn(m, 1);
    ExpectSyncAnswer(stream, 6);
    usbemu::ModuleStats stats = bed->stats(m);
    EXPECT_EQ(stats.haltsCleared, 2);
    EXPECT_EQ(stats.syncRequests, 1);  // the stalled OUT chunk went out once, on the retry
    qStream_Destroy(&stream);
}

TEST_F(UsbTest, WritesAreSplitByTheOutPacketSizeAvoiding512) {
    int m = add(module(0x40F5849A), 1);
    qStream* stream = nullptr;
    ASSERT_EQ(qStream_CreateUSB(0x40F5849A, &stream), qErrNone);
    // 1200 bytes are expected as chunks of 511, 511 and 178, which add up to 1200, with no chunk
    // of 512.
    std::vector<uint8_t> block(1200, 0);  // zero bytes: the module skips them
    ASSERT_EQ(qStream_Write(stream, block.data(), block.size()), qErrNone);
    EXPECT_EQ(bed->stats(m).outChunks, (std::vector<int>{511, 511, 178}));
    qStream_Destroy(&stream);
}

TEST_F(UsbTest, ASilentModuleTimesOutWithinTheTransferTimeout) {
    int m = add(module(0x40F5849A), 1);
    bed->setSilent(m, true);
    qStream* stream = nullptr;
    ASSERT_EQ(qStream_CreateUSB(0x40F5849A, &stream), qErrNone);
    ASSERT_EQ(qStream_Write(stream, kSync, sizeof(kSync)), qErrNone);
    uint8_t byte = 0;
    // This first read only starts the IN transfer, hence qErrNotReady.
    EXPECT_EQ(qStream_Read(stream, &byte, 1), qErrNotReady);  // starts the IN transfer
    uint64_t start = qTime_GetMonotonicMS();
    // The 900 to 2000 ms window brackets the transfer time-out; the wait ends with qErrNone though
    // no data came, and the next read is still qErrNotReady while the bed counts one discarded.
    EXPECT_EQ(qStream_WaitReadable(stream, 5000), qErrNone);
    uint64_t waited = qTime_GetMonotonicMS() - start;
    EXPECT_GE(waited, 900u);
    EXPECT_LT(waited, 2000u);
    EXPECT_EQ(qStream_Read(stream, &byte, 1), qErrNotReady);
    EXPECT_EQ(bed->stats(m).discarded, 1);
    // The wake-up ends a wait at once.
    EXPECT_EQ(qStream_Read(stream, &byte, 1), qErrNotReady);
    // A pending wake makes the next wait return qErrCancel at once; ClearWake resets it before the
    // stream is destroyed.
    qStream_Wake(stream);
    start = qTime_GetMonotonicMS();
    EXPECT_EQ(qStream_WaitReadable(stream, 5000), qErrCancel);
    EXPECT_LT(qTime_GetMonotonicMS() - start, 200u);
    qStream_ClearWake(stream);
    qStream_Destroy(&stream);  // cancels the transfer still in flight
}

TEST_F(UsbTest, FiveConsecutiveIOErrorsFailTheDriverForGood) {
    int m = add(module(0x40F5849A), 1);
    qStream* stream = nullptr;
    ASSERT_EQ(qStream_CreateUSB(0x40F5849A, &stream), qErrNone);
    // Five IN transfers in a row fail; the loop is capped at 100 reads so a driver that never
    // fails cannot hang the test.
    bed->ioErrorIn(m, 5);
    uint8_t byte = 0;
    qErr err = qErrNotReady;
    int reads = 0;
    while (err == qErrNotReady && reads++ < 100) {
        err = qStream_Read(stream, &byte, 1);
        if (err == qErrNotReady) qStream_WaitReadable(stream, 2000);
    }
    EXPECT_EQ(err, qErrIO);
    int urbs = bed->stats(m).inUrbs;
    // Exactly five IN URBs: the fifth error fails the driver, and later reads and writes return
    // qErrIO without reaching the module.
    EXPECT_EQ(urbs, 5);
    EXPECT_EQ(qStream_Read(stream, &byte, 1), qErrIO);
    EXPECT_EQ(qStream_Write(stream, kSync, sizeof(kSync)), qErrIO);
    EXPECT_EQ(bed->stats(m).inUrbs, urbs);  // nothing attempted after failing
    EXPECT_EQ(bed->stats(m).syncRequests, 0);
    qStream_Destroy(&stream);
}

TEST_F(UsbTest, UnplugDuringATransferFailsTheStreamAndReplugOpensAgain) {
    int m = add(module(0x40F5849A), 1);
    qStream* stream = nullptr;
    ASSERT_EQ(qStream_CreateUSB(0x40F5849A, &stream), qErrNone);
    uint8_t byte = 0;
    // The read starts an IN transfer, so the unplug hits a transfer in flight.
    ASSERT_EQ(qStream_Read(stream, &byte, 1), qErrNotReady);  // IN transfer in flight
    bed->unplug(m);
    uint64_t start = qTime_GetMonotonicMS();
    qErr err = qErrNotReady;
    // Polls for up to 3 s until the read reports something other than qErrNotReady.
    while (err == qErrNotReady && qTime_GetMonotonicMS() - start < 3000) {
        qStream_WaitReadable(stream, 1000);
        err = qStream_Read(stream, &byte, 1);
    }
    EXPECT_EQ(err, qErrIO);
    EXPECT_EQ(qStream_Write(stream, kSync, sizeof(kSync)), qErrIO);
    EXPECT_EQ(qStream_Destroy(&stream), qErrNone);

    bed->replug(m);
    // Drops the shared context so the next creation enumerates the bus again and finds the
    // replugged module.
    Kelmarion_libusb_exit();  // re-read the bus from scratch
    ASSERT_EQ(usbemu::Testbed::libusbDeviceCount(), 1);
    ASSERT_EQ(qStream_CreateUSB(0x40F5849A, &stream), qErrNone);
    ExpectSyncAnswer(stream, 6);
    qStream_Destroy(&stream);
}

TEST_F(UsbTest, RetiringTheContextKeepsOpenStreamsWorking) {
    add(module(0x40F5849A), 1);
    qStream* stream = nullptr;
    ASSERT_EQ(qStream_CreateUSB(0x40F5849A, &stream), qErrNone);
    libusb_context* before = Kelmarion_libusb_context();
    // The context is retired while the stream is open; the stream keeps using it, and the next
    // enumeration gets a new, non-null context.
    Kelmarion_libusb_exit();
    ExpectSyncAnswer(stream, 6);  // still on the retired context
    EXPECT_EQ(EnumerateUSB().size(), 1u);
    EXPECT_NE(Kelmarion_libusb_context(), nullptr);
    (void)before;
    qStream_Destroy(&stream);
}

// A module that re-enumerates (it restarted into its loader) is searched for on
// a fresh context while a neighbour's link keeps exchanging packets on the old
// one: the neighbour sees no error and keeps being answered throughout.
TEST_F(UsbTest, NeighbourLinkKeepsWorkingWhileAnotherModuleIsSearchedAgain) {
    add(module(0x40F5849A), 1);
    int moving = add(module(0x40F5849B), 2);
    qStream* neighbour = nullptr;
    ASSERT_EQ(qStream_CreateUSB(0x40F5849A, &neighbour), qErrNone);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    // Background traffic on the neighbour: any failed write, read or wrong answer bumps failed and
    // ends the thread.
    std::thread traffic([&] {
        while (!stop.load()) {
            uint8_t answer[2] = {};
            if (qStream_Write(neighbour, kSync, sizeof(kSync)) != qErrNone ||
                ReadBytes(neighbour, answer, 2, 3000) != qErrNone || answer[0] != 6 || answer[1] != 0) {
                failed++;
                return;
            }
            answered++;
        }
    });
    // Three rounds, stopping early once the neighbour has failed.
    for (int round = 0; round < 3 && failed.load() == 0; ++round) {
        bed->unplug(moving);
        bed->replug(moving);
        // Snapshot of the answer count; the wait below requires it to rise within 3 s of the
        // search ending.
        int before = answered.load();
        Kelmarion_libusb_exit();  // what the reconnection does every third attempt
        EXPECT_EQ(EnumerateUSB().size(), 2u);
        qStream* again = nullptr;
        ASSERT_EQ(qStream_CreateUSB(0x40F5849B, &again), qErrNone);
        ExpectSyncAnswer(again, 6);
        qStream_Destroy(&again);
        // the neighbour was answered while the search went on
        uint64_t deadline = qTime_GetMonotonicMS() + 3000;
        while (answered.load() <= before && failed.load() == 0 && qTime_GetMonotonicMS() < deadline)
            qTime_MSSleep(1);
        EXPECT_GT(answered.load(), before) << "round " << round;
    }
    // The thread is stopped and joined before the neighbour stream is destroyed, so it never uses
    // a freed stream.
    stop = true;
    traffic.join();
    EXPECT_EQ(failed.load(), 0);
    qStream_Destroy(&neighbour);
}
