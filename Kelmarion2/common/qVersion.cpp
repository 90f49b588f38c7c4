/*
 * Packs, unpacks and compares version numbers, and reports the library's own version and its
 * features. Which packed layout applies is decided by qVersion_IsLegacyFormat, and each Parse
 * function branches on it, so major, minor and patch are read from the same layout. The version
 * string is built once into a fixed static buffer on the first qVersion_GetString call. The
 * feature list is a new heap string that the caller frees with qVersion_DestroyFeatureList.
 */
#include "Kelmarion2/common/qVersion.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// The top byte of the current format: its top nibble 2 with a second nibble of 15 is exactly what
// qVersion_IsLegacyFormat reads as not legacy.
constexpr uint32_t sCURRENT_MARK = 0x2F;

struct sFeature {
    const char* name;
    const char* description;
};
// Scanned by qVersion_HasFeature and qVersion_GetFeatureList; NUM_FEATS follows from the table's
// size, so an added entry needs no other change.
constexpr sFeature FEATS[] = {
    {"VERSION", "Version Query API"},
};
constexpr size_t NUM_FEATS = sizeof(FEATS) / sizeof(FEATS[0]);
const char* const sFEATURE_SEPARATOR = " - ";

// 15 bytes including the NUL; snprintf truncates longer text instead of writing past the end.
char version_string[15];
bool version_inited = false;

bool sBuildVersionString() {
    memset(version_string, 0, sizeof(version_string));
    snprintf(version_string, sizeof(version_string), "%d.%d%s%d", qVERSION_MAJOR, qVERSION_MINOR,
             qVERSION_PHASE, qVERSION_PATCH);
    version_inited = true;
    return version_inited;
}
}  // namespace

bool qVersion_IsLegacyFormat(uint32_t packed) {
    const uint32_t top = packed >> 28;
    const uint32_t second = (packed >> 24) & 0xF;
    // 0x2E000000 (2, 14) is legacy, 0x2F000000 (2, 15) is current, and any value whose top nibble
    // is 3 or more is current.
    return top < 2 || (top == 2 && second < 15);
}

uint8_t qVersion_ParseMajor(uint32_t packed) {
    // Legacy 0x1A000005 gives major 1, minor 10, patch 5; current 0x2F020F03 gives major 2, minor
    // 15, patch 3, with each uint8_t cast keeping one byte.
    if (qVersion_IsLegacyFormat(packed)) return static_cast<uint8_t>(packed >> 28);
    return static_cast<uint8_t>(packed >> 16);
}

uint8_t qVersion_ParseMinor(uint32_t packed) {
    if (qVersion_IsLegacyFormat(packed)) return static_cast<uint8_t>((packed >> 24) & 0xF);
    return static_cast<uint8_t>(packed >> 8);
}

uint32_t qVersion_ParsePatch(uint32_t packed) {
    if (qVersion_IsLegacyFormat(packed)) return packed & 0x00FFFFFF;
    return packed & 0xFF;
}

int qVersion_ParseString(uint32_t packed, char* buffer, size_t size) {
    // With size 0, snprintf writes nothing but still returns the needed length, so a first call
    // with a null buffer tells the caller how big a buffer to make.
    if (buffer == nullptr) size = 0;
    return snprintf(buffer, size, "%d.%d.%d", qVersion_ParseMajor(packed), qVersion_ParseMinor(packed),
                    static_cast<int>(qVersion_ParsePatch(packed)));
}

uint32_t qVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch) {
    // 2.15 and later take the current layout, 2.14 and earlier the legacy one: Pack(2, 15, 3)
    // gives 0x2F020F03 and Pack(1, 10, 5) gives 0x1A000005. Patch is a uint8_t, so at most 255
    // reaches the legacy 24-bit field.
    if (major > 2 || (major == 2 && minor > 14)) {
        return (sCURRENT_MARK << 24) | (static_cast<uint32_t>(major) << 16) | (static_cast<uint32_t>(minor) << 8) |
               patch;
    }
    return (static_cast<uint32_t>(major & 0xF) << 28) | (static_cast<uint32_t>(minor & 0xF) << 24) | patch;
}

bool qVersion_IsAtLeastCompare(uint8_t aMajor, uint8_t aMinor, uint8_t aPatch,
                               uint8_t bMajor, uint8_t bMinor, uint8_t bPatch) {
    // Fields are compared in order: 2.10.0 against 2.9.9 is settled at minor 10 > 9 (true), and
    // equal versions reach the patch test and give true.
    if (aMajor != bMajor) return aMajor > bMajor;
    if (aMinor != bMinor) return aMinor > bMinor;
    return aPatch >= bPatch;
}

bool qVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch) {
    return qVersion_IsAtLeastCompare(qVERSION_MAJOR, qVERSION_MINOR, qVERSION_PATCH, major, minor, patch);
}

uint8_t qVersion_GetMajor(void) { return qVERSION_MAJOR; }
uint8_t qVersion_GetMinor(void) { return qVERSION_MINOR; }
uint8_t qVersion_GetPatch(void) { return qVERSION_PATCH; }

const char* qVersion_GetString(void) {
    // A function-local static is initialised once even when several threads
    // make the first call together; afterwards the buffer is only read.
    static const bool inited = sBuildVersionString();
    (void)inited;
    return version_string;
}

bool qVersion_HasFeature(const char* name) {
    if (name == nullptr) return false;
    for (const sFeature& feature : FEATS) {
        if (strcmp(feature.name, name) == 0) return true;
    }
    return false;
}

char* qVersion_GetFeatureList(void) {
    size_t length = 0;
    for (size_t i = 0; i < NUM_FEATS; i++) {
        // One byte for each '\n' between entries, as the copy loop writes; the malloc adds one
        // more byte for the closing NUL.
        if (i > 0) length += 1;
        length += strlen(FEATS[i].name) + strlen(sFEATURE_SEPARATOR) + strlen(FEATS[i].description);
    }
    char* list = static_cast<char*>(malloc(length + 1));
    if (list == nullptr) return nullptr;
    char* cursor = list;
    for (size_t i = 0; i < NUM_FEATS; i++) {
        if (i > 0) *cursor++ = '\n';
        const char* const parts[] = {FEATS[i].name, sFEATURE_SEPARATOR, FEATS[i].description};
        for (const char* part : parts) {
            const size_t n = strlen(part);
            memcpy(cursor, part, n);
            cursor += n;
        }
    }
    *cursor = '\0';
    // The caller owns this buffer and frees it with qVersion_DestroyFeatureList.
    return list;
}

qErr qVersion_DestroyFeatureList(char** list) {
    // Since the pointer is cleared after free, a second destroy on the same variable returns
    // qErrParam instead of freeing again.
    if (list == nullptr || *list == nullptr) return qErrParam;
    free(*list);
    *list = nullptr;
    return qErrNone;
}
