#include "app/fleet/DeviceDisplay.h"

#include <cstdio>

#include "app/console/CLI_Display.h"
#include "app/log/TerminalText.h"

std::mutex& DeviceDisplay::OutputLock() {
    static std::mutex lock;
    return lock;
}

void DeviceDisplay::info_message(const char* text) { write(false, text); }

void DeviceDisplay::error_message(const char* text) { write(true, text); }

void DeviceDisplay::write(bool error, const char* text) {
    // Escaped as the single-device display does (messages quote server and
    // module text); a message with embedded newlines gets the prefix on each
    // of its lines.
    std::string out = prefix;
    for (char c : EscapeMessage(text)) {
        out += c;
        if (c == '\n') out += prefix;
    }
    out += '\n';
    std::lock_guard<std::mutex> hold(OutputLock());
    FILE* stream = error ? CLI_Display::err : CLI_Display::out;
    fputs(out.c_str(), stream);
    fflush(stream);
}
