#include "app/fleet/DeviceDisplay.h"

#include <cstdio>

#include "app/console/CLI_Display.h"

std::mutex& DeviceDisplay::OutputLock() {
    static std::mutex lock;
    return lock;
}

void DeviceDisplay::info_message(const char* text) { write(false, text); }

void DeviceDisplay::error_message(const char* text) { write(true, text); }

void DeviceDisplay::write(bool error, const char* text) {
    // A message with embedded newlines gets the prefix on each of its lines.
    std::string out = prefix;
    for (const char* p = text; *p; ++p) {
        out += *p;
        if (*p == '\n') out += prefix;
    }
    out += '\n';
    std::lock_guard<std::mutex> hold(OutputLock());
    FILE* stream = error ? CLI_Display::err : CLI_Display::out;
    fputs(out.c_str(), stream);
    fflush(stream);
}
