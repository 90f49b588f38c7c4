// Creating a link to a module attached by USB.
#include <climits>

#include "Kelmarion2/common/qLinkManager_internal.h"
#include "Kelmarion2/common/qStreamUSB_internal.h"

namespace {
// Error of the calling thread's last qLink_CreateUSB, reset at the start of each call, so creators
// running on other threads never overwrite it.
thread_local qErr sLastError = qErrNone;

// Records a failure and returns 0, the id that callers report for it; qErrNone is turned into
// qErrConnection so a failed call never leaves the error unset.
int32_t sFail(qErr err) {
    sLastError = err != qErrNone ? err : qErrConnection;
    return 0;
}
}  // namespace

qErr qLink_GetLastUSBError(void) {
    return sLastError;
}

void qLink_RefreshUSB(void) { Kelmarion_libusb_exit(); }

int32_t qLink_CreateUSB(uint32_t serialNumber) {
    qDebug_Printf(qDEBUG_LINK, " qLink_CreateUSB(%08X)\n", serialNumber);
    sLastError = qErrNone;
    bool hasServer = false;
    // An existing USB link to the same serial number is shared rather than opened twice, unless a
    // sharing server owns it, in which case direct use is refused with qErrBusy.
    int32_t existing = qLinkTable_LookupByIdentifier(serialNumber, USB, &hasServer);
    if (existing != 0) {
        if (hasServer) {
            qDebug_Printf(qDEBUG_LINK,
                          "This device is already being used as a \"SERVER\". \nYou must connect by \"CLIENT\" ");
            return sFail(qErrBusy);
        }
        // INT32_MIN means the entry was extracted since the lookup; a new link is then made below
        // instead of returning a stale id.
        if (qLinkTable_ChangeUseCount(existing, 1) != INT32_MIN) {
            qDebug_Printf(qDEBUG_LINK, "Using already created object:(0x%08X, running:%d, state=%d)", serialNumber,
                          qLink_GetStatus(existing) == RUNNING ? 1 : 0, static_cast<int>(qLink_GetStatus(existing)));
            return existing;
        }
    }
    int32_t id = qLinkTable_Create(serialNumber, 0, USB);
    qDebug_Printf(qDEBUG_LINK, "USB sCreate(%08X)==>%d\n", serialNumber, id);
    if (id == 0) {
        qDebug_Printf(qDEBUG_LINK, " leaving qLink_CreateUSB(bad)(%08X)\n", serialNumber);
        return sFail(qErrMemory);
    }
    qStream* stream = nullptr;
    qErr err = qStream_CreateUSB(serialNumber, &stream);
    if (err != qErrNone) {
        qDebug_Printf(qDEBUG_LINK, " qLink_CreateUSB() error creating stream %d\n", static_cast<int>(err));
    } else if (qLink_Init(id, stream) != id) {
        qStream_Destroy(&stream);
        err = qErrConnection;
    } else {
        // The first use is counted only after qLink_Init succeeded; on any failure from here on
        // the link goes to qLink_Destroy and 0 is returned.
        qLinkTable_ChangeUseCount(id, 1);
        err = qLink_Start(id);
        if (err == qErrNone) err = qLink_Sync(id);
    }
    if (err != qErrNone) {
        qDebug_Printf(qDEBUG_LINK, " leaving qLink_CreateUSB(bad)(%08X)\n", serialNumber);
        qLink_Destroy(&id);
        return sFail(err);
    }
    return id;
}
