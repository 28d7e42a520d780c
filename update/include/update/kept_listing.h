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

    // A listing being read from url, to keep once it is complete.
    KeptListing() = default;
    void append(const protocol::TFileInfoDTO& file);
    // Writes it to path (this user alone may read it) under etag. False, with a
    // trace line, when it cannot be written; the run goes on without it.
    bool write(const QString& path, const QString& url, const QByteArray& etag) const;

    const QByteArray& etag() const { return m_etag; }
    int count() const { return m_count; }
    // Adds every kept file to list, in the order the server listed them.
    void addTo(TRemoteList& list) const;

private:
    QByteArray m_etag;
    QByteArray m_records;
    int m_count = 0;
};

} // namespace update
