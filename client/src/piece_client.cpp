/*
 * Fetches one named piece from the server and hands its body to a sink chunk by chunk; fetch
 * gathers it whole instead. One exchange is created on first use and reused on later calls. got
 * counts the current piece and m_received counts every piece taken. After the transfer, failures
 * are raised in a fixed order: the sink's own error, a piece over maxBytes, a transport failure,
 * then any status other than 200.
 */
#include "client/piece_client.h"

#include "client/rest_url.h"
#include "curl_exchange.h"
#include "platform/trace.h"
#include "protocol/routes.h"

#include <exception>

namespace client {

PieceClient::PieceClient(const QString& baseUrl) : m_baseUrl(normaliseBaseUrl(baseUrl)) {}

PieceClient::~PieceClient() = default;

void PieceClient::stream(const QByteArray& name, qint64 maxBytes, const Sink& sink) {
    platform::traceLine(QStringLiteral("piece ") + QString::fromLatin1(name));
    if (!m_exchange)
        m_exchange = std::make_unique<CurlExchange>();
    // Piece names are letters, digits, "-" and ".": nothing to encode.
    const QByteArray url = m_baseUrl.toUtf8() + protocol::PiecePath + name;
    qint64 got = 0;
    bool tooLarge = false;
    std::exception_ptr sinkError;
    const CurlExchange::Outcome out = m_exchange->perform(
        url, {}, m_limits, [&](long status, const char* data, std::size_t size) {
            if (status != 200)
                return true; // an error record, not read
            // The check is against the room left, so a chunk is refused whole. With maxBytes 100
            // and 90 already taken, a chunk of 20 exceeds the 10 left, so none of it is counted or
            // written.
            if (qint64(size) > maxBytes - got) {
                tooLarge = true;
                return false;
            }
            got += qint64(size);
            m_received += qint64(size);
            try {
                sink(data, size);
                return true;
            } catch (...) {
                sinkError = std::current_exception();
                return false;
            }
        });
    // The sink's error is raised first because the stop it caused also shows as a failed transfer.
    if (sinkError)
        std::rethrow_exception(sinkError);
    if (tooLarge)
        throw ERESTException(QStringLiteral("REST request failed: the piece %1 is larger than %2 "
                                            "bytes")
                                 .arg(QString::fromLatin1(name))
                                 .arg(maxBytes));
    if (out.code != CURLE_OK)
        throw ERESTException(QStringLiteral("REST request failed: %1").arg(out.transportError));
    if (out.status != 200)
        throw ERESTException(QStringLiteral("REST request failed: the piece %1 was answered %2")
                                 .arg(QString::fromLatin1(name), out.statusLine.trimmed()));
}

QByteArray PieceClient::fetch(const QByteArray& name, qint64 maxBytes) {
    QByteArray bytes;
    stream(name, maxBytes,
           [&bytes](const char* data, std::size_t size) { bytes.append(data, qsizetype(size)); });
    return bytes;
}

} // namespace client
