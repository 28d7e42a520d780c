#pragma once

#include "platform/errors.h"
#include "protocol/file_info_error_dto.h"
#include "protocol/file_list_json.h"

#include <QString>

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>

// Failures of an HTTP exchange: the transport ("REST request failed: ...") or a
// server error answer (its status line, as "HTTP/1.1 503 Service Unavailable").
class ERESTException : public platform::Exception {
public:
    using platform::Exception::Exception;
};
// An answer of status 300 to 499 to a download; the message is its body as text.
class ERequestError : public platform::Exception {
public:
    using platform::Exception::Exception;
};

namespace client {

// Time limits of one exchange. It fails when no byte at all moves for stallMs:
// while sending, while waiting for the answer and at each wait while receiving.
// (The stall is noticed to within about a second.) It also fails when it moves
// fewer than minBytesPerSecond for rateWindowSeconds on end: a server that
// sends a byte now and then never stalls, and would hold the run for ever.
// minBytesPerSecond 0 turns that check off.
struct TransferLimits {
    long connectTimeoutMs = 30'000;
    long stallMs = 30'000;
    long minBytesPerSecond = 1024;
    long rateWindowSeconds = 30;
};

class CurlExchange;

} // namespace client

// Asks a file server for the files under a folder (GET folderlist) and hands
// the answer over descriptor by descriptor. Blocks the calling thread; one
// object per thread.
class TRESTClientFileList {
public:
    explicit TRESTClientFileList(const QString& AURL);
    ~TRESTClientFileList();
    TRESTClientFileList(const TRESTClientFileList&) = delete;
    TRESTClientFileList& operator=(const TRESTClientFileList&) = delete;

    // One listing, its body read as it arrives, each descriptor handed to
    // ASink as it is read; nothing is kept here. Returns whether Error().Status()
    // is 0 afterwards. Throws ERESTException for transport failures, answers of
    // 500 and above and bodies past the limit below, and the errors of
    // protocol::readFileList for bodies that cannot be read.
    bool Execute(const QString& AFolder, const QString& AMask, bool ARecursive,
                 const protocol::FileInfoSink& ASink);

    // The error record: replaced only by a converted error answer, never reset.
    const protocol::TFileInfoErrorDTO& Error() const { return *FError; }

    // The tag of a listing the caller kept from an earlier answer, sent as
    // If-None-Match (empty: none). A 304 then reads no body: Execute returns
    // true, hands nothing to its sink, and NotModified() tells the caller to use
    // its kept listing.
    void setKeptETag(const QByteArray& etag) { FKeptETag = etag; }
    bool NotModified() const { return FNotModified; }
    // The ETag of the last answer as the server sent it; empty without one.
    const QByteArray& ETag() const { return FETag; }

    void setLimits(const client::TransferLimits& limits) { FLimits = limits; }
    // The largest body accepted, after any content coding is undone; a larger
    // one fails the listing with ERESTException. Generous: a listing of half a
    // million files takes about 50 MB.
    static constexpr qint64 DefaultMaxBodyBytes = qint64(64) << 20;
    void setMaxBodyBytes(qint64 bytes) { FMaxBodyBytes = bytes; }

private:
    QString FURL;
    std::unique_ptr<protocol::TFileInfoErrorDTO> FError;
    client::TransferLimits FLimits;
    qint64 FMaxBodyBytes = DefaultMaxBodyBytes;
    QByteArray FKeptETag;
    QByteArray FETag;
    bool FNotModified = false;
    std::unique_ptr<client::CurlExchange> FExchange;
};

// Fetches one file of a file server (GET /download?file=NAME) into a local file.
// Blocks the calling thread; one object per thread.
class TRESTClientDownload {
public:
    explicit TRESTClientDownload(const QString& AURL);
    ~TRESTClientDownload();
    TRESTClientDownload(const TRESTClientDownload&) = delete;
    TRESTClientDownload& operator=(const TRESTClientDownload&) = delete;

    // Streams the body of the file to ASink as it arrives and returns what the
    // server announced of it. Only a 200 answer carries the file: any other
    // success (204, a 206 nobody asked for) fails with ERESTException. Throws the
    // errors of an exchange, and ASink's own, which stops the exchange at once.
    // With AKeptETag (the tag of a copy the caller kept) the file is asked with
    // If-None-Match: a 304 then hands nothing to ASink and says notModified. A
    // 304 to a request that named no tag fails: there is no file to use.
    using BodySink = std::function<void(const char* AData, std::size_t ASize)>;
    struct Announced {
        QByteArray sha256; // raw, from Repr-Digest; empty when the server gave none
        QByteArray etag;   // the answer's ETag as sent; empty without one
        bool notModified = false;
    };
    Announced DownloadTo(const QString& ARemoteFileName, const BodySink& ASink,
                         const QByteArray& AKeptETag = {});

    void setLimits(const client::TransferLimits& limits) { FLimits = limits; }

private:
    QString FBaseURL;
    client::TransferLimits FLimits;
    std::unique_ptr<client::CurlExchange> FExchange;
};
