#pragma once
#include <cstdint>

#include "app/OptionParser.h"
#include "app/Parameters.h"
#include "app/console/CLI_Display.h"

// The option table handed to the parser: 34 options and the end marker.
extern const SOption optionTable[35];

// Parses the command line into params. Returns 0 when the run may go on, 1 when
// the command line was rejected (each problem already reported as an error).
int get_params(CLI_Display& display, int argc, char** argv, Parameters* params);

// Convert a text made only of hexadecimal (resp. decimal) digits; any other
// character, or a value that does not fit 32 bits, gives 0 and leaves end alone.
uint32_t get_hex_arg(const char* text, char** end);
uint32_t get_int_arg(const char* text, char** end);

// Writes the usage text to standard error: block A always, the parameter and
// command lists when full, the extended lists when full and extended.
void display_usage(bool extended, bool full);

void release_params(Parameters* params);

// The version line and the notice line, both at the information level.
void display_version(UpdaterDisplayInterface& display);
void display_notice(UpdaterDisplayInterface& display);
