// Someone outside the installation folder's group starts the launcher: they are
// told once, at start-up, which folder they cannot write and what fixes it.

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

constexpr uid_t OtherUid = 4243;
constexpr uid_t ServiceUid = 4301;
constexpr gid_t InstallGroup = 4242;

void writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

} // namespace

class ReadOnlyInstallationTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void toldOnceWhoCannotWrite_data();
    void toldOnceWhoCannotWrite();
    void keyedFolderOthersCanWrite();

private:
    QString m_setpriv;
};

// Every case opens the panel as a second user.
void ReadOnlyInstallationTest::init() {
    if (::geteuid() != 0)
        QSKIP("needs root to act as a second user");
    m_setpriv = QStandardPaths::findExecutable(u"setpriv"_s);
    if (m_setpriv.isEmpty())
        QSKIP("setpriv is not installed");
}

void ReadOnlyInstallationTest::toldOnceWhoCannotWrite_data() {
    QTest::addColumn<bool>("configured"); // a central copy is set in Quorvia.ini
    QTest::addColumn<int>("mode");        // of the installation folder, group 4242
    QTest::addColumn<bool>("member");     // the user is in the folder's group
    QTest::addColumn<bool>("told");
    QTest::addColumn<bool>("joinGroup"); // the fix named is membership of the folder's group
    QTest::addColumn<bool>("service");   // the update service owns the folder and answers for it
    QTest::newRow("outside the group") << true << 02775 << false << true << true << false;
    QTest::newRow("member of the group") << true << 02775 << true << false << false << false;
    QTest::newRow("folder nobody else may write") << true << 0755 << true << true << false << false;
    QTest::newRow("nothing to update from") << false << 0755 << false << false << false << false;
    QTest::newRow("the update service's folder") << true << 01755 << true << false << false << true;
}

void ReadOnlyInstallationTest::toldOnceWhoCannotWrite() {
    QFETCH(bool, configured);
    QFETCH(int, mode);
    QFETCH(bool, member);
    QFETCH(bool, told);
    QFETCH(bool, joinGroup);
    QFETCH(bool, service);
    const QString& setpriv = m_setpriv;

    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(::chmod(QFile::encodeName(root.path()).constData(), 0755) == 0);
    const QString install = root.filePath(u"install"_s);
    const QString share = root.filePath(u"share"_s);
    QVERIFY(QDir().mkpath(install + u"/Relatorio"_s));
    QVERIFY(QDir().mkpath(share));
    if (configured)
        writeFile(install + u"/Quorvia.ini"_s, "[Servidor]\nLocal Exe=" + share.toUtf8() + "\n");
    QVERIFY(::chown(QFile::encodeName(install).constData(), service ? ServiceUid : 0,
                    InstallGroup) == 0);
    QVERIFY(::chmod(QFile::encodeName(install).constData(), mode_t(mode)) == 0);
    // Only its socket matters before the first run.
    QLocalServer updateService;
    updateService.setSocketOptions(QLocalServer::WorldAccessOption);
    QVERIFY(updateService.listen(root.filePath(u"update.sock"_s)));

    QStringList arguments{u"--reuid=%1"_s.arg(OtherUid), u"--regid=%1"_s.arg(InstallGroup)};
    arguments << (member ? u"--groups=%1"_s.arg(InstallGroup) : u"--clear-groups"_s);
    if (!member) // outside the group: another primary group too
        arguments[1] = u"--regid=%1"_s.arg(InstallGroup + 10);
    arguments << QStringLiteral(PANEL_PROBE_BINARY) << install;
    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"QUORVIA_UPDATE_SOCKET"_s, service ? updateService.fullServerName()
                                                           : root.filePath(u"no-service.sock"_s));
    probe.setProcessEnvironment(environment);
    probe.start(setpriv, arguments);
    QVERIFY(probe.waitForFinished(60000));
    const QString out = QString::fromUtf8(probe.readAllStandardOutput());
    QVERIFY2(probe.exitCode() == 0 && out.endsWith(u"opened\n"_s),
             qPrintable(out + QString::fromUtf8(probe.readAllStandardError())));

    const QString warning = u"Este usuário não pode gravar na pasta de instalação"_s;
    QCOMPARE(out.count(warning), told ? 1 : 0);
    if (told) {
        QVERIFY2(out.contains(u"Aviso|"_s + warning + u"\\n"_s + install + u"\\n"_s),
                 qPrintable(out));
        const struct group* entry = ::getgrgid(InstallGroup);
        const QString group =
            entry ? QString::fromLocal8Bit(entry->gr_name) : QString::number(InstallGroup);
        // Joining a group that may not write there would not help.
        QCOMPARE(out.contains(u"incluir o usuário no grupo "_s + group + u'.'), joinGroup);
        QCOMPARE(out.contains(u"dar a pasta ao grupo quorvia"_s), !joinGroup);
    }
}

// With the publisher's key, a folder that others may write is no place to
// install or start anything from: said once at start-up, naming the folder.
void ReadOnlyInstallationTest::keyedFolderOthersCanWrite() {
    const QString& setpriv = m_setpriv;
    QTemporaryDir root;
    QVERIFY(::chmod(QFile::encodeName(root.path()).constData(), 0755) == 0);
    const QString install = root.filePath(u"install"_s);
    QVERIFY(QDir().mkpath(install));
    writeFile(install + u"/Quorvia.ini"_s,
              "[Servidor]\nLocal Exe=/nonexistent\n"
              "Chave Publica=RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3\n");
    QVERIFY(::chown(QFile::encodeName(install).constData(), 0, InstallGroup) == 0 &&
            ::chmod(QFile::encodeName(install).constData(), 02775) == 0);
    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"XDG_STATE_HOME"_s, root.filePath(u"state"_s));
    probe.setProcessEnvironment(environment);
    // A person of the folder's group, as the other cases.
    probe.start(setpriv,
                {u"--reuid=%1"_s.arg(OtherUid), u"--regid=%1"_s.arg(InstallGroup),
                 u"--groups=%1"_s.arg(InstallGroup), QStringLiteral(PANEL_PROBE_BINARY), install});
    QVERIFY(probe.waitForFinished(60000));
    const QString out = QString::fromUtf8(probe.readAllStandardOutput());
    QVERIFY2(probe.exitCode() == 0 && out.endsWith(u"opened\n"_s), qPrintable(out));
    const QString told = u"pode ser alterada por outros usuários"_s;
    QCOMPARE(out.count(told), 1);
    QVERIFY2(out.contains(install), qPrintable(out));
}

QTEST_MAIN(ReadOnlyInstallationTest)
#include "tst_read_only_installation.moc"
