/*
 * Builds the Portuguese warnings the launcher shows about an installation folder: one when the
 * current user cannot write there, one when the user may not update its modules, and one when the
 * folder's trust check reports a problem. The write and trust warnings return an empty string when
 * there is nothing to warn about, while notAllowedText always returns a text. The write warning
 * chooses its advice from the folder's own group and mode bits.
 */
#include "launcher/installation_access.h"

#include "launcher/run_messages.h"

#include "update/installation_record.h"
#include "update/installation_trust.h"

#include <QFile>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace launcher {

namespace {

// The folder's group by name, or its number when the name cannot be read.
QString groupName(gid_t gid) {
    // A failed lookup, whether the group is unknown or its entry does not fit this buffer, falls
    // back to the numeric id below.
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return QString::fromLocal8Bit(found->gr_name);
    return QString::number(gid);
}

// What fixes it: membership of the folder's group when that group may write
// there; otherwise the folder must first be given to the installation's group.
QString remedy(const QByteArray& folder) {
    struct stat st {};
    // Naming the folder's group only helps when that group may write and is not the root group (id
    // 0); a failed stat also leads to the generic advice below.
    if (::stat(folder.constData(), &st) == 0 && (st.st_mode & S_IWGRP) != 0 && st.st_gid != 0)
        return QStringLiteral("Peça ao administrador para incluir o usuário no grupo %1.")
            .arg(groupName(st.st_gid));
    return QStringLiteral("Peça ao administrador para dar a pasta ao grupo quorvia, com "
                          "gravação para o grupo (chgrp quorvia; chmod 2775), e incluir o "
                          "usuário nesse grupo.");
}

} // namespace

QString readOnlyInstallationText(const QString& folder) {
    const QByteArray native = QFile::encodeName(folder);
    // The effective ids decide, as they will for every file the run writes.
    if (::faccessat(AT_FDCWD, native.constData(), W_OK | X_OK, AT_EACCESS) == 0)
        return QString();
    // %2 is the advice from remedy, chosen from the folder's group and mode.
    return QStringLiteral("Este usuário não pode gravar na pasta de instalação\r\n%1\r\n"
                          "Os módulos não serão atualizados e podem abrir em versão antiga.\r\n%2")
        .arg(folder, remedy(native));
}

QString notAllowedText(const QString& folder, const QString& socketPath) {
    struct stat st {};
    // The group named is the one owning the socket at socketPath; if stat fails, a fixed group
    // name is used instead.
    const QString group = ::stat(QFile::encodeName(socketPath).constData(), &st) == 0
                              ? groupName(st.st_gid)
                              : QStringLiteral("quorvia");
    return QStringLiteral("Este usuário não pode atualizar os módulos da instalação\r\n%1\r\n"
                          "Os módulos já instalados continuam abrindo enquanto forem os da versão "
                          "aceita; os outros não abrem até serem atualizados.\r\n"
                          "Peça à informática do hospital para incluir o usuário no grupo %2.\r\n"
                          "%3")
        .arg(folder, group, supportContactText());
}

QString untrustedInstallationText(const QString& folder, const QString& publicKey) {
    // Without a public key no trust check is made and no warning is given.
    if (publicKey.isEmpty())
        return QString();
    const QString problem =
        update::installationTrustProblem(folder, update::TInstallationRecord::stateFolder());
    if (problem.isEmpty())
        return QString();
    return QStringLiteral("A pasta de instalação\r\n%1\r\npode ser alterada por outros usuários; "
                          "nenhum módulo será atualizado ou iniciado a partir dela.\r\n%2\r\n"
                          "Contacte o suporte do Quorvia.")
        .arg(folder, problem);
}

} // namespace launcher
