// UDP multicast endpoints over BSD sockets.
#include "Kelmarion2/common/qMulticast_internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "Kelmarion2/common/qPlatform.h"
#include "Kelmarion2/common/qProtocol.h"

// Holds one endpoint's socket and its three resolved address lists. Each list is owned by the
// endpoint and released in sFree.
struct multicastEndpoint {
    addrinfo* group = nullptr;       // group address and port
    addrinfo* local = nullptr;       // bind address
    addrinfo* interface = nullptr;   // interface address
    // Stays -1 until socket() succeeds, so sFree closes only a descriptor that was really opened.
    int fd = -1;
    bool isSender = false;
};

namespace {

// Releases whatever a partly built endpoint holds, which lets every failure path in sCreate end
// with this one call. A null endpoint is ignored.
void sFree(multicastEndpoint* m) {
    if (m == nullptr) return;
    if (m->fd >= 0) close(m->fd);
    if (m->group != nullptr) freeaddrinfo(m->group);
    if (m->local != nullptr) freeaddrinfo(m->local);
    if (m->interface != nullptr) freeaddrinfo(m->interface);
    delete m;
}

// AI_NUMERICHOST limits resolution to literal addresses, so no name lookup takes place. Returns
// getaddrinfo's code: 0 on success, nonzero otherwise.
int sResolve(const char* host, const char* port, bool passive, addrinfo** out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_NUMERICHOST | (passive ? AI_PASSIVE : 0);
    return getaddrinfo(host, port, &hints, out);
}

}  // namespace

namespace {
// getaddrinfo takes text, so both IPv4 addresses and the port are first printed as strings. The
// order is: resolve group, bind and interface addresses; require IPv4; open the socket; set reuse;
// bind (receivers only); then apply the multicast options.
multicastEndpoint* sCreate(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port, bool isSender, int reuse) {
    if (interfaceAddress == 0) interfaceAddress = kLoopbackAddress;
    char groupText[INET_ADDRSTRLEN] = {};
    char interfaceText[INET_ADDRSTRLEN] = {};
    // Room for the longest port, "65535", plus its terminating 0.
    char portText[6] = {};
    in_addr a{};
    a.s_addr = groupAddress;
    inet_ntop(AF_INET, &a, groupText, sizeof(groupText));
    a.s_addr = interfaceAddress;
    inet_ntop(AF_INET, &a, interfaceText, sizeof(interfaceText));
    snprintf(portText, sizeof(portText), "%u", static_cast<unsigned>(port));

    multicastEndpoint* m = new (std::nothrow) multicastEndpoint;
    if (m == nullptr) return nullptr;
    m->isSender = isSender;
    int rc = sResolve(groupText, portText, false, &m->group);
    if (rc != 0) {
        qDebug_Printf(qDEBUG_MULTICAST, "Unable to convert multicast address '%s - port: %s': Error %d\n", groupText,
                      portText, rc);
        sFree(m);
        return nullptr;
    }
    // A sender's local address is the interface with port 0, and it is never bound. A receiver's
    // is the group address and port, which are bound later.
    rc = isSender ? sResolve(interfaceText, "0", false, &m->local) : sResolve(groupText, portText, true, &m->local);
    if (rc != 0) {
        qDebug_Printf(qDEBUG_MULTICAST, "Unable to convert bind address '%s': Error %d\n", interfaceText, rc);
        sFree(m);
        return nullptr;
    }
    rc = sResolve(interfaceText, "0", false, &m->interface);
    if (rc != 0) {
        qDebug_Printf(qDEBUG_MULTICAST, "Unable to convert interface address '%s': Error %d\n", interfaceText, rc);
        sFree(m);
        return nullptr;
    }
    // The membership request and the casts below assume sockaddr_in, so a group that is not IPv4
    // is refused here.
    if (m->group->ai_family != AF_INET) {
        qDebug_Printf(qDEBUG_MULTICAST, "_joinMulticastGroup %d - %d\n", -1, 0);
        sFree(m);
        return nullptr;
    }
    m->fd = socket(m->group->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (m->fd < 0) {
        qDebug_Printf(qDEBUG_MULTICAST, "socket() failed with with error code %d\n", errno);
        sFree(m);
        return nullptr;
    }
    // reuse is 0 or 1 depending on the public creator, which decides whether several processes may
    // bind the same port.
    if (setsockopt(m->fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0) {
        qDebug_Printf(qDEBUG_MULTICAST, "Failed to _setReuse rc: %d - %d\n", -1, errno);
        sFree(m);
        return nullptr;
    }
    // Senders skip bind; the kernel picks their source port on the first sendto.
    if (!isSender && bind(m->fd, m->local->ai_addr, m->local->ai_addrlen) != 0) {
        qDebug_Printf(qDEBUG_MULTICAST, "bind() failed with error code %d \n", errno);
        sFree(m);
        return nullptr;
    }
    ip_mreq membership{};
    // The group was checked as IPv4 above, and the interface text came from an IPv4 address.
    membership.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(m->group->ai_addr)->sin_addr;
    membership.imr_interface = reinterpret_cast<const sockaddr_in*>(m->interface->ai_addr)->sin_addr;
    unsigned char ttl = 1;
    unsigned char loop = 1;
    // Gives recv in qMulticast_Receive its 1 second limit.
    timeval wait{1, 0};
    // All five options are set, in this order, before any result is checked. The loop below then
    // reports the first nonzero result.
    const int steps[5] = {
        setsockopt(m->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)),
        setsockopt(m->fd, IPPROTO_IP, IP_MULTICAST_IF, &membership.imr_interface, sizeof(membership.imr_interface)),
        setsockopt(m->fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)),
        setsockopt(m->fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)),
        setsockopt(m->fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)),
    };
    for (int i = 0; i < 5; ++i) {
        if (steps[i] != 0) {
            qDebug_Printf(qDEBUG_MULTICAST, "_joinMulticastGroup %d - %d\n", steps[i], errno);
            sFree(m);
            return nullptr;
        }
    }
    return m;
}
}  // namespace

multicastEndpoint* qMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port, bool isSender) {
    return sCreate(interfaceAddress, groupAddress, port, isSender, 0);
}

multicastEndpoint* qMulticast_CreateSharedReceiver(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port) {
    return sCreate(interfaceAddress, groupAddress, port, false, 1);
}

int qMulticast_GetDescriptor(const multicastEndpoint* m) { return m != nullptr ? m->fd : -1; }

long qMulticast_Send(multicastEndpoint* m, const void* data, unsigned length) {
    // Null data is accepted only with length 0, which sends an empty datagram.
    if (m == nullptr || (data == nullptr && length != 0)) return -2;
    if (!m->isSender) return -3;
    // Every datagram goes to the group address and port resolved at creation.
    ssize_t n = sendto(m->fd, data, length, 0, m->group->ai_addr, m->group->ai_addrlen);
    return n < 0 ? -1 : static_cast<long>(n);
}

long qMulticast_Receive(multicastEndpoint* m, void* buffer, int size) {
    // A size of 0 is allowed and passes a zero-length buffer to recv.
    if (m == nullptr || buffer == nullptr || size < 0) return -2;
    if (m->isSender) return -3;
    ssize_t n;
    // Only interrupted waits are retried. The 1-second time-out ends in an error and returns -1.
    do {
        n = recv(m->fd, buffer, static_cast<size_t>(size), 0);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<long>(n);
}

long qMulticast_Destroy(multicastEndpoint** m) {
    if (m == nullptr || *m == nullptr) return -2;
    // The endpoint is freed first, and the caller's pointer is cleared afterwards so it cannot be
    // used again.
    sFree(*m);
    *m = nullptr;
    return 0;
}
