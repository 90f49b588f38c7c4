#pragma once
#include <string>
#include <string_view>

// Text from outside (server answers, module names, file names) may hold bytes
// that a terminal takes as commands: escape sequences that retitle or clear it,
// carriage returns that overwrite a line. These functions show such bytes as
// visible escapes ("\r", "\x1b") and leave everything else, valid UTF-8 text
// included, exactly as it is.

// Escapes every control character, newline and tab included: for one field
// of a line (a device name, a version, a token).
std::string EscapeField(std::string_view text);

// Escapes every control character but newline and tab: for a whole message
// whose own layout uses them.
std::string EscapeMessage(std::string_view text);
