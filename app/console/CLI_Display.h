#pragma once
#include <cstdio>

#include "app/log/UpdaterDisplayInterface.h"

// Console display: information on standard output, errors on standard error.
// Progress bar and spinner draw only when standard output is a terminal, so a
// redirected output never receives a carriage return or an erase sequence.
class CLI_Display : public UpdaterDisplayInterface {
public:
    CLI_Display();
    virtual ~CLI_Display() = default;

    void display_progress(bool show) override;
    void update_progress(double fraction, const char* label) override;
    void update_spinner(bool running, const char* label) override;
    void info_message(const char* text) override;
    void error_message(const char* text) override;

    // Streams and terminal test used by the drawing operations; tests point
    // them at files to see exactly what a terminal would receive.
    static FILE* out;
    static FILE* err;
    static bool (*isTerminal)();
};
