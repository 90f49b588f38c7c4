// Discovery of link-sharing servers: loopback multicast on this host, or UDP
// beacons on a chosen interface.
#include "Kelmarion2/share/qShareDiscovery.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>

#include <czmq.h>

#include <vector>

#include "Kelmarion2/common/discover.h"
#include "Kelmarion2/common/qMulticast_internal.h"
#include "Kelmarion2/common/qPlatform.h"
#include "Kelmarion2/common/qProtocol.h"
#include "Kelmarion2/share/qServer_ZeroMQ.h"
#include "Kelmarion2/share/qShareMessaging.h"
#include "Kelmarion2/share/zBeaconInterface.h"

namespace {

// The whole wait for one server's answer; sReceiveSpec fixes its deadline once, so skipped
// datagrams do not lengthen it.
constexpr int kServerReplyWaitMs = 1000;

// Remembers the specs one search has reported.
struct SeenSpecs {
    std::vector<linkSpec> specs;
    bool add(const linkSpec& s) {
        for (const linkSpec& t : specs) {
            // Two specs count as the same server when type, serial number, address and port all
            // match; model and module address are not compared, so a spec differing only there is
            // not reported again.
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
    // flag starts false, so a callback that never sets it is not counted as accepting the spec.
    bool flag = false;
    bool goOn = callback(&spec, &flag, reference);
    // The count stops at 255 instead of wrapping to 0, as the result is a uint8_t.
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
        // Polls only for the time left: with 1000 ms allowed and 300 ms spent on an unwanted
        // datagram, this poll waits at most 700 ms.
        int rc = poll(&p, 1, static_cast<int>(deadline - now));
        // A signal interrupting poll retries with the time left rather than ending the wait.
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        // One byte more than an image, so a longer datagram cannot fill exactly 128 bytes and pass
        // as one.
        uint8_t image[kServerSpecImageSize + 1];
        long n = qMulticast_Receive(receiver, image, sizeof(image));
        // A 128-byte datagram ends the wait either way; its parse result is the answer.
        if (n == kServerSpecImageSize) return qServer_ParseSpecImage(image, kServerSpecImageSize, spec);
        // -1 is skipped quietly; other sizes are logged and skipped, and the loop waits on.
        if (n != -1) qDebug_Printf(qDEBUG_DISCOVERY, "Unknown Error sending request message: %ld\n", n);
    }
}

uint8_t sFindLinkSpecsMulticast(bool localMode, discoveryCallback callback, void* reference) {
    const uint32_t group = inet_addr(kServerDiscoveryGroup);
    SeenSpecs seen;
    uint8_t accepted = 0;
    bool goOn = true;
    // Each offset k is tried as request port plus k with its reply port plus k; the loop ends
    // early once the callback asks to stop.
    for (int k = 0; k < kServerDiscoveryOffsets && goOn; ++k) {
        // A free request port means no server listens there.
        multicastEndpoint* probe =
            qMulticast_Create(kLoopbackAddress, group, static_cast<uint16_t>(kServerDiscoveryRequestPort + k), false);
        // Creating the non-shared endpoint succeeding means the request port is free, so nothing
        // answers there and the offset is skipped.
        if (probe != nullptr) {
            qMulticast_Destroy(&probe);
            continue;
        }
        // The reply receiver exists before the request goes out, so an early answer is not lost.
        multicastEndpoint* replies =
            qMulticast_CreateSharedReceiver(kLoopbackAddress, group, static_cast<uint16_t>(kServerDiscoveryReplyPort + k));
        multicastEndpoint* request =
            qMulticast_Create(kLoopbackAddress, group, static_cast<uint16_t>(kServerDiscoveryRequestPort + k), true);
        const uint8_t magic[4] = {0xBA, 0xDC, 0xCD, 0xAB};
        linkSpec spec{};
        // Any failure here (an endpoint missing, a short send, no answer in time) just moves on to
        // the next offset.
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
        // Both endpoints are freed for each offset, answered or not.
        if (replies != nullptr) qMulticast_Destroy(&replies);
        if (request != nullptr) qMulticast_Destroy(&request);
    }
    return accepted;
}

uint8_t sFindLinkSpecsBeacon(bool localMode, discoveryCallback callback, void* reference) {
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    if (beacon == nullptr) return 0;
    // CONFIGURE answers with the host address the beacon bound to; a missing or non-IPv4 answer
    // ends the search with 0 found.
    zsock_send(beacon, "si", "CONFIGURE", kDiscoveryBeaconPort);
    char* hostname = zstr_recv(beacon);
    in_addr host{};
    if (hostname == nullptr || inet_pton(AF_INET, hostname, &host) != 1) {
        zstr_free(&hostname);
        zactor_destroy(&beacon);
        return 0;
    }
    qDebug_Printf(qDEBUG_DISCOVERY, "Beacon hostname(_findLinkSpecs_beacon): %s - Port: %d\n", hostname,
                  kDiscoveryBeaconPort);
    zstr_free(&hostname);
    zsock_send(beacon, "sbi", "PUBLISH", kDiscoveryBeaconFilter, static_cast<size_t>(kDiscoveryBeaconFilterSize),
               kDiscoveryBeaconIntervalMs);
    // An empty prefix takes every beacon; parsing then keeps only 128-byte spec images.
    zsock_send(beacon, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
    SeenSpecs seen;
    uint8_t accepted = 0;
    bool goOn = true;
    const uint64_t deadline = qTime_GetMonotonicMS() + kServerBeaconSearchMs;
    while (goOn) {
        uint64_t now = qTime_GetMonotonicMS();
        if (now >= deadline) break;
        // The receive timeout is the time left, so a timed-out receive returns null and the
        // deadline check ends the loop.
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
            // Besides loopback, local mode also takes specs naming this host's own beacon address.
            if (localMode && spec.ipAddress != kLoopbackAddress && spec.ipAddress != host.s_addr) {
                qDebug_Printf(qDEBUG_DISCOVERY, "We are in local mode, ignoring(1)\n");
            } else if (seen.add(spec)) {
                goOn = sReport(spec, callback, reference, &accepted);
            }
        }
        // Both frames are freed each turn, whether or not the spec parsed.
        zframe_destroy(&content);
        zstr_free(&sender);
    }
    qDebug_Printf(qDEBUG_DISCOVERY, "Done with discovery\n");
    // Publishing and receiving stop before the actor is destroyed.
    zstr_sendx(beacon, "SILENCE", nullptr);
    zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
    zactor_destroy(&beacon);
    return accepted;
}

}  // namespace

uint8_t qShare_EnumerateServers(discoveryCallback callback, void* reference, uint32_t interfaceAddress) {
    // A null callback returns 0 before messaging is set up.
    if (callback == nullptr) return 0;
    qServer_InitMessaging();
    const bool local = interfaceAddress == 0 || interfaceAddress == kLoopbackAddress;
    uint32_t interfaces[50];
    // Only the count is used, to decide whether a beacon search is possible at all.
    int count = qDiscovery_GetIPv4Interfaces(interfaces, 50);
    qDebug_Printf(qDEBUG_DISCOVERY, "qDiscovery_Enumerate_qEtherModules found count: %d\n", count);
    // A host without interfaces falls back to loopback multicast even for another
    // interfaceAddress.
    if (local || count == 0) return sFindLinkSpecsMulticast(true, callback, reference);
    char text[INET_ADDRSTRLEN];
    if (qDiscovery_ConvertIPv4Interface(interfaceAddress, text, sizeof(text)) == 0) return 0;
    qDebug_Printf(qDEBUG_DISCOVERY, "New Interface: %s\n", text);
    // The beacon interface is set and locked for the search and restored after it; when the lock
    // is not taken nothing is searched.
    if (!zBeaconInterface_backupSetAndLock(text)) return 0;
    // A chosen interface takes every spec, so localMode is false.
    uint8_t found = sFindLinkSpecsBeacon(false, callback, reference);
    zBeaconInterface_restoreAndUnlock();
    return found;
}
