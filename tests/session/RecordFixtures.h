#pragma once
// Records with every field away from its default, shared by the record and
// archive tests.

#include "session/ConnectionRecord.h"

#include <QString>
#include <functional>
#include <vector>

namespace sessiontest {

// Every archived field set to a value other than its default.
session::ConnectionRecord::InitFields archivedFieldsSet();

// The same record with the fields that are not archived set too.
session::ConnectionRecord fullRecord();

// Collects platform log lines while alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    const std::vector<QString>& lines() const { return lines_; }
    bool anyContains(const QString& text) const;

private:
    std::vector<QString> lines_;
};

} // namespace sessiontest
