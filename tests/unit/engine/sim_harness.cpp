/*
 * Runs a module simulator script under Python as a child process and reads its stdout until the
 * first line, which must be "READY " followed by JSON. A small JSON reader parses that line, and
 * from it the harness learns a control TCP port plus, for each simulated module, a TCP endpoint
 * and a pty path. control() writes one command line to the control socket and parses one reply
 * line; stats() and waitStats() build on it to poll per-serial counters. start() must succeed
 * before the other members are useful. The destructor sends "quit", waits up to 2 s, then kills
 * and reaps the child.
 */
#include "tests/unit/engine/sim_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

#ifndef KEL_PYTHON
#define KEL_PYTHON "python3"
#endif

namespace enginetest {

// ---------------------------------------------------------------- JSON

namespace {
// Returned by reference from at() whenever a path does not resolve, so it lives for the whole
// program.
const Json kNull;

// A recursive-descent reader over s. i is the next unread position and is left just past whatever
// was consumed. s is held by reference and must outlive the Parser.
struct Parser {
    const std::string& s;
    size_t i = 0;
    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
    // compare() returns nonzero when fewer than n characters remain, so a cut-off literal fails. i
    // only moves on a match.
    bool lit(const char* word) {
        size_t n = strlen(word);
        if (s.compare(i, n, word) != 0) return false;
        i += n;
        return true;
    }
    bool str(std::string* out) {
        if (i >= s.size() || s[i] != '"') return false;
        ++i;
        while (i < s.size() && s[i] != '"') {
            char c = s[i++];
            if (c == '\\') {
                if (i >= s.size()) return false;
                char e = s[i++];
                switch (e) {
                    case 'n': out->push_back('\n'); break;
                    case 't': out->push_back('\t'); break;
                    case 'r': out->push_back('\r'); break;
                    case 'b': out->push_back('\b'); break;
                    case 'f': out->push_back('\f'); break;
                    case 'u':
                        if (i + 4 > s.size()) return false;
                        out->push_back('?');  // not needed by the tests
                        i += 4;
                        break;
                    default: out->push_back(e); break;
                }
            } else {
                out->push_back(c);
            }
        }
        if (i >= s.size()) return false;
        ++i;
        return true;
    }
    bool value(Json* v, int depth) {
        // Caps nesting at 64 levels so that deeply nested input fails instead of recursing without
        // limit.
        if (depth > 64) return false;
        ws();
        if (i >= s.size()) return false;
        char c = s[i];
        if (c == '{') {
            ++i;
            v->kind = Json::Object;
            ws();
            if (i < s.size() && s[i] == '}') { ++i; return true; }
            for (;;) {
                ws();
                std::string key;
                if (!str(&key)) return false;
                ws();
                if (i >= s.size() || s[i] != ':') return false;
                ++i;
                Json member;
                if (!value(&member, depth + 1)) return false;
                // A repeated key replaces the earlier value, so the last one wins.
                v->members[key] = std::move(member);
                ws();
                if (i < s.size() && s[i] == ',') { ++i; continue; }
                if (i < s.size() && s[i] == '}') { ++i; return true; }
                return false;
            }
        }
        if (c == '[') {
            ++i;
            v->kind = Json::Array;
            ws();
            if (i < s.size() && s[i] == ']') { ++i; return true; }
            for (;;) {
                Json item;
                if (!value(&item, depth + 1)) return false;
                v->items.push_back(std::move(item));
                ws();
                if (i < s.size() && s[i] == ',') { ++i; continue; }
                if (i < s.size() && s[i] == ']') { ++i; return true; }
                return false;
            }
        }
        if (c == '"') { v->kind = Json::String; return str(&v->text); }
        if (lit("true")) { v->kind = Json::Bool; v->boolean = true; return true; }
        if (lit("false")) { v->kind = Json::Bool; return true; }
        if (lit("null")) { v->kind = Json::Null; return true; }
        char* end = nullptr;
        double d = strtod(s.c_str() + i, &end);
        // strtod consumed nothing, so no value starts here.
        if (end == s.c_str() + i) return false;
        i = static_cast<size_t>(end - s.c_str());
        v->kind = Json::Number;
        v->number = d;
        return true;
    }
};
}  // namespace

// The whole text must be one value with only whitespace after it. out is written only on success.
bool parseJson(const std::string& text, Json* out) {
    Parser p{text};
    Json v;
    if (!p.value(&v, 0)) return false;
    p.ws();
    if (p.i != text.size()) return false;
    *out = std::move(v);
    return true;
}

// Walks a dot-separated path one member key at a time. For example, "a.b" on {"a":{"b":1}} reaches
// the number 1. A non-object on the way, or a missing key, yields kNull. A key that itself
// contains a dot cannot be reached.
const Json& Json::at(const std::string& path) const {
    const Json* v = this;
    size_t start = 0;
    while (start <= path.size()) {
        size_t dot = path.find('.', start);
        std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (v->kind != Object) return kNull;
        auto it = v->members.find(key);
        if (it == v->members.end()) return kNull;
        v = &it->second;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return *v;
}

double Json::num(const std::string& path, double otherwise) const {
    const Json& v = at(path);
    return v.kind == Number ? v.number : otherwise;
}

bool Json::has(const std::string& path) const {
    return at(path).kind != Null;
}

// ---------------------------------------------------------------- helpers

uint32_t loopbackAddress() {
    return htonl(INADDR_LOOPBACK);
}

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The condition is checked before the deadline, so one that is already true succeeds even with a
// time-out of 0. Between tries, it sleeps 5 ms.
bool eventually(const std::function<bool()>& condition, int timeoutMs) {
    int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        if (condition()) return true;
        if (nowMs() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// ---------------------------------------------------------------- simulator

bool ModuleSim::readLine(int fd, std::string* buffer, std::string* line, int timeoutMs) {
    // A single deadline covers the whole call, across every poll and read. A line already in the
    // buffer is returned before any read, and bytes past the newline stay for the next call. The
    // line excludes '\n'. Returns false on time-out, read error or end of file.
    int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        size_t nl = buffer->find('\n');
        if (nl != std::string::npos) {
            *line = buffer->substr(0, nl);
            buffer->erase(0, nl + 1);
            return true;
        }
        int64_t left = deadline - nowMs();
        if (left <= 0) return false;
        struct pollfd p = {fd, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(left));
        // A signal interrupting poll is not a failure, so the loop recomputes the time left and
        // polls again.
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        char chunk[4096];
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n <= 0) return false;
        buffer->append(chunk, static_cast<size_t>(n));
    }
}

bool ModuleSim::start(const std::string& description, int timeoutMs) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        error_ = "pipe failed";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end, and both original pipe descriptors are
    // closed in the child.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    std::string python = KEL_PYTHON;
    std::string script = KEL_MODULE_SIM;
    std::vector<std::string> args = {python, script, "--json", description};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end, so the child's exit gives end of file and readLine fails at
    // once instead of waiting out the time-out.
    close(pipeFds[1]);
    // Kept even when the spawn fails, so the destructor closes it.
    stdoutFd_ = pipeFds[0];
    if (rc != 0) {
        pid_ = -1;
        error_ = "cannot start " + python;
        return false;
    }
    std::string line;
    if (!readLine(stdoutFd_, &pending_, &line, timeoutMs)) {
        error_ = "no READY line within the time-out";
        return false;
    }
    // rfind with position 0 is a prefix test. The JSON starts after the 6 characters of "READY ".
    if (line.rfind("READY ", 0) != 0 || !parseJson(line.substr(6), &ready_)) {
        error_ = "unexpected first line: " + line;
        return false;
    }
    std::string control = ready_.at("control").text;
    size_t colon = control.rfind(':');
    if (colon == std::string::npos) {
        error_ = "no control endpoint";
        return false;
    }
    // Only the digits after the last colon are used; the connection always goes to loopback.
    controlPort_ = static_cast<uint16_t>(atoi(control.c_str() + colon + 1));
    if (!connectControl()) {
        error_ = "cannot reach the control channel";
        return false;
    }
    return true;
}

bool ModuleSim::connectControl() {
    // SOCK_CLOEXEC keeps the control socket out of any later child process.
    controlFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (controlFd_ < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(controlPort_);
    address.sin_addr.s_addr = loopbackAddress();
    return connect(controlFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

ModuleSim::~ModuleSim() {
    if (controlFd_ >= 0) {
        const char quit[] = "quit\n";
        (void)!write(controlFd_, quit, sizeof(quit) - 1);
    }
    if (pid_ > 0) {
        int status = 0;
        int64_t deadline = nowMs() + 2000;
        // Polls every 5 ms for the child to exit after "quit". After 2000 ms, it sends SIGKILL and
        // does a blocking wait, so the child is always reaped.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (nowMs() >= deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (controlFd_ >= 0) close(controlFd_);
    if (stdoutFd_ >= 0) close(stdoutFd_);
}

// Returns 0 when the index is past the listed modules or the endpoint text has no colon.
uint16_t ModuleSim::tcpPort(size_t index) const {
    const Json& modules = ready_.at("modules");
    if (index >= modules.items.size()) return 0;
    const std::string& tcp = modules.items[index].at("tcp").text;
    size_t colon = tcp.rfind(':');
    return colon == std::string::npos ? 0 : static_cast<uint16_t>(atoi(tcp.c_str() + colon + 1));
}

std::string ModuleSim::ptyPath(size_t index) const {
    const Json& modules = ready_.at("modules");
    if (index >= modules.items.size()) return "";
    return modules.items[index].at("pty").text;
}

// Returns an empty Json when there is no control socket, the send is short, or no line arrives in
// time. MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. Extra bytes
// after the reply line stay in controlBuffer_ for the next command.
Json ModuleSim::control(const std::string& command, int timeoutMs) {
    Json answer;
    if (controlFd_ < 0) return answer;
    std::string line = command + "\n";
    if (send(controlFd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return answer;
    std::string reply;
    if (!readLine(controlFd_, &controlBuffer_, &reply, timeoutMs)) return answer;
    // On a parse failure, answer is left as it was, since parseJson writes only on success.
    parseJson(reply, &answer);
    return answer;
}

Json ModuleSim::stats(const std::string& serial) {
    return control("stats " + serial).at("stats");
}

// Asks for fresh stats on every try until the predicate holds or the time runs out. last receives
// the final snapshot either way, which helps report a time-out.
bool ModuleSim::waitStats(const std::string& serial, const std::function<bool(const Json&)>& predicate,
                          int timeoutMs, Json* last) {
    Json s;
    bool ok = eventually(
        [&] {
            s = stats(serial);
            return predicate(s);
        },
        timeoutMs);
    if (last != nullptr) *last = s;
    return ok;
}

}  // namespace enginetest
