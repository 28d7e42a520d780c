#pragma once

#include "client/rest_clients.h"
#include "platform/datetime.h"
#include "protocol/file_info_error_dto.h"
#include "update/remote_list.h"
#include "update/server_settings.h"
#include "update/signed_manifest.h"
#include "update/staged_replace.h"

#include <QString>

#include <functional>

namespace update {

// The file-server half of the update sources.

// The minimum rate of this process's exchanges with file servers, from the
// settings of the installation it updates (minRate over minRateSeconds; one
// installation a process): a listing or a file that comes slower fails. Until
// it is called, the defaults of ServerSettings hold.
void setServerMinimumRate(const ServerSettings& settings);
// The limits every exchange with a file server is held to, as set above.
client::TransferLimits serverTransferLimits();

// Lists the whole central tree of the server at url into list (one request),
// each descriptor added as it is read; names that share a key are kept as
// TRemoteList::add says. Errors of the listing pass on unchanged, with what was
// read before them already in list. An error answer the client turns into an
// empty listing is handed to refused, when given. With keptPath (see
// KeptListing) the listing last read from url is kept there: the server is
// asked whether it changed, and an unchanged one is taken from there.
void fillRemoteListFromServer(
    const QString& url, TRemoteList& list,
    const std::function<void(const protocol::TFileInfoErrorDTO& record)>& refused = {},
    const QString& keptPath = {});

// Downloads central (by the central listing's own spelling) from the server at
// url and puts it in place of localPath/localName, stamped with its age, through
// a staged replacement beneath localPath (replaceFileBeneath: missing folders
// made, a link where a folder or the file belongs refused): on failure the
// local file stays as it was. The bytes must have the size and SHA-256 the
// listing gives, and the digest the server announces, when they are given.
// executable asks for the execute bits.
TInstalled updateFileFromServer(const QString& url, const QString& localPath,
                                const QString& localName, const protocol::TFileInfoDTO& central,
                                bool executable);
// The same, the bytes held to expected (the signed manifest's size and digest)
// instead of what the listing says. Returns what was installed.
TInstalled updateFileFromServer(const QString& url, const QString& localPath,
                                const QString& localName, const protocol::TFileInfoDTO& central,
                                bool executable, const TExpectedContent& expected);

// Fetches the central copy's manifest and its signature with the ordinary
// download request (any cache in between serves them as files) and accepts
// them (acceptManifest with keys and accepted). With tagsPath (see
// KeptManifestTags), each file that keptFolder's kept copy holds as the server
// last sent it is asked for with its tag; a 304 gives the kept bytes back, held
// to the key as a download is, and asked for whole when they do not pass. The
// tags of what came are kept there for the next run. Throws the errors of the
// download, EManifestRefused for a file beyond its limit, and those of
// acceptManifest.
TSignedManifest fetchManifestFromServer(const QString& url, const TPublisherKeys& keys,
                                        const TAccepted& accepted, const QString& keptFolder = {},
                                        const QString& tagsPath = {});

} // namespace update
