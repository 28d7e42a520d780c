#include "update/fleet_report.h"

#include "update/installation_record.h"
#include "update/run_journal.h"

#include "client/small_exchange.h"
#include "platform/datetime.h"
#include "platform/errors.h"
#include "platform/file_ops.h"
#include "platform/ini_file.h"
#include "platform/random_bytes.h"
#include "platform/trace.h"
#include "protocol/fleet_report.h"
#include "protocol/routes.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSysInfo>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace update {

namespace {

using Clock = std::chrono::steady_clock;

// The run's problem as a whole, in one line, or empty.
QString summaryProblem(const RunSummary& summary, const RunReportFacts& facts) {
    QStringList parts;
    if (!facts.problem.isEmpty())
        parts << facts.problem;
    if (summary.refused)
        parts << QStringLiteral("the server refused the listing (status %1): %2")
                     .arg(summary.refused->status)
                     .arg(summary.refused->detail);
    if (summary.centralHoldsNone)
        parts << QStringLiteral("the central copy holds none of the files asked for");
    // A name the central copy does not list was asked for: the asker is told,
    // the workstation has no problem for it.
    if (!summary.manifestProblem.isEmpty())
        parts << QStringLiteral("signed manifest unusable: %1").arg(summary.manifestProblem);
    if (summary.manifestExpired)
        parts << QStringLiteral("signed manifest expired at %1")
                     .arg(platform::utcText(*summary.manifestExpired));
    return parts.join(QStringLiteral("; "));
}

// This installation's place in the state folder: its secret, its queue.
struct ReportFolder {
    QString path;
    QString secretFile() const { return path + QStringLiteral("/secret"); }
    QString queueFolder() const { return path + QStringLiteral("/queue"); }
};

ReportFolder reportFolderFor(const QString& installFolder) {
    return ReportFolder{TInstallationRecord::stateFolder() + QStringLiteral("/fleet/") +
                        TInstallationRecord::installationKey(installFolder)};
}

bool isIdentity(const QByteArray& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Writes bytes to path readable by this user alone, in one step.
bool writePrivately(const QString& path, const QByteArray& bytes) {
    const QByteArray temporary = QFile::encodeName(path + QStringLiteral(".tmp"));
    const int fd =
        ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written =
        platform::writeAll(fd, bytes.constData(), static_cast<std::size_t>(bytes.size())) == 0 &&
        ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
        ::unlink(temporary.constData());
        return false;
    }
    return true;
}

// A queued report or the secret: never more than a report may hold.
QByteArray readSmallFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(static_cast<qint64>(protocol::MaxReportBytes));
}

// The queued reports, oldest first.
QStringList queuedReports(const ReportFolder& folder) {
    QStringList names =
        QDir(folder.queueFolder()).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    for (QString& name : names)
        name = folder.queueFolder() + u'/' + name;
    return names;
}

void queueReport(const ReportFolder& folder, const QByteArray& body) {
    QDir().mkpath(folder.queueFolder());
    static std::atomic<int> sequence{0};
    const QString name = QStringLiteral("%1/%2-%3-%4.json")
                             .arg(folder.queueFolder())
                             .arg(QDateTime::currentMSecsSinceEpoch(), 15, 10, QChar(u'0'))
                             .arg(::getpid())
                             .arg(sequence++);
    if (!writePrivately(name, body))
        platform::traceLine(
            QStringLiteral("the report could not be queued in %1").arg(folder.queueFolder()));
    QStringList queued = queuedReports(folder);
    if (queued.size() > MaxQueuedReports)
        platform::traceLine(QStringLiteral("%1 reports waiting: the oldest %2 dropped")
                                .arg(queued.size())
                                .arg(queued.size() - MaxQueuedReports));
    while (queued.size() > MaxQueuedReports)
        QFile::remove(queued.takeFirst());
}

// Posts body to url within limit; the answer's status is 0 when none came.
client::SmallAnswer post(const QString& url, const QByteArray& body,
                         std::chrono::milliseconds limit) {
    client::SmallRequest request;
    request.method = "POST";
    request.body = body;
    // No "Expect: 100-continue": a report is small, and one round trip less.
    request.headers = {"Content-Type: application/json", "Expect:"};
    request.limit = limit;
    request.direct = true;
    return client::exchangeSmall(url, request);
}

// A queued body with the secret put in; one this program can no longer read
// goes as it is, and the server says why it refuses it.
QByteArray withSecret(const QByteArray& body, const QByteArray& secret) {
    if (secret.isEmpty())
        return body;
    try {
        protocol::FleetReport report = protocol::parseFleetReport(body.toStdString());
        report.secret = secret.toStdString();
        return QByteArray::fromStdString(protocol::fleetReportJson(report));
    } catch (const protocol::EBadReport&) {
        return body;
    }
}

// The secret a server issued with its answer to a first report, or empty.
QByteArray issuedSecret(const QByteArray& answer) {
    const nlohmann::json json = nlohmann::json::parse(answer.toStdString(), nullptr, false);
    if (!json.is_object())
        return {};
    const auto it = json.find("secret");
    return it != json.end() && it->is_string() ? QByteArray::fromStdString(it->get<std::string>())
                                               : QByteArray();
}

// Held while this installation's reports are sent: another process that ends
// a run meanwhile queues its report instead of sending it beside ours.
class SendingLock {
public:
    explicit SendingLock(const ReportFolder& folder) {
        const QByteArray path = QFile::encodeName(folder.path + QStringLiteral("/sending.lock"));
        m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        m_held = m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) == 0;
    }
    ~SendingLock() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SendingLock(const SendingLock&) = delete;
    SendingLock& operator=(const SendingLock&) = delete;
    bool held() const { return m_held; }

private:
    int m_fd = -1;
    bool m_held = false;
};

} // namespace

QString workstationIdentity(const QString& installFolder) {
    const ReportFolder folder = reportFolderFor(installFolder);
    const QString file = folder.path + QStringLiteral("/identity");
    if (const QByteArray kept = readSmallFile(file).trimmed(); isIdentity(kept))
        return QString::fromLatin1(kept);
    // Random, never derived from what others can read: nobody can register
    // this installation before it does.
    QByteArray identity(32, Qt::Uninitialized);
    platform::randomBytes(identity.data(), static_cast<std::size_t>(identity.size()));
    identity = identity.toHex();
    QDir().mkpath(folder.path);
    // Two processes making it at once: the one written first stands.
    const QByteArray path = QFile::encodeName(file);
    const int fd =
        ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (const QByteArray kept = readSmallFile(file).trimmed(); isIdentity(kept))
            return QString::fromLatin1(kept);
        platform::traceLine(QStringLiteral("the workstation's identity cannot be kept in %1: %2")
                                .arg(file, platform::systemErrorText(errno)));
        return QString::fromLatin1(identity);
    }
    const bool written = platform::writeAll(fd, identity.constData(),
                                            static_cast<std::size_t>(identity.size())) == 0 &&
                         ::fsync(fd) == 0;
    ::close(fd);
    if (!written)
        ::unlink(path.constData());
    return QString::fromLatin1(identity);
}

QString reportUrl(const ServerSettings& settings) {
    QString base = settings.url.trimmed();
    if (base.isEmpty())
        base = platform::readIniString(settings.localPath + SettingsFileName,
                                       QStringLiteral("Servidor"), QStringLiteral("url relatorios"))
                   .trimmed();
    if (base.isEmpty())
        return {};
    while (base.endsWith(u'/'))
        base.chop(1);
    return base + QLatin1StringView(protocol::ReportPath);
}

QByteArray fleetReportJson(const ServerSettings& settings, const RunSummary& summary,
                           const RunReportFacts& facts, const TAccepted& accepted,
                           const QString& identity, qint64 now) {
    protocol::FleetReport report;
    report.workstation = identity.toStdString();
    report.hostname = QSysInfo::machineHostName().toStdString();
    report.folder = QDir::cleanPath(QDir(settings.localPath).absolutePath()).toStdString();
    report.version = QUORVIA_VERSION;
    if (accepted.release)
        report.release = *accepted.release;
    if (accepted.timestamp)
        report.signedAt = platform::utcText(*accepted.timestamp).toStdString();
    report.ranAt = platform::utcText(summary.endedAt > 0 ? summary.endedAt : now).toStdString();
    if (summary.manifestExpires)
        report.expires = platform::utcText(*summary.manifestExpires).toStdString();
    report.installed = summary.installed;
    try {
        for (const platform::minisign::PublicKey& key : publisherKeys(settings.publicKey))
            report.keyIds.push_back(platform::minisign::keyIdText(key.keyId).toStdString());
    } catch (const EManifestRefused&) {
        // A key that cannot be read stopped the run itself; it says so.
    }
    report.checked = summary.checked;
    report.stale = summary.stale;
    report.fetched = summary.fetched;
    report.failed = summary.failed;
    // A run that could not list the central copy started what was installed.
    report.offline = !summary.unreachable.isEmpty();
    if (facts.launch && facts.launch->sha256.size() == 32)
        report.launch = protocol::ReportLaunch{facts.launch->module.toStdString(),
                                               facts.launch->sha256.toHex().toStdString()};
    report.problem = summaryProblem(summary, facts).toStdString();
    for (const FileFailure& f : summary.failures)
        report.failures.push_back({f.file.toStdString(), f.error.toStdString()});
    for (const TUnverifiedFile& f : summary.unverified)
        report.failures.push_back(
            {f.fileName.toStdString(),
             (f.problem.isEmpty() ? QStringLiteral("not as signed") : f.problem).toStdString()});
    // The secret, added when the report is sent, has room kept for it.
    protocol::fitFleetReport(report);
    return QByteArray::fromStdString(protocol::fleetReportJson(report));
}

void sendFleetReport(const ServerSettings& settings, const RunSummary& summary,
                     const RunReportFacts& facts, std::chrono::milliseconds timeLimit) {
    try {
        const QString url = reportUrl(settings);
        if (url.isEmpty())
            return;
        const auto until = Clock::now() + timeLimit;
        const ReportFolder folder = reportFolderFor(settings.localPath);
        const QString identity = workstationIdentity(settings.localPath);
        // The record knows the digest of what it installed: the module is read
        // again only when it changed since.
        TInstallationRecord record(settings.localPath);
        const TAccepted accepted = record.accepted();
        RunReportFacts known = facts;
        if (known.launch && known.launch->sha256.isEmpty() && !known.launch->file.isEmpty())
            known.launch->sha256 = record.digestOf(known.launch->module, known.launch->file);
        const QByteArray body = fleetReportJson(settings, summary, known, accepted, identity,
                                                QDateTime::currentSecsSinceEpoch());
        const SendingLock lock(folder);
        if (!lock.held() || timeLimit.count() <= 0) {
            queueReport(folder, body);
            return;
        }
        QByteArray secret = readSmallFile(folder.secretFile()).trimmed();
        // Oldest first, this run's last: the server then shows the newest state.
        QStringList pending = queuedReports(folder);
        pending.append(QString());
        for (qsizetype i = 0; i < pending.size(); ++i) {
            const QString& file = pending.at(i);
            const QByteArray report = file.isEmpty() ? body : readSmallFile(file);
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            const client::SmallAnswer posted = left.count() > 50
                                                   ? post(url, withSecret(report, secret), left)
                                                   : client::SmallAnswer{};
            // Refused as it is (malformed, too large), or by a server that takes
            // no reports: sending it again would change nothing.
            const bool forGood = posted.status == 400 || posted.status == 404 ||
                                 posted.status == 405 || posted.status == 413;
            if (posted.status == 200 || forGood) {
                if (posted.status == 200) {
                    const QByteArray issued = issuedSecret(posted.body);
                    if (!issued.isEmpty() && writePrivately(folder.secretFile(), issued))
                        secret = issued;
                } else {
                    platform::traceLine(QStringLiteral("%1 refused a report for good (status "
                                                       "%2): %3")
                                            .arg(url)
                                            .arg(posted.status)
                                            .arg(QString::fromUtf8(posted.body)));
                }
                if (!file.isEmpty())
                    QFile::remove(file);
                continue;
            }
            // Not taken for its secret (this installation's was lost, or the
            // server forgot it): everything waits until the administrator lets
            // it back in, then goes, oldest first.
            if (posted.status == 403) {
                const QString why =
                    QStringLiteral("%1 refused the report of %2 for its secret (%3): the "
                                   "administrator lets it back in with quorvia-fleet --reset %4")
                        .arg(url, QDir::cleanPath(settings.localPath),
                             QString::fromUtf8(posted.body).trimmed(), identity.left(12));
                platform::traceLine(why);
                journalNotice(why);
                queueReport(folder, body);
                return;
            }
            // Unreachable, too slow, busy: this run's report waits with the others.
            platform::traceLine(QStringLiteral("the report could not be sent to %1 (%2); it "
                                               "waits for the next run")
                                    .arg(url, posted.status ? QString::number(posted.status)
                                                            : QStringLiteral("no answer")));
            queueReport(folder, body);
            return;
        }
    } catch (const std::exception& e) {
        platform::traceLine(QStringLiteral("the report could not be made: %1")
                                .arg(QString::fromLocal8Bit(e.what())));
    }
}

BackgroundFleetReports::BackgroundFleetReports() : m_thread([this] { work(); }) {}

BackgroundFleetReports::~BackgroundFleetReports() {
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void BackgroundFleetReports::send(const ServerSettings& settings, const RunSummary& summary,
                                  const RunReportFacts& facts) {
    {
        const std::lock_guard lock(m_mutex);
        m_jobs.push_back(Job{settings, summary, facts});
    }
    m_wake.notify_one();
}

void BackgroundFleetReports::work() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        if (m_jobs.empty())
            return;
        const Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // Once stopping, what is left is queued for the next run, not sent.
        const auto limit = m_stopping ? std::chrono::milliseconds(0) : std::chrono::seconds(3);
        lock.unlock();
        sendFleetReport(job.settings, job.summary, job.facts, limit);
        lock.lock();
    }
}

} // namespace update
