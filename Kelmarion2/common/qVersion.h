#pragma once
#include <cstddef>
#include <cstdint>

#include "Kelmarion2/common/qError.h"
#include "ProjectVersion.h"

// Version of the device library itself: the project's version.
#define qVERSION_MAJOR KEL_PROJECT_VERSION_MAJOR
#define qVERSION_MINOR KEL_PROJECT_VERSION_MINOR
#define qVERSION_PATCH KEL_PROJECT_VERSION_PATCH
// Separator between minor and patch in the library version string.
#define qVERSION_PHASE "."

// Packed version numbers travel as one 32-bit value in one of two formats:
//   legacy:  major in bits 31..28, minor in bits 27..24, patch in bits 23..0
//   current: 0x2F in bits 31..24, then major, minor and patch, one byte each
// A value is legacy when its top nibble is below 2, or is 2 with a second
// nibble below 15; everything else is read as the current format.
bool qVersion_IsLegacyFormat(uint32_t packed);
uint8_t qVersion_ParseMajor(uint32_t packed);
uint8_t qVersion_ParseMinor(uint32_t packed);
uint32_t qVersion_ParsePatch(uint32_t packed);
// Writes "major.minor.patch" into buffer, truncated to size (NUL included),
// and returns the length the full text needs. A null buffer is not written.
int qVersion_ParseString(uint32_t packed, char* buffer, size_t size);
// Packs a version: the current format from 2.15 on, the legacy format below
// (which keeps only the low 4 bits of minor).
uint32_t qVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch);

// True when version a is not lower than version b, major first.
bool qVersion_IsAtLeastCompare(uint8_t aMajor, uint8_t aMinor, uint8_t aPatch,
                               uint8_t bMajor, uint8_t bMinor, uint8_t bPatch);
// True when the library version is not lower than the given one.
bool qVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch);

uint8_t qVersion_GetMajor(void);
uint8_t qVersion_GetMinor(void);
uint8_t qVersion_GetPatch(void);
// The library version string ("2.12.0"); static, built on first use.
const char* qVersion_GetString(void);

// True when name is exactly (case-sensitive) one of the library's features.
bool qVersion_HasFeature(const char* name);
// A new string of "name - description" lines, one per feature, joined by
// "\n"; null when memory runs out. Released with qVersion_DestroyFeatureList.
char* qVersion_GetFeatureList(void);
// Frees the list and clears the caller's pointer; qErrParam when either
// pointer is null.
qErr qVersion_DestroyFeatureList(char** list);
