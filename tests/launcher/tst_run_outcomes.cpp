// The panel when the central copy is out of reach or hands out what the
// publisher did not sign: what starts, what the person is told (read back as
// the dialog's copy-to-clipboard report) and that the waiting panel goes with
// every run.
#include "launcher/activity_indicator.h"
#include "launcher/frm_menu.h"
#include "launcher/installation_access.h"
#include "launcher/module_starter.h"
#include "launcher/picture.h"
#include "launcher/run_messages.h"
#include "launcher/verified_start.h"
#include "update/server_settings.h"
#include "update/update_run.h"
#include "update/update_service_protocol.h"

#include "dialogs/message_dialogs.h"
#include "dialogs/message_form.h"
#include "platform/file_ops.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include "launcher_test_support.h"
#include "publisher.h"
#include "raw_http_server.h"
#include "running_file_server.h"
#include "test_files.h"
#include "test_process.h"

using namespace Qt::StringLiterals;
using launcher_test::ErrorBoxRecorder;
using launcher_test::StartRecorder;
using launcher_test::writeFile;
using test_files::readFile;

namespace {

const platform::TDateTime OldAge = platform::encodeDateTime(2021, 1, 4, 36'000'000);
const platform::TDateTime CentralAge = platform::encodeDateTime(2022, 6, 23, 75'025'123);
constexpr int RunTimeoutMs = 20'000;
const QByteArray Module = "#!/bin/sh\nexit 0\n";
const QByteArray Rebuilt = "#!/bin/sh\necho rebuilt, never signed\n";
const QByteArray Planted = "#!/bin/sh\necho planted\n";
// Billing.exe as the clerks call it.
const QString Billing = QStringLiteral("Faturamento");

// What the program's dialog puts on the clipboard: caption, text and buttons.
QString report(const QString& caption, const QString& text) {
    const QString crlf = u"\r\n"_s;
    const QString divider = QString(27, u'-') + crlf;
    return divider + caption + crlf + divider + text + crlf + divider + u"OK   "_s + crlf + divider;
}

// Answers every dialog with OK and keeps its copy-to-clipboard report.
class ReportRecorder {
public:
    ReportRecorder()
        : m_hook([this](dialogs::TMessageForm& form) {
              reports.append(form.ComposeClipboardText());
              return 1;
          }) {}
    QStringList reports;

private:
    dialogs::ScopedModalHook m_hook;
};

// An installation, a central share beside it and this user's own record of
// what was accepted, in one temporary folder.
class Site {
public:
    Site() {
        qputenv("XDG_STATE_HOME", QFile::encodeName(m_root.filePath(u"state"_s)));
        QDir(m_root.path()).mkpath(u"install"_s);
        QDir(m_root.path()).mkpath(u"central"_s);
    }
    ~Site() { qunsetenv("XDG_STATE_HOME"); }
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    QString install() const { return m_root.filePath(u"install"_s); }
    QString central() const { return m_root.filePath(u"central"_s); }
    QString elsewhere(const QString& name) const { return m_root.filePath(name); }
    QString module() const { return install() + u"/Billing.exe"_s; }

    void addCentral(const QString& name, const QByteArray& content,
                    platform::TDateTime age = CentralAge) const {
        writeFile(central() + u'/' + name, content, age);
    }
    // The module as an older installation left it.
    void installModule(const QByteArray& content) const {
        writeFile(module(), content, OldAge);
        QFile::setPermissions(module(), QFile::permissions(module()) | QFileDevice::ExeOwner);
    }
    void configure(const QByteArray& sourceLine, const QByteArray& key = QByteArray()) const {
        QByteArray ini = "[Servidor]\n" + sourceLine + "\n";
        if (!key.isEmpty())
            ini += "Chave Publica=" + key + "\n";
        writeFile(install() + u"/Quorvia.ini"_s, ini);
    }

private:
    QTemporaryDir m_root;
};

bool idle(const TFrmMenu& panel) {
    return !panel.pnlTemporizador->isVisible() && !panel.aciTemporizador->animate();
}

// Shows the panel and waits for its start-up refresh to end.
bool shownAndIdle(TFrmMenu& panel) {
    panel.show();
    return QTest::qWaitFor([&panel] { return !panel.Timer1->isActive() && idle(panel); },
                           RunTimeoutMs);
}

// Clicks Faturamento and waits for its run to end: the module started, or a
// dialog shown.
bool clickBilling(TFrmMenu& panel, const StartRecorder& starts, const ReportRecorder& dialogs) {
    const qsizetype started = starts.started.size();
    const qsizetype told = dialogs.reports.size();
    QTest::mouseClick(panel.imgFaturamento, Qt::LeftButton);
    return QTest::qWaitFor(
        [&] {
            return idle(panel) &&
                   (starts.started.size() > started || dialogs.reports.size() > told);
        },
        RunTimeoutMs);
}

// The central copy's listing of one file with its size and digest.
QByteArray listingOf(const QString& name, const QByteArray& content) {
    return R"([{"fileName":")" + name.toUtf8() + R"(","age":"2022-06-23T20:50:25.123","size":)" +
           QByteArray::number(content.size()) + R"(,"sha256":")" +
           test_files::sha256Of(content).toHex() + R"("}])";
}

} // namespace

class RunOutcomesTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void outageStartsTheInstalledModule_data();
    void outageStartsTheInstalledModule();
    void outageIsToldOncePerOutage();
    void changedModuleIsNotStartedDuringAnOutage();
    void withdrawnBuildNeverStartsOffline();
    void startUpRefreshFollowsTheRelease();
    void notAllowedStartsOnlyTheAcceptedRelease();
    void outcomes_data();
    void outcomes();
    void runNotPreparedHidesThePanel();
    void progressShowsFilesAndBytes();
    void progressText_data();
    void progressText();

private:
    Publisher m_publisher;
};

void RunOutcomesTest::initTestCase() {
    QCoreApplication::setApplicationName(u"Quorvia Arvento"_s);
    QVERIFY2(m_publisher.ready(), "minisign (Debian package minisign) must be installed");
}

void RunOutcomesTest::outageStartsTheInstalledModule_data() {
    QTest::addColumn<QString>("outage"); // "stopped", "503", "share missing", "share empty"
    QTest::addColumn<bool>("verified");  // with the publisher's key, installed and verified before
    for (const bool withKey : {false, true}) {
        const char* suffix = withKey ? ", with a key" : "";
        QTest::addRow("file server stopped%s", suffix) << u"stopped"_s << withKey;
        QTest::addRow("file server answers 503%s", suffix) << u"503"_s << withKey;
        QTest::addRow("share not mounted: missing%s", suffix) << u"share missing"_s << withKey;
        QTest::addRow("share not mounted: empty%s", suffix) << u"share empty"_s << withKey;
    }
}

// Whatever keeps the central copy from being listed, a click starts the module
// installed here (with a key, the one this installation verified), the person
// is told once, and the waiting panel goes with each run.
void RunOutcomesTest::outageStartsTheInstalledModule() {
    QFETCH(QString, outage);
    QFETCH(bool, verified);
    Site site;
    StartRecorder starts;
    ErrorBoxRecorder errors;
    const QByteArray key = verified ? m_publisher.publicKeyLine() : QByteArray();
    if (verified) {
        // Installed and verified while the central copy could be reached.
        site.addCentral(u"Billing.exe"_s, Module);
        QCOMPARE(m_publisher.publish(site.central()), QString());
        site.configure("Local Exe=" + site.central().toUtf8(), key);
        ReportRecorder dialogs;
        TFrmMenu before(site.install());
        QVERIFY(shownAndIdle(before));
        QVERIFY(clickBilling(before, starts, dialogs));
        QCOMPARE(starts.started.size(), qsizetype(1));
        QVERIFY(dialogs.reports.isEmpty());
    } else {
        site.installModule(Module);
    }

    const QString empty = site.elsewhere(u"mnt"_s);
    QDir().mkpath(empty);
    RunningFileServer unavailable(empty); // serves a root that holds no files: 503
    quint16 stopped = unusedLoopbackPort();
    if (outage == u"stopped")
        site.configure("url=http://127.0.0.1:" + QByteArray::number(stopped), key);
    else if (outage == u"503")
        site.configure("url=" + unavailable.url().toUtf8(), key);
    else if (outage == u"share missing")
        site.configure("Local Exe=" + site.elsewhere(u"nowhere"_s).toUtf8(), key);
    else
        site.configure("Local Exe=" + empty.toUtf8(), key);

    ReportRecorder dialogs;
    const qsizetype before = starts.started.size();
    TFrmMenu panel(site.install());
    QVERIFY(shownAndIdle(panel));
    QVERIFY2(dialogs.reports.isEmpty(), qPrintable(dialogs.reports.join(u'\n')));
    for (int click = 1; click <= 3; ++click) {
        QVERIFY(clickBilling(panel, starts, dialogs));
        QCOMPARE(starts.started.size(), before + click);
        QVERIFY(idle(panel));
    }
    QCOMPARE(dialogs.reports,
             QStringList{report(u"Informação"_s, launcher::unreachableStartedText(Billing))});
    QVERIFY(errors.calls.isEmpty());
    QCOMPARE(readFile(site.module()), Module);
}

// Told once an outage: while it lasts, clicks say nothing more; once the share
// is back and then gone again, that is a new outage.
void RunOutcomesTest::outageIsToldOncePerOutage() {
    Site site;
    site.installModule(Module);
    const QString share = site.elsewhere(u"share"_s);
    site.configure("Local Exe=" + share.toUtf8());
    StartRecorder starts;
    ReportRecorder dialogs;
    TFrmMenu panel(site.install());
    QVERIFY(shownAndIdle(panel));

    QVERIFY(clickBilling(panel, starts, dialogs));
    QVERIFY(clickBilling(panel, starts, dialogs));
    QCOMPARE(dialogs.reports.size(), 1);

    QVERIFY(QDir().rename(site.central(), share)); // mounted again
    writeFile(share + u"/Billing.exe"_s, Module, OldAge);
    QVERIFY(clickBilling(panel, starts, dialogs));
    QCOMPARE(dialogs.reports.size(), 1);

    QVERIFY(QDir().rename(share, site.central())); // and gone again
    QVERIFY(clickBilling(panel, starts, dialogs));
    QVERIFY(clickBilling(panel, starts, dialogs));
    QCOMPARE(starts.started.size(), qsizetype(5));
    QCOMPARE(dialogs.reports.size(), 2);
    QCOMPARE(dialogs.reports.back(),
             report(u"Informação"_s, launcher::unreachableStartedText(Billing)));
}

// With a key, an outage starts only what this installation verified: a module
// changed here since is not started, and the dialog says why.
void RunOutcomesTest::changedModuleIsNotStartedDuringAnOutage() {
    Site site;
    site.addCentral(u"Billing.exe"_s, Module);
    QCOMPARE(m_publisher.publish(site.central()), QString());
    const QByteArray key = m_publisher.publicKeyLine();
    site.configure("Local Exe=" + site.central().toUtf8(), key);
    StartRecorder starts;
    ErrorBoxRecorder errors;
    {
        ReportRecorder dialogs;
        TFrmMenu before(site.install());
        QVERIFY(shownAndIdle(before));
        QVERIFY(clickBilling(before, starts, dialogs));
        QCOMPARE(starts.started.size(), qsizetype(1));
    }
    writeFile(site.module(), Planted, CentralAge); // changed, its time put back
    site.configure("Local Exe=" + site.elsewhere(u"nowhere"_s).toUtf8(), key);

    ReportRecorder dialogs;
    TFrmMenu panel(site.install());
    QVERIFY(shownAndIdle(panel));
    QVERIFY(clickBilling(panel, starts, dialogs));
    QCOMPARE(starts.started.size(), qsizetype(1));
    QVERIFY(idle(panel));
    QCOMPARE(dialogs.reports.size(), 1);
    // Offline, the clerk is told the module must be updated first, by its name.
    QCOMPARE(dialogs.reports.front(),
             report(u"Falha"_s, launcher::unreachableMustUpdateText(Billing)));
    QVERIFY(errors.calls.isEmpty());
    QCOMPARE(readFile(site.module()), Planted);
}

// Release 2 shipped a bad build, release 3 put the good one back. An
// installation that accepted release 3 without fetching the module again
// (a shared-files run) never starts release 2's bytes, even though they were
// signed once: offline, the clerk is told the module must be updated first.
void RunOutcomesTest::withdrawnBuildNeverStartsOffline() {
    Site site;
    const QByteArray key = m_publisher.publicKeyLine();
    const QByteArray bad = "#!/bin/sh\necho release 2, withdrawn\n";
    site.configure("Local Exe=" + site.central().toUtf8(), key);
    StartRecorder starts;
    ErrorBoxRecorder errors;
    site.addCentral(u"Billing.exe"_s, Module, CentralAge);
    QCOMPARE(m_publisher.publish(site.central(), {}, 1), QString());
    {
        ReportRecorder dialogs;
        TFrmMenu before(site.install());
        QVERIFY(shownAndIdle(before));
        site.addCentral(u"Billing.exe"_s, bad, CentralAge + 1.0);
        QCOMPARE(m_publisher.publish(site.central(), {}, 2), QString());
        QVERIFY(clickBilling(before, starts, dialogs));
        QCOMPARE(starts.started.size(), qsizetype(1));
        QVERIFY(dialogs.reports.isEmpty());
    }
    QCOMPARE(readFile(site.module()), bad);
    site.addCentral(u"Billing.exe"_s, Module, CentralAge + 2.0);
    QCOMPARE(m_publisher.publish(site.central(), {}, 3), QString());
    {
        // Release 3 accepted by a run of the shared files alone.
        update::UpdateRun run(update::readServerSettings(site.install()));
        QSignalSpy ended(&run, &update::UpdateRun::finished);
        run.start(QString(), true);
        QVERIFY(ended.wait(RunTimeoutMs));
        QCOMPARE(run.summary().release, std::uint64_t{3});
        QVERIFY(run.summary().installed.has_value());
        QCOMPARE(run.summary().installed->differing, std::uint64_t{1});
    }
    QCOMPARE(readFile(site.module()), bad);
    site.configure("Local Exe=" + site.elsewhere(u"nowhere"_s).toUtf8(), key);

    ReportRecorder dialogs;
    TFrmMenu panel(site.install());
    QVERIFY(shownAndIdle(panel));
    for (int click = 1; click <= 3; ++click) {
        QVERIFY(clickBilling(panel, starts, dialogs));
        QCOMPARE(starts.started.size(), qsizetype(1));
        QCOMPARE(dialogs.reports.size(), click);
        QCOMPARE(dialogs.reports.back(),
                 report(u"Falha"_s, launcher::unreachableMustUpdateText(Billing)));
    }
    QVERIFY(errors.calls.isEmpty());
    QCOMPARE(readFile(site.module()), bad);
}

// A person's own installation: the start-up refresh brings every installed
// module to the release it accepts, without a click; a module never installed
// here is not fetched.
void RunOutcomesTest::startUpRefreshFollowsTheRelease() {
    Site site;
    const QByteArray key = m_publisher.publicKeyLine();
    const QByteArray newer = "#!/bin/sh\necho release 2\n";
    site.configure("Local Exe=" + site.central().toUtf8(), key);
    site.addCentral(u"Billing.exe"_s, Module, CentralAge);
    site.addCentral(u"Costs.exe"_s, Module, CentralAge);
    QCOMPARE(m_publisher.publish(site.central(), {}, 1), QString());
    StartRecorder starts;
    {
        ReportRecorder dialogs;
        TFrmMenu before(site.install());
        QVERIFY(shownAndIdle(before));
        QVERIFY(clickBilling(before, starts, dialogs));
        QCOMPARE(starts.started.size(), qsizetype(1));
    }
    site.addCentral(u"Billing.exe"_s, newer, CentralAge + 1.0);
    site.addCentral(u"Costs.exe"_s, newer, CentralAge + 1.0);
    QCOMPARE(m_publisher.publish(site.central(), {}, 2), QString());

    ReportRecorder dialogs;
    TFrmMenu panel(site.install());
    QVERIFY(shownAndIdle(panel));
    QCOMPARE(readFile(site.module()), newer);
    QVERIFY(!QFile::exists(site.install() + u"/Costs.exe"_s));
    QCOMPARE(starts.started.size(), qsizetype(1));
    QVERIFY2(dialogs.reports.isEmpty(), qPrintable(dialogs.reports.join(u'\n')));
}

void RunOutcomesTest::outcomes_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("started");
    QTest::newRow("not installed: in neither copy") << u"neither copy"_s << false;
    QTest::newRow("not signed: nothing verified here, not started")
        << u"unsigned, fresh"_s << false;
    QTest::newRow("not signed: the verified version started") << u"unsigned, verified"_s << true;
    QTest::newRow("older version: the newer one could not be fetched")
        << u"fetch cut short"_s << true;
}

// Each outcome in the person's words, with whom to call; the same verdict
// quorvia-update gives its exit code by.
void RunOutcomesTest::outcomes() {
    QFETCH(QString, state);
    QFETCH(bool, started);
    Site site;
    StartRecorder starts;
    ErrorBoxRecorder errors;
    const QByteArray key = m_publisher.publicKeyLine();
    const QByteArray newer = "#!/bin/sh\necho newer\n";
    std::unique_ptr<RawHttpServer> server;
    QString expected;
    if (state == u"neither copy") {
        site.addCentral(u"common.ini"_s, "[suite]\n");
        site.configure("Local Exe=" + site.central().toUtf8());
        expected = report(u"Informação"_s, launcher::notInstalledText(site.module()));
    } else if (state.startsWith(u"unsigned")) {
        site.addCentral(u"Billing.exe"_s, Module);
        QCOMPARE(m_publisher.publish(site.central()), QString());
        site.configure("Local Exe=" + site.central().toUtf8(), key);
        if (state == u"unsigned, verified") {
            ReportRecorder dialogs;
            TFrmMenu before(site.install());
            QVERIFY(shownAndIdle(before));
            QVERIFY(clickBilling(before, starts, dialogs));
            QCOMPARE(starts.started.size(), qsizetype(1));
        }
        // Rebuilt centrally, not published again.
        site.addCentral(u"Billing.exe"_s, Rebuilt, CentralAge + 1.0);
        const QList<update::FileFailure> failures{{u"Billing.exe"_s, QString(), true}};
        expected =
            started ? report(u"Aviso"_s, launcher::notSignedText(site.install(), failures, true))
                    : report(u"Falha"_s, launcher::notSignedText(site.install(), failures, false));
    } else {
        site.installModule(Module);
        const QByteArray listing = listingOf(u"Billing.exe"_s, newer);
        server = std::make_unique<RawHttpServer>([listing, newer](const RawHttpServer::Request& r) {
            if (r.target().startsWith("/folderlist"))
                return RawHttpServer::reply("HTTP/1.1 200 OK", listing, "application/json");
            RawHttpServer::Reply cut = RawHttpServer::reply("HTTP/1.1 200 OK", newer);
            cut.mode = RawHttpServer::Reply::Mode::CutMidBody;
            return cut;
        });
        site.configure("url=" + server->baseUrl());
        expected = report(u"Aviso"_s, launcher::olderVersionText(site.install(),
                                                                 {{u"Billing.exe"_s, QString()}}));
    }

    ReportRecorder dialogs;
    const qsizetype before = starts.started.size();
    TFrmMenu panel(site.install());
    QVERIFY(shownAndIdle(panel));
    for (int click = 1; click <= 2; ++click) {
        QVERIFY(clickBilling(panel, starts, dialogs));
        QTRY_COMPARE_WITH_TIMEOUT(dialogs.reports.size(), click, RunTimeoutMs);
        QCOMPARE(dialogs.reports.back(), expected);
        QCOMPARE(starts.started.size(), before + (started ? click : 0));
        QVERIFY(idle(panel));
    }
    QVERIFY(errors.calls.isEmpty());
    if (state != u"neither copy")
        QCOMPARE(readFile(site.module()), state == u"unsigned, fresh" ? "<missing>" : Module);
}

// An installation the update service owns, and a person whose account may not
// ask it for runs: told once, in the program's own dialog, and a module starts
// only while what is installed of it is the release accepted there.
void RunOutcomesTest::notAllowedStartsOnlyTheAcceptedRelease() {
    if (::geteuid() != 0)
        QSKIP("needs root to give the installation to another account");
    constexpr uid_t ServiceUid = 4301;
    Site site;
    const QByteArray key = m_publisher.publicKeyLine();
    site.addCentral(u"Billing.exe"_s, Module);
    QCOMPARE(m_publisher.publish(site.central(), {}, 1), QString());
    site.configure("Local Exe=" + site.central().toUtf8(), key);
    {
        // What the service installed and accepted.
        update::UpdateRun run(update::readServerSettings(site.install()));
        QSignalSpy ended(&run, &update::UpdateRun::finished);
        run.start(u"Billing.exe"_s, false);
        QVERIFY(ended.wait(RunTimeoutMs));
        QVERIFY(run.summary().unverified.isEmpty());
    }
    QCOMPARE(test_process::run(u"chown"_s, {u"-R"_s, u"%1:%1"_s.arg(ServiceUid), site.install()},
                               RunTimeoutMs)
                 .exitCode,
             0);
    // The service turns this account away as it connects.
    QLocalServer service;
    QVERIFY(service.listen(site.elsewhere(u"update.sock"_s)));
    connect(&service, &QLocalServer::newConnection, &service, [&service] {
        while (QLocalSocket* client = service.nextPendingConnection()) {
            client->write(update::service::notAllowedLine(u"the account may not ask"_s));
            client->disconnectFromServer();
        }
    });
    qputenv("QUORVIA_UPDATE_SOCKET", QFile::encodeName(service.fullServerName()));
    const auto unset = qScopeGuard([] { qunsetenv("QUORVIA_UPDATE_SOCKET"); });

    StartRecorder starts;
    ErrorBoxRecorder errors;
    ReportRecorder dialogs;
    TFrmMenu panel(site.install());
    QVERIFY(shownAndIdle(panel));
    QTRY_COMPARE_WITH_TIMEOUT(dialogs.reports.size(), 1, RunTimeoutMs);
    QCOMPARE(
        dialogs.reports.front(),
        report(u"Aviso"_s, launcher::notAllowedText(site.install(), service.fullServerName())));
    for (int click = 1; click <= 2; ++click) {
        QVERIFY(clickBilling(panel, starts, dialogs));
        QCOMPARE(starts.started.size(), qsizetype(click));
        QCOMPARE(dialogs.reports.size(), 1);
    }
    writeFile(site.module(), Planted, CentralAge);
    QVERIFY(clickBilling(panel, starts, dialogs));
    QCOMPARE(starts.started.size(), qsizetype(2));
    QCOMPARE(dialogs.reports.size(), 2);
    QCOMPARE(dialogs.reports.back(),
             report(u"Falha"_s, launcher::notAllowedMustUpdateText(Billing)));
    QVERIFY(errors.calls.isEmpty());
}

// A run that cannot be prepared at all still takes the waiting panel with it.
void RunOutcomesTest::runNotPreparedHidesThePanel() {
    Site site;
    site.installModule(Module);
    site.addCentral(u"Billing.exe"_s, Module);
    site.configure("Local Exe=" + site.central().toUtf8(), "RWnot-a-key");
    StartRecorder starts;
    ErrorBoxRecorder errors;
    ReportRecorder dialogs; // whatever start-up says of the installation

    TFrmMenu panel(site.install());
    panel.show();
    QTRY_COMPARE_WITH_TIMEOUT(errors.calls.size(), 1, RunTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(idle(panel), RunTimeoutMs);
    QTest::mouseClick(panel.imgFaturamento, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(errors.calls.size(), 2, RunTimeoutMs);
    QVERIFY(idle(panel));
    QVERIFY(starts.started.isEmpty());
}

// A large module's download moves the panel: files and bytes, and a bar.
void RunOutcomesTest::progressShowsFilesAndBytes() {
    Site site;
    const QByteArray big(3 * 1024 * 1024, 'm');
    const QByteArray content = "#!/bin/sh\nexit 0\n#" + big;
    const QByteArray listing = listingOf(u"Billing.exe"_s, content);
    RawHttpServer server([&](const RawHttpServer::Request& request) {
        if (request.target().startsWith("/folderlist"))
            return RawHttpServer::reply("HTTP/1.1 200 OK", listing, "application/json");
        RawHttpServer::Reply slow = RawHttpServer::reply("HTTP/1.1 200 OK", content);
        slow.mode = RawHttpServer::Reply::Mode::Drip;
        slow.dripBytes = 128 * 1024;
        slow.dripEvery = std::chrono::milliseconds(100);
        return slow;
    });
    site.configure("url=" + server.baseUrl());
    StartRecorder starts;
    ReportRecorder dialogs;
    TFrmMenu panel(site.install());
    QVERIFY(shownAndIdle(panel));

    QStringList seen;
    bool barShown = false;
    QTest::mouseClick(panel.imgFaturamento, Qt::LeftButton);
    QVERIFY(QTest::qWaitFor(
        [&] {
            if (panel.lblProgresso->isVisible() &&
                (seen.isEmpty() || seen.back() != panel.lblProgresso->text()))
                seen << panel.lblProgresso->text();
            barShown = barShown || panel.pbrProgresso->isVisible();
            return !starts.started.isEmpty();
        },
        RunTimeoutMs));
    QVERIFY(idle(panel));
    QVERIFY(barShown);
    // The bytes moved while the one file came: several texts, all of one file.
    const QRegularExpression moving(u"^0 de 1 arquivo, (\\d+,\\d) de 3,0 MB$"_s);
    int moved = 0;
    for (const QString& text : std::as_const(seen))
        moved += moving.match(text).hasMatch() ? 1 : 0;
    QVERIFY2(moved >= 3, qPrintable(seen.join(u" | "_s)));
    QVERIFY(dialogs.reports.isEmpty());
    QCOMPARE(readFile(site.module()), content);
}

void RunOutcomesTest::progressText_data() {
    QTest::addColumn<int>("done");
    QTest::addColumn<int>("total");
    QTest::addColumn<qint64>("bytesDone");
    QTest::addColumn<qint64>("bytesTotal");
    QTest::addColumn<QString>("text");
    constexpr qint64 Mega = 1024 * 1024;
    QTest::newRow("one file, sizes unknown")
        << 0 << 1 << qint64(0) << qint64(0) << u"0 de 1 arquivo"_s;
    QTest::newRow("files") << 2 << 3 << qint64(0) << qint64(0) << u"2 de 3 arquivos"_s;
    QTest::newRow("bytes") << 0 << 2 << qint64(10) << qint64(900)
                           << u"0 de 2 arquivos, 10 de 900 bytes"_s;
    QTest::newRow("kilobytes") << 1 << 2 << qint64(1536) << qint64(3072)
                               << u"1 de 2 arquivos, 1,5 de 3,0 KB"_s;
    QTest::newRow("megabytes") << 3 << 5 << 12 * Mega << 60 * Mega
                               << u"3 de 5 arquivos, 12 de 60 MB"_s;
    QTest::newRow("never past the total")
        << 1 << 1 << 7 * Mega << 6 * Mega << u"1 de 1 arquivo, 6,0 de 6,0 MB"_s;
}

void RunOutcomesTest::progressText() {
    QFETCH(int, done);
    QFETCH(int, total);
    QFETCH(qint64, bytesDone);
    QFETCH(qint64, bytesTotal);
    QTEST(launcher::progressText(done, total, bytesDone, bytesTotal), "text");
}

QTEST_MAIN(RunOutcomesTest)
#include "tst_run_outcomes.moc"
