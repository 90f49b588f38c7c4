// share_bench: the link-sharing server against a direct link to the same
// simulated module (tools/module_sim over TCP on 127.0.0.1), one line:
//   shared_roundtrip_ratio=R clients_8_throughput_ratio=T tcp_client_roundtrip_ratio=C
// R: median round trip of one echo request and its answer (Link::sendPacket,
//    Link::receivePacket) through the sharing server, from the Link that
//    serves the module (its client link reaches the server in-process),
//    divided by the median through a direct link (sharing off) to the same
//    module.
// C: the same from a client that reaches the server over TCP, as a client in
//    another process does (here a second Link found by loopback discovery).
// T: exchanges per second of eight clients of the server at once (each its
//    own Link and client connection, on its own thread), divided by the rate
//    of one client alone.
// The figures behind them go to standard error.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Kelmarion2/common/Link.h"

extern char** environ;

using Dunvessa::Kelmarion::Link;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint8_t kModule = 2;
constexpr uint32_t kSerial = 0x40F5849A;
constexpr int kRoundTrips = 2000;
constexpr int kWarmup = 200;
constexpr double kRateSeconds = 2.0;

struct Sim {
    pid_t pid = -1;
    int out = -1;
    uint16_t port = 0;
    bool start() {
        int fds[2];
        if (pipe(fds) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::string script = KEL_MODULE_SIM;
        std::string python = "python3";
        char* argv[] = {python.data(), script.data(), nullptr};
        int rc = posix_spawnp(&pid, "python3", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out = fds[0];
        if (rc != 0) return false;
        std::string line;
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (line.find('\n') == std::string::npos) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            struct pollfd p = {out, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) return false;
            char chunk[1024];
            ssize_t n = read(out, chunk, sizeof(chunk));
            if (n <= 0) return false;
            line.append(chunk, static_cast<size_t>(n));
        }
        size_t at = line.find("\"tcp\":\"127.0.0.1:");
        if (at == std::string::npos) return false;
        port = static_cast<uint16_t>(atoi(line.c_str() + at + strlen("\"tcp\":\"127.0.0.1:")));
        return port != 0;
    }
    ~Sim() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status;
            waitpid(pid, &status, 0);
        }
        if (out >= 0) close(out);
    }
};

bool exchange(Link& link, uint8_t tag, int n) {
    const uint8_t payload[4] = {tag, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0x5A};
    if (link.sendPacket(kModule, 23, sizeof(payload), payload) != qErrNone) return false;
    const uint8_t match[2] = {23, tag};
    uint8_t length = 2;
    uint8_t data[28];
    return link.receivePacket(kModule, match, &length, data) == qErrNone && length == 5 &&
           memcmp(data + 1, payload, sizeof(payload)) == 0;
}

// Median round trip in microseconds; negative when an exchange failed.
double medianRoundTrip(Link& link) {
    std::vector<double> times;
    times.reserve(kRoundTrips);
    for (int i = 0; i < kWarmup + kRoundTrips; ++i) {
        auto start = Clock::now();
        if (!exchange(link, 1, i)) return -1;
        if (i >= kWarmup) times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

linkSpec directSpec(uint16_t port) {
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = kSerial;
    inet_pton(AF_INET, "127.0.0.1", &spec.ipAddress);
    spec.ipPort = port;
    return spec;
}

// Exchanges per second of `clients` client Links running at once.
double rate(int clients, int* failures) {
    std::vector<std::unique_ptr<Link>> links;
    for (int i = 0; i < clients; ++i) {
        links.push_back(std::make_unique<Link>("bench client"));
        if (links.back()->discoverAndConnect(QETHER, kSerial, 0) != qErrNone) return -1;
    }
    std::atomic<bool> go{false};
    std::atomic<long> total{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    Clock::time_point end;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            long done = 0;
            for (int n = 0; Clock::now() < end; ++n) {
                if (exchange(*links[i], static_cast<uint8_t>(10 + i), n)) {
                    ++done;
                } else {
                    failed.fetch_add(1);
                }
            }
            total.fetch_add(done);
        });
    }
    auto start = Clock::now();
    end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kRateSeconds));
    go.store(true);
    for (auto& t : threads) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    *failures += failed.load();
    return total.load() / seconds;
}

}  // namespace

int main() {
    Sim sim;
    if (!sim.start()) {
        fprintf(stderr, "share_bench: the module simulator did not start\n");
        return 1;
    }
    qEtherConfig off;
    off.enabled = 0;
    off.fallback = 0;

    Link direct(directSpec(sim.port), "direct");
    direct.setConfig(off);
    if (direct.connect() != qErrNone) {
        fprintf(stderr, "share_bench: no direct link\n");
        return 1;
    }
    double directUs = medianRoundTrip(direct);
    direct.disconnect();

    Link owner(directSpec(sim.port), "owner");  // sharing on: the server
    if (owner.connect() != qErrNone) {
        fprintf(stderr, "share_bench: no shared link\n");
        return 1;
    }
    double sharedUs = medianRoundTrip(owner);
    Link tcpClient("tcp client");
    double tcpUs = tcpClient.discoverAndConnect(QETHER, kSerial, 0) == qErrNone ? medianRoundTrip(tcpClient) : -1;
    tcpClient.disconnect();
    int failures = 0;
    double one = rate(1, &failures);
    double eight = rate(8, &failures);
    owner.disconnect();
    if (directUs <= 0 || sharedUs <= 0 || tcpUs <= 0 || one <= 0 || eight <= 0) {
        fprintf(stderr, "share_bench: exchanges failed (direct %.1f us, shared %.1f us, rates %.0f / %.0f)\n",
                directUs, sharedUs, one, eight);
        return 1;
    }
    fprintf(stderr,
            "direct median %.1f us, shared median %.1f us (TCP client %.1f us); 1 client %.0f/s, 8 clients %.0f/s, "
            "%d failed\n",
            directUs, sharedUs, tcpUs, one, eight, failures);
    printf("shared_roundtrip_ratio=%.2f clients_8_throughput_ratio=%.2f tcp_client_roundtrip_ratio=%.2f\n",
           sharedUs / directUs, eight / one, tcpUs / directUs);
    return 0;
}
