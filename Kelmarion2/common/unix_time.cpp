/*
 * Supplies clocks, sleeping and gated debug output. qTime_GetMSTicks reads wall-clock time, which
 * can jump; qTime_GetMonotonicMS only moves forward. Both return 0 when the clock cannot be read.
 */
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "Kelmarion2/common/qPlatform.h"

bool qKelmarionDebuggingEnable = false;
uint32_t qKelmarionDebuggingLevel = 0;

uint64_t qTime_GetMSTicks(void) {
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0) return 0;
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_usec) / 1000u;
}

uint64_t qTime_GetMonotonicMS(void) {
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void osMSSleep(uint32_t milliseconds) {
    // Sleeps in steps of under one second. For example, 2500 ms is 2,500,000 µs, slept as 999999,
    // 999999 and then 500002.
    uint64_t remaining = static_cast<uint64_t>(milliseconds) * 1000u;
    while (remaining > 0) {
        useconds_t step = remaining > 999999u ? 999999u : static_cast<useconds_t>(remaining);
        usleep(step);
        remaining -= step;
    }
}

int qTime_MSSleep(uint32_t milliseconds) {
    if (milliseconds > 0) osMSSleep(milliseconds);
    return 0;
}

// Prints only when debugging is enabled and the level shares a bit with the mask; level 0x4
// against mask 0x6 prints.
bool qDebug_IsOn(uint32_t level) {
    return qKelmarionDebuggingEnable && (qKelmarionDebuggingLevel & level) != 0;
}

void qDebug_Printf(uint32_t level, const char* format, ...) {
    if (!qDebug_IsOn(level) || format == nullptr) return;
    va_list arguments;
    va_start(arguments, format);
    vfprintf(stdout, format, arguments);
    va_end(arguments);
    // Flushing makes each line appear at once.
    fflush(stdout);
}
