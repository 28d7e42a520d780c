#pragma once

#include "platform/scoped_hook.h"

#include <QString>

// Starts a module's executable as a separate process: no shell, no arguments, in
// the launcher's current folder. The launcher does not wait for it or watch it;
// the result says only whether the system started it.
using ModuleStart = bool(const QString& executable);

bool startModuleDetached(const QString& executable);

// The starter the panel calls. Tests wrap it with a platform::ScopedHook to see
// which modules start, in order.
platform::Hook<ModuleStart>& moduleStarter();
