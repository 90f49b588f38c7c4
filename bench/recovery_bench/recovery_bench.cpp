// recovery_bench: recovers a 256 KiB LPC17xx image through the ISP
// boot-loader simulator on a pseudo-terminal at 115200 baud, with the
// simulator pacing every byte at the line rate in both directions, and prints
//   lpc_recovery_ratio=R
// R: the UART floor for the bytes the protocol must send (the UU-encoded data
//    lines with their line ends, echo off, 10 bits per byte) divided by the
//    time the recovery step took (unlock to run), i.e. KiB/s reached over
//    KiB/s the line allows.
// A second pass drives the ISP client directly, piece by piece, and says
// where the time went. The flash the simulator kept is compared with the
// image; a mismatch fails the bench.
//
// Usage: recovery_bench [--sim PATH] [--no-breakdown] [--verbose]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "app/log/Log.h"
#include "app/log/UpdaterDisplayInterface.h"
#include "recovery/NXPSerialClass.h"
#include "store/BirdFile.h"
#include "updater/RecoverySteps.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kImageBytes = 256u * 1024u;
constexpr unsigned kBaud = 115200;
const uint32_t kWords[4] = {0x8F3A0001, 0x00C0FFEE, 0x12345678, 0x0};

class QuietDisplay final : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override {
        if (verbose) printf("%s\n", text);
    }
    void error_message(const char* text) override { fprintf(stderr, "%s\n", text); }
    bool verbose = false;
};

struct Sim {
    pid_t pid = -1;
    std::string pty;
    int controlPort = 0;
};

bool startSim(const std::string& script, Sim& sim) {
    int out[2];
    if (pipe(out) != 0) return false;
    sim.pid = fork();
    if (sim.pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execlp("python3", "python3", script.c_str(), "--pace", "--serial", "8F3A0001,00C0FFEE,12345678,0",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // READY {"pty": "/dev/pts/N", "control": "127.0.0.1:PORT"}
    size_t p = line.find("\"pty\": \"");
    size_t q = line.find("127.0.0.1:");
    if (line.rfind("READY ", 0) != 0 || p == std::string::npos || q == std::string::npos) return false;
    p += 8;
    sim.pty = line.substr(p, line.find('"', p) - p);
    sim.controlPort = atoi(line.c_str() + q + 10);
    return true;
}

void stopSim(Sim& sim) {
    if (sim.pid <= 0) return;
    kill(sim.pid, SIGTERM);
    waitpid(sim.pid, nullptr, 0);
    sim.pid = -1;
}

// One control command; the answer line is returned.
std::string control(const Sim& sim, const std::string& command) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(sim.controlPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::string text = command + "\n";
        if (write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
            char c;
            while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
        }
    }
    close(fd);
    return answer;
}

bool flashMatches(const Sim& sim, const std::vector<unsigned char>& image, const char* scratch) {
    control(sim, std::string("dump ") + scratch);
    std::ifstream in(scratch, std::ios::binary);
    std::vector<unsigned char> flash((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(scratch);
    if (flash.size() < image.size()) return false;
    return std::equal(image.begin(), image.end(), flash.begin()) &&
           std::all_of(flash.begin() + static_cast<long>(image.size()), flash.end(), [](unsigned char b) { return b == 0xFF; });
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Bytes of the data lines for n bytes: per line a length character, four
// characters per three bytes, and "\r\n".
double floorBytes(unsigned n) {
    double total = 0;
    for (unsigned piece = 0; piece < n; piece += 4096) {
        unsigned left = std::min(4096u, n - piece);
        for (unsigned line = 0; line < left; line += 45) {
            unsigned bytes = std::min(45u, left - line);
            total += 1 + 4 * ((bytes + 2) / 3) + 2;
        }
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    std::string script = RECOVERY_BENCH_SIM;
    bool breakdown = true;
    QuietDisplay display;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--sim") && i + 1 < argc) script = argv[++i];
        else if (!strcmp(argv[i], "--no-breakdown")) breakdown = false;
        else if (!strcmp(argv[i], "--verbose")) display.verbose = true;
        else {
            fprintf(stderr, "usage: recovery_bench [--sim PATH] [--no-breakdown] [--verbose]\n");
            return 2;
        }
    }
    // The image: firmware-like bytes with a valid vector table, as a
    // recovery build scrambled for the simulated chip.
    std::vector<unsigned char> image(kImageBytes);
    std::mt19937 rng(11);
    for (auto& b : image) b = static_cast<unsigned char>(rng() % 64);
    uint32_t sum = 0;
    for (int i = 0; i < 7; ++i) sum += image[4 * i] | image[4 * i + 1] << 8 | image[4 * i + 2] << 16 | uint32_t(image[4 * i + 3]) << 24;
    uint32_t check = 0u - sum;
    for (int k = 0; k < 4; ++k) image[28 + k] = static_cast<unsigned char>(check >> (8 * k));
    char dir[] = "/tmp/recovery-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string plain = std::string(dir) + "/plain.bin", bird = std::string(dir) + "/image.bird";
    std::ofstream(plain, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
    std::string command = std::string(RECOVERY_BENCH_BIRDTOOL) + " -q -o " + bird + " --firmware 0:file:" + plain +
                          " --scramble 0x8F3A0001,0x00C0FFEE,0x12345678,0";
    if (system(command.c_str()) != 0) return 1;

    Sim sim;
    if (!startSim(script, sim)) {
        fprintf(stderr, "simulator did not start\n");
        return 1;
    }
    Fingerprint fingerprint;
    std::string port = sim.pty;
    int status = 0;
    if (!updater_helpers::get_fingerprint_lpc(port, kBaud, fingerprint) ||
        memcmp(fingerprint.words, kWords, sizeof kWords) != 0) {
        fprintf(stderr, "no fingerprint\n");
        status = 1;
    }
    BirdFile file(bird);
    file.DecodeFirmwareBlocks(fingerprint.words);
    const auto start = Clock::now();
    const bool ok = status == 0 && updater_helpers::recover_firmware_lpc(display, file, port, kBaud, fingerprint);
    const double took = seconds(start, Clock::now());
    const std::string scratch = std::string(dir) + "/flash.bin";
    if (!ok || !flashMatches(sim, image, scratch.c_str())) {
        fprintf(stderr, "recovery failed or the flash differs from the image\n");
        status = 1;
    }
    stopSim(sim);
    const double floorSeconds = floorBytes(kImageBytes) * 10.0 / kBaud;
    const double kib = kImageBytes / 1024.0;
    printf("lpc_recovery_ratio=%.3f\n", floorSeconds / took);
    printf("recovery %.2f s (%.2f KiB/s) for %.0f KiB; UART floor %.2f s (%.2f KiB/s, %.0f line bytes)\n", took,
           kib / took, kib, floorSeconds, kib / floorSeconds, floorBytes(kImageBytes));

    if (breakdown && status == 0) {
        // The same work driven piece by piece, timed per operation.
        if (!startSim(script, sim)) return 1;
        NXPSerialClass isp;
        double tSetup = 0, tWrite = 0, tPrepare = 0, tCopy = 0;
        auto t0 = Clock::now();
        bool good = isp.Connect(sim.pty.c_str(), kBaud) == qErrNone && isp.Sync() == qErrNone &&
                    isp.Unlock() == qErrNone && isp.Prepare(0, 29) == qErrNone && isp.Erase(0, 29) == qErrNone &&
                    isp.SetEcho(false) == qErrNone;
        tSetup = seconds(t0, Clock::now());
        for (unsigned offset = 0; good && offset < kImageBytes; offset += 4096) {
            auto a = Clock::now();
            good = isp.Write(NXPSerialClass::WRITE_ADDRESS, 4096, image.data() + offset) == qErrNone;
            auto b = Clock::now();
            unsigned sector = NXPSerialClass::SectorFromAddress(offset);
            good = good && isp.Prepare(sector, NXPSerialClass::SectorFromAddress(offset + 4095)) == qErrNone;
            auto c = Clock::now();
            good = good && isp.CopyToFlash(offset, NXPSerialClass::WRITE_ADDRESS, 4096) == qErrNone;
            auto d = Clock::now();
            tWrite += seconds(a, b);
            tPrepare += seconds(b, c);
            tCopy += seconds(c, d);
        }
        stopSim(sim);
        const double pieces = kImageBytes / 4096.0;
        printf("breakdown: setup (sync, unlock, prepare, erase, echo off) %.3f s; writes %.2f s (floor %.2f s, "
               "%.1f ms per piece over the floor: 5 checksum turn-arounds and the W command); prepares %.2f s "
               "(%.1f ms each); copies %.2f s (%.1f ms each)%s\n",
               tSetup, tWrite, floorSeconds, (tWrite - floorSeconds) * 1000 / pieces, tPrepare,
               tPrepare * 1000 / pieces, tCopy, tCopy * 1000 / pieces, good ? "" : " [FAILED]");
    }
    unlink(plain.c_str());
    unlink(bird.c_str());
    rmdir(dir);
    return status;
}
