#pragma once
#include <cstdio>

// Debug packages selected with -X. Each line logged under a package appears on
// the log stream only when that package is active; package 0 always appears.
enum DebugPackage : unsigned {
    DEBUG_Updater = 0x00000001,
    DEBUG_History = 0x00000002,
    DEBUG_Attributes = 0x00000004,
    DEBUG_BirdFile = 0x00000008,
    DEBUG_Network_Legacy = 0x00000010,  // listed as "DEBUG_Network" in the usage text
    DEBUG_ServerComm = 0x00000020,
    DEBUG_Network = 0x00000100,
    DEBUG_Network_SR = 0x00000200,
    DEBUG_Network_FIRM = 0x00000400,
    DEBUG_NXPSerial = 0x00001000,
    DEBUG_NXPSerial_E = 0x00002000,
    DEBUG_NXPSerial_SR = 0x00004000,
    DEBUG_APP = 0x00010000,
    DEBUG_iMXSerial = 0x10000000,
};

// One row of the package table: its name as the usage text shows it, its bit,
// and whether a blank line follows it in the usage text.
struct DebugPackageInfo {
    const char* name;
    unsigned value;
    bool groupEnd;
};
extern const DebugPackageInfo debugPackageTable[];
extern const unsigned debugPackageCount;

// Process-wide debug log. Lines are written unchanged (no prefix, no time stamp,
// no added newline) with one stream call each. Safe to call from several
// threads: a thread that set a line prefix (one worker per device) has its
// text collected until the end of each line and written as whole prefixed
// lines, so lines of different threads never mix within a line.
class Log {
public:
    // The prefix put before each line this thread logs; empty (the default)
    // writes text as it comes. Setting or clearing it writes out what is left.
    static void SetThreadPrefix(const char* prefix);

    static void log(unsigned package, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static void SetOutput(FILE* fh);
    static void ActivatePackage(unsigned mask);
    static void DeactivatePackage(unsigned mask);
    static bool IsActive(unsigned package);

    static unsigned package_bitmask;
    static FILE* fh;
};
