#pragma once
// Emulated USB modules for tests: describes Kelmarion modules to a umockdev
// test bed (udev properties, sysfs attributes, binary descriptors, serial
// string), answers the usbfs requests libusb issues (capabilities, claim,
// URBs for control and bulk transfers, reaping, discarding, halt clearing),
// and answers the module's packets (sync, route, UEI get of the system
// entity's identity options). Faults: stalls, I/O errors, a claimed
// interface, a silent module, unplug and replug under a new device number.
// A module can also be served through the kernel driver's node
// "/dev/kelmarion.%08X" instead.
//
// A HID device can be added as well (a hidraw node with its hid parent, as
// hidapi's hidraw back end finds it): output reports the host writes go to a
// sink, input reports are queued for the host's reads. Its node is a
// pseudo-terminal into which a marker byte is written while reports are
// queued, so a host waiting in poll() wakes when a report is there and
// otherwise sleeps out its time-out, as on a real hidraw node.
//
// One Testbed per process (the test bed is process-wide). The process must
// be linked against libumockdev-preload (or run under it), else libusb sees
// no device: check Testbed::libusbDeviceCount() against what was added.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace usbemu {

struct Packet {
    uint8_t address = 0;
    std::vector<uint8_t> data;
};

// Answers to one packet from the host; return false to fall back to the
// built-in answers.
using AnswerHook = std::function<bool(const Packet& request, std::vector<Packet>& answers)>;

// Receives every byte the host writes to the bulk OUT endpoint, unparsed, in
// place of the built-in module (for bridging the endpoints to another module
// implementation). Runs on umockdev's worker thread with the test bed locked:
// it must not call back into the Testbed.
using ByteSink = std::function<void(const uint8_t* bytes, size_t count)>;

// Receives every output report the host writes to a HID device (report ID
// first). Runs on umockdev's worker thread with the test bed locked: it must
// not call back into the Testbed.
using ReportSink = std::function<void(const uint8_t* report, size_t length)>;

struct HidConfig {
    uint16_t vendor = 0x1FC9;
    uint16_t product = 0x0130;
    std::string name = "ROM boot loader";  // HID_NAME
    std::string uniq;                      // HID_UNIQ (may be empty, not absent)
    std::vector<uint8_t> reportDescriptor;  // empty: output reports 1 (16 bytes)
                                            // and 2 (1024), input 3 (4) and 4 (64)
};

struct HidStats {
    int outputReports = 0;  // written by the host
    int inputReports = 0;   // taken by the host's reads
    int emptyReads = 0;     // reads that found nothing queued
    int opens = 0;          // report descriptor size queries (one per hid_open)
};

struct ModuleConfig {
    uint32_t serial = 0x40F5849A;
    std::string serialText;       // serial string descriptor; empty: "%08X" of serial
    uint16_t vendor = 0x24FF;
    uint16_t product = 0x0013;    // low byte = model code
    uint8_t address = 6;          // module address (even, not 0xAD / 0xAF)
    uint32_t version = 0x2F021003;
    uint32_t build = 1234;
    uint16_t maxPacket = 512;
    bool hasInEndpoint = true;
    bool hasOutEndpoint = true;
    uint8_t interfaceClass = 0xFF, interfaceSubClass = 0x88, interfaceProtocol = 0x10;
};

// What the module saw (counters since it was added).
struct ModuleStats {
    int syncRequests = 0;
    int packets = 0;        // packets received from the host
    int ueiGets = 0;
    int haltsCleared = 0;
    int claims = 0;
    int inUrbs = 0;         // IN URBs submitted
    int discarded = 0;      // URBs the host discarded (time-outs, cancels)
    int outBytes = 0;
    std::vector<int> outChunks;  // length of each OUT transfer, in order
};

class Testbed {
public:
    Testbed();
    ~Testbed();
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    // Adds a module on bus 1; returns its index.
    int addModule(const ModuleConfig& config);
    // Unplugs (remove uevent, sysfs device gone, every request on its node
    // fails with ENODEV) and replugs under the next device number.
    void unplug(int module);
    void replug(int module);
    // The serial number an unplugged module presents when it is plugged in
    // again (a device that restarts as another program: a recovery loader
    // that boots the device's firmware).
    void setSerial(int module, uint32_t serial);

    // Fault injection; counts apply to the next transfers in that direction.
    void stallIn(int module, int count);
    void stallOut(int module, int count);
    void ioErrorIn(int module, int count);
    void ioErrorOut(int module, int count);
    void setBusy(int module, bool busy);      // claiming the interface fails with EBUSY
    void setSilent(int module, bool silent);  // takes packets, answers nothing
    void setAnswerHook(int module, AnswerHook hook);
    // Bytes the module sends unasked (e.g. a heartbeat), queued for IN.
    void sendToHost(int module, const Packet& packet);
    // Raw bridging: OUT bytes go to the sink (null: back to the built-in
    // module); sendBytesToHost queues raw bytes for IN. Bytes queued while
    // the module is unplugged are dropped, as a real unplug loses them.
    void setByteSink(int module, ByteSink sink);
    void sendBytesToHost(int module, const uint8_t* bytes, size_t count);
    // Device number the module has now (a replug gives it a new one).
    int deviceNumber(int module) const;

    // Serves the module through "/dev/kelmarion.%08X" (read/write) instead of
    // usbfs; the USB device may be absent (addModule not called for it).
    int addKernelNode(const ModuleConfig& config);
    // Path of a /dev node inside the test bed, for chmod/chown in tests.
    std::string devPath(const std::string& node) const;
    std::string root() const;

    // Adds a hidraw device; returns its index (the node is /dev/hidrawN).
    int addHidDevice(const HidConfig& config);
    // Unplugs it (remove uevent, gone from sysfs, requests fail with ENODEV).
    void removeHidDevice(int hid);
    void setReportSink(int hid, ReportSink sink);
    // Queues one input report (report ID first) for the host; dropped when
    // the device is gone.
    void sendReport(int hid, const uint8_t* report, size_t length);
    HidStats hidStats(int hid) const;
    // Entries under /sys/class/hidraw as this process sees them (the test
    // bed's when the preload is in effect).
    static int hidrawDeviceCount();

    ModuleStats stats(int module) const;
    // Devices with vendor 0x24FF that libusb lists through a fresh context.
    static int libusbDeviceCount();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace usbemu
