#include "Kelmarion2/share/qShareMessaging.h"

#include <czmq.h>

#include <mutex>

void qServer_InitMessaging(void) {
    static std::once_flag once;
    std::call_once(once, [] {
        // CZMQ would otherwise catch SIGINT/SIGTERM for the whole process.
        zsys_handler_set(nullptr);
        zsys_init();
    });
}
