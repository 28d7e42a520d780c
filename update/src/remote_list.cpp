#include "update/remote_list.h"

#include "platform/trace.h"

#include <utility>

void TRemoteList::add(TFileInfoDTO file) {
    Keyed keyed{std::move(file)};
    // One stray name must not stop every run of every workstation.
    if (const auto existing = m_files.constFind(keyed); existing != m_files.constEnd()) {
        platform::traceLine(
            QStringLiteral(
                "Central names \"%1\" and \"%2\" differ only in letter case: \"%2\" is used")
                .arg(existing->file.FileName(), keyed.file.FileName()));
        m_files.erase(existing);
    }
    m_files.insert(std::move(keyed));
}

const TFileInfoDTO* TRemoteList::find(const QString& name) const {
    // A probe with the name only: its text is shared, not copied.
    const auto found = m_files.constFind(Keyed{TFileInfoDTO(name, 0.0)});
    return found == m_files.constEnd() ? nullptr : &found->file;
}
