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
    switch (errorNumber) {
    case ENOENT:
        return QStringLiteral("The system cannot find the file specified");
    case EACCES:
    case EPERM:
    case EROFS:
        return QStringLiteral("Access is denied");
    case EBUSY:
    case ETXTBSY:
        return QStringLiteral(
            "The process cannot access the file because it is being used by another process");
    case ENOSPC:
        return QStringLiteral("There is not enough space on the disk");
    default:
        return systemErrorText(errorNumber);
    }
}

} // namespace platform
