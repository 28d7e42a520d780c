/*
 * Builds the launcher panel's widgets in code: the picture board from a single table, the popup
 * menu, the progress panel and the start-up timer. The same table later registers each module's
 * executable and supplies the captions used in messages, so a module is added or moved by editing
 * one row.
 */
#include "launcher/frm_menu.h"

#include "launcher/activity_indicator.h"
#include "launcher/contacts.h"
#include "launcher/picture.h"

#include <QAction>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QScreen>
#include <QTimer>

// Resources of a static library must be registered by hand; outside any namespace.
static void initLauncherArtwork() {
    // Guards against registering the resource twice when more than one panel is built in the
    // process.
    static bool registered = false;
    if (!registered) {
        Q_INIT_RESOURCE(launcher_artwork);
        registered = true;
    }
}

namespace {

// None loads no artwork; Centred and TopLeft pass true or false to setPicture to place the image.
enum class Artwork { None, Centred, TopLeft };

// One picture of the board: where it lies, its artwork and, for a module, the
// executable it starts and whether its run also refreshes the shared support files.
struct PictureRow {
    // Pointer to the panel field that createPictures fills and RegisterModules later reads back.
    TImage* TFrmMenu::*member;
    // Also names the artwork file, loaded as ":/artwork/<name>.jpg".
    const char16_t* name;
    QRect geometry;
    Artwork artwork;
    // Null for pictures that start nothing (background, e-mail, contact banner); such rows get no
    // click handler and no module registration.
    const char16_t* executable = nullptr;
    // False for the two remote-support tools, whose runs leave the shared support files alone.
    bool sharedFiles = false;
    const char16_t* caption = nullptr; // the module as its people call it
};

// The picture board, bottom to top: later pictures lie above earlier ones.
const PictureRow PictureLayout[] = {
    {&TFrmMenu::Image1, u"Image1", {0, 0, 1018, 662}, Artwork::Centred},
    {&TFrmMenu::imgProntuario,
     u"imgProntuario",
     {517, 116, 474, 66},
     Artwork::Centred,
     u"Prescriptions.exe",
     true,
     u"Prontuário"},
    {&TFrmMenu::imgAgendaConsulta,
     u"imgAgendaConsulta",
     {33, 114, 465, 68},
     Artwork::Centred,
     u"Appointments.exe",
     true,
     u"Agenda de Consultas"},
    {&TFrmMenu::imgEstoque,
     u"imgEstoque",
     {415, 316, 186, 110},
     Artwork::Centred,
     u"Inventory.exe",
     true,
     u"Estoque"},
    {&TFrmMenu::imgSame,
     u"imgSame",
     {517, 210, 471, 66},
     Artwork::Centred,
     u"Archive.exe",
     true,
     u"SAME"},
    {&TFrmMenu::imgCompras,
     u"imgCompras",
     {127, 447, 178, 110},
     Artwork::Centred,
     u"Purchasing.exe",
     true,
     u"Compras"},
    {&TFrmMenu::imgExames,
     u"imgExames",
     {223, 315, 186, 111},
     Artwork::Centred,
     u"Exams.exe",
     true,
     u"Exames"},
    {&TFrmMenu::imgFinanceiro,
     u"imgFinanceiro",
     {318, 447, 180, 113},
     Artwork::Centred,
     u"Finance.exe",
     true,
     u"Financeiro"},
    {&TFrmMenu::imgFaturamento,
     u"imgFaturamento",
     {31, 210, 466, 69},
     Artwork::Centred,
     u"Billing.exe",
     true,
     u"Faturamento"},
    {&TFrmMenu::imgSuporteRemoto1,
     u"imgSuporteRemoto1",
     {688, 601, 51, 41},
     Artwork::None,
     u"TeamViewerQS_pt.exe",
     false,
     u"Suporte Remoto"},
    {&TFrmMenu::imgSuporteRemoto2,
     u"imgSuporteRemoto2",
     {809, 595, 48, 47},
     Artwork::None,
     u"Supremo.exe",
     false,
     u"Suporte Remoto"},
    {&TFrmMenu::imgEmail, u"imgEmail", {930, 587, 51, 38}, Artwork::None},
    {&TFrmMenu::imgAdmSistema,
     u"imgAdmSistema",
     {223, 605, 194, 32},
     Artwork::TopLeft,
     u"SysAdmin.exe",
     true,
     u"Administração do Sistema"},
    {&TFrmMenu::imgCadGeral,
     u"imgCadGeral",
     {51, 605, 143, 30},
     Artwork::TopLeft,
     u"Registry.exe",
     true,
     u"Cadastro Geral"},
    {&TFrmMenu::imgAeC, u"imgAeC", {331, 8, 349, 100}, Artwork::None},
    {&TFrmMenu::imgAtendimento,
     u"imgAtendimento",
     {31, 315, 178, 111},
     Artwork::Centred,
     u"Emergency.exe",
     true,
     u"Atendimento"},
    {&TFrmMenu::imgCustos,
     u"imgCustos",
     {517, 447, 180, 113},
     Artwork::Centred,
     u"Costs.exe",
     true,
     u"Custos"},
    {&TFrmMenu::imgCentroCirurgico,
     u"imgCentroCirurgico",
     {607, 315, 182, 110},
     Artwork::Centred,
     u"SurgerySchedule.exe",
     true,
     u"Centro Cirúrgico"},
    {&TFrmMenu::imgGlosas,
     u"imgGlosas",
     {717, 447, 173, 113},
     Artwork::Centred,
     u"Denials.exe",
     true,
     u"Glosas"},
    {&TFrmMenu::imgControEquip,
     u"imgControEquip",
     {809, 315, 182, 110},
     Artwork::Centred,
     u"Equipment.exe",
     true,
     u"Controle de Equipamentos"},
};

} // namespace

// Resources are registered before any picture loads artwork. The popup menu is built before the
// pictures because each picture is handed it.
void TFrmMenu::createComponents() {
    initLauncherArtwork();
    setObjectName(QStringLiteral("FrmMenu"));
    setFixedSize(ClientWidth, ClientHeight);
    QFont formFont(QStringLiteral("Tahoma"));
    formFont.setPixelSize(11);
    setFont(formFont);
    setWindowIcon(QIcon(QStringLiteral(":/artwork/quorvia_icon.png")));
    createPopupMenu();
    createPictures();
    createProgressPanel();
    createTimer();
    // Centres the fixed-size window on the primary screen; without a screen the default position
    // stays.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void TFrmMenu::createPopupMenu() {
    // Its two actions restore or close the panel; closing sets wfecha first, so FormClose quits
    // instead of minimising.
    PopupMenu = new QMenu(this);
    PopupMenu->setObjectName(QStringLiteral("PopupMenu"));
    AbreoSistemadeGesttoHospitalar1 =
        PopupMenu->addAction(QStringLiteral("Abre o Sistema de Gesttão Hospitalar"));
    AbreoSistemadeGesttoHospitalar1->setObjectName(
        QStringLiteral("AbreoSistemadeGesttoHospitalar1"));
    N1 = PopupMenu->addSeparator();
    N1->setObjectName(QStringLiteral("N1"));
    FechaoSistemadeGesttoHospitalar1 =
        PopupMenu->addAction(QStringLiteral("Fecha o Sistema de Gesttão Hospitalar"));
    FechaoSistemadeGesttoHospitalar1->setObjectName(
        QStringLiteral("FechaoSistemadeGesttoHospitalar1"));
    connect(AbreoSistemadeGesttoHospitalar1, &QAction::triggered, this,
            &TFrmMenu::AbreoSistemadeGesttoHospitalar1Click);
    connect(FechaoSistemadeGesttoHospitalar1, &QAction::triggered, this,
            &TFrmMenu::FechaoSistemadeGesttoHospitalar1Click);
}

void TFrmMenu::createPictures() {
    // Pictures are created in table order, so a later row is stacked above the background and
    // earlier rows.
    for (const PictureRow& row : PictureLayout) {
        const QString name = QString::fromUtf16(row.name);
        TImage* picture = addPicture(name, row.geometry);
        // Stores the new picture in its field, so Image1 and imgAeC are set before the checks
        // below compare against them.
        this->*row.member = picture;
        if (row.artwork != Artwork::None)
            picture->setPicture(
                QPixmap(QStringLiteral(":/artwork/") + name + QStringLiteral(".jpg")),
                row.artwork == Artwork::Centred);
        // The background Image1 keeps the normal cursor, and the contact banner imgAeC gets no
        // popup menu.
        if (picture != Image1)
            picture->setCursor(Qt::PointingHandCursor);
        if (picture != imgAeC)
            picture->setPopupMenu(PopupMenu);
        // imgClick finds the module by sender(), so only rows with an executable are connected.
        if (row.executable)
            connect(picture, &TImage::clicked, this, &TFrmMenu::imgClick);
    }
    // The e-mail picture has no executable and is wired to the support mail handler instead.
    connect(imgEmail, &TImage::clicked, this, &TFrmMenu::imgEmailClick);
    imgEmail->setToolTip(QStringLiteral("e-mail : ") + launcher::contacts::supportEmail());
}

// The panel that says an update is under way, with its labels and indicator.
void TFrmMenu::createProgressPanel() {
    pnlTemporizador = new QFrame(this);
    pnlTemporizador->setObjectName(QStringLiteral("pnlTemporizador"));
    pnlTemporizador->setGeometry(302, 285, 369, 143);
    pnlTemporizador->setFrameShape(QFrame::NoFrame);
    QPalette panelPalette = pnlTemporizador->palette();
    panelPalette.setColor(QPalette::Window, QColor(31, 136, 214));
    pnlTemporizador->setPalette(panelPalette);
    pnlTemporizador->setAutoFillBackground(true);
    // The busy cursor shows whenever the mouse is over the panel while a run is under way.
    pnlTemporizador->setCursor(Qt::BusyCursor);

    Label1 = new QLabel(QStringLiteral("Aguarde Atualizando"), pnlTemporizador);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(43, 67, 271, 37);
    QFont labelFont(QStringLiteral("Segoe UI"));
    labelFont.setPixelSize(27);
    labelFont.setBold(true);
    Label1->setFont(labelFont);
    QPalette labelPalette = Label1->palette();
    labelPalette.setColor(QPalette::WindowText, Qt::white);
    Label1->setPalette(labelPalette);
    // The caption sizes the label, as the designer's auto-size did: where the
    // font stands in with wider letters the label grows rather than clip them.
    const int captionWidth = Label1->sizeHint().width();
    if (captionWidth > Label1->width())
        Label1->resize(captionWidth, Label1->height());

    lblProgresso = new QLabel(pnlTemporizador);
    lblProgresso->setObjectName(QStringLiteral("lblProgresso"));
    // The progress line spans the full panel width and stays hidden until showProgress has a file
    // count.
    lblProgresso->setGeometry(0, 106, pnlTemporizador->width(), 24);
    lblProgresso->setAlignment(Qt::AlignCenter);
    QFont progressFont(QStringLiteral("Segoe UI"));
    progressFont.setPixelSize(15);
    lblProgresso->setFont(progressFont);
    lblProgresso->setPalette(labelPalette);
    lblProgresso->hide();

    pbrProgresso = new QProgressBar(pnlTemporizador);
    pbrProgresso->setObjectName(QStringLiteral("pbrProgresso"));
    pbrProgresso->setGeometry(24, 131, pnlTemporizador->width() - 48, 8);
    pbrProgresso->setTextVisible(false);
    // A range of 1000 lets showProgress scale bytes to tenths of a percent: 3 MB of 12 MB gives 3
    // × 1000 / 12 = 250.
    pbrProgresso->setRange(0, 1000);
    pbrProgresso->hide();

    lblAguardando = new QLabel(QStringLiteral("Aguardando outra atualização"), pnlTemporizador);
    lblAguardando->setObjectName(QStringLiteral("lblAguardando"));
    // Shares the progress line's place. showWaitingForLock shows this label and hides the other,
    // and ShowUpdateProgress hides it again.
    lblAguardando->setGeometry(lblProgresso->geometry());
    lblAguardando->setAlignment(Qt::AlignCenter);
    lblAguardando->setFont(progressFont);
    lblAguardando->setPalette(labelPalette);
    lblAguardando->hide();

    aciTemporizador = new TActivityIndicator(pnlTemporizador);
    aciTemporizador->setObjectName(QStringLiteral("aciTemporizador"));
    aciTemporizador->setIndicatorSize(TActivityIndicator::Size::Large);
    aciTemporizador->setIndicatorColor(Qt::white);
    // Overrides the indicator's default 50 ms frame, so the large ring turns faster.
    aciTemporizador->setFrameDelay(30);
    aciTemporizador->move(159, 19);
}

void TFrmMenu::createTimer() {
    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    // Single-shot and started only on the first show; when it fires, Timer1Timer stops it and
    // starts the one start-up refresh.
    Timer1->setInterval(200);
    Timer1->setSingleShot(true);
    connect(Timer1, &QTimer::timeout, this, &TFrmMenu::Timer1Timer);
}

TImage* TFrmMenu::addPicture(const QString& name, const QRect& geometry) {
    // Parented to the panel, so Qt deletes each picture with it.
    auto* picture = new TImage(this);
    picture->setObjectName(name);
    picture->setGeometry(geometry);
    return picture;
}

// Matches the executable name exactly, so "Billing.exe" gives "Faturamento", while an unknown name
// such as "Other.exe" comes back unchanged.
QString TFrmMenu::moduleCaption(const QString& AModuleName) {
    for (const PictureRow& row : PictureLayout)
        if (row.executable && row.caption && QStringView(row.executable) == AModuleName)
            return QString::fromUtf16(row.caption);
    return AModuleName;
}

void TFrmMenu::RegisterModules() {
    // Runs after createComponents has filled every picture field; earlier, the member pointers
    // would hand null pictures to AddModule.
    FModuleOptions = std::make_unique<TModuleOptions>();
    for (const PictureRow& row : PictureLayout)
        if (row.executable)
            FModuleOptions->AddModule(this->*row.member, QString::fromUtf16(row.executable),
                                      row.sharedFiles);
}
