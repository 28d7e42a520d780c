#include "update/server_source.h"

#include "client/rest_clients.h"
#include "platform/errors.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "platform/trace.h"
#include "update/kept_listing.h"
#include "update/staged_replace.h"

#include <QFile>

#include <atomic>
#include <optional>
#include <utility>

namespace update {

namespace {

std::atomic<qint64> minimumRate{DefaultMinRate};
std::atomic<int> minimumRateSeconds{DefaultMinRateSeconds};

client::TransferLimits serverLimits() {
    client::TransferLimits limits;
    limits.minBytesPerSecond = long(minimumRate.load());
    limits.rateWindowSeconds = minimumRateSeconds.load();
    return limits;
}

} // namespace

client::TransferLimits serverTransferLimits() {
    return serverLimits();
}

void setServerMinimumRate(const ServerSettings& settings) {
    minimumRate = settings.minRate;
    minimumRateSeconds = settings.minRateSeconds;
}

void fillRemoteListFromServer(
    const QString& url, TRemoteList& list,
    const std::function<void(const protocol::TFileInfoErrorDTO& record)>& refused,
    const QString& keptPath) {
    // What the list holds once the listing is read is what is kept of it.
    const bool keeping = !keptPath.isEmpty() && list.isEmpty();
    const QByteArray keptTag = keeping ? KeptListing::keptTag(keptPath, url) : QByteArray();
    TRESTClientFileList client(url);
    client.setLimits(serverLimits());
    // The whole central tree in one request, each descriptor straight into the
    // list as it is read: none is ever held twice. An error answer the client
    // does not raise for adds nothing, and only a watcher hears of it.
    const auto listing = [&client, &list](const QByteArray& tag) {
        client.setKeptETag(tag);
        return client.Execute(
            QStringLiteral("\\"), QStringLiteral("*.*"), true,
            [&list](protocol::TFileInfoDTO&& file) { list.add(std::move(file)); });
    };
    bool listed = listing(keptTag);
    if (client.NotModified()) {
        const std::optional<KeptListing> kept = KeptListing::read(keptPath, url);
        if (kept && kept->etag() == keptTag) {
            kept->addTo(list);
            return;
        }
        // Damaged since its tag was read: the whole listing is asked for.
        listed = listing(QByteArray());
    }
    if (!listed) {
        if (refused)
            refused(client.Error());
        return;
    }
    if (!keeping)
        return;
    // A server without tags cannot be asked whether a listing changed.
    if (!client.ETag().isEmpty())
        KeptListing::write(keptPath, url, client.ETag(), list);
    else if (!keptTag.isEmpty())
        QFile::remove(keptPath);
}

TInstalled updateFileFromServer(const QString& url, const QString& localPath,
                                const QString& localName, const protocol::TFileInfoDTO& central,
                                bool executable) {
    return updateFileFromServer(url, localPath, localName, central, executable,
                                TExpectedContent{central.Size(), central.Sha256()});
}

TInstalled updateFileFromServer(const QString& url, const QString& localPath,
                                const QString& localName, const protocol::TFileInfoDTO& central,
                                bool executable, const TExpectedContent& expected) {
    // As from the share: a file of a folder the installation lacks gets it, and
    // no folder is followed as a link.
    return replaceFileBeneath(
        localPath, localName, central.Age(),
        [&url, &central](const TStagedFile& staged) {
            // Into the staged descriptor, counted and hashed as it arrives.
            TRESTClientDownload client(url);
            client.setLimits(serverLimits());
            const TRESTClientDownload::Announced announced = client.DownloadTo(
                central.FileName(),
                [&staged](const char* data, std::size_t size) { staged.append(data, size); });
            staged.expectSha256(announced.sha256);
        },
        executable, expected);
}

namespace {

// The manifest and its signature as the server gives them. Each file the kept
// copy holds as the server last sent it (kept and tags, when given) is asked
// for with that tag, and a 304 gives the kept bytes back. received gets the
// tags of what came; fromKept tells whether a file is the kept one.
TManifestFiles fetchManifestFiles(const QString& url, const TManifestFiles* kept,
                                  const KeptManifestTags* tags, KeptManifestTags& received,
                                  bool& fromKept) {
    TRESTClientDownload client(url);
    client.setLimits(serverLimits());
    fromKept = false;
    const auto fetch =
        [&client, &fromKept](const QString& name, qint64 limit, const QByteArray* keptBytes,
                             const KeptManifestTags::Tag* keptTag, KeptManifestTags::Tag& tag) {
            const QByteArray asking = keptBytes && keptTag
                                          ? KeptManifestTags::askingWith(*keptTag, *keptBytes)
                                          : QByteArray();
            QByteArray bytes;
            const TRESTClientDownload::Announced announced = client.DownloadTo(
                name,
                [&](const char* data, std::size_t size) {
                    if (bytes.size() + qint64(size) > limit)
                        throw manifestTooLarge(name, limit);
                    bytes.append(data, qsizetype(size));
                },
                asking);
            if (announced.notModified) {
                tag = *keptTag;
                fromKept = true;
                return *keptBytes;
            }
            // A server without tags is asked for the whole file every time.
            tag = KeptManifestTags::Tag();
            if (!announced.etag.isEmpty()) {
                platform::Sha256 sha;
                sha.update(bytes.constData(), std::size_t(bytes.size()));
                tag = KeptManifestTags::Tag{announced.etag, sha.finish()};
            }
            return bytes;
        };
    TManifestFiles files;
    files.manifest =
        fetch(protocol::manifestFileName(), MaxManifestBytes, kept ? &kept->manifest : nullptr,
              tags ? &tags->manifest : nullptr, received.manifest);
    files.signature = fetch(protocol::manifestSignatureFileName(), MaxSignatureBytes,
                            kept ? &kept->signature : nullptr, tags ? &tags->signature : nullptr,
                            received.signature);
    return files;
}

} // namespace

TSignedManifest fetchManifestFromServer(const QString& url, const TPublisherKeys& keys,
                                        const TAccepted& accepted, const QString& keptFolder,
                                        const QString& tagsPath) {
    const std::optional<TManifestFiles> kept =
        tagsPath.isEmpty() ? std::nullopt : readKeptManifestFiles(keptFolder);
    std::optional<KeptManifestTags> tags =
        kept ? KeptManifestTags::read(tagsPath, url) : std::nullopt;
    // Each tag is bound to its bytes: a pair that is never kept in the
    // installation (refused, or a check that writes nothing) only makes the
    // next run ask for the whole file.
    const auto keepTags = [&](const KeptManifestTags& received) {
        if (tagsPath.isEmpty() || received == tags.value_or(KeptManifestTags()))
            return;
        if (received == KeptManifestTags())
            QFile::remove(tagsPath);
        else
            received.write(tagsPath, url);
        tags = received;
    };
    KeptManifestTags received;
    bool fromKept = false;
    TManifestFiles files = fetchManifestFiles(url, kept ? &*kept : nullptr, tags ? &*tags : nullptr,
                                              received, fromKept);
    keepTags(received);
    if (!fromKept)
        return acceptManifest(keys, std::move(files), accepted);
    // The server only said its files are unchanged: the kept bytes are held to
    // the key as downloaded ones are, and asked for whole when they fail.
    try {
        return acceptManifest(keys, std::move(files), accepted);
    } catch (const EManifestRefused& refused) {
        platform::traceLine(QStringLiteral("the kept manifest the server called unchanged is not "
                                           "used (%1): it is asked for whole")
                                .arg(refused.message()));
    }
    files = fetchManifestFiles(url, nullptr, nullptr, received, fromKept);
    keepTags(received);
    return acceptManifest(keys, std::move(files), accepted);
}

} // namespace update
