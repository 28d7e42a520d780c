#include "launcher/installation_access.h"

#include <QFile>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace launcher {

namespace {

// The folder's group by name, or its number when the name cannot be read.
QString groupOf(const QByteArray& folder) {
    struct stat st {};
    if (::stat(folder.constData(), &st) != 0)
        return QStringLiteral("quorvia");
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return QString::fromLocal8Bit(found->gr_name);
    return QString::number(st.st_gid);
}

} // namespace

QString readOnlyInstallationText(const QString& folder) {
    const QByteArray native = QFile::encodeName(folder);
    // The effective ids decide, as they will for every file the run writes.
    if (::faccessat(AT_FDCWD, native.constData(), W_OK | X_OK, AT_EACCESS) == 0)
        return QString();
    return QStringLiteral("Este usuário não pode gravar na pasta de instalação\r\n%1\r\n"
                          "Os módulos não serão atualizados e podem abrir em versão antiga.\r\n"
                          "Peça ao administrador para incluir o usuário no grupo %2.")
        .arg(folder, groupOf(native));
}

} // namespace launcher
