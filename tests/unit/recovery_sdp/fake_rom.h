#pragma once
// A scripted ROM boot loader on the device end of a channel, running on its
// own thread, plus a transport over a SOCK_SEQPACKET socketpair that keeps
// HID report boundaries (one message = one report), so the engine can be
// driven over real descriptors in both the HID and the UART shape.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Kelmarion2/common/qPlatform.h"
#include "recovery/SDPLoader_Interface.h"

namespace sdptest {

constexpr uint32_t HAB_OPEN = 0x56787856;
constexpr uint32_t ACK = 0xF0F0F0F0;
constexpr uint32_t COMPLETE = 0x88888888;
constexpr uint32_t HAB_FAILURE = 0x33333333;

// How the fake ROM misbehaves.
enum class Behaviour {
    Good,             // answers as the ROM does
    Silent,           // reads everything, answers nothing
    ShortReport4,     // HID: report 4 one byte short (69 bytes in all)
    TalkDuringData,   // answers a write file at once, before its data, then reads on
    WrongCompletion,  // a write file completes with the HAB failure status
    NoCompletion,     // a write file answers its security mode only
    ShortRegister,    // a read register answer one byte (HID) or two (UART) short
    Vanish,           // the device end closes right after a write-file command
};

enum class Shape { Hid, Uart };

// Owns the device end `fd`.
class FakeRom {
public:
    FakeRom(int fd, Shape shape, Behaviour behaviour, uint32_t fuse0 = 0, uint32_t fuse1 = 0)
        : fd(fd), shape(shape), behaviour(behaviour), fuse0(fuse0), fuse1(fuse1) {
        if (pipe2(stopPipe, O_CLOEXEC) != 0) stopPipe[0] = stopPipe[1] = -1;
        worker = std::thread([this] { run(); });
    }
    ~FakeRom() { stop(); }

    void stop() {
        if (!worker.joinable()) return;
        char b = 1;
        (void)!write(stopPipe[1], &b, 1);
        worker.join();
        close(stopPipe[0]);
        close(stopPipe[1]);
        if (fd >= 0) close(fd);
        fd = -1;
    }

    // What the host sent: every command (the whole report over HID, the 16
    // bytes over a UART), the data sizes of
    // every data report (HID) and all data bytes.
    std::vector<std::vector<uint8_t>> commands() {
        std::lock_guard<std::mutex> g(lock);
        return seenCommands;
    }
    std::vector<size_t> dataReports() {
        std::lock_guard<std::mutex> g(lock);
        return seenDataReports;
    }
    std::vector<uint8_t> data() {
        std::lock_guard<std::mutex> g(lock);
        return seenData;
    }

private:
    void run() {
        std::vector<uint8_t> stream;
        uint8_t buffer[4096];
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
            if (poll(fds, 2, 5000) <= 0 || fds[1].revents) return;
            ssize_t n = read(fd, buffer, sizeof(buffer));
            if (n <= 0) return;
            if (shape == Shape::Hid) {
                report(std::vector<uint8_t>(buffer, buffer + n));
            } else {
                stream.insert(stream.end(), buffer, buffer + n);
                uart(stream);
            }
            if (vanished) {
                close(fd);
                fd = -1;
                return;
            }
        }
    }

    void report(const std::vector<uint8_t>& r) {
        if (r[0] == 1) {
            command(r);
        } else if (r[0] == 2) {
            {
                std::lock_guard<std::mutex> g(lock);
                seenDataReports.push_back(r.size() - 1);
            }
            takeData(r.data() + 1, r.size() - 1);
        }
    }

    void uart(std::vector<uint8_t>& stream) {
        while (!stream.empty()) {
            if (dataLeft > 0) {
                size_t take = std::min<size_t>(dataLeft, stream.size());
                takeData(stream.data(), take);
                stream.erase(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(take));
                continue;
            }
            if (stream.size() < 16) return;
            std::vector<uint8_t> cmd(stream.begin(), stream.begin() + 16);
            stream.erase(stream.begin(), stream.begin() + 16);
            command(cmd);
            if (vanished) return;
        }
    }

    static uint32_t be32(const uint8_t* p) {
        return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
               static_cast<uint32_t>(p[2]) << 8 | p[3];
    }

    // `raw` is the whole command report (HID) or the 16 command bytes (UART).
    void command(const std::vector<uint8_t>& raw) {
        {
            std::lock_guard<std::mutex> g(lock);
            seenCommands.push_back(raw);
        }
        if (behaviour == Behaviour::Silent || raw.size() < (shape == Shape::Hid ? 17u : 16u)) return;
        const uint8_t* cmd = raw.data() + (shape == Shape::Hid ? 1 : 0);
        uint32_t address = be32(&cmd[2]);
        switch (cmd[0]) {
        case 0x05:
            answer(ACK);
            break;
        case 0x01: {
            uint32_t fuse = address == 0x401F4410 ? fuse0 : address == 0x401F4420 ? fuse1 : 0;
            if (behaviour == Behaviour::ShortRegister) {
                hab();
                uint8_t r[65] = {4, static_cast<uint8_t>(fuse), static_cast<uint8_t>(fuse >> 8)};
                if (shape == Shape::Hid)
                    send(r, 64);
                else
                    send(r + 1, 2);
            } else {
                answer(fuse);
            }
            break;
        }
        case 0x04:
            dataLeft = be32(&cmd[7]);
            if (behaviour == Behaviour::Vanish) {
                vanished = true;
                return;
            }
            if (behaviour == Behaviour::TalkDuringData) answer(HAB_FAILURE);
            if (dataLeft == 0) finishWrite();
            break;
        case 0x0B:
            hab();
            break;
        default:
            break;
        }
    }

    void takeData(const uint8_t* bytes, size_t count) {
        size_t take = std::min<size_t>(count, dataLeft);
        {
            std::lock_guard<std::mutex> g(lock);
            seenData.insert(seenData.end(), bytes, bytes + take);
        }
        dataLeft -= take;
        if (take > 0 && dataLeft == 0) finishWrite();
    }

    void finishWrite() {
        if (behaviour == Behaviour::Silent || behaviour == Behaviour::TalkDuringData) return;
        if (behaviour == Behaviour::NoCompletion) {
            hab();
            return;
        }
        answer(behaviour == Behaviour::WrongCompletion ? HAB_FAILURE : COMPLETE);
    }

    void hab() {
        uint8_t w[5] = {3};
        putLE(w + 1, HAB_OPEN);
        if (shape == Shape::Hid)
            send(w, 5);
        else
            send(w + 1, 4);
    }

    // Security mode, then the response word.
    void answer(uint32_t word) {
        hab();
        uint8_t r[65] = {4};
        putLE(r + 1, word);
        if (shape == Shape::Hid)
            send(r, behaviour == Behaviour::ShortReport4 ? 64 : 65);
        else
            send(r + 1, 4);
    }

    static void putLE(uint8_t* p, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    }

    void send(const uint8_t* bytes, size_t count) {
        // pty writes may be partial; a seqpacket write is one report
        while (count > 0) {
            ssize_t n = write(fd, bytes, count);
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                    pollfd p{fd, POLLOUT, 0};
                    poll(&p, 1, 100);
                    continue;
                }
                return;
            }
            bytes += n;
            count -= static_cast<size_t>(n);
        }
    }

    int fd;
    Shape shape;
    Behaviour behaviour;
    uint32_t fuse0, fuse1;
    uint32_t dataLeft = 0;
    bool vanished = false;
    int stopPipe[2] = {-1, -1};
    std::mutex lock;
    std::vector<std::vector<uint8_t>> seenCommands;
    std::vector<size_t> seenDataReports;
    std::vector<uint8_t> seenData;
    std::thread worker;
};

// The HID shape of the transport over a seqpacket socket: every write is one
// report, every read one report, and reads count a report 3 as 5 bytes, as
// the hidraw transport does.
class SeqpacketTransport : public SDPLoader_Interface {
public:
    explicit SeqpacketTransport(int fd) : fd(fd) {}
    ~SeqpacketTransport() override {
        if (fd >= 0) close(fd);
    }
    bool init() override { return fd >= 0; }
    ssize_t writeData(const std::vector<uint8_t>& packet) override {
        ssize_t n = send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
        return n;
    }
    ssize_t readData(std::vector<uint8_t>& answer, unsigned int timeout) override {
        ssize_t appended = 0;
        uint8_t report[MAX_READ_BYTES];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            int ready = poll(&p, 1, static_cast<int>(timeout));
            if (ready <= 0) break;
            ssize_t n = recv(fd, report, sizeof(report), MSG_DONTWAIT);
            if (n <= 0) return appended > 0 ? appended : -1;
            size_t counted = report[0] == 3 ? 5 : static_cast<size_t>(n);
            answer.insert(answer.end(), report, report + std::min<size_t>(counted, static_cast<size_t>(n)));
            answer.resize(answer.size() + counted - std::min<size_t>(counted, static_cast<size_t>(n)), 0);
            appended += static_cast<ssize_t>(counted);
        }
        return appended;
    }
    bool getDataFromBuffer(const std::vector<uint8_t>& answer, unsigned int offset, uint32_t& value) override {
        if (answer.size() != 70 || offset > 15) return false;
        const uint8_t* p = answer.data() + offset + 6;
        value |= static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
                 static_cast<uint32_t>(p[3]) << 24;
        return true;
    }

private:
    int fd;
};

}  // namespace sdptest
