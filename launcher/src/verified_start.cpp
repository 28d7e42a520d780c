/*
 * Builds the Portuguese texts about files that failed verification: one refusing to start a module
 * over its blocking files, one listing the non-blocking files as support files not on the signed
 * list, and one for an expired signed file list. Each file line is a full path joined with CRLF.
 */
#include "launcher/verified_start.h"

#include "platform/paths.h"

#include <QDateTime>
#include <QStringList>

namespace launcher {

namespace {

// The reason shown after each blocking file's path, one per kind.
QString why(const update::TUnverifiedFile& file) {
    switch (file.kind) {
    case update::TUnverifiedFile::Kind::Changed:
        return QStringLiteral("alterado, não confere com a versão publicada");
    case update::TUnverifiedFile::Kind::Unlisted:
        return QStringLiteral("não está na lista assinada pelo publicador");
    case update::TUnverifiedFile::Kind::Unchecked:
        return QStringLiteral("não pôde ser conferido: nenhuma lista assinada pelo publicador foi "
                              "aceita nesta instalação nem pôde ser obtida agora");
    case update::TUnverifiedFile::Kind::Missing:
        return QStringLiteral("ausente");
    }
    // Reached only for a kind value outside the four cases, giving an empty reason.
    return {};
}

} // namespace

// Only files marked blocking are listed, each followed by its reason.
QString changedFilesText(const QString& localPath, const QList<update::TUnverifiedFile>& files) {
    QStringList lines;
    for (const update::TUnverifiedFile& file : files)
        if (file.blocking)
            lines << platform::joinPath(localPath, file.fileName) + QStringLiteral(": ") +
                         why(file);
    // No blocking file means no message, so the caller gets an empty string.
    if (lines.isEmpty())
        return {};
    return QStringLiteral("Módulo não iniciado: só se inicia o que o publicador assinou.\r\n%1\r\n"
                          "Contacte o suporte do Quorvia.")
        .arg(lines.join(QStringLiteral("\r\n")));
}

} // namespace launcher

namespace launcher {

QString unlistedSharedFilesText(const QString& localPath,
                                const QList<update::TUnverifiedFile>& files) {
    QStringList paths;
    for (const update::TUnverifiedFile& file : files)
        if (!file.blocking)
            paths << platform::joinPath(localPath, file.fileName);
    if (paths.isEmpty())
        return {};
    // Singular or plural wording is chosen from the number of paths, one versus more.
    return QStringLiteral("%1 não %2 na lista assinada pelo publicador:\r\n%3\r\n"
                          "O módulo foi iniciado. Contacte o suporte do Quorvia.")
        .arg(paths.size() == 1 ? QStringLiteral("O arquivo de suporte abaixo")
                               : QStringLiteral("Os arquivos de suporte abaixo"),
             paths.size() == 1 ? QStringLiteral("está") : QStringLiteral("estão"),
             paths.join(QStringLiteral("\r\n")));
}

} // namespace launcher

namespace launcher {

// expiredAt is Unix seconds; the date is shown in local time as day/month/year.
QString expiredManifestText(qint64 expiredAt) {
    return QStringLiteral("A lista de arquivos assinada pelo publicador venceu em %1.\r\n"
                          "Os módulos já conferidos continuam abrindo, mas nenhuma atualização "
                          "será instalada até que ela seja renovada.\r\n"
                          "Contacte o suporte do Quorvia.")
        .arg(QDateTime::fromSecsSinceEpoch(expiredAt).toString(QStringLiteral("dd/MM/yyyy")));
}

} // namespace launcher
