#pragma once

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace server {

// What a request asked for, as the metrics count it.
enum class Route { Download, FolderList, Piece, Health, Metrics, Report, Fleet, Other };
const char* routeName(Route route);
// The route of a request path (slashes already collapsed).
Route routeOf(const QByteArray& path);

// The server's counters for /metrics. Every member is safe from any thread.
class ServerMetrics {
public:
    void requestAnswered(Route route, int status, quint64 bodyBytes);
    void connectionOpened() { ++m_connections; }
    void connectionClosed() { --m_connections; }
    void listingRebuilt(std::chrono::microseconds took);
    void setInotifyFallback(bool on) { m_inotifyFallback = on; }
    void setRootUp(bool up) { m_rootUp = up; }
    // The served tree against its manifest: matches is 1 when it matches, 0
    // when it differs (in differences files) or the manifest cannot be read,
    // -1 without a manifest. Not reported before the first comparison, nor
    // (with the expiry) while the root is down.
    void setManifestMatch(int matches, std::size_t differences);
    // When the manifest read expires (unix seconds), or nothing.
    void setManifestExpires(std::optional<qint64> expires);

    // The Prometheus text format, every name prefixed quorvia_.
    QByteArray text() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::pair<Route, int>, quint64> m_requests;
    std::atomic<quint64> m_bodyBytes{0};
    std::atomic<qint64> m_connections{0};
    std::atomic<quint64> m_rebuilds{0};
    std::atomic<quint64> m_rebuildMicroseconds{0};
    std::atomic<bool> m_inotifyFallback{false};
    std::atomic<bool> m_rootUp{true};
    struct ManifestMatch {
        int matches = 0;
        std::size_t differences = 0;
    };
    std::optional<ManifestMatch> m_manifestMatch; // under m_mutex
    std::optional<qint64> m_manifestExpires;      // under m_mutex
};

} // namespace server
