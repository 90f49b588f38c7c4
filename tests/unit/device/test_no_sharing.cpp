// This test program does not link link sharing (kelshare): every request for
// sharing fails with an error, and the direct links it would have shared stay
// the caller's and keep working.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "Kelmarion2/common/Link.h"
#include "Kelmarion2/common/discover.h"
#include "Kelmarion2/common/qLink.h"
#include "tests/unit/device/fake_module.h"

using Dunvessa::Kelmarion::Link;
using devicetest::FakeModule;

namespace {

bool countFound(const linkSpec*, bool* accepted, void* reference) {
    ++*static_cast<int*>(reference);
    *accepted = true;
    return true;
}

TEST(NoLinkSharing, ServerClientAndDiscoveryFailCleanly) {
    FakeModule fake;
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    int32_t direct = qLink_CreateTCPIP(0x40F5849A, loopback, fake.port());
    ASSERT_NE(direct, 0);

    uint16_t port = 0;
    uint32_t interfaceAddress = 0;
    EXPECT_EQ(qLink_CreateServer(direct, &port, &interfaceAddress, true), 0);
    EXPECT_EQ(port, 0);
    EXPECT_EQ(qLink_CreateClient(loopback, 9999, 0), 0);
    int found = 0;
    for (linkType type : {QETHER, QETHER_USB, QETHER_TCPIP, QETHER_SERIAL})
        EXPECT_EQ(qDiscovery_EnumerateModules(type, countFound, &found, 0), 0) << type;
    EXPECT_EQ(found, 0);

    // The failed server took nothing: the direct link is still there to use.
    EXPECT_EQ(qLink_Sync(direct), qErrNone);
    EXPECT_EQ(qLink_Destroy(&direct), qErrNone);
}

TEST(NoLinkSharing, LinkWithSharingOnDoesNotConnect) {
    FakeModule fake;
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = 0x40F5849A;
    spec.ipAddress = htonl(INADDR_LOOPBACK);
    spec.ipPort = fake.port();
    Link link(spec, "shared");  // link sharing is on by default
    EXPECT_EQ(link.connect(), qErrConnection);
    EXPECT_FALSE(link.isConnected());
}

}  // namespace
