/*
 * Decides which names a shared file may have in the central copy: sharedNameProblem returns an
 * empty string for an acceptable name and otherwise a sentence saying why not. Names the
 * installation keeps for itself are compared through centralNameKey on both sides.
 */
#include "protocol/shared_file_names.h"

#include "protocol/central_names.h"
#include "protocol/manifest.h"

#include "platform/paths.h"

#include <QStringList>

namespace protocol {

QString installationLockFileName() {
    return QStringLiteral(".quorvia-update.lock");
}

QString settingsFileName() {
    return QStringLiteral("Quorvia.ini");
}

bool isKeptByInstallation(const QString& name) {
    const QString key = centralNameKey(name);
    for (const QString& kept :
         {QStringLiteral("quorvia-arvento"), settingsFileName(), installationLockFileName(),
          manifestFileName(), manifestSignatureFileName()})
        if (key == centralNameKey(kept))
            return true;
    return false;
}

QString sharedNameProblem(const QString& name) {
    if (QString problem = manifestNameProblem(name); !problem.isEmpty())
        return problem;
    // The launcher's program and settings as the package installs them, and
    // what a run keeps beside them: never fetched, whatever the central copy holds.
    if (isKeptByInstallation(name))
        return QStringLiteral("%1 is kept by the installation itself (the launcher is "
                              "updated by its package), never fetched from the central copy")
            .arg(name);
    // Only the last part is checked for a leading dot. After that, a name must be at the top or
    // one level inside Relatorio, matched exactly, so Relatorio/a.pdf passes, while
    // Relatorio/x/a.pdf and docs/a.pdf do not.
    const QStringList parts = name.split(u'/');
    if (isDotName(QStringView(parts.last())))
        return QStringLiteral("%1 begins with a dot, which the central copy neither lists nor "
                              "serves")
            .arg(name);
    if (parts.size() > 2 || (parts.size() == 2 && parts.first() != u"Relatorio"))
        return QStringLiteral("%1 is in a folder the installation does not have: a shared file "
                              "is at the top of the central copy or in Relatorio/")
            .arg(name);
    return {};
}

} // namespace protocol
