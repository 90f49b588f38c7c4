#include "Kelmarion2/common/qDefs.h"

#include <cstring>
#include <new>

namespace {
const char* const sUNKNOWN_MODEL = "Unknown";

// Short names of the named model codes 4, 5 and 13 to 27. No name is a
// leading part of another, because firmware files are matched to a device by
// a prefix comparison of the model name.
struct sModelName {
    uint32_t code;
    const char* name;
};
constexpr sModelName sMODEL_NAMES[] = {
    {4, "Kestrel"}, {5, "Heron"},   {13, "Finch"},  {14, "Wren"},   {15, "Robin"},  {16, "Lark"},
    {17, "Swift"},  {18, "Plover"}, {19, "Tern"},   {20, "Dunlin"}, {21, "Egret"},  {22, "Ibis"},
    {23, "Merlin"}, {24, "Osprey"}, {25, "Petrel"}, {26, "Raven"},  {27, "Shrike"},
};
}  // namespace

bool qDefs_IsSharedLinkType(linkType type) {
    return type >= QETHER && type <= QETHER_SERIAL;
}

const char* qDefs_GetModelName(uint32_t model) {
    for (const sModelName& entry : sMODEL_NAMES) {
        if (entry.code == model) return entry.name;
    }
    return sUNKNOWN_MODEL;
}

linkSpec* qLinkSpec_Create(linkType type) {
    linkSpec* spec = new (std::nothrow) linkSpec{};
    if (spec == nullptr) return nullptr;
    spec->type = type;
    return spec;
}

linkSpec* qLinkSpec_Copy(const linkSpec* spec) {
    if (spec == nullptr) return nullptr;
    linkSpec* copy = new (std::nothrow) linkSpec;
    if (copy == nullptr) return nullptr;
    memcpy(copy, spec, sizeof(linkSpec));
    return copy;
}

qErr qLinkSpec_Destroy(linkSpec** spec) {
    if (spec == nullptr || *spec == nullptr) return qErrParam;
    delete *spec;
    *spec = nullptr;
    return qErrNone;
}
