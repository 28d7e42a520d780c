#pragma once

#include "protocol/file_info_dto.h"
#include "update/remote_list.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace update {

// The last listing a file server sent for an installation, kept in the
// state folder of its runs with the server's tag, so that a run asks with
// If-None-Match and, on 304, takes the files from here instead of reading
// about 3 MB of JSON again. Only a cache of what the server said: a signed
// manifest still decides what may be installed.
//
// Kept in a compact binary form: the source URL and the tag, then one record
// per file (name, age, size, digest) in the order the server listed them,
// then the SHA-256 of all that. Read back, the records become descriptors
// with no JSON parsed.
class KeptListing {
public:
    // Where the listing of installFolder is kept; empty without a state folder.
    static QString pathFor(const QString& installFolder);

    // The listing kept at path for url, or nothing when there is none, it is
    // damaged (a trace line says so) or it came from another source.
    static std::optional<KeptListing> read(const QString& path, const QString& url);

    // The tag of the listing kept at path for url, read from its head alone
    // (unchecked: it is only asked with; read() checks the whole); empty when
    // there is none.
    static QByteArray keptTag(const QString& path, const QString& url);

    // Writes the listing of url, every descriptor list holds, to path (this
    // user alone may read it) under etag, record by record from the list. False,
    // with a trace line, when it cannot be written; the run goes on without it.
    static bool write(const QString& path, const QString& url, const QByteArray& etag,
                      const TRemoteList& list);

    const QByteArray& etag() const { return m_etag; }
    int count() const { return m_count; }
    // Adds every kept file to list, in the order the server listed them.
    void addTo(TRemoteList& list) const;

private:
    QByteArray m_etag;
    QByteArray m_records;
    int m_count = 0;
};

// The tags a file server sent with the signed manifest and its signature,
// kept beside the kept listing, so that a run that needs the manifest asks for
// both with If-None-Match and, on 304, takes the copy the installation kept
// (verified with the publisher's key again, as a downloaded one is). Each tag
// is kept with the SHA-256 of the bytes it came with: it is sent only for a
// kept copy holding exactly those bytes, so a copy damaged, replaced or never
// kept is asked for whole.
struct KeptManifestTags {
    struct Tag {
        QByteArray etag;   // as the server sent it; empty: none
        QByteArray sha256; // raw, of the bytes that came with it
        bool operator==(const Tag&) const = default;
    };
    Tag manifest;
    Tag signature;
    bool operator==(const KeptManifestTags&) const = default;

    // Where the tags of installFolder's manifest are kept; empty without a state folder.
    static QString pathFor(const QString& installFolder);
    // The tags kept at path for url, or nothing when there are none, they are
    // damaged (a trace line says so) or they came from another source.
    static std::optional<KeptManifestTags> read(const QString& path, const QString& url);
    // Writes them to path (this user alone may read it); false, with a trace
    // line, when they cannot be written.
    bool write(const QString& path, const QString& url) const;
    // The tag to ask for kept with: tag's, when kept holds the bytes it came with.
    static QByteArray askingWith(const Tag& tag, const QByteArray& kept);
};

} // namespace update
