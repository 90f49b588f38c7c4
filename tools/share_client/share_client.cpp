// share_client: serves a module to other processes, or uses a shared one,
// through the public device API only (Link with link sharing on).
//
//   share_client serve TCP_PORT SERIAL [--beacon ADDRESS] [--exchanges N]
//       Connects to the module at 127.0.0.1:TCP_PORT (SERIAL in hex) with
//       sharing on and prints "SERVING {"port":P}". With --beacon the server
//       is open to the interface ADDRESS and found by beacons. With
//       --exchanges it runs N echo exchanges of its own meanwhile. Ends when
//       standard input closes or reads "quit", printing "RESULT {...}".
//   share_client client SERIAL ID COUNT [--interface ADDRESS] [--die-after K]
//       [--set-name]
//       Finds the shared module by discovery (loopback, or beacons on
//       ADDRESS), runs COUNT echo exchanges tagged with ID (or, with
//       --set-name, COUNT three-packet sets of the system name) and prints
//       "RESULT {...}". --die-after K: after K exchanges it sends one more
//       request and ends at once without waiting for the answer.
//
// An echo exchange sends kCommandDebug with a payload unique to this client and
// exchange, and checks that the answer carries exactly that payload: an
// answer meant for another client counts as "crossed".
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "Kelmarion2/common/Link.h"

using Dunvessa::Kelmarion::Link;

namespace {

struct Tally {
    int ok = 0;
    int crossed = 0;
    int timeouts = 0;
    int errors = 0;
};

// One echo exchange; the payload names the client and the exchange.
void echo(Link& link, uint8_t module, uint8_t id, int n, Tally* t) {
    uint8_t payload[12];
    payload[0] = id;
    payload[1] = static_cast<uint8_t>(n >> 8);
    payload[2] = static_cast<uint8_t>(n);
    for (int i = 3; i < 12; ++i) payload[i] = static_cast<uint8_t>(id * 31 + n * 7 + i);
    if (link.sendPacket(module, 23, sizeof(payload), payload) != qErrNone) {
        ++t->errors;
        return;
    }
    const uint8_t match[1] = {23};
    uint8_t length = 1;
    uint8_t data[28];
    qErr err = link.receivePacket(module, match, &length, data);
    if (err == qErrTimeout) {
        ++t->timeouts;
    } else if (err != qErrNone) {
        ++t->errors;
    } else if (length != 13 || memcmp(data + 1, payload, sizeof(payload)) != 0) {
        ++t->crossed;
    } else {
        ++t->ok;
    }
}

// One UEI set of the system name (option 32) with a 60-byte value: three
// packets that the module must receive back to back.
void setName(Link& link, uint8_t module, uint8_t id, int n, Tally* t) {
    uint8_t value[60];
    for (size_t i = 0; i < sizeof(value); ++i) value[i] = static_cast<uint8_t>('A' + (id + n + i) % 26);
    uei u;
    u.module = module;
    u.command = 3;
    u.option = 32 | 0x80;
    u.index = 0x20;
    u.type = ueiTypeBytes;
    u.value.bytes.data = value;
    u.value.bytes.length = sizeof(value);
    link.dropMatchingUEIPackets(module, 3, 32 | 0xC0, 0);
    if (link.sendUEI(u) != qErrNone) {
        ++t->errors;
        return;
    }
    uei answer;
    answer.module = module;
    answer.command = 3;
    answer.option = 32 | 0xC0;
    answer.index = 0;
    qErr err = link.receiveUEI(module, 3, answer.option, 0, &answer);
    if (err == qErrTimeout) {
        ++t->timeouts;
    } else if (err != qErrNone) {
        ++t->errors;
    } else if ((answer.index & 0x80) != 0) {
        ++t->crossed;  // the module saw the chunks out of order
    } else {
        ++t->ok;
    }
}

void printResult(const char* extra, const Tally& t) {
    printf("RESULT {\"ok\":%d,\"crossed\":%d,\"timeouts\":%d,\"errors\":%d%s}\n", t.ok, t.crossed, t.timeouts,
           t.errors, extra);
    fflush(stdout);
}

const char* option(int argc, char** argv, const char* name) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], name) == 0) return argv[i + 1];
    }
    return nullptr;
}

bool flag(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], name) == 0) return true;
    }
    return false;
}

uint32_t address(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

int serve(int argc, char** argv) {
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = static_cast<uint32_t>(strtoul(argv[3], nullptr, 16));
    spec.ipAddress = address("127.0.0.1");
    spec.ipPort = static_cast<uint32_t>(atoi(argv[2]));
    Link link(spec, "share_client serve");
    qEtherConfig config;
    link.getConfig(&config);
    if (const char* beacon = option(argc, argv, "--beacon")) {
        config.localOnly = 0;
        config.interfaceAddress = address(beacon);
    }
    link.setConfig(config);
    qErr err = link.connect();
    if (err != qErrNone) {
        printf("FAILED {\"error\":%d}\n", static_cast<int>(err));
        return 1;
    }
    link.getConfig(&config);
    printf("SERVING {\"port\":%u}\n", static_cast<unsigned>(config.port));
    fflush(stdout);
    Tally t;
    std::atomic<bool> stop{false};
    std::thread worker;
    if (const char* n = option(argc, argv, "--exchanges")) {
        int count = atoi(n);
        worker = std::thread([&link, &stop, &t, count] {
            for (int i = 0; i < count && !stop.load(); ++i) echo(link, 2, 200, i, &t);
        });
    }
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
    }
    stop.store(true);
    if (worker.joinable()) worker.join();
    printResult("", t);
    link.disconnect();
    return 0;
}

int client(int argc, char** argv) {
    uint32_t serial = static_cast<uint32_t>(strtoul(argv[2], nullptr, 16));
    uint8_t id = static_cast<uint8_t>(atoi(argv[3]));
    int count = atoi(argv[4]);
    Link link("share_client client");
    qEtherConfig config;
    link.getConfig(&config);
    config.fallback = 0;
    if (const char* iface = option(argc, argv, "--interface")) config.interfaceAddress = address(iface);
    link.setConfig(config);
    qErr err = link.discoverAndConnect(QETHER, serial, 0);
    if (err != qErrNone) {
        printf("FAILED {\"error\":%d}\n", static_cast<int>(err));
        return 1;
    }
    linkSpec spec{};
    link.getLinkSpecifier(&spec);
    uint8_t module = static_cast<uint8_t>(spec.moduleAddress);
    const char* dieAfter = option(argc, argv, "--die-after");
    const bool names = flag(argc, argv, "--set-name");
    Tally t;
    for (int i = 0; i < count; ++i) {
        if (dieAfter != nullptr && i == atoi(dieAfter)) {
            // A request goes out; the process ends before its answer comes.
            const uint8_t payload[2] = {id, 0xEE};
            link.sendPacket(module, 23, sizeof(payload), payload);
            _exit(3);
        }
        if (names) {
            setName(link, module, id, i, &t);
        } else {
            echo(link, module, id, i, &t);
        }
    }
    char extra[96];
    snprintf(extra, sizeof(extra), ",\"type\":%d,\"model\":%u,\"module\":%u", static_cast<int>(spec.type),
             static_cast<unsigned>(spec.model), static_cast<unsigned>(module));
    printResult(extra, t);
    link.disconnect();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && strcmp(argv[1], "serve") == 0) return serve(argc, argv);
    if (argc >= 5 && strcmp(argv[1], "client") == 0) return client(argc, argv);
    fprintf(stderr,
            "usage: share_client serve TCP_PORT SERIAL [--beacon ADDRESS] [--exchanges N]\n"
            "       share_client client SERIAL ID COUNT [--interface ADDRESS] [--die-after K] [--set-name]\n");
    return 2;
}
