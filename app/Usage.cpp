// The usage text written to standard error.
#include <cstdio>
#include <initializer_list>

#include "app/CommandLine.h"
#include "app/log/Log.h"

namespace {
// An entry of the parameter and command lists: the entry text in 25 columns
// after five blanks, then "- " and the description lines; nullptr as a line
// stands for an empty line.
struct UsageEntry {
    // Padded to 25 columns after five blanks, so the "- " separator always falls at column 30.
    const char* text;
    // Each string is one row of the description; a nullptr prints an empty line instead.
    std::initializer_list<const char*> lines;
};

// The first line shares a row with the entry text. Later lines are indented 32 columns (5 + 25 +
// the two characters of "- "), so they sit under the first description line. For example, "-b
// <build number>" prints its second line under "Build version...".
void printEntries(FILE* out, std::initializer_list<UsageEntry> entries) {
    for (const UsageEntry& entry : entries) {
        bool first = true;
        for (const char* line : entry.lines) {
            if (!line)
                fprintf(out, "\n");
            else if (first)
                fprintf(out, "     %-25s- %s\n", entry.text, line);
            else
                fprintf(out, "%32s%s\n", "", line);
            // Cleared after every line, nullptr lines included, so only the first element of the
            // list can carry the entry text.
            first = false;
        }
    }
}

// A sample of block D: the command in 31 columns, then its description lines.
void printSamples(FILE* out, std::initializer_list<UsageEntry> samples) {
    // Same scheme as printEntries, but with no leading blanks or separator: the sample command is
    // padded to 31 columns and continuation lines are indented 31.
    for (const UsageEntry& sample : samples) {
        bool first = true;
        for (const char* line : sample.lines) {
            if (!line)
                fprintf(out, "\n");
            else if (first)
                fprintf(out, "%-31s%s\n", sample.text, line);
            else
                fprintf(out, "%31s%s\n", "", line);
            first = false;
        }
    }
}

// The program name is passed as the %s argument rather than being written into the format string.
void printBlockA(FILE* out) {
    fprintf(out,
            "\nApplication Usage:\n%s <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n    [-d serial_num]\n"
            "    [-t transport] [-r router_serial]\n    [-s serial_port] [-o baud_rate]\n\n"
            "  Kelmarion Update and Maintenance Application\n    -H -h or --help for full usage information.\n\n",
            "Updater");
}

// Parameters and commands shown by full usage. Entries without a trailing nullptr run straight
// into the next entry.
void printBlockB(FILE* out) {
    fprintf(out, "  Parameters to commands:\n");
    printEntries(out, {
        {"-i <dunvessa_directory>", {"The Dunvessa directory used for storage of ",
                                     "firmware files. [Default: ~/.dunvessa ]."}},
        {"-b <build number>", {"Build version of the firmware to transfer.", "[Default: latest version available]."}},
        {"-d <device>", {"Device serial number of the device to access.",
                         "-U and -G also take a comma-separated list of",
                         "serial numbers, or \"all\" for every device found."}},
        {"-t <transport type>", {"communications method [USB,TCP,RECOVER]."}},
        {"-f <bird file>", {"Firmware file to be transferred to device."}},
        {"-r <router serial>", {"indirect connection through router device"}},
        {"-s <serial port>", {"name of serial port to use for recovery"}},
        {"-o <baud rate>", {"baud rate for serial port (2400, 4800, 9600,", "19200, 38400, 57600, 115200, 230400)"}},
        {"--json", {"Print one JSON document on standard output;",
                    "messages go to standard error."}},
        {"--parallel <count>", {"Devices of a list updated at once (1 to 64).",
                                "[Default: 4]."}},
    });
    // The trailing nullptr lines put blank lines after an entry; "-H or -h" gets two.
    fprintf(out, "  Commands:\n");
    printEntries(out, {
        {"-B", {"list the Builds available for given device.", nullptr}},
        {"-L", {"list the local Builds available for given device.", nullptr}},
        {"-D", {"Discover devices that are currently connected.", nullptr}},
        {"-G", {"Get build file from the Dunvessa server and", "store on local machine for download to device.",
                "Must specify a specific device [\"-d\" option].", "Default is to obtain the latest build for the",
                "given device, override with \"-b\" option.", nullptr}},
        {"-U", {"Update the firmware on device specified.", "Must specify a specific device [\"-d\" option].",
                "Default is to download the latest build for the", "given device, override with \"-b\" option or",
                "specify specific BIRD file using \"-f\" option."}},
        {"-J", {"Get a JWT containing the devices software features"}},
        {"-H or -h", {"Display extended usage information.", nullptr, nullptr}},
    });
}

// Extended parameters and commands, printed only when both full and extended are set.
void printBlockC(FILE* out) {
    char serverDefault[256];
    // Built from the same host and port constants used for the default server URL, so the help
    // text cannot disagree with the default.
    snprintf(serverDefault, sizeof serverDefault, "Default: %s:%s", DEFAULT_SERVER_HOST, DEFAULT_SERVER_PORT);
    fprintf(out, "  Extended Parameters:\n");
    printEntries(out, {
        {"-e", {"echoing of bytes enabled during recovery.", nullptr}},
        // "Attemps" is kept verbatim on purpose: the usage text is compared byte for byte.
        {"-m", {"Attemps to use UEIBytes for faster loading"}},
        {"-l 'log message'", {"message to place in device history log"}},
        {"-k <filename>", {"log messages written into given filename", "Default:[APP.log]"}},
        {"-u <host:port>", {"The hostname and port of the update server", serverDefault}},
    });
    fprintf(out, "  Extended Commands:\n");
    printEntries(out, {
        {"-I", {"View stored device information.", "Must either use DISCOVER command [\"-D\"] or",
                "specify a specific device [\"-d\" option].", nullptr}},
        {"-OVERRIDE", {"Override the model checks for BIRD firmware files.",
                       "This option should only be used when authorized by", "Dunvessa development engineers.",
                       nullptr}},
        {"-N", {"Get fingerprint from a device, requires -s", nullptr}},
        {"-X <BIT_MASK>", {"Bitmask for Logging"}},
    });
    // Lists each of the debugPackageCount entries of debugPackageTable under the -X entry,
    // indented 32 columns: the name in 20 columns, then the mask as 0x plus eight hex digits.
    // groupEnd adds a blank line after the last entry of a group.
    for (unsigned i = 0; i < debugPackageCount; ++i) {
        fprintf(out, "%32s%-20s0x%08X\n", "", debugPackageTable[i].name, debugPackageTable[i].value);
        if (debugPackageTable[i].groupEnd) fprintf(out, "\n");
    }
    // -C is printed after the mask table so that the table stays directly under -X.
    printEntries(out, {
        {"-C", {"Check the given BIRDFILE", nullptr, nullptr}},
    });
}

// Sample command lines with their descriptions, ending with the router samples.
void printBlockD(FILE* out) {
    fprintf(out, " Sample usage:\n\n");
    printSamples(out, {
        {"-D", {"Discover all devices connected by either USB or TCPIP.",
                "Records the device information into the settings for that device.", nullptr}},
        {"-D -t USB", {"Discover all the devices connected by USB. Records the",
                       "device information into the settings for that device.", nullptr}},
        {"-D -t USB -d 0F5849A", {"Discover settings of the specific device (serial number 0x40F5849A)", nullptr}},
        {"-G -d 40F5849A", {"Get the latest firmware for the given device.",
                            "Downloads the firmware file into the updater specific device directory.", nullptr}},
        {"-U -d 40F5849A", {"Update the firmware on the specific device.",
                            "Without other options, this command will try to locate",
                            "the latest firmware version to be used for updating the device.", nullptr}},
        {"-G -d 40F5849A -b 99528558", {"Get the specified build's firmware for the given device.",
                                        "Downloads the firmware file into the updater's specific",
                                        "device directory with the build number as the filename.", nullptr}},
        {"-G -U -d 40F5849A", {"Get the latest firmware for the given device.",
                               "Downloads the firmware file into the updater specific",
                               "device directory. After download, update the firmware", "using the latest release.",
                               nullptr}},
        {"-U -t RECOVER -s /dev/serial", {"Update the firmware as described above, but uses the serial interface",
                                          "in communicating with the device to install the latest firmware.",
                                          nullptr}},
    });
    fprintf(out, " Sample usage for network discovery and updates:\n\n");
    printSamples(out, {
        {"-D -r D272031D", {"Discover all devices connected to the I2C Kelmarion network",
                            "of the given routing device D272031D.", nullptr}},
    });
    // This sample is written directly: its command sits on its own line and both description lines
    // start at column 31 below it. It ends with three newlines.
    fprintf(out, "-G -U -d 2181F0EE -r D272031D\n");
    fprintf(out, "%31s%s\n%31s%s\n\n\n", "", "Get and Update to the latest firmware for device 2181F0EE", "",
            "indirectly through routing device D272031D.");
}
}  // namespace

// full=false prints block A alone, whatever extended is. Block C needs both flags, and it always
// comes between B and D. For example, extended=true with full=false prints only block A.
void display_usage(bool extended, bool full) {
    // Uses the replaceable CLI_Display::err stream, so tests can capture the text.
    FILE* out = CLI_Display::err;
    printBlockA(out);
    if (full) printBlockB(out);
    if (full && extended) printBlockC(out);
    if (full) printBlockD(out);
}
