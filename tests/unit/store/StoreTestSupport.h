#pragma once
// Helpers shared by the store tests: log capture and a child process in which
// file writes fail past a size limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "app/log/Log.h"

// Captures what is logged under the given packages while it lives.
class LogCapture {
public:
    explicit LogCapture(unsigned packages) : packages(packages), oldOut(Log::fh), oldMask(Log::package_bitmask) {
        out = tmpfile();
        Log::SetOutput(out);
        Log::ActivatePackage(packages);
    }
    ~LogCapture() {
        Log::SetOutput(oldOut);
        Log::package_bitmask = oldMask;
        if (out) fclose(out);
    }
    std::string text() const {
        if (!out) return "";
        fflush(out);
        std::string all;
        rewind(out);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, out)) > 0) all.append(buf, n);
        return all;
    }

private:
    unsigned packages;
    FILE* oldOut;
    unsigned oldMask;
    FILE* out = nullptr;
};

// Runs body in a child process whose regular-file writes fail (EFBIG) beyond
// limit bytes, and returns the child's exit code (body's result), or -1 when
// the child died. Writing past the limit cannot be stopped by file modes,
// which root ignores.
inline int RunWithFileSizeLimit(rlim_t limit, const std::function<int()>& body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(99);
        _exit(body());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
