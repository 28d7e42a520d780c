#include "platform/trace.h"

// Off until QT_LOGGING_RULES turns it on: a workstation's standard error is not
// for a line per downloaded file.
Q_LOGGING_CATEGORY(lcQuorviaTrace, "quorvia.trace", QtInfoMsg)

namespace platform {

void traceLine(const QString& line) {
    qCDebug(lcQuorviaTrace).noquote() << line;
}

} // namespace platform
