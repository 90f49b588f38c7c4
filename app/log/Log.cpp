/*
 * Writes debug lines to one process-wide stream, filtered by a package bitmask. A thread with no
 * prefix writes each message at once under writeLock; a thread with a prefix gathers text in its
 * own pendingText and writes only completed lines, each preceded by the prefix, so lines from
 * parallel device workers stay whole. SetThreadPrefix flushes what the thread still holds before
 * switching, so a partial line is neither lost nor given the wrong prefix.
 */
#include "app/log/Log.h"

#include <cstdarg>
#include <mutex>
#include <string>

#include "app/log/TerminalText.h"

namespace {
std::mutex writeLock;
thread_local std::string threadPrefix;
thread_local std::string pendingText;  // this thread's text after its last full line

// Writes the pending text's whole lines with the prefix; with `all` the rest too.
void writePendingLines(bool all) {
    std::string out;
    size_t from = 0;
    // With pending "a\nb" and prefix "[X] ", this writes "[X] a\n" and keeps "b" until a later
    // newline or a flush with all.
    for (size_t nl; (nl = pendingText.find('\n', from)) != std::string::npos; from = nl + 1)
        out += threadPrefix + pendingText.substr(from, nl + 1 - from);
    if (all && from < pendingText.size()) {
        out += threadPrefix + pendingText.substr(from) + "\n";
        from = pendingText.size();
    }
    // The text is erased before the stream check, so it is dropped, not kept, when no output
    // stream is set.
    pendingText.erase(0, from);
    if (out.empty() || !Log::fh) return;
    std::lock_guard<std::mutex> hold(writeLock);
    fputs(out.c_str(), Log::fh);
}
}  // namespace

const DebugPackageInfo debugPackageTable[] = {
    {"DEBUG_Updater", DEBUG_Updater, false},
    {"DEBUG_History", DEBUG_History, false},
    {"DEBUG_Attributes", DEBUG_Attributes, false},
    {"DEBUG_BirdFile", DEBUG_BirdFile, false},
    {"DEBUG_Network", DEBUG_Network_Legacy, false},
    {"DEBUG_ServerComm", DEBUG_ServerComm, true},
    {"DEBUG_Network", DEBUG_Network, false},
    {"DEBUG_Network_SR", DEBUG_Network_SR, false},
    {"DEBUG_Network_FIRM", DEBUG_Network_FIRM, true},
    {"DEBUG_NXPSerial", DEBUG_NXPSerial, false},
    {"DEBUG_NXPSerial_E", DEBUG_NXPSerial_E, false},
    {"DEBUG_NXPSerial_SR", DEBUG_NXPSerial_SR, true},
    {"DEBUG_APP", DEBUG_APP, true},
    {"DEBUG_iMXSerial", DEBUG_iMXSerial, true},
};
const unsigned debugPackageCount = sizeof(debugPackageTable) / sizeof(debugPackageTable[0]);

unsigned Log::package_bitmask = 0;
FILE* Log::fh = nullptr;

void Log::log(unsigned package, const char* format, ...) {
    // Package 0 passes the mask; a nonzero package is logged when any of its bits is active.
    if (package != 0 && (package_bitmask & package) == 0) return;
    char buffer[2048];
    va_list args;
    va_start(args, format);
    // Output longer than the buffer is cut to 2047 bytes plus the terminator.
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // Lines quote server answers and module data: escaped, so that the
    // terminal showing them takes none of it as a command.
    std::string text = EscapeMessage(buffer);
    if (!threadPrefix.empty()) {
        pendingText += text;
        writePendingLines(false);
        return;
    }
    std::lock_guard<std::mutex> hold(writeLock);
    if (fh) fputs(text.c_str(), fh);
}

void Log::SetThreadPrefix(const char* prefix) {
    if (!threadPrefix.empty()) writePendingLines(true);
    // Nothing is buffered while the prefix is empty, so after the flush the new prefix starts with
    // an empty pendingText.
    pendingText.clear();
    threadPrefix = prefix ? prefix : "";
}

void Log::SetOutput(FILE* out) { fh = out; }
// Bits are ORed in, so several -X packages add up.
void Log::ActivatePackage(unsigned mask) { package_bitmask |= mask; }
void Log::DeactivatePackage(unsigned mask) { package_bitmask &= ~mask; }
bool Log::IsActive(unsigned package) { return package == 0 || (package_bitmask & package) != 0; }
