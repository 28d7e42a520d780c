#include "launcher/frm_menu.h"
#include "launcher/plugin_search.h"
#include "launcher/single_instance.h"

#include <QApplication>

#include <memory>

int main(int argc, char* argv[]) {
    // Plugins only from Qt's own folder, never from the launcher's, where fetched
    // files land: set up before the application object loads its platform plugin.
    launcher::confinePluginSearch();
    QApplication app(argc, argv);
    if (!launcher::keepPluginSearchConfined()) {
        qCritical("quorvia-arvento: Qt searched for plugins outside %s while starting; stopping",
                  qPrintable(launcher::qtPluginFolder()));
        return 1;
    }
    QCoreApplication::setApplicationName(QStringLiteral("Quorvia Arvento"));
    // The launcher ends only through its menu, never because its window went aside.
    QApplication::setQuitOnLastWindowClosed(false);

    // A second copy from the same executable hands over to the first before it
    // reads settings or makes any window.
    launcher::SingleInstanceGuard guard(
        launcher::instanceKeyFor(QCoreApplication::applicationFilePath()));
    if (!guard.claim())
        return 0;

    auto panel = std::make_unique<TFrmMenu>();
    FrmMenu = panel.get();
    QObject::connect(&guard, &launcher::SingleInstanceGuard::activationRequested, panel.get(),
                     &TFrmMenu::AbreoSistemadeGesttoHospitalar1Click);
    panel->show();
    qCInfo(lcQuorviaInstance) << "window shown";
    const int result = QApplication::exec();
    FrmMenu = nullptr;
    return result;
}
