// link_bench: measures the link engine over TCP on 127.0.0.1 against a plain
// blocking socket client exchanging the same bytes with the same peer, and
// prints one line:
//   roundtrip_ratio=R idle_cpu_percent=P echo_throughput_ratio=T
// R: median request/answer round trip through the engine (packet into the out
//    FIFO, answer out of the in FIFO) / median round trip of the plain client.
// P: CPU time of the whole process while one connected link stays idle for
//    5 s, as a percentage of one core.
// T: packets per second echoed through the engine with requests pipelined /
//    the same through the plain socket loop (same window of packets in flight).
// R and T are each measured in interleaved rounds (engine, plain, engine,
// plain, ...; 7 by default, --rounds N), one ratio per round; the line gives
// the median of the rounds' ratios, and standard error their minimum, median
// and maximum with the absolute figures behind them, so that a run shows its
// own noise.
// The peer runs on a thread of this process: it answers sync requests with
// (2, 0), ignores route switches and echoes every other packet unchanged.
// On a machine with few CPUs a round trip costs 15 us when the client and the
// peer thread share a CPU and 50-80 us when the scheduler has put them on two
// (it moves threads between the measurements), for the plain client as much
// as for the engine, so separately scheduled medians compare placements, not
// code. The whole process is therefore kept on one CPU, the same for both
// clients; --unpinned measures without that.
#include <arpa/inet.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "Kelmarion2/common/qLink.h"
#include "bench/common/Spread.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kAddress = 2;
constexpr uint8_t kEcho = 23;
constexpr int kRoundTrips = 1000;  // per round
constexpr int kWarmup = 100;
constexpr int kEchoPackets = 20000;  // per round
constexpr int kWindow = 64;
constexpr int kRounds = 7;
constexpr int kIdleSeconds = 5;
constexpr size_t kPacketBytes = 8;  // address, length, 6 data bytes

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void noDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// ---------------------------------------------------------------- peer

void serveConnection(int fd) {
    noDelay(fd);
    std::vector<uint8_t> pending;
    std::vector<uint8_t> out;
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) break;
        pending.insert(pending.end(), chunk, chunk + n);
        size_t at = 0;
        out.clear();
        while (pending.size() - at >= 2 && pending.size() - at >= 2u + pending[at + 1]) {
            const uint8_t* p = pending.data() + at;
            size_t size = 2u + p[1];
            if (p[0] == 0xAD && p[1] == 0) {
                out.push_back(kAddress);
                out.push_back(0);
            } else if (p[0] != 0xAF) {
                out.insert(out.end(), p, p + size);
            }
            at += size;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
        size_t sent = 0;
        while (sent < out.size()) {
            ssize_t w = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (w <= 0) {
                close(fd);
                return;
            }
            sent += static_cast<size_t>(w);
        }
    }
    close(fd);
}

struct Peer {
    int listener = -1;
    uint16_t port = 0;
    std::thread acceptor;

    bool start() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
        socklen_t len = sizeof(a);
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        if (listen(listener, 8) != 0) return false;
        acceptor = std::thread([this] {
            for (;;) {
                int fd = accept(listener, nullptr, nullptr);
                if (fd < 0) return;
                std::thread(serveConnection, fd).detach();
            }
        });
        return true;
    }
    void stop() {
        shutdown(listener, SHUT_RDWR);
        close(listener);
        if (acceptor.joinable()) acceptor.join();
    }
};

// ---------------------------------------------------------------- plain client

int plainConnect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    noDelay(fd);
    return fd;
}

void fillPacket(uint8_t* p, uint32_t seq) {
    p[0] = kAddress;
    p[1] = kPacketBytes - 2;
    p[2] = kEcho;
    p[3] = 0x01;
    memcpy(p + 4, &seq, 4);
}

bool recvAll(int fd, uint8_t* buffer, size_t count) {
    size_t got = 0;
    while (got < count) {
        ssize_t n = recv(fd, buffer + got, count - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

using bench::median;

double plainRoundTrip(uint16_t port) {
    int fd = plainConnect(port);
    if (fd < 0) return 0;
    std::vector<double> times;
    uint8_t p[kPacketBytes];
    uint8_t answer[kPacketBytes];
    for (int i = 0; i < kWarmup + kRoundTrips; ++i) {
        fillPacket(p, static_cast<uint32_t>(i));
        auto t0 = Clock::now();
        send(fd, p, sizeof(p), MSG_NOSIGNAL);
        if (!recvAll(fd, answer, sizeof(answer))) break;
        auto t1 = Clock::now();
        if (i >= kWarmup) times.push_back(seconds(t1 - t0));
    }
    close(fd);
    return median(times);
}

double plainThroughput(uint16_t port) {
    int fd = plainConnect(port);
    if (fd < 0) return 0;
    uint8_t p[kPacketBytes];
    std::vector<uint8_t> in(65536);
    size_t buffered = 0;
    int sent = 0;
    int received = 0;
    auto t0 = Clock::now();
    while (received < kEchoPackets) {
        while (sent < kEchoPackets && sent - received < kWindow) {
            fillPacket(p, static_cast<uint32_t>(sent++));
            send(fd, p, sizeof(p), MSG_NOSIGNAL);
        }
        ssize_t n = recv(fd, in.data() + buffered, in.size() - buffered, 0);
        if (n <= 0) break;
        buffered += static_cast<size_t>(n);
        received += static_cast<int>(buffered / kPacketBytes);
        buffered %= kPacketBytes;
    }
    double elapsed = seconds(Clock::now() - t0);
    close(fd);
    return received / elapsed;
}

// ---------------------------------------------------------------- engine

struct Tag {
    uint32_t seq;
};

bool isAnswer(const qPacket* p, const void* reference) {
    uint32_t seq = static_cast<const Tag*>(reference)->seq;
    return p->address == kAddress && p->dataSize == kPacketBytes - 2 && p->data[0] == kEcho &&
           memcmp(p->data + 2, &seq, 4) == 0;
}

qPacket* enginePacket(uint32_t seq) {
    uint8_t wire[kPacketBytes];
    fillPacket(wire, seq);
    return qPacket_CreateWithData(wire[0], wire[1], wire + 2);
}

double engineRoundTrip(int32_t id) {
    std::vector<double> times;
    for (int i = 0; i < kWarmup + kRoundTrips; ++i) {
        qPacket* p = enginePacket(static_cast<uint32_t>(i));
        Tag tag{static_cast<uint32_t>(i)};
        auto t0 = Clock::now();
        qLink_PutPacket(id, p);
        qPacket* answer = qLink_AwaitFirst(id, isAnswer, &tag, 1000);
        auto t1 = Clock::now();
        qPacket_Destroy(&p);
        if (answer == nullptr) break;
        qPacket_Destroy(&answer);
        if (i >= kWarmup) times.push_back(seconds(t1 - t0));
    }
    return median(times);
}

double engineThroughput(int32_t id) {
    int sent = 0;
    int received = 0;
    auto t0 = Clock::now();
    while (received < kEchoPackets) {
        while (sent < kEchoPackets && sent - received < kWindow) {
            qPacket* p = enginePacket(static_cast<uint32_t>(sent++));
            qLink_PutPacket(id, p);
            qPacket_Destroy(&p);
        }
        qPacket* answer = qLink_AwaitPacket(id, 1000);
        if (answer == nullptr) break;
        qPacket_Destroy(&answer);
        ++received;
    }
    double elapsed = seconds(Clock::now() - t0);
    return received / elapsed;
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    bool pinned = true;
    int rounds = kRounds;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--unpinned") == 0) {
            pinned = false;
        } else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc && atoi(argv[i + 1]) > 0) {
            rounds = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: link_bench [--unpinned] [--rounds N]\n");
            return 2;
        }
    }
    if (pinned) {
        // Before any thread starts: every thread inherits the set.
        cpu_set_t one;
        CPU_ZERO(&one);
        int cpu = sched_getcpu();
        CPU_SET(cpu < 0 ? 0 : cpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) pinned = false;
    }
    Peer peer;
    if (!peer.start()) {
        fprintf(stderr, "link_bench: cannot start the peer\n");
        return 1;
    }
    int32_t id = qLink_CreateTCPIP(0x0B0B0B0B, htonl(INADDR_LOOPBACK), peer.port);
    if (id == 0 || qLink_Sync(id) != qErrNone) {
        fprintf(stderr, "link_bench: cannot open the engine link\n");
        return 1;
    }

    // Load from elsewhere on a small machine shifts whole rounds: each round
    // measures the engine and then the plain client back to back and yields
    // one ratio.
    std::vector<double> plainRtts, engineRtts, rttRatios;
    bool failed = false;
    for (int round = 0; round < rounds && !failed; ++round) {
        double engine = engineRoundTrip(id);
        double plain = plainRoundTrip(peer.port);
        failed = engine <= 0 || plain <= 0;
        engineRtts.push_back(engine);
        plainRtts.push_back(plain);
        rttRatios.push_back(plain > 0 ? engine / plain : 0);
    }

    double cpu0 = cpuSeconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
    double idle = (cpuSeconds() - cpu0) / seconds(Clock::now() - t0) * 100.0;

    std::vector<double> plainRates, engineRates, rateRatios;
    for (int round = 0; round < rounds && !failed; ++round) {
        double engine = engineThroughput(id);
        double plain = plainThroughput(peer.port);
        failed = engine <= 0 || plain <= 0;
        engineRates.push_back(engine);
        plainRates.push_back(plain);
        rateRatios.push_back(plain > 0 ? engine / plain : 0);
    }

    qLink_Destroy(&id);
    peer.stop();

    if (failed) {
        fprintf(stderr, "link_bench: a measurement failed\n");
        return 1;
    }
    for (double& t : plainRtts) t *= 1e6;
    for (double& t : engineRtts) t *= 1e6;
    fprintf(stderr, "%s; %s; %s\n", bench::describe("roundtrip_ratio", rttRatios, 2).c_str(),
            bench::describe("engine rtt us", engineRtts, 1).c_str(), bench::describe("plain rtt us", plainRtts, 1).c_str());
    fprintf(stderr, "%s; %s; %s\n", bench::describe("echo_throughput_ratio", rateRatios, 2).c_str(),
            bench::describe("engine pkt/s", engineRates, 0).c_str(),
            bench::describe("plain pkt/s", plainRates, 0).c_str());
    fprintf(stderr, "%s\n", pinned ? "one CPU" : "unpinned");
    printf("roundtrip_ratio=%.2f idle_cpu_percent=%.2f echo_throughput_ratio=%.2f\n", median(rttRatios), idle,
           median(rateRatios));
    return 0;
}
