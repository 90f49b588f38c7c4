// Emulated Kelmarion modules on a umockdev test bed (see usb_emu.h).
//
// usbfs plumbing: libusb submits URBs with USBDEVFS_SUBMITURB and collects
// them with USBDEVFS_REAPURBNDELAY. A submitted URB's memory lives in the
// client; umockdev hands us a copy (UMockdevIoctlData) that we keep until
// the URB is reaped: its status, length and IN data are filled in when it
// completes and written back when its pointer is handed out by the reap.
// Handlers run on umockdev's worker thread; every module state is guarded by
// the test bed's mutex.
#include "tools/usb_emu/usb_emu.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <linux/hidraw.h>
#include <linux/usbdevice_fs.h>
#include <libusb.h>
#include <umockdev.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

namespace usbemu {
namespace {
// Packets sent to this address count as sync requests; only an empty one is answered, with a
// packet that carries the module's own address and no data.
constexpr uint8_t kSync = 0xAD;
// Packets sent to this address get no built-in answer.
constexpr uint8_t kRoute = 0xAF;
// The only command whose UEI gets are answered with values; gets for any other command get an
// error answer with kErrInvalidEntity.
constexpr uint8_t kCmdSystem = 3;
// Error answers carry the command, the code, the index with its top bit set, and then this code or
// the next one.
constexpr uint8_t kErrInvalidEntity = 28;
constexpr uint8_t kErrInvalidOption = 29;
// Largest data length feed accepts; a length byte above 28 drops the packet being built, so a
// whole packet is at most 30 bytes.
constexpr int kMaxData = 28;

// Holds umockdev's copies of one submitted URB from submit until reap, discard or dropUrbs hands
// them to sRelease; owner keeps each client's URBs apart.
struct Urb {
    UMockdevIoctlData* urb = nullptr;     // the usbdevfs_urb record
    UMockdevIoctlData* buffer = nullptr;  // its data buffer (may be null)
    // Compared with the pointer value a client passes to USBDEVFS_DISCARDURB.
    unsigned long address = 0;            // client address of the record
    // The UMockdevIoctlClient pointer of the submitting call; reap and discard match only URBs of
    // the same client.
    const void* owner = nullptr;          // the open file (client) that submitted it
};

// Drops both references and resets the record, so a second call finds null pointers and does
// nothing.
void sRelease(Urb& u) {
    if (u.buffer != nullptr) g_object_unref(u.buffer);
    if (u.urb != nullptr) g_object_unref(u.urb);
    u = Urb{};
}

// Needs a resolved urb; the view writes into umockdev's copy, which the reap writes back to the
// client.
usbdevfs_urb* sRecord(const Urb& u) {
    return reinterpret_cast<usbdevfs_urb*>(u.urb->data);
}

// Appends the low `bytes` bytes of value, most significant first: 0x01020304 with 4 gives 01 02 03
// 04, with 2 gives 03 04.
void sPutBE(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
}  // namespace

struct Module;

// User data of one handler; moduleFor compares generation with the module's, so calls that reach a
// handler from an earlier plug get ENODEV.
struct HandlerContext {
    Testbed::Impl* impl;
    int index;
    int generation;
};

// State of one emulated module, either a usbfs device (kernel false) or a character node served by
// read and write (kernel true); handlers and Testbed methods reach it only under the test bed's
// lock.
struct Module {
    ModuleConfig config;
    // Picks the read/write handlers over the ioctl handler in attach, and the record layout in
    // addToTestbed.
    bool kernel = false;
    bool present = false;
    // Raised by every attach, so only the newest handler context matches.
    int generation = 0;
    // Taken from nextDevnum on the first plug and on every replug; it names the usbfs node.
    int devnum = 0;
    std::string syspath;
    std::string node;
    UMockdevIoctlBase* handler = nullptr;
    // Handlers of earlier plugs, held until the destructor together with every context in
    // contexts.
    std::vector<UMockdevIoctlBase*> oldHandlers;
    std::vector<HandlerContext*> contexts;
    // Framed answer bytes for the host; pump moves them into IN URBs, onRead into read buffers.
    std::deque<uint8_t> toHost;
    // Partial packet from OUT bytes: address byte, length byte, then data.
    std::vector<uint8_t> assembly;
    // Bulk IN URBs that wait for bytes; done holds completed URBs of any type until their client
    // reaps them.
    std::deque<Urb> pendingIn;
    std::deque<Urb> done;
    // Counts of coming URBs that fail: stall with -EPIPE, io with -EPROTO; a stall count is used
    // up before an io count.
    int stallIn = 0, stallOut = 0, ioIn = 0, ioOut = 0;
    // When set, interface claims fail with EBUSY (they are still counted).
    bool busy = false;
    // When set, answer queues nothing except what the hook produces.
    bool silent = false;
    // Consulted first in answer; when it returns true its answers replace the built-in ones.
    AnswerHook hook;
    // When set, feed hands OUT bytes to it unparsed instead of assembling packets.
    ByteSink sink;
    ModuleStats stats;
};

// The vendor-defined report layout of the i.MX boot loader: output reports
// 1 (16-byte command) and 2 (1024 data bytes), input reports 3 (4-byte
// status) and 4 (64 response bytes).
const std::vector<uint8_t> kBootLoaderReports = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,
    0x85, 0x01, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x10, 0x91, 0x02,
    0x85, 0x02, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x96, 0x00, 0x04, 0x91, 0x02,
    0x85, 0x03, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02,
    0x85, 0x04, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02,
    0xC0};

struct HidDevice;

// User data of one hidraw device's handlers; hidFor checks only present, with no generation.
struct HidContext {
    Testbed::Impl* impl;
    int index;
};

// One emulated hidraw device: input reports wait in reports, output reports go to sink, and a pty
// marker lets poll() see queued input.
struct HidDevice {
    HidConfig config;
    bool present = false;
    std::string syspath;  // the hidraw device
    std::string parent;   // its hid parent
    std::string node;     // /dev/hidrawN
    UMockdevIoctlBase* handler = nullptr;
    HidContext* context = nullptr;
    int master = -1;  // pty master (owned by the test bed): the marker goes in here
    int slave = -1;   // our own slave end: the marker is drained from here
    // Queued input reports; each read takes exactly one.
    std::deque<std::vector<uint8_t>> reports;
    // Receives every written output report, report ID byte included.
    ReportSink sink;
    HidStats stats;
};

// Shared by every handler context; lock guards all module and hidraw state, because handlers run
// on umockdev's worker thread while Testbed methods run on the caller's.
struct Testbed::Impl {
    UMockdevTestbed* testbed = nullptr;
    mutable std::mutex lock;
    std::vector<std::unique_ptr<Module>> modules;
    std::vector<std::unique_ptr<HidDevice>> hids;
    // Device numbers start at 2 and are never reused: the first module gets 002, and a replug
    // takes the next free number. nextPort numbers the syspaths 1-1, 1-2 and so on.
    int nextDevnum = 2;
    int nextPort = 1;

    // ------------------------------------------------------------ module side
    std::string serialText(const Module& m) const {
        // An explicit text wins; otherwise eight upper-case hex digits, so serial 0x1A2B gives
        // "00001A2B".
        if (!m.config.serialText.empty()) return m.config.serialText;
        char text[16];
        snprintf(text, sizeof(text), "%08X", m.config.serial);
        return text;
    }

    // Builds the answers to one packet in this order: the hook, silence, sync, then ignoring
    // routed packets, packets for other addresses and packets with under 3 data bytes, then UEI
    // gets.
    void answer(Module& m, const Packet& p) {
        // Every assembled packet is counted, also those that get no answer.
        m.stats.packets++;
        if (p.address == kSync) m.stats.syncRequests++;
        std::vector<Packet> answers;
        if (m.hook && m.hook(p, answers)) {
        } else if (m.silent) {
        } else if (p.address == kSync) {
            // A sync with data gets no answer.
            if (p.data.empty()) answers.push_back(Packet{m.config.address, {}});
        } else if (p.address == kRoute || p.address != m.config.address || p.data.size() < 3) {
        } else if ((p.data[1] & 0xC0) == 0x40 && (p.data[2] & 0x20) != 0) {
            // A get is recognised when bits 7-6 of the second byte are 01 and bit 5 of the third
            // is set; data {3, 0x49, 0x20} gives code 9 and index 0, so the answer is {3, 9, 0}
            // and then the serial number.
            uint8_t cmd = p.data[0], code = p.data[1] & 0x3F, index = p.data[2] & 0x1F;
            // The answer repeats the command, the code without its flag bits and the index, and
            // the value follows.
            Packet a{m.config.address, {cmd, code, index}};
            if (cmd != kCmdSystem) {
                // Error form: the index with its top bit set, then the error code instead of a
                // value.
                a.data = {cmd, code, static_cast<uint8_t>(index | 0x80), kErrInvalidEntity};
            } else {
                // Counts only gets of the system command.
                m.stats.ueiGets++;
                switch (code) {
                    case 1: a.data.push_back(m.config.address); break;
                    // Version, serial number and build go out as four big-endian bytes.
                    case 7: sPutBE(a.data, m.config.version, 4); break;
                    // Only the low byte of the product number.
                    case 8: a.data.push_back(static_cast<uint8_t>(m.config.product & 0xFF)); break;
                    case 9: sPutBE(a.data, m.config.serial, 4); break;
                    case 43: sPutBE(a.data, m.config.build, 4); break;
                    // An unknown option replaces the whole answer with the error form.
                    default: a.data = {cmd, code, static_cast<uint8_t>(index | 0x80), kErrInvalidOption}; break;
                }
            }
            answers.push_back(a);
        }
        // Answers are queued in order; the caller decides when pump hands them out.
        for (const Packet& a : answers) queue(m, a);
    }

    // Uses the frame that feed parses: address, one length byte, the data; an answer with no data
    // is two bytes.
    void queue(Module& m, const Packet& a) {
        m.toHost.push_back(a.address);
        m.toHost.push_back(static_cast<uint8_t>(a.data.size()));
        for (uint8_t b : a.data) m.toHost.push_back(b);
    }

    // Turns the OUT byte stream into packets and answers each one as soon as its last byte
    // arrives; a packet may span several writes or URBs.
    void feed(Module& m, const uint8_t* bytes, size_t count) {
        // The byte count also grows when a sink takes the bytes.
        m.stats.outBytes += static_cast<int>(count);
        if (m.sink) {
            m.sink(bytes, count);
            return;
        }
        for (size_t i = 0; i < count; ++i) {
            uint8_t b = bytes[i];
            // Zero bytes between packets are skipped, so no packet can start with address 0;
            // inside a packet zeros are kept as data.
            if (m.assembly.empty() && b == 0) continue;
            m.assembly.push_back(b);
            // A length above kMaxData drops both bytes and parsing starts again with the next
            // byte: AD 29 is discarded, since 0x29 is 41.
            if (m.assembly.size() == 2 && m.assembly[1] > kMaxData) {
                m.assembly.clear();
                continue;
            }
            // Complete once length + 2 bytes are in: 05 03 61 62 63 becomes a packet for address 5
            // with data 61 62 63, and 05 00 completes at two bytes.
            if (m.assembly.size() >= 2 && m.assembly.size() == static_cast<size_t>(m.assembly[1]) + 2) {
                Packet p{m.assembly[0], std::vector<uint8_t>(m.assembly.begin() + 2, m.assembly.end())};
                m.assembly.clear();
                answer(m, p);
            }
        }
    }

    // Completes pending IN URBs with queued bytes.
    void pump(Module& m) {
        // Each waiting URB takes up to its buffer_length bytes, so one answer may span several
        // URBs and one URB may gather several answers.
        while (!m.pendingIn.empty() && !m.toHost.empty()) {
            Urb u = m.pendingIn.front();
            m.pendingIn.pop_front();
            usbdevfs_urb* r = sRecord(u);
            // A URB with an empty buffer completes with zero bytes while bytes stay queued.
            size_t n = std::min(static_cast<size_t>(r->buffer_length), m.toHost.size());
            for (size_t i = 0; i < n; ++i) {
                u.buffer->data[i] = m.toHost.front();
                m.toHost.pop_front();
            }
            r->actual_length = static_cast<int>(n);
            r->status = 0;
            // Moved to done with status 0; the client sees it on its next reap.
            m.done.push_back(u);
        }
    }

    // ------------------------------------------------------------ descriptors
    std::vector<uint8_t> descriptors(const Module& m) const {
        // Device descriptor (18 bytes, USB 2.0, 64-byte control endpoint, string indexes 1 to 3)
        // followed by one configuration with one interface and zero, one or two bulk endpoints.
        const ModuleConfig& c = m.config;
        std::vector<uint8_t> d = {18, 1, 0x00, 0x02, 0x00, 0x00, 0x00, 64,
                                  static_cast<uint8_t>(c.vendor), static_cast<uint8_t>(c.vendor >> 8),
                                  static_cast<uint8_t>(c.product), static_cast<uint8_t>(c.product >> 8),
                                  0x00, 0x01, 1, 2, 3, 1};
        int endpoints = (c.hasInEndpoint ? 1 : 0) + (c.hasOutEndpoint ? 1 : 0);
        // Configuration, interface and 7 bytes per endpoint: 32 with both endpoints, 18 with none.
        int total = 9 + 9 + 7 * endpoints;
        // Attributes 0x80 with 50 gives a bus-powered device of 100 mA, the power field being in 2
        // mA units.
        std::vector<uint8_t> cfg = {9, 2, static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8), 1, 1, 0, 0x80, 50,
                                    9, 4, 0, 0, static_cast<uint8_t>(endpoints), c.interfaceClass, c.interfaceSubClass,
                                    c.interfaceProtocol, 0};
        // Bulk IN on 0x81 and bulk OUT on 0x02, both with the configured packet size.
        if (c.hasInEndpoint)
            cfg.insert(cfg.end(), {7, 5, 0x81, 2, static_cast<uint8_t>(c.maxPacket), static_cast<uint8_t>(c.maxPacket >> 8), 0});
        if (c.hasOutEndpoint)
            cfg.insert(cfg.end(), {7, 5, 0x02, 2, static_cast<uint8_t>(c.maxPacket), static_cast<uint8_t>(c.maxPacket >> 8), 0});
        // The whole blob becomes the descriptors sysfs attribute; control requests for the device
        // descriptor get only its first 18 bytes.
        d.insert(d.end(), cfg.begin(), cfg.end());
        return d;
    }

    std::vector<uint8_t> stringDescriptor(const Module& m, int index) const {
        std::string text;
        // Index 0 lists one language, 0x0409.
        if (index == 0) return {4, 3, 0x09, 0x04};
        if (index == 1) text = "Kelmarion";
        else if (index == 2) text = "Kelmarion module";
        else if (index == 3) text = serialText(m);
        else return {};
        // Length 2 + 2 per character, each character as its low byte and a zero byte: "Kelmarion"
        // gives 20 bytes.
        std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * text.size()), 3};
        for (char ch : text) {
            d.push_back(static_cast<uint8_t>(ch));
            d.push_back(0);
        }
        return d;
    }

    // ------------------------------------------------------------ usbfs
    void submit(Module& m, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        // Resolves the client's URB record and buffer, completes control and OUT URBs at once,
        // queues IN URBs or fails them as injected, and then pumps.
        GError* error = nullptr;
        Urb u;
        // Copies the usbdevfs_urb from the client's memory; it is written back when the URB is
        // reaped.
        u.urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
        if (u.urb == nullptr) {
            g_clear_error(&error);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
        // The client's own address of the record, used by discard and handed back by reap.
        u.address = u.urb->client_addr;
        u.owner = client;
        usbdevfs_urb* r = sRecord(u);
        // Follows the record's buffer pointer, so IN bytes written into u.buffer reach the
        // client's buffer on reap.
        if (r->buffer_length > 0) {
            u.buffer = umockdev_ioctl_data_resolve(u.urb, offsetof(usbdevfs_urb, buffer), r->buffer_length, &error);
            if (u.buffer == nullptr) {
                g_clear_error(&error);
                sRelease(u);
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return;
            }
        }
        // Cleared first, so each path below sets only what differs.
        r->actual_length = 0;
        r->status = 0;
        if (r->type == USBDEVFS_URB_TYPE_CONTROL) {
            // Control URBs complete at once, failures included, through their status.
            control(m, u);
            m.done.push_back(u);
        } else if (r->type == USBDEVFS_URB_TYPE_BULK && (r->endpoint & 0x80) != 0) {
            m.stats.inUrbs++;
            // Each injected failure is used up by one IN URB, a stall before an io error.
            if (m.stallIn > 0) {
                m.stallIn--;
                r->status = -EPIPE;
                m.done.push_back(u);
            } else if (m.ioIn > 0) {
                m.ioIn--;
                r->status = -EPROTO;
                m.done.push_back(u);
            } else {
                // Waits for bytes; the pump below may complete it at once when answers are already
                // queued.
                m.pendingIn.push_back(u);
            }
        } else if (r->type == USBDEVFS_URB_TYPE_BULK) {
            // Every OUT URB's length is recorded, also when it then fails.
            m.stats.outChunks.push_back(r->buffer_length);
            if (m.stallOut > 0) {
                m.stallOut--;
                r->status = -EPIPE;
            } else if (m.ioOut > 0) {
                m.ioOut--;
                r->status = -EPROTO;
            } else {
                // Only OUT URBs that do not fail reach the parser or sink; a failed one completes
                // with actual_length 0.
                if (u.buffer != nullptr) feed(m, u.buffer->data, static_cast<size_t>(r->buffer_length));
                r->actual_length = r->buffer_length;
            }
            m.done.push_back(u);
        } else {
            // Other URB types are rejected with EINVAL and nothing is queued.
            sRelease(u);
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return;
        }
        // Pumping here hands already queued bytes to a new IN URB, and answers built from an OUT
        // URB to an IN URB that waits.
        pump(m);
        // The submit succeeds even when the URB failed; the failure reaches the client as the
        // URB's status on reap.
        umockdev_ioctl_client_complete(client, 0, 0);
    }

    // The buffer starts with the 8-byte setup packet; reply data goes behind it.
    void control(Module& m, Urb& u) {
        usbdevfs_urb* r = sRecord(u);
        // A buffer shorter than a setup packet stalls.
        if (u.buffer == nullptr || r->buffer_length < 8) {
            r->status = -EPIPE;
            return;
        }
        const uint8_t* setup = u.buffer->data;
        int wValue = setup[2] | (setup[3] << 8);
        int wLength = setup[6] | (setup[7] << 8);
        std::vector<uint8_t> reply;
        // Only standard GET_DESCRIPTOR requests toward the host, for string and device
        // descriptors, get data.
        if (setup[0] == 0x80 && setup[1] == 6) {
            int type = wValue >> 8, index = wValue & 0xFF;
            if (type == 3) reply = stringDescriptor(m, index);
            else if (type == 1) {
                std::vector<uint8_t> all = descriptors(m);
                reply.assign(all.begin(), all.begin() + 18);
            }
        } else if ((setup[0] & 0x80) == 0) {
            r->actual_length = 0;
            return;
        }
        // Every other IN request, unknown descriptor types and unknown string indexes stall.
        if (reply.empty()) {
            r->status = -EPIPE;
            return;
        }
        // Cut to wLength and to the buffer space behind the setup: a request for 9 bytes of the
        // device descriptor gets 9.
        size_t n = std::min({reply.size(), static_cast<size_t>(wLength), static_cast<size_t>(r->buffer_length - 8)});
        memcpy(u.buffer->data + 8, reply.data(), n);
        r->actual_length = static_cast<int>(n);
    }

    // URBs are reaped only through the open file that submitted them, as
    // usbfs does: libusb polls every handle of its context.
    void reap(Module& m, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        // Hands out this client's oldest completed URB; URBs of other clients stay in done in
        // their order.
        auto mine = m.done.begin();
        while (mine != m.done.end() && mine->owner != client) ++mine;
        if (mine == m.done.end()) {
            // Both reap requests end here, so REAPURB also answers EAGAIN instead of waiting.
            umockdev_ioctl_client_complete(client, -1, EAGAIN);
            return;
        }
        // The argument points at the caller's URB pointer, which receives
        // the address of the completed URB.
        GError* error = nullptr;
        // The argument is the address of the caller's URB pointer; this resolves that one pointer.
        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
        if (slot == nullptr) {
            g_clear_error(&error);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
        Urb u = *mine;
        m.done.erase(mine);
        // Writes the URB's client address into the caller's pointer; umockdev writes the updated
        // record and IN data back along with it.
        umockdev_ioctl_data_set_ptr(slot, 0, u.urb);
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(slot);
        // Released after the completion, since its data must be there until then.
        sRelease(u);
    }

    // Only a waiting IN URB of the same client can be discarded; any other address, including an
    // already completed URB, gets EINVAL.
    void discard(Module& m, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        unsigned long address = 0;
        // The argument is the URB pointer value itself, copied straight from the request data.
        memcpy(&address, arg->data, std::min(sizeof(address), static_cast<size_t>(arg->data_len)));
        for (auto it = m.pendingIn.begin(); it != m.pendingIn.end(); ++it) {
            if (it->address != address || it->owner != client) continue;
            Urb u = *it;
            m.pendingIn.erase(it);
            // Completes with -ENOENT and no data, and is reaped like any other URB.
            sRecord(u)->status = -ENOENT;
            sRecord(u)->actual_length = 0;
            m.done.push_back(u);
            m.stats.discarded++;
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
        umockdev_ioctl_client_complete(client, -1, EINVAL);
    }

    // Stores a 32-bit value in the caller's memory behind the argument and completes the request.
    void writeU32(UMockdevIoctlClient* client, UMockdevIoctlData* arg, uint32_t value) {
        GError* error = nullptr;
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(value), &error);
        if (d == nullptr) {
            g_clear_error(&error);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
        memcpy(d->data, &value, sizeof(value));
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(d);
    }

    // Releases every waiting and completed URB without completing it; their clients can no longer
    // reap them.
    void dropUrbs(Module& m) {
        for (Urb& u : m.pendingIn) sRelease(u);
        for (Urb& u : m.done) sRelease(u);
        m.pendingIn.clear();
        m.done.clear();
    }

    // ------------------------------------------------------------ test bed
    void attach(Module& m, int index) {
        m.generation++;
        // Contexts are deleted only in the destructor, along with the old handlers that point at
        // them.
        auto* context = new HandlerContext{this, index, m.generation};
        m.contexts.push_back(context);
        if (m.handler != nullptr) m.oldHandlers.push_back(m.handler);
        m.handler = umockdev_ioctl_base_new();
        if (m.kernel) {
            g_signal_connect(m.handler, "handle-read", G_CALLBACK(onRead), context);
            g_signal_connect(m.handler, "handle-write", G_CALLBACK(onWrite), context);
        } else {
            g_signal_connect(m.handler, "handle-ioctl", G_CALLBACK(onIoctl), context);
        }
        GError* error = nullptr;
        // A failed attach is only logged; the module stays in the list.
        if (!umockdev_testbed_attach_ioctl(testbed, m.node.c_str(), m.handler, &error)) {
            fprintf(stderr, "usb_emu: attach %s: %s\n", m.node.c_str(), error ? error->message : "?");
            g_clear_error(&error);
        }
    }

    // Describes the node to umockdev in its record format: P syspath, N device node, E properties,
    // A attributes, H binary attribute as hex.
    void addToTestbed(Module& m) {
        std::string record;
        char line[1024];
        if (m.kernel) {
            // Given contents the node is a regular file, which (like the usbfs
            // nodes) always polls ready; the read handler then serves the
            // bytes. A node without contents would be a pseudo-terminal that
            // never polls ready, so a reader waiting in poll would sleep out
            // its whole time-out while an answer sits in the handler's queue.
            snprintf(line, sizeof(line), "P: %s\nN: %s=00\nE: SUBSYSTEM=kelmarion\nE: DEVNAME=%s\n", m.syspath.c_str(),
                     m.node.c_str() + 5, m.node.c_str());
            // "=00" gives the node one byte of contents, which makes it a regular file as the
            // comment above needs.
            record = line;
        } else {
            // A bus 1 device whose node and attributes use the current devnum, so devnum 2 gives
            // /dev/bus/usb/001/002.
            snprintf(line, sizeof(line),
                     "P: %s\nN: bus/usb/001/%03d\nE: DEVNAME=/dev/bus/usb/001/%03d\nE: DEVTYPE=usb_device\n"
                     "E: SUBSYSTEM=usb\nE: BUSNUM=001\nE: DEVNUM=%03d\nA: busnum=1\\n\nA: devnum=%d\\n\nA: speed=480\\n\n"
                     "A: bConfigurationValue=1\\n\nA: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: serial=%s\\n\nH: descriptors=",
                     m.syspath.c_str(), m.devnum, m.devnum, m.devnum, m.devnum, m.config.vendor, m.config.product,
                     serialText(m).c_str());
            record = line;
            // The descriptor blob is appended as two upper-case hex digits per byte.
            for (uint8_t b : descriptors(m)) {
                snprintf(line, sizeof(line), "%02X", b);
                record += line;
            }
            record += "\n";
        }
        GError* error = nullptr;
        if (!umockdev_testbed_add_from_string(testbed, record.c_str(), &error)) {
            fprintf(stderr, "usb_emu: add %s: %s\n", m.syspath.c_str(), error ? error->message : "?");
            g_clear_error(&error);
        }
    }

    // ------------------------------------------------------------ hidraw
    // The marker byte tells a host waiting in poll() that a report is
    // queued; it is there exactly while the queue is not empty.
    static void setMarker(HidDevice& h, bool wanted) {
        // Writes one byte per call; callers ask for it only when the queue goes from empty to not
        // empty, or on removal.
        if (wanted) {
            if (h.master >= 0) {
                uint8_t marker = 0x55;
                (void)!::write(h.master, &marker, 1);
            }
            return;
        }
        // Empties the slave end, non-blocking, until nothing is left to read.
        if (h.slave < 0) return;
        uint8_t drain[64];
        while (::read(h.slave, drain, sizeof(drain)) > 0) {
        }
    }

    // Completes the request with ENODEV itself once the device is removed, so callers only return.
    static HidDevice* hidFor(HidContext* c, UMockdevIoctlClient* client) {
        HidDevice& h = *c->impl->hids[static_cast<size_t>(c->index)];
        if (!h.present) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return nullptr;
        }
        return &h;
    }

    // Copies `bytes` into the caller's memory behind the ioctl argument.
    static void answerIoctl(UMockdevIoctlClient* client, UMockdevIoctlData* arg, const void* bytes, size_t length,
                            glong result) {
        GError* error = nullptr;
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, length, &error);
        if (d == nullptr) {
            g_clear_error(&error);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
        // The copy reaches the caller's memory when the request completes with result as its
        // return value.
        memcpy(d->data, bytes, length);
        umockdev_ioctl_client_complete(client, result, 0);
        g_object_unref(d);
    }

    // Serves the hidraw ioctls that report the descriptor, device info, name and unique text; the
    // boot loader's layout is used when the config gives none.
    static gboolean onHidIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
        auto* c = static_cast<HidContext*>(user);
        std::lock_guard<std::mutex> guard(c->impl->lock);
        HidDevice* h = hidFor(c, client);
        if (h == nullptr) return TRUE;
        unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        const std::vector<uint8_t>& descriptor =
            h->config.reportDescriptor.empty() ? kBootLoaderReports : h->config.reportDescriptor;
        // Requests that carry the buffer size in their number, matched without it.
        auto sized = [](unsigned long r) { return r & ~(static_cast<unsigned long>(_IOC_SIZEMASK) << _IOC_SIZESHIFT); };
        if (request == HIDIOCGRDESCSIZE) {
            // Opens are counted by this request.
            h->stats.opens++;
            // Capped at the capacity of hidraw_report_descriptor's value array, like the copy
            // below.
            int value = static_cast<int>(std::min(descriptor.size(), sizeof(hidraw_report_descriptor::value)));
            answerIoctl(client, arg, &value, sizeof(value), 0);
        } else if (request == HIDIOCGRDESC) {
            hidraw_report_descriptor d{};
            size_t n = std::min(descriptor.size(), sizeof(d.value));
            d.size = static_cast<uint32_t>(n);
            memcpy(d.value, descriptor.data(), n);
            answerIoctl(client, arg, &d, sizeof(d), 0);
        } else if (request == HIDIOCGRAWINFO) {
            hidraw_devinfo info{};
            info.bustype = 3;  // BUS_USB
            info.vendor = static_cast<int16_t>(h->config.vendor);
            info.product = static_cast<int16_t>(h->config.product);
            answerIoctl(client, arg, &info, sizeof(info), 0);
        } else if (sized(request) == sized(HIDIOCGRAWNAME(0)) || sized(request) == sized(HIDIOCGRAWUNIQ(0))) {
            const std::string& text = sized(request) == sized(HIDIOCGRAWNAME(0)) ? h->config.name : h->config.uniq;
            size_t size = _IOC_SIZE(request);
            if (size == 0) {
                umockdev_ioctl_client_complete(client, -1, EINVAL);
                return TRUE;
            }
            std::vector<char> out(size, 0);
            // Cut to size - 1 and NUL-terminated; the return value counts the NUL, so "abc" into a
            // 256-byte buffer returns 4.
            size_t n = std::min(text.size(), size - 1);
            memcpy(out.data(), text.data(), n);
            answerIoctl(client, arg, out.data(), size, static_cast<glong>(n + 1));
        } else {
            // Feature reports and every other request get ENOTTY.
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
        }
        return TRUE;
    }

    static gboolean onHidRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
        auto* c = static_cast<HidContext*>(user);
        std::lock_guard<std::mutex> guard(c->impl->lock);
        HidDevice* h = hidFor(c, client);
        if (h == nullptr) return TRUE;
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        // Reads never wait: with no report queued they get EAGAIN, and a waiting reader depends on
        // poll() and the marker.
        if (h->reports.empty()) {
            h->stats.emptyReads++;
            umockdev_ioctl_client_complete(client, -1, EAGAIN);
            return TRUE;
        }
        // One report per read; a short buffer gets the report's beginning,
        // as hidraw does.
        std::vector<uint8_t> report = std::move(h->reports.front());
        h->reports.pop_front();
        // The marker goes once the queue empties, so poll() stops reporting the node readable.
        if (h->reports.empty()) setMarker(*h, false);
        // Bytes of the report beyond the caller's buffer are dropped.
        size_t n = std::min(static_cast<size_t>(arg->data_len), report.size());
        memcpy(arg->data, report.data(), n);
        h->stats.inputReports++;
        umockdev_ioctl_client_complete(client, static_cast<glong>(n), 0);
        return TRUE;
    }

    static gboolean onHidWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
        auto* c = static_cast<HidContext*>(user);
        std::lock_guard<std::mutex> guard(c->impl->lock);
        HidDevice* h = hidFor(c, client);
        if (h == nullptr) return TRUE;
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        // An empty write fails; any other write counts as one output report and reports its whole
        // length as written.
        if (arg->data_len == 0) {
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return TRUE;
        }
        h->stats.outputReports++;
        if (h->sink) h->sink(arg->data, static_cast<size_t>(arg->data_len));
        umockdev_ioctl_client_complete(client, arg->data_len, 0);
        return TRUE;
    }

    // Completes with ENODEV when the module is unplugged or the call came through an earlier
    // plug's handler.
    static Module* moduleFor(HandlerContext* c, UMockdevIoctlClient* client) {
        Module& m = *c->impl->modules[static_cast<size_t>(c->index)];
        if (!m.present || c->generation != m.generation) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return nullptr;
        }
        return &m;
    }

    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
        auto* c = static_cast<HandlerContext*>(user);
        Impl* impl = c->impl;
        std::lock_guard<std::mutex> guard(impl->lock);
        unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        // Looked up without checks, so the reap below also works after an unplug.
        Module& any = *impl->modules[static_cast<size_t>(c->index)];
        // URBs killed by an unplug can still be reaped from the dead handle.
        if ((request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) && c->generation == any.generation &&
            !any.present) {
            // Hands out the -ESHUTDOWN URBs of an unplug through the handle that submitted them.
            impl->reap(any, client, arg);
            return TRUE;
        }
        Module* m = moduleFor(c, client);
        if (m == nullptr) return TRUE;
        switch (request) {
            case USBDEVFS_GET_CAPABILITIES:
                // Reports bulk continuation and no packet size limit.
                impl->writeU32(client, arg, USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM);
                break;
            case USBDEVFS_CLAIMINTERFACE:
                m->stats.claims++;
                // Counted even when refused because the module is busy.
                umockdev_ioctl_client_complete(client, m->busy ? -1 : 0, m->busy ? EBUSY : 0);
                break;
            case USBDEVFS_RELEASEINTERFACE:
            // Release and reset succeed without changing any state; waiting URBs stay.
            case USBDEVFS_RESET:
                umockdev_ioctl_client_complete(client, 0, 0);
                break;
            case USBDEVFS_CLEAR_HALT:
                m->stats.haltsCleared++;
                umockdev_ioctl_client_complete(client, 0, 0);
                break;
            case USBDEVFS_SUBMITURB:
                impl->submit(*m, client, arg);
                break;
            case USBDEVFS_REAPURB:
            case USBDEVFS_REAPURBNDELAY:
                impl->reap(*m, client, arg);
                break;
            case USBDEVFS_DISCARDURB:
                impl->discard(*m, client, arg);
                break;
            default:
                // Unknown requests are logged and fail with ENOTTY.
                fprintf(stderr, "usb_emu: unhandled usbfs request 0x%lx\n", request);
                umockdev_ioctl_client_complete(client, -1, ENOTTY);
                break;
        }
        return TRUE;
    }

    // Serves reads of a kernel node straight from toHost, never waiting: EAGAIN when empty,
    // otherwise as many bytes as fit, the rest kept for the next read.
    static gboolean onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
        auto* c = static_cast<HandlerContext*>(user);
        std::lock_guard<std::mutex> guard(c->impl->lock);
        Module* m = moduleFor(c, client);
        if (m == nullptr) return TRUE;
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        if (m->toHost.empty()) {
            umockdev_ioctl_client_complete(client, -1, EAGAIN);
            return TRUE;
        }
        size_t n = std::min(static_cast<size_t>(arg->data_len), m->toHost.size());
        for (size_t i = 0; i < n; ++i) {
            arg->data[i] = m->toHost.front();
            m->toHost.pop_front();
        }
        umockdev_ioctl_client_complete(client, static_cast<glong>(n), 0);
        return TRUE;
    }

    // Feeds every written byte to the parser or sink and always reports the whole write.
    static gboolean onWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
        auto* c = static_cast<HandlerContext*>(user);
        std::lock_guard<std::mutex> guard(c->impl->lock);
        Module* m = moduleFor(c, client);
        if (m == nullptr) return TRUE;
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        c->impl->feed(*m, arg->data, static_cast<size_t>(arg->data_len));
        umockdev_ioctl_client_complete(client, arg->data_len, 0);
        return TRUE;
    }
};

Testbed::Testbed() : impl_(std::make_unique<Impl>()) {
    impl_->testbed = umockdev_testbed_new();
}

// Under the lock every module and hidraw device is marked absent and URBs are dropped, so a
// handler that still runs answers ENODEV before the test bed is released.
Testbed::~Testbed() {
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        for (auto& m : impl_->modules) {
            m->present = false;
            impl_->dropUrbs(*m);
        }
    }
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        for (auto& h : impl_->hids) h->present = false;
    }
    // Handlers and contexts are freed only after the test bed.
    g_object_unref(impl_->testbed);
    for (auto& h : impl_->hids) {
        if (h->handler != nullptr) g_object_unref(h->handler);
        if (h->slave >= 0) close(h->slave);
        delete h->context;
    }
    for (auto& m : impl_->modules) {
        if (m->handler != nullptr) g_object_unref(m->handler);
        for (auto* h : m->oldHandlers) g_object_unref(h);
        for (auto* c : m->contexts) delete c;
    }
}

// Returns the module's index in modules; the device number and port are taken under the lock, then
// the handler is attached before the device record is added.
int Testbed::addModule(const ModuleConfig& config) {
    auto m = std::make_unique<Module>();
    m->config = config;
    int index;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        m->devnum = impl_->nextDevnum++;
        char path[128];
        // Ports count up per module: the first is .../usb1/1-1.
        snprintf(path, sizeof(path), "/devices/pci0000:00/0000:00:14.0/usb1/1-%d", impl_->nextPort++);
        m->syspath = path;
        snprintf(path, sizeof(path), "/dev/bus/usb/001/%03d", m->devnum);
        m->node = path;
        m->present = true;
        index = static_cast<int>(impl_->modules.size());
        impl_->modules.push_back(std::move(m));
    }
    Module& mod = *impl_->modules[static_cast<size_t>(index)];
    impl_->attach(mod, index);
    impl_->addToTestbed(mod);
    return index;
}

// No device number and no port; names come from the serial, so serial 0x1234 gives
// /dev/kelmarion.00001234.
int Testbed::addKernelNode(const ModuleConfig& config) {
    auto m = std::make_unique<Module>();
    m->config = config;
    m->kernel = true;
    char path[128];
    snprintf(path, sizeof(path), "/devices/virtual/kelmarion/kelmarion.%08X", config.serial);
    m->syspath = path;
    snprintf(path, sizeof(path), "/dev/kelmarion.%08X", config.serial);
    m->node = path;
    m->present = true;
    int index;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        index = static_cast<int>(impl_->modules.size());
        impl_->modules.push_back(std::move(m));
    }
    Module& mod = *impl_->modules[static_cast<size_t>(index)];
    impl_->attach(mod, index);
    impl_->addToTestbed(mod);
    return index;
}

// The index must come from addModule or addKernelNode.
void Testbed::unplug(int module) {
    Module& m = *impl_->modules[static_cast<size_t>(module)];
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        m.present = false;
        // As the kernel does, URBs in flight end with -ESHUTDOWN and can be
        // reaped once more; every other request then fails with ENODEV.
        for (Urb& u : m.pendingIn) {
            sRecord(u)->status = -ESHUTDOWN;
            sRecord(u)->actual_length = 0;
            m.done.push_back(u);
        }
        m.pendingIn.clear();
        // Queued answers and a partial packet are discarded, so a replug starts clean; completed
        // URBs stay in done for reaping.
        m.toHost.clear();
        m.assembly.clear();
    }
    umockdev_testbed_uevent(impl_->testbed, ("/sys" + m.syspath).c_str(), "remove");
    umockdev_testbed_remove_device(impl_->testbed, ("/sys" + m.syspath).c_str());
}

// Frees every URB left from the earlier plug, also unreaped -ESHUTDOWN ones, and takes a new
// device number: with modules at 002 and 003, replugging the first gives 004.
void Testbed::replug(int module) {
    Module& m = *impl_->modules[static_cast<size_t>(module)];
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        impl_->dropUrbs(m);
        m.devnum = impl_->nextDevnum++;
        char path[64];
        snprintf(path, sizeof(path), "/dev/bus/usb/001/%03d", m.devnum);
        // A kernel node keeps its path.
        if (!m.kernel) m.node = path;
        m.present = true;
    }
    impl_->attach(m, module);
    impl_->addToTestbed(m);
    umockdev_testbed_uevent(impl_->testbed, ("/sys" + m.syspath).c_str(), "add");
}

// Declares the guard and m in the calling function, so the lock is held until that function
// returns.
#define WITH_MODULE(module) \
    std::lock_guard<std::mutex> guard(impl_->lock); \
    Module& m = *impl_->modules[static_cast<size_t>(module)]

void Testbed::setSerial(int module, uint32_t serial) {
    WITH_MODULE(module);
    m.config.serial = serial;
    // Cleared so serialText formats the new number; string descriptors see it at once, the sysfs
    // attribute at the next addToTestbed.
    m.config.serialText.clear();
}

// Each setter replaces the count or flag instead of adding to it.
void Testbed::stallIn(int module, int count) { WITH_MODULE(module); m.stallIn = count; }
void Testbed::stallOut(int module, int count) { WITH_MODULE(module); m.stallOut = count; }
void Testbed::ioErrorIn(int module, int count) { WITH_MODULE(module); m.ioIn = count; }
void Testbed::ioErrorOut(int module, int count) { WITH_MODULE(module); m.ioOut = count; }
void Testbed::setBusy(int module, bool busy) { WITH_MODULE(module); m.busy = busy; }
void Testbed::setSilent(int module, bool silent) { WITH_MODULE(module); m.silent = silent; }
void Testbed::setAnswerHook(int module, AnswerHook hook) { WITH_MODULE(module); m.hook = std::move(hook); }

// Frames the packet and pumps at once; unlike sendBytesToHost it does not check present.
void Testbed::sendToHost(int module, const Packet& packet) {
    WITH_MODULE(module);
    impl_->queue(m, packet);
    impl_->pump(m);
}

void Testbed::setByteSink(int module, ByteSink sink) { WITH_MODULE(module); m.sink = std::move(sink); }

void Testbed::sendBytesToHost(int module, const uint8_t* bytes, size_t count) {
    WITH_MODULE(module);
    // Bytes for an unplugged module are dropped.
    if (!m.present) return;
    m.toHost.insert(m.toHost.end(), bytes, bytes + count);
    impl_->pump(m);
}

int Testbed::deviceNumber(int module) const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->modules[static_cast<size_t>(module)]->devnum;
}

// The index names both the parent (suffix index + 1) and the node: the first device with vendor
// 0x1234 and product 0x5678 becomes .../0003:1234:5678.0001/hidraw/hidraw0.
int Testbed::addHidDevice(const HidConfig& config) {
    auto h = std::make_unique<HidDevice>();
    h->config = config;
    int index;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        index = static_cast<int>(impl_->hids.size());
        char path[160];
        snprintf(path, sizeof(path), "/devices/virtual/misc/uhid/0003:%04X:%04X.%04X", config.vendor, config.product,
                 index + 1);
        h->parent = path;
        snprintf(path, sizeof(path), "%s/hidraw/hidraw%d", h->parent.c_str(), index);
        h->syspath = path;
        snprintf(path, sizeof(path), "/dev/hidraw%d", index);
        h->node = path;
        h->present = true;
        h->context = new HidContext{impl_.get(), index};
        impl_->hids.push_back(std::move(h));
    }
    HidDevice& dev = *impl_->hids[static_cast<size_t>(index)];
    // One handler serves ioctl, read and write for the node.
    dev.handler = umockdev_ioctl_base_new();
    g_signal_connect(dev.handler, "handle-ioctl", G_CALLBACK(Impl::onHidIoctl), dev.context);
    g_signal_connect(dev.handler, "handle-read", G_CALLBACK(Impl::onHidRead), dev.context);
    g_signal_connect(dev.handler, "handle-write", G_CALLBACK(Impl::onHidWrite), dev.context);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(impl_->testbed, dev.node.c_str(), dev.handler, &error)) {
        fprintf(stderr, "usb_emu: attach %s: %s\n", dev.node.c_str(), error ? error->message : "?");
        g_clear_error(&error);
    }
    // The hidraw node without contents is a pseudo-terminal; hidapi finds the
    // device through the hid parent's HID_ID, HID_NAME and HID_UNIQ.
    char record[2048];
    // Two records: the hidraw device, linked to its parent, and the hid parent whose properties
    // carry the ids, name and unique text.
    snprintf(record, sizeof(record),
             "P: %s\nN: hidraw%d\nE: DEVNAME=/dev/hidraw%d\nE: SUBSYSTEM=hidraw\nL: device=../..\n\n"
             "P: %s\nE: SUBSYSTEM=hid\nE: DRIVER=hid-generic\nE: HID_ID=0003:%08X:%08X\nE: HID_NAME=%s\n"
             "E: HID_UNIQ=%s\nE: HID_PHYS=usb-emulated/input0\nE: MODALIAS=hid:b0003g0001v%08Xp%08X\n",
             dev.syspath.c_str(), index, index, dev.parent.c_str(), config.vendor, config.product, config.name.c_str(),
             config.uniq.c_str(), config.vendor, config.product);
    if (!umockdev_testbed_add_from_string(impl_->testbed, record, &error)) {
        fprintf(stderr, "usb_emu: add %s: %s\n", dev.syspath.c_str(), error ? error->message : "?");
        g_clear_error(&error);
    }
    std::lock_guard<std::mutex> guard(impl_->lock);
    // The test bed's pty master; markers are written into it.
    dev.master = umockdev_testbed_get_dev_fd(impl_->testbed, dev.node.c_str());
    // Our own slave end: raw, so the marker is neither echoed nor held back
    // for a line end, and non-blocking for draining.
    char slavePath[512] = {0};
    // The node under the test bed root links to the pty slave, which this process opens for
    // itself.
    std::string link = root() + dev.node;
    ssize_t n = readlink(link.c_str(), slavePath, sizeof(slavePath) - 1);
    if (n > 0) dev.slave = open(slavePath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (dev.slave >= 0) {
        termios tio{};
        if (tcgetattr(dev.slave, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(dev.slave, TCSANOW, &tio);
        }
    }
    // Without both ends no marker can be set, so poll() never reports a queued report.
    if (dev.master < 0 || dev.slave < 0)
        fprintf(stderr, "usb_emu: %s is no pseudo-terminal; reads will not wait for reports\n", dev.node.c_str());
    return index;
}

// A second call returns at once; afterwards every handler call fails with ENODEV.
void Testbed::removeHidDevice(int hid) {
    HidDevice& h = *impl_->hids[static_cast<size_t>(hid)];
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        if (!h.present) return;
        h.present = false;
        h.reports.clear();
        // A reader waiting in poll() wakes and finds the device gone.
        Impl::setMarker(h, true);
    }
    umockdev_testbed_uevent(impl_->testbed, ("/sys" + h.syspath).c_str(), "remove");
    umockdev_testbed_remove_device(impl_->testbed, ("/sys" + h.syspath).c_str());
}

void Testbed::setReportSink(int hid, ReportSink sink) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->hids[static_cast<size_t>(hid)]->sink = std::move(sink);
}

// Reports for a removed device and empty reports are dropped; the marker is set only when the
// queue was empty.
void Testbed::sendReport(int hid, const uint8_t* report, size_t length) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    HidDevice& h = *impl_->hids[static_cast<size_t>(hid)];
    if (!h.present || length == 0) return;
    if (h.reports.empty()) Impl::setMarker(h, true);
    h.reports.emplace_back(report, report + length);
}

HidStats Testbed::hidStats(int hid) const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->hids[static_cast<size_t>(hid)]->stats;
}

// Counts entries whose names begin with hidraw in this process's view of /sys/class/hidraw; 0 when
// the directory cannot be opened.
int Testbed::hidrawDeviceCount() {
    DIR* dir = opendir("/sys/class/hidraw");
    if (dir == nullptr) return 0;
    int found = 0;
    while (dirent* entry = readdir(dir)) {
        if (strncmp(entry->d_name, "hidraw", 6) == 0) found++;
    }
    closedir(dir);
    return found;
}

// Returns a copy taken under the lock.
ModuleStats Testbed::stats(int module) const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->modules[static_cast<size_t>(module)]->stats;
}

std::string Testbed::root() const {
    gchar* dir = umockdev_testbed_get_root_dir(impl_->testbed);
    std::string result = dir;
    g_free(dir);
    return result;
}

std::string Testbed::devPath(const std::string& node) const {
    return root() + node;
}

// A fresh libusb context each time, so the list is current; -1 when libusb cannot start, otherwise
// the number of devices whose vendor ID is 0x24FF.
int Testbed::libusbDeviceCount() {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS) return -1;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(context, &list);
    int found = 0;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor d;
        if (libusb_get_device_descriptor(list[i], &d) == LIBUSB_SUCCESS && d.idVendor == 0x24FF) found++;
    }
    // Only a list that libusb_get_device_list returned is freed, with its device references.
    if (count >= 0) libusb_free_device_list(list, 1);
    libusb_exit(context);
    return found;
}

}  // namespace usbemu
