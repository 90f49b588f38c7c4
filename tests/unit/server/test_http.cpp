// HTTPRequest against a scripted HTTP server on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "server/HTTPRequest.h"
#include "server/UpdateServerRequest.h"

namespace {

// Accepts one connection, records the request head and answers with `reply`.
// With `hold` it keeps the connection open afterwards until the test ends;
// `streamBytes` sends that many more filler bytes after the reply.
class ScriptedServer {
public:
    // Accepts exactly one connection in serve, so each test case that sends a request needs its
    // own server.
    explicit ScriptedServer(std::string reply, bool hold = false, size_t streamBytes = 0)
        : reply(std::move(reply)), hold(hold), streamBytes(streamBytes) {
        // The zeroed address has port 0, so bind lets the kernel pick a free loopback port, and
        // getsockname below reads it back.
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, (sockaddr*)&addr, sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(listener, (sockaddr*)&addr, &len);
        port = ntohs(addr.sin_port);
        listen(listener, 4);
        // Started last, once port and listener are set, since serve uses the listener at once.
        worker = std::thread([this] { serve(); });
    }
    // Setting stop ends every 50 ms polling loop in serve; joining before close keeps the listener
    // open while the worker may still use it.
    ~ScriptedServer() {
        stop = true;
        worker.join();
        close(listener);
    }
    std::string url(const char* path = "/cgi/u") const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    // Filled by the worker before it sends the reply, so once the client has its answer the head
    // is complete.
    std::string requestHead;

private:
    // Polls in 50 ms slices so a stop from the destructor is noticed within about 50 ms even when
    // nothing arrives; returns true on any reported event, false only after stop.
    bool waitReadable(int fd) {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }
    void serve() {
        // Ends without accepting when the test is over before any client connects.
        if (!waitReadable(listener)) return;
        int conn = accept(listener, nullptr, nullptr);
        if (conn < 0) return;
        char buf[4096];
        // Reads until the blank line that closes the request head; a GET carries no body, so the
        // reply can follow. If the client closes or stop is set, the reply still goes out.
        while (requestHead.find("\r\n\r\n") == std::string::npos && waitReadable(conn)) {
            ssize_t n = recv(conn, buf, sizeof buf, 0);
            if (n <= 0) break;
            requestHead.append(buf, (size_t)n);
        }
        // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE in the test process; a
        // failed send just returns an error, which is ignored.
        send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
        // The whole 1 MiB block is offered each time, so the bytes sent can pass streamBytes by up
        // to one block; a send error, such as the client closing, stops the stream.
        std::string filler(1 << 20, 'A');
        for (size_t sent = 0; sent < streamBytes && !stop;) {
            ssize_t n = send(conn, filler.data(), filler.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += (size_t)n;
        }
        // With hold, incoming bytes are read and dropped until stop is set or recv reports the
        // client closed.
        if (hold)
            while (!stop) {
                pollfd p{conn, POLLIN, 0};
                if (poll(&p, 1, 50) > 0 && recv(conn, buf, sizeof buf, 0) <= 0) break;
            }
        close(conn);
    }

    std::string reply;
    bool hold;
    size_t streamBytes;
    int listener = -1;
    int port = 0;
    // Atomic because the destructor writes it on the test thread while serve reads it on the
    // worker thread.
    std::atomic<bool> stop{false};
    std::thread worker;
};

// Builds a minimal reply with an exact Content-Length; httpReply(404, "no such thing\n") announces
// 14 bytes. The reason phrase X is arbitrary.
std::string httpReply(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Restores the default limits after a test that shortens them.
struct ShortLimits {
    // Member initializers run before the constructor body, so this copy holds the limits from
    // before they are shortened, and the destructor restores every field.
    HTTPRequest::Limits saved = HTTPRequest::limits;
    ShortLimits() {
        HTTPRequest::limits.connectTimeoutSeconds = 2;
        HTTPRequest::limits.lowSpeedSeconds = 1;
    }
    ~ShortLimits() { HTTPRequest::limits = saved; }
};

TEST(HTTPRequest, BuildURL) {
    std::map<std::string, std::string> none;
    EXPECT_EQ(HTTPRequest::BuildURL("http://h/cgi/u", none), "http://h/cgi/u");
    // The map iterates by key, so op comes before rv whatever the literal order, and every pair,
    // the last included, ends with '&'.
    EXPECT_EQ(HTTPRequest::BuildURL("http://h/cgi/u", {{"rv", "2"}, {"op", "hi"}}), "http://h/cgi/u?op=hi&rv=2&");
    // Keys and values are percent-encoded, so a value cannot add a parameter.
    EXPECT_EQ(HTTPRequest::BuildURL("u", {{"k", "a b&sn=1"}}), "u?k=a%20b%26sn%3D1&");
    // Keys in byte order: upper case before lower case.
    EXPECT_EQ(HTTPRequest::BuildURL("u", {{"b", "1"}, {"B", "2"}, {"a", "3"}}), "u?B=2&a=3&b=1&");
}

TEST(HTTPRequest, EncodeKeepsOnlyUnreservedCharacters) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"fw-40F5849A_v1.2~x", "fw-40F5849A_v1.2~x"},
        {"a b", "a%20b"},
        {"x&sn=1", "x%26sn%3D1"},
        {"50%", "50%25"},
        {"a+b/c?d#e", "a%2Bb%2Fc%3Fd%23e"},
        {"\r\n\x1b[2J", "%0D%0A%1B%5B2J"},
        {std::string("n\0l", 3), "n%00l"},
        {"\xC3\xA9\xFF", "%C3%A9%FF"},
    };
    // Encode goes by length, so the embedded NUL case yields %00; escaped bytes come out as
    // upper-case hex.
    for (const auto& c : cases) EXPECT_EQ(HTTPRequest::Encode(c.in), c.out) << c.in;
}

TEST(HTTPRequest, SendsQueryAndReturnsErrorStatusWithBody) {
    ScriptedServer server(httpReply(404, "no such thing\n"));
    std::map<std::string, std::string> params{{"op", "hi"}, {"rv", "2"}};
    // An HTTP error status does not throw: it comes back as a status and body, while connection
    // and transfer failures throw.
    HTTPResponse r = HTTPRequest::GET(server.url().c_str(), params);
    EXPECT_EQ(r.get_status(), 404);
    EXPECT_STREQ(r.get_response(), "no such thing\n");
    EXPECT_EQ(std::string(r.get_request()), server.url() + "?op=hi&rv=2&");
    // rfind with position 0 only looks for a match starting at the first character, which makes it
    // a prefix test.
    EXPECT_EQ(server.requestHead.rfind("GET /cgi/u?op=hi&rv=2& HTTP/1.1\r\n", 0), 0u) << server.requestHead;
}

TEST(HTTPRequest, QueriesSendTheirKeys) {
    struct Case {
        std::function<bool(const char*)> call;
        const char* target;
    } cases[] = {
        {[](const char* u) { return UpdateServerRequest::ping(u); }, "/cgi/u?op=hi&rv=2&"},
        {[](const char* u) { std::string b, f; return UpdateServerRequest::QueryBuild(0x40F5849A, b, f, u); },
         "/cgi/u?op=qu&sn=40F5849A&"},
        {[](const char* u) { std::string b; return UpdateServerRequest::GetBuild(0xAB, "fw-1", "1234", b, u, true); },
         "/cgi/u?bld=1234&fw=fw-1&no_cal=true&op=bird&sn=000000AB&"},
        {[](const char* u) { std::map<std::string, std::string> m; return UpdateServerRequest::GetBuildList(0xAB, m, u); },
         "/cgi/u?op=builds&sn=000000AB&"},
        {[](const char* u) {
             // Each word is sent as 8 upper-case hex digits joined by spaces, which Encode turns
             // into %20: 0x1 becomes 00000001.
             unsigned fp[4] = {0x1, 0xABCDEF01, 0x22, 0x33}, s = 0, b = 0;
             return UpdateServerRequest::GetRecoveryInfo(fp, &s, &b, u);
         },
         "/cgi/u?brief=true&fp=00000001%20ABCDEF01%2000000022%2000000033&op=fix&"},
        {[](const char* u) { std::string t; return UpdateServerRequest::GetDeviceJWT(0xAB, t, u); },
         "/cgi/u?json=false&op=ent_jwt&sn=000000AB&"},
    };
    for (const Case& c : cases) {
        ScriptedServer server(httpReply(200, "ok\n"));
        // The result is ignored; only the request line the server recorded is checked.
        c.call(server.url().c_str());
        EXPECT_EQ(server.requestHead.rfind(std::string("GET ") + c.target + " HTTP/1.1\r\n", 0), 0u)
            << server.requestHead;
    }
}

TEST(HTTPRequest, UnreachableServerThrowsLibcurlText) {
    // Binding to port 0 and closing again yields a port the kernel just handed out, on which no
    // listener is left.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr*)&addr, sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(s, (sockaddr*)&addr, &len);
    close(s);  // nobody listens on this port now
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/cgi/u";
    std::map<std::string, std::string> params;
    try {
        HTTPRequest::GET(url.c_str(), params);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Couldn't connect to server");
    }
    // ping catches the same failure and reports false instead of throwing.
    EXPECT_FALSE(UpdateServerRequest::ping(url.c_str()));
}

TEST(HTTPRequest, StalledAnswersEndWithinTheLowSpeedBound) {
    ShortLimits limits;
    const std::string halfBody = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nok\n12";
    // The empty reply sends nothing after the head is read; halfBody sends 5 of 100 announced body
    // bytes. Both stay open, so only the shortened low-speed limit can end them.
    for (const std::string& reply : {std::string(), halfBody}) {
        ScriptedServer server(reply, /*hold=*/true);
        std::map<std::string, std::string> params{{"op", "hi"}};
        auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(HTTPRequest::GET(server.url().c_str(), params), std::runtime_error);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // libcurl measures speed over its last ~5 s, so a stream that stops
        // midway is cut about 1 + 5 s after its last byte.
        EXPECT_LT(seconds, 10.0);
    }
}

TEST(HTTPRequest, DeadlineEndsATrickle) {
    // A local copy passed to GET, so the shared HTTPRequest::limits are left unchanged for other
    // tests.
    HTTPRequest::Limits bounds = HTTPRequest::limits;
    bounds.totalSeconds = 2;
    bounds.lowSpeedSeconds = 60;
    // A reply announcing more than it sends, held open, moves at 0 bytes/s but
    // never hits a 60 s stall limit within this test: only the deadline ends it.
    ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nok\n", /*hold=*/true);
    std::map<std::string, std::string> params{{"op", "hi"}};
    auto start = std::chrono::steady_clock::now();
    try {
        HTTPRequest::GET(server.url().c_str(), params, bounds);
        FAIL() << "no exception";
    } catch (const HTTPRequest::Failure& e) {
        EXPECT_STREQ(e.what(), "Timeout was reached");
        EXPECT_NE(e.detail().find("timed out"), std::string::npos) << e.detail();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The 2 s deadline plus a margin for setup and teardown.
    EXPECT_LT(seconds, 4.0);
}

TEST(HTTPRequest, QueriesTakeOnlyAFewKiB) {
    // An endless body to a ping is cut at the ping's cap, and the reason says so.
    ScriptedServer server("HTTP/1.0 200 OK\r\n\r\nok\n", false, 8u << 20);
    EXPECT_FALSE(UpdateServerRequest::ping(server.url().c_str()));
    // LastFailure keeps the reason of the last failed query: the size cap, then the full request
    // URL with its parameters.
    EXPECT_EQ(UpdateServerRequest::LastFailure().rfind("Answer larger than 4096 bytes requesting " + server.url() +
                                                           "?op=hi&rv=2&",
                                                       0),
              0u)
        << UpdateServerRequest::LastFailure();
}

TEST(HTTPRequest, TruncatedBodyThrows) {
    ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nok\nabc");
    std::map<std::string, std::string> params;
    EXPECT_THROW(HTTPRequest::GET(server.url().c_str(), params), std::runtime_error);
}

TEST(HTTPRequest, OversizedBodiesAreRefused) {
    {  // announced: refused before the body arrives
        // The announced 300000000 bytes exceed max_body, so the reply can be refused from its
        // headers alone.
        ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 300000000\r\n\r\nok\n", true);
        std::map<std::string, std::string> params;
        EXPECT_THROW(HTTPRequest::GET(server.url().c_str(), params), std::runtime_error);
    }
    {  // not announced: cut off at the cap
        // 2 MiB more than the cap, so the cut has to happen while the body is streaming.
        ScriptedServer server("HTTP/1.0 200 OK\r\n\r\nok\n", false, HTTPResponse::max_body + (2u << 20));
        std::map<std::string, std::string> params;
        try {
            HTTPRequest::GET(server.url().c_str(), params);
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            // The number in the message is the cap, max_body.
            EXPECT_STREQ(e.what(), "Answer larger than 268435456 bytes");
        }
    }
}

}  // namespace
