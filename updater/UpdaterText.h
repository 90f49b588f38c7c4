#pragma once
// Small text helpers shared by the Updater operations.
#include <cstdint>
#include <string>

namespace updater_helpers {

// A build number in decimal text (blanks around it allowed). False when the
// text is anything but digits (a sign, "12x4") or does not fit 32 bits.
bool parse_build(const std::string& text, uint32_t& build);

// Local time as ctime renders it, without the trailing newline: the form of
// the "LAST_DOWNLOAD_DATE" and "LAST_TRANSFER_DATE" attributes.
std::string now_text();

}  // namespace updater_helpers
