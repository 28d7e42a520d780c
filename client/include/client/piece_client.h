#pragma once

#include "client/rest_clients.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <functional>
#include <memory>

namespace client {

// Fetches pieces of the central copy (GET /piece/NAME), which any cache on the
// way may keep: their names never change meaning. Blocks the calling thread;
// one object per thread, its connection kept between pieces.
class PieceClient {
public:
    explicit PieceClient(const QString& baseUrl);
    ~PieceClient();
    PieceClient(const PieceClient&) = delete;
    PieceClient& operator=(const PieceClient&) = delete;

    void setLimits(const TransferLimits& limits) { m_limits = limits; }

    // The piece's bytes as they arrive; more than maxBytes stops the exchange.
    // Throws ERESTException for the transport, an answer other than 200 and a
    // piece past maxBytes, and the sink's own errors.
    using Sink = std::function<void(const char* data, std::size_t size)>;
    void stream(const QByteArray& name, qint64 maxBytes, const Sink& sink);

    // The whole piece, of at most maxBytes.
    QByteArray fetch(const QByteArray& name, qint64 maxBytes);

    // Bytes of piece bodies received by this client so far.
    qint64 received() const { return m_received; }

private:
    QString m_baseUrl;
    TransferLimits m_limits;
    std::unique_ptr<CurlExchange> m_exchange;
    qint64 m_received = 0;
};

} // namespace client
