// The fleet's answers: the workstations' reports and the administrator's pages.

#include "server/file_server_parts.h"
#include "server/fleet_pages.h"
#include "server/fleet_view.h"
#include "server/http_rules.h"

#include <QStringList>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace server {

namespace {

// How an answer of the fleet varies: its language follows the browser's.
enum class Localised { No, Yes };

// Three headers are added to every fleet answer: nosniff, a policy that allows inline style only,
// and Vary when the page was built in the browser's language. The body's size is passed to send
// along with the response.
MHD_Result sendBody(MHD_Connection* connection, FileServer::Request& request, int status,
                    const char* contentType, const QByteArray& body,
                    Localised localised = Localised::No) {
    // What workstations report is the administrator's alone: never stored by a cache.
    Response response = copiedAnswer(body, contentType);
    // If no response could be built, MHD_NO goes back to libmicrohttpd and nothing is sent.
    if (!response)
        return MHD_NO;
    // Only the HTML pages, which are built with languageOf, pass Yes, so a cache in between keeps
    // one copy per Accept-Language.
    if (localised == Localised::Yes)
        MHD_add_response_header(response.get(), "Vary", "Accept-Language");
    MHD_add_response_header(response.get(), "X-Content-Type-Options", "nosniff");
    // The pages carry no script and load nothing: should escaping ever miss,
    // nothing in a report can run.
    MHD_add_response_header(response.get(), "Content-Security-Policy",
                            "default-src 'none'; style-src 'unsafe-inline'");
    return send(connection, request, status, std::move(response),
                static_cast<quint64>(body.size()));
}

// Monotonic milliseconds for the rate buckets, so a change of the wall clock neither refills nor
// empties them.
qint64 steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Wall-clock seconds: stored times and the day numbers derived as now / 86400 come from this.
qint64 unixNow() {
    return static_cast<qint64>(std::time(nullptr));
}

// A body is assumed when Content-Length is present and is not the text "0", or when any
// Transfer-Encoding is declared. The comparison is textual, not numeric.
bool hasBody(MHD_Connection* connection) {
    const char* length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    return (length && std::strcmp(length, "0") != 0) ||
           MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                       MHD_HTTP_HEADER_TRANSFER_ENCODING);
}

// A missing header reaches preferredLanguage as an empty string.
Language languageOf(MHD_Connection* connection) {
    const char* accepted =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_LANGUAGE);
    return preferredLanguage(accepted ? accepted : "");
}

} // namespace

// Returns -1 when the request may go on, otherwise the result of sending an error. The checks run
// in order: a server without a fleet, then the report route, then the administrator's routes.
int FileServer::refuseFleet(MHD_Connection* connection, Request& request) {
    if (!m_fleet)
        return sendError(connection, request, 404,
                         QStringLiteral("This server keeps no reports (it has no --state-dir)"),
                         EndConnection::Yes);
    if (request.route == Route::Report) {
        if (request.method != "POST")
            return sendError(connection, request, 405, QStringLiteral("Reports are sent with POST"),
                             EndConnection::Yes);
        // Refused before the body is read: a flood costs its sender, not us.
        if (!m_fleet->admitAddress(request.address, steadyMs()))
            return sendError(connection, request, 429,
                             QStringLiteral("Too many reports from this address"),
                             EndConnection::Yes);
        // Only a declared Content-Length is weighed here, before any byte of the body has arrived.
        // A body sent without one is not stopped by this check.
        const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                         MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (length && std::strtoull(length, nullptr, 10) > MaxReportBytes) {
            // Counted with the fleet's other refusals before the 413 is sent.
            m_fleet->countRefused();
            return sendError(connection, request, 413,
                             QStringLiteral("A report holds at most %1 bytes").arg(MaxReportBytes),
                             EndConnection::Yes);
        }
        // The body of a report is read next. Report senders are not held to --admin-allow, only to
        // the per-address rate.
        return -1;
    }
    // All other fleet routes (page, JSON, CSV, one workstation, DELETE) are answered only to the
    // allowed addresses.
    if (!isAddressIn(QByteArray::fromStdString(request.address), m_limits.fleet.adminAllow))
        return sendError(connection, request, 403,
                         QStringLiteral("The fleet is shown only to the addresses of "
                                        "--admin-allow"),
                         EndConnection::Yes);
    if (request.method != "GET" && request.method != "HEAD" && request.method != "DELETE")
        return sendError(connection, request, 405,
                         QStringLiteral("The fleet is read with GET, a registration reset with "
                                        "DELETE"),
                         EndConnection::Yes);
    // A DELETE or GET with a body is refused before that body is read.
    if (hasBody(connection))
        return sendError(connection, request, 413,
                         QStringLiteral("Requests for the fleet carry no body"),
                         EndConnection::Yes);
    return -1;
}

// accept does the parsing, the secret check, the capacity and rate limits and the storing. Any
// answer other than 200 becomes an error carrying its detail text; a 200 sends accept's JSON as it
// is.
int FileServer::answerReport(MHD_Connection* connection, Request& request) {
    const ReportAnswer answer = m_fleet->accept(request.body, unixNow(), steadyMs());
    if (answer.status != 200)
        return sendError(connection, request, answer.status, answer.detail);
    return sendBody(connection, request, 200, "application/json; charset=UTF-8",
                    QByteArray::fromStdString(answer.body));
}

// Routing by path: /fleet/ID reads or resets one workstation, /fleet.json and /fleet.csv list the
// selection, and any other path gets the HTML page of the whole fleet.
int FileServer::answerFleet(MHD_Connection* connection, const QByteArray& path, Request& request) {
    const qint64 now = unixNow();
    const std::optional<quint64> release = servedRelease();
    if (path.startsWith("/fleet/")) {
        // The seven characters of "/fleet/" are cut off, so "/fleet/ab12cd34" gives the id
        // "ab12cd34".
        const std::string id = path.mid(7).toStdString();
        // reset tries, in order, an exact registered id, then a waiting workstation's hostname,
        // then a unique id prefix of 8 or more characters.
        if (request.method == "DELETE") {
            const ResetResult result = m_fleet->reset(id);
            // At most ten names are listed. With 12 matches, the message counts 12 and shows ten
            // names followed by "...".
            if (!result.ambiguous.empty()) {
                QStringList names;
                for (std::size_t i = 0; i < result.ambiguous.size() && i < 10; ++i)
                    names.append(QString::fromStdString(result.ambiguous[i]));
                if (result.ambiguous.size() > 10)
                    names.append(QStringLiteral("..."));
                return sendError(connection, request, 409,
                                 QStringLiteral("\"%1\" begins %2 workstations: %3; give more of "
                                                "the one to reset")
                                     .arg(QString::fromStdString(id))
                                     .arg(result.ambiguous.size())
                                     .arg(names.join(QStringLiteral(", "))));
            }
            // Nothing was reset and nothing was ambiguous, so no form of the target matched.
            if (result.reset.empty())
                return sendError(connection, request, 404,
                                 QStringLiteral("No workstation \"%1\" is registered, no host of "
                                                "that name waits, and no registered workstation "
                                                "begins with it (8 characters at least)")
                                     .arg(QString::fromStdString(id)));
            // One log line per reset identity, with the address that asked for it. A hostname may
            // reset several.
            if (m_log)
                for (const std::string& reset : result.reset)
                    m_log(QStringLiteral("quorvia-fileserver: the registration of workstation %1 "
                                         "was reset by %2")
                              .arg(QString::fromStdString(reset),
                                   QString::fromStdString(request.address)));
            return sendBody(connection, request, 200, "application/json; charset=UTF-8",
                            resetJson(result.reset));
        }
        // A workstation that has neither a report nor a waiting entry is treated as unknown.
        const std::optional<WorkstationView> w = m_fleet->workstation(id, now, release);
        if (!w)
            return sendError(connection, request, 404,
                             QStringLiteral("No workstation \"%1\" has reported")
                                 .arg(QString::fromStdString(id)));
        return sendBody(
            connection, request, 200, "text/html; charset=utf-8",
            workstationPage(*w, m_fleet->recentRuns(id, 50), now, languageOf(connection)),
            Localised::Yes);
    }
    // Reached only by /fleet.json, /fleet.csv and the page, none of which names a workstation.
    if (request.method == "DELETE")
        return sendError(connection, request, 405,
                         QStringLiteral("Only one workstation's registration is reset: DELETE "
                                        "/fleet/WORKSTATION"));
    // Query arguments are read through the lambda. A missing argument comes back as nullopt, and a
    // bad one throws EBadFleetQuery, which becomes a 400 carrying its message.
    FleetQuery query;
    try {
        query = parseFleetQuery([connection](const char* name) -> std::optional<std::string> {
            const char* value =
                MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name);
            return value ? std::optional<std::string>(value) : std::nullopt;
        });
    } catch (const EBadFleetQuery& e) {
        return sendError(connection, request, 400, QString::fromUtf8(e.what()));
    }
    // Silent workstations are dropped before listing, so the lists never show one that has passed
    // the retention age.
    m_fleet->dropSilent(now);
    const std::vector<WorkstationView> all = m_fleet->workstations(now, release);
    // JSON and CSV carry only the query's selection. The HTML page gets the whole list and the
    // query in its input.
    if (path == "/fleet.json")
        return sendBody(connection, request, 200, "application/json; charset=UTF-8",
                        fleetJson(selectWorkstations(all, query)));
    if (path == "/fleet.csv")
        return sendBody(connection, request, 200, "text/csv; charset=utf-8; header=present",
                        fleetCsv(selectWorkstations(all, query)));
    // Updated before dayTallies is read, so today's entry holds the current counts.
    m_fleet->tallyDay(now);
    FleetPageInput input;
    input.query = std::move(query);
    input.servedRelease = release;
    input.releaseFirstSeen = release ? m_fleet->releaseFirstSeen(*release) : std::nullopt;
    // Day numbers count whole days since the epoch, so this asks for the last 30 days. For
    // example, now = 1728000000 is day 20000, and tallies from day 19970 on are asked for.
    input.tallies = m_fleet->dayTallies(now / 86400 - 30);
    input.now = now;
    input.language = languageOf(connection);
    return sendBody(connection, request, 200, "text/html; charset=utf-8", fleetPage(all, input),
                    Localised::Yes);
}

} // namespace server
