#include "launcher/verified_start.h"

#include "platform/paths.h"

#include <QStringList>

namespace launcher {

QString changedFilesText(const QString& localPath, const QList<TUnverifiedFile>& files) {
    if (files.isEmpty())
        return {};
    QStringList paths;
    for (const TUnverifiedFile& file : files)
        paths << platform::joinPath(localPath, file.fileName);
    const QString what = files.size() == 1
                             ? QStringLiteral("o arquivo abaixo foi alterado e não confere")
                             : QStringLiteral("os arquivos abaixo foram alterados e não conferem");
    return QStringLiteral("Módulo não iniciado: %1 com a versão publicada.\r\n%2\r\n"
                          "Contacte o suporte do Quorvia.")
        .arg(what, paths.join(QStringLiteral("\r\n")));
}

} // namespace launcher
