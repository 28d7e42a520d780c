#pragma once

#include "protocol/manifest.h"

#include <QStringList>

namespace update {

// The installation's names (backslash separators, as the built-in list of
// shared_files.h writes them) of the shared support files the signed manifest
// marks ("shared": true), but for those protocol::sharedNameProblem or the
// installation's own names refuse, which are left out with a trace line.
QStringList manifestSharedFiles(const protocol::Manifest& manifest);

} // namespace update
