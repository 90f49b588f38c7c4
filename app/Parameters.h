#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Command bits set by the command options.
enum COMMANDS : uint32_t {
    CMD_DISCOVER = 0x1,
    CMD_UPDATE = 0x2,
    CMD_LIST_BUILDS = 0x4,
    CMD_GET = 0x8,
    CMD_INFO = 0x10,
    CMD_CHECK = 0x20,
    CMD_FINGERPRINT = 0x40,
    CMD_Z = 0x80,
    CMD_JWT = 0x100,
    CMD_LIST_LOCAL = 0x200,
    CMD_VERSION = 0x40000000,
    CMD_HELP = 0x80000000,
};

// The set of commands given on the command line.
class CommandsClass {
public:
    void Set(COMMANDS command) { bits |= command; }
    bool IsSet(uint32_t mask) const { return (bits & mask) != 0; }
    bool Any() const { return bits != 0; }

private:
    uint32_t bits = 0;
};

// Host of the update server used when -u is not given.
inline constexpr const char* DEFAULT_SERVER_HOST = "updates.dunvessa.com";
inline constexpr const char* DEFAULT_SERVER_PORT = "80";

// Devices of a list updated at once when --parallel is not given, and the
// most it accepts.
inline constexpr unsigned DEFAULT_PARALLEL = 4;
inline constexpr unsigned MAX_PARALLEL = 64;

// Everything parsed from the command line.
struct Parameters {
    CommandsClass commands;
    uint32_t serialNumber = 0;
    uint32_t routerSerial = 0;
    int32_t transport = 1;  // 1 USB, 2 TCP/IP, 255 RECOVER, 0 after an invalid -t
    bool transportGiven = false;
    std::string serialPort;
    uint32_t baudRate = 115200;
    uint8_t moduleAddress = 0;
    std::string birdFile;
    std::string historyMessage;
    std::string build;
    bool echo = false;
    std::string serverUrl = std::string("http://") + DEFAULT_SERVER_HOST + "/cgi/u";
    bool nFlag = false;
    std::string storeFolder;
    std::string appName;
    std::string logFile = "Updater.log";
    bool override = false;
    bool ueiBytesLoad = true;
    uint32_t debugMask = 0;
    bool debugGiven = false;
    bool helpGiven = false;
    // Many devices in one run: -d with a comma-separated list (deviceList,
    // serialNumber stays 0) or "all" (allDevices).
    std::vector<uint32_t> deviceList;
    bool allDevices = false;
    bool json = false;                // --json: one JSON document on standard output
    unsigned parallel = DEFAULT_PARALLEL;  // --parallel: devices worked on at once

    bool ManyDevices() const { return allDevices || !deviceList.empty(); }
};

inline constexpr int TRANSPORT_USB = 1;
inline constexpr int TRANSPORT_TCPIP = 2;
inline constexpr int TRANSPORT_RECOVER = 255;
