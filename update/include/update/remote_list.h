#pragma once

#include "platform/paths.h"
#include "protocol/file_info_dto.h"

#include <QSet>
#include <QString>

#include <cstddef>
#include <deque>
#include <iterator>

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

    // Adds a descriptor. A name that cannot be a central name
    // (protocol::centralNameProblem) is left out. Central names that differ only
    // in letter case (protocol::centralNameKey) cannot both be local files, and
    // picking one could install another file than the one meant: none of them
    // is kept, whichever order they come in. A trace line says so each time.
    void add(protocol::TFileInfoDTO file);

    // The descriptor whose name has the file key of name, or null.
    const protocol::TFileInfoDTO* find(const QString& name) const;

    qsizetype size() const { return m_index.size(); }
    bool isEmpty() const { return m_index.isEmpty(); }
    void reserve(qsizetype size) { m_index.reserve(size); }
    void clear();

private:
    // A case twin dropped leaves an empty descriptor in its place, in no lookup
    // and no iteration (no central name is empty): no descriptor carries a
    // mark of its own for what is rare.
    using Slots = std::deque<protocol::TFileInfoDTO>;

public:
    // The descriptors kept, in the order they were added.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = protocol::TFileInfoDTO;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;
        const_iterator() = default;
        const_iterator(const Slots::const_iterator& at, const Slots::const_iterator& end)
            : m_at(at), m_end(end) {
            skipDropped();
        }
        reference operator*() const { return *m_at; }
        pointer operator->() const { return &*m_at; }
        const_iterator& operator++() {
            ++m_at;
            skipDropped();
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            return a.m_at == b.m_at;
        }

    private:
        void skipDropped() {
            while (m_at != m_end && m_at->FileName().isEmpty())
                ++m_at;
        }
        Slots::const_iterator m_at;
        Slots::const_iterator m_end;
    };
    const_iterator begin() const { return {m_files.cbegin(), m_files.cend()}; }
    const_iterator end() const { return {m_files.cend(), m_files.cend()}; }

private:
    // A descriptor compared and hashed by the file key of its name; where it
    // is kept, or a probe.
    struct Keyed {
        protocol::TFileInfoDTO* file;
        friend bool operator==(Keyed a, Keyed b) {
            return platform::sameFileKey(a.file->FileName(), b.file->FileName());
        }
        friend size_t qHash(Keyed keyed, size_t salt) {
            return platform::fileKeyHash(keyed.file->FileName(), salt);
        }
    };
    Slots m_files;
    QSet<Keyed> m_index;
    // The keys of case twins met so far, each by one dropped descriptor kept
    // in m_dropped.
    QSet<Keyed> m_twins;
    Slots m_dropped;
};

} // namespace update
