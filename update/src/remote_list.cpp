#include "update/remote_list.h"

#include "platform/trace.h"
#include "protocol/central_names.h"

#include <utility>

namespace update {

void TRemoteList::add(protocol::TFileInfoDTO file) {
    // One stray name must not stop every run of every workstation.
    if (const QString problem = protocol::centralNameProblem(QStringView(file.FileName()));
        !problem.isEmpty()) {
        platform::traceLine(
            QStringLiteral("Skipped central name \"%1\": %2").arg(file.FileName(), problem));
        return;
    }
    if (const auto twin = m_twins.constFind(Keyed{&file}); twin != m_twins.constEnd()) {
        platform::traceLine(QStringLiteral("Skipped central names \"%1\" and \"%2\": they differ "
                                           "only in letter case")
                                .arg(twin->file->FileName(), file.FileName()));
        return;
    }
    if (const auto existing = m_index.constFind(Keyed{&file}); existing != m_index.constEnd()) {
        platform::traceLine(QStringLiteral("Skipped central names \"%1\" and \"%2\": they differ "
                                           "only in letter case")
                                .arg(existing->file->FileName(), file.FileName()));
        // The dropped descriptor keeps the key of the twins; its place is left empty.
        protocol::TFileInfoDTO* dropped = existing->file;
        m_index.erase(existing);
        m_twins.insert(Keyed{&m_dropped.emplace_back(std::move(*dropped))});
        *dropped = protocol::TFileInfoDTO();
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
    m_twins.clear();
    m_files.clear();
    m_dropped.clear();
}

} // namespace update
