/*
 * Counts what the server does and writes it out in the Prometheus text format. The counters that
 * need no lock are atomics, while the per-route counts and the manifest state sit under one mutex.
 * text reads each of them and writes one metric family after another. The manifest families appear
 * only while the served root is up and a value has been set.
 */
#include "server/server_metrics.h"

#include "protocol/routes.h"

#include <QDateTime>

#include <cstdio>

namespace server {

// The download and folder-list labels are taken from the protocol's paths by skipping their
// leading character, so they follow any change of those paths.
const char* routeName(Route route) {
    switch (route) {
    // The metrics' labels are the paths without their "/".
    case Route::Download:
        return protocol::DownloadPath + 1;
    case Route::FolderList:
        return protocol::FolderListPath + 1;
    case Route::Piece:
        return "piece";
    case Route::Health:
        return "healthz";
    case Route::Metrics:
        return "metrics";
    case Route::Report:
        return "report";
    case Route::Fleet:
        return "fleet";
    case Route::Other:
        break;
    }
    return "other";
}

// Only pieces and the fleet pages match by prefix; every other route needs the exact path, so
// "/healthz/" counts as Other.
Route routeOf(const QByteArray& path) {
    if (path == protocol::DownloadPath)
        return Route::Download;
    if (path == protocol::FolderListPath)
        return Route::FolderList;
    if (path.startsWith(protocol::PiecePath))
        return Route::Piece;
    if (path == "/healthz")
        return Route::Health;
    if (path == "/metrics")
        return Route::Metrics;
    if (path == protocol::ReportPath)
        return Route::Report;
    if (path == "/fleet" || path == "/fleet.json" || path == "/fleet.csv" ||
        path.startsWith("/fleet/"))
        return Route::Fleet;
    return Route::Other;
}

void ServerMetrics::requestAnswered(Route route, int status, quint64 bodyBytes) {
    // Added atomically outside the lock; only the map of counts needs the mutex.
    m_bodyBytes += bodyBytes;
    const std::lock_guard lock(m_mutex);
    ++m_requests[{route, status}];
}

void ServerMetrics::listingRebuilt(std::chrono::microseconds took) {
    ++m_rebuilds;
    m_rebuildMicroseconds += static_cast<quint64>(took.count());
}

void ServerMetrics::setManifestMatch(int matches, std::size_t differences) {
    const std::lock_guard lock(m_mutex);
    m_manifestMatch = ManifestMatch{matches, differences};
}

void ServerMetrics::setManifestExpires(std::optional<qint64> expires) {
    const std::lock_guard lock(m_mutex);
    m_manifestExpires = expires;
}

namespace {

// Writes the HELP and TYPE lines that must come before a family's samples.
void family(QByteArray& out, const char* name, const char* type, const char* help) {
    out += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
}

} // namespace

QByteArray ServerMetrics::text() const {
    QByteArray out;
    family(out, "quorvia_http_requests_total", "counter",
           "Requests answered, by route and status.");
    {
        const std::lock_guard lock(m_mutex);
        // One sample per route and status pair that has been answered at least once; pairs never
        // seen produce no line.
        for (const auto& [key, count] : m_requests)
            out += QByteArray("quorvia_http_requests_total{route=\"") + routeName(key.first) +
                   "\",status=\"" + QByteArray::number(key.second) + "\"} " +
                   QByteArray::number(count) + '\n';
    }
    family(out, "quorvia_http_response_body_bytes_total", "counter",
           "Bytes of answer bodies handed to the clients.");
    out +=
        "quorvia_http_response_body_bytes_total " + QByteArray::number(m_bodyBytes.load()) + '\n';
    family(out, "quorvia_http_connections_open", "gauge", "Client connections open now.");
    out += "quorvia_http_connections_open " + QByteArray::number(m_connections.load()) + '\n';
    family(out, "quorvia_listing_rebuilds_total", "counter",
           "Readings of the served tree for the listings.");
    out += "quorvia_listing_rebuilds_total " + QByteArray::number(m_rebuilds.load()) + '\n';
    family(out, "quorvia_listing_rebuild_seconds_total", "counter",
           "Time spent reading the served tree.");
    char seconds[64];
    // Microseconds as seconds with six decimals: 1234567 µs gives 1.234567.
    std::snprintf(seconds, sizeof seconds, "%.6f",
                  static_cast<double>(m_rebuildMicroseconds.load()) / 1e6);
    out += QByteArray("quorvia_listing_rebuild_seconds_total ") + seconds + '\n';
    family(out, "quorvia_inotify_fallback", "gauge",
           "1 when changes are found by re-reading the tree because inotify cannot watch it.");
    out += "quorvia_inotify_fallback " + QByteArray(m_inotifyFallback ? "1" : "0") + '\n';
    family(out, "quorvia_root_up", "gauge", "1 while the served folder can be read.");
    // Read once, so the gauge and the decision below agree even if the root changes state
    // meanwhile.
    const bool rootUp = m_rootUp;
    out += "quorvia_root_up " + QByteArray(rootUp ? "1" : "0") + '\n';
    std::optional<ManifestMatch> manifest;
    std::optional<qint64> expires;
    // While the root is down nothing is known of the tree: a comparison made
    // before must not read as the state of what is served now.
    if (rootUp) {
        const std::lock_guard lock(m_mutex);
        manifest = m_manifestMatch;
        expires = m_manifestExpires;
    }
    if (expires) {
        family(out, "quorvia_manifest_expires_seconds", "gauge",
               "Seconds until quorvia-manifest.json expires (negative once it has).");
        // Computed at each scrape against the current time, so it counts down and turns negative
        // once the manifest has expired.
        out += "quorvia_manifest_expires_seconds " +
               QByteArray::number(*expires - QDateTime::currentSecsSinceEpoch()) + '\n';
    }
    // Without a value, the family is left out entirely rather than reported with a default.
    if (manifest) {
        family(out, "quorvia_manifest_matches", "gauge",
               "1 while the served tree matches quorvia-manifest.json, 0 when it differs or the "
               "manifest cannot be read, -1 without a manifest.");
        out += "quorvia_manifest_matches " + QByteArray::number(manifest->matches) + '\n';
        family(out, "quorvia_manifest_differences", "gauge",
               "Files of the served tree that differ from quorvia-manifest.json.");
        out += "quorvia_manifest_differences " +
               QByteArray::number(static_cast<quint64>(manifest->differences)) + '\n';
    }
    return out;
}

} // namespace server
