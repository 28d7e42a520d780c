#pragma once

#include <QString>

#include <array>

namespace update {

// The files every module of the suite shares, relative to the installation folder
// (backslash separators, letter case as written). Repeats are kept on purpose: the
// local list of a run holds every entry, in this order.
inline constexpr int AdditionalFilesCount = 59;

// The one subfolder they use, the report definitions, in the installation folder
// at localPath: the launcher makes it at start-up, as the command does.
QString reportFolderOf(const QString& localPath);
// Makes that folder when it is missing, beneath localPath and never through a
// link. Returns 0, or the errno that tells why it could not be made (ELOOP: a
// link stands in its place).
int createReportFolder(const QString& localPath);

extern const std::array<QString, AdditionalFilesCount> AdditionalFiles;

} // namespace update
