/*
 * Runs a loopback TCP server on a background thread that plays one module for the tests. The
 * thread polls a wake pipe, the listening socket and the single current client, then splits the
 * bytes it receives into (address, length, data) packets. It answers sync requests itself, neither
 * records nor answers 0xAF packets, and records every other packet before passing it to the
 * responder. Test threads reach the recorded packets, the client and the responder under lock_,
 * changed_ wakes awaitPackets and awaitConnections, and the destructor stops the thread through
 * the pipe.
 */
#include "tests/unit/device/fake_module.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace devicetest {

FakeModule::FakeModule(uint8_t address) : address_(address) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in the zeroed address lets the system choose a free port, which getsockname then
    // reads back.
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(listener_, 8);
    socklen_t len = sizeof(a);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    // The thread starts last, after every field it reads has been set.
    thread_ = std::thread([this] { run(); });
}

FakeModule::~FakeModule() {
    // A byte on the wake pipe makes poll return in run(), which then exits. The join comes before
    // closing, so the thread never uses a closed descriptor.
    if (write(wake_[1], "x", 1) < 0) {
    }
    thread_.join();
    for (int fd : {listener_, client_, wake_[0], wake_[1]})
        if (fd >= 0) close(fd);
}

void FakeModule::setResponder(Responder r) {
    std::lock_guard<std::mutex> hold(lock_);
    responder_ = std::move(r);
}

void FakeModule::send(const Bytes& packet) {
    std::lock_guard<std::mutex> hold(lock_);
    // MSG_NOSIGNAL keeps a closed host connection from raising SIGPIPE, and with no client
    // connected the packet is dropped.
    if (client_ >= 0 && ::send(client_, packet.data(), packet.size(), MSG_NOSIGNAL) < 0) {
    }
}

std::vector<Bytes> FakeModule::awaitPackets(size_t n, int timeoutMs) {
    std::unique_lock<std::mutex> hold(lock_);
    // Returns all recorded packets, even when the wait times out with fewer than n.
    changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return packets_.size() >= n; });
    return packets_;
}

int FakeModule::awaitConnections(int n, int timeoutMs) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return connections_.load() >= n; });
    return connections_.load();
}

void FakeModule::clearPackets() {
    std::lock_guard<std::mutex> hold(lock_);
    packets_.clear();
}

void FakeModule::run() {
    Bytes pending;
    for (;;) {
        int client;
        {
            std::lock_guard<std::mutex> hold(lock_);
            client = client_;
        }
        pollfd fds[3] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}, {client, POLLIN, 0}};
        // The client slot is polled only while a client is connected.
        if (poll(fds, client >= 0 ? 3 : 2, -1) < 0) continue;
        // The wake pipe is checked first, so shutdown wins over any pending connection or data.
        if (fds[0].revents != 0) return;
        if (fds[1].revents & POLLIN) {
            int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                std::lock_guard<std::mutex> hold(lock_);
                // A new connection replaces the old one and drops its partial bytes.
                if (client_ >= 0) close(client_);
                client_ = c;
                pending.clear();
                connections_++;
                changed_.notify_all();
            }
            continue;
        }
        if (client < 0 || fds[2].revents == 0) continue;
        uint8_t buffer[512];
        ssize_t n = recv(client, buffer, sizeof(buffer), 0);
        // End of stream or an error closes the client, and the loop then waits for the next
        // connection.
        if (n <= 0) {
            std::lock_guard<std::mutex> hold(lock_);
            close(client_);
            client_ = -1;
            continue;
        }
        pending.insert(pending.end(), buffer, buffer + n);
        // Byte 1 is the data length, so a whole packet is 2 + pending[1] bytes. The loop takes
        // every complete packet and keeps any remainder for the next recv.
        while (pending.size() >= 2 && pending.size() >= 2u + pending[1]) {
            Bytes packet(pending.begin(), pending.begin() + 2 + pending[1]);
            pending.erase(pending.begin(), pending.begin() + 2 + pending[1]);
            std::vector<Bytes> answers;
            if (packet[0] == 0xAD && packet[1] == 0) {
                answers.push_back({address_, 0});
            } else if (packet[0] == 0xAF) {
                // route on / off: recorded by nobody, never answered
            } else {
                std::lock_guard<std::mutex> hold(lock_);
                packets_.push_back(packet);
                // The responder runs while lock_ is held, so it must not call send, setResponder,
                // clearPackets or the await methods.
                if (responder_) answers = responder_(packet);
                changed_.notify_all();
            }
            // Answers are sent after the lock is released, because send takes lock_ itself.
            for (const Bytes& a : answers) send(a);
        }
    }
}

}  // namespace devicetest
