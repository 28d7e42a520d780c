// The operators' answers: /healthz and /metrics.

#include "server/file_server_parts.h"

#include <ctime>

namespace server {

namespace {

// Unlike the fleet's sendBody, no extra headers are added here.
MHD_Result sendText(MHD_Connection* connection, FileServer::Request& request, int status,
                    const char* contentType, const QByteArray& body) {
    return send(connection, request, status, copiedAnswer(body, contentType),
                static_cast<quint64>(body.size()));
}

} // namespace

// Answers 503 with the root problem's text while the root cannot be served (missing, unreadable or
// empty), otherwise a fixed JSON body.
int FileServer::answerHealth(MHD_Connection* connection, Request& request) {
    const QString problem = rootProblem();
    if (!problem.isEmpty())
        return sendError(connection, request, 503, problem);
    return sendText(connection, request, 200, "application/json; charset=UTF-8",
                    QByteArrayLiteral("{\"status\":\"ok\"}"));
}

int FileServer::answerMetrics(MHD_Connection* connection, Request& request) {
    // The fallback gauge is refreshed at each scrape from whether the served catalogue's watch is
    // running.
    m_metrics.setInotifyFallback(!served()->catalogue.watching());
    QByteArray text = m_metrics.text();
    // The fleet's gauges and counters are appended only when the server keeps a fleet.
    if (m_fleet)
        text += m_fleet->metricsText(static_cast<qint64>(std::time(nullptr)), servedRelease());
    return sendText(connection, request, 200, "text/plain; version=0.0.4; charset=utf-8", text);
}

} // namespace server
