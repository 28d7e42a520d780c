#pragma once

#include <QString>

namespace launcher {

// What the person who started the launcher is told once at start-up when they
// cannot write the installation folder (no module could be updated): the folder
// and the fix. Empty when the folder can be written.
QString readOnlyInstallationText(const QString& folder);

} // namespace launcher
