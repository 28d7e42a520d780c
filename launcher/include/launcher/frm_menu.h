#pragma once

#include "launcher/fleet_reporting.h"
#include "launcher/module_options.h"

#include "platform/datetime.h"
#include "update/files_updater.h"
#include "update/server_settings.h"
#include "update/update_run.h"

#include <QSet>
#include <QString>
#include <QWidget>

#include <memory>

class QAction;
class QFrame;
class QLabel;
class QMenu;
class QProgressBar;
class QSystemTrayIcon;
class QTimer;
class TActivityIndicator;
class TImage;
class UpdateCycle;
struct UpdateRunRequest;

// The launcher's one window: a fixed picture board whose pictures start the
// suite's modules, with a waiting panel shown during update runs.
class TFrmMenu : public QWidget {
    Q_OBJECT
public:
    static constexpr int ClientWidth = 1018;
    static constexpr int ClientHeight = 662;
    // From this many bytes to fetch the waiting panel shows a bar.
    static constexpr qint64 LargeDownloadBytes = qint64{1024} * 1024;

    // installFolder is where the program lives (settings file, modules, report
    // folder); empty means the folder of the running executable.
    explicit TFrmMenu(const QString& installFolder = QString(), QWidget* parent = nullptr);
    ~TFrmMenu() override;

    // Components, named as in the window's layout.
    TImage* Image1 = nullptr;
    TImage* imgProntuario = nullptr;
    TImage* imgAgendaConsulta = nullptr;
    TImage* imgEstoque = nullptr;
    TImage* imgSame = nullptr;
    TImage* imgCompras = nullptr;
    TImage* imgExames = nullptr;
    TImage* imgFinanceiro = nullptr;
    TImage* imgFaturamento = nullptr;
    TImage* imgSuporteRemoto1 = nullptr;
    TImage* imgSuporteRemoto2 = nullptr;
    TImage* imgEmail = nullptr;
    TImage* imgAdmSistema = nullptr;
    TImage* imgCadGeral = nullptr;
    TImage* imgAeC = nullptr;
    TImage* imgAtendimento = nullptr;
    TImage* imgCustos = nullptr;
    TImage* imgCentroCirurgico = nullptr;
    TImage* imgGlosas = nullptr;
    TImage* imgControEquip = nullptr;
    QFrame* pnlTemporizador = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* lblProgresso = nullptr; // "N de M arquivos, X de Y MB" while stale files are fetched
    QProgressBar* pbrProgresso = nullptr; // the bytes of a large download
    QLabel* lblAguardando = nullptr;      // while another process updates this installation
    TActivityIndicator* aciTemporizador = nullptr;
    QMenu* PopupMenu = nullptr;
    QAction* AbreoSistemadeGesttoHospitalar1 = nullptr;
    QAction* N1 = nullptr;
    QAction* FechaoSistemadeGesttoHospitalar1 = nullptr;
    QTimer* Timer1 = nullptr;

    bool TrayIconCriado = false;

    // Read-only views of the state, for the parts of the program that follow it.
    const TModuleOptions& moduleOptions() const { return *FModuleOptions; }
    const QString& selectedModule() const { return FSelectedModule; }
    const QString& localPath() const { return FLocalPath; }
    const QString& remotePath() const { return FRemotePath; }
    const QString& url() const { return FUrl; }
    bool closingRequested() const { return wfecha; }
    QSystemTrayIcon* trayIcon() const { return m_trayIcon.get(); }

public slots:
    void imgClick();
    void imgEmailClick();
    void Timer1Timer();
    void ApplicationEvents1Minimize();
    void AbreoSistemadeGesttoHospitalar1Click();
    void FechaoSistemadeGesttoHospitalar1Click();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void createComponents();
    // The parts createComponents makes, in this order (later ones lie on top).
    void createPopupMenu();
    void createPictures();
    void createProgressPanel();
    void createTimer();
    TImage* addPicture(const QString& name, const QRect& geometry);
    void RegisterModules();
    void FormCreate();
    void FormShow();
    void FormClose(QCloseEvent* event);
    void FormDestroy();
    void FormActivate();
    void LoadSettings();
    update::ServerSettings serverSettings() const;
    void warnIfReadOnly();
    void ensureReportFolder();
    void addTrayIcon();
    void OpenModule(const QString& AModuleName, bool AAdditionalFiles);
    // The module as the people who use it call it ("Faturamento"), for messages;
    // its file name when the board has no such picture.
    static QString moduleCaption(const QString& AModuleName);
    void RunSelectedModule(const update::RunSummary& summary);
    void runEnded(const UpdateRunRequest& run, const update::RunSummary& summary, bool byService);
    void runNotAllowed(const UpdateRunRequest& run);
    void tellRunOutcome(const update::RunSummary& summary, bool started);

    // The update cycle runs one update at a time; the panel shows its progress.
    void StartUpdate(const QString& AModuleName, bool AAdditionalFiles, bool AStartsModule);
    void createUpdateCycle();
    void showWaitingForLock();
    void ShowUpdateProgress();
    void UpdateFinished();
    void hideUpdatePanel();
    void showFileProgress(int done, int total);
    void showBytesProgress(qint64 done, qint64 total);
    void showProgress();

    std::unique_ptr<TModuleOptions> FModuleOptions;
    QString FSelectedModule;
    platform::TDateTime FStart = 0.0;
    QString FLocalPath;
    QString FRemotePath;
    QString FUrl;
    std::unique_ptr<QSystemTrayIcon> m_trayIcon;
    bool wfecha = false;

    UpdateCycle* m_updateCycle = nullptr; // none without a central copy configured
    launcher::FleetReporting m_fleetReporting;
    qint64 m_lastRunMs = 0;
    // The running run's progress: files dealt with of those to fetch, and bytes.
    int m_filesDone = 0;
    int m_filesTotal = 0;
    qint64 m_bytesDone = 0;
    qint64 m_bytesTotal = 0; // the elapsed time shown, immune to clock changes
    bool m_shown = false;

    QString m_installFolder;
    QString m_publicKey;                           // "Chave Publica", empty when none
    QList<update::TUnverifiedFile> m_changedFiles; // of the module run that has just ended
    update::ServerSettings m_loadedSettings;       // as Quorvia.ini said at start-up
    QSet<QString> m_unlistedTold;  // shared files already named as unlisted, by file key
    bool m_expiryTold = false;     // the expired signed manifest was told of
    bool m_outageTold = false;     // the central copy cannot be reached, and that was told
    bool m_notAllowedTold = false; // this account may not ask the update service, and was told
    QString m_manifestProblemTold; // the unusable signed manifest last told of
};

// The running panel, set by the program entry.
extern TFrmMenu* FrmMenu;
