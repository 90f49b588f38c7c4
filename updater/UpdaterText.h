#pragma once
// Small text helpers shared by the Updater operations.
#include <cstdint>
#include <string>

// A build number in decimal text. False when the text is not a number or does
// not fit 32 bits (a leading sign, which stoul would wrap, included).
bool _parse_build(const std::string& text, uint32_t& build);

// Local time as ctime renders it, without the trailing newline: the form of
// the "LAST_DOWNLOAD_DATE" and "LAST_TRANSFER_DATE" attributes.
std::string _now_text();
