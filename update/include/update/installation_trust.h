#pragma once

#include <QString>

namespace update {

// Rules that keep one account from changing what another runs.

// Why a run may not install module as asked, or empty: names the package or
// the run itself keeps in the folder (the launcher, Quorvia.ini, the lock, the
// kept manifest) are never fetched over, whatever the central copy holds.
QString protectedNameProblem(const QString& module);

// Why the installation folder, its settings file or the state folder (empty:
// none) may not be trusted with a publisher's key, or empty: any of them, or a
// folder above them, that an account other than root, the installation's owner
// and this process's own can write (a sticky folder above counts as safe, as
// nobody can rename another's entry in it).
QString installationTrustProblem(const QString& installFolder, const QString& stateFolder);

// The refusal of a run with a publisher's key in such an installation.
QString untrustedInstallationMessage(const QString& problem);

} // namespace update
