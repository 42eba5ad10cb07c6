/*
 * Routes platform log lines to one installable sink, or to standard error with remembered secrets
 * hidden when no sink is set.
 */
#include "platform/PlatformLog.h"

#include "platform/LogSecrets.h"

#include <cstdio>
#include <mutex>

namespace platform {

namespace {
std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}
LogSink& sinkSlot() {
    static LogSink s;
    return s;
}
} // namespace

void setLogSink(LogSink sink) {
    std::lock_guard lock(sinkMutex());
    sinkSlot() = std::move(sink);
}

void log(const QString& line, int level) {
    LogSink sink;
    {
        std::lock_guard lock(sinkMutex());
        // The sink is copied and the lock released before it is called, so a sink that logs again
        // does not deadlock.
        sink = sinkSlot();
    }
    if (sink) {
        sink(level, line);
        return;
    }
    std::fprintf(stderr, "%s\n", secrets::hideIn(line).toUtf8().constData());
}

} // namespace platform
