/*
 * Wraps POSIX threads. qThread_Create stores the procedure and argument in a heap record and
 * starts a thread on sThreadMain, which runs the procedure and discards any result. The handle
 * must go back through qThread_Destroy, which joins the thread before freeing the record.
 */
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "Kelmarion2/common/qPlatform.h"

struct qThread {
    pthread_t thread;
    qThread_Procedure procedure;
    void* argument;
};

namespace {
void* sThreadMain(void* record) {
    qThread* thread = static_cast<qThread*>(record);
    thread->procedure(thread->argument);
    return nullptr;
}
}  // namespace

qThread* qThread_Create(qThread_Procedure procedure, void* argument) {
    if (procedure == nullptr) return nullptr;
    qThread* thread = new (std::nothrow) qThread;
    if (thread == nullptr) return nullptr;
    thread->procedure = procedure;
    thread->argument = argument;
    // The record is freed only when the thread never started, because a running thread reads it.
    if (pthread_create(&thread->thread, nullptr, sThreadMain, thread) != 0) {
        delete thread;
        return nullptr;
    }
    return thread;
}

int qThread_Destroy(qThread** thread) {
    if (thread == nullptr || *thread == nullptr) return EINVAL;
    // Joining oneself would never return; refuse it and keep the handle.
    if (pthread_equal(pthread_self(), (*thread)->thread)) return EDEADLK;
    int rc = pthread_join((*thread)->thread, nullptr);
    delete *thread;
    *thread = nullptr;
    return rc;
}

bool qThread_IsCurrent(const qThread* thread) {
    return thread != nullptr && pthread_equal(pthread_self(), thread->thread);
}

// Yields by sleeping 5 microseconds.
void qThread_Yield(void) {
    usleep(5);
}
