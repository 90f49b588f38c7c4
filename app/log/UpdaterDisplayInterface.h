#pragma once
#include <string>

// The display every application operation reports through: messages at an
// information or error level, a progress bar for transfers, a spinner for waits.
class UpdaterDisplayInterface {
public:
    enum Level { INFO = 0, ERROR = 1 };

    // Formats into a 2048-byte buffer (longer text is cut) and hands the text to
    // error_message for ERROR, else to info_message. Prints nothing while muted.
    void message(Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void mute_messages(bool muted) { mute = muted; }
    // The line under a failure's message that says why: "Reason: " and the
    // text, at the error level. Nothing for an empty text.
    void reason(const std::string& why);

    virtual void display_progress(bool show) = 0;
    virtual void update_progress(double fraction, const char* label) = 0;
    virtual void update_spinner(bool running, const char* label) = 0;
    virtual void info_message(const char* text) = 0;
    virtual void error_message(const char* text) = 0;

protected:
    ~UpdaterDisplayInterface() = default;
    bool mute = false;
};
