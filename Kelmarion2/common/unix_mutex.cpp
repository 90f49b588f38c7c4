/*
 * Wraps a pthread mutex and a name copied at creation, and turns pthread error codes into qErr
 * values. Destroy frees the object and nulls the caller's pointer even when pthread reports a
 * failure.
 */
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "Kelmarion2/common/qPlatform.h"

struct qMutex {
    pthread_mutex_t mutex;
    char name[256];
};

qMutex* qMutex_Create(const char* name) {
    if (name == nullptr) name = "";
    size_t length = strnlen(name, 256);
    // strnlen stops at 256, so an accepted name is at most 255 characters and fits with its
    // terminator.
    if (length >= 256) return nullptr;
    qMutex* mutex = new (std::nothrow) qMutex;
    if (mutex == nullptr) return nullptr;
    if (pthread_mutex_init(&mutex->mutex, nullptr) != 0) {
        delete mutex;
        return nullptr;
    }
    memcpy(mutex->name, name, length);
    mutex->name[length] = '\0';
    return mutex;
}

const char* qMutex_Identifier(const qMutex* mutex) {
    return mutex == nullptr ? "" : mutex->name;
}

namespace {
qErr sLockResult(int rc) {
    switch (rc) {
        case 0: return qErrNone;
        case EINVAL: return qErrParam;
        // A deadlock report, where pthread detects a relock by the owning thread, becomes
        // qErrDuplicate.
        case EDEADLK: return qErrDuplicate;
        case EBUSY: return qErrBusy;
        default: return qErrUnknown;
    }
}
}  // namespace

qErr qMutex_Lock(qMutex* mutex) {
    if (mutex == nullptr) return qErrParam;
    int rc = pthread_mutex_lock(&mutex->mutex);
    // Only TryLock reports qErrBusy; an EBUSY from the blocking lock becomes qErrUnknown.
    return rc == EBUSY ? qErrUnknown : sLockResult(rc);
}

qErr qMutex_TryLock(qMutex* mutex) {
    if (mutex == nullptr) return qErrParam;
    return sLockResult(pthread_mutex_trylock(&mutex->mutex));
}

qErr qMutex_Unlock(qMutex* mutex) {
    if (mutex == nullptr) return qErrParam;
    switch (pthread_mutex_unlock(&mutex->mutex)) {
        case 0: return qErrNone;
        case EINVAL: return qErrParam;
        case EPERM: return qErrPermission;
        default: return qErrUnknown;
    }
}

qErr qMutex_Destroy(qMutex** mutex) {
    if (mutex == nullptr || *mutex == nullptr) return qErrParam;
    qErr result;
    switch (pthread_mutex_destroy(&(*mutex)->mutex)) {
        case 0: result = qErrNone; break;
        case EBUSY: result = qErrBusy; break;
        case EAGAIN: result = qErrResource; break;
        case EINVAL: result = qErrParam; break;
        default: result = qErrUnknown; break;
    }
    // The memory is freed whatever the destroy call returned.
    delete *mutex;
    *mutex = nullptr;
    return result;
}
