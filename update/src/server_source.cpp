#include "update/server_source.h"

#include "client/rest_clients.h"
#include "platform/errors.h"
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
    const bool keeping = !keptPath.isEmpty();
    const std::optional<KeptListing> kept =
        keeping ? KeptListing::read(keptPath, url) : std::nullopt;
    TRESTClientFileList client(url);
    client.setLimits(serverLimits());
    if (kept)
        client.setKeptETag(kept->etag());
    // The whole central tree in one request, each descriptor straight into the
    // list as it is read: none is ever held twice. An error answer the client
    // does not raise for adds nothing, and only a watcher hears of it.
    KeptListing reading;
    const bool listed = client.Execute(QStringLiteral("\\"), QStringLiteral("*.*"), true,
                                       [&list, &reading, keeping](protocol::TFileInfoDTO&& file) {
                                           if (keeping)
                                               reading.append(file);
                                           list.add(std::move(file));
                                       });
    if (client.NotModified()) {
        kept->addTo(list);
        return;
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
        reading.write(keptPath, url, client.ETag());
    else if (kept)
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

TManifestFiles fetchManifestFromServer(const QString& url) {
    TRESTClientDownload client(url);
    client.setLimits(serverLimits());
    const auto fetch = [&client](const QString& name, qint64 limit) {
        QByteArray bytes;
        client.DownloadTo(name, [&](const char* data, std::size_t size) {
            if (bytes.size() + qint64(size) > limit)
                throw manifestTooLarge(name, limit);
            bytes.append(data, qsizetype(size));
        });
        return bytes;
    };
    TManifestFiles files;
    files.manifest = fetch(protocol::manifestFileName(), MaxManifestBytes);
    files.signature = fetch(protocol::manifestSignatureFileName(), MaxSignatureBytes);
    return files;
}

} // namespace update
