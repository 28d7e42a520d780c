// The panel with a publisher's key: a module is started only once the files of
// its run match what the publisher signed.
#include "launcher/activity_indicator.h"
#include "launcher/frm_menu.h"
#include "launcher/module_starter.h"
#include "launcher/picture.h"

#include "dialogs/message_dialogs.h"
#include "dialogs/transparent_memo.h"
#include "platform/file_ops.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include "launcher_test_support.h"
#include "publisher.h"
#include "running_file_server.h"
#include "test_files.h"

using namespace Qt::StringLiterals;
using launcher_test::DialogRecorder;
using launcher_test::StartRecorder;
using launcher_test::writeFile;
using test_files::readFile;

namespace {

const platform::TDateTime CentralAge = platform::encodeDateTime(2022, 6, 23, 75'025'123);
constexpr int RunTimeoutMs = 20'000;
const QByteArray Module = "#!/bin/sh\nexit 0\n";
const QByteArray Planted = "#!/bin/sh\necho planted\n";

// A central share with one module and one shared file, published and signed,
// and an installation that trusts the publisher's key.
class SignedInstallation {
public:
    explicit SignedInstallation(const Publisher& publisher) : m_publisher(publisher) {
        // This user's record of what was accepted and hashed, apart from the real one.
        qputenv("XDG_STATE_HOME", QFile::encodeName(m_root.filePath(u"state"_s)));
        QDir(m_root.path()).mkpath(u"install"_s);
        addCentral(u"common.ini"_s, "[suite]\n");
        addCentral(u"SysAdmin.exe"_s, Module);
    }
    ~SignedInstallation() { qunsetenv("XDG_STATE_HOME"); }

    QString install() const { return m_root.filePath(u"install"_s); }
    QString central() const { return m_root.filePath(u"central"_s); }
    QString module() const { return install() + u"/SysAdmin.exe"_s; }

    void addCentral(const QString& name, const QByteArray& content) {
        const QString path = central() + u'/' + name;
        writeFile(path, content);
        platform::stampFileAge(path, CentralAge);
    }
    QString publish(std::uint64_t release = 0, std::optional<qint64> expires = {}) const {
        return m_publisher.publish(central(), {}, release, expires);
    }
    void configure(const QByteArray& sourceLine) const {
        writeFile(install() + u"/Quorvia.ini"_s, "[Servidor]\n" + sourceLine + "\nChave Publica=" +
                                                     m_publisher.publicKeyLine() + "\n");
    }
    // Someone who can write the installation replaces the module and puts its
    // time back, as touch -r does.
    void plantModule() const {
        writeFile(module(), Planted);
        platform::stampFileAge(module(), CentralAge);
    }

private:
    const Publisher& m_publisher;
    QTemporaryDir m_root;
};

bool idle(const TFrmMenu& panel) {
    return !panel.pnlTemporizador->isVisible() && !panel.aciTemporizador->animate();
}

// Shows the panel, lets its start-up refresh end and clicks the module once:
// the click must start it.
bool clickStarts(TFrmMenu& panel, const StartRecorder& starts) {
    if (!panel.isVisible())
        panel.show();
    const qsizetype before = starts.started.size();
    if (!QTest::qWaitFor([&panel] { return idle(panel); }, RunTimeoutMs))
        return false;
    QTest::mouseClick(panel.imgAdmSistema, Qt::LeftButton);
    return QTest::qWaitFor([&] { return starts.started.size() == before + 1; }, RunTimeoutMs);
}

int manifestRequests(const RunningFileServer& server) {
    int count = 0;
    for (const QString& line : server.log())
        count += line.contains(u"quorvia-manifest.json"_s) ? 1 : 0;
    return count;
}

} // namespace

class VerifiedStartTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void changedModuleIsRestoredBeforeItStarts();
    void repeatedClickFetchesNoManifest();
    void moduleOnlyUnsignedBytesCouldReplaceIsRefused();
    void expiredManifestStartsWhatWasVerified();
    void onlyWhatWasSignedStarts_data();
    void onlyWhatWasSignedStarts();

private:
    Publisher m_publisher;
};

void VerifiedStartTest::initTestCase() {
    QCoreApplication::setApplicationName(u"Quorvia Arvento"_s);
    QVERIFY2(m_publisher.ready(), "minisign (Debian package minisign) must be installed");
}

// A module changed in place with its time kept is fetched again, from the
// signed central copy, before it starts: the click starts the publisher's bytes.
void VerifiedStartTest::changedModuleIsRestoredBeforeItStarts() {
    SignedInstallation inst(m_publisher);
    QCOMPARE(inst.publish(), QString());
    inst.configure("Local Exe=" + inst.central().toUtf8());
    StartRecorder starts;
    DialogRecorder dialogs;

    TFrmMenu panel(inst.install());
    QVERIFY(clickStarts(panel, starts));
    QCOMPARE(readFile(inst.module()), Module);

    inst.plantModule();
    QVERIFY(clickStarts(panel, starts));
    QCOMPARE(readFile(inst.module()), Module);
    QVERIFY(dialogs.shown.isEmpty());
}

// Over the server: the first click fetches the manifest once; a repeated click
// checks against the kept copy and asks for nothing more than the listing.
void VerifiedStartTest::repeatedClickFetchesNoManifest() {
    SignedInstallation inst(m_publisher);
    QCOMPARE(inst.publish(), QString());
    RunningFileServer server(inst.central());
    inst.configure("url=" + server.url().toUtf8());
    StartRecorder starts;

    TFrmMenu panel(inst.install());
    QVERIFY(clickStarts(panel, starts));
    server.stop(); // every answered request is logged now
    // The start-up refresh and the click each had a stale file, so each fetched
    // the manifest and its signature.
    QCOMPARE(manifestRequests(server), 4);

    RunningFileServer again(inst.central());
    inst.configure("url=" + again.url().toUtf8());
    TFrmMenu second(inst.install());
    for (int click = 0; click < 3; ++click)
        QVERIFY(clickStarts(second, starts));
    again.stop();
    QCOMPARE(manifestRequests(again), 0);
}

// The central module was rebuilt without publishing again: a module changed in
// place can only be replaced by bytes nobody signed, so it is not started and
// the program's dialog names the file.
void VerifiedStartTest::moduleOnlyUnsignedBytesCouldReplaceIsRefused() {
    SignedInstallation inst(m_publisher);
    QCOMPARE(inst.publish(), QString());
    inst.configure("Local Exe=" + inst.central().toUtf8());
    StartRecorder starts;
    DialogRecorder dialogs;

    TFrmMenu panel(inst.install());
    QVERIFY(clickStarts(panel, starts));

    inst.addCentral(u"SysAdmin.exe"_s, "#!/bin/sh\necho rebuilt, never signed\n");
    inst.plantModule();
    QTest::mouseClick(panel.imgAdmSistema, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(dialogs.shown.size(), 1, RunTimeoutMs);
    QCOMPARE(starts.started.size(), qsizetype(1));
    const QString& text = dialogs.shown.front().text;
    QVERIFY2(text.startsWith(u"Módulo não iniciado: só se inicia o que o publicador assinou."_s),
             qPrintable(text));
    QVERIFY2(text.contains(inst.module() + u": alterado, não confere com a versão publicada"_s),
             qPrintable(text));
    QCOMPARE(readFile(inst.module()), Planted);
    QVERIFY(idle(panel));
}

// Nobody renewed the manifest: modules verified before still start, and the
// person is told once that nothing new will be installed.
void VerifiedStartTest::expiredManifestStartsWhatWasVerified() {
    SignedInstallation inst(m_publisher);
    // Valid for a few seconds: accepted at the first click, expired by the next.
    const qint64 expires = QDateTime::currentSecsSinceEpoch() + 12;
    QCOMPARE(inst.publish(1, expires), QString());
    inst.configure("Local Exe=" + inst.central().toUtf8());
    StartRecorder starts;
    DialogRecorder dialogs;
    TFrmMenu panel(inst.install());
    QVERIFY(clickStarts(panel, starts));
    QVERIFY(dialogs.shown.isEmpty());

    QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentSecsSinceEpoch() > expires, 20000);
    QVERIFY(clickStarts(panel, starts));
    QVERIFY(clickStarts(panel, starts));
    QCOMPARE(dialogs.shown.size(), 1);
    QVERIFY2(dialogs.shown.front().text.startsWith(
                 u"A lista de arquivos assinada pelo publicador venceu em "_s),
             qPrintable(dialogs.shown.front().text));
}

void VerifiedStartTest::onlyWhatWasSignedStarts_data() {
    QTest::addColumn<bool>("published");  // the central copy has a signed manifest
    QTest::addColumn<QString>("planted"); // put in the installation, with the central time
    QTest::addColumn<QString>("picture");
    QTest::addColumn<bool>("started");
    QTest::addColumn<QString>("told"); // in the one dialog shown
    QTest::newRow("a module the publisher never listed")
        << true << u"Costs.exe"_s << u"imgCustos"_s << false
        << u"Costs.exe: não está na lista assinada pelo publicador"_s;
    QTest::newRow("no signed manifest to be had, none accepted before")
        << false << u"SysAdmin.exe"_s << u"imgAdmSistema"_s << false
        << u"SysAdmin.exe: não pôde ser conferido"_s;
    QTest::newRow("a shared file the publisher never listed")
        << true << u"gds32.dll"_s << u"imgAdmSistema"_s << true
        << u"gds32.dll\nO módulo foi iniciado."_s;
}

// Whatever someone put in the installation, a click starts only what the
// publisher signed, and the dialog says what was not and why. A shared file
// nobody listed is named once and stops nothing.
void VerifiedStartTest::onlyWhatWasSignedStarts() {
    QFETCH(bool, published);
    QFETCH(QString, planted);
    QFETCH(QString, picture);
    QFETCH(bool, started);
    QFETCH(QString, told);
    SignedInstallation inst(m_publisher);
    if (published)
        QCOMPARE(inst.publish(), QString());
    inst.configure("Local Exe=" + inst.central().toUtf8());
    const QString plantedPath = inst.install() + u'/' + planted;
    writeFile(plantedPath, Planted);
    platform::stampFileAge(plantedPath, CentralAge);
    StartRecorder starts;
    DialogRecorder dialogs;

    TFrmMenu panel(inst.install());
    panel.show();
    QVERIFY(QTest::qWaitFor([&panel] { return idle(panel); }, RunTimeoutMs));
    auto* target = panel.findChild<QWidget*>(picture);
    QVERIFY(target);
    for (int click = 0; click < 2; ++click) {
        QTest::mouseClick(target, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor(
            [&] {
                return idle(panel) && (starts.started.size() == (started ? click + 1 : 0)) &&
                       !dialogs.shown.isEmpty();
            },
            RunTimeoutMs));
    }
    // Told once for a shared file, at each click for a module not started.
    QCOMPARE(dialogs.shown.size(), started ? 1 : 2);
    QString text = dialogs.shown.front().text;
    text.replace(u"\r\n"_s, u"\n"_s);
    QVERIFY2(text.contains(told), qPrintable(text));
    QCOMPARE(readFile(plantedPath), Planted);
}

QTEST_MAIN(VerifiedStartTest)
#include "tst_verified_start.moc"
