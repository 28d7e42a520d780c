/*
 * Compares the served tree with its published manifest and turns changes in the result into log
 * lines. look runs a comparison only when the catalogue's change number differs from the one last
 * compared, and read loads the manifest only when its file version changes. changeTo reports only
 * transitions between states, so repeated calls stay quiet. expiryLine tracks the manifest's
 * expiry in the same way.
 */
#include "server/manifest_watch.h"
#include "platform/datetime.h"

#include "catalogue/served_root.h"
#include "server/http_rules.h"

#include "platform/errors.h"
#include "platform/file_descriptor.h"
#include "platform/file_ops.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

namespace server {

namespace {

// quorvia-publish reads the tree as the server does by default, without dot
// names: served with --serve-dotfiles, they are still in no manifest.
bool hasDotName(const QByteArray& onDisk) {
    // Every path component is checked, so a file inside a dot folder is skipped as well.
    for (const QByteArray& part : onDisk.split('/'))
        if (catalogue::isDotName(part.constData()))
            return true;
    return false;
}

} // namespace

ManifestWatch::ManifestWatch(const QString& rootPath) : m_rootPath(rootPath) {}

QString ManifestWatch::look(catalogue::FileCatalogue& catalogue, int rootFd) {
    const quint64 changeNumber = catalogue.changeNumber();
    // Unchanged since the last full comparison: nothing new to report.
    if (m_comparedAt == changeNumber)
        return {};
    const std::optional<std::vector<catalogue::FileCatalogue::File>> files =
        catalogue.settledFiles();
    // m_comparedAt stays as it was, so the next call tries again.
    if (!files)
        return {}; // a file still owes its digest: it would show as missing
    std::vector<protocol::ManifestFile> found;
    found.reserve(files->size());
    const catalogue::FileCatalogue::File* manifest = nullptr;
    for (const catalogue::FileCatalogue::File& file : *files) {
        const QString name = QFile::decodeName(file.onDisk);
        if (hasDotName(file.onDisk))
            continue;
        // Files named as the manifest's own are left out of the comparison; only the one named
        // manifestFileName is read.
        if (protocol::isManifestItself(name)) {
            if (name == protocol::manifestFileName())
                manifest = &file;
        } else if (file.state == catalogue::FileCatalogue::File::Digest::Known) {
            // An unreadable file is not served: to the workstations it is missing.
            found.push_back({name, file.version.size, file.digest});
        }
    }
    // Without a manifest the comparison counts as done, so the same tree is not looked at again.
    if (!manifest) {
        m_comparedAt = changeNumber;
        return changeTo(State::NoManifest, QString(), 0);
    }
    // read returns false when the file on disk no longer matches the catalogue; the comparison
    // waits for a catalogue that has caught up.
    if (!read(*manifest, rootFd))
        return {};
    m_comparedAt = changeNumber;
    if (!m_listed)
        return changeTo(State::Unreadable, m_readProblem, 0);
    const std::vector<protocol::ManifestDifference> differences =
        protocol::manifestDifferences(*m_listed, found);
    if (differences.empty())
        return changeTo(State::Matches, QString(), 0);
    // With 3 differences the detail reads "3 files differ, first: NAME WHAT", naming only the
    // first difference.
    const QString detail =
        (differences.size() == 1 ? QStringLiteral("1 file differs")
                                 : QStringLiteral("%1 files differ").arg(differences.size())) +
        QStringLiteral(", first: ") +
        // Names on disk may hold anything; the log line stays one line.
        QString::fromUtf8(logEscaped(differences.front().name.toUtf8())) + u' ' +
        differences.front().what;
    return changeTo(State::Differs, detail, differences.size());
}

bool ManifestWatch::read(const catalogue::FileCatalogue::File& manifest, int rootFd) {
    // The same version was read before: the parsed manifest or its problem still holds.
    if (m_readVersion == manifest.version)
        return true;
    const platform::FileDescriptor fd(platform::openBeneath(
        rootFd, manifest.onDisk, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
        const int error = errno;
        // Vanished since the catalogue saw it: wait for the catalogue rather than report a read
        // problem.
        if (error == ENOENT)
            return false; // gone since the reading
        // Any other error is recorded against this version, so it is reported once and not retried
        // until the file changes.
        m_readVersion = manifest.version;
        m_listed.reset();
        m_readProblem = platform::systemErrorMessage(error);
        return true;
    }
    // The file was rewritten after the catalogue recorded it; m_readVersion is left alone so that
    // the newer version is read once the catalogue has it.
    if (!(platform::FileVersion::of(info) == manifest.version))
        return false;
    m_readVersion = manifest.version;
    m_listed.reset();
    m_readProblem.clear();
    try {
        // A manifest that fails to parse leaves m_listed empty, and look reports the state as
        // unreadable with this message.
        m_listed = protocol::Manifest::fromJson(protocol::readManifestBytes(fd.get()));
    } catch (const protocol::EManifestError& e) {
        m_readProblem = e.message();
    }
    return true;
}

// Returns a log line only when the state moves somewhere worth telling, otherwise an empty string;
// the counts and detail are stored in every case.
QString ManifestWatch::changeTo(State state, const QString& detail, std::size_t differences) {
    const State was = m_state;
    const QString wasDetail = m_detail;
    m_state = state;
    m_detail = detail;
    m_differences = differences;
    const QString manifest = protocol::manifestFileName();
    switch (state) {
    case State::NotCompared:
    case State::NoManifest:
        break; // nothing published: nothing to hold the tree to
    case State::Matches:
        // A first comparison that matches, or one that follows a missing manifest, says nothing:
        // only a return from a problem is announced.
        if (was == State::Differs || was == State::Unreadable)
            return QStringLiteral("quorvia-fileserver: the tree of %1 matches %2 again")
                .arg(m_rootPath, manifest);
        break;
    case State::Differs:
        // Once while it differs, however the differences grow or shrink.
        if (was != State::Differs)
            return QStringLiteral("quorvia-fileserver: the tree of %1 no longer matches %2 (%3); "
                                  "run quorvia-publish")
                .arg(m_rootPath, manifest, detail);
        break;
    case State::Unreadable:
        // A new detail while still unreadable is announced again, since it names a different
        // problem.
        if (was != State::Unreadable || wasDetail != detail)
            return QStringLiteral(
                       "quorvia-fileserver: the tree of %1 cannot be compared with %2: %3")
                .arg(m_rootPath, manifest, detail);
        break;
    }
    return {};
}

QString ManifestWatch::expiryLine(qint64 now) {
    constexpr qint64 SecondsPerDay = 86400;
    const std::optional<qint64> expiry = expires();
    // No expiry in the manifest counts as fresh. For an expiry only a WarnBeforeSeconds away or
    // less, the state is soon.
    const Expiry now_is = !expiry                              ? Expiry::Fresh
                          : *expiry <= now                     ? Expiry::Expired
                          : *expiry - now <= WarnBeforeSeconds ? Expiry::Soon
                                                               : Expiry::Fresh;
    // Each change of state gives one line; the same state on later calls gives none.
    if (now_is == m_expiry)
        return {};
    m_expiry = now_is;
    const QString when = expiry ? platform::utcText(*expiry) : QString();
    switch (now_is) {
    case Expiry::Fresh:
        break;
    case Expiry::Soon:
        return QStringLiteral("quorvia-fileserver: %1 of %2 expires on %3 (in %4 days); renew it "
                              "with quorvia-publish --renew")
            .arg(protocol::manifestFileName(), m_rootPath, when)
            .arg((*expiry - now + SecondsPerDay - 1) / SecondsPerDay);
    case Expiry::Expired:
        return QStringLiteral("quorvia-fileserver: %1 of %2 expired on %3; workstations install "
                              "nothing from it until it is renewed (quorvia-publish --renew)")
            .arg(protocol::manifestFileName(), m_rootPath, when);
    }
    return {};
}

} // namespace server
