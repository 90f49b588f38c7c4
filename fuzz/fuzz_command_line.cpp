// Feeds arbitrary command lines to the parser: the input is split into words
// at NUL bytes.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/log/Log.h"

// Only the output sinks are set on every call; the static sink is opened once, and later calls
// hand the same stream to the display and the log again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FILE* sink = fopen("/dev/null", "w");
    CLI_Display::out = sink;
    CLI_Display::err = sink;
    Log::SetOutput(sink);

    // The program name is fixed, so every input byte lands in the arguments. The word after the
    // last NUL is always pushed, so empty input still gives one empty argument, and two NULs in a
    // row give an empty one.
    std::vector<std::string> words{"Updater"};
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    words.push_back(word);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    // argv ends with a null pointer as main's does; the count passed to the parser leaves it out.
    argv.push_back(nullptr);

    static CLI_Display display;
    Parameters params;
    get_params(display, static_cast<int>(words.size()), argv.data(), &params);
    // Clears the log package mask after each run, so every input starts with the same logging
    // state.
    Log::package_bitmask = 0;
    return 0;
}
