/*
 * Tells whether the installed file name matches the accepted release: it must exist, and with a
 * publisher's key its digest must equal the kept signed manifest's entry; without a key, existing
 * is enough.
 */
#include "update/accepted_release.h"

#include "platform/errors.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "platform/trace.h"
#include "update/installation_record.h"
#include "update/signed_manifest.h"

namespace update {

bool matchesAcceptedRelease(const ServerSettings& settings, const QString& name) {
    const QString path = platform::joinPath(settings.localPath, name);
    if (!platform::fileExists(path))
        return false;
    if (settings.publicKey.isEmpty())
        return true;
    try {
        // An empty TAccepted sets no release or time floor, so the kept copy only has to pass its
        // signature check.
        const std::optional<TSignedManifest> kept =
            readKeptManifest(settings.localPath, publisherKeys(settings.publicKey), TAccepted{});
        const protocol::ManifestFile* listed = kept ? kept->manifest.find(name) : nullptr;
        // No kept copy, or a manifest that does not list the file, counts as not matching.
        if (!listed)
            return false;
        // This person's record: a repeated click hashes nothing.
        TInstallationRecord record(settings.localPath);
        const bool matches = record.digestOf(name, path) == listed->sha256;
        record.save();
        return matches;
    } catch (const std::exception& error) {
        platform::traceLine(
            QStringLiteral("%1 cannot be checked: %2").arg(path, platform::errorReport(error)));
        return false;
    }
}

} // namespace update
