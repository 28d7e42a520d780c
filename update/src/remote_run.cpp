#include "update/remote_run.h"

#include <QFile>
#include <QLocalSocket>

#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace update {

namespace {

// A summary naming every file of a very large run stays far below this; an
// answer that does not is not one of the service's.
constexpr qsizetype MaxEventBytes = qsizetype{16} * 1024 * 1024;

constexpr std::size_t EntryBufferBytes = std::size_t{64} * 1024;

// This process's account by name, as the service names the peers it refuses.
QString ownAccount() {
    std::vector<char> buffer(EntryBufferBytes);
    struct passwd entry {};
    struct passwd* found = nullptr;
    const uid_t uid = ::geteuid();
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return QFile::decodeName(found->pw_name);
    return QString::number(uid);
}

// The group a socket is open to: whose members may ask.
QString socketGroup(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("of the update service");
    std::vector<char> buffer(EntryBufferBytes);
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return QFile::decodeName(found->gr_name);
    return QString::number(st.st_gid);
}

} // namespace

RemoteRun::RemoteRun(const QString& socketPath, QObject* parent)
    : QObject(parent), m_socketPath(socketPath), m_socket(new QLocalSocket(this)) {
    connect(m_socket, &QLocalSocket::readyRead, this, &RemoteRun::readEvents);
    connect(m_socket, &QLocalSocket::connected, this, &RemoteRun::sendRequest);
    connect(m_socket, &QLocalSocket::errorOccurred, this, [this](QLocalSocket::LocalSocketError) {
        switch (m_socket->error()) {
        case QLocalSocket::PeerClosedError:
            return;
        case QLocalSocket::SocketAccessError:
            // A socket open to the group only: told as the service tells it.
            fail(Failure::NotAllowed,
                 QStringLiteral("the %1 refused the run: %2")
                     .arg(serviceDescription(),
                          update::service::notAllowedText(ownAccount(), socketGroup(m_socketPath),
                                                          m_folder)));
            return;
        default:
            fail(Failure::Unreachable, QStringLiteral("the %1 cannot be reached: %2")
                                           .arg(serviceDescription(), m_socket->errorString()));
        }
    });
    connect(m_socket, &QLocalSocket::disconnected, this, [this] {
        readEvents();
        fail(Failure::Unreachable,
             QStringLiteral("the %1 ended the connection before the run ended")
                 .arg(serviceDescription()));
    });
}

RemoteRun::~RemoteRun() {
    m_over = true; // no signal from the socket's own end
}

QString RemoteRun::serviceDescription() const {
    return QStringLiteral("update service at ") + m_socketPath;
}

void RemoteRun::start(const update::service::Request& request) {
    // From the event loop, so that even a service that cannot be reached at all
    // reports by a signal the caller is already waiting for.
    m_request = update::service::requestLine(request);
    m_folder = request.folder;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_socket->connectToServer(m_socketPath);
            // Connected at once, or later when the service's queue of
            // connections was full: only then can the request be written.
            if (!m_over && m_socket->state() == QLocalSocket::ConnectedState)
                sendRequest();
        },
        Qt::QueuedConnection);
}

void RemoteRun::sendRequest() {
    if (m_over || m_request.isEmpty())
        return;
    m_socket->write(m_request);
    m_request.clear();
}

void RemoteRun::readEvents() {
    while (!m_over && m_socket->bytesAvailable() > 0) {
        m_pending += m_socket->readAll();
        qsizetype start = 0;
        for (qsizetype end = m_pending.indexOf('\n'); end >= 0 && !m_over;
             end = m_pending.indexOf('\n', start)) {
            const QByteArray line = m_pending.mid(start, end - start);
            start = end + 1;
            const auto event = update::service::parseEvent(line);
            if (!event) {
                fail(Failure::Unreachable,
                     QStringLiteral("the %1 sent something that is not an answer")
                         .arg(serviceDescription()));
                return;
            }
            handle(*event);
        }
        m_pending.remove(0, start);
        if (m_pending.size() > MaxEventBytes)
            fail(Failure::Unreachable,
                 QStringLiteral("the %1 sent an answer too large").arg(serviceDescription()));
    }
}

void RemoteRun::handle(const update::service::Event& event) {
    using Kind = update::service::Event::Kind;
    switch (event.kind) {
    case Kind::Waiting:
        emit waiting();
        return;
    case Kind::Started:
        return;
    case Kind::Queued:
        m_summary.checked = event.checked;
        m_summary.stale = event.stale;
        emit filesQueued(event.checked, event.stale);
        return;
    case Kind::Bytes:
        m_summary.bytesDone = event.bytesDone;
        m_summary.bytesQueued = event.bytesQueued;
        emit bytesProgress(event.bytesDone, event.bytesQueued);
        return;
    case Kind::File:
        if (event.succeeded) {
            ++m_summary.fetched;
        } else {
            ++m_summary.failed;
            m_summary.failures.append({event.file, event.text});
        }
        emit fileDone(event.file, event.succeeded, event.text);
        return;
    case Kind::Finished:
        m_summary = event.summary;
        [[fallthrough]];
    case Kind::Recorded: // a start told to the service: nothing was run
        m_over = true;
        m_socket->abort();
        emit finished();
        return;
    case Kind::Refused:
        fail(event.notAllowed ? Failure::NotAllowed : Failure::Refused,
             QStringLiteral("the %1 refused the run: %2").arg(serviceDescription(), event.text));
        return;
    case Kind::NotPrepared:
        fail(Failure::NotPrepared, QStringLiteral("the %1 could not prepare the run: %2")
                                       .arg(serviceDescription(), event.text));
        return;
    }
}

void RemoteRun::fail(Failure failure, const QString& message) {
    if (m_over)
        return;
    m_over = true;
    m_failure = failure;
    m_socket->abort();
    emit failed(message);
}

} // namespace update
