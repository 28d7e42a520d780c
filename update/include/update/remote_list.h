#pragma once

#include "fileserver/file_info_dto.h"
#include "platform/paths.h"

#include <QSet>
#include <QString>
#include <QStringView>

#include <cstddef>
#include <iterator>

// The central copy's descriptors of one run, found by the file key of their
// relative name (platform::fileKey). Each descriptor is its own key: a central
// tree of half a million files keeps each name once, not beside an upper-cased
// copy of it.
class TRemoteList {
public:
    // Adds a descriptor. Two central names that differ only in letter case cannot
    // both be local files: the later one wins, as a later value wins in the
    // listing's own objects, and a trace line names both. Listings come in
    // ordinal order, so every workstation keeps the same one.
    void add(TFileInfoDTO file);

    // The descriptor whose name has the file key of name, or null.
    const TFileInfoDTO* find(const QString& name) const;

    qsizetype size() const { return m_files.size(); }
    bool isEmpty() const { return m_files.isEmpty(); }
    void reserve(qsizetype size) { m_files.reserve(size); }
    void clear() { m_files.clear(); }

private:
    // A descriptor compared and hashed by the file key of its name.
    struct Keyed {
        TFileInfoDTO file;
        friend bool operator==(const Keyed& a, const Keyed& b) {
            return platform::sameFileKey(a.file.FileName(), b.file.FileName());
        }
        friend size_t qHash(const Keyed& keyed, size_t seed) {
            return platform::fileKeyHash(keyed.file.FileName(), seed);
        }
    };
    QSet<Keyed> m_files;

public:
    // The descriptors, in no particular order.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = TFileInfoDTO;
        using difference_type = std::ptrdiff_t;
        using pointer = const TFileInfoDTO*;
        using reference = const TFileInfoDTO&;

        const_iterator() = default;
        explicit const_iterator(QSet<Keyed>::const_iterator at) : m_at(at) {}
        reference operator*() const { return m_at->file; }
        pointer operator->() const { return &m_at->file; }
        const_iterator& operator++() {
            ++m_at;
            return *this;
        }
        const_iterator operator++(int) { return const_iterator(m_at++); }
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            return a.m_at == b.m_at;
        }

    private:
        QSet<Keyed>::const_iterator m_at;
    };
    const_iterator begin() const { return const_iterator(m_files.cbegin()); }
    const_iterator end() const { return const_iterator(m_files.cend()); }
};
