#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>

// One small HTTP request and its whole answer in memory, for the few calls
// that are not the file server's listings and downloads: a run's report to the
// fleet, the administrator's table of it.
namespace client {

struct SmallRequest {
    QByteArray method = "GET";
    QByteArray body;                                 // sent as is when not empty
    QList<QByteArray> headers;                       // "Name: value"
    std::chrono::milliseconds limit{30'000};         // for the whole exchange, connecting included
    qsizetype maxAnswerBytes = qsizetype{64} * 1024; // a longer answer fails the exchange
    bool direct = false;                             // no proxy, whatever the environment names
};

struct SmallAnswer {
    long status = 0; // 0: no answer (error says why)
    QByteArray body;
    QString error;
};

SmallAnswer exchangeSmall(const QString& url, const SmallRequest& request);

} // namespace client
