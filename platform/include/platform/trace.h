#pragma once

#include <QLoggingCategory>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(lcQuorviaTrace)

namespace platform {

// The debug-output channel: one line, to standard error through the
// "quorvia.trace" logging category, off unless QT_LOGGING_RULES enables it
// (quorvia.trace=true).
void traceLine(const QString& line);

} // namespace platform
