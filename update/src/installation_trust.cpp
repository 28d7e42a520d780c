/*
 * Decides whether an installation may be used. It checks that the installation folder, every
 * folder above it, its settings file, and an existing state folder with its parents are neither
 * owned by nor writable for anyone but root, the installation owner or the effective user. Each
 * check returns an empty string when fine, or a sentence naming the first problem found.
 */
#include "update/installation_trust.h"

#include "update/installation_lock.h"
#include "update/server_settings.h"

#include "platform/errors.h"
#include "platform/paths.h"
#include "protocol/manifest.h"
#include "protocol/shared_file_names.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace update {

namespace {

// Why path (a folder, or a file when folder is false) lets others than the
// trusted owners change it, or empty.
QString writableByOthers(const QString& path, uid_t owner, bool folder) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return errno == ENOENT && !folder ? QString() : platform::pathDetail(path, errno);
    const bool trustedOwner = st.st_uid == 0 || st.st_uid == owner || st.st_uid == ::geteuid();
    const bool sticky = folder && (st.st_mode & S_ISVTX) != 0;
    if (!trustedOwner)
        return QStringLiteral("%1 belongs to the account %2").arg(path).arg(st.st_uid);
    // Group or world write access is accepted only on a sticky folder such as a mode-1777 /tmp.
    // Otherwise the mode is printed as four octal digits, for example 0775.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky)
        return QStringLiteral("%1 can be written by others than its owner (mode %2)")
            .arg(path)
            .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return {};
}

// The same for a folder and every folder above it.
QString folderChainProblem(const QString& path, uid_t owner) {
    QString current = QDir::cleanPath(QDir(path).absolutePath());
    for (;;) {
        if (QString problem = writableByOthers(current, owner, true); !problem.isEmpty())
            return problem;
        const QString parent = QFileInfo(current).path();
        // QFileInfo("/").path() is "/" itself, which ends the walk: /home/u/app is checked, then
        // /home/u, /home and /.
        if (parent == current)
            return {};
        current = parent;
    }
}

} // namespace

QString protectedNameProblem(const QString& module) {
    if (protocol::isKeptByInstallation(module))
        return QStringLiteral("%1 is kept by the installation itself, not fetched as a module")
            .arg(module);
    return {};
}

QString installationTrustProblem(const QString& installFolder, const QString& stateFolder) {
    struct stat folder {};
    if (::stat(QFile::encodeName(installFolder).constData(), &folder) != 0)
        return platform::pathDetail(installFolder, errno);
    const uid_t owner = folder.st_uid;
    QString problem = folderChainProblem(installFolder, owner);
    if (problem.isEmpty())
        problem = writableByOthers(QDir(installFolder).filePath(SettingsFileName), owner, false);
    // The state folder is checked only when it exists, and against the installation's owner,
    // because the records and listings are read from it.
    if (problem.isEmpty() && !stateFolder.isEmpty() && QFileInfo::exists(stateFolder))
        problem = folderChainProblem(stateFolder, owner);
    return problem;
}

QString untrustedInstallationMessage(const QString& problem) {
    return QStringLiteral("nothing is installed or started from an installation that other "
                          "accounts can change: %1")
        .arg(problem);
}

} // namespace update
