/*
 * Builds the list of shared files a manifest names for fetching, tracing and skipping any name
 * that fails either check, and turning forward slashes into backslashes in the names kept.
 */
#include "update/manifest_shared_files.h"

#include "update/installation_trust.h"

#include "platform/trace.h"
#include "protocol/shared_file_names.h"

namespace update {

QStringList manifestSharedFiles(const protocol::Manifest& manifest) {
    QStringList names;
    for (const protocol::ManifestFile& file : manifest.files()) {
        if (!file.shared)
            continue;
        QString problem = protocol::sharedNameProblem(file.name);
        // The protected-name check runs only when the shared-name check passed, so the trace gives
        // the first problem found.
        if (problem.isEmpty())
            problem = protectedNameProblem(file.name);
        if (!problem.isEmpty()) {
            platform::traceLine(QStringLiteral("not fetched as a shared file: ") + problem);
            continue;
        }
        names << QString(file.name).replace(u'/', u'\\');
    }
    return names;
}

} // namespace update
