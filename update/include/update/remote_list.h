#pragma once

#include "platform/paths.h"
#include "protocol/file_info_dto.h"

#include <QSet>
#include <QString>

#include <deque>

namespace update {

// The central copy's descriptors of one run, found by the file key of their
// relative name (platform::fileKey). The descriptors are kept in the order they
// were added, in blocks that never move, and the index holds only where each
// one is: a central tree of half a million files keeps each name once, neither
// beside an upper-cased copy of it nor moved when the index grows.
class TRemoteList {
public:
    TRemoteList() = default;
    // The index points into the descriptors: a copy would point into the
    // original. A move keeps the blocks where they are.
    TRemoteList(const TRemoteList&) = delete;
    TRemoteList& operator=(const TRemoteList&) = delete;
    TRemoteList(TRemoteList&&) = default;
    TRemoteList& operator=(TRemoteList&&) = default;

    // Adds a descriptor. Two central names that differ only in letter case cannot
    // both be local files: the later one wins, as a later value wins in the
    // listing's own objects, and a trace line names both. Listings come in
    // ordinal order, so every workstation keeps the same one.
    void add(protocol::TFileInfoDTO file);

    // The descriptor whose name has the file key of name, or null.
    const protocol::TFileInfoDTO* find(const QString& name) const;

    qsizetype size() const { return m_index.size(); }
    bool isEmpty() const { return m_index.isEmpty(); }
    void reserve(qsizetype size) { m_index.reserve(size); }
    void clear();

    // The descriptors, in the order they were first added.
    using const_iterator = std::deque<protocol::TFileInfoDTO>::const_iterator;
    const_iterator begin() const { return m_files.cbegin(); }
    const_iterator end() const { return m_files.cend(); }

private:
    // A descriptor compared and hashed by the file key of its name.
    struct Keyed {
        protocol::TFileInfoDTO* file;
        friend bool operator==(Keyed a, Keyed b) {
            return platform::sameFileKey(a.file->FileName(), b.file->FileName());
        }
        friend size_t qHash(Keyed keyed, size_t salt) {
            return platform::fileKeyHash(keyed.file->FileName(), salt);
        }
    };
    std::deque<protocol::TFileInfoDTO> m_files;
    QSet<Keyed> m_index;
};

} // namespace update
