#pragma once

#include "update/server_settings.h"

#include <QString>

namespace update {

// Whether the file name (relative to the installation folder) holds the bytes
// the release accepted there lists: the installation's kept manifest, checked
// with the publisher's keys of its settings. For an account that may not ask
// for updates of an installation the update service owns: it may still start
// what the service installed, never anything else. Without a key, whether the
// file is there. Never throws.
bool matchesAcceptedRelease(const ServerSettings& settings, const QString& name);

} // namespace update
