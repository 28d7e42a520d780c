#pragma once

#include "fileserver/manifest.h"

#include <QString>
#include <QStringList>

// Shared support files the publisher names in the signed manifest ("shared":
// true), fetched beside the built-in list of shared_files.h.

// Why name (as the manifest writes it, "/" separators) may not be such a file,
// or empty: the installation's own files (the launcher, which its package
// replaces, Quorvia.ini, the lock, the manifest and its signature), names
// beginning with a dot, and any folder but the report folder, as a run makes
// no other.
QString sharedNameProblem(const QString& name);

// The installation's names (backslash separators, as the built-in list writes
// them) of the files manifest marks shared and sharedNameProblem allows; the
// others are left out with a trace line.
QStringList manifestSharedFiles(const fileserver::Manifest& manifest);
