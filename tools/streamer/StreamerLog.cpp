/*
 * Formats each message before taking the lock, then writes the prefix and text as one flushed line
 * under g_logMutex, so two logf lines never interleave; text beyond 2047 characters is cut off.
 */
#include "StreamerLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sys/time.h>

namespace streamer {

namespace {
std::mutex g_logMutex;
std::atomic<bool> g_verbose{false};
} // namespace

void setVerbose(bool on) { g_verbose = on; }
bool verbose() { return g_verbose; }

void logf(const char* fmt, ...) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    tm local;
    localtime_r(&tv.tv_sec, &local);
    char line[2048];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(g_logMutex);
    fprintf(stderr, "fielddesk-test-streamer %02d:%02d:%02d.%03d %s\n", local.tm_hour, local.tm_min, local.tm_sec,
            int(tv.tv_usec / 1000), line);
    fflush(stderr);
}

} // namespace streamer
