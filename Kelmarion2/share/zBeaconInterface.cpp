// Lock around the message library's process-wide beacon interface setting.
#include "Kelmarion2/share/zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <mutex>
#include <string>

#include "Kelmarion2/common/qPlatform.h"
#include "Kelmarion2/share/qShareMessaging.h"

namespace {
// Room for the saved text, reserved on the first backup whose capacity is below this.
constexpr size_t kBackupCapacity = 100;

std::mutex sInterfaceLock;
std::string sBackupInterface;  // under sInterfaceLock

bool sValidText(const char* text) {
    if (text == nullptr) return false;
    if (text[0] == '\0' || (text[0] == '*' && text[1] == '\0')) return true;
    in_addr address{};
    return inet_pton(AF_INET, text, &address) == 1;
}

// Logs before and after taking the lock, so a thread stuck waiting shows a PRE-LOCK line with no
// LOCKED line after it.
void sLock(const char* operation) {
    qDebug_Printf(qDEBUG_BEACON, "%s PRE-LOCK\n", operation);
    sInterfaceLock.lock();
    qDebug_Printf(qDEBUG_BEACON, "%s LOCKED\n", operation);
}
}  // namespace

// Validation comes before the lock, so a false return holds nothing, and a true return keeps the
// lock until zBeaconInterface_unlock.
bool zBeaconInterface_setAndLock(const char* interfaceText) {
    if (!sValidText(interfaceText)) return false;
    qServer_InitMessaging();
    sLock("zBeaconInterface_setAndLock");
    zsys_set_interface(interfaceText);
    return true;
}

void zBeaconInterface_unlock(void) {
    qDebug_Printf(qDEBUG_BEACON, "%s: UNLOCKING\n", "zBeaconInterface_unlock");
    sInterfaceLock.unlock();
}

bool zBeaconInterface_backupSetAndLock(const char* interfaceText) {
    if (!sValidText(interfaceText)) return false;
    qServer_InitMessaging();
    sLock("zBeaconInterface_backupSetAndLock");
    if (sBackupInterface.capacity() < kBackupCapacity) {
        qDebug_Printf(qDEBUG_BEACON, "%s Reserving memory for _backupInterface\n", "zBeaconInterface_backupSetAndLock");
        sBackupInterface.reserve(kBackupCapacity);
    }
    // Saves the current setting before it is overwritten; restoreAndUnlock sets this text back.
    sBackupInterface.assign(zsys_interface());
    zsys_set_interface(interfaceText);
    return true;
}

// Expects the lock taken by backupSetAndLock, and sets the saved text back before releasing it.
void zBeaconInterface_restoreAndUnlock(void) {
    qDebug_Printf(qDEBUG_BEACON, "%s UNLOCKING\n", "zBeaconInterface_restoreAndUnlock");
    zsys_set_interface(sBackupInterface.c_str());
    sInterfaceLock.unlock();
}

const char* zBeaconInterface_get(void) {
    qServer_InitMessaging();
    return zsys_interface();
}

// Returns with the lock held; the caller releases it through an unlock call.
const char* zBeaconInterface_getAndLock(void) {
    sLock("zBeaconInterface_getAndLock");
    return zBeaconInterface_get();
}

// Reads the saved text without taking the lock.
const char* zBeaconInterface_getBackup(void) { return sBackupInterface.c_str(); }

const char* zBeaconInterface_getBackupAndLock(void) {
    sLock("zBeaconInterface_getBackupAndLock");
    return sBackupInterface.c_str();
}
