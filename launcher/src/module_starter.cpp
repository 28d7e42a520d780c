/*
 * Starts modules detached, with no arguments, through a static hook defaulting to
 * startModuleDetached.
 */
#include "launcher/module_starter.h"

#include <QProcess>

bool startModuleDetached(const QString& executable) {
    return QProcess::startDetached(executable, {}, QString());
}

platform::Hook<ModuleStart>& moduleStarter() {
    static platform::Hook<ModuleStart> starter(startModuleDetached);
    return starter;
}
