#include "launcher/frm_menu.h"

#include "launcher/activity_indicator.h"
#include "launcher/contacts.h"
#include "launcher/elapsed_format.h"
#include "launcher/error_box.h"
#include "launcher/installation_access.h"
#include "launcher/module_starter.h"
#include "launcher/picture.h"
#include "launcher/run_messages.h"
#include "launcher/support_mail.h"
#include "launcher/update_cycle.h"
#include "launcher/verified_start.h"

#include "dialogs/message_dialogs.h"

#include "platform/errors.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "update/accepted_release.h"
#include "update/run_verdict.h"
#include "update/server_settings.h"
#include "update/shared_files.h"
#include "update/update_service_protocol.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QShowEvent>
#include <QSystemTrayIcon>

#include <algorithm>

TFrmMenu* FrmMenu = nullptr;

TFrmMenu::TFrmMenu(const QString& installFolder, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_installFolder(installFolder.isEmpty() ? QCoreApplication::applicationDirPath()
                                              : installFolder) {
    createComponents();
    RegisterModules();
    // Like a form's creation handler: an error there is shown, and the panel still opens.
    try {
        FormCreate();
    } catch (const platform::Exception& error) {
        launcher::showStandardErrorBox(this, QCoreApplication::applicationName(), error.message());
    }
    if (!update::hasNoSource(serverSettings()))
        createUpdateCycle();
}

TFrmMenu::~TFrmMenu() {
    FormDestroy();
}

void TFrmMenu::FormCreate() {
    imgAeC->setToolTip(QStringLiteral("Telefone : ") + launcher::contacts::telephone() +
                       QStringLiteral("\r\n") + launcher::contacts::salesEmail());
    if (!TrayIconCriado)
        addTrayIcon();
    wfecha = false;
    LoadSettings();
    FLocalPath = platform::withTrailingSeparator(m_installFolder);
    warnIfReadOnly();
    ensureReportFolder();
}

void TFrmMenu::warnIfReadOnly() {
    // Said once here rather than by every file of every run failing in silence.
    if (update::hasNoSource(serverSettings()))
        return;
    if (const QString untrusted = launcher::untrustedInstallationText(m_installFolder, m_publicKey);
        !untrusted.isEmpty()) {
        dialogs::ShowMessageDialog(untrusted, dialogs::mtError, {}, 0, -1, -1, QString());
        return;
    }
    // Where the update service owns the folder, nobody needs to write it.
    if (update::service::answersFor(m_installFolder))
        return;
    const QString text = launcher::readOnlyInstallationText(m_installFolder);
    if (!text.isEmpty())
        dialogs::ShowMessageDialog(text, dialogs::mtWarning, {}, 0, -1, -1, QString());
}

void TFrmMenu::LoadSettings() {
    const update::ServerSettings settings = update::readServerSettings(m_installFolder);
    m_loadedSettings = settings;
    FLocalPath = settings.localPath;
    FRemotePath = settings.remotePath;
    FUrl = settings.url;
    m_publicKey = settings.publicKey;
    setWindowTitle(QStringLiteral("Quorvia Orbel [2022.01.00]"));
}

update::ServerSettings TFrmMenu::serverSettings() const {
    // The settings as read, with the panel's own fields as they stand.
    update::ServerSettings settings = m_loadedSettings;
    settings.localPath = FLocalPath;
    settings.remotePath = FRemotePath;
    settings.url = FUrl;
    settings.publicKey = m_publicKey;
    return settings;
}

void TFrmMenu::ensureReportFolder() {
    // The update service makes it with its runs where it owns the folder.
    if (update::service::answersFor(m_installFolder))
        return;
    if (update::createReportFolder(FLocalPath) != 0)
        throw platform::EInOutError(
            QStringLiteral("Não Criou o Diretório Relatorio. Contacte o Quorvia."));
}

void TFrmMenu::addTrayIcon() {
    // Desktops without a notification area get no icon; the launcher works on.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    m_trayIcon = std::make_unique<QSystemTrayIcon>(windowIcon());
    m_trayIcon->setToolTip(QCoreApplication::applicationName());
    m_trayIcon->show();
    TrayIconCriado = m_trayIcon->isVisible();
    if (!TrayIconCriado)
        m_trayIcon.reset();
}

void TFrmMenu::FormShow() {
    Timer1->start();
}

void TFrmMenu::FormClose(QCloseEvent* event) {
    if (wfecha) {
        event->accept();
        QCoreApplication::quit();
        return;
    }
    // Closing by the title bar or the keyboard only puts the launcher aside.
    event->ignore();
    showMinimized();
}

void TFrmMenu::FormDestroy() {
    if (m_trayIcon)
        m_trayIcon->hide();
    m_trayIcon.reset();
}

void TFrmMenu::FormActivate() {}

void TFrmMenu::imgClick() {
    TModuleOptions::TModuleInfo info;
    if (!FModuleOptions->TryGetModule(sender(), info))
        return; // only module pictures are connected here
    OpenModule(info.FModuleName, info.FAdditionalFiles);
}

void TFrmMenu::OpenModule(const QString& AModuleName, bool AAdditionalFiles) {
    FSelectedModule = platform::joinPath(FLocalPath, AModuleName);
    StartUpdate(AModuleName, AAdditionalFiles, true);
}

void TFrmMenu::RunSelectedModule(const update::RunSummary& summary) {
    UpdateFinished();
    const update::RunVerdict verdict = update::runVerdict(summary);
    // Files the publisher did not sign this way are never started; offline,
    // the clerk needs to know only that the module must be updated first.
    if (const QString changed = launcher::changedFilesText(FLocalPath, m_changedFiles);
        !changed.isEmpty()) {
        dialogs::ShowMessageDialog(
            verdict.outcome == update::RunOutcome::Unreachable
                ? launcher::unreachableMustUpdateText(moduleCaption(summary.module))
                : changed,
            dialogs::mtError, {}, 0, -1, -1, QString());
        return;
    }
    // Others could have changed what is there since it was checked.
    if (const QString untrusted = launcher::untrustedInstallationText(m_installFolder, m_publicKey);
        !untrusted.isEmpty()) {
        dialogs::ShowMessageDialog(untrusted, dialogs::mtError, {}, 0, -1, -1, QString());
        return;
    }
    const bool starts = verdict.moduleStarts && platform::fileExists(FSelectedModule);
    // Shared files the publisher did not list are named once, and start nothing.
    QList<update::TUnverifiedFile> untold;
    for (const update::TUnverifiedFile& file : std::as_const(m_changedFiles))
        if (!file.blocking && !m_unlistedTold.contains(platform::fileKey(file.fileName))) {
            m_unlistedTold.insert(platform::fileKey(file.fileName));
            untold.append(file);
        }
    if (const QString unlisted = launcher::unlistedSharedFilesText(FLocalPath, untold);
        !unlisted.isEmpty() && starts)
        dialogs::ShowMessageDialog(unlisted, dialogs::mtWarning, {}, 0, -1, -1, QString());
    // The module first: whatever there is to say must not hold up the work.
    if (starts) {
        moduleStarter()(FSelectedModule); // nothing is reported when the system refuses it
        m_fleetReporting.moduleStarted(QDir(FLocalPath).relativeFilePath(FSelectedModule),
                                       FSelectedModule);
    }
    tellRunOutcome(summary, starts);
}

void TFrmMenu::tellRunOutcome(const update::RunSummary& summary, bool started) {
    const update::RunVerdict verdict = update::runVerdict(summary);
    const auto show = [](const QString& text, dialogs::TMsgDlgType type) {
        dialogs::ShowMessageDialog(text, type, {}, 0, -1, -1, QString());
    };
    if (verdict.outcome != update::RunOutcome::Unreachable)
        m_outageTold = false; // listed again: the next outage is told again
    if (summary.manifestProblem.isEmpty())
        m_manifestProblemTold.clear();
    switch (verdict.outcome) {
    case update::RunOutcome::Unreachable:
        if (!started) {
            show(launcher::unreachableNotInstalledText(moduleCaption(summary.module)),
                 dialogs::mtWarning);
        } else if (!m_outageTold) { // once an outage, not once a click
            m_outageTold = true;
            show(launcher::unreachableStartedText(moduleCaption(summary.module)),
                 dialogs::mtInformation);
        }
        return;
    case update::RunOutcome::NotInstalled:
        show(launcher::notInstalledText(FSelectedModule), dialogs::mtInformation);
        return;
    case update::RunOutcome::NotStarted:
        if (summary.manifestOlder)
            show(launcher::olderReleaseText(false), dialogs::mtError);
        else if (verdict.notSigned)
            show(launcher::notSignedText(FLocalPath, summary.failures, false), dialogs::mtError);
        else if (!summary.failures.isEmpty())
            show(launcher::notFetchedText(FLocalPath, summary.failures), dialogs::mtError);
        else if (!started)
            show(launcher::notInstalledText(FSelectedModule), dialogs::mtInformation);
        return;
    case update::RunOutcome::OlderVersion:
        if (!started)
            show(launcher::notInstalledText(FSelectedModule), dialogs::mtInformation);
        else if (summary.manifestOlder && summary.manifestProblem != m_manifestProblemTold) {
            m_manifestProblemTold = summary.manifestProblem; // once a problem
            show(launcher::olderReleaseText(true), dialogs::mtWarning);
        } else if (summary.manifestOlder)
            return;
        else if (verdict.notSigned)
            show(launcher::notSignedText(FLocalPath, summary.failures, true), dialogs::mtWarning);
        else if (!summary.failures.isEmpty())
            show(launcher::olderVersionText(FLocalPath, summary.failures), dialogs::mtWarning);
        else if (!summary.manifestProblem.isEmpty() &&
                 summary.manifestProblem != m_manifestProblemTold) {
            m_manifestProblemTold = summary.manifestProblem; // once a problem
            show(launcher::unusableManifestText(), dialogs::mtWarning);
        }
        return; // an expired manifest alone is told once, where the run ends
    case update::RunOutcome::NoneCentrally:
    case update::RunOutcome::CannotCheck:
    case update::RunOutcome::Current:
        if (!started)
            show(launcher::notInstalledText(FSelectedModule), dialogs::mtInformation);
        return;
    }
}

void TFrmMenu::imgEmailClick() {
    const unsigned code = supportMailSender()(launcher::contacts::supportEmail());
    if (code == 0)
        return;
    dialogs::ShowMessageDialog(MailResultText(code), dialogs::mtError, {}, 0, -1, -1, QString());
}

void TFrmMenu::Timer1Timer() {
    Timer1->stop();
    StartUpdate(QString(), true, false);
}

void TFrmMenu::StartUpdate(const QString& AModuleName, bool AAdditionalFiles, bool AStartsModule) {
    // Without a central copy configured nothing runs and nothing is shown.
    if (m_updateCycle)
        m_updateCycle->request({AModuleName, AAdditionalFiles, AStartsModule});
}

void TFrmMenu::createUpdateCycle() {
    m_updateCycle = new UpdateCycle(serverSettings(), this);
    connect(m_updateCycle, &UpdateCycle::waitingForLock, this, &TFrmMenu::showWaitingForLock);
    connect(m_updateCycle, &UpdateCycle::runStarting, this, &TFrmMenu::ShowUpdateProgress);
    connect(m_updateCycle, &UpdateCycle::fileProgress, this, &TFrmMenu::showFileProgress);
    connect(m_updateCycle, &UpdateCycle::bytesProgress, this, &TFrmMenu::showBytesProgress);
    connect(m_updateCycle, &UpdateCycle::runNotPrepared, this, [this](const QString& message) {
        // The panel goes with its run, whatever ended it.
        hideUpdatePanel();
        launcher::showStandardErrorBox(this, QCoreApplication::applicationName(), message);
    });
    connect(m_updateCycle, &UpdateCycle::runEnded, this, &TFrmMenu::runEnded);
    connect(m_updateCycle, &UpdateCycle::notAllowed, this, &TFrmMenu::runNotAllowed);
}

// This account may not ask the update service that owns the installation:
// told once, and a module starts only when what the service installed of it
// is the release accepted.
void TFrmMenu::runNotAllowed(const UpdateRunRequest& run) {
    hideUpdatePanel();
    if (!m_notAllowedTold) {
        m_notAllowedTold = true;
        dialogs::ShowMessageDialog(
            launcher::notAllowedText(m_installFolder, update::service::socketPath()),
            dialogs::mtWarning, {}, 0, -1, -1, QString());
    }
    if (!run.startsModule)
        return;
    FSelectedModule = platform::joinPath(FLocalPath, run.moduleName);
    if (!update::matchesAcceptedRelease(serverSettings(), run.moduleName)) {
        dialogs::ShowMessageDialog(
            launcher::notAllowedMustUpdateText(moduleCaption(run.moduleName)), dialogs::mtError, {},
            0, -1, -1, QString());
        return;
    }
    moduleStarter()(FSelectedModule);
}

void TFrmMenu::runEnded(const UpdateRunRequest& run, const update::RunSummary& summary,
                        bool byService) {
    m_lastRunMs = summary.elapsedMs;
    m_fleetReporting.runEnded(serverSettings(), summary, byService);
    // Told once: a frozen central copy is the publisher's to mend.
    if (summary.manifestExpired && !m_expiryTold) {
        m_expiryTold = true;
        UpdateFinished();
        dialogs::ShowMessageDialog(launcher::expiredManifestText(*summary.manifestExpired),
                                   dialogs::mtWarning, {}, 0, -1, -1, QString());
    }
    if (!run.startsModule) {
        // The start-up refresh fails quietly: a click tells what there is to tell.
        UpdateFinished();
        m_fleetReporting.send();
        return;
    }
    // Each run starts the module it was asked for, whatever was clicked meanwhile.
    FSelectedModule = platform::joinPath(FLocalPath, run.moduleName);
    m_changedFiles = summary.unverified;
    RunSelectedModule(summary);
    m_fleetReporting.send();
}

// While another process (a scheduled command, another workstation on a shared
// folder) updates this installation, the panel keeps animating and says so.
void TFrmMenu::showWaitingForLock() {
    lblProgresso->hide();
    lblAguardando->show();
    pnlTemporizador->show();
    aciTemporizador->setAnimate(true);
}

void TFrmMenu::ShowUpdateProgress() {
    FStart = platform::now();
    lblAguardando->hide();
    showFileProgress(0, 0);
    pnlTemporizador->show();
    aciTemporizador->setAnimate(true);
    // Paint the panel now: the listing that follows keeps this thread busy.
    pnlTemporizador->repaint();
}

void TFrmMenu::hideUpdatePanel() {
    // With another run waiting, the panel stays until the last one is over.
    if (!m_updateCycle || !m_updateCycle->hasWaiting()) {
        pnlTemporizador->hide();
        aciTemporizador->setAnimate(false);
    }
}

void TFrmMenu::UpdateFinished() {
    hideUpdatePanel();
    setWindowTitle(QCoreApplication::applicationName() + QStringLiteral(" Tempo do update : ") +
                   formatUpdateElapsed(m_lastRunMs, localeTimeSeparator(QLocale())));
}

void TFrmMenu::showFileProgress(int done, int total) {
    m_filesDone = done;
    m_filesTotal = total;
    if (total <= 0)
        m_bytesDone = m_bytesTotal = 0;
    showProgress();
}

void TFrmMenu::showBytesProgress(qint64 done, qint64 total) {
    m_bytesDone = done;
    m_bytesTotal = total;
    showProgress();
}

void TFrmMenu::showProgress() {
    if (m_filesTotal <= 0) {
        lblProgresso->hide();
        pbrProgresso->hide();
        return;
    }
    lblProgresso->setText(
        launcher::progressText(m_filesDone, m_filesTotal, m_bytesDone, m_bytesTotal));
    lblProgresso->show();
    if (m_bytesTotal < LargeDownloadBytes) {
        pbrProgresso->hide();
        return;
    }
    const qint64 shown = std::min(m_bytesDone, m_bytesTotal);
    pbrProgresso->setValue(int(shown * pbrProgresso->maximum() / m_bytesTotal));
    pbrProgresso->show();
}

void TFrmMenu::ApplicationEvents1Minimize() {
    // Qt has no hidden application window beside the panel, so nothing is left
    // to hide: the panel itself stays minimised on its task-bar button.
}

void TFrmMenu::AbreoSistemadeGesttoHospitalar1Click() {
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
}

void TFrmMenu::FechaoSistemadeGesttoHospitalar1Click() {
    wfecha = true;
    close();
}

void TFrmMenu::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The window is shown once per process; restoring it arms nothing.
    if (!event->spontaneous() && !m_shown) {
        m_shown = true;
        FormShow();
    }
}

void TFrmMenu::closeEvent(QCloseEvent* event) {
    FormClose(event);
}

void TFrmMenu::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized())
        ApplicationEvents1Minimize();
    else if (event->type() == QEvent::ActivationChange && isActiveWindow())
        FormActivate();
}
