#include "update/server_source.h"

#include "client/rest_clients.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "update/staged_replace.h"

#include <atomic>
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

void setServerMinimumRate(const ServerSettings& settings) {
    minimumRate = settings.minRate;
    minimumRateSeconds = settings.minRateSeconds;
}

void fillRemoteListFromServer(
    const QString& url, TRemoteList& list,
    const std::function<void(const protocol::TFileInfoErrorDTO& record)>& refused) {
    TRESTClientFileList client(url);
    client.setLimits(serverLimits());
    // The whole central tree in one request, each descriptor straight into the
    // list as it is read: none is ever held twice. An error answer the client
    // does not raise for adds nothing, and only a watcher hears of it.
    const bool listed =
        client.Execute(QStringLiteral("\\"), QStringLiteral("*.*"), true,
                       [&list](protocol::TFileInfoDTO&& file) { list.add(std::move(file)); });
    if (!listed && refused)
        refused(client.Error());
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
    const QString target = platform::joinPath(localPath, localName);
    return replaceFileStaged(
        target, central.Age(),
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
