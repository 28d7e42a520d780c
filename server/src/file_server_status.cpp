// The operators' answers: /healthz and /metrics.

#include "server/file_server_parts.h"

#include <ctime>

namespace server {

namespace {

MHD_Result sendText(MHD_Connection* connection, FileServer::Request& request, int status,
                    const char* contentType, const QByteArray& body) {
    Response response(MHD_create_response_from_buffer(static_cast<size_t>(body.size()),
                                                      const_cast<char*>(body.constData()),
                                                      MHD_RESPMEM_MUST_COPY));
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    return send(connection, request, status, std::move(response),
                static_cast<quint64>(body.size()));
}

} // namespace

int FileServer::answerHealth(MHD_Connection* connection, Request& request) {
    const QString problem = rootProblem();
    if (!problem.isEmpty())
        return sendError(connection, request, 503, QStringLiteral("Service Unavailable"), problem);
    return sendText(connection, request, 200, "application/json; charset=UTF-8",
                    QByteArrayLiteral("{\"status\":\"ok\"}"));
}

int FileServer::answerMetrics(MHD_Connection* connection, Request& request) {
    m_metrics.setInotifyFallback(!served()->catalogue.watching());
    QByteArray text = m_metrics.text();
    if (m_fleet)
        text += m_fleet->metricsText(static_cast<qint64>(std::time(nullptr)), servedRelease());
    return sendText(connection, request, 200, "text/plain; version=0.0.4; charset=utf-8", text);
}

} // namespace server
