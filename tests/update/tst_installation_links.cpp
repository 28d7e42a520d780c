// The real quorvia-update on an installation where a folder or a file inside it
// was replaced by a link to a folder anyone may write: nothing is written
// through the link, the files behind it fail naming it, and the others install.
// From a share and from the file server (run in this process), installing and
// repairing against a signed manifest.
#include "update_fixtures.h"

#include "publisher.h"
#include "running_file_server.h"
#include "test_process.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcessEnvironment>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

#include <sys/stat.h>

using namespace Qt::StringLiterals;
using fixtures::centralAge;
using fixtures::readFile;
using fixtures::writeFile;

namespace {

constexpr int TimeoutMs = 60000;
const QString Module = u"Modulos\\Estoque\\Estoque.exe"_s;

// The central copy: the module in a folder two deep, and shared files at the
// top and in the report folder.
const QMap<QString, QByteArray> CentralFiles = {
    {u"Modulos/Estoque/Estoque.exe"_s, "MZ the stock module"},
    {u"common.ini"_s, "[common]"},
    {u"Relatorio/RelSysAdmin.rav"_s, "report one"},
    {u"Relatorio/RelCosts.rav"_s, "report two"},
};

// Every entry below folder, links not followed, with what a write would change:
// the kind, the mode and, for a file, its content's digest.
QStringList listing(const QString& folder) {
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            return {u"cannot look at "_s + path};
        QString entry = QDir(folder).relativeFilePath(path) +
                        u" %1"_s.arg(st.st_mode & 0170777, 0, 8) + u" %1"_s.arg(st.st_size);
        if (S_ISREG(st.st_mode))
            entry +=
                u' ' +
                QString::fromLatin1(
                    QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha256).toHex());
        entries << entry;
    }
    entries.sort();
    return entries;
}

} // namespace

class InstallationLinksTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void noWriteThroughALink_data();
    void noWriteThroughALink();

private:
    Publisher m_publisher;
};

void InstallationLinksTest::initTestCase() {
    QVERIFY2(m_publisher.ready(), "minisign (Debian package minisign) must be installed");
}

void InstallationLinksTest::noWriteThroughALink_data() {
    QTest::addColumn<QString>("link");       // inside the installation
    QTest::addColumn<QString>("linkTarget"); // inside the outside folder; empty: the folder
    QTest::addColumn<QString>("kind");       // what belongs where the link is
    QTest::addColumn<bool>("overHttp");
    QTest::addColumn<bool>("repair"); // signed manifest, --repair; else a plain install
    const struct {
        const char* name;
        QString link;
        QString target;
        QString kind;
    } links[] = {
        {"the report folder", u"Relatorio"_s, QString(), u"folder"_s},
        {"a deeper folder", u"Modulos/Estoque"_s, QString(), u"folder"_s},
        {"a file", u"common.ini"_s, u"victim.ini"_s, u"file"_s},
    };
    for (const auto& link : links)
        for (const bool overHttp : {false, true})
            for (const bool repair : {false, true})
                QTest::addRow("%s, %s, %s", link.name, overHttp ? "file server" : "share",
                              repair ? "repair" : "install")
                    << link.link << link.target << link.kind << overHttp << repair;
}

void InstallationLinksTest::noWriteThroughALink() {
    QFETCH(QString, link);
    QFETCH(QString, linkTarget);
    QFETCH(QString, kind);
    QFETCH(bool, overHttp);
    QFETCH(bool, repair);

    QTemporaryDir share;
    for (auto it = CentralFiles.cbegin(); it != CentralFiles.cend(); ++it)
        writeFile(share.path(), it.key(), it.value(), centralAge());
    if (repair)
        QCOMPARE(m_publisher.publish(share.path()), QString());
    std::optional<RunningFileServer> server;
    if (overHttp)
        server.emplace(share.path());

    // The folder the link leads to: anyone may write there, as in /tmp.
    QTemporaryDir outside;
    QVERIFY(::chmod(QFile::encodeName(outside.path()).constData(), 01777) == 0);
    writeFile(outside.path(), u"victim.ini"_s, "someone else's",
              fixtures::plusMs(centralAge(), -60000));
    const QStringList before = listing(outside.path());

    QTemporaryDir installation;
    QTemporaryDir state;
    writeFile(installation.path(), u"Quorvia.ini"_s,
              "[Servidor]\n" +
                  (server ? "url=" + server->url().toUtf8()
                          : "Local Exe=" + QFile::encodeName(share.path())) +
                  (repair ? "\nChave Publica=" + m_publisher.publicKeyLine() : QByteArray()) +
                  "\n");
    const QString linkPath = installation.filePath(link);
    QVERIFY(QDir().mkpath(QFileInfo(linkPath).path()));
    QVERIFY(QFile::link(linkTarget.isEmpty() ? outside.path() : outside.filePath(linkTarget),
                        linkPath));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"XDG_STATE_HOME"_s, state.path());
    QStringList arguments = {u"--dir"_s, installation.path(), u"--json"_s, u"--module"_s,
                             Module,     u"--shared-files"_s};
    if (repair)
        arguments << u"--repair"_s;
    const test_process::Outcome run =
        test_process::run(QStringLiteral(QUORVIA_UPDATE_BINARY), arguments, TimeoutMs, environment);
    const QString said = run.err + run.out;

    QCOMPARE(listing(outside.path()), before);
    QVERIFY2(QFileInfo(linkPath).isSymLink(), "the link was replaced");

    // The files behind the link fail, each naming it; the others are installed.
    QSet<QString> behind;
    for (auto it = CentralFiles.cbegin(); it != CentralFiles.cend(); ++it) {
        if (it.key() == link || it.key().startsWith(link + u'/')) {
            behind << QString(it.key()).replace(u'/', u'\\');
            continue;
        }
        QVERIFY2(readFile(installation.filePath(it.key())) == it.value(), qPrintable(it.key()));
    }
    QCOMPARE(run.exitCode, 1);
    const QJsonObject summary = QJsonDocument::fromJson(run.out.toUtf8()).object();
    QCOMPARE(summary.value(u"failed"_s).toInt(), behind.size());
    const QString reason = u"%1 is a link, not a %2"_s.arg(linkPath, kind);
    QSet<QString> failed;
    for (const QJsonValue& failure : summary.value(u"failures"_s).toArray()) {
        const QJsonObject entry = failure.toObject();
        failed << entry.value(u"file"_s).toString();
        QVERIFY2(entry.value(u"error"_s).toString().contains(reason), qPrintable(said));
    }
    QCOMPARE(failed, behind);
    QVERIFY2(run.err.contains(reason), qPrintable(said));
}

QTEST_GUILESS_MAIN(InstallationLinksTest)
#include "tst_installation_links.moc"
