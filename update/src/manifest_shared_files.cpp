#include "update/manifest_shared_files.h"

#include "update/installation_trust.h"

#include "platform/trace.h"

QString sharedNameProblem(const QString& name) {
    if (const QString problem = fileserver::manifestNameProblem(name); !problem.isEmpty())
        return problem;
    if (!protectedNameProblem(name).isEmpty())
        return QStringLiteral("%1 is kept by the installation itself (the launcher is updated by "
                              "its package), never fetched from the central copy")
            .arg(name);
    const QStringList parts = name.split(u'/');
    if (parts.last().startsWith(u'.'))
        return QStringLiteral("%1 begins with a dot, which the central copy neither lists nor "
                              "serves")
            .arg(name);
    // The report folder is the only one a run makes.
    if (parts.size() > 2 || (parts.size() == 2 && parts.first() != u"Relatorio"))
        return QStringLiteral("%1 is in a folder the installation does not have: a shared file "
                              "is at the top of the central copy or in Relatorio/")
            .arg(name);
    return {};
}

QStringList manifestSharedFiles(const fileserver::Manifest& manifest) {
    QStringList names;
    for (const fileserver::ManifestFile& file : manifest.files()) {
        if (!file.shared)
            continue;
        if (const QString problem = sharedNameProblem(file.name); !problem.isEmpty()) {
            platform::traceLine(QStringLiteral("not fetched as a shared file: ") + problem);
            continue;
        }
        names << QString(file.name).replace(u'/', u'\\');
    }
    return names;
}
