// usb_bridge: runs a program against emulated USB modules whose bulk
// endpoints are bridged to modules reachable over TCP (the module
// simulator). Bytes the program writes to a module's bulk OUT go to its TCP
// peer unchanged; bytes from the peer come back on its bulk IN. When a peer
// drops the link (the module restarting, e.g. into its loader) that USB
// device is unplugged; once the peer accepts a connection again it is
// plugged back in under a new device number, as the kernel would number it.
// Each module comes and goes on its own; the others stay on the bus.
//
//   usb_bridge MODULE [MODULE...] [--hid-tcp HOST:PORT] [--report FILE]
//              [--timeout-s N] -- PROGRAM [ARGS...]
//   MODULE:    --tcp HOST:PORT --serial HEX [--model N] [--late] [--replug-serial HEX]
//
// Every --tcp starts the next module; the options after it (and, for the
// first module, those before it) describe that module.
// --late: the module is not there at the start; it is plugged in for the
// first time once its TCP peer accepts a connection (a recovery loader that
// a boot loader starts later on), and then behaves as above.
// --replug-serial HEX: every plug after the first presents this serial
// number (a recovery loader that reboots into the device's own firmware).
// --hid-tcp: the test bed also holds a hidraw device with the i.MX boot
// loader's USB identity (1FC9:0130) whose reports travel over a TCP
// connection to HOST:PORT, each as a 2-byte little-endian length followed by
// the report, report ID first: output reports as the program writes them,
// input reports as the peer sends them. When the peer closes the connection
// (the chip left its boot loader) the hidraw device is unplugged.
//
// The program runs as a child with LD_PRELOAD=libumockdev-preload.so.0 and
// the test bed's UMOCKDEV_DIR, so its libusb sees only the emulated modules.
// This process is linked against the preload library itself: the uevents of
// an unplug and replug are built from the test bed's sysfs tree.
//
// The exit status is the child's (128 + signal when it was killed; 124 when
// it outlived --timeout-s and was killed; 2 for a usage or set-up error).
// Nothing is written to stdout, so the child's stdout and stderr are exactly
// the program's. --report writes one JSON object: "modules" lists each
// module's serial number, its USB events with their device numbers and the
// interface claims and OUT bytes seen on each device number ("tail": the
// device it ended on); "events" and "tail" at the top repeat the first
// module's. Then the exit status and, with --hid-tcp, the hidraw device's
// report counts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/usb_emu/usb_emu.h"

namespace {

int gChildPipe[2] = {-1, -1};

void onChild(int) {
    int saved = errno;
    char b = 1;
    (void)!write(gChildPipe[1], &b, 1);
    errno = saved;
}

int connectTo(const std::string& host, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// The TCP side; OUT bytes arrive on umockdev's worker thread.
struct Peer {
    std::mutex lock;
    int fd = -1;

    void send(const uint8_t* bytes, size_t count) {
        std::lock_guard<std::mutex> guard(lock);
        while (fd >= 0 && count > 0) {
            ssize_t n = ::send(fd, bytes, count, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // the link is going down; the reader sees it
            bytes += n;
            count -= static_cast<size_t>(n);
        }
    }
    void set(int newFd) {
        std::lock_guard<std::mutex> guard(lock);
        if (fd >= 0) close(fd);
        fd = newFd;
    }
    int get() {
        std::lock_guard<std::mutex> guard(lock);
        return fd;
    }
};

struct Event {
    std::string kind;
    int devnum;
    long ms;
    int claims;    // on this device number (remove events)
    int outBytes;  // likewise
};

int usage() {
    fprintf(stderr,
            "usage: usb_bridge MODULE [MODULE...] [--hid-tcp HOST:PORT] [--report FILE] [--timeout-s N] "
            "-- PROGRAM [ARGS...]\n"
            "  MODULE: --tcp HOST:PORT --serial HEX [--model N] [--late] [--replug-serial HEX]\n");
    return 2;
}

// One emulated module and the TCP peer its bulk endpoints are bridged to.
struct Bridged {
    std::string host;
    int port = 0;
    uint32_t serial = 0;
    uint32_t replugSerial = 0;
    int model = 0x13;
    bool late = false;
    std::vector<std::string> given;  // options seen for this module

    Peer peer;
    int index = -1;  // in the test bed, once plugged in for the first time
    bool present = false;
    long retryAtMs = 0;  // while away: when to look for the peer again
    std::vector<Event> events;
    int claimsBefore = 0, outBefore = 0;  // counters at the last remove
};

bool parseHex32(const std::string& text, uint32_t& value) {
    char* end = nullptr;
    value = static_cast<uint32_t>(strtoul(text.c_str(), &end, 16));
    return !text.empty() && *end == 0;
}

bool parseEndpoint(const std::string& text, std::string& host, int& port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    char* end = nullptr;
    long value = strtol(text.c_str() + colon + 1, &end, 10);
    if (*end != 0 || value <= 0 || value > 65535) return false;
    host = text.substr(0, colon);
    port = static_cast<int>(value);
    return true;
}

// Reports over the HID peer's stream: a 2-byte little-endian length, then
// the report.
constexpr size_t kMaxReport = 4096;

void sendFramed(Peer& peer, const uint8_t* report, size_t length) {
    if (length > 0xFFFF) return;
    std::vector<uint8_t> frame{static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
    frame.insert(frame.end(), report, report + length);
    peer.send(frame.data(), frame.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::unique_ptr<Bridged>> modules;
    std::string report;
    long timeoutMs = 120000;
    std::string hidHost;
    int hidPort = 0;
    int first = -1;
    // Options before the first --tcp belong to the first module; each --tcp
    // after that starts the next one.
    auto current = [&](const std::string& option) -> Bridged& {
        if (modules.empty() || (option == "--tcp" && !modules.back()->host.empty()))
            modules.push_back(std::make_unique<Bridged>());
        return *modules.back();
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            first = i + 1;
            break;
        }
        bool perModule = a == "--tcp" || a == "--serial" || a == "--model" || a == "--late" || a == "--replug-serial";
        if (perModule) {
            Bridged& m = current(a);
            for (const std::string& seen : m.given)
                if (seen == a) {
                    fprintf(stderr, "usb_bridge: %s given twice for one module\n", a.c_str());
                    return usage();
                }
            m.given.push_back(a);
        }
        if (a == "--late") {
            modules.back()->late = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        std::string v = argv[++i];
        char* end = nullptr;
        if (a == "--tcp") {
            if (!parseEndpoint(v, modules.back()->host, modules.back()->port)) return usage();
        } else if (a == "--hid-tcp") {
            if (!parseEndpoint(v, hidHost, hidPort)) return usage();
        } else if (a == "--serial") {
            if (!parseHex32(v, modules.back()->serial)) return usage();
        } else if (a == "--replug-serial") {
            if (!parseHex32(v, modules.back()->replugSerial)) return usage();
        } else if (a == "--model") {
            int model = static_cast<int>(strtol(v.c_str(), &end, 0));
            if (*end != 0 || model < 0 || model > 0xFF) return usage();
            modules.back()->model = model;
        } else if (a == "--report") {
            report = v;
        } else if (a == "--timeout-s") {
            timeoutMs = strtol(v.c_str(), &end, 10) * 1000;
            if (*end != 0 || timeoutMs <= 0) return usage();
        } else {
            return usage();
        }
    }
    if (first < 0 || first >= argc || modules.empty()) return usage();
    for (auto& m : modules)
        if (m->host.empty() || m->serial == 0) return usage();

    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    };

    for (auto& m : modules) {
        if (m->late) continue;
        m->peer.set(connectTo(m->host, m->port));
        if (m->peer.get() < 0) {
            fprintf(stderr, "usb_bridge: cannot connect to %s:%d: %s\n", m->host.c_str(), m->port, strerror(errno));
            return 2;
        }
    }
    Peer hidPeer;
    if (!hidHost.empty()) {
        hidPeer.set(connectTo(hidHost, hidPort));
        if (hidPeer.get() < 0) {
            fprintf(stderr, "usb_bridge: cannot connect to %s:%d: %s\n", hidHost.c_str(), hidPort, strerror(errno));
            return 2;
        }
    }

    usbemu::Testbed bed;
    // Every event in the order it happened; module -1 is the hidraw device.
    struct Logged {
        int module;
        Event event;
    };
    std::vector<Logged> events;
    int present = 0;
    // Plugs module k in for the first time; false when libusb does not see
    // exactly the modules that are present.
    auto plugIn = [&](size_t k) {
        Bridged& m = *modules[k];
        usbemu::ModuleConfig config;
        config.serial = m.serial;
        config.product = static_cast<uint16_t>(m.model);
        m.index = bed.addModule(config);
        Peer* peer = &m.peer;
        bed.setByteSink(m.index, [peer](const uint8_t* bytes, size_t count) { peer->send(bytes, count); });
        m.present = true;
        ++present;
        events.push_back({static_cast<int>(k), {"add", bed.deviceNumber(m.index), elapsed(), 0, 0}});
        return usbemu::Testbed::libusbDeviceCount() == present;
    };
    for (size_t k = 0; k < modules.size(); ++k) {
        if (!modules[k]->late && !plugIn(k)) {
            fprintf(stderr, "usb_bridge: the test bed is not in effect (umockdev preload missing?)\n");
            return 2;
        }
    }
    int hid = -1;
    if (!hidHost.empty()) {
        hid = bed.addHidDevice(usbemu::HidConfig{});
        bed.setReportSink(hid, [&hidPeer](const uint8_t* r, size_t n) { sendFramed(hidPeer, r, n); });
        events.push_back({-1, {"hid-add", 0, elapsed(), 0, 0}});
        if (usbemu::Testbed::hidrawDeviceCount() != 1) {
            fprintf(stderr, "usb_bridge: the hidraw device is not in the test bed (umockdev preload missing?)\n");
            return 2;
        }
    }
    std::vector<uint8_t> hidBuffer;

    if (pipe2(gChildPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 2;
    struct sigaction sa{};
    sa.sa_handler = onChild;
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);

    pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        std::string preload = "libumockdev-preload.so.0";
        if (const char* old = getenv("LD_PRELOAD"); old != nullptr && *old != 0) preload += std::string(":") + old;
        setenv("LD_PRELOAD", preload.c_str(), 1);
        std::string asan = "verify_asan_link_order=0";
        if (const char* old = getenv("ASAN_OPTIONS"); old != nullptr && *old != 0) asan = std::string(old) + ":" + asan;
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
        execvp(argv[first], argv + first);
        fprintf(stderr, "usb_bridge: cannot run %s: %s\n", argv[first], strerror(errno));
        _exit(127);
    }

    // While a module is away its peer is looked for again every 10 ms (also
    // the least time between its link going down and the next attempt).
    constexpr long kRetryMs = 10;
    int status = -1;
    std::vector<uint8_t> buffer(65536);
    std::vector<pollfd> fds;
    while (status < 0) {
        long now = elapsed();
        long left = timeoutMs - now;
        if (left <= 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            status = 124;
            break;
        }
        // fds: the child pipe, the HID peer, then one per module (a negative
        // descriptor is skipped by poll).
        fds.assign({{gChildPipe[0], POLLIN, 0}, {hidPeer.get(), POLLIN, 0}});
        long wait = std::min(left, 1000L);
        for (auto& m : modules) {
            int fd = m->peer.get();
            fds.push_back({fd, POLLIN, 0});
            if (fd < 0) wait = std::min(wait, std::max(0L, m->retryAtMs - now));
        }
        int n = poll(fds.data(), fds.size(), static_cast<int>(wait));
        if (n < 0 && errno != EINTR) break;
        if (n < 0) continue;
        if (fds[0].revents != 0) {
            char drain[64];
            while (read(gChildPipe[0], drain, sizeof(drain)) > 0) {
            }
            int ws = 0;
            if (waitpid(child, &ws, WNOHANG) == child)
                status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
            continue;
        }
        if (fds[1].fd >= 0 && fds[1].revents != 0) {
            ssize_t got = recv(fds[1].fd, buffer.data(), buffer.size(), 0);
            bool broken = got == 0 || (got < 0 && errno != EINTR);
            if (got > 0) hidBuffer.insert(hidBuffer.end(), buffer.begin(), buffer.begin() + got);
            while (!broken && hidBuffer.size() >= 2) {
                size_t length = hidBuffer[0] | (static_cast<size_t>(hidBuffer[1]) << 8);
                if (length == 0 || length > kMaxReport) {
                    fprintf(stderr, "usb_bridge: bad HID report length %zu from the peer\n", length);
                    broken = true;
                    break;
                }
                if (hidBuffer.size() < 2 + length) break;
                bed.sendReport(hid, hidBuffer.data() + 2, length);
                hidBuffer.erase(hidBuffer.begin(), hidBuffer.begin() + 2 + static_cast<long>(length));
            }
            if (broken) {
                // The chip left its boot loader: the HID device leaves the bus.
                hidPeer.set(-1);
                bed.removeHidDevice(hid);
                events.push_back({-1, {"hid-remove", 0, elapsed(), 0, 0}});
            }
        }
        for (size_t k = 0; k < modules.size(); ++k) {
            Bridged& m = *modules[k];
            const pollfd& p = fds[2 + k];
            if (p.fd >= 0) {
                if (p.revents == 0) continue;
                ssize_t got = recv(p.fd, buffer.data(), buffer.size(), 0);
                if (got < 0 && errno == EINTR) continue;
                if (got > 0) {
                    bed.sendBytesToHost(m.index, buffer.data(), static_cast<size_t>(got));
                    continue;
                }
                // The module left its link: it leaves the bus.
                m.peer.set(-1);
                usbemu::ModuleStats s = bed.stats(m.index);
                events.push_back({static_cast<int>(k), {"remove", bed.deviceNumber(m.index), elapsed(),
                                                        s.claims - m.claimsBefore, s.outBytes - m.outBefore}});
                m.claimsBefore = s.claims;
                m.outBefore = s.outBytes;
                bed.unplug(m.index);
                m.present = false;
                --present;
                m.retryAtMs = elapsed() + kRetryMs;
                continue;
            }
            if (elapsed() < m.retryAtMs) continue;
            int again = connectTo(m.host, m.port);
            if (again < 0) {
                m.retryAtMs = elapsed() + kRetryMs;
                continue;
            }
            m.peer.set(again);
            if (m.index < 0) {
                if (!plugIn(k)) {
                    fprintf(stderr, "usb_bridge: the test bed is not in effect (umockdev preload missing?)\n");
                    kill(child, SIGKILL);
                    waitpid(child, nullptr, 0);
                    status = 2;
                    break;
                }
            } else {
                if (m.replugSerial != 0) bed.setSerial(m.index, m.replugSerial);
                bed.replug(m.index);
                m.present = true;
                ++present;
                events.push_back({static_cast<int>(k), {"add", bed.deviceNumber(m.index), elapsed(), 0, 0}});
            }
        }
    }
    for (auto& m : modules) m->peer.set(-1);
    hidPeer.set(-1);

    if (!report.empty()) {
        FILE* out = fopen(report.c_str(), "w");
        if (out != nullptr) {
            // The events of module k (and, with the first, the hidraw
            // device's), then the device it ended on.
            auto writeModule = [&](size_t k, bool withHid) {
                const Bridged& m = *modules[k];
                fprintf(out, "\"events\": [");
                const char* sep = "";
                for (const Logged& l : events) {
                    if (l.module != static_cast<int>(k) && !(withHid && l.module < 0)) continue;
                    const Event& e = l.event;
                    fprintf(out, "%s{\"event\": \"%s\", \"devnum\": %d, \"t_ms\": %ld", sep, e.kind.c_str(), e.devnum,
                            e.ms);
                    if (e.kind == "remove") fprintf(out, ", \"claims\": %d, \"out_bytes\": %d", e.claims, e.outBytes);
                    fprintf(out, "}");
                    sep = ", ";
                }
                usbemu::ModuleStats s = m.index >= 0 ? bed.stats(m.index) : usbemu::ModuleStats{};
                fprintf(out, "], \"tail\": {\"devnum\": %d, \"claims\": %d, \"out_bytes\": %d}",
                        m.index >= 0 ? bed.deviceNumber(m.index) : 0, s.claims - m.claimsBefore,
                        s.outBytes - m.outBefore);
            };
            fprintf(out, "{\"status\": %d, ", status);
            writeModule(0, true);
            fprintf(out, ", \"modules\": [");
            for (size_t k = 0; k < modules.size(); ++k) {
                fprintf(out, "%s{\"serial\": \"%08X\", ", k ? ", " : "", modules[k]->serial);
                writeModule(k, false);
                fprintf(out, "}");
            }
            fprintf(out, "]");
            if (hid >= 0) {
                usbemu::HidStats h = bed.hidStats(hid);
                fprintf(out, ", \"hid\": {\"opens\": %d, \"output_reports\": %d, \"input_reports\": %d}", h.opens,
                        h.outputReports, h.inputReports);
            }
            fprintf(out, "}\n");
            fclose(out);
        }
    }
    return status < 0 ? 2 : status;
}
