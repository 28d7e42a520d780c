#pragma once

#include "update/files_updater.h"

#include <QList>
#include <QString>

namespace launcher {

// What the person who clicked a module is told when files of its run still do
// not match what the publisher signed (changed in place, and no signed copy
// could replace them): the module is not started, and these are the files.
// Empty when there are none.
QString changedFilesText(const QString& localPath, const QList<update::TUnverifiedFile>& files);

// What the person is told when shared support files the signed manifest does
// not list are in the installation: named, the module started all the same.
// Empty when there are none.
QString unlistedSharedFilesText(const QString& localPath,
                                const QList<update::TUnverifiedFile>& files);

// What the person is told, once, when the publisher's signed manifest expired
// (unix seconds): modules verified before still start, nothing new is installed.
QString expiredManifestText(qint64 expiredAt);

} // namespace launcher
