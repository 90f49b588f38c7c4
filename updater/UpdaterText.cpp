#include "updater/UpdaterText.h"

#include <ctime>
#include <stdexcept>

bool updater_helpers::parse_build(const std::string& text, uint32_t& build) {
    // Blanks around the number (a line end after a server's answer) are
    // allowed; anything else that is not a digit makes it no build.
    const char* blanks = " \t\n\v\f\r";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return false;
    const size_t last = text.find_last_not_of(blanks);
    const std::string digits = text.substr(first, last - first + 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 10) return false;
    const unsigned long long value = std::stoull(digits, nullptr, 10);
    if (value > 0xFFFFFFFFull) return false;
    build = static_cast<uint32_t>(value);
    return true;
}

std::string updater_helpers::now_text() {
    time_t now = time(nullptr);
    char buffer[64];
    const char* text = ctime_r(&now, buffer);
    std::string result = text ? text : "";
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
    return result;
}
