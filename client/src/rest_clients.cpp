#include "client/rest_clients.h"

#include "body_text.h"
#include "client/rest_url.h"
#include "curl_exchange.h"
#include "platform/trace.h"

#include <QStringList>

#include <exception>
#include <istream>
#include <memory>
#include <utility>

using client::CurlExchange;

namespace {

// transfer names what was asked for, for an exchange that came too slowly.
[[noreturn]] void throwTransport(const CurlExchange::Outcome& out, const QString& transfer) {
    if (out.tooSlow)
        throw ERESTException(QStringLiteral("REST request failed: %1 came slower than %2")
                                 .arg(transfer, out.transportError));
    throw ERESTException(QStringLiteral("REST request failed: %1").arg(out.transportError));
}

// The most of an error answer's body read for its record: ours are a line.
constexpr qsizetype MaxErrorRecordBytes = qsizetype{64} * 1024;

// What an error record says beyond the status line: its error, unless the
// status line already has it, and its detail. Empty for a body that is no
// record (a proxy's HTML page, say).
QString errorRecordText(const QByteArray& body, const QByteArray& contentType,
                        const QString& statusLine) {
    try {
        const std::unique_ptr<protocol::TFileInfoErrorDTO> record =
            protocol::fileInfoErrorFromJSONObject(client::decodeBody(body, contentType));
        QStringList parts;
        if (!record->Error().isEmpty() && !statusLine.contains(record->Error()))
            parts << record->Error();
        if (!record->Detail().isEmpty())
            parts << record->Detail();
        return parts.join(QStringLiteral(": "));
    } catch (const platform::Exception&) {
        return {};
    }
}

// An answer of 500 or above fails the listing: the message is the status line,
// as it always was, and the detail the server's record, which says why (a root
// that holds no files, a volume that is not mounted).
[[noreturn]] void throwServerError(CurlExchange& exchange, QByteArray body, const QString& url) {
    for (QByteArray piece;
         body.size() <= MaxErrorRecordBytes && !(piece = exchange.read()).isEmpty();)
        body += piece;
    const QByteArray contentType = exchange.contentType();
    const CurlExchange::Ending ending = exchange.end();
    // A broken transfer tells more than the half record it left.
    if (ending.outcome.code != CURLE_OK)
        throwTransport(ending.outcome, QStringLiteral("the listing of ") + url);
    // A record past the cap is no record to quote.
    const bool whole = body.size() <= MaxErrorRecordBytes && !ending.tooLarge;
    const QString& statusLine = ending.outcome.statusLine;
    throw ERESTException(statusLine,
                         whole ? errorRecordText(body, contentType, statusLine) : QString());
}

} // namespace

// ---------------------------------------------------------------------------

TRESTClientFileList::TRESTClientFileList(const QString& AURL)
    : FURL(AURL), FError(std::make_unique<protocol::TFileInfoErrorDTO>()) {}

TRESTClientFileList::~TRESTClientFileList() = default;

bool TRESTClientFileList::Execute(const QString& AFolder, const QString& AMask, bool ARecursive,
                                  const protocol::FileInfoSink& ASink) {
    if (!FExchange)
        FExchange = std::make_unique<CurlExchange>();
    CurlExchange& exchange = *FExchange;

    QList<QByteArray> headers{QByteArrayLiteral("Accept: application/json"),
                              QByteArrayLiteral("Accept-Charset: UTF-8, *;q=0.8")};
    if (!FKeptETag.isEmpty())
        headers.append("If-None-Match: " + FKeptETag);
    FNotModified = false;
    FETag.clear();
    exchange.begin(client::folderListUrl(FURL, AFolder, AMask, ARecursive), headers, FLimits,
                   FMaxBodyBytes);
    // Ends the exchange and raises what made it fail: a body past the limit,
    // then a transport failure. One that completed, or that was left once its
    // body could not be read, passes.
    const auto endExchange = [&exchange, this]() {
        CurlExchange::Ending ending = exchange.end();
        if (ending.tooLarge) {
            const bool wholeMiB = FMaxBodyBytes % (1 << 20) == 0;
            throw ERESTException(QStringLiteral("REST request failed: the answer is larger than %1")
                                     .arg(wholeMiB
                                              ? QStringLiteral("%1 MiB").arg(FMaxBodyBytes >> 20)
                                              : QStringLiteral("%1 bytes").arg(FMaxBodyBytes)));
        }
        if (ending.outcome.code != CURLE_OK)
            throwTransport(ending.outcome, QStringLiteral("the listing of ") + FURL);
        return ending;
    };

    QByteArray first = exchange.read();
    const long status = exchange.status();
    if (status >= 500) // the status line, with the server's own reason when it gives one
        throwServerError(exchange, std::move(first), FURL);
    FETag = exchange.etag();
    if (status == 304) {
        // Only an answer to our own If-None-Match: otherwise there is no listing to use.
        const CurlExchange::Ending ending = endExchange();
        if (FKeptETag.isEmpty())
            throw ERESTException(QStringLiteral("REST request failed: the listing was answered "
                                                "\"%1\" without being asked with a tag")
                                     .arg(ending.outcome.statusLine));
        FNotModified = true;
        return true;
    }

    if (status < 300) {
        // Read as it arrives; a body that stops being JSON is not read further.
        client::BodyTextBuffer buffer(exchange, std::move(first), exchange.contentType());
        std::istream text(&buffer);
        std::exception_ptr unreadable;
        try {
            protocol::readFileList(text, ASink);
        } catch (const platform::Exception&) {
            unreadable = std::current_exception();
        }
        endExchange(); // a broken transfer tells more than the half text it left
        if (unreadable)
            std::rethrow_exception(unreadable);
    } else {
        QByteArray body = std::move(first);
        for (QByteArray piece; !(piece = exchange.read()).isEmpty();)
            body += piece;
        endExchange();
        // The record is replaced only once the conversion has worked: after a
        // failure the previous one stays.
        FError =
            protocol::fileInfoErrorFromJSONObject(client::decodeBody(body, exchange.contentType()));
    }
    return FError->Status() == 0;
}

// ---------------------------------------------------------------------------

TRESTClientDownload::TRESTClientDownload(const QString& AURL) : FBaseURL(AURL) {}

TRESTClientDownload::~TRESTClientDownload() = default;

namespace {

// The sha-256 member of a Repr-Digest value ("sha-256=:BASE64:, ..."), raw; empty
// when there is none or it is not 32 bytes.
QByteArray sha256OfReprDigest(const QByteArray& value) {
    for (const QByteArray& member : value.split(',')) {
        const QByteArray m = member.trimmed();
        const qsizetype equals = m.indexOf('=');
        if (equals < 0 || m.first(equals).trimmed().toLower() != "sha-256")
            continue;
        const QByteArray item = m.sliced(equals + 1).trimmed();
        if (item.size() < 2 || !item.startsWith(':') || !item.endsWith(':'))
            return {};
        const auto decoded = QByteArray::fromBase64Encoding(
            item.sliced(1, item.size() - 2), QByteArray::AbortOnBase64DecodingErrors);
        return decoded && decoded.decoded.size() == 32 ? decoded.decoded : QByteArray();
    }
    return {};
}

} // namespace

TRESTClientDownload::Announced TRESTClientDownload::DownloadTo(const QString& ARemoteFileName,
                                                               const BodySink& ASink,
                                                               const QByteArray& AKeptETag) {
    platform::traceLine(QString(92, u'>') + ARemoteFileName);
    const QByteArray url = client::downloadUrl(FBaseURL, ARemoteFileName);
    if (!FExchange)
        FExchange = std::make_unique<CurlExchange>();
    QByteArray errorBody;
    long bodyStatus = 0;
    bool unasked = false;
    std::exception_ptr sinkError;
    QList<QByteArray> headers;
    if (!AKeptETag.isEmpty())
        headers.append("If-None-Match: " + AKeptETag);
    const auto out = FExchange->perform(
        url, headers, FLimits, [&](long status, const char* data, std::size_t size) {
            if (status != bodyStatus) { // a new answer after a redirect
                bodyStatus = status;
                errorBody.clear();
            }
            if (status >= 300) {
                errorBody.append(data,
                                 qMin(qsizetype(size), MaxErrorRecordBytes - errorBody.size()));
                return true;
            }
            // Only a whole file is one: a part nobody asked for is not written.
            if (status != 200) {
                unasked = true;
                return false;
            }
            // Runs inside libcurl's callback: the sink's error waits for perform's end.
            try {
                ASink(data, size);
                return true;
            } catch (...) {
                sinkError = std::current_exception();
                return false;
            }
        });
    // The sink's own error, not libcurl's "failure writing output" that follows it.
    if (sinkError)
        std::rethrow_exception(sinkError);
    if (unasked)
        throw ERESTException(
            QStringLiteral("REST request failed: the server answered status %1 instead of the file")
                .arg(bodyStatus));
    if (out.code != CURLE_OK)
        throwTransport(out, QStringLiteral("the file \"%1\"").arg(ARemoteFileName));
    if (out.status == 304) {
        // Only an answer to our own If-None-Match: otherwise there is no file to use.
        if (AKeptETag.isEmpty())
            throw ERESTException(QStringLiteral("REST request failed: the file \"%1\" was "
                                                "answered \"%2\" without being asked with a tag")
                                     .arg(ARemoteFileName, out.statusLine.trimmed()));
        return {QByteArray(), FExchange->etag(), true};
    }
    if (out.status >= 500)
        throw ERESTException(out.statusLine);
    if (out.status >= 300) {
        const QString text = client::decodeBody(errorBody, out.contentType);
        throw ERequestError(text.isEmpty() ? out.reason : text);
    }
    if (out.status != 200)
        throw ERESTException(
            QStringLiteral("REST request failed: the server answered %1 instead of the file")
                .arg(out.statusLine.trimmed()));
    return {sha256OfReprDigest(out.reprDigest), FExchange->etag(), false};
}
