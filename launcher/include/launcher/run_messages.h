#pragma once

#include "update/update_run.h"

#include <QList>
#include <QString>

namespace launcher {

// Whom to call, said at the end of every message about a run.
QString supportContactText();

// The central copy could not be reached and the installed module was started:
// told once an outage. Offline notices name the module as its people call it.
QString unreachableStartedText(const QString& module);
// The central copy could not be reached and the module is not installed here.
QString unreachableNotInstalledText(const QString& module);
// The central copy could not be reached, and what is installed is not the
// release accepted here: the module is not started.
QString unreachableMustUpdateText(const QString& module);
// The central copy's signed manifest was an older release than the one
// accepted here: nothing was installed from it.
QString olderReleaseText(bool started);
// This account may not ask the update service for runs, and what is installed
// of the module is not the release accepted: it is not started.
QString notAllowedMustUpdateText(const QString& module);
// The module is in neither copy.
QString notInstalledText(const QString& modulePath);
// Files of the run whose central bytes were not what the publisher signed:
// started says whether the module was started in its verified version.
QString notSignedText(const QString& localPath, const QList<update::FileFailure>& failures,
                      bool started);
// The module could not be fetched and nothing is in place of it.
QString notFetchedText(const QString& localPath, const QList<update::FileFailure>& failures);
// The module was started, but these files stayed in their earlier version.
QString olderVersionText(const QString& localPath, const QList<update::FileFailure>& failures);
// The module was started in its verified version: the central copy's signed
// manifest could not be used, so nothing new was installed.
QString unusableManifestText();

// "3 de 5 arquivos, 12 de 60 MB" (bytes only when there are any to fetch).
QString progressText(int done, int total, qint64 bytesDone, qint64 bytesTotal);

} // namespace launcher
