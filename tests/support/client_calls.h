#pragma once

// The workstation's HTTP client used as the programs use it: a listing handed
// over descriptor by descriptor, a download's body handed over as it arrives.

#include "client/rest_clients.h"
#include "platform/errors.h"
#include "protocol/file_info_dto.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace client_calls {

// The descriptors of one listing, in the order they were read (files is
// emptied first). Returns what Execute returns; its exceptions pass.
inline bool list(TRESTClientFileList& client, std::vector<protocol::TFileInfoDTO>& files,
                 const QString& folder = QStringLiteral("\\"),
                 const QString& mask = QStringLiteral("*.*"), bool recursive = true) {
    files.clear();
    return client.Execute(folder, mask, recursive, [&files](protocol::TFileInfoDTO&& file) {
        files.push_back(std::move(file));
    });
}

// The names of descriptors, in their order.
inline QStringList namesOf(const std::vector<protocol::TFileInfoDTO>& files) {
    QStringList names;
    for (const protocol::TFileInfoDTO& file : files)
        names << file.FileName();
    return names;
}

// One download: its body, or the message of the error that ended it.
struct Fetched {
    bool ok = false;
    QByteArray body;
    QString error;
    TRESTClientDownload::Announced announced;
};

inline Fetched fetch(TRESTClientDownload& client, const QString& remoteName) {
    Fetched fetched;
    try {
        fetched.announced =
            client.DownloadTo(remoteName, [&fetched](const char* data, std::size_t size) {
                fetched.body.append(data, qsizetype(size));
            });
        fetched.ok = true;
    } catch (const platform::Exception& e) {
        fetched.error = e.message();
    }
    return fetched;
}

} // namespace client_calls
