#pragma once
// Test harness for the link engine: runs the module simulator as a child
// process, waits (bounded) for its READY line, talks to its control channel
// and reads its statistics through a small JSON reader.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace enginetest {

// A parsed JSON value (enough of JSON for the simulator's answers).
struct Json {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> members;

    // Member by a dotted path ("requests.sync"); a Null value when missing.
    const Json& at(const std::string& path) const;
    // The number at a path, or `otherwise` when missing / not a number.
    double num(const std::string& path, double otherwise = -1) const;
    bool has(const std::string& path) const;
};
// Parses text; false on malformed input.
bool parseJson(const std::string& text, Json* out);

// One running simulator. Destroying it ends the child (quit, then SIGKILL
// after a bounded wait) and reaps it.
class ModuleSim {
public:
    // Starts the simulator with a JSON description; false (with a reason in
    // error()) when it does not print READY within timeoutMs.
    bool start(const std::string& description, int timeoutMs = 10000);
    ~ModuleSim();

    const Json& ready() const { return ready_; }
    // Endpoints of module `index` in the READY line.
    uint16_t tcpPort(size_t index = 0) const;
    std::string ptyPath(size_t index = 0) const;
    const std::string& error() const { return error_; }

    // Sends one control command and returns its JSON answer (Null kind when
    // there is none within timeoutMs).
    Json control(const std::string& command, int timeoutMs = 3000);
    // Statistics of one module ("stats SERIAL" -> its "stats" member).
    Json stats(const std::string& serial);
    // Polls the statistics (bounded) until the predicate holds; the last
    // statistics are returned through `last` when not null.
    bool waitStats(const std::string& serial, const std::function<bool(const Json&)>& predicate,
                   int timeoutMs = 3000, Json* last = nullptr);

private:
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    int controlFd_ = -1;
    uint16_t controlPort_ = 0;
    std::string pending_;
    std::string controlBuffer_;
    Json ready_;
    std::string error_;
    bool connectControl();
    bool readLine(int fd, std::string* buffer, std::string* line, int timeoutMs);
};

// 127.0.0.1 in network byte order.
uint32_t loopbackAddress();

// Polls a condition every few milliseconds until it holds or timeoutMs passes.
bool eventually(const std::function<bool()>& condition, int timeoutMs = 3000);

// Milliseconds since an arbitrary origin (monotonic).
int64_t nowMs();

}  // namespace enginetest
