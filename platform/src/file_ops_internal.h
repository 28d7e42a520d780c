#pragma once

#include <QByteArray>
#include <QString>

#include <sys/stat.h>

// What the file operations share: the native form of a path, a status that
// follows links, and the error a failing system call becomes.
namespace platform::detail {

QByteArray encoded(const QString& path);

bool statFollowingLinks(const QString& path, struct stat& st);

// An EInOutError with the system's message for the user and the path with the
// system's own text for an administrator.
[[noreturn]] void throwSystemError(int errorNumber, const QString& path);

} // namespace platform::detail
