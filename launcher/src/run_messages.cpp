/*
 * Builds the Portuguese texts the launcher shows after an update run or while one is going: why a
 * module did or did not start, which files failed, and the progress line. Most texts end with
 * supportContactText, so the support phone and e-mail are worded in one place; notInstalledText
 * inserts them itself. Lists of files are full paths joined with CRLF, the line break every text
 * here uses.
 */
#include "launcher/run_messages.h"

#include "launcher/contacts.h"

#include "platform/paths.h"

#include <QLocale>
#include <QStringList>

#include <algorithm>

namespace launcher {

namespace {

// Only the failures whose notSigned flag equals the argument are listed, each as localPath joined
// with its file; none matching gives an empty string.
QString pathsOf(const QString& localPath, const QList<update::FileFailure>& failures,
                bool notSigned) {
    QStringList paths;
    for (const update::FileFailure& failure : failures)
        if (failure.notSigned == notSigned)
            paths << platform::joinPath(localPath, failure.file);
    return paths.join(QStringLiteral("\r\n"));
}

// Unlike pathsOf, every failure is listed whatever its notSigned flag.
QString allPaths(const QString& localPath, const QList<update::FileFailure>& failures) {
    QStringList paths;
    for (const update::FileFailure& failure : failures)
        paths << platform::joinPath(localPath, failure.file);
    return paths.join(QStringLiteral("\r\n"));
}

// The unit is chosen from total alone and done is shown in it too, with Brazilian decimal commas.
// For example, done 2,500,000 and total 5,000,000 use megabytes with one decimal because total is
// under 10 MB, giving "2,4 de 4,8 MB"; a total under 1024 gives plain "300 de 500 bytes".
QString byteCounts(qint64 done, qint64 total) {
    constexpr qint64 Kilo = 1024;
    constexpr qint64 Mega = Kilo * 1024;
    const QLocale portuguese(QLocale::Portuguese, QLocale::Brazil);
    if (total < Kilo)
        return QStringLiteral("%1 de %2 bytes").arg(done).arg(total);
    const bool mega = total >= Mega;
    const double unit = double(mega ? Mega : Kilo);
    // One decimal only below ten units: a total of 50,000 bytes is 48.8 KB, at least 10 KB, so it
    // shows as "49 KB".
    const int decimals = total < 10 * (mega ? Mega : Kilo) ? 1 : 0;
    return QStringLiteral("%1 de %2 %3")
        .arg(portuguese.toString(double(done) / unit, 'f', decimals),
             portuguese.toString(double(total) / unit, 'f', decimals),
             mega ? QStringLiteral("MB") : QStringLiteral("KB"));
}

} // namespace

// The shared closing sentence with the support phone and e-mail from contacts.
QString supportContactText() {
    return QStringLiteral("Se o problema continuar, avise a informática do hospital ou o suporte "
                          "do Quorvia: %1, %2.")
        .arg(contacts::telephone(), contacts::supportEmail());
}

QString unreachableStartedText(const QString& module) {
    return QStringLiteral("A cópia central dos módulos não pôde ser acessada agora. Foi aberta a "
                          "versão já instalada neste computador do módulo %1.\r\n"
                          "Pode continuar trabalhando: as atualizações voltam sozinhas quando a "
                          "cópia central voltar.\r\n%2")
        .arg(module, supportContactText());
}

QString unreachableNotInstalledText(const QString& module) {
    return QStringLiteral("Módulo não instalado.\r\n%1\r\n"
                          "A cópia central dos módulos não pôde ser acessada para instalá-lo. "
                          "Tente de novo em alguns minutos.\r\n%2")
        .arg(module, supportContactText());
}

QString unreachableMustUpdateText(const QString& module) {
    return QStringLiteral("O módulo %1 não foi aberto: ele precisa ser atualizado antes, e a "
                          "cópia central dos módulos não pôde ser acessada agora.\r\n"
                          "Tente de novo em alguns minutos.\r\n%2")
        .arg(module, supportContactText());
}

QString notAllowedMustUpdateText(const QString& module) {
    return QStringLiteral("O módulo %1 não foi aberto: ele precisa ser atualizado antes, e este "
                          "usuário não pode atualizar esta instalação.\r\n%2")
        .arg(module, supportContactText());
}

// started only picks the second sentence: whether the already checked version was opened or
// nothing was.
QString olderReleaseText(bool started) {
    return QStringLiteral("A cópia central tem uma versão dos módulos mais antiga do que a já "
                          "aceita neste computador, e nada foi instalado dela.\r\n%1%2")
        .arg(started ? QStringLiteral("Foi aberta a versão já conferida deste computador.\r\n")
                     : QStringLiteral("O módulo não foi aberto.\r\n"),
             supportContactText());
}

// Names the contacts directly instead of appending supportContactText, so this text has its own
// wording around them.
QString notInstalledText(const QString& modulePath) {
    return QStringLiteral("Módulo não instalado.\r\n%1\r\n"
                          "Ele não está neste computador nem na cópia central. Peça à informática "
                          "do hospital que o publique, ou contacte o suporte do Quorvia: %2, %3.")
        .arg(modulePath, contacts::telephone(), contacts::supportEmail());
}

QString notSignedText(const QString& localPath, const QList<update::FileFailure>& failures,
                      bool started) {
    // Only failures marked notSigned are listed; started decides whether the text says the older
    // checked version was opened.
    const QString paths = pathsOf(localPath, failures, true);
    if (started)
        return QStringLiteral("Módulo não atualizado: o arquivo da cópia central não confere com o "
                              "que o publicador assinou e não foi instalado.\r\n%1\r\n"
                              "Foi aberta a versão já conferida deste computador, que pode ser "
                              "mais antiga que a dos outros computadores.\r\n%2")
            .arg(paths, supportContactText());
    return QStringLiteral("Módulo não atualizado nem iniciado: o arquivo da cópia central não "
                          "confere com o que o publicador assinou, e não há neste computador uma "
                          "versão conferida para abrir.\r\n%1\r\n%2")
        .arg(paths, supportContactText());
}

// All failures are listed, signed or not.
QString notFetchedText(const QString& localPath, const QList<update::FileFailure>& failures) {
    return QStringLiteral("Módulo não instalado: não pôde ser obtido da cópia central.\r\n%1\r\n"
                          "Tente de novo em alguns minutos.\r\n%2")
        .arg(allPaths(localPath, failures), supportContactText());
}

QString olderVersionText(const QString& localPath, const QList<update::FileFailure>& failures) {
    return QStringLiteral("O módulo foi aberto, mas os arquivos abaixo não puderam ser atualizados "
                          "e ficaram na versão anterior (versões misturadas):\r\n%1\r\n%2")
        .arg(allPaths(localPath, failures), supportContactText());
}

QString unusableManifestText() {
    return QStringLiteral("Foi aberta a versão já conferida deste computador: a lista de arquivos "
                          "assinada pelo publicador na cópia central não pôde ser usada, e nada "
                          "novo foi instalado.\r\n%1")
        .arg(supportContactText());
}

// For example done 3, total 7, bytesDone 1,258,291 and bytesTotal 5,000,000 give "3 de 7 arquivos,
// 1,2 de 4,8 MB"; a total of 1 uses the singular "arquivo".
QString progressText(int done, int total, qint64 bytesDone, qint64 bytesTotal) {
    QString text = QStringLiteral("%1 de %2 %3")
                       .arg(done)
                       .arg(total)
                       .arg(total == 1 ? QStringLiteral("arquivo") : QStringLiteral("arquivos"));
    // No byte part is added while bytesTotal is not positive, and bytesDone is capped at
    // bytesTotal so the count never shows more done than there is.
    if (bytesTotal > 0)
        text += QStringLiteral(", ") + byteCounts(std::min(bytesDone, bytesTotal), bytesTotal);
    return text;
}

} // namespace launcher
