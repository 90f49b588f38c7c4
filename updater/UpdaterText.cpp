#include "updater/UpdaterText.h"

#include <ctime>
#include <stdexcept>

bool _parse_build(const std::string& text, uint32_t& build) {
    size_t first = text.find_first_not_of(" \t\n\v\f\r");
    if (first != std::string::npos && (text[first] == '-' || text[first] == '+')) return false;
    try {
        unsigned long value = std::stoul(text, nullptr, 10);
        if (value > 0xFFFFFFFFul) return false;
        build = static_cast<uint32_t>(value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string _now_text() {
    time_t now = time(nullptr);
    char buffer[64];
    const char* text = ctime_r(&now, buffer);
    std::string result = text ? text : "";
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
    return result;
}
