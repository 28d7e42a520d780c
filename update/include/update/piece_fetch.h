#pragma once

#include "protocol/file_info_dto.h"
#include "protocol/pieces.h"
#include "update/signed_manifest.h"
#include "update/staged_replace.h"

#include <QByteArray>
#include <QString>

#include <mutex>
#include <optional>

namespace update {

// The pieces of the release a run installs from a file server
// (protocol/pieces.h): its pieces file, named by the SHA-256 of the signed
// manifest the run holds, and trusted only once its signature by one of the
// publisher's keys is checked and it names that manifest. Fetched once, by
// the first file that asks; safe from any thread.
class PieceSource {
public:
    PieceSource(QString url, TPublisherKeys keys, QByteArray manifest);

    const QString& url() const { return m_url; }

    // What the pieces file says of the content with that SHA-256 (the
    // patches of every name with it together); nothing without a usable
    // pieces file or an entry.
    std::optional<protocol::FilePieces> find(const QByteArray& sha256);

private:
    void load();

    const QString m_url;
    const TPublisherKeys m_keys;
    const QByteArray m_manifest;
    std::mutex m_mutex;
    bool m_loaded = false;
    std::optional<protocol::PiecesFile> m_pieces;
};

// How a file came: what updateFileFromPieces chose, for the trace and the tests.
enum class PieceRoute { Whole, Compressed, Patch, Chunks };

// Installs central as updateFileFromServer does, but through its pieces where
// they cost less: a patch from the version installed here, when the pieces
// file has one from its SHA-256; else the chunks it lacks, taking the others
// from the installed file, when they cost less than the file compressed; else
// the file compressed; else the whole file. Each piece is checked against the
// signed digest before it is used (a compressed file streamed as it is
// decoded is checked at its end, before anything is renamed), and the file
// built against expected's size and SHA-256 before it replaces anything. Any
// failure of a piece (missing, cut, damaged, another file's) falls back to the
// whole file. route, when given, says how the file came in the end.
TInstalled updateFileFromPieces(PieceSource& pieces, const QString& localPath,
                                const QString& localName, const protocol::TFileInfoDTO& central,
                                bool executable, const TExpectedContent& expected,
                                PieceRoute* route = nullptr);

} // namespace update
