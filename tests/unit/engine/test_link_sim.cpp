// The link engine against the module simulator over real TCP sockets on
// 127.0.0.1 and real pseudo-terminals. What the simulator saw (its
// statistics) is checked along with what the engine returned.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "Kelmarion2/common/qLink.h"
#include "Kelmarion2/common/qLinkManager_internal.h"
#include "tests/unit/engine/sim_harness.h"

using enginetest::eventually;
using enginetest::Json;
using enginetest::loopbackAddress;
using enginetest::ModuleSim;
using enginetest::nowMs;

namespace {

const char kSerialText[] = "40F5849A";
const uint32_t kSerial = 0x40F5849A;
const uint8_t kAddress = 2;
const uint8_t kModel = 13;
const uint8_t kDebugCommand = 23;  // the module echoes it unchanged

std::string description(const std::string& transport, const std::string& extra = "") {
    std::string d = "{\"modules\":[{\"serial\":\"" + std::string(kSerialText) + "\",\"address\":2,\"model\":13," +
                    transport;
    if (!extra.empty()) d += "," + extra;
    return d + "}]}";
}
const std::string kTcp = "\"tcp\":true,\"pty\":false";
const std::string kPty = "\"tcp\":false,\"pty\":true";

bool isEcho(const qPacket* p, const void* reference) {
    const uint8_t tag = *static_cast<const uint8_t*>(reference);
    return p->address == kAddress && p->dataSize == 2 && p->data[0] == kDebugCommand && p->data[1] == tag;
}

// Sends a debug echo request carrying `tag` and waits for its answer.
bool echo(int32_t id, uint8_t tag, uint32_t timeoutMs = 2000) {
    const uint8_t data[2] = {kDebugCommand, tag};
    qPacket* request = qPacket_CreateWithData(kAddress, 2, data);
    qErr err = qLink_PutPacket(id, request);
    qPacket_Destroy(&request);
    if (err != qErrNone) return false;
    qPacket* answer = qLink_AwaitFirst(id, isEcho, &tag, timeoutMs);
    bool ok = answer != nullptr;
    if (answer != nullptr) qPacket_Destroy(&answer);
    return ok;
}

double anomalies(const Json& stats) {
    double total = 0;
    for (const auto& kv : stats.at("anomalies").members) total += kv.second.number;
    return total;
}

bool sawPacket(const Json& stats, const std::string& dir, const std::string& hex) {
    for (const Json& p : stats.at("last_packets").items) {
        if (p.at("dir").text == dir && p.at("hex").text == hex) return true;
    }
    return false;
}

class SimLink : public ::testing::Test {
protected:
    ModuleSim sim;
    int32_t id = 0;

    void startSim(const std::string& desc) {
        ASSERT_TRUE(sim.start(desc)) << sim.error();
    }
    void openTcp() {
        id = qLink_CreateTCPIP(kSerial, loopbackAddress(), sim.tcpPort());
        ASSERT_NE(id, 0);
    }
    void openPty() {
        id = qLink_CreateSerial(kSerial, sim.ptyPath().c_str(), 115200);
        ASSERT_NE(id, 0);
    }
    void TearDown() override {
        if (id != 0) qLink_Destroy(&id);
    }
};

// ---------------------------------------------------------------- TCP

TEST_F(SimLink, TcpLinkRoutesSyncsEchoesAndAnswersQueries) {
    startSim(description(kTcp));
    openTcp();
    EXPECT_EQ(qLink_GetStatus(id), RUNNING);
    EXPECT_EQ(qLink_Sync(id), qErrNone);
    EXPECT_TRUE(echo(id, 0x5A));
    uint8_t address = 0;
    EXPECT_EQ(qLink_QueryModuleAddress(id, &address), qErrNone);
    EXPECT_EQ(address, kAddress);
    uint8_t model = 0;
    EXPECT_EQ(qLink_QueryModel(id, address, &model), qErrNone);
    EXPECT_EQ(model, kModel);

    Json s = sim.stats(kSerialText);
    EXPECT_EQ(s.at("connected").boolean, true);
    EXPECT_EQ(s.num("connections"), 1);
    EXPECT_EQ(s.at("route").boolean, true);
    EXPECT_EQ(s.num("requests.route_on"), 1);
    // Up to six to synchronise (those still queued once in step are dropped)
    // and one address query.
    EXPECT_GE(s.num("requests.sync"), 3);
    EXPECT_LE(s.num("requests.sync"), 7);
    EXPECT_EQ(s.num("requests.debug"), 1);
    EXPECT_EQ(s.at("uei").members.count("3.8.get") ? s.at("uei").members.at("3.8.get").number : 0, 1);
    EXPECT_EQ(anomalies(s), 0)
        << "the simulator saw no anomaly";

    ASSERT_EQ(qLink_Destroy(&id), qErrNone);
    ASSERT_TRUE(sim.waitStats(kSerialText, [](const Json& st) { return !st.at("connected").boolean; }, 3000, &s));
    EXPECT_EQ(s.num("requests.route_off"), 1) << "route off goes out before the link closes";
    EXPECT_EQ(s.at("route").boolean, false);
}

// A module that answers late still brings the link in step within the 2 s
// the sync allows; one that never answers fails after about 2 s, having had
// the requests re-sent.
TEST_F(SimLink, TcpSyncWithLateOrSilentModule) {
    struct Case {
        const char* extra;
        qErr result;
    };
    for (const Case& c : {Case{"\"answer_delay_ms\":500", qErrNone}, Case{"\"never_sync\":true", qErrNotReady}}) {
        SCOPED_TRACE(c.extra);
        ModuleSim local;
        ASSERT_TRUE(local.start(description(kTcp, c.extra))) << local.error();
        int32_t link = qLink_CreateTCPIP(kSerial, loopbackAddress(), local.tcpPort());
        ASSERT_NE(link, 0);
        int64_t start = nowMs();
        EXPECT_EQ(qLink_Sync(link), c.result);
        int64_t took = nowMs() - start;
        EXPECT_EQ(qLink_GetStatus(link), c.result == qErrNone ? RUNNING : SYNCING);
        Json s = local.stats(kSerialText);
        EXPECT_GE(s.num("requests.sync"), 6);
        if (c.result == qErrNone) {
            EXPECT_GE(took, 400);
            EXPECT_LT(took, 2000);
        } else {
            EXPECT_GE(took, 1900);
            EXPECT_LT(took, 3500);
            EXPECT_GT(s.num("requests.sync"), 6) << "a silent module gets the requests again";
        }
        EXPECT_EQ(qLink_Destroy(&link), qErrNone);
    }
}

TEST_F(SimLink, TcpHeartbeatsAnsweredWithTheRightValues) {
    startSim(description(kTcp));
    openTcp();
    ASSERT_EQ(qLink_Sync(id), qErrNone);
    // The simulator keeps one heartbeat outstanding: send the next one once
    // the first is answered.
    Json s;
    EXPECT_EQ(sim.control(std::string("heartbeat ") + kSerialText + " up").at("ok").boolean, true);
    ASSERT_TRUE(sim.waitStats(kSerialText, [](const Json& st) { return st.num("heartbeats.answered") == 1; }, 3000, &s));
    EXPECT_EQ(sim.control(std::string("heartbeat ") + kSerialText + " down").at("ok").boolean, true);
    ASSERT_TRUE(sim.waitStats(kSerialText, [](const Json& st) { return st.num("heartbeats.answered") == 2; }, 3000, &s));
    EXPECT_EQ(s.num("heartbeats.sent"), 2);
    EXPECT_EQ(s.num("heartbeats.missing"), 0);
    EXPECT_EQ(s.num("heartbeats.wrong"), 0);
    EXPECT_EQ(s.num("heartbeats.unexpected"), 0);
    EXPECT_TRUE(sawPacket(s, "in", "02020002"));
    EXPECT_TRUE(sawPacket(s, "in", "02020003"));
    EXPECT_TRUE(echo(id, 1)) << "the link still runs";
    EXPECT_EQ(qLink_GetPacket(id), nullptr) << "heartbeats are not delivered";
}

// The module drops the connection instead of answering and stays away: the
// waiting caller gets null at once and the link reports IO_ERROR. A reset
// started while the module is still away keeps trying and reconnects once
// it is back.
TEST_F(SimLink, TcpModuleVanishesMidExchangeAndComesBack) {
    startSim(description(kTcp));
    openTcp();
    ASSERT_EQ(qLink_Sync(id), qErrNone);
    ASSERT_TRUE(echo(id, 1));
    Json rule = sim.control(std::string("fault ") + kSerialText +
                            " {\"action\":\"down\",\"request\":\"debug\",\"count\":1,\"down_ms\":-1}");
    ASSERT_EQ(rule.at("ok").boolean, true);
    int64_t start = nowMs();
    EXPECT_FALSE(echo(id, 2, 10000));
    EXPECT_LT(nowMs() - start, 1000) << "a lost connection ends the wait at once";
    EXPECT_EQ(qLink_GetStatus(id), IO_ERROR);
    start = nowMs();
    EXPECT_FALSE(echo(id, 3, 5000));
    EXPECT_LT(nowMs() - start, 100) << "a broken link answers at once";
    ASSERT_TRUE(sim.waitStats(kSerialText, [](const Json& st) { return st.at("down").boolean; }));

    qErr reset = qErrUnknown;
    std::thread resetter([&] { reset = qLink_Reset(id); });
    EXPECT_EQ(sim.control(std::string("up ") + kSerialText).at("ok").boolean, true);
    resetter.join();
    EXPECT_EQ(reset, qErrNone);
    EXPECT_EQ(qLink_Sync(id), qErrNone);
    EXPECT_TRUE(echo(id, 4));
    Json s = sim.stats(kSerialText);
    EXPECT_EQ(s.num("connections"), 2);
    EXPECT_EQ(s.num("requests.route_on"), 2) << "the restarted link switches routing on again";
}

// A caller waiting for the module to go (after asking it to restart) wakes
// when the link drops, not at the end of its wait; while the module stays,
// the wait runs out.
TEST_F(SimLink, AwaitNotRunningWakesWhenTheModuleDrops) {
    startSim(description(kTcp));
    openTcp();
    ASSERT_EQ(qLink_Sync(id), qErrNone);
    EXPECT_EQ(qLink_AwaitNotRunning(id, 50), qErrTimeout);
    EXPECT_EQ(sim.control(std::string("down ") + kSerialText).at("ok").boolean, true);
    int64_t start = nowMs();
    EXPECT_EQ(qLink_AwaitNotRunning(id, 10000), qErrNone);
    EXPECT_LT(nowMs() - start, 2000) << "the drop ends the wait";
    EXPECT_NE(qLink_GetStatus(id), RUNNING);
    EXPECT_EQ(qLink_AwaitNotRunning(0, 10000), qErrNone) << "no link: nothing to wait for";
}

TEST_F(SimLink, TcpTwoUsersShareOneLinkByUseCount) {
    startSim(description(kTcp));
    int32_t first = qLink_CreateTCPIP(kSerial, loopbackAddress(), sim.tcpPort());
    int32_t second = qLink_CreateTCPIP(kSerial, loopbackAddress(), sim.tcpPort());
    ASSERT_NE(first, 0);
    EXPECT_EQ(second, first);
    ASSERT_EQ(qLink_Sync(first), qErrNone);
    EXPECT_EQ(sim.stats(kSerialText).num("connections"), 1);

    EXPECT_EQ(qLink_Destroy(&first), qErrNone);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(qLink_GetStatus(second), RUNNING);
    EXPECT_TRUE(echo(second, 7));
    Json s = sim.stats(kSerialText);
    EXPECT_EQ(s.at("connected").boolean, true);
    EXPECT_EQ(s.num("requests.route_off"), 0);

    EXPECT_EQ(qLink_Destroy(&second), qErrNone);
    EXPECT_EQ(qLink_GetStatus(second), INVALID_LINK);
    ASSERT_TRUE(sim.waitStats(kSerialText, [](const Json& st) { return !st.at("connected").boolean; }, 3000, &s));
    EXPECT_EQ(s.num("requests.route_off"), 1);
}

// Destroying a link returns promptly while another thread waits on it for a
// module that never answers; the waiter gets null.
TEST_F(SimLink, TeardownWhileBlockedOnSilentModule) {
    startSim(description(kTcp, "\"faults\":[{\"action\":\"drop\",\"request\":\"debug\"}]"));
    openTcp();
    ASSERT_EQ(qLink_Sync(id), qErrNone);
    std::atomic<int64_t> waited{-1};
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
        waiting = true;
        int64_t start = nowMs();
        bool got = echo(id, 9, 10000);
        waited = got ? -2 : nowMs() - start;
    });
    ASSERT_TRUE(eventually([&] { return waiting.load() && sim.stats(kSerialText).num("requests.debug") == 1; }));
    int64_t start = nowMs();
    int32_t copy = id;
    EXPECT_EQ(qLink_Destroy(&copy), qErrNone);
    EXPECT_LT(nowMs() - start, 500);
    waiter.join();
    id = 0;
    EXPECT_GE(waited.load(), 0);
    EXPECT_LT(waited.load(), 5000);
}

// A peer that accepts the connection and never reads: the writer ends up
// retrying a full socket buffer, and destroying the link still returns
// promptly.
TEST(EngineDeadPeer, DestroyReturnsPromptlyWhileWriterIsStuck) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = loopbackAddress();
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    int small = 4096;
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ASSERT_EQ(listen(listener, 1), 0);

    int32_t id = qLink_CreateTCPIP(0xDEAD0001, loopbackAddress(), ntohs(address.sin_port));
    ASSERT_NE(id, 0);
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(qLink_EnablePooledPackets(id, true), qErrNone);
    uint8_t data[28] = {kDebugCommand};
    qPacket* p = qPacket_CreateWithData(kAddress, sizeof(data), data);
    // Keep the out FIFO fed until packets pile up in it: the socket buffers
    // are full and the writer is stuck retrying.
    qLinkRef link = qLinkTable_GetLink(id);
    ASSERT_TRUE(link);
    EXPECT_TRUE(eventually([&] {
        for (int i = 0; i < 400; ++i) qLink_PutPacket(id, p);
        return qPacketFifo_GetLength(link->outFifo.load()) > 500;
    }, 5000));
    link.reset();
    qPacket_Destroy(&p);
    int64_t start = nowMs();
    EXPECT_EQ(qLink_Destroy(&id), qErrNone);
    EXPECT_LT(nowMs() - start, 500);
    close(peer);
    close(listener);
}

// ---------------------------------------------------------------- serial (pty)

TEST_F(SimLink, SerialLinkSyncsEchoesAnswersHeartbeatsAndIsShared) {
    startSim(description(kPty));
    openPty();
    ASSERT_EQ(qLink_Sync(id), qErrNone);
    EXPECT_TRUE(echo(id, 0x11));
    // Zero bytes inside a payload travel through the COBS framing.
    EXPECT_TRUE(echo(id, 0x00));
    EXPECT_EQ(sim.control(std::string("heartbeat ") + kSerialText + " down").at("ok").boolean, true);
    Json s;
    ASSERT_TRUE(sim.waitStats(kSerialText, [](const Json& st) { return st.num("heartbeats.answered") == 1; }, 3000, &s));
    EXPECT_EQ(s.num("heartbeats.wrong"), 0);
    EXPECT_TRUE(sawPacket(s, "in", "02020003"));
    EXPECT_EQ(anomalies(s), 0);
    EXPECT_EQ(s.num("requests.route_on"), 1);

    int32_t again = qLink_CreateSerial(kSerial, sim.ptyPath().c_str(), 115200);
    EXPECT_EQ(again, id);
    EXPECT_EQ(qLink_Destroy(&again), qErrNone);
    EXPECT_TRUE(echo(id, 0x12));
}

// A damaged frame is a read error: waits end, then the link resynchronises
// by itself and carries packets again.
TEST_F(SimLink, SerialCorruptFrameResynchronises) {
    startSim(description(kPty));
    openPty();
    ASSERT_EQ(qLink_Sync(id), qErrNone);
    ASSERT_EQ(sim.control(std::string("fault ") + kSerialText +
                          " {\"action\":\"corrupt\",\"request\":\"debug\",\"count\":1}")
                  .at("ok")
                  .boolean,
              true);
    int64_t start = nowMs();
    EXPECT_FALSE(echo(id, 1, 5000));
    EXPECT_LT(nowMs() - start, 1000);
    ASSERT_TRUE(eventually([&] { return qLink_GetStatus(id) == RUNNING; }));
    EXPECT_TRUE(echo(id, 2));
    EXPECT_GE(sim.stats(kSerialText).num("requests.sync"), 8) << "the link resynchronised by itself";
}

// Resetting a serial link opens the same port again.
TEST_F(SimLink, SerialResetReopensThePort) {
    startSim(description(kPty));
    openPty();
    ASSERT_EQ(qLink_Sync(id), qErrNone);
    EXPECT_EQ(qLink_Reset(id), qErrNone);
    EXPECT_EQ(qLink_Sync(id), qErrNone);
    EXPECT_TRUE(echo(id, 3));
    // The simulator counts the route-off of the closing port on its own
    // thread: wait for the count rather than read it once.
    Json s;
    EXPECT_TRUE(sim.waitStats(kSerialText, [](const Json& st) { return st.num("requests.route_off") >= 1; }, 3000, &s));
    EXPECT_EQ(s.num("requests.route_off"), 1);
}

}  // namespace
