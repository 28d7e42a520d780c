// cmake --install into a staging folder (DESTDIR): the files are where the
// desktop entry and the service units say they are, the units pass systemd's
// checks, and the installed programs run as the units start them.

#include "test_files.h"
#include "test_process.h"
#include "update/remote_run.h"
#include "update/server_settings.h"
#include "update/update_service_protocol.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <grp.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

using test_process::Outcome;

// An install or a unit check may take minutes on a loaded machine.
constexpr int ProcessTimeoutMs = 300000;

Outcome run(const QString& program, const QStringList& arguments,
            const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    return test_process::run(program, arguments, ProcessTimeoutMs, environment);
}

// "Key=value" lines of a desktop entry or unit file; a key given twice keeps all.
QMultiMap<QString, QString> keyValues(const QString& path) {
    QMultiMap<QString, QString> values;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return values;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        const qsizetype eq = line.indexOf(u'=');
        if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(u'[') || eq < 0)
            continue;
        values.insert(line.left(eq), line.mid(eq + 1));
    }
    return values;
}

bool isExecutableFile(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

// "NAME=value" of commented lines ("#NAME=value"): the defaults a settings file
// shows without setting them.
QMap<QString, QString> commentedAssignments(const QString& path) {
    QMap<QString, QString> values;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return values;
    static const QRegularExpression assignment(uR"(^#([A-Z_]+)=(.*)$)"_s);
    for (const QByteArray& raw : file.readAll().split('\n'))
        if (const auto match = assignment.match(QString::fromUtf8(raw).trimmed()); match.hasMatch())
            values.insert(match.captured(1), match.captured(2));
    return values;
}

// The unit's "Environment=NAME=value" defaults.
QMap<QString, QString> environmentDefaults(const QMultiMap<QString, QString>& unit) {
    QMap<QString, QString> values;
    for (const QString& setting : unit.values(u"Environment"_s)) {
        const qsizetype eq = setting.indexOf(u'=');
        values.insert(setting.left(eq), setting.mid(eq + 1));
    }
    return values;
}

QString groupName(gid_t gid) {
    const struct group* entry = ::getgrgid(gid);
    return entry ? QString::fromLocal8Bit(entry->gr_name) : QString();
}

} // namespace

class InstallTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void desktopEntry();
    void serviceUnit();
    void updateServiceUnits();
    void updateServiceSettings();
    void updateServiceStartsFromItsSocket();
    void refreshTimer();
    void unitVerifies_data();
    void unitVerifies();
    void manualPages_data();
    void manualPages();
    void exampleSettings();
    void installedProgramsRun_data();
    void installedProgramsRun();
    void installedProgramsHardened();

private:
    QTemporaryDir m_stage;
    QString staged(const QString& absolutePath) const { return m_stage.path() + absolutePath; }
    QString unitPath(const QString& unit) const {
        return staged(QStringLiteral(QUORVIA_INSTALL_PREFIX) + u"/lib/systemd/system/"_s + unit);
    }
};

void InstallTest::initTestCase() {
    QVERIFY(m_stage.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"DESTDIR"_s, m_stage.path());
    const Outcome outcome = run(QStringLiteral(QUORVIA_CMAKE_COMMAND),
                                {u"--install"_s, QStringLiteral(QUORVIA_BUILD_DIR)}, environment);
    QVERIFY2(outcome.exitCode == 0, qPrintable(outcome.out + outcome.err));
}

void InstallTest::desktopEntry() {
    const QString prefix = QStringLiteral(QUORVIA_INSTALL_PREFIX);
    const auto entry = keyValues(staged(prefix + u"/share/applications/quorvia-arvento.desktop"_s));
    QCOMPARE(entry.value(u"Type"_s), u"Application"_s);
    QVERIFY(!entry.value(u"Name"_s).isEmpty());

    // The launcher sits in its own folder, the one it keeps current.
    const QString exec = entry.value(u"Exec"_s);
    QCOMPARE(exec, QStringLiteral(QUORVIA_INSTALL_FOLDER) + u"/quorvia-arvento"_s);
    QVERIFY2(isExecutableFile(staged(exec)), qPrintable(exec));
    QCOMPARE(entry.value(u"Path"_s), QStringLiteral(QUORVIA_INSTALL_FOLDER));
    QVERIFY(QFileInfo(staged(QStringLiteral(QUORVIA_INSTALL_FOLDER) + u"/Relatorio"_s)).isDir());

    // A theme icon name, found in the hicolor theme.
    const QString icon = entry.value(u"Icon"_s);
    QVERIFY(!icon.isEmpty() && !icon.contains(u'/'));
    QDir hicolor(staged(prefix + u"/share/icons/hicolor"_s));
    QStringList found;
    for (const QString& size : hicolor.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString candidate = hicolor.filePath(size + u"/apps/"_s + icon + u".png"_s);
        if (QFileInfo(candidate).isFile())
            found << size;
    }
    QCOMPARE(found, QStringList{u"64x64"_s});
}

void InstallTest::serviceUnit() {
    const QString prefix = QStringLiteral(QUORVIA_INSTALL_PREFIX);
    const QString unitPath = staged(prefix + u"/lib/systemd/system/quorvia-fileserver.service"_s);
    const auto unit = keyValues(unitPath);
    QVERIFY2(!unit.isEmpty(), qPrintable(unitPath));

    const QStringList command = unit.value(u"ExecStart"_s).split(u' ', Qt::SkipEmptyParts);
    QVERIFY(command.size() >= 5);
    QCOMPARE(command[0], prefix + u"/bin/quorvia-fileserver"_s);
    QVERIFY2(isExecutableFile(staged(command[0])), qPrintable(command[0]));
    QCOMPARE(command.mid(1),
             (QStringList{u"--root"_s, u"${QUORVIA_ROOT}"_s, u"--listen"_s, u"${QUORVIA_LISTEN}"_s,
                          u"--state-dir"_s, u"${STATE_DIRECTORY}"_s, u"$QUORVIA_OPTIONS"_s}));
    // The fleet's reports are kept in a state folder of its own, for it alone.
    QCOMPARE(unit.value(u"StateDirectory"_s), u"quorvia-fileserver"_s);
    QCOMPARE(unit.value(u"StateDirectoryMode"_s), u"0700"_s);
    // Ready when it serves, reload reopens the log, and a wrong setting is not
    // restarted in a loop.
    QCOMPARE(unit.value(u"Type"_s), u"notify"_s);
    QCOMPARE(unit.value(u"ExecReload"_s), u"/bin/kill -HUP $MAINPID"_s);
    QCOMPARE(unit.value(u"RestartPreventExitStatus"_s), u"64 66 73"_s);

    // The settings file the unit reads is installed and sets both variables.
    QString environmentFile = unit.value(u"EnvironmentFile"_s);
    if (environmentFile.startsWith(u'-'))
        environmentFile.remove(0, 1);
    const auto settings = keyValues(staged(environmentFile));
    QVERIFY2(settings.value(u"QUORVIA_ROOT"_s).startsWith(u"/srv/"_s), qPrintable(environmentFile));
    QVERIFY(!settings.value(u"QUORVIA_LISTEN"_s).isEmpty());

    // Its own user and a read-only system.
    QCOMPARE(unit.value(u"DynamicUser"_s), u"yes"_s);
    QCOMPARE(unit.value(u"ProtectSystem"_s), u"strict"_s);
    QCOMPARE(unit.value(u"NoNewPrivileges"_s), u"yes"_s);
    QCOMPARE(unit.value(u"CapabilityBoundingSet"_s), QString());

    // The cache site the manual page points to.
    QVERIFY(
        QFileInfo(staged(prefix + u"/share/doc/quorvia-fileserver/nginx-site.conf"_s)).isFile());
}

void InstallTest::updateServiceUnits() {
    const QString prefix = QStringLiteral(QUORVIA_INSTALL_PREFIX);
    const QString folder = QStringLiteral(QUORVIA_INSTALL_FOLDER);

    // Listening where the launcher and quorvia-update ask, open to root and the
    // asking group only, started with the system.
    const auto socket = keyValues(unitPath(u"quorvia-updated.socket"_s));
    QCOMPARE(socket.values(u"ListenStream"_s),
             QStringList{QString::fromLatin1(update::service::DefaultSocketPath)});
    QCOMPARE(socket.value(u"SocketMode"_s), u"0660"_s);
    QCOMPARE(socket.value(u"SocketGroup"_s), QStringLiteral(QUORVIA_GROUP));
    QCOMPARE(socket.value(u"WantedBy"_s), u"sockets.target"_s);

    const auto service = keyValues(unitPath(u"quorvia-updated.service"_s));
    QVERIFY(!service.isEmpty());
    QCOMPARE(service.value(u"Type"_s), u"notify"_s);
    const QStringList command = service.value(u"ExecStart"_s).split(u' ', Qt::SkipEmptyParts);
    QCOMPARE(command.value(0), prefix + u"/sbin/quorvia-updated"_s);
    QVERIFY2(isExecutableFile(staged(command[0])), qPrintable(command[0]));
    QCOMPARE(command.mid(1),
             (QStringList{u"--dir"_s, folder, u"--group"_s, u"${QUORVIA_GROUP}"_s, u"--idle-exit"_s,
                          u"600"_s, u"$QUORVIA_UPDATED_OPTIONS"_s}));

    // An account of its own that outlives it, owner of the folder, and a state
    // folder systemd makes for that account.
    QCOMPARE(service.value(u"User"_s), QStringLiteral(QUORVIA_SERVICE_USER));
    QCOMPARE(service.value(u"Group"_s), QStringLiteral(QUORVIA_GROUP));
    QVERIFY(!service.contains(u"DynamicUser"_s));
    QCOMPARE(service.value(u"StateDirectory"_s), u"quorvia"_s);
    QCOMPARE(service.value(u"UMask"_s), u"0022"_s);

    // Writes the folder and nothing else, and never the files the package and
    // the administrator put there.
    QCOMPARE(service.value(u"ProtectSystem"_s), u"strict"_s);
    QCOMPARE(service.values(u"ReadWritePaths"_s), QStringList{folder});
    QCOMPARE(service.values(u"ReadOnlyPaths"_s).join(u' ').split(u' '),
             (QStringList{u"-"_s + folder + u"/quorvia-arvento"_s,
                          u"-"_s + folder + u'/' + update::SettingsFileName}));
    QCOMPARE(service.value(u"ProtectHome"_s), u"read-only"_s);
    QCOMPARE(service.value(u"NoNewPrivileges"_s), u"yes"_s);
    QCOMPARE(service.value(u"CapabilityBoundingSet"_s), QString());
    QCOMPARE(service.value(u"AmbientCapabilities"_s), QString());
    // Its peers' accounts must be the real ones.
    QVERIFY(!service.contains(u"PrivateUsers"_s));
}

void InstallTest::updateServiceSettings() {
    const auto service = keyValues(unitPath(u"quorvia-updated.service"_s));
    QString environmentFile = service.value(u"EnvironmentFile"_s);
    QVERIFY2(environmentFile.startsWith(u'-'), qPrintable(environmentFile)); // optional
    environmentFile.remove(0, 1);
    QCOMPARE(environmentFile, u"/etc/default/quorvia-updated"_s);

    // The settings file sets nothing; it shows the unit's defaults, commented,
    // and one for every variable the unit uses.
    const QString settings = staged(environmentFile);
    QVERIFY2(keyValues(settings).isEmpty(), qPrintable(settings));
    const QMap<QString, QString> defaults = environmentDefaults(service);
    QCOMPARE(defaults.value(u"QUORVIA_GROUP"_s), QStringLiteral(QUORVIA_GROUP));
    QCOMPARE(commentedAssignments(settings), defaults);
}

void InstallTest::updateServiceStartsFromItsSocket() {
    // As systemd starts it: the socket passed in LISTEN_FDS, the state folder
    // in STATE_DIRECTORY, the unit's own arguments. The group becomes this
    // test's own, and the folder a temporary one.
    const QString activate = QStandardPaths::findExecutable(u"systemd-socket-activate"_s);
    if (activate.isEmpty())
        QSKIP("systemd-socket-activate is not installed (Debian package systemd)");
    const QString group = groupName(::getegid());
    QVERIFY(!group.isEmpty());

    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString install = work.filePath(u"install"_s);
    const QString central = work.filePath(u"central"_s);
    const QString state = work.filePath(u"state"_s);
    const QString socket = work.filePath(u"update.sock"_s);
    QVERIFY(QDir().mkpath(install) && QDir().mkpath(state));
    test_files::writeFile(central + u"/Modulo"_s, "module bytes");
    test_files::writeFile(install + u'/' + update::SettingsFileName,
                          "[Servidor]\nLocal Exe=" + central.toUtf8() + "\n");

    const auto service = keyValues(unitPath(u"quorvia-updated.service"_s));
    QStringList arguments;
    for (const QString& word : service.value(u"ExecStart"_s).split(u' ', Qt::SkipEmptyParts)) {
        if (word == u"${QUORVIA_GROUP}"_s)
            arguments << group;
        else if (word == QStringLiteral(QUORVIA_INSTALL_FOLDER))
            arguments << install;
        else if (word != u"$QUORVIA_UPDATED_OPTIONS"_s) // empty by default
            arguments << word;
    }
    QCOMPARE(arguments.size(), 7);
    arguments[0] = staged(arguments[0]);

    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    server.start(activate,
                 QStringList{u"--listen="_s + socket, u"--setenv=STATE_DIRECTORY="_s + state} +
                     arguments);
    QVERIFY(server.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(socket).exists(), 10000);

    update::RemoteRun run(socket);
    QSignalSpy finished(&run, &update::RemoteRun::finished);
    QSignalSpy failed(&run, &update::RemoteRun::failed);
    run.start({install, u"Modulo"_s, false, update::TVerification::Mode::Install});
    QTRY_VERIFY_WITH_TIMEOUT(finished.count() + failed.count() > 0, 60000);
    QVERIFY2(failed.isEmpty(), failed.isEmpty() ? "" : qPrintable(failed[0][0].toString()));
    QCOMPARE(run.summary().fetched, 1);
    QCOMPARE(test_files::readFile(install + u"/Modulo"_s), QByteArray("module bytes"));

    // Still serving (the unit's idle end is minutes away) until stopped.
    QCOMPARE(server.state(), QProcess::Running);
    QVERIFY(test_process::signal(server, SIGTERM));
    QVERIFY(server.waitForFinished(10000));
}

void InstallTest::refreshTimer() {
    const QString prefix = QStringLiteral(QUORVIA_INSTALL_PREFIX);
    const QString folder = QStringLiteral(QUORVIA_INSTALL_FOLDER);

    // Every four hours, spread over an hour, made up after a time the machine
    // was off, and soon after start-up; enabled with the system.
    const auto timer = keyValues(unitPath(u"quorvia-update.timer"_s));
    QCOMPARE(timer.value(u"Unit"_s), u"quorvia-update.service"_s);
    QCOMPARE(timer.value(u"OnCalendar"_s), u"*-*-* 00/4:00:00"_s);
    QCOMPARE(timer.value(u"RandomizedDelaySec"_s), u"1h"_s);
    QCOMPARE(timer.value(u"Persistent"_s), u"true"_s);
    QVERIFY(!timer.value(u"OnBootSec"_s).isEmpty());
    QCOMPARE(timer.value(u"WantedBy"_s), u"timers.target"_s);

    // It asks the update service for the shared files, only where that
    // service listens and the workstation is set up.
    const auto service = keyValues(unitPath(u"quorvia-update.service"_s));
    QCOMPARE(service.value(u"Type"_s), u"oneshot"_s);
    const QStringList command = service.value(u"ExecStart"_s).split(u' ', Qt::SkipEmptyParts);
    QCOMPARE(command, (QStringList{prefix + u"/bin/quorvia-update"_s, u"--dir"_s, folder,
                                   u"--shared-files"_s}));
    QVERIFY2(isExecutableFile(staged(command[0])), qPrintable(command[0]));
    QCOMPARE(service.values(u"ConditionPathExists"_s),
             (QStringList{folder + u'/' + update::SettingsFileName,
                          QString::fromLatin1(update::service::DefaultSocketPath)}));
    // Offline (2) is no failed unit; a failed file (1) is.
    QCOMPARE(service.value(u"SuccessExitStatus"_s), u"2"_s);
    QVERIFY(!service.value(u"TimeoutStartSec"_s).isEmpty());

    // Root, which the service lets ask, but with nothing of root's power: no
    // capability, a read-only system, Unix sockets only.
    QVERIFY(!service.contains(u"User"_s));
    QCOMPARE(service.value(u"CapabilityBoundingSet"_s), QString());
    QCOMPARE(service.value(u"NoNewPrivileges"_s), u"yes"_s);
    QCOMPARE(service.value(u"ProtectSystem"_s), u"strict"_s);
    QCOMPARE(service.value(u"ProtectHome"_s), u"yes"_s);
    QCOMPARE(service.value(u"PrivateNetwork"_s), u"yes"_s);
    QCOMPARE(service.value(u"RestrictAddressFamilies"_s), u"AF_UNIX"_s);
    QVERIFY(!service.contains(u"ReadWritePaths"_s));

    // The installed quorvia-update takes the unit's arguments: pointed at a
    // folder that names no source, it says so (3), not wrong usage (64).
    QTemporaryDir empty;
    QVERIFY(empty.isValid());
    QStringList arguments = command.mid(1);
    arguments[1] = empty.path();
    const Outcome outcome = run(staged(command[0]), arguments);
    QVERIFY2(outcome.exitCode == 3, qPrintable(outcome.out + outcome.err));
}

void InstallTest::unitVerifies_data() {
    QTest::addColumn<QString>("unit");
    // The exposure systemd rates the unit (0 best, 10 worst) may not rise above
    // this; a socket has none.
    QTest::addColumn<double>("maxExposure");
    QTest::newRow("file server") << u"quorvia-fileserver.service"_s << 2.0;
    QTest::newRow("update service") << u"quorvia-updated.service"_s << 1.4;
    QTest::newRow("update socket") << u"quorvia-updated.socket"_s << -1.0;
    QTest::newRow("refresh") << u"quorvia-update.service"_s << 0.6;
    QTest::newRow("refresh timer") << u"quorvia-update.timer"_s << -1.0;
}

void InstallTest::unitVerifies() {
    QFETCH(QString, unit);
    QFETCH(double, maxExposure);
    const QString analyze = QStandardPaths::findExecutable(u"systemd-analyze"_s);
    if (analyze.isEmpty())
        QSKIP("systemd-analyze is not installed (Debian package systemd)");
    const QString prefix = QStringLiteral(QUORVIA_INSTALL_PREFIX);
    // verify looks for ExecStart's program on this machine, and for the units a
    // unit names: copies of every unit, naming the staged programs.
    QTemporaryDir units;
    const QDir installed(unitPath(QString()));
    const QStringList names = installed.entryList(QDir::Files);
    QVERIFY(names.contains(unit));
    for (const QString& name : names) {
        QFile original(installed.filePath(name));
        QVERIFY(original.open(QIODevice::ReadOnly));
        QByteArray text = original.readAll();
        text.replace("ExecStart=" + prefix.toUtf8() + '/',
                     "ExecStart=" + staged(prefix).toUtf8() + '/');
        QFile copy(units.filePath(name));
        QVERIFY(copy.open(QIODevice::WriteOnly));
        copy.write(text);
    }
    const QString path = units.filePath(unit);

    // Settings it does not understand are only warned about: the output must be empty.
    const Outcome verify = run(analyze, {u"verify"_s, u"--man=no"_s, path});
    QVERIFY2(verify.exitCode == 0 && verify.out.isEmpty() && verify.err.isEmpty(),
             qPrintable(verify.out + verify.err));
    if (maxExposure < 0)
        return;

    // The hardening as systemd itself rates it.
    const Outcome security =
        run(analyze, {u"security"_s, u"--offline=yes"_s, u"--no-pager"_s, path});
    const QRegularExpressionMatch level =
        QRegularExpression(uR"(Overall exposure level for \S+: (\d+\.\d+))"_s).match(security.out);
    QVERIFY2(level.hasMatch(), qPrintable(security.out + security.err));
    QVERIFY2(level.captured(1).toDouble() <= maxExposure, qPrintable(level.captured()));
}

void InstallTest::manualPages_data() {
    QTest::addColumn<QString>("page");
    for (const char* page :
         {"man1/quorvia-arvento.1", "man1/quorvia-update.1", "man1/quorvia-fileserver.1",
          "man1/quorvia-publish.1", "man1/quorvia-fleet.1", "man8/quorvia-updated.8"})
        QTest::newRow(page) << QString::fromLatin1(page);
}

void InstallTest::manualPages() {
    QFETCH(QString, page);
    QFile file(staged(QStringLiteral(QUORVIA_INSTALL_PREFIX) + u"/share/man/"_s + page + u".gz"_s));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    QCOMPARE(file.read(2), QByteArray("\x1f\x8b")); // gzip
}

void InstallTest::exampleSettings() {
    // The example, copied beside a launcher, configures a share and no server.
    QTemporaryDir folder;
    QVERIFY(QFile::copy(staged(QStringLiteral(QUORVIA_INSTALL_PREFIX) +
                               u"/share/doc/quorvia-arvento/examples/Quorvia.ini"_s),
                        folder.filePath(update::SettingsFileName)));
    const update::ServerSettings settings = update::readServerSettings(folder.path());
    QCOMPARE(settings.remotePath, u"/mnt/quorvia/"_s);
    QCOMPARE(settings.url, QString());
}

void InstallTest::installedProgramsRun_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("folder");
    QTest::newRow("quorvia-update") << u"quorvia-update"_s << u"bin"_s;
    QTest::newRow("quorvia-publish") << u"quorvia-publish"_s << u"bin"_s;
    QTest::newRow("quorvia-fleet") << u"quorvia-fleet"_s << u"bin"_s;
    QTest::newRow("quorvia-updated") << u"quorvia-updated"_s << u"sbin"_s;
}

void InstallTest::installedProgramsRun() {
    QFETCH(QString, name);
    QFETCH(QString, folder);
    const QString program =
        staged(QStringLiteral(QUORVIA_INSTALL_PREFIX) + u'/' + folder + u'/' + name);
    const Outcome outcome = run(program, {u"--version"_s});
    QCOMPARE(outcome.exitCode, 0);
    QCOMPARE(outcome.out, name + u' ' + QStringLiteral(QUORVIA_VERSION) + u'\n');
}

void InstallTest::installedProgramsHardened() {
    if (!QUORVIA_FORTIFIED)
        QSKIP("built without the hardening the packages have: QUORVIA_HARDEN off, no "
              "optimisation, a sanitizer, or a compiler other than GCC");
    // Every executable file installed, wherever it went.
    QStringList programs;
    QDirIterator files(m_stage.path(), QDir::Files | QDir::Executable | QDir::NoSymLinks,
                       QDirIterator::Subdirectories);
    while (files.hasNext())
        programs << files.next();
    QVERIFY2(programs.size() >= 3, qPrintable(programs.join(u' ')));
    const Outcome check = run(QStringLiteral(QUORVIA_CHECK_HARDENING), programs);
    QVERIFY2(check.exitCode == 0, qPrintable(check.out + check.err));
    QCOMPARE(check.out.count(u": hardened ("_s), programs.size());
}

QTEST_GUILESS_MAIN(InstallTest)
#include "tst_install.moc"
