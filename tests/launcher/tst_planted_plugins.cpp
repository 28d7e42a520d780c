#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QPluginLoader>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Someone of the installation's group can write the launcher's folder: whatever
// they put there (a qt.conf, plugin folders) must not make the launcher load a
// library of theirs. The real launcher runs from a copy in a temporary folder,
// with Qt's plugin trace on (QT_DEBUG_PLUGINS), which names every folder Qt
// searches for plugins and every plugin it loads.

namespace {

const QByteArray WindowLine = QByteArrayLiteral("quorvia.instance: window shown");
const QByteArray SearchLine = QByteArrayLiteral("checking directory path");
constexpr int StartWaitMs = 30'000;
const char* const MarkVariable = "QUORVIA_PLANTED_MARK";

struct LauncherRun {
    bool windowShown = false;
    QByteArray log;
};

// Starts the launcher, waits until its window shows (its plugins are loaded by
// then) or it ends, and ends it.
LauncherRun runLauncher(const QString& program, const QString& tempFolder, const QString& mark) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_DEBUG_PLUGINS"), QStringLiteral("1"));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("quorvia.instance.info=true"));
    env.insert(QStringLiteral("TMPDIR"), tempFolder);
    env.insert(QString::fromLatin1(MarkVariable), mark);
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    env.remove(QStringLiteral("QT_PLUGIN_PATH"));
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(QFileInfo(program).absolutePath());
    process.start(program, {});
    LauncherRun run;
    QDeadlineTimer deadline(StartWaitMs);
    while (!run.log.contains(WindowLine) && process.state() != QProcess::NotRunning &&
           !deadline.hasExpired()) {
        process.waitForReadyRead(200);
        run.log += process.readAllStandardError();
    }
    run.windowShown = run.log.contains(WindowLine);
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(StartWaitMs);
    }
    run.log += process.readAllStandardError();
    return run;
}

bool writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

class PlantedPluginsTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void plantedPluginLeavesAMark();
    void launcherLoadsOnlyQtsPlugins_data();
    void launcherLoadsOnlyQtsPlugins();

private:
    std::unique_ptr<QTemporaryDir> m_root;
    QString m_rootPath;
};

void PlantedPluginsTest::init() {
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_rootPath = QFileInfo(m_root->path()).canonicalFilePath();
    QVERIFY(QDir(m_rootPath).mkpath(QStringLiteral("tmp")));
}

// The mark this suite looks for does show when the planted plugin is loaded.
void PlantedPluginsTest::plantedPluginLeavesAMark() {
    const QString mark = m_rootPath + QStringLiteral("/loaded");
    qputenv(MarkVariable, QFile::encodeName(mark));
    QPluginLoader loader(QStringLiteral(PLANTED_PLUGIN));
    const bool loaded = loader.load();
    qunsetenv(MarkVariable);
    QVERIFY2(loaded, qPrintable(loader.errorString()));
    QVERIFY(QFile::exists(mark));
    QCOMPARE(loader.metaData().value(QStringLiteral("IID")).toString(),
             QStringLiteral("org.qt-project.Qt.QImageIOHandlerFactoryInterface"));
}

void PlantedPluginsTest::launcherLoadsOnlyQtsPlugins_data() {
    QTest::addColumn<QString>("confName");   // planted beside the launcher; empty: none
    QTest::addColumn<QString>("confText");   // %1: the planted folder outside
    QTest::addColumn<QString>("pluginRoot"); // gets platforms/ and imageformats/

    const QString pluginsElsewhere =
        QStringLiteral("[Paths]\nPrefix=/nonexistent\nPlugins=%1/evil\n");
    QTest::newRow("qt.conf naming a plugin folder elsewhere")
        << "qt.conf" << pluginsElsewhere << "evil";
    QTest::newRow("qt6.conf naming a plugin folder elsewhere")
        << "qt6.conf" << pluginsElsewhere << "evil";
    QTest::newRow("qt.conf naming a prefix elsewhere")
        << "qt.conf" << QStringLiteral("[Paths]\nPrefix=%1/evil\n") << "evil/plugins";
    // Without a prefix Qt takes the program's folder for one.
    QTest::newRow("qt.conf naming a folder beside the launcher")
        << "qt.conf" << QStringLiteral("[Paths]\nPlugins=planted\n") << "install/planted";
    QTest::newRow("plugin folders beside the launcher") << QString() << QString() << "install";
}

void PlantedPluginsTest::launcherLoadsOnlyQtsPlugins() {
    QFETCH(QString, confName);
    QFETCH(QString, confText);
    QFETCH(QString, pluginRoot);

    const QDir root(m_rootPath);
    const QString install = root.filePath(QStringLiteral("install"));
    const QString evil = root.filePath(QStringLiteral("evil"));
    QVERIFY(root.mkpath(install));
    const QString program = install + QStringLiteral("/quorvia-arvento");
    QVERIFY(QFile::copy(QStringLiteral(QUORVIA_ARVENTO_BINARY), program));
    if (!confName.isEmpty())
        QVERIFY(writeFile(install + u'/' + confName, confText.arg(m_rootPath).toUtf8()));

    // Whoever planted them makes them work: Qt's own platform plugins behind a
    // link, so that a launcher taken in still starts, and a plugin of theirs that
    // Qt loads with the image formats.
    const QString qtPlugins = QLibraryInfo::path(QLibraryInfo::PluginsPath);
    const QString planted = root.filePath(pluginRoot);
    QVERIFY(root.mkpath(planted + QStringLiteral("/imageformats")));
    QVERIFY(QFile::link(qtPlugins + QStringLiteral("/platforms"),
                        planted + QStringLiteral("/platforms")));
    QVERIFY(QFile::copy(QStringLiteral(PLANTED_PLUGIN),
                        planted + QStringLiteral("/imageformats/libplanted.so")));

    const QString mark = root.filePath(QStringLiteral("loaded"));
    const LauncherRun run = runLauncher(program, root.filePath(QStringLiteral("tmp")), mark);
    QVERIFY2(run.windowShown, run.log.constData());
    QVERIFY2(!QFile::exists(mark), "the planted plugin was loaded");

    // Qt did search for platform and image-format plugins, in its own folder only.
    QVERIFY2(run.log.contains(SearchLine + " \"" + QFile::encodeName(qtPlugins) + "/platforms\""),
             run.log.constData());
    QVERIFY2(
        run.log.contains(SearchLine + " \"" + QFile::encodeName(qtPlugins) + "/imageformats\""),
        run.log.constData());
    for (const QByteArray& line : run.log.split('\n')) {
        QVERIFY2(!line.contains(QFile::encodeName(install)), line.constData());
        QVERIFY2(!line.contains(QFile::encodeName(evil)), line.constData());
    }
}

QTEST_GUILESS_MAIN(PlantedPluginsTest)
#include "tst_planted_plugins.moc"
