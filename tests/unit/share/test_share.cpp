// Link sharing: one simulated module on TCP 127.0.0.1, served through the
// link-sharing server to other processes (share_client) and to raw message
// sockets that play well- and badly-behaved clients.
#include <czmq.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Kelmarion2/common/Link.h"
#include "Kelmarion2/common/discover.h"
#include "Kelmarion2/common/qLink.h"
#include "Kelmarion2/share/qServer_ZeroMQ.h"
#include "tests/unit/engine/sim_harness.h"

extern char** environ;

using Dunvessa::Kelmarion::Link;
using enginetest::Json;
using enginetest::ModuleSim;

namespace {

constexpr uint8_t kModule = 2;

// A child process with a pipe to its standard input and one from its output.
class Child {
public:
    bool start(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }
    // The first output line that starts with `prefix` (its rest), or "" when
    // none comes within timeoutMs.
    std::string awaitLine(const std::string& prefix, int timeoutMs) {
        int64_t deadline = enginetest::nowMs() + timeoutMs;
        for (;;) {
            size_t nl;
            while ((nl = buffer_.find('\n')) != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
            }
            int64_t left = deadline - enginetest::nowMs();
            if (left <= 0) return "";
            struct pollfd p = {stdout_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) return "";
            char chunk[4096];
            ssize_t n = read(stdout_, chunk, sizeof(chunk));
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    void say(const std::string& line) {
        std::string text = line + "\n";
        (void)!write(stdin_, text.data(), text.size());
    }
    // Exit status, waiting at most timeoutMs (then the child is killed: -1).
    int wait(int timeoutMs) {
        if (pid_ <= 0) return -1;
        int status = 0;
        int64_t deadline = enginetest::nowMs() + timeoutMs;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (enginetest::nowMs() >= deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                pid_ = -1;
                return -1;
            }
            struct pollfd p = {stdout_, POLLIN, 0};
            poll(&p, 1, 5);  // also drains output so the child never blocks on it
            char chunk[4096];
            if (p.revents & POLLIN) {
                ssize_t n = read(stdout_, chunk, sizeof(chunk));
                if (n > 0) buffer_.append(chunk, static_cast<size_t>(n));
            }
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~Child() {
        if (stdin_ >= 0) close(stdin_);
        if (pid_ > 0) wait(3000);
        if (stdout_ >= 0) close(stdout_);
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
};

Json parse(const std::string& text) {
    Json j;
    enginetest::parseJson(text, &j);
    return j;
}

// A raw client: a DEALER socket on the server's port, as a foreign program
// (or a broken one) would open it.
class RawClient {
public:
    explicit RawClient(uint16_t port) {
        socket_ = zsock_new(ZMQ_DEALER);
        zsock_set_linger(socket_, 0);
        zsock_connect(socket_, "tcp://127.0.0.1:%u", static_cast<unsigned>(port));
    }
    ~RawClient() { zsock_destroy(&socket_); }
    void send(const std::vector<uint8_t>& frame) { zmq_send(zsock_resolve(socket_), frame.data(), frame.size(), 0); }
    // The next message, or nullopt-like empty result with ok = false after timeoutMs.
    bool receive(std::vector<uint8_t>* frame, int timeoutMs) {
        zmq_pollitem_t item = {zsock_resolve(socket_), 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, timeoutMs) <= 0) return false;
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        if (zmq_msg_recv(&msg, zsock_resolve(socket_), 0) < 0) return false;
        const uint8_t* d = static_cast<const uint8_t*>(zmq_msg_data(&msg));
        frame->assign(d, d + zmq_msg_size(&msg));
        zmq_msg_close(&msg);
        return true;
    }
    // Sends an echo request and returns the first message that answers it
    // (other messages before it are collected into `before`).
    bool echo(uint8_t tag, std::vector<uint8_t>* before = nullptr) {
        std::vector<uint8_t> request = {kModule, 3, 23, 0x5A, tag};
        send(request);
        for (int i = 0; i < 64; ++i) {
            std::vector<uint8_t> frame;
            if (!receive(&frame, 3000)) return false;
            if (frame == request) return true;
            if (before != nullptr) before->insert(before->end(), frame.begin(), frame.end());
        }
        return false;
    }

private:
    zsock_t* socket_ = nullptr;
};

class ShareTest : public ::testing::Test {
protected:
    // Each test's module has a serial number of its own, so that tests run
    // side by side never find each other's servers by discovery.
    void SetUp() override {
        static int counter = 0;
        kSerialNumber = 0x50000000u | ((static_cast<uint32_t>(getpid()) & 0xFFFFu) << 8) | static_cast<uint32_t>(++counter);
        char text[16];
        snprintf(text, sizeof(text), "%08X", kSerialNumber);
        kSerial = text;
        ASSERT_TRUE(sim.start(R"({"modules":[{"serial":")" + kSerial + R"(","address":2,"model":13,"tcp":true}]})"))
            << sim.error();
    }

    linkSpec directSpec() {
        linkSpec spec{};
        spec.type = TCPIP;
        spec.serialNumber = kSerialNumber;
        spec.ipAddress = enginetest::loopbackAddress();
        spec.ipPort = sim.tcpPort();
        return spec;
    }

    // This process serves the module (sharing on, the defaults).
    std::unique_ptr<Link> serveHere() {
        auto owner = std::make_unique<Link>(directSpec(), "owner");
        EXPECT_EQ(owner->connect(), qErrNone);
        return owner;
    }

    uint16_t servedPort(Link& owner) {
        qEtherConfig config;
        owner.getConfig(&config);
        return config.port;
    }

    bool startServer(Child* server, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {KEL_SHARE_CLIENT, "serve", std::to_string(sim.tcpPort()), kSerial};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!server->start(args)) return false;
        return !server->awaitLine("SERVING ", 10000).empty();
    }

    std::vector<std::string> clientArgs(int id, int count, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {KEL_SHARE_CLIENT, "client", kSerial, std::to_string(id), std::to_string(count)};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    ModuleSim sim;
    uint32_t kSerialNumber = 0;
    std::string kSerial;
};

// ---------------------------------------------------------------- processes

TEST_F(ShareTest, SeveralProcessesEachGetExactlyTheirOwnAnswers) {
    Child server;
    ASSERT_TRUE(startServer(&server, {"--exchanges", "300"}));
    std::vector<std::unique_ptr<Child>> clients;
    for (int id = 1; id <= 4; ++id) {
        clients.push_back(std::make_unique<Child>());
        ASSERT_TRUE(clients.back()->start(clientArgs(id, 300)));
    }
    // Three-packet sets from two processes at once: the module must see each
    // set's chunks back to back, or it answers with an error.
    for (int id = 5; id <= 6; ++id) {
        clients.push_back(std::make_unique<Child>());
        ASSERT_TRUE(clients.back()->start(clientArgs(id, 40, {"--set-name"})));
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        Json r = parse(clients[i]->awaitLine("RESULT ", 60000));
        int expected = i < 4 ? 300 : 40;
        EXPECT_EQ(r.num("ok"), expected) << "client " << i + 1;
        EXPECT_EQ(r.num("crossed"), 0) << "client " << i + 1;
        EXPECT_EQ(r.num("timeouts"), 0) << "client " << i + 1;
        EXPECT_EQ(r.num("type"), QETHER_TCPIP);
        EXPECT_EQ(r.num("model"), 13);
        EXPECT_EQ(clients[i]->wait(10000), 0);
    }
    server.say("quit");
    Json own = parse(server.awaitLine("RESULT ", 30000));
    EXPECT_EQ(own.num("ok"), 300);
    EXPECT_EQ(own.num("crossed"), 0);
    EXPECT_EQ(server.wait(10000), 0);
}

TEST_F(ShareTest, ClientsThatDieMidExchangeDoNotStallTheOthers) {
    Child server;
    ASSERT_TRUE(startServer(&server));
    Child dying1, dying2, steady1, steady2;
    ASSERT_TRUE(dying1.start(clientArgs(7, 1000, {"--die-after", "20"})));
    ASSERT_TRUE(steady1.start(clientArgs(8, 400)));
    ASSERT_TRUE(dying2.start(clientArgs(9, 1000, {"--die-after", "50"})));
    ASSERT_TRUE(steady2.start(clientArgs(10, 400)));
    EXPECT_EQ(dying1.wait(30000), 3);
    EXPECT_EQ(dying2.wait(30000), 3);
    for (Child* c : {&steady1, &steady2}) {
        Json r = parse(c->awaitLine("RESULT ", 60000));
        EXPECT_EQ(r.num("ok"), 400);
        EXPECT_EQ(r.num("crossed"), 0);
        EXPECT_EQ(r.num("timeouts"), 0);
    }
}

// ---------------------------------------------------------------- in-process

TEST_F(ShareTest, DiscoveryFindsTheServerOnLoopbackWithItsSpec) {
    std::unique_ptr<Link> owner = serveHere();
    ASSERT_TRUE(owner->isConnected());
    linkSpec* found = qDiscovery_FindModule(QETHER, kSerialNumber, 0x0100007F);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->type, QETHER_TCPIP);
    EXPECT_EQ(found->serialNumber, kSerialNumber);
    EXPECT_EQ(found->moduleAddress, kModule);
    EXPECT_EQ(found->model, 13u);
    EXPECT_EQ(found->ipAddress, enginetest::loopbackAddress());
    EXPECT_EQ(found->ipPort, servedPort(*owner));
    qLinkSpec_Destroy(&found);

    // The same module is not opened directly a second time while it is
    // served; a second Link becomes a client instead.
    Link second("second");
    linkSpec direct = directSpec();
    ASSERT_EQ(second.setLinkSpecifier(direct), qErrNone);
    EXPECT_EQ(second.connect(), qErrConnection);
    second.disconnect();
    Link third("third");
    ASSERT_EQ(third.discoverAndConnect(QETHER, kSerialNumber, 0), qErrNone);
    uint8_t address = 0;
    EXPECT_EQ(third.getModuleAddress(&address), qErrNone);
    EXPECT_EQ(address, kModule);
}

TEST_F(ShareTest, AServerStaysSilentInDiscoveryUntilItsModelIsKnown) {
    EXPECT_EQ(qServer_Create(0x7FFFFFF0, 0, true), nullptr) << "no such link";
    int32_t direct = qLink_CreateTCPIP(kSerialNumber, enginetest::loopbackAddress(), sim.tcpPort());
    ASSERT_NE(direct, 0);
    qServer* server = qServer_Create(static_cast<uint32_t>(direct), 0, true);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(qServer_Start(server), qErrNone);
    uint16_t port = 0;
    uint32_t address = 0;
    ASSERT_EQ(qServer_GetPort(server, &port), qErrNone);
    ASSERT_EQ(qServer_GetInterface(server, &address), qErrNone);
    EXPECT_NE(port, 0);
    EXPECT_EQ(address, enginetest::loopbackAddress());
    EXPECT_EQ(qDiscovery_FindModule(QETHER, kSerialNumber, 0), nullptr) << "heard, not answered";
    EXPECT_EQ(qServer_SetModuleAddress(server, kModule), qErrNone);
    EXPECT_EQ(qServer_SetModel(server, 13), qErrNone);
    linkSpec* found = qDiscovery_FindModule(QETHER, kSerialNumber, 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->ipPort, port);
    qLinkSpec_Destroy(&found);
    EXPECT_EQ(qServer_Destroy(&server), qErrNone);
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(qServer_Destroy(&server), qErrParam);
    EXPECT_EQ(qLink_Destroy(&direct), qErrNone);
}

TEST_F(ShareTest, AServerWhoseModuleGoesAwayTellsItsClients) {
    std::unique_ptr<Link> owner = serveHere();
    Link client("client");
    ASSERT_EQ(client.discoverAndConnect(QETHER, kSerialNumber, 0), qErrNone);
    uint8_t address = 0;
    ASSERT_EQ(client.getModuleAddress(&address), qErrNone);
    RawClient raw(servedPort(*owner));
    ASSERT_TRUE(raw.echo(1));

    ASSERT_TRUE(sim.control("down " + kSerial).at("ok").boolean);
    EXPECT_TRUE(enginetest::eventually([&] { return !client.isConnected(); }, 5000));
    EXPECT_EQ(client.sendPacket(kModule, 23, 0, nullptr), qErrConnection);
    // A raw client hears the notice as an empty message.
    std::vector<uint8_t> frame = {1};
    bool empty = false;
    for (int i = 0; i < 8 && !empty; ++i) empty = raw.receive(&frame, 3000) && frame.empty();
    EXPECT_TRUE(empty);
}

TEST_F(ShareTest, BadFramesAreDroppedAndTheServerGoesOn) {
    std::unique_ptr<Link> owner = serveHere();
    RawClient raw(servedPort(*owner));
    ASSERT_TRUE(raw.echo(1));
    const std::vector<std::vector<uint8_t>> bad = {
        {},                                    // empty
        {kModule},                             // 1 byte
        std::vector<uint8_t>(31, 0x17),        // 31 bytes
        {kModule, 5, 23, 1},                   // length byte past the end
        {kModule, 29, 23},                     // length above 28
        {0xAF, 1, 0},                          // route off: never forwarded
    };
    for (const auto& frame : bad) raw.send(frame);
    // A multi-packet set that never ends: its first chunk is held in a pool
    // that expires, and nothing reaches the module.
    std::vector<uint8_t> chunk = {kModule, 28, 3, 32 | 0x80, 0x20};
    chunk.resize(30, 'x');
    chunk[29] = 0x80;  // sequence 0, more follow
    raw.send(chunk);
    // Messages of several frames are no packets either.
    zsock_t* multi = zsock_new(ZMQ_DEALER);
    zsock_set_linger(multi, 0);
    zsock_connect(multi, "tcp://127.0.0.1:%u", static_cast<unsigned>(servedPort(*owner)));
    zstr_sendx(multi, "\x02\x01", "\x17", nullptr);
    // Frames of more than the server accepts cost that client its connection.
    std::vector<uint8_t> huge(100000, 0x42);
    zmq_send(zsock_resolve(multi), huge.data(), huge.size(), 0);
    zsock_destroy(&multi);

    // A set that goes on and on is dropped once it holds too many chunks.
    for (int seq = 1; seq <= 1100; ++seq) {
        chunk[29] = static_cast<uint8_t>(0x80 | (seq & 0x7F));
        raw.send(chunk);
    }

    std::vector<uint8_t> before;
    EXPECT_TRUE(raw.echo(2, &before));
    EXPECT_TRUE(before.empty()) << "nothing answers the bad frames";
    // A frame with a packet followed by stray bytes counts as its packet.
    raw.send({kModule, 2, 23, 0x33, 0x99, 0x98});
    std::vector<uint8_t> answer;
    ASSERT_TRUE(raw.receive(&answer, 3000));
    EXPECT_EQ(answer, (std::vector<uint8_t>{kModule, 2, 23, 0x33}));
    Json stats = sim.stats(kSerial);
    EXPECT_TRUE(owner->isConnected());
    EXPECT_TRUE(stats.at("anomalies").members.empty()) << "the module saw nothing odd";
    EXPECT_EQ(stats.num("requests.route_off", 0), 0) << "a client's route switch never reaches the module";
    EXPECT_EQ(stats.num("requests.uei_set", 0), 0) << "no chunk of an unfinished set reached the module";
}

TEST_F(ShareTest, AMultiPacketAnswerReachesTheClientWhole) {
    std::unique_ptr<Link> owner = serveHere();
    RawClient raw(servedPort(*owner));
    // Set a 60-byte name through the server (three chunks), then read it back:
    // the module answers with three packets, all for this client.
    std::vector<std::vector<uint8_t>> set;
    for (uint8_t seq = 0; seq < 3; ++seq) {
        size_t n = seq < 2 ? 24 : 12;
        std::vector<uint8_t> p = {kModule, static_cast<uint8_t>(n + 4), 3, 32 | 0x80, 0x20};
        for (size_t i = 0; i < n; ++i) p.push_back(static_cast<uint8_t>('a' + (seq * 24 + i) % 26));
        p.push_back(static_cast<uint8_t>(seq | (seq < 2 ? 0x80 : 0)));
        set.push_back(p);
    }
    // A set abandoned after its first chunk does not hold up the next one.
    raw.send(set[0]);
    for (const auto& p : set) raw.send(p);
    std::vector<uint8_t> answer;
    ASSERT_TRUE(raw.receive(&answer, 3000));
    ASSERT_GE(answer.size(), 5u);
    EXPECT_EQ(answer[3], 32 | 0xC0);
    EXPECT_EQ(answer[4] & 0x80, 0) << "the set was accepted";
    raw.send({kModule, 3, 3, 32 | 0x40, 0x20});
    std::string name;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(raw.receive(&answer, 3000)) << "packet " << i;
        ASSERT_GE(answer.size(), 6u);
        name.append(answer.begin() + 5, answer.end() - 1);
        bool last = (answer.back() & 0x80) == 0;
        EXPECT_EQ(last, i == 2);
    }
    EXPECT_EQ(name.size(), 60u);
    EXPECT_EQ(name.substr(0, 3), "abc");
}

TEST_F(ShareTest, StreamSamplesGoOnlyToSubscribedClients) {
    std::unique_ptr<Link> owner = serveHere();
    RawClient subscriber(servedPort(*owner));
    RawClient other(servedPort(*owner));
    // Stream enable (kCommandStream, 0x81): the server notes the subscriber.
    subscriber.send({kModule, 7, 93, 0x81, 0x20, 0x02, 0x03, 0x01, 0xFF});
    ASSERT_TRUE(subscriber.echo(1));
    ASSERT_TRUE(other.echo(2));
    // A U8 sample of system option 1: command, option, index | 0x40, layout 1,
    // timestamp (8 bytes), value, trailer.
    const std::string sample = "020e030140010000000000000001" "2a" "00";
    ASSERT_TRUE(sim.control("send " + kSerial + " " + sample).at("ok").boolean);
    std::vector<uint8_t> frame;
    ASSERT_TRUE(subscriber.receive(&frame, 3000));
    ASSERT_EQ(frame.size(), 16u);
    EXPECT_EQ(frame[2], 3);
    EXPECT_EQ(frame[14], 0x2A);
    std::vector<uint8_t> before;
    ASSERT_TRUE(other.echo(3, &before));
    EXPECT_TRUE(before.empty()) << "the sample went to a client that did not subscribe";
}

}  // namespace
