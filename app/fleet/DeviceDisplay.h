#pragma once
// The display of one device among several worked on at once: every message
// line goes out whole, with the device's serial number in front, under one
// lock shared by all devices, so lines of different devices never mix within
// a line. Progress bars and spinners are not drawn (they would fight over the
// terminal line).
#include <cstdint>
#include <mutex>
#include <string>

#include "app/log/UpdaterDisplayInterface.h"

class DeviceDisplay : public UpdaterDisplayInterface {
public:
    // prefix is put before every line, e.g. "[40F5849A] "; empty for none.
    explicit DeviceDisplay(std::string prefix) : prefix(std::move(prefix)) {}
    virtual ~DeviceDisplay() = default;

    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override;
    void error_message(const char* text) override;

    // Serialises whole-line writes of every DeviceDisplay and the summary.
    static std::mutex& OutputLock();

private:
    void write(bool error, const char* text);

    std::string prefix;
};
