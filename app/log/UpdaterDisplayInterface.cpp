/*
 * Formats display messages once and routes them to the subclass's info or error output, and reason
 * adds the line under a failure that explains it.
 */
#include "app/log/UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>

void UpdaterDisplayInterface::message(Level level, const char* format, ...) {
    if (mute) return;
    char buffer[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (level == ERROR)
        error_message(buffer);
    else
        info_message(buffer);
}

void UpdaterDisplayInterface::reason(const std::string& why) {
    if (!why.empty()) message(ERROR, "Reason: %s", why.c_str());
}
