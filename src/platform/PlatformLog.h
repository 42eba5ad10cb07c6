#pragma once
// The platform layer sits below the connection log, so it reports through this
// small sink. Until the log installs itself, lines go to standard error.

#include <QString>
#include <functional>

namespace platform {

using LogSink = std::function<void(int level, const QString& line)>;

// Installs the sink that receives platform lines (level 2 ordinary, 3 detail).
void setLogSink(LogSink sink);
void log(const QString& line, int level = 2);

} // namespace platform
