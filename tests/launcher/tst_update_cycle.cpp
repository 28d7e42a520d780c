/*
 * Exercises the launcher panel and its update cycle from end to end, against a real temporary
 * share folder or a local file server. It uses a helper process that holds the installation lock,
 * and recorders for dialogs, error boxes and module starts. Each test builds an Installation whose
 * settings name a share or a server URL, stamps the central files with a fixed age, shows the
 * panel and waits until the run panel is hidden and the indicator stops. It then checks the copied
 * files, the window caption, the dialogs shown and which modules started, in what order. Two tests
 * drive UpdateCycle alone through its signals, and a data-driven test swaps the support mail
 * sender for a hook.
 */
#include "launcher/activity_indicator.h"
#include "launcher/frm_menu.h"
#include "launcher/module_starter.h"
#include "launcher/picture.h"
#include "launcher/support_mail.h"
#include "launcher/update_cycle.h"

#include "dialogs/message_dialogs.h"
#include "dialogs/transparent_memo.h"
#include "platform/file_ops.h"
#include "update/server_settings.h"

#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include "launcher_test_support.h"
#include "running_file_server.h"
#include "test_files.h"

using namespace Qt::StringLiterals;
using launcher_test::DialogRecorder;
using launcher_test::ErrorBoxRecorder;
using launcher_test::StartRecorder;
using launcher_test::writeFile;
using test_files::ageOf;

namespace {

// Fixed age stamped on every central file. Tests compare an installed file's age with it to show
// the file came from the central copy with its age kept, not merely that a file of that name
// exists.
const platform::TDateTime CentralAge = platform::encodeDateTime(2022, 6, 23, 75'025'123);
// Upper bound for every QTRY wait and for the helper process's output and exit. A wait ends as
// soon as its condition holds, so fast runs do not pay the full time.
constexpr int RunTimeoutMs = 20'000;

// An installation folder and a central share beside it, in one temporary folder.
class Installation {
public:
    // Creates the central Relatorio subfolder up front so report files can be placed under it.
    // Everything lives inside m_root and disappears with it.
    Installation() {
        QDir(m_root.path()).mkpath(u"install"_s);
        QDir(m_root.path()).mkpath(u"central/Relatorio"_s);
    }
    QString install() const { return m_root.filePath(u"install"_s); }
    QString central() const { return m_root.filePath(u"central"_s); }
    QString marker() const { return m_root.filePath(u"started.log"_s); }

    // Rewrites the whole settings file, so the last configureServer or configureShare call decides
    // the source.
    void configureServer(const QString& url) {
        writeFile(install() + u"/Quorvia.ini"_s, "[Servidor]\nurl=" + url.toUtf8() + "\n");
    }
    // Names a folder as the source through the Local Exe key. The folder need not exist yet, which
    // is what the outage test relies on.
    void configureShare(const QString& share) {
        writeFile(install() + u"/Quorvia.ini"_s, "[Servidor]\nLocal Exe=" + share.toUtf8() + "\n");
    }
    // The age is stamped after writing because writing the content would otherwise leave the file
    // with the current time.
    void addCentralFile(const QString& relative, const QByteArray& content) {
        const QString path = central() + u'/' + relative;
        writeFile(path, content);
        platform::stampFileAge(path, CentralAge);
    }
    // A module program that notes its name and working folder when started.
    void addCentralModule(const QString& name) {
        const QString path = central() + u'/' + name;
        // The shell script appends its own file name ($0 as it was started) and the folder it runs
        // in. The marker lies outside both install and central, so copying modules never carries
        // it along.
        writeFile(path,
                  "#!/bin/sh\necho \"$(basename \"$0\") $PWD\" >> '" + marker().toUtf8() + "'\n");
        // Execute bits are added for owner, group and others so /bin/sh can run the script
        // directly as a program.
        QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner |
                                        QFileDevice::ExeGroup | QFileDevice::ExeOther);
        // Stamped last, after the permission change, so the age compared later is CentralAge.
        platform::stampFileAge(path, CentralAge);
    }
    // One entry per module start, in the form "name folder". The list is empty while nothing has
    // started, because the marker does not exist yet.
    QStringList startedModules() const {
        QFile file(marker());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

private:
    // Each Installation gets its own temporary root, removed when the object goes, so tests never
    // see each other's files.
    QTemporaryDir m_root;
};

// Another process holding the installation's lock until release().
class LockHolder {
public:
    // The helper is started with "hold" and the installation path. It reports "locked" on its
    // output and exits after reading a newline, as holds() and release() expect.
    explicit LockHolder(const QString& installation) {
        m_process.start(QStringLiteral(UPDATE_RUN_HELPER_BINARY), {u"hold"_s, installation});
    }
    ~LockHolder() {
        // Killed on destruction so the lock is freed even when a test fails before calling
        // release().
        m_process.kill();
        m_process.waitForFinished();
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // Waits until it says it holds the lock.
    bool holds() {
        // Reads only the first line the helper writes; anything other than exactly "locked" (after
        // trimming) counts as not holding.
        return m_process.waitForStarted() && m_process.waitForReadyRead(RunTimeoutMs) &&
               m_process.readLine().trimmed() == "locked";
    }
    // Lets go of the lock and ends.
    bool release() {
        // The newline tells the helper to let go. Success means it exited within RunTimeoutMs.
        m_process.write("\n");
        return m_process.waitForFinished(RunTimeoutMs);
    }

private:
    QProcess m_process;
};

// True only once a run is over: the run panel is hidden and the indicator has stopped. Before the
// first run the panel is still visible, so idle is false then too.
bool idle(const TFrmMenu& panel) {
    return !panel.pnlTemporizador->isVisible() && !panel.aciTemporizador->animate();
}

// Caption the panel shows after a finished run: the application name set in initTestCase followed
// by the elapsed time, for example "00:03.482".
const QRegularExpression
    RunCaption(u"^Quorvia Arvento Tempo do update : \\d\\d:\\d\\d\\.\\d{3}$"_s);

} // namespace

// The panel's update cycle against a real share folder and the real engine.
class UpdateCycleTest : public QObject {
    Q_OBJECT
private slots:
    // Set before any panel exists, because the post-run caption checked by RunCaption begins with
    // this name.
    void initTestCase() { QCoreApplication::setApplicationName(u"Quorvia Arvento"_s); }
    void startupRefreshFetchesSharedFiles();
    void clickRefreshesAndStartsModule();
    void fileServerRefreshesAndStartsModule();
    void unreachableServerShowsErrorEachAttempt();
    void missingModuleIsReportedWithItsPath();
    void withoutSourceNothingHappens();
    void failedPreparationKeepsPanelUntilLaterRun();
    void clicksDuringRunStartEachModuleOnceInOrder();
    void runWaitsForAnotherProcessOnTheFolder();
    void cycleQueuesBehindTheLockWithoutAWindow();
    void cycleReportsARunThatCannotBePrepared();
    void supportMail_data();
    void supportMail();
};

void UpdateCycleTest::startupRefreshFetchesSharedFiles() {
    Installation inst;
    inst.configureShare(inst.central());
    inst.addCentralFile(u"common.ini"_s, "[suite]\n");
    inst.addCentralFile(u"Relatorio/RelSysAdmin.rav"_s, "report");
    inst.addCentralFile(u"NotShared.dll"_s, "never asked for");

    // Building the panel does not start a run: the run panel is shown to itself but the indicator
    // is still. The start-up refresh follows show().
    TFrmMenu panel(inst.install());
    QVERIFY(panel.pnlTemporizador->isVisibleTo(&panel));
    QVERIFY(!panel.aciTemporizador->animate());
    QCOMPARE(panel.windowTitle(), u"Quorvia Orbel [2022.01.00]"_s);
    panel.show();
    QVERIFY(panel.pnlTemporizador->isVisible());

    QTRY_VERIFY_WITH_TIMEOUT(idle(panel), RunTimeoutMs);
    QVERIFY2(RunCaption.match(panel.windowTitle()).hasMatch(), qPrintable(panel.windowTitle()));
    for (const QString& name : {u"common.ini"_s, u"Relatorio/RelSysAdmin.rav"_s}) {
        platform::TDateTime age = -1.0;
        QVERIFY2(platform::tryReadFileAge(inst.install() + u'/' + name, age), qPrintable(name));
        QCOMPARE(age, CentralAge);
    }
    // A file present centrally but never asked for by the refresh stays absent from the
    // installation.
    QVERIFY(!QFile::exists(inst.install() + u"/NotShared.dll"_s));
}

void UpdateCycleTest::clickRefreshesAndStartsModule() {
    Installation inst;
    inst.configureShare(inst.central());
    inst.addCentralModule(u"SysAdmin.exe"_s);
    DialogRecorder dialogs;

    TFrmMenu panel(inst.install());
    panel.show();
    QTRY_VERIFY_WITH_TIMEOUT(idle(panel), RunTimeoutMs);
    // Reset so that the RunCaption match below proves the click's own run rewrote the title.
    panel.setWindowTitle(u"before the click"_s);

    QTest::mouseClick(panel.imgAdmSistema, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(inst.startedModules().size(), 1, RunTimeoutMs);
    // Started from the launcher's own current folder, not the installation folder.
    QCOMPARE(inst.startedModules().front(), u"SysAdmin.exe "_s + QDir::currentPath());
    // The selected module is the installed copy's path, not the central one.
    QCOMPARE(panel.selectedModule(), inst.install() + u"/SysAdmin.exe"_s);
    QVERIFY(idle(panel));
    QVERIFY2(RunCaption.match(panel.windowTitle()).hasMatch(), qPrintable(panel.windowTitle()));
    QCOMPARE(ageOf(inst.install() + u"/SysAdmin.exe"_s), CentralAge);
    QVERIFY(dialogs.shown.isEmpty());
}

void UpdateCycleTest::fileServerRefreshesAndStartsModule() {
    Installation inst;
    inst.addCentralFile(u"common.ini"_s, "[suite]\n");
    inst.addCentralFile(u"Relatorio/RelBilling.rav"_s, "report");
    inst.addCentralModule(u"Billing.exe"_s);
    // Serves the central folder over HTTP; its URL becomes the source in place of a share.
    RunningFileServer server(inst.central());
    inst.configureServer(server.url());
    StartRecorder starts;
    DialogRecorder dialogs;

    TFrmMenu panel(inst.install());
    panel.show();
    QTRY_VERIFY_WITH_TIMEOUT(idle(panel), RunTimeoutMs);
    QVERIFY(QFile::exists(inst.install() + u"/common.ini"_s));
    QVERIFY(QFile::exists(inst.install() + u"/Relatorio/RelBilling.rav"_s));

    QTest::mouseClick(panel.imgFaturamento, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(inst.startedModules().size(), 1, RunTimeoutMs);
    // StartRecorder sees the requested name, while startedModules proves the copied script
    // actually ran.
    QCOMPARE(starts.started, QStringList{u"Billing.exe"_s});
    QCOMPARE(ageOf(inst.install() + u"/Billing.exe"_s), CentralAge);
    QVERIFY(dialogs.shown.isEmpty());
}

// No error box for a server that does not answer: each click on a module that
// is not installed says so, and why, in the program's dialog; the start-up
// refresh says nothing. The panel goes with each run.
void UpdateCycleTest::unreachableServerShowsErrorEachAttempt() {
    Installation inst;
    QTcpServer probe; // a loopback port that nobody listens on once closed
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    // Points the source at the closed loopback port.
    inst.configureServer(u"http://127.0.0.1:%1"_s.arg(port));
    ErrorBoxRecorder errors;
    DialogRecorder dialogs;
    StartRecorder starts;

    TFrmMenu panel(inst.install());
    panel.show();
    // Waits for the caption rather than idle alone, so the start-up run is known to have ended
    // even though it could reach nothing.
    QTRY_VERIFY_WITH_TIMEOUT(RunCaption.match(panel.windowTitle()).hasMatch(), RunTimeoutMs);
    QVERIFY(idle(panel));
    QVERIFY(dialogs.shown.isEmpty());

    // Two clicks show that the message comes on every attempt, not just the first.
    for (int click = 1; click <= 2; ++click) {
        QTest::mouseClick(panel.imgAdmSistema, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(dialogs.shown.size(), click, RunTimeoutMs);
        QVERIFY(idle(panel));
        QCOMPARE(dialogs.shown.back().caption, u"Aviso"_s);
        QCOMPARE(dialogs.shown.back().text.split(u'\n').value(0).trimmed(),
                 u"Módulo não instalado."_s);
        QVERIFY2(dialogs.shown.back().text.contains(
                     u"A cópia central dos módulos não pôde ser acessada"_s),
                 qPrintable(dialogs.shown.back().text));
    }
    // The outage is reported only through the program's own dialog, never through an error box.
    QVERIFY(errors.calls.isEmpty());
    QVERIFY(starts.started.isEmpty());
}

void UpdateCycleTest::missingModuleIsReportedWithItsPath() {
    Installation inst;
    inst.configureShare(inst.central());
    inst.addCentralFile(u"common.ini"_s, "[suite]\n"); // a share in place, without the module
    DialogRecorder dialogs;
    StartRecorder starts;

    TFrmMenu panel(inst.install());
    panel.show();
    QTRY_VERIFY_WITH_TIMEOUT(idle(panel), RunTimeoutMs);
    QTest::mouseClick(panel.imgFaturamento, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(dialogs.shown.size(), 1, RunTimeoutMs);
    // Caption "Informação" here, against "Aviso" for an unreachable server: the share answered but
    // lacks the module.
    QCOMPARE(dialogs.shown.front().caption, u"Informação"_s);
    const QStringList lines = dialogs.shown.front().text.split(u'\n');
    // Exactly three lines: the headline, the installed path looked for, and the advice with the
    // support address.
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.at(0).trimmed(), u"Módulo não instalado."_s);
    QCOMPARE(lines.at(1).trimmed(), inst.install() + u"/Billing.exe"_s);
    // And what to do about it.
    QVERIFY2(lines.at(2).contains(u"nem na cópia central"_s), qPrintable(lines.at(2)));
    QVERIFY2(lines.at(2).contains(u"suporte@quorvia.com.br"_s), qPrintable(lines.at(2)));
    QVERIFY(idle(panel)); // the run was over before the message
    QVERIFY(starts.started.isEmpty());
}

void UpdateCycleTest::withoutSourceNothingHappens() {
    Installation inst; // no settings file at all
    inst.addCentralModule(u"SysAdmin.exe"_s);
    DialogRecorder dialogs;
    ErrorBoxRecorder errors;
    StartRecorder starts;

    TFrmMenu panel(inst.install());
    panel.show();
    // Waits with the default QTRY timeout for the start-up timer to go off, which must not start
    // anything without a source.
    QTRY_VERIFY(!panel.Timer1->isActive()); // the start-up timer has fired
    QTest::mouseClick(panel.imgAdmSistema, Qt::LeftButton);
    // Nothing signals "no run happened", so a short fixed wait gives any run the chance to appear
    // before the panel is checked.
    QTest::qWait(300);
    QVERIFY(panel.pnlTemporizador->isVisible());
    QVERIFY(!panel.aciTemporizador->animate());
    // The title is still the one the panel starts with, so no run ever ended.
    QCOMPARE(panel.windowTitle(), u"Quorvia Orbel [2022.01.00]"_s);
    QVERIFY(dialogs.shown.isEmpty());
    QVERIFY(errors.calls.isEmpty());
    QVERIFY(starts.started.isEmpty());
}

// A share that is not there (not mounted) is an outage, not an error: each
// click on a module not installed says so, the panel goes with each run, and
// once the share is back the next click installs and starts the module.
void UpdateCycleTest::failedPreparationKeepsPanelUntilLaterRun() {
    Installation inst;
    // This folder does not exist until the rename below, so the share starts out missing.
    const QString share = inst.central() + u"-not-yet"_s;
    inst.configureShare(share);
    inst.addCentralModule(u"SysAdmin.exe"_s); // reachable only once renamed to the share
    ErrorBoxRecorder errors;
    DialogRecorder dialogs;
    StartRecorder starts;

    TFrmMenu panel(inst.install());
    panel.show();
    QTRY_VERIFY_WITH_TIMEOUT(RunCaption.match(panel.windowTitle()).hasMatch(), RunTimeoutMs);
    QVERIFY(idle(panel));

    QTest::mouseClick(panel.imgAdmSistema, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(dialogs.shown.size(), 1, RunTimeoutMs);
    QVERIFY(idle(panel));
    // Offline, the module is named as its people call it, not by its path.
    QVERIFY2(dialogs.shown.front().text.contains(u"Administração do Sistema"_s),
             qPrintable(dialogs.shown.front().text));
    QVERIFY(starts.started.isEmpty());

    // Once the share is back, the next run completes and starts the module.
    QVERIFY(QDir().rename(inst.central(), share));
    QTest::mouseClick(panel.imgAdmSistema, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(starts.started, QStringList{u"SysAdmin.exe"_s}, RunTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(idle(panel), RunTimeoutMs);
    // Still one dialog: the successful second run added none.
    QCOMPARE(dialogs.shown.size(), 1);
    QVERIFY(errors.calls.isEmpty());
    QVERIFY2(RunCaption.match(panel.windowTitle()).hasMatch(), qPrintable(panel.windowTitle()));
}

void UpdateCycleTest::clicksDuringRunStartEachModuleOnceInOrder() {
    Installation inst;
    inst.configureShare(inst.central());
    inst.addCentralModule(u"SysAdmin.exe"_s);
    inst.addCentralModule(u"Billing.exe"_s);
    inst.addCentralModule(u"Supremo.exe"_s);
    inst.addCentralFile(u"common.ini"_s, "[suite]\n");
    StartRecorder starts;

    TFrmMenu panel(inst.install());
    panel.show();
    // All in one turn of the event loop: the first run is still going on when the
    // others arrive, and so is the start-up refresh the timer adds behind them.
    QTest::mouseClick(panel.imgAdmSistema, Qt::LeftButton);
    QTest::mouseClick(panel.imgFaturamento, Qt::LeftButton);
    QTest::mouseClick(panel.imgAdmSistema, Qt::LeftButton);
    QTest::mouseClick(panel.imgSuporteRemoto2, Qt::LeftButton);
    QTest::mouseClick(panel.imgFaturamento, Qt::LeftButton);
    // Checked right after the clicks, before the event loop has run: the panel is already showing
    // a run.
    QVERIFY(panel.pnlTemporizador->isVisible());

    QTRY_COMPARE_WITH_TIMEOUT(starts.started.size(), 3, RunTimeoutMs);
    // Five clicks give three starts, in first-click order. The repeated SysAdmin and Billing
    // clicks add nothing.
    QCOMPARE(starts.started, (QStringList{u"SysAdmin.exe"_s, u"Billing.exe"_s, u"Supremo.exe"_s}));
    QTRY_VERIFY_WITH_TIMEOUT(idle(panel), RunTimeoutMs); // after the queued start-up refresh
    // The queued start-up refresh, finished by now, started no module.
    QCOMPARE(starts.started.size(), 3);
    QTRY_COMPARE_WITH_TIMEOUT(inst.startedModules().size(), 3, RunTimeoutMs);
    QStringList names;
    for (const QString& line : inst.startedModules())
        names.append(line.section(u' ', 0, 0));
    // The modules run as separate processes, so their lines in the marker need not follow start
    // order. Sorting compares only which ones ran.
    names.sort();
    QCOMPARE(names, (QStringList{u"Billing.exe"_s, u"Supremo.exe"_s, u"SysAdmin.exe"_s}));
}

// Another process (the command, another workstation) is updating the folder: the
// panel waits without blocking, says so, and its clicks start once that is over.
void UpdateCycleTest::runWaitsForAnotherProcessOnTheFolder() {
    Installation inst;
    inst.configureShare(inst.central());
    inst.addCentralModule(u"SysAdmin.exe"_s);
    inst.addCentralModule(u"Billing.exe"_s);
    inst.addCentralFile(u"common.ini"_s, "[suite]\n");
    StartRecorder starts;
    // The lock is taken before the panel exists, so even the start-up refresh has to wait.
    LockHolder holder(inst.install());
    QVERIFY(holder.holds());

    TFrmMenu panel(inst.install());
    panel.show();
    QTRY_VERIFY(panel.lblAguardando->isVisible()); // the start-up refresh is due
    QCOMPARE(panel.lblAguardando->text(), u"Aguardando outra atualização"_s);
    QVERIFY(panel.pnlTemporizador->isVisible());
    QVERIFY(panel.aciTemporizador->animate());
    // The window goes on: clicks are taken and wait their turn.
    QTest::mouseClick(panel.imgAdmSistema, Qt::LeftButton);
    QTest::mouseClick(panel.imgFaturamento, Qt::LeftButton);
    // A fixed wait during which the lock is still held: the label stays, nothing starts and no
    // file is copied.
    QTest::qWait(700);
    QVERIFY(panel.lblAguardando->isVisible());
    QVERIFY(panel.aciTemporizador->animate());
    QVERIFY(starts.started.isEmpty());
    QVERIFY(!QFile::exists(inst.install() + u"/common.ini"_s));

    QVERIFY(holder.release());
    QTRY_COMPARE_WITH_TIMEOUT(starts.started.size(), 2, RunTimeoutMs);
    QCOMPARE(starts.started, (QStringList{u"SysAdmin.exe"_s, u"Billing.exe"_s}));
    QTRY_VERIFY_WITH_TIMEOUT(idle(panel), RunTimeoutMs);
    QVERIFY(!panel.lblAguardando->isVisible());
    // Once the lock is released, the refresh behind the clicks copied the shared file.
    QCOMPARE(platform::fileExists(inst.install() + u"/common.ini"_s), true);
}

namespace {

// What a cycle reported, in order, without any window.
struct CycleRecorder {
    // Turns each UpdateCycle signal into a string in events, so a test can compare the whole
    // sequence at once. runEnded also checks that the summary's elapsed time is never negative.
    explicit CycleRecorder(UpdateCycle& cycle) {
        QObject::connect(&cycle, &UpdateCycle::waitingForLock, [this] { events << u"waiting"_s; });
        QObject::connect(&cycle, &UpdateCycle::runStarting, [this] { events << u"starting"_s; });
        QObject::connect(&cycle, &UpdateCycle::fileProgress, [this](int done, int total) {
            events << u"%1/%2"_s.arg(done).arg(total);
        });
        QObject::connect(&cycle, &UpdateCycle::runNotPrepared, [this](const QString& message) {
            events << u"not prepared: "_s + message;
        });
        QObject::connect(&cycle, &UpdateCycle::runEnded,
                         [this](const UpdateRunRequest& run, const update::RunSummary& summary) {
                             QVERIFY(summary.elapsedMs >= 0);
                             events << u"ended "_s + run.moduleName;
                         });
    }
    QStringList events;
};

} // namespace

// The cycle alone: requests wait behind another process's lock, a repeated one
// is dropped, and once the lock is free each run reports its progress and end
// in the order the requests came.
void UpdateCycleTest::cycleQueuesBehindTheLockWithoutAWindow() {
    Installation inst;
    inst.configureShare(inst.central());
    inst.addCentralModule(u"SysAdmin.exe"_s);
    inst.addCentralModule(u"Billing.exe"_s);
    inst.addCentralFile(u"common.ini"_s, "[suite]\n");
    LockHolder holder(inst.install());
    QVERIFY(holder.holds());

    // The cycle is built only from the settings read from the installation folder; no panel is
    // involved.
    UpdateCycle cycle(update::readServerSettings(inst.install()));
    QVERIFY(cycle.configured());
    CycleRecorder recorder(cycle);
    cycle.request({u"SysAdmin.exe"_s, false, true});
    cycle.request({u"Billing.exe"_s, true, true});
    // A repeat of a request that is already waiting. It is dropped, so only two runs end below.
    cycle.request({u"SysAdmin.exe"_s, false, true});
    // Three requests yield a single "waiting" event, emitted synchronously by the first.
    QCOMPARE(recorder.events, QStringList{u"waiting"_s});
    QVERIFY(cycle.busy());
    QVERIFY(cycle.hasWaiting());
    // Three retry periods pass while the lock is held, and no run starts.
    QTest::qWait(3 * UpdateCycle::LockRetryMs);
    QVERIFY(!recorder.events.contains(u"starting"_s));

    QVERIFY(holder.release());
    QTRY_VERIFY_WITH_TIMEOUT(!cycle.busy(), RunTimeoutMs);
    // How many "waiting" events retries add depends on timing, so they are removed before the
    // exact comparison.
    recorder.events.removeAll(u"waiting"_s);
    // Each run reports 0/n before any file and n/n at the end. SysAdmin moves one file (0/1, 1/1).
    // Billing moves two, the module and common.ini (0/2 to 2/2), which the file checks after it
    // confirm.
    QCOMPARE(recorder.events,
             (QStringList{u"starting"_s, u"0/1"_s, u"1/1"_s, u"ended SysAdmin.exe"_s, u"starting"_s,
                          u"0/2"_s, u"1/2"_s, u"2/2"_s, u"ended Billing.exe"_s}));
    QVERIFY(platform::fileExists(inst.install() + u"/Billing.exe"_s));
    QVERIFY(platform::fileExists(inst.install() + u"/common.ini"_s));
}

void UpdateCycleTest::cycleReportsARunThatCannotBePrepared() {
    Installation inst;
    inst.configureShare(inst.central());
    UpdateCycle cycle(update::readServerSettings(inst.install()));
    CycleRecorder recorder(cycle);
    // A name with "|" fails preparation within request() itself: "starting" then "not prepared",
    // and the cycle is not busy afterwards.
    cycle.request({u"Sys|Admin.exe"_s, false, true});
    QCOMPARE(recorder.events,
             (QStringList{u"starting"_s, u"not prepared: Invalid characters in path"_s}));
    QVERIFY(!cycle.busy());

    // Without a central copy the cycle takes no request at all.
    UpdateCycle unconfigured(update::readServerSettings(inst.central()));
    QVERIFY(!unconfigured.configured());
    CycleRecorder nothing(unconfigured);
    unconfigured.request({u"SysAdmin.exe"_s, false, true});
    QVERIFY(nothing.events.isEmpty());
    QVERIFY(!unconfigured.busy());
}

// Code 0 means sent and shows no dialog. Code 1 shows its fixed text. Code 4 lies outside the
// table and still shows the failure dialog, but with empty text.
void UpdateCycleTest::supportMail_data() {
    QTest::addColumn<uint>("code");
    QTest::addColumn<bool>("dialogShown");
    QTest::addColumn<QString>("text");
    QTest::newRow("sent") << 0u << false << QString();
    QTest::newRow("no mail program")
        << 1u << true << u"The user canceled one of the dialog boxes; no message was sent."_s;
    QTest::newRow("code outside the table") << 4u << true << QString();
}

void UpdateCycleTest::supportMail() {
    QFETCH(uint, code);
    QFETCH(bool, dialogShown);
    QFETCH(QString, text);
    Installation inst;
    DialogRecorder dialogs;
    QStringList recipients;
    // The hook replaces the mail sender only for this test's scope. It records the recipient and
    // returns the row's code.
    const platform::ScopedHook mail(supportMailSender(), [&](const QString& recipient) {
        recipients.append(recipient);
        return unsigned(code);
    });
    TFrmMenu panel(inst.install());
    // The panel is not shown; the click is handled synchronously, so the checks follow
    // immediately.
    QTest::mouseClick(panel.imgEmail, Qt::LeftButton);

    QCOMPARE(recipients.size(), 1);
    // The recipient passed to the sender is the address the icon's tooltip ends with.
    QVERIFY(panel.imgEmail->toolTip().endsWith(recipients.front()));
    QCOMPARE(dialogs.shown.size(), dialogShown ? 1 : 0);
    if (dialogShown) {
        QCOMPARE(dialogs.shown.front().caption, u"Falha"_s);
        QCOMPARE(dialogs.shown.front().text, text);
    }
}

QTEST_MAIN(UpdateCycleTest)
#include "tst_update_cycle.moc"
