#pragma once
// A module played by the test: listens on 127.0.0.1, answers sync requests
// with its address, records every packet the host sends, and sends what the
// test tells it to. Packets are (address, length, data) back to back.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace devicetest {

using Bytes = std::vector<uint8_t>;

class FakeModule {
public:
    // Called for every packet from the host except sync requests; answers are
    // the packets to send back (address, length, data each).
    using Responder = std::function<std::vector<Bytes>(const Bytes& packet)>;

    explicit FakeModule(uint8_t address = 2);
    ~FakeModule();

    uint16_t port() const { return port_; }
    void setResponder(Responder r);
    // Sends a packet (address, length, data) to the connected host.
    void send(const Bytes& packet);
    // Waits (bounded) until at least n non-sync packets arrived; a copy of them.
    std::vector<Bytes> awaitPackets(size_t n, int timeoutMs = 3000);
    void clearPackets();
    int connections() const { return connections_.load(); }
    // Waits (bounded) until at least n connections were accepted; the count.
    // A connect on the host side may return before this side has accepted.
    int awaitConnections(int n, int timeoutMs = 3000);

private:
    void run();
    uint8_t address_;
    int listener_ = -1;
    int client_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Bytes> packets_;
    Responder responder_;
    std::thread thread_;
};

}  // namespace devicetest
