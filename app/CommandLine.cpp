/*
 * Turns the program's arguments into a Parameters record. get_params resets the record, lets
 * OptionParser walk the words against optionTable, and handles each option by its kind: help and
 * version end parsing at once, command options set bits in the command set, and parameter options
 * go through setParameter, which checks and stores each value. Words the parser rejects are
 * skipped without a message, while a rejected value is reported on the display and makes the
 * result 1. Number arguments go through convertDigits, where 0 stands for no valid number.
 */
#include "app/CommandLine.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ProjectVersion.h"
#include "app/log/Log.h"

// Each entry is a kind, the option text and whether a value follows. Kind 0 is help, 1 a command,
// 2 a parameter and 3 version, and the -1 entry ends every scan of the table. An exact match wins;
// otherwise a unique prefix of a longer entry with the same number of hyphens is used, so "--ver"
// means --version and "-O" means -OVERRIDE.
const SOption optionTable[35] = {
    {1, "-B", OPTION_ARG_NONE},        {1, "-L", OPTION_ARG_NONE},     {1, "-D", OPTION_ARG_NONE},
    {1, "-G", OPTION_ARG_NONE},        {1, "-I", OPTION_ARG_NONE},     {1, "-U", OPTION_ARG_NONE},
    {1, "-OVERRIDE", OPTION_ARG_NONE}, {1, "-N", OPTION_ARG_NONE},     {1, "-Y", OPTION_ARG_NONE},
    {1, "-C", OPTION_ARG_NONE},        {1, "-J", OPTION_ARG_NONE},     {0, "-h", OPTION_ARG_NONE},
    {0, "-H", OPTION_ARG_NONE},        {2, "-n", OPTION_ARG_NONE},     {2, "-X", OPTION_ARG_REQUIRED},
    {2, "-Z", OPTION_ARG_REQUIRED},    {2, "-m", OPTION_ARG_REQUIRED}, {2, "-i", OPTION_ARG_REQUIRED},
    {2, "-b", OPTION_ARG_REQUIRED},    {2, "-d", OPTION_ARG_REQUIRED}, {2, "-t", OPTION_ARG_REQUIRED},
    {2, "-f", OPTION_ARG_REQUIRED},    {2, "-r", OPTION_ARG_REQUIRED}, {2, "-s", OPTION_ARG_REQUIRED},
    {2, "-o", OPTION_ARG_REQUIRED},    {2, "-e", OPTION_ARG_NONE},     {2, "-l", OPTION_ARG_REQUIRED},
    {2, "-k", OPTION_ARG_REQUIRED},    {2, "-u", OPTION_ARG_REQUIRED}, {0, "--help", OPTION_ARG_NONE},
    {3, "--version", OPTION_ARG_NONE}, {2, "--json", OPTION_ARG_NONE},
    {2, "--parallel", OPTION_ARG_REQUIRED}, {-1, nullptr, OPTION_ARG_NONE},
};

namespace {
// The kinds found in the first column of optionTable.
enum : int { OPTION_HELP = 0, OPTION_COMMAND = 1, OPTION_PARAMETER = 2, OPTION_VERSION = 3 };

// The text is accepted only when every character is in accepted, so signs, spaces and an 0x prefix
// are refused before strtoull can read them; a refused text gives 0 and leaves end untouched. An
// empty text passes that check and comes back as 0 with end set. In base 16, "FFFFFFFF" gives
// 4294967295, while "100000000" is above 0xFFFFFFFF and gives 0.
uint32_t convertDigits(const char* text, char** end, const char* accepted, int base) {
    if (!end || !text) return 0;
    if (strspn(text, accepted) != strlen(text)) return 0;
    errno = 0;
    char* stop = nullptr;
    unsigned long long value = strtoull(text, &stop, base);
    // A number that does not fit the 32-bit field would name another device or
    // build once cut down, so it counts as no number at all.
    if (errno == ERANGE || value > 0xFFFFFFFFull) return 0;
    *end = stop;
    return static_cast<uint32_t>(value);
}

// A leading 0x or 0X is skipped and logLine is logged, because convertDigits refuses the x:
// "0x1A2B" becomes "1A2B". A lone "0" is left as it is, since its second character is the
// terminator.
const char* stripHexPrefix(const char* text, const char* logLine) {
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        Log::log(DEBUG_Updater, "%s", logLine);
        return text + 2;
    }
    return text;
}

// Maps the second letter of a command option to its command bit; a letter with no case sets
// nothing.
void setCommand(Parameters* params, char letter) {
    switch (letter) {
        case 'B': params->commands.Set(CMD_LIST_BUILDS); break;
        case 'C': params->commands.Set(CMD_CHECK); break;
        case 'D': params->commands.Set(CMD_DISCOVER); break;
        case 'G': params->commands.Set(CMD_GET); break;
        case 'I': params->commands.Set(CMD_INFO); break;
        case 'J': params->commands.Set(CMD_JWT); break;
        case 'L': params->commands.Set(CMD_LIST_LOCAL); break;
        case 'N': params->commands.Set(CMD_FINGERPRINT); break;
        case 'U': params->commands.Set(CMD_UPDATE); break;
        default: break;
    }
}

// -d with a comma-separated list of serial numbers or "all". Each entry is
// read as a single -d value; a repeated serial number is kept once so that
// no device is ever worked on twice at the same time.
bool setDeviceList(CLI_Display& display, Parameters* params, const char* value) {
    // "all" also clears any single serial number and any list, so the last -d on the line decides.
    if (strcmp(value, "all") == 0) {
        params->allDevices = true;
        params->deviceList.clear();
        params->serialNumber = 0;
        return true;
    }
    params->allDevices = false;
    params->deviceList.clear();
    params->serialNumber = 0;
    std::string list = value;
    size_t from = 0;
    bool ok = true;
    // The loop runs one pass past the last comma, so a trailing comma yields an empty item, which
    // reads as 0 and is reported. For "1A,2B" (size 5), from goes 0, 3, 6, and the loop stops at
    // 6.
    while (from <= list.size()) {
        size_t comma = list.find(',', from);
        if (comma == std::string::npos) comma = list.size();
        std::string item = list.substr(from, comma - from);
        from = comma + 1;
        const char* digits = stripHexPrefix(item.c_str(), "Discarding '0x' serial number prefix\n");
        char* end = nullptr;
        uint32_t serial = get_hex_arg(digits, &end);
        // A bad entry is reported and the scan goes on, so each bad entry gets its own message.
        if (serial == 0) {
            display.message(UpdaterDisplayInterface::ERROR, "Invalid serial number obtained from argument [%s]",
                            digits);
            ok = false;
            continue;
        }
        // A linear search keeps the first order: "1A,2B,1A" gives the list 1A, 2B.
        bool seen = false;
        for (uint32_t known : params->deviceList) seen = seen || known == serial;
        if (!seen) params->deviceList.push_back(serial);
    }
    // Any rejected entry empties the whole list, so no part of a bad list is used.
    if (!ok) params->deviceList.clear();
    return ok;
}

// --parallel: a whole number from 1 to MAX_PARALLEL.
bool setParallel(CLI_Display& display, Parameters* params, const char* value) {
    // get_int_arg gives 0 for any text that is not all digits, so "four" fails the lower bound
    // just as "0" does.
    char* end = nullptr;
    uint32_t count = get_int_arg(value, &end);
    if (count < 1 || count > MAX_PARALLEL) {
        display.message(UpdaterDisplayInterface::ERROR,
                        "Invalid number of devices at once [%s]: must be a whole number from 1 to %u", value,
                        MAX_PARALLEL);
        return false;
    }
    params->parallel = count;
    return true;
}

// Handles one parameter option; returns false when its value is rejected.
bool setParameter(CLI_Display& display, Parameters* params, const char* option, const char* value) {
    // end is shared by the cases below; only the build case reads it afterwards.
    char* end = nullptr;
    if (strcmp(option, "--json") == 0) {
        params->json = true;
        return true;
    }
    if (strcmp(option, "--parallel") == 0) return setParallel(display, params, value);
    switch (option[1]) {
        case 'X': {
            params->debugGiven = true;
            // In base 16 strtoul reads the 0x prefix itself, so "0x10" and "16" both give 16.
            int base = (value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) ? 16 : 10;
            char* rest = nullptr;
            params->debugMask = static_cast<uint32_t>(strtoul(value, &rest, base));
            // Leftover characters, as in "12zz", are reported, yet the option still returns true;
            // only a fully read mask activates the log packages.
            if (rest && *rest != '\0')
                display.message(UpdaterDisplayInterface::ERROR,
                                "Invalid format for \"%s\" parameter, unprocessed characters [%s]", option, rest);
            else
                Log::ActivatePackage(params->debugMask);
            return true;
        }
        case 'Z': params->commands.Set(CMD_Z); return true;
        // True for any value starting with '1' or "true", so "10" and "trueish" count as true;
        // anything else is false.
        case 'm': params->ueiBytesLoad = value[0] == '1' || strncmp(value, "true", 4) == 0; return true;
        case 'i': params->storeFolder = value; return true;
        case 'b': {
            // A typo must not turn into "the newest build": only a decimal
            // number that fits 32 bits is a build.
            uint32_t build = get_int_arg(value, &end);
            // An empty value passes the digit check with end set, hence the test on the first
            // character. "00123" is stored as "123"; "12a" leaves end null and is rejected.
            if (end != nullptr && value[0] != '\0') {
                params->build = std::to_string(build);
                return true;
            }
            display.message(UpdaterDisplayInterface::ERROR,
                            "Invalid build number obtained from argument [%s]: a build is a decimal number", value);
            return false;
        }
        case 'd': {
            // A comma or "all" goes to the list parser; a single serial number replaces any list
            // given before it.
            if (strcmp(value, "all") == 0 || strchr(value, ',') != nullptr)
                return setDeviceList(display, params, value);
            params->allDevices = false;
            params->deviceList.clear();
            const char* digits = stripHexPrefix(value, "Discarding '0x' serial number prefix\n");
            params->serialNumber = get_hex_arg(digits, &end);
            // 0 is also the failure value, so "-d 0" is rejected like a bad text.
            if (params->serialNumber != 0) return true;
            display.message(UpdaterDisplayInterface::ERROR, "Invalid serial number obtained from argument [%s]",
                            digits);
            return false;
        }
        case 'r': {
            const char* digits = stripHexPrefix(value, "Discarding '0x' router serial number prefix\n");
            params->routerSerial = get_hex_arg(digits, &end);
            if (params->routerSerial != 0) return true;
            display.message(UpdaterDisplayInterface::ERROR,
                            "Invalid router serial number obtained from argument [%s]", digits);
            return false;
        }
        case 't':
            params->transportGiven = true;
            // Only the leading letters are compared, so any word starting with TCP, "TCPIP"
            // included, selects TCP/IP, and "USBX" selects USB.
            if (strncmp(value, "USB", 3) == 0) {
                params->transport = TRANSPORT_USB;
            } else if (strncmp(value, "TCP", 3) == 0) {
                params->transport = TRANSPORT_TCPIP;
            } else if (strncmp(value, "RECOVER", 7) == 0) {
                params->transport = TRANSPORT_RECOVER;
            } else {
                display.message(UpdaterDisplayInterface::ERROR,
                                "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER",
                                value);
                // A rejected transport is stored as 0 while transportGiven stays set.
                params->transport = 0;
                return false;
            }
            return true;
        case 'f':
            // An empty name would silently mean "choose the build myself".
            if (value[0] == '\0') {
                display.message(UpdaterDisplayInterface::ERROR, "No BIRD file named by \"%s\": the value is empty",
                                option);
                return false;
            }
            params->birdFile = value;
            return true;
        case 's': params->serialPort = value; return true;
        // A rate that is not all digits is stored as 0 without an error.
        case 'o': params->baudRate = get_int_arg(value, &end); return true;
        case 'e': params->echo = true; return true;
        case 'l': params->historyMessage = value; return true;
        case 'k': params->logFile = value; return true;
        case 'n': params->nFlag = true; return true;
        case 'u': params->serverUrl = value; return true;
        // Every kind-2 entry in optionTable has a case above, so this covers only texts outside
        // the table.
        default: return true;
    }
}

// Keeps what follows the last '/' or '\\': "/opt/tools/updater" gives "updater", and a null path
// gives the empty name.
std::string appNameOf(const char* path) {
    if (!path) return std::string();
    std::string name = path;
    size_t slash = name.find_last_of("/\\");
    return slash == std::string::npos ? name : name.substr(slash + 1);
}
}  // namespace

// No 0x prefix is accepted here; callers strip it with stripHexPrefix first.
uint32_t get_hex_arg(const char* text, char** end) {
    return convertDigits(text, end, "0123456789ABCDEFabcdef", 16);
}

uint32_t get_int_arg(const char* text, char** end) { return convertDigits(text, end, "0123456789", 10); }

// Starts from a default Parameters, so nothing from an earlier call is carried over.
int get_params(CLI_Display& display, int argc, char** argv, Parameters* params) {
    *params = Parameters();
    params->appName = appNameOf(argc > 0 ? argv[0] : nullptr);

    bool failed = false;
    OptionParser parser(argc, argv, optionTable);
    while (parser.Next()) {
        // The statuses skipped here include no match, an ambiguous prefix, a missing value and an
        // unexpected inline value; none of them sets failed.
        if (parser.LastError() != OptionParser::Status::Ok) continue;  // skipped without a message
        const char* option = parser.OptionText();
        switch (parser.OptionId()) {
            // Help returns 0 at once, even after rejected values, and the rest of the line is left
            // unread.
            case OPTION_HELP:
                params->commands.Set(CMD_HELP);
                params->helpGiven = true;
                return 0;
            case OPTION_VERSION:  // like help: ends parsing, even after earlier errors
                params->commands.Set(CMD_VERSION);
                return 0;
            case OPTION_COMMAND:
                // -OVERRIDE is a flag rather than a command bit, and -Y is in the table with no
                // command, so it is reported and fails the run.
                if (strcmp(option, "-OVERRIDE") == 0) {
                    params->override = true;
                } else if (strcmp(option, "-Y") == 0) {
                    display.message(UpdaterDisplayInterface::ERROR, "Unhandled command: [%s]", option);
                    failed = true;
                } else {
                    setCommand(params, option[1]);
                }
                break;
            case OPTION_PARAMETER: {
                const char* value = parser.OptionArg();
                // A null value is passed as empty text, so setParameter can always index value[0].
                if (!setParameter(display, params, option, value ? value : "")) failed = true;
                break;
            }
            default: break;
        }
    }

    // Reached only when parsing ran to the end; help and version return before this logging.
    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", params->appName.c_str());
    for (const std::string& word : parser.Words()) Log::log(DEBUG_APP, "\t[%s]\n", word.c_str());
    return failed ? 1 : 0;
}

// Resetting to a default record drops the strings and the device list that the parse filled in.
void release_params(Parameters* params) { *params = Parameters(); }

// The version and release texts are joined into one literal at compile time.
void display_version(UpdaterDisplayInterface& display) {
    display.message(UpdaterDisplayInterface::INFO, "%s (%s)", "Updater",
                    "Version: " KEL_PROJECT_VERSION " " KEL_PROJECT_RELEASE_DATE);
}

void display_notice(UpdaterDisplayInterface& display) {
    display.message(UpdaterDisplayInterface::INFO, "(Copyright (c) 2025 Dunvessa. All rights reserved.)");
}
