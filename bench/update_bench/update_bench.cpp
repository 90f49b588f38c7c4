// update_bench: updates a 1 MiB firmware image into the module simulator over
// TCP on 127.0.0.1, once through data packets and once through UEI byte
// arrays, and prints
//   update_ratio_packets=R1 update_ratio_uei=R2
// R: the update time (INIT sent until the link dropped after REBOOT) divided
//    by the protocol floor: the request/answer round trips the upgrade
//    protocol needs for that image, each priced at the median round trip of a
//    plain blocking socket making the same kind of exchange with the same
//    simulator, measured in the same run (before and after each update). A
//    one-packet request costs one UEI get; a byte-array value of one chunk
//    costs one byte-array set of the same length (all its packets written at
//    once, then its one answer), because the peer must take in every packet
//    of the value before it can answer.
// The two updates and the raw round trips that price them are measured in
// interleaved rounds (raw, packets update, raw, UEI update, raw byte arrays;
// 5 by default, --rounds N), each round giving one ratio per path from its
// own raw round trips; the line gives the median of the rounds' ratios, and
// standard error their minimum, median and maximum.
// A second line per path says where the time went in its median round.
//
// The update is driven through the library directly: a Module connected from
// a TCP link specifier (no discovery, no multicast) and UpdaterEntity, in the
// order the update command uses (loader, reconnection after the module left
// its link, firmware blocks, reboot). The flash the simulator kept is
// compared with the image afterwards; a mismatch fails the bench.
//
// Usage: update_bench [--sim PATH] [--block-size N] [--no-pooled] [--unpinned] [--rounds N] [--verbose]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Kelmarion2/common/Module.h"
#include "Kelmarion2/common/qPlatform.h"
#include "app/log/UpdaterDisplayInterface.h"
#include "bench/common/Spread.h"
#include "updater/UpdaterEntity.h"

using Dunvessa::Kelmarion::Module;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint32_t kImageBytes = 1u << 20;
constexpr uint32_t kFirmwareBlockBytes = 64u * 1024;  // 16 blocks of 64 KiB
constexpr uint32_t kFirmwareBase = 0x00010000;
constexpr uint32_t kLoaderBytes = 8u * 1024;
constexpr uint32_t kLoaderBase = 0x20000000;
constexpr int kRawSamples = 1000;
constexpr int kRawWarmup = 100;
constexpr int kStartTimeoutMs = 15000;
constexpr int kRounds = 5;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool verbose = false;

// ------------------------------------------------------------ display

class QuietDisplay final : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override {
        if (verbose) fprintf(stderr, "%s\n", text);
    }
    void error_message(const char* text) override { fprintf(stderr, "%s\n", text); }
};

// ------------------------------------------------------------ simulator

struct Simulator {
    pid_t pid = -1;
    uint16_t port = 0;
    uint16_t controlPort = 0;

    static uint16_t portAfter(const std::string& text, const std::string& key) {
        size_t at = text.find(key);
        if (at == std::string::npos) return 0;
        at = text.find("127.0.0.1:", at);
        if (at == std::string::npos) return 0;
        return static_cast<uint16_t>(atoi(text.c_str() + at + 10));
    }

    bool start(const std::string& script, const std::string& description) {
        int out[2];
        if (pipe(out) != 0) return false;
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execlp("python3", "python3", script.c_str(), "--json", description.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string line;
        auto deadline = Clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
        while (line.find('\n') == std::string::npos) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                                            .count());
            pollfd p{out[0], POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) break;
            char buffer[4096];
            ssize_t n = read(out[0], buffer, sizeof(buffer));
            if (n <= 0) break;
            line.append(buffer, static_cast<size_t>(n));
        }
        close(out[0]);
        if (line.rfind("READY ", 0) != 0) return false;
        port = portAfter(line, "\"tcp\"");
        controlPort = portAfter(line, "\"control\"");
        return port != 0 && controlPort != 0;
    }

    // One control command; the answer line, or "" when there is none.
    std::string control(const std::string& command) const {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(controlPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string answer;
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
            std::string line = command + "\n";
            if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
                char buffer[65536];
                while (answer.empty() || answer.back() != '\n') {
                    pollfd p{fd, POLLIN, 0};
                    if (poll(&p, 1, 10000) <= 0) break;
                    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
                    if (n <= 0) break;
                    answer.append(buffer, static_cast<size_t>(n));
                }
            }
        }
        close(fd);
        return answer;
    }

    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10000);
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        pid = -1;
    }
};

// ------------------------------------------------------------ raw round trip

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
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

bool readExactly(int fd, uint8_t* buffer, size_t length) {
    size_t got = 0;
    while (got < length) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) return false;
        ssize_t n = recv(fd, buffer + got, length - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Sends `request` and reads one answer packet, kRawWarmup + kRawSamples
// times, keeping the times after the warm-up. Every answer must be a reply,
// not an error reply.
bool timeExchanges(int fd, const std::vector<uint8_t>& request, std::vector<double>& samples) {
    bool ok = true;
    for (int i = 0; i < kRawWarmup + kRawSamples && ok; ++i) {
        auto t0 = Clock::now();
        ok = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
        uint8_t head[2];
        uint8_t data[256];
        ok = ok && readExactly(fd, head, 2) && readExactly(fd, data, head[1]);
        ok = ok && head[1] >= 3 && (data[2] & 0x80) == 0;
        if (ok && i >= kRawWarmup) samples.push_back(seconds(Clock::now() - t0));
    }
    close(fd);
    return ok;
}

// Round trips of a plain blocking socket: one UEI get of the system entity's
// serial number (option 9) and its answer. The module may still be away after
// a reboot: connecting is retried for up to 5 s.
bool rawRoundTrips(uint16_t port, std::vector<double>& samples) {
    int fd = -1;
    for (int i = 0; i < 500 && fd < 0; ++i) {
        fd = plainConnect(port);
        if (fd < 0) usleep(10000);
    }
    if (fd < 0) return false;
    return timeExchanges(fd, {2, 3, 3, 0x40 | 9, 0x20}, samples);
}

// Round trips of a plain blocking socket setting a byte-array value of
// `length` bytes: the system entity's name (option 32), split into packets
// of 24 value bytes and a sequence trailer as the library splits a value,
// all written at once, then the one answer read.
bool rawBytesRoundTrips(uint16_t port, size_t length, std::vector<double>& samples) {
    int fd = plainConnect(port);
    if (fd < 0) return false;
    std::vector<uint8_t> request;
    uint8_t sequence = 0;
    size_t done = 0;
    do {
        size_t chunk = std::min<size_t>(24, length - done);
        request.push_back(2);
        request.push_back(static_cast<uint8_t>(chunk + 4));
        request.insert(request.end(), {3, 0x80 | 32, 0x20});
        for (size_t i = 0; i < chunk; ++i) request.push_back(static_cast<uint8_t>('a' + (done + i) % 26));
        done += chunk;
        request.push_back(static_cast<uint8_t>((sequence++ & 0x7F) | (done < length ? 0x80 : 0)));
    } while (done < length);
    return timeExchanges(fd, request, samples);
}

using bench::median;

// ------------------------------------------------------------ image

struct Block {
    uint32_t address;
    std::vector<uint8_t> bytes;  // big-endian load address, then the image
    const uint8_t* image() const { return bytes.data() + 4; }
    uint32_t imageLength() const { return static_cast<uint32_t>(bytes.size() - 4); }
};

Block makeBlock(uint32_t address, uint32_t length, uint32_t seed) {
    Block b{address, {}};
    b.bytes.resize(length + 4);
    b.bytes[0] = static_cast<uint8_t>(address >> 24);
    b.bytes[1] = static_cast<uint8_t>(address >> 16);
    b.bytes[2] = static_cast<uint8_t>(address >> 8);
    b.bytes[3] = static_cast<uint8_t>(address);
    uint32_t x = seed * 2654435761u + 1;
    for (uint32_t i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        b.bytes[4 + i] = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

// ------------------------------------------------------------ update

struct PathResult {
    bool ok = false;
    bool ueiUsed = false;
    double total = 0;
    double loader = 0;      // INIT, loader block, LOAD answered
    double relink = 0;      // waiting for the module to leave, reconnecting
    double firmware = 0;    // support checks, every firmware block
    double reboot = 0;      // REBOOT until the link dropped
    uint64_t roundTrips = 0;       // one-packet requests and their answers
    uint64_t bytesRoundTrips = 0;  // byte-array values of one chunk and their answers
    uint64_t relinkRoundTrips = 0;
    uint64_t rebootRoundTrips = 0;
    std::string failure;
};

uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// One-packet round trips the protocol needs for one chunk: its data packets
// of 26 bytes (none when the chunk goes as one byte-array value), SUM, and
// for firmware WRITE.
uint64_t chunkRoundTrips(uint32_t chunk, bool uei, bool write) {
    return (uei ? 0 : ceilDiv(chunk, UpdaterEntity::DATA_PACKET_BYTES)) + 1 + (write ? 1 : 0);
}

PathResult runUpdate(uint16_t port, bool uei, const Block& loader, const std::vector<Block>& firmware) {
    PathResult r;
    QuietDisplay display;
    Module target(0, 0);
    qEtherConfig config;
    config.enabled = 0;
    config.fallback = 0;
    target.setConfig(config);
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = kSerial;
    spec.ipAddress = htonl(INADDR_LOOPBACK);
    spec.ipPort = port;
    qErr err = target.connectFromSpec(spec);
    if (err != qErrNone) {
        r.failure = "connect " + std::to_string(err);
        return r;
    }

    auto t0 = Clock::now();
    UpdaterEntity loaderEntity;
    loaderEntity.init(&target, 0, true, false);
    err = loaderEntity.LoaderInit();
    r.roundTrips += 1;
    uint16_t blockSize = 0;
    if (err == qErrNone) err = loaderEntity.TransferPrepare(loader.bytes.data(), loader.bytes.size(), 0, blockSize);
    if (err == qErrNone) err = loaderEntity.LoaderTransfer(loader.bytes.data(), loader.bytes.size());
    r.roundTrips += 1 + chunkRoundTrips(loader.imageLength(), false, false);
    if (err == qErrNone) err = loaderEntity.LoaderStart();
    r.roundTrips += 1;
    if (err != qErrNone) {
        r.failure = "loader phase " + std::to_string(err);
        return r;
    }
    auto t1 = Clock::now();

    // The module answers LOAD and leaves its link; it comes back on the same
    // port. The Updater finds it again by discovery; here the known link
    // specifier is reconnected.
    for (int waited = 0; waited < 2000 && target.isConnected(); ++waited) qTime_MSSleep(1);
    if (!target.isConnected()) {
        target.disconnect();
        for (int attempt = 0; attempt < 1000; ++attempt) {
            if (target.reconnect() == qErrNone) break;
            qTime_MSSleep(2);
        }
        if (!target.isConnected()) {
            r.failure = "no reconnection after LOAD";
            return r;
        }
        r.relinkRoundTrips = 1;  // the synchronisation of the new link
    }
    r.roundTrips += r.relinkRoundTrips;
    auto t2 = Clock::now();

    UpdaterEntity entity;
    entity.init(&target, 0, true, false);
    if (uei) {
        r.roundTrips += 1;
        if (entity.CheckUEIDataSupport() == qErrNone) {
            entity.CheckPooledPacketsSupport();
            r.roundTrips += 1;
        }
    }
    r.ueiUsed = entity.usesUEIData();
    for (const Block& block : firmware) {
        err = entity.TransferPrepare(block.bytes.data(), block.bytes.size(), 0, blockSize);
        r.roundTrips += 1;
        if (err == qErrNone) err = entity.FirmwareTransfer(block.bytes.data(), block.bytes.size(), blockSize, display);
        if (err != qErrNone) {
            r.failure = "firmware block " + std::to_string(err);
            return r;
        }
        for (uint32_t done = 0; done < block.imageLength(); done += blockSize) {
            r.roundTrips += chunkRoundTrips(std::min<uint32_t>(blockSize, block.imageLength() - done), r.ueiUsed, true);
            if (r.ueiUsed) r.bytesRoundTrips += 1;
        }
    }
    auto t3 = Clock::now();

    err = entity.LoaderReboot(display);
    r.rebootRoundTrips = 1;  // REBOOT, and the drop of the link that stands for its answer
    r.roundTrips += r.rebootRoundTrips;
    auto t4 = Clock::now();
    if (err != qErrNone) {
        r.failure = "reboot " + std::to_string(err);
        return r;
    }
    target.disconnect();
    r.loader = seconds(t1 - t0);
    r.relink = seconds(t2 - t1);
    r.firmware = seconds(t3 - t2);
    r.reboot = seconds(t4 - t3);
    r.total = seconds(t4 - t0);
    r.ok = true;
    return r;
}

// The firmware the simulator kept equals the image, block by block.
bool flashMatches(const Simulator& sim, const std::vector<Block>& firmware, std::string& why) {
    std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                   ("update_bench." + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    char serial[16];
    snprintf(serial, sizeof(serial), "%08X", kSerial);
    std::string answer = sim.control(std::string("flash_dump ") + serial + " " + folder.string());
    bool ok = answer.find("\"ok\": true") != std::string::npos || answer.find("\"ok\":true") != std::string::npos;
    if (!ok) why = "flash_dump: " + answer;
    size_t files = 0;
    for (auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind("firmware_", 0) == 0) ++files;
    if (ok && files != firmware.size()) {
        ok = false;
        why = "flash holds " + std::to_string(files) + " firmware images";
    }
    for (const Block& block : firmware) {
        if (!ok) break;
        char name[32];
        snprintf(name, sizeof(name), "firmware_%08X.bin", block.address);
        std::ifstream in(folder / name, std::ios::binary);
        std::vector<uint8_t> kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (kept.size() != block.imageLength() || !std::equal(kept.begin(), kept.end(), block.image())) {
            ok = false;
            why = std::string("flash differs at ") + name;
        }
    }
    std::filesystem::remove_all(folder);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string script = UPDATE_BENCH_SIM;
    int blockSize = 512;
    bool pooled = true;
    bool pinned = true;
    int rounds = kRounds;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--sim" && i + 1 < argc) {
            script = argv[++i];
        } else if (a == "--block-size" && i + 1 < argc) {
            blockSize = atoi(argv[++i]);
        } else if (a == "--no-pooled") {
            pooled = false;
        } else if (a == "--unpinned") {
            pinned = false;
        } else if (a == "--rounds" && i + 1 < argc && atoi(argv[i + 1]) > 0) {
            rounds = atoi(argv[++i]);
        } else if (a == "--verbose") {
            verbose = true;
        } else {
            fprintf(stderr, "usage: update_bench [--sim PATH] [--block-size N] [--no-pooled] [--unpinned] [--rounds N] "
                    "[--verbose]\n");
            return 2;
        }
    }
    if (blockSize <= 0 || blockSize > 65535) {
        fprintf(stderr, "update_bench: block size 1..65535\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    if (pinned) {
        // The program and the simulator share one CPU (the simulator inherits
        // the set), for the update and the raw round trip alike: on a small
        // machine a round trip costs several times more when the scheduler
        // puts the two on different CPUs, which would compare placements.
        cpu_set_t one;
        CPU_ZERO(&one);
        int cpu = sched_getcpu();
        CPU_SET(cpu < 0 ? 0 : cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
    }

    char description[512];
    snprintf(description, sizeof(description),
             "{\"modules\":[{\"serial\":\"%08X\",\"address\":2,\"model\":13,\"version\":\"2.16.3\","
             "\"protocol_features\":%u,\"upgrade\":{\"block_size\":%d,\"loader_down_ms\":10,"
             "\"reboot_down_ms\":10}}]}",
             kSerial, pooled ? 0x80000000u : 0u, blockSize);
    Simulator sim;
    if (!sim.start(script, description)) {
        fprintf(stderr, "update_bench: the simulator did not start (%s)\n", script.c_str());
        sim.stop();
        return 1;
    }

    Block loader = makeBlock(kLoaderBase, kLoaderBytes, 1);
    std::vector<Block> firmware;
    for (uint32_t at = 0; at < kImageBytes; at += kFirmwareBlockBytes)
        firmware.push_back(makeBlock(kFirmwareBase + at, kFirmwareBlockBytes, 2 + at / kFirmwareBlockBytes));

    char serial[16];
    snprintf(serial, sizeof(serial), "%08X", kSerial);
    const char* names[2] = {"packets", "uei"};
    // Per path and round: the update, its floor and their ratio.
    std::vector<PathResult> results[2];
    std::vector<double> floors[2];
    std::vector<double> ratios[2];
    // The same priced at the mean raw round trip: an update pays for every
    // round trip, slow ones included, where the median leaves the slow ones
    // out; on a loaded machine the two ratios part.
    std::vector<double> meanRatios[2];
    std::vector<double> rtts;
    std::vector<double> bytesRtts;
    int status = 0;
    for (int round = 0; round < rounds && status == 0; ++round) {
        std::vector<double> raw[2];  // the raw round trips around each path's update
        std::vector<double> rawBytes;
        for (int path = 0; path < 2 && status == 0; ++path) {
            if (!rawRoundTrips(sim.port, raw[path])) {
                fprintf(stderr, "update_bench: raw round trips failed\n");
                status = 1;
                break;
            }
            sim.control(std::string("upgrade_reset ") + serial);
            PathResult r = runUpdate(sim.port, path == 1, loader, firmware);
            std::string why;
            if (!r.ok) {
                fprintf(stderr, "update_bench: %s update failed: %s\n", names[path], r.failure.c_str());
                status = 1;
            } else if (r.ueiUsed != (path == 1)) {
                fprintf(stderr, "update_bench: %s update took the other data path\n", names[path]);
                status = 1;
            } else if (!flashMatches(sim, firmware, why)) {
                fprintf(stderr, "update_bench: %s update: %s\n", names[path], why.c_str());
                status = 1;
            }
            if (status == 0 && !rawRoundTrips(sim.port, raw[path])) {
                fprintf(stderr, "update_bench: raw round trips failed\n");
                status = 1;
            }
            if (status == 0 && path == 1 && !rawBytesRoundTrips(sim.port, static_cast<size_t>(blockSize), rawBytes)) {
                fprintf(stderr, "update_bench: raw byte-array round trips failed\n");
                status = 1;
            }
            if (status != 0) break;
            double rtt = median(raw[path]);
            double rttBytes = path == 1 ? median(rawBytes) : 0;
            double floor = r.roundTrips * rtt + r.bytesRoundTrips * rttBytes;
            double mean = 0;
            for (double t : raw[path]) mean += t / raw[path].size();
            double meanBytes = 0;
            for (double t : rawBytes) meanBytes += t / rawBytes.size();
            meanRatios[path].push_back(r.total / (r.roundTrips * mean + r.bytesRoundTrips * (path == 1 ? meanBytes : 0)));
            results[path].push_back(r);
            floors[path].push_back(floor);
            ratios[path].push_back(r.total / floor);
            rtts.push_back(rtt);
            if (path == 1) bytesRtts.push_back(rttBytes);
        }
    }
    std::string stats = sim.control(std::string("stats ") + serial);
    sim.stop();
    if (status != 0) return status;

    printf("update_ratio_packets=%.3f update_ratio_uei=%.3f\n", median(ratios[0]), median(ratios[1]));
    printf("raw_rtt_us=%.1f raw_bytes_rtt_us=%.1f image_bytes=%u block_size=%d pooled=%d rounds=%d\n",
           median(rtts) * 1e6, median(bytesRtts) * 1e6, kImageBytes, blockSize, pooled ? 1 : 0, rounds);
    for (int path = 0; path < 2; ++path) {
        // The round whose ratio is the median one.
        size_t at = 0;
        double middle = median(ratios[path]);
        for (size_t i = 0; i < ratios[path].size(); ++i)
            if (ratios[path][i] == middle) at = i;
        const PathResult& r = results[path][at];
        double rtt = rtts[at * 2 + path];  // two per round, packets then UEI
        double floorFirmware = floors[path][at] - (r.relinkRoundTrips + r.rebootRoundTrips) * rtt;
        printf("%s: total_s=%.3f round_trips=%llu byte_array_round_trips=%llu floor_s=%.3f | loader_s=%.3f "
               "relink_s=%.3f firmware_s=%.3f reboot_s=%.3f | transfer_ratio=%.3f\n",
               names[path], r.total, static_cast<unsigned long long>(r.roundTrips),
               static_cast<unsigned long long>(r.bytesRoundTrips), floors[path][at], r.loader, r.relink, r.firmware,
               r.reboot, (r.loader + r.firmware) / floorFirmware);
    }
    std::vector<double> rttUs = rtts;
    std::vector<double> bytesUs = bytesRtts;
    for (double& t : rttUs) t *= 1e6;
    for (double& t : bytesUs) t *= 1e6;
    fprintf(stderr, "%s\n%s\n%s; %s\n", bench::describe("update_ratio_packets", ratios[0]).c_str(),
            bench::describe("update_ratio_uei", ratios[1]).c_str(), bench::describe("raw rtt us", rttUs, 1).c_str(),
            bench::describe("raw bytes rtt us", bytesUs, 1).c_str());
    fprintf(stderr, "priced at the mean raw round trip: %s; %s\n", bench::describe("packets", meanRatios[0]).c_str(),
            bench::describe("uei", meanRatios[1]).c_str());
    if (stats.find("\"anomalies\": {}") == std::string::npos && stats.find("\"anomalies\":{}") == std::string::npos)
        fprintf(stderr, "update_bench: the simulator reports anomalies: %s\n", stats.c_str());
    return 0;
}
