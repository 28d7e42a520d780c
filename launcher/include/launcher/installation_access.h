#pragma once

#include <QString>

namespace launcher {

// What the person who started the launcher is told once at start-up when they
// cannot write the installation folder (no module could be updated): the folder
// and the fix. Empty when the folder can be written.
QString readOnlyInstallationText(const QString& folder);

// With a publisher's key: what the person is told when the installation
// folder, its settings or the state of its checks can be changed by accounts
// other than root and the installation's owner (nothing is then installed or
// started from it). Empty without a key or when they cannot.
QString untrustedInstallationText(const QString& folder, const QString& publicKey);

// What the person is told once when the update service owns the installation
// and their account may not ask it for updates: the folder, the group to
// join (the group of the service's socket at socketPath) and whom to call.
QString notAllowedText(const QString& folder, const QString& socketPath);

} // namespace launcher
