/*
 * Keeps a JSON record per installation folder in the user's state folder of what has been checked
 * there: the newest manifest timestamp, the accepted release and its file-list digest, a SHA-256
 * per file tied to its stat fields, and digests marked verified. The constructor loads the record,
 * and the accept, remember and markVerified calls change it in memory and set m_changed. save()
 * writes it back, after first taking in a newer timestamp or release that another process stored
 * meanwhile. digestOf() answers from a stored digest while the file's stat still matches, and
 * otherwise hashes the file and remembers the result.
 */
#include "update/installation_record.h"

#include "platform/file_descriptor.h"
#include "platform/file_hash.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "platform/trace.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace update {

namespace {

using json = nlohmann::json;

// The buffer each digestOf() call allocates for hashing is 256 KiB.
constexpr std::size_t ReadBufferBytes = std::size_t{256} * 1024;

// One record per installation folder, named after its absolute path.
std::optional<json> readJson(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    // The last argument turns exceptions off, so bad JSON yields a discarded value instead of
    // throwing; an empty file therefore ends as nullopt, just like a missing one.
    json value = json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    return value;
}

std::optional<qint64> timestampIn(const json& record) {
    const auto it = record.find("newestTimestamp");
    // is_number_integer accepts both signed and unsigned integers; a float or string timestamp
    // counts as absent.
    if (it == record.end() || !it->is_number_integer())
        return std::nullopt;
    return it->get<qint64>();
}

// A digest as the record keeps it; empty when the text is not one (a damaged
// record), so that nothing is taken as checked on its word.
QByteArray digestIn(const std::string& hex) {
    // Callers drop empty results: such verified and files entries are not loaded, and an empty
    // acceptedFiles never equals a real file-list digest.
    return platform::sha256FromHex(hex).value_or(QByteArray());
}

} // namespace

TInstallationRecord::TInstallationRecord(const QString& installFolder, bool knownDigests)
    : m_folder(QDir::cleanPath(QDir(installFolder).absolutePath())) {
    const QString state = stateFolder();
    // Without a state folder m_path stays empty, so the object starts blank and save() reports
    // that nothing can be kept.
    if (state.isEmpty())
        return;
    m_path = QDir(state).filePath(QStringLiteral("installations/") + installationKey(m_folder) +
                                  QStringLiteral(".json"));
    const std::optional<json> record = readJson(m_path);
    if (!record)
        return;
    // A record of another folder that happens to share the name is not ours.
    if (record->value("folder", std::string()) != m_folder.toStdString())
        return;
    // Each part is loaded on its own; a part that is missing or of the wrong type is left unset
    // without discarding the rest.
    m_newest = timestampIn(*record);
    if (const auto release = record->find("acceptedRelease");
        release != record->end() && release->is_number_unsigned()) {
        // acceptedFiles is read only alongside an unsigned release, so a file digest without a
        // release is ignored.
        m_release = release->get<std::uint64_t>();
        m_releaseFiles = digestIn(record->value("acceptedFiles", std::string()));
    }
    if (const auto verified = record->find("verified");
        verified != record->end() && verified->is_object())
        for (const auto& [key, digest] : verified->items())
            if (digest.is_string())
                if (QByteArray bytes = digestIn(digest.get<std::string>()); !bytes.isEmpty())
                    m_verified.insert(QString::fromStdString(key), bytes);
    const auto files = record->find("files");
    // With knownDigests false no file digest is loaded and digestOf() hashes every file again; the
    // timestamp, release and verified entries are still kept.
    if (!knownDigests)
        return;
    if (files == record->end() || !files->is_object())
        return;
    for (const auto& [key, entry] : files->items()) {
        try {
            Known known;
            // at() throws when a field is missing and get<>() throws when it has the wrong type;
            // either way the catch below skips just this entry.
            known.version.device = entry.at("device").get<quint64>();
            known.version.inode = entry.at("inode").get<quint64>();
            known.version.size = entry.at("size").get<qint64>();
            known.version.modifiedNs = entry.at("modifiedNs").get<qint64>();
            known.version.changedNs = entry.at("changedNs").get<qint64>();
            known.digest = digestIn(entry.at("sha256").get<std::string>());
            // An entry whose sha256 is not a valid digest is dropped rather than cached empty.
            if (!known.digest.isEmpty())
                m_known.insert(QString::fromStdString(key), known);
        } catch (const json::exception&) {
            // A damaged entry is hashed again.
        }
    }
}

namespace {

QString& serviceStateFolder() {
    static QString folder;
    return folder;
}

} // namespace

void TInstallationRecord::setStateFolder(const QString& folder) {
    // Once set, this folder overrides the environment for every later stateFolder() call; an empty
    // string brings back the environment lookup.
    serviceStateFolder() = folder;
}

QString TInstallationRecord::installationKey(const QString& installFolder) {
    const QString folder = QDir::cleanPath(QDir(installFolder).absolutePath());
    // The name is the first 32 hex digits (128 bits) of the SHA-256 of the UTF-8 path, used as a
    // file name under installations/ and listings/.
    return QString::fromLatin1(
        QCryptographicHash::hash(folder.toUtf8(), QCryptographicHash::Sha256).toHex().left(32));
}

QString TInstallationRecord::stateFolder() {
    if (!serviceStateFolder().isEmpty())
        return serviceStateFolder();
    // The folder set by setStateFolder() wins, then XDG_STATE_HOME when it is absolute, then
    // .local/state under HOME. A relative XDG_STATE_HOME is ignored, and without HOME the result
    // is empty.
    const QByteArray xdg = qgetenv("XDG_STATE_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(QFile::decodeName(xdg)))
        return QDir(QFile::decodeName(xdg)).filePath(QStringLiteral("quorvia"));
    const QByteArray home = qgetenv("HOME");
    if (home.isEmpty())
        return {};
    return QDir(QFile::decodeName(home)).filePath(QStringLiteral(".local/state/quorvia"));
}

void TInstallationRecord::accept(const TSignedManifest& manifest) {
    acceptTimestamp(manifest.timestamp);
    // Each value is accepted only if it moves forward, so an older manifest can still raise the
    // timestamp without lowering the release.
    acceptRelease(manifest.manifest.release(), fileListDigest(manifest.manifest));
}

void TInstallationRecord::acceptRelease(std::uint64_t release, const QByteArray& files) {
    // The same release with a different file-list digest replaces the stored one. Example: when
    // holding 7, offering 6 or 7 with the same files changes nothing, while 7 with other files or
    // 8 is stored and marks the record changed.
    if (m_release && (*m_release > release || (*m_release == release && m_releaseFiles == files)))
        return;
    m_release = release;
    m_releaseFiles = files;
    m_changed = true;
}

void TInstallationRecord::acceptTimestamp(qint64 timestamp) {
    // An equal or older timestamp is ignored, so m_changed is set only by a real advance.
    if (m_newest && *m_newest >= timestamp)
        return;
    m_newest = timestamp;
    m_changed = true;
}

QByteArray TInstallationRecord::digestOf(const QString& name, const QString& fullPath) {
    const QString key = platform::fileKey(name);
    const QByteArray encoded = QFile::encodeName(fullPath);
    struct stat st {};
    // stat() follows links; anything missing or not a regular file has no digest.
    if (::stat(encoded.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    // The cached digest is used only while every field of the stored version matches the current
    // stat; any change makes the file hashed again.
    if (const auto known = m_known.constFind(key);
        known != m_known.constEnd() && known->version == platform::FileVersion::of(st))
        return known->digest;
    // O_NONBLOCK keeps open() from waiting if the path became a FIFO after the stat above, and
    // O_CLOEXEC keeps the descriptor out of child processes.
    const platform::FileDescriptor fd(
        ::open(encoded.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // fstat on the open descriptor checks the type again and gives the version of the very file
    // being read, not of what the path named at the earlier stat.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    const platform::FileVersion version = platform::FileVersion::of(st);
    std::vector<char> buffer(ReadBufferBytes);
    // The folder's change times are this machine's: a clock set back since
    // (a dead battery, a step of the time service) must not leave every
    // installed file unknown, and an offline start refused.
    platform::HashLimits limits;
    limits.ownClock = true;
    platform::VersionDigest read = platform::hashDescriptor(fd.get(), version, buffer, limits);
    if (read.outcome != platform::VersionDigest::Outcome::Known)
        return {}; // changed while read, or a read failed
    // Only a complete, unchanged read is cached, under the version seen before hashing.
    remember(name, version, read.digest);
    return read.digest;
}

void TInstallationRecord::remember(const QString& name, const platform::FileVersion& version,
                                   const QByteArray& digest) {
    const QString key = platform::fileKey(name);
    const auto known = m_known.constFind(key);
    // A repeat of what is already stored leaves m_changed alone, so save() does not rewrite an
    // unchanged record.
    if (known != m_known.constEnd() && known->version == version && known->digest == digest)
        return;
    m_known.insert(key, Known{version, digest});
    m_changed = true;
}

void TInstallationRecord::markVerified(const QString& name, const QByteArray& digest) {
    const QString key = platform::fileKey(name);
    // value() returns an empty array for an absent name, so marking an empty digest for an unknown
    // name does nothing.
    if (m_verified.value(key) == digest)
        return;
    m_verified.insert(key, digest);
    m_changed = true;
}

bool TInstallationRecord::wasVerified(const QString& name, const QByteArray& digest) const {
    // An empty digest never counts, even though value() of an absent name is empty too.
    return !digest.isEmpty() && m_verified.value(platform::fileKey(name)) == digest;
}

bool TInstallationRecord::save() {
    // When nothing changed since the load or the last save, this reports success without touching
    // the disk.
    if (!m_changed)
        return true;
    if (m_path.isEmpty()) {
        platform::traceLine(QStringLiteral("no state folder (neither XDG_STATE_HOME nor HOME): "
                                           "what was checked of %1 is not kept")
                                .arg(m_folder));
        return false;
    }
    // Another process of this user may have accepted a newer manifest meanwhile.
    if (const std::optional<json> current = readJson(m_path);
        current && current->value("folder", std::string()) == m_folder.toStdString()) {
        // From the stored record, only a newer timestamp and a strictly higher release are taken;
        // its files and verified entries are replaced by this object's.
        if (const std::optional<qint64> theirs = timestampIn(*current))
            acceptTimestamp(*theirs);
        if (const auto release = current->find("acceptedRelease");
            release != current->end() && release->is_number_unsigned() &&
            (!m_release || release->get<std::uint64_t>() > *m_release))
            acceptRelease(release->get<std::uint64_t>(),
                          digestIn(current->value("acceptedFiles", std::string())));
    }

    // The record is rebuilt whole from memory, with digests written through toHex.
    json files = json::object();
    for (auto it = m_known.cbegin(); it != m_known.cend(); ++it)
        files[it.key().toStdString()] = {
            {"device", it->version.device},       {"inode", it->version.inode},
            {"size", it->version.size},           {"modifiedNs", it->version.modifiedNs},
            {"changedNs", it->version.changedNs}, {"sha256", it->digest.toHex().toStdString()}};
    json verified = json::object();
    for (auto it = m_verified.cbegin(); it != m_verified.cend(); ++it)
        verified[it.key().toStdString()] = it.value().toHex().toStdString();
    json record = {{"folder", m_folder.toStdString()}, {"files", files}, {"verified", verified}};
    // Unset values are left out rather than written as null, so the next load sees them as absent.
    if (m_newest)
        record["newestTimestamp"] = *m_newest;
    if (m_release) {
        record["acceptedRelease"] = *m_release;
        record["acceptedFiles"] = m_releaseFiles.toHex().toStdString();
    }

    const QString folder = QFileInfo(m_path).path();
    // Only this user reads what it trusts: the folders are made 0700.
    const auto makePrivate = [](const QString& path) {
        if (QDir().mkpath(path))
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    };
    // For <state>/installations/<key>.json this creates both <state> and <state>/installations.
    // mkpath also succeeds for folders that already exist, so their mode is set again on every
    // save.
    makePrivate(QFileInfo(folder).path());
    makePrivate(folder);
    // QSaveFile writes a temporary file and replaces m_path only on commit(), so a reader sees the
    // old record or the new one, never half of one; on failure the old record stays.
    QSaveFile file(m_path);
    const QByteArray bytes = QByteArray::fromStdString(record.dump());
    if (!file.open(QIODevice::WriteOnly) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(bytes) != bytes.size() || !file.commit()) {
        platform::traceLine(QStringLiteral("the record of %1 could not be written to %2: %3")
                                .arg(m_folder, m_path, file.errorString()));
        return false;
    }
    // m_changed is cleared only after a successful commit, so a failed save is retried by the next
    // one.
    m_changed = false;
    return true;
}

} // namespace update
