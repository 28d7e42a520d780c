#include "update/remote_list.h"

#include "platform/trace.h"

#include <utility>

namespace update {

void TRemoteList::add(protocol::TFileInfoDTO file) {
    // One stray name must not stop every run of every workstation.
    if (const auto existing = m_index.constFind(Keyed{&file}); existing != m_index.constEnd()) {
        platform::traceLine(
            QStringLiteral(
                "Central names \"%1\" and \"%2\" differ only in letter case: \"%2\" is used")
                .arg(existing->file->FileName(), file.FileName()));
        // In its twin's place: the key is the same, so the index stays right.
        *existing->file = std::move(file);
        return;
    }
    m_index.insert(Keyed{&m_files.emplace_back(std::move(file))});
}

const protocol::TFileInfoDTO* TRemoteList::find(const QString& name) const {
    // A probe with the name only: its text is shared, not copied.
    protocol::TFileInfoDTO probe(name, 0.0);
    const auto found = m_index.constFind(Keyed{&probe});
    return found == m_index.constEnd() ? nullptr : found->file;
}

void TRemoteList::clear() {
    m_index.clear();
    m_files.clear();
}

} // namespace update
