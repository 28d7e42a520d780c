#pragma once

#include <QString>

namespace protocol {

// Why name (as a manifest writes it, "/" separators) may not be marked a
// shared support file, or empty: what the installation keeps itself (the
// launcher, which its package updates, Quorvia.ini, the update lock, the
// manifest and its signature), names beginning with a dot, and any folder but the report
// folder Relatorio/, as a workstation's run makes no other. The publisher
// refuses such a mark and a workstation passes it over.
QString sharedNameProblem(const QString& name);

// The update lock's file name in an installation folder.
QString installationLockFileName();
// The installation's settings, beside the launcher.
QString settingsFileName();

// True when name (either separator, any letter case) is one the installation
// keeps for itself: the launcher, Quorvia.ini, the update lock, the manifest and
// its signature. Never fetched from the central copy, as a module or otherwise.
bool isKeptByInstallation(const QString& name);

} // namespace protocol
