// TCP/IP module discovery over BSD sockets: one UDP multicast request per
// local IPv4 interface (or on the chosen one), then every reply that arrives
// on the reply port until the network stays quiet for two seconds. Also the
// discovery of link-sharing servers: loopback multicast on this host, or UDP
// beacons on a chosen interface.
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <czmq.h>
#include <poll.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "Kelmarion2/common/discover.h"
#include "Kelmarion2/common/qMulticast_internal.h"
#include "Kelmarion2/common/qPlatform.h"
#include "Kelmarion2/common/qProtocol.h"
#include "Kelmarion2/common/qServer_ZeroMQ.h"
#include "Kelmarion2/common/zBeaconInterface.h"

namespace {

bool sSetReuse(int fd) {
    int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0;
}

// The listener for replies: bound to the listening address and the reply
// port, with a receive time-out.
int sOpenListener(uint32_t listenAddress) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(MODULE_DISCOVERY_REPLY_PORT);
    local.sin_addr.s_addr = listenAddress;
    timeval wait{};
    wait.tv_sec = MODULE_DISCOVERY_WAIT_MS / 1000;
    wait.tv_usec = (MODULE_DISCOVERY_WAIT_MS % 1000) * 1000;
    if (!sSetReuse(fd) || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)) != 0) {
        qDebug_Printf(qDEBUG_DISCOVERY, "discovery listener failed: %d\n", errno);
        close(fd);
        return -1;
    }
    return fd;
}

// Sends the request once from a fresh socket whose multicast interface is
// `interfaceAddress` (INADDR_ANY: the default interface). True when sent.
bool sSendRequest(uint32_t interfaceAddress) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    in_addr outgoing{};
    outgoing.s_addr = interfaceAddress;
    // One hop only: the request never leaves the local network.
    unsigned char ttl = 1;
    bool ok = sSetReuse(fd) &&
              setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof(outgoing)) == 0 &&
              setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) == 0;
    if (ok) {
        uint8_t request[MODULE_DISCOVERY_REQUEST_SIZE];
        qDiscovery_BuildModuleRequest(request, sizeof(request));
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(MODULE_DISCOVERY_PORT);
        inet_pton(AF_INET, MODULE_DISCOVERY_GROUP, &group.sin_addr);
        ok = sendto(fd, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&group), sizeof(group)) ==
             static_cast<ssize_t>(sizeof(request));
    }
    if (!ok) qDebug_Printf(qDEBUG_DISCOVERY, "discovery request on %08X failed: %d\n", interfaceAddress, errno);
    close(fd);
    return ok;
}

}  // namespace

int qDiscovery_GetIPv4Interfaces(uint32_t* addresses, int capacity) {
    if (addresses == nullptr || capacity <= 0) return 0;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    int count = 0;
    for (ifaddrs* i = list; i != nullptr && count < capacity; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
        uint32_t a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        if (a == 0 || a == kLoopbackAddress) continue;
        addresses[count++] = a;
    }
    freeifaddrs(list);
    return count;
}

uint8_t qDiscovery_EnumerateTCPIPModules(discoveryCallback callback, void* reference, uint32_t interfaceAddress) {
    if (callback == nullptr) return 0;
    // Modules answer on one fixed reply port; of several sockets bound to it
    // only one receives each unicast reply. Searches of several threads (one
    // per device being updated) take turns, so none loses its replies to another.
    static std::mutex searchTurn;
    std::lock_guard<std::mutex> turn(searchTurn);
    const bool anyInterface = interfaceAddress == 0 || interfaceAddress == kLoopbackAddress;
    int listener = sOpenListener(anyInterface ? INADDR_ANY : interfaceAddress);

    int sent = 0;
    if (!anyInterface) {
        sent += sSendRequest(interfaceAddress) ? 1 : 0;
    } else {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) {
            sent += sSendRequest(INADDR_ANY) ? 1 : 0;
        } else {
            for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
                if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
                uint32_t a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
                if (a == 0 || a == kLoopbackAddress) continue;
                qDebug_Printf(qDEBUG_DISCOVERY, "discovery request on %s\n", i->ifa_name);
                sent += sSendRequest(a) ? 1 : 0;
            }
            freeifaddrs(list);
        }
    }

    uint8_t accepted = 0;
    if (sent > 0 && listener >= 0) {
        bool goOn = true;
        for (int datagrams = 0; goOn && datagrams < MODULE_DISCOVERY_MAX_REPLIES;) {
            uint8_t reply[MODULE_DISCOVERY_REPLY_SIZE];
            // A short reply must not show bytes of the one before it.
            memset(reply, 0, sizeof(reply));
            reply[12] = MODULE_DISCOVERY_NO_MODEL;
            sockaddr_in sender{};
            socklen_t senderLength = sizeof(sender);
            ssize_t n = recvfrom(listener, reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&sender),
                                 &senderLength);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;  // two seconds without a reply (or the socket failed)
            }
            ++datagrams;
            linkSpec spec{};
            if (sender.sin_family != AF_INET ||
                !qDiscovery_ParseModuleReply(reply, static_cast<size_t>(n), sender.sin_addr.s_addr, &spec)) {
                qDebug_Printf(qDEBUG_DISCOVERY, "discovery reply of %zd bytes ignored\n", n);
                continue;
            }
            qDebug_Printf(qDEBUG_DISCOVERY, "discovery reply: SN %08X port %u model %u\n", spec.serialNumber,
                          spec.ipPort, spec.model);
            bool flag = false;
            goOn = callback(&spec, &flag, reference);
            if (flag && accepted < UINT8_MAX) ++accepted;
        }
    }
    if (listener >= 0) close(listener);
    return accepted;
}

// ---------------------------------------------------------------- link-sharing servers

namespace {

constexpr int kServerReplyWaitMs = 1000;

// Remembers the specs one search has reported.
struct SeenSpecs {
    std::vector<linkSpec> specs;
    bool add(const linkSpec& s) {
        for (const linkSpec& t : specs) {
            if (t.type == s.type && t.serialNumber == s.serialNumber && t.ipAddress == s.ipAddress &&
                t.ipPort == s.ipPort) {
                return false;
            }
        }
        specs.push_back(s);
        return true;
    }
};

// Hands one found spec to the callback; false when the enumeration is to stop.
bool sReport(const linkSpec& spec, discoveryCallback callback, void* reference, uint8_t* accepted) {
    bool flag = false;
    bool goOn = callback(&spec, &flag, reference);
    if (flag && *accepted < UINT8_MAX) ++*accepted;
    return goOn;
}

// Waits for the server's 128-byte answer on the reply endpoint (other
// datagrams are skipped); false after kServerReplyWaitMs.
bool sReceiveSpec(multicastEndpoint* receiver, linkSpec* spec) {
    const uint64_t deadline = qTime_GetMonotonicMS() + kServerReplyWaitMs;
    for (;;) {
        uint64_t now = qTime_GetMonotonicMS();
        if (now >= deadline) return false;
        struct pollfd p = {qMulticast_GetDescriptor(receiver), POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(deadline - now));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        uint8_t image[SERVER_SPEC_IMAGE_SIZE + 1];
        long n = qMulticast_Receive(receiver, image, sizeof(image));
        if (n == SERVER_SPEC_IMAGE_SIZE) return qServer_ParseSpecImage(image, SERVER_SPEC_IMAGE_SIZE, spec);
        if (n != -1) qDebug_Printf(qDEBUG_DISCOVERY, "Unknown Error sending request message: %ld\n", n);
    }
}

uint8_t sFindLinkSpecsMulticast(bool localMode, discoveryCallback callback, void* reference) {
    const uint32_t group = inet_addr(SERVER_DISCOVERY_GROUP);
    SeenSpecs seen;
    uint8_t accepted = 0;
    bool goOn = true;
    for (int k = 0; k < SERVER_DISCOVERY_OFFSETS && goOn; ++k) {
        // A free request port means no server listens there.
        multicastEndpoint* probe =
            qMulticast_Create(kLoopbackAddress, group, static_cast<uint16_t>(SERVER_DISCOVERY_REQUEST_PORT + k), false);
        if (probe != nullptr) {
            qMulticast_Destroy(&probe);
            continue;
        }
        multicastEndpoint* replies =
            qMulticast_CreateSharedReceiver(kLoopbackAddress, group, static_cast<uint16_t>(SERVER_DISCOVERY_REPLY_PORT + k));
        multicastEndpoint* request =
            qMulticast_Create(kLoopbackAddress, group, static_cast<uint16_t>(SERVER_DISCOVERY_REQUEST_PORT + k), true);
        const uint8_t magic[4] = {0xBA, 0xDC, 0xCD, 0xAB};
        linkSpec spec{};
        if (replies != nullptr && request != nullptr && qMulticast_Send(request, magic, sizeof(magic)) == 4 &&
            sReceiveSpec(replies, &spec)) {
            qDebug_Printf(qDEBUG_DISCOVERY, "Got NEW linkSpec(multicast: SN: 0x%08X - Port: %d - Address: %d - Type: %d\n",
                          spec.serialNumber, static_cast<int>(spec.ipPort), static_cast<int>(spec.ipAddress),
                          static_cast<int>(spec.type));
            if (localMode && spec.ipAddress != kLoopbackAddress) {
                qDebug_Printf(qDEBUG_DISCOVERY, "We are in local mode, ignoring(2)\n");
            } else if (seen.add(spec)) {
                goOn = sReport(spec, callback, reference, &accepted);
            }
        }
        if (replies != nullptr) qMulticast_Destroy(&replies);
        if (request != nullptr) qMulticast_Destroy(&request);
    }
    return accepted;
}

uint8_t sFindLinkSpecsBeacon(bool localMode, discoveryCallback callback, void* reference) {
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    if (beacon == nullptr) return 0;
    zsock_send(beacon, "si", "CONFIGURE", DISCOVERY_BEACON_PORT);
    char* hostname = zstr_recv(beacon);
    in_addr host{};
    if (hostname == nullptr || inet_pton(AF_INET, hostname, &host) != 1) {
        zstr_free(&hostname);
        zactor_destroy(&beacon);
        return 0;
    }
    qDebug_Printf(qDEBUG_DISCOVERY, "Beacon hostname(_findLinkSpecs_beacon): %s - Port: %d\n", hostname,
                  DISCOVERY_BEACON_PORT);
    zstr_free(&hostname);
    zsock_send(beacon, "sbi", "PUBLISH", DISCOVERY_BEACON_FILTER, static_cast<size_t>(DISCOVERY_BEACON_FILTER_SIZE),
               DISCOVERY_BEACON_INTERVAL_MS);
    zsock_send(beacon, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
    SeenSpecs seen;
    uint8_t accepted = 0;
    bool goOn = true;
    const uint64_t deadline = qTime_GetMonotonicMS() + SERVER_BEACON_SEARCH_MS;
    while (goOn) {
        uint64_t now = qTime_GetMonotonicMS();
        if (now >= deadline) break;
        zsock_set_rcvtimeo(beacon, static_cast<int>(deadline - now));
        char* sender = zstr_recv(beacon);
        if (sender == nullptr) continue;
        zframe_t* content = zframe_recv(beacon);
        linkSpec spec{};
        if (content != nullptr && qServer_ParseSpecImage(zframe_data(content), zframe_size(content), &spec)) {
            qDebug_Printf(qDEBUG_DISCOVERY,
                          "Got NEW linkSpec(beacon): SN: 0x%08X - Port: %d - Address: %d - Type: %d - Model: %d\n",
                          spec.serialNumber, static_cast<int>(spec.ipPort), static_cast<int>(spec.ipAddress),
                          static_cast<int>(spec.type), static_cast<int>(spec.model));
            if (localMode && spec.ipAddress != kLoopbackAddress && spec.ipAddress != host.s_addr) {
                qDebug_Printf(qDEBUG_DISCOVERY, "We are in local mode, ignoring(1)\n");
            } else if (seen.add(spec)) {
                goOn = sReport(spec, callback, reference, &accepted);
            }
        }
        zframe_destroy(&content);
        zstr_free(&sender);
    }
    qDebug_Printf(qDEBUG_DISCOVERY, "Done with discovery\n");
    zstr_sendx(beacon, "SILENCE", nullptr);
    zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
    zactor_destroy(&beacon);
    return accepted;
}

}  // namespace

uint8_t qDiscovery_Enumerate_qEtherModules(discoveryCallback callback, void* reference, uint32_t interfaceAddress) {
    if (callback == nullptr) return 0;
    qServer_InitMessaging();
    const bool local = interfaceAddress == 0 || interfaceAddress == kLoopbackAddress;
    uint32_t interfaces[50];
    int count = qDiscovery_GetIPv4Interfaces(interfaces, 50);
    qDebug_Printf(qDEBUG_DISCOVERY, "qDiscovery_Enumerate_qEtherModules found count: %d\n", count);
    if (local || count == 0) return sFindLinkSpecsMulticast(true, callback, reference);
    char text[INET_ADDRSTRLEN];
    if (qDiscovery_ConvertIPv4Interface(interfaceAddress, text, sizeof(text)) == 0) return 0;
    qDebug_Printf(qDEBUG_DISCOVERY, "New Interface: %s\n", text);
    if (!zBeaconInterface_backupSetAndLock(text)) return 0;
    uint8_t found = sFindLinkSpecsBeacon(false, callback, reference);
    zBeaconInterface_restoreAndUnlock();
    return found;
}
