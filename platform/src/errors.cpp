#include "platform/errors.h"

#include <cerrno>
#include <cstring>

namespace platform {

QString errorMessage(const std::exception& error) {
    if (const auto* ours = dynamic_cast<const Exception*>(&error))
        return ours->message();
    return QString::fromLocal8Bit(error.what());
}

QString errorReport(const std::exception& error) {
    const auto* ours = dynamic_cast<const Exception*>(&error);
    if (!ours || ours->detail().isEmpty())
        return errorMessage(error);
    return ours->message() + QStringLiteral(" (") + ours->detail() + u')';
}

QString systemErrorText(int errorNumber) {
    char buffer[256];
    // The GNU strerror_r: the text it returns may be a constant instead of buffer.
    return QString::fromLocal8Bit(::strerror_r(errorNumber, buffer, sizeof buffer));
}

QString pathDetail(const QString& path, int errorNumber) {
    return path + QStringLiteral(": ") + systemErrorText(errorNumber);
}

QString systemErrorMessage(int errorNumber) {
    // The text this system gives for the failure, as its own tools print it.
    return systemErrorText(errorNumber);
}

} // namespace platform
