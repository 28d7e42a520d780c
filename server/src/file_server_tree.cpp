// The server's care of its tree: the root path looked up again, inotify's
// changes and the periodic re-check, what listings say while the root cannot
// be served, and whether the tree still matches its manifest.

#include "server/file_server_parts.h"

#include "platform/errors.h"

#include <QDateTime>
#include <QFile>

#include <cerrno>

namespace server {

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

// Runs until m_stopRequested is set, one turn about every 500 ms. Each turn stats the root path: a
// failed stat sets a problem, a different device or inode makes the server follow the new folder,
// and otherwise the current catalogue is maintained and compared with its manifest.
void FileServer::lookAfterTree() {
    const QByteArray rootPath = QFile::encodeName(m_rootPath);
    auto lastRecheck = Clock::now();
    std::unique_lock stateLock(m_stateMutex);
    while (!m_stopRequested) {
        // The state mutex is held only while waiting, so the work of a turn never holds up a stop
        // request.
        stateLock.unlock();
        const std::shared_ptr<Served> current = served();
        struct stat named {};
        if (::stat(rootPath.constData(), &named) != 0) {
            // Gone (removed, a share that went away, a switch done in two
            // steps): listings say so until the path names a folder again.
            setRootProblem(QStringLiteral("the root %1 cannot be looked up: %2")
                               .arg(m_rootPath, platform::systemErrorMessage(errno)));
        } else if (named.st_dev != current->identity.st_dev ||
                   named.st_ino != current->identity.st_ino) {
            followRoot(current);
        } else {
            // A recheckInterval of 0 turns off the full re-check. With 300, recheck is true on the
            // first turn that comes 300 s or more after the last one.
            const bool recheck =
                m_limits.recheckInterval > 0 &&
                Clock::now() - lastRecheck >= std::chrono::seconds(m_limits.recheckInterval);
            if (recheck)
                lastRecheck = Clock::now();
            try {
                current->catalogue.maintain(recheck);
                // An empty root counts as a problem as much as a missing one, and a turn that
                // reads files clears it.
                setRootProblem(current->catalogue.fileCount() == 0 ? emptyRootProblem()
                                                                   : QString());
                compareWithManifest(*current);
            } catch (const std::exception& e) {
                // Tried again at the next turn; listings say so meanwhile.
                setRootProblem(QStringLiteral("the root %1 cannot be read: %2")
                                   .arg(m_rootPath, QString::fromLocal8Bit(e.what())));
            }
        }
        stateLock.lock();
        // The predicate wakes the loop at once when a stop is requested instead of waiting out the
        // 500 ms.
        m_stateChanged.wait_for(stateLock, std::chrono::milliseconds(500),
                                [this] { return m_stopRequested; });
    }
}

std::function<void(const QString&)> FileServer::skipLogger() {
    // m_log is looked at each time a line is logged, not when the logger is made.
    return [this](const QString& line) {
        if (m_log)
            m_log(QStringLiteral("quorvia-fileserver: neither listed nor served: ") + line);
    };
}

// The new Served is built and hashed without m_servedMutex held, so answers go on from the current
// tree meanwhile. The mutex is taken only to publish the candidate and to swap it in, and
// cancellation is checked both times.
void FileServer::followRoot(const std::shared_ptr<Served>& current) {
    std::shared_ptr<Served> next;
    try {
        // Versions that both folders hold (hard links) keep their digests.
        next = std::make_shared<Served>(m_rootPath, m_limits.serveDotfiles, m_metrics,
                                        current->catalogue.digests());
        next->catalogue.setSkipObserver(skipLogger());
    } catch (const std::exception& e) {
        setRootProblem(QStringLiteral("the root %1 names a folder that cannot be served: %2")
                           .arg(m_rootPath, QString::fromLocal8Bit(e.what())));
        return;
    }
    // The path named the current folder again by the time the new one was opened, so nothing is
    // swapped.
    if (next->identity.st_dev == current->identity.st_dev &&
        next->identity.st_ino == current->identity.st_ino)
        return; // switched back meanwhile
    {
        const std::lock_guard lock(m_servedMutex);
        if (m_cancelled)
            return;
        // For the hashing, the candidate sits in m_next, set under the same mutex as the
        // cancellation check.
        m_next = next;
    }
    bool ready = true;
    try {
        next->catalogue.maintain(true);
    } catch (const std::exception&) {
        ready = false;
    }
    // Read before the swap for the log line below.
    const quint64 hashed = next->catalogue.hashedFiles();
    {
        const std::lock_guard lock(m_servedMutex);
        m_next.reset();
        // After a failed maintain the old tree stays served. The next turn finds the identity
        // still different and calls followRoot again.
        if (!ready || m_cancelled)
            return;
        m_served = next;
    }
    // Clears any problem left from the path being missing or unreadable during the switch.
    setRootProblem(QString());
    if (m_log)
        m_log(QStringLiteral("quorvia-fileserver: the root %1 names another folder now; "
                             "serving it (%2 files hashed)")
                  .arg(m_rootPath)
                  .arg(hashed));
}

void FileServer::compareWithManifest(Served& served) {
    const QString line = m_manifestWatch.look(served.catalogue, served.root.fd());
    if (!line.isEmpty() && m_log)
        m_log(line);
    const std::optional<std::uint64_t> release = m_manifestWatch.release();
    // -1 stands for no known release.
    m_servedRelease = release ? static_cast<qint64>(*release) : -1;
    // The release's progress on the fleet page counts from here.
    if (m_fleet && release)
        m_fleet->servedReleaseSeen(*release, QDateTime::currentSecsSinceEpoch());
    // The manifest metric is 1 on a match, -1 without a manifest, and 0 with the difference count
    // when it differs or cannot be read. NotCompared leaves the metric as it was.
    switch (m_manifestWatch.state()) {
    case ManifestWatch::State::NotCompared:
        break;
    case ManifestWatch::State::NoManifest:
        m_metrics.setManifestMatch(-1, 0);
        break;
    case ManifestWatch::State::Matches:
        m_metrics.setManifestMatch(1, 0);
        break;
    case ManifestWatch::State::Differs:
    case ManifestWatch::State::Unreadable:
        m_metrics.setManifestMatch(0, m_manifestWatch.differences());
        break;
    }
    // An expiry is reported only when a manifest was actually read (Matches or Differs); otherwise
    // it is cleared.
    const bool read = m_manifestWatch.state() == ManifestWatch::State::Matches ||
                      m_manifestWatch.state() == ManifestWatch::State::Differs;
    m_metrics.setManifestExpires(read ? m_manifestWatch.expires() : std::nullopt);
    // Time passes without any change to the tree: looked at on every turn.
    if (const QString expiry = m_manifestWatch.expiryLine(QDateTime::currentSecsSinceEpoch());
        !expiry.isEmpty() && m_log)
        m_log(expiry);
}

QString FileServer::emptyRootProblem() const {
    return QStringLiteral("the root %1 holds no files (a volume that is not mounted?)")
        .arg(m_rootPath);
}

// A problem equal to the current one changes nothing. So a stat that fails every 500 ms logs once,
// and the return to an empty problem logs "served again" once.
void FileServer::setRootProblem(const QString& problem) {
    {
        const std::lock_guard lock(m_rootProblemMutex);
        if (problem == m_rootProblem)
            return;
        m_rootProblem = problem;
    }
    // The metric and the log are written outside the lock, and only on a change.
    m_metrics.setRootUp(problem.isEmpty());
    if (m_log)
        m_log(QStringLiteral("quorvia-fileserver: ") +
              (problem.isEmpty()
                   ? QStringLiteral("the root %1 is served again").arg(m_rootPath)
                   : problem + QStringLiteral("; listings answer 503 until it is back")));
}

// The string is returned by value under the lock, because the tree thread may set it at the same
// time.
QString FileServer::rootProblem() const {
    const std::lock_guard lock(m_rootProblemMutex);
    return m_rootProblem;
}

} // namespace server
