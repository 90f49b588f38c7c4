// Feeds arbitrary bytes to the attribute-file reader as a file's contents and
// checks what it keeps: clean keys and values, and a save and reload that give
// the same entries back.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/log/Log.h"
#include "store/KeyValueStore.h"

namespace {
std::string sFolder;

// Removes the scratch folder when the fuzzer exits.
void sRemoveFolder() {
    unlink((sFolder + "/input").c_str());
    unlink((sFolder + "/output").c_str());
    rmdir(sFolder.c_str());
}

bool sCleanEdges(const std::string& text) {
    if (text.empty()) return true;
    return !isspace(static_cast<unsigned char>(text.front())) && !isspace(static_cast<unsigned char>(text.back()));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (sFolder.empty()) {
        // Memory-backed when the machine has it: the reload path syncs to disk.
        char pattern[] = "/dev/shm/kel-fuzz-attr-XXXXXX";
        char fallback[] = "/tmp/kel-fuzz-attr-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) made = mkdtemp(fallback);
        if (made == nullptr) abort();
        sFolder = made;
        atexit(sRemoveFolder);
        static FILE* sink = fopen("/dev/null", "w");
        Log::SetOutput(sink);
        Log::ActivatePackage(DEBUG_Attributes);
    }
    const std::string input = sFolder + "/input";
    const std::string output = sFolder + "/output";

    FILE* f = fopen(input.c_str(), "wb");
    if (f == nullptr) abort();
    if (size > 0 && fwrite(data, 1, size, f) != size) abort();
    fclose(f);

    KeyValueStore store(input.c_str());
    if (store.IsDirty()) abort();
    bool hashKey = false;
    for (const auto& [key, value] : store.Entries()) {
        if (key.empty() || !sCleanEdges(key) || !sCleanEdges(value)) abort();
        if (key.find('=') != std::string::npos || key.find('\n') != std::string::npos) abort();
        if (value.find('\n') != std::string::npos) abort();
        if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) abort();
        if (key[0] == '#') hashKey = true;
    }

    // The typed getters on what was read, through a copy that may grow.
    KeyValueStore copy(store);
    for (const auto& entry : store.Entries()) {
        const char* key = entry.first.c_str();
        (void)copy.GetInt(key, 1);
        (void)copy.GetHex(key, 2);
        (void)copy.GetBOOL(key, true);
        (void)copy.GetDouble(key, 3.0);
        (void)copy.GetString(key, nullptr);
    }

    // Written out and read back, the entries come back unchanged. A key that
    // begins with "#" (it had blanks before it) turns into a comment line.
    store.Save(output.c_str());
    if (store.IsDirty()) abort();
    KeyValueStore reloaded(output.c_str());
    if (!hashKey && reloaded.Entries() != store.Entries()) abort();
    unlink(output.c_str());
    return 0;
}
