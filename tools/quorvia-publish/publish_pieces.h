#pragma once

#include "protocol/manifest.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

class QTextStream;

// The pieces of a published release (protocol/pieces.h), made in the central
// copy's pieces folder right after its manifest: every file compressed, its
// chunks and chunk index, and patches from the versions the same name had in
// the last PatchedReleases releases. What earlier publishes made is used
// again, not made twice. Then the folder is pruned: a piece that none of the
// pieces files of the newest KeptReleases releases names (directly, or as a
// chunk of an index they name) is deleted, with the older pieces files.
namespace publish_pieces {

inline constexpr int PatchedReleases = 3;
inline constexpr int KeptReleases = 5;

struct Outcome {
    QString piecesFile;   // its path, to sign with the manifest; empty when none was written
    QString problem;      // why not, when it was not
    int files = 0;        // files described
    int patches = 0;      // patches the pieces file names
    qint64 madeBytes = 0; // bytes of pieces written by this publish
    int pruned = 0;       // pieces deleted
};

// Makes the pieces of manifest (whose bytes, as written, are manifestBytes)
// beneath root. Never fails the publish: a file that cannot be read or no
// longer matches the manifest gets no pieces (a line on err says so), and a
// folder that cannot be written leaves Outcome::problem.
Outcome writePieces(const QString& root, const protocol::Manifest& manifest,
                    const QByteArray& manifestBytes, QTextStream& err);

} // namespace publish_pieces
