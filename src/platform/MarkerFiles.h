#pragma once
// Marker files switch behaviour for every user of the machine. They live in one
// folder (/etc/fielddesk unless the "MarkerFolder" preference or the
// FIELDDESK_MARKER_DIR environment variable names another). A marker counts only
// when the folder and the file belong to root or to the current user and are not
// writable by group or others; anything else is ignored with a log line, so that
// another local user cannot switch on debugging or change the idle time-out.

#include <QByteArray>
#include <QString>
#include <optional>

namespace platform::markers {

QString folder();

// True when the marker exists and passes the ownership checks.
bool exists(const QString& name);

// The marker's content (at most maxBytes, a bigger file is refused) when it
// exists and passes the checks.
std::optional<QByteArray> read(const QString& name, qint64 maxBytes = 4096);

} // namespace platform::markers
