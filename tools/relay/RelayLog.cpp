/*
 * Writes one time-stamped line per call to standard error, with the writes of all threads kept in
 * order.
 */
#include "RelayLog.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace relay {

void logf(const char* fmt, ...) {
    static std::mutex lock;
    char text[1024];
    va_list args;
    va_start(args, fmt);
    // Longer messages are cut to 1023 characters.
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);

    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%H:%M:%S", &local);

    // Formatting happens before the lock, and only the write and flush are serialised, so lines
    // from different threads never interleave.
    std::lock_guard<std::mutex> guard(lock);
    fprintf(stderr, "fielddesk-relay %s.%03ld %s\n", stamp, now.tv_nsec / 1000000, text);
    fflush(stderr);
}

} // namespace relay
