#pragma once
// Lists of records as they travel in QVariants (results and notifications).
#include "session/ConnectionRecord.h"

#include <QList>
#include <QMetaType>

Q_DECLARE_METATYPE(QList<session::ConnectionRecord>)
