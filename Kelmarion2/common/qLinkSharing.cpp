#include "Kelmarion2/common/qLinkSharing_internal.h"

#include <atomic>

#include "Kelmarion2/common/qPlatform.h"

namespace {
// Constant-initialised, so a static initialiser of kelshare may install the
// table before or after this file's own initialisation runs.
std::atomic<const qLinkSharingHooks*> sHooks{nullptr};
}  // namespace

void qLinkSharing_Install(const qLinkSharingHooks* hooks) { sHooks.store(hooks); }

const qLinkSharingHooks* qLinkSharing_Get(void) { return sHooks.load(); }

uint8_t qDiscovery_Enumerate_qEtherModules(discoveryCallback callback, void* reference, uint32_t interfaceAddress) {
    const qLinkSharingHooks* sharing = qLinkSharing_Get();
    if (sharing == nullptr) {
        qDebug_Printf(qDEBUG_DISCOVERY, "link sharing is not part of this program: no shared links to find\n");
        return 0;
    }
    return sharing->enumerateServers(callback, reference, interfaceAddress);
}
