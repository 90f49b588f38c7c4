// TCP/IP module discovery over BSD sockets: one UDP multicast request per
// local IPv4 interface (or on the chosen one), then every reply that arrives
// on the reply port until the network stays quiet for two seconds.
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "Kelmarion2/common/discover.h"
#include "Kelmarion2/common/qPlatform.h"
#include "Kelmarion2/common/qProtocol.h"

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
