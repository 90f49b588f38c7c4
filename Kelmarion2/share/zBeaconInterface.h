#pragma once
// The beacon service of the message library takes its network interface from
// one process-wide setting. These functions guard that setting with one lock
// while a beacon is made on a chosen interface, so that two threads making
// beacons for different interfaces never see each other's choice, and can
// put the previous setting back afterwards.
//
// An interface text is valid when it is a dotted IPv4 address, the empty
// text (the library's default) or "*" (every interface).

// Validates the text, takes the lock and sets the interface; false (nothing
// locked) for an invalid text. Release with zBeaconInterface_unlock.
bool zBeaconInterface_setAndLock(const char* interfaceText);
void zBeaconInterface_unlock(void);
// As setAndLock, first saving the current setting; release with
// zBeaconInterface_restoreAndUnlock, which sets the saved text back.
bool zBeaconInterface_backupSetAndLock(const char* interfaceText);
void zBeaconInterface_restoreAndUnlock(void);
// The current setting (the second after taking the lock).
const char* zBeaconInterface_get(void);
const char* zBeaconInterface_getAndLock(void);
// The saved setting (the second after taking the lock).
const char* zBeaconInterface_getBackup(void);
const char* zBeaconInterface_getBackupAndLock(void);
