#include "catalogue/file_catalogue.h"

#include "catalogue/served_root.h"
#include "platform/file_ops.h"
#include "platform/sha256.h"
#include "protocol/central_names.h"
#include "protocol/file_list_json.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace catalogue {

namespace {

QByteArray etagOf(const QByteArray& body) {
    // Workstations keep a listing by this tag and skip reading it again while
    // it matches: two bodies must never share one. Half of a SHA-256 is
    // plenty, and costs a few milliseconds once per change of the tree.
    platform::Sha256 sha;
    sha.update(body.constData(), static_cast<std::size_t>(body.size()));
    return "\"L" + sha.finish().first(16).toHex() + '-' + QByteArray::number(body.size(), 16) + '"';
}

using SteadyClock = std::chrono::steady_clock;

// How long changes reported by inotify must have been quiet before the
// background care reads the tree (a listing reads it at once).
constexpr auto settleTime = std::chrono::milliseconds(300);

// Numbers the changes of every catalogue in the process, so that one that
// takes over from another never repeats a number its caller has seen.
std::atomic<quint64> lastChangeNumber = 0;

} // namespace

FileCatalogue::FileCatalogue(const QString& rootPath, int rootFd, const DigestMap& known,
                             bool serveDotfiles)
    : m_rootPath(rootPath), m_rootFd(rootFd), m_known(known),
      m_published(std::make_shared<const DigestMap>()), m_serveDotfiles(serveDotfiles) {}

FileCatalogue::~FileCatalogue() = default;

QByteArray FileCatalogue::digestOf(const FileVersion& version) const {
    std::shared_ptr<const DigestMap> published;
    {
        const std::lock_guard lock(m_publishedMutex);
        published = m_published;
    }
    const auto it = published->find(version);
    return it == published->end() ? QByteArray() : it->second;
}

DigestMap FileCatalogue::digests() const {
    const std::lock_guard lock(m_publishedMutex);
    return *m_published;
}

// Marks the tree stale when inotify reported anything or the clock's offset
// changed.
void FileCatalogue::pollEvents() {
    if (!m_scanned)
        return;
    bool changed = false;
    // Ages are local times: when the clock's offset changes (daylight saving),
    // every age changes with it, as it does on the share.
    if (platform::currentUtcOffsetMs() != m_utcOffsetMs)
        changed = true;
    if (m_inotify.valid()) {
        alignas(inotify_event) char buffer[16 * 1024];
        for (;;) {
            const ssize_t n = ::read(m_inotify.get(), buffer, sizeof buffer);
            if (n > 0) {
                changed = true; // any event at all: drain them, then read the tree once
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN)
                changed = true;
            break;
        }
    }
    if (changed) {
        m_stale = true;
        m_lastChange = SteadyClock::now();
    }
}

void FileCatalogue::refresh() {
    scan();
    hashOwed();
}

void FileCatalogue::scan() {
    const auto started = SteadyClock::now();
    const auto reported = qScopeGuard([&] {
        m_watchingNow = m_watching;
        if (m_readingObserver)
            m_readingObserver(std::chrono::duration_cast<std::chrono::microseconds>(
                SteadyClock::now() - started));
    });
    // A fresh watch set for each reading: closing the old one drops its watches.
    // Events that arrive while the tree is read mark it changed for next time.
    m_inotify.reset();
    m_inotify = FileDescriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    m_watching = m_inotify.valid();
    m_utcOffsetMs = platform::currentUtcOffsetMs();
    FileDescriptor fd(::openat(m_rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        m_stale = true; // tried again next time
        throw std::runtime_error("the served folder cannot be read");
    }
    std::vector<Entry> entries;
    entries.reserve(m_entries.size());
    WalkTrace trace;
    trace.versions.reserve(m_entries.size());
    m_skipping.clear();
    walkFolder(std::move(fd), QByteArray(), QString(), &entries, trace);
    m_trace = std::move(trace);
    m_fileCount = entries.size();
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    leaveOutTwins(entries);
    m_scanned = true;
    m_stale = false;

    // A reading that finds what was there keeps the answers and the digests.
    const bool same =
        std::equal(entries.begin(), entries.end(), m_entries.begin(), m_entries.end(),
                   [](const Entry& a, const Entry& b) {
                       return a.name == b.name && a.version == b.version && a.age == b.age;
                   });
    if (same)
        return;
    m_entries = std::move(entries);
    m_answers.clear();
    const auto now = SteadyClock::now();
    std::unordered_map<FileVersion, VersionState, FileVersionHash> versions;
    versions.reserve(m_entries.size());
    for (const Entry& e : m_entries) {
        if (versions.count(e.version) != 0)
            continue;
        if (const auto old = m_versions.find(e.version); old != m_versions.end()) {
            versions.emplace(e.version, std::move(old->second));
        } else if (const auto found = m_known.find(e.version); found != m_known.end()) {
            versions.emplace(e.version, VersionState{DigestState::Known, found->second, now});
        } else {
            versions.emplace(e.version, VersionState{DigestState::Owed, QByteArray(), now});
        }
    }
    m_versions = std::move(versions);
    m_known = DigestMap(); // only for the first reading
    m_owed = static_cast<std::size_t>(
        std::count_if(m_versions.begin(), m_versions.end(),
                      [](const auto& v) { return v.second.state == DigestState::Owed; }));
    publish();
}

void FileCatalogue::leaveOutTwins(std::vector<Entry>& entries) {
    QHash<QString, int> counts;
    counts.reserve(qsizetype(entries.size()));
    for (const Entry& e : entries)
        ++counts[protocol::centralNameKey(e.name)];
    auto twinKeys = std::make_shared<QSet<QString>>();
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > 1)
            twinKeys->insert(it.key());
    if (!twinKeys->isEmpty()) {
        // Picking one would be arbitrary, and could serve another file than
        // the one the publisher signed under that name.
        QHash<QString, QStringList> twins;
        std::erase_if(entries, [&](const Entry& e) {
            const QString key = protocol::centralNameKey(e.name);
            if (!twinKeys->contains(key))
                return false;
            twins[key].append(u'"' + e.name + u'"');
            return true;
        });
        for (const QStringList& names : std::as_const(twins))
            m_skipping.append(names.join(QStringLiteral(", ")) +
                              QStringLiteral(": the names differ only in letter case"));
    }
    {
        const std::lock_guard lock(m_publishedMutex);
        m_anyTwins.store(!twinKeys->isEmpty(), std::memory_order_release);
        m_twinKeys = std::move(twinKeys);
    }
    m_skipping.sort();
    if (m_skipObserver)
        for (const QString& line : std::as_const(m_skipping))
            if (!std::binary_search(m_skipped.cbegin(), m_skipped.cend(), line))
                m_skipObserver(line);
    m_skipped = std::move(m_skipping);
    m_skipping.clear();
}

bool FileCatalogue::isCaseTwin(const QByteArray& onDisk) const {
    // Asked by every download; a tree has twins rarely, and then the lock is
    // worth taking.
    if (!m_anyTwins.load(std::memory_order_acquire))
        return false;
    std::shared_ptr<const QSet<QString>> twinKeys;
    {
        const std::lock_guard lock(m_publishedMutex);
        twinKeys = m_twinKeys;
    }
    return twinKeys && !twinKeys->isEmpty() &&
           twinKeys->contains(protocol::centralNameKey(QFile::decodeName(onDisk)));
}

void FileCatalogue::hashOwed() {
    if (m_owed == 0 || m_cancelled)
        return;
    std::vector<HashJob> jobs;
    jobs.reserve(m_owed);
    std::unordered_map<FileVersion, bool, FileVersionHash> queued;
    for (const Entry& e : m_entries) {
        const auto it = m_versions.find(e.version);
        if (it == m_versions.end() || it->second.state != DigestState::Owed ||
            !queued.emplace(e.version, true).second)
            continue;
        HashJob job;
        job.onDisk = e.onDisk;
        job.version = e.version;
        job.firstSeen = it->second.firstSeen;
        jobs.push_back(std::move(job));
    }
    runHashJobs(m_rootFd, jobs, m_cancelled, m_hashedFiles);
    bool learned = false;
    for (HashJob& job : jobs) {
        VersionState& state = m_versions[job.version];
        switch (job.outcome) {
        case HashJob::Outcome::Known:
            state.state = DigestState::Known;
            state.digest = std::move(job.digest);
            learned = true;
            --m_owed;
            break;
        case HashJob::Outcome::Unreadable:
            state.state = DigestState::Unreadable;
            --m_owed;
            break;
        case HashJob::Outcome::Changed:
            // Another version is there now: the next reading finds it.
            state.changedWhileRead = true;
            m_stale = true;
            m_lastChange = SteadyClock::now();
            break;
        case HashJob::Outcome::Unsettled:
        case HashJob::Outcome::Cancelled:
            break; // still owed, tried again later
        }
    }
    if (learned) {
        m_answers.clear();
        publish();
    }
}

void FileCatalogue::publish() {
    auto published = std::make_shared<DigestMap>();
    published->reserve(m_versions.size());
    for (const auto& [version, state] : m_versions)
        if (state.state == DigestState::Known)
            published->emplace(version, state.digest);
    {
        const std::lock_guard lock(m_publishedMutex);
        m_published = std::move(published);
    }
    m_publications.fetch_add(1, std::memory_order_release);
    m_changeNumber = ++lastChangeNumber;
}

void FileCatalogue::maintain(bool recheck) {
    const std::lock_guard lock(m_mutex);
    pollEvents();
    if (!m_scanned || (m_stale && SteadyClock::now() - m_lastChange >= settleTime) ||
        (recheck && !treeMatches()))
        refresh();
    else
        hashOwed();
}

std::shared_ptr<const Listing> FileCatalogue::listing(const QString& folder, const QString& mask,
                                                      bool recursive) {
    const std::lock_guard lock(m_mutex);
    pollEvents();
    if (!m_scanned || m_stale || !m_watching)
        refresh();
    else
        hashOwed();
    const QString key = folder + u'\0' + mask + (recursive ? u'r' : u'-');
    if (const auto it = m_answers.find(key); it != m_answers.end())
        return it->second;

    QString prefix = folder;
    prefix.replace(u'/', u'\\');
    if (!prefix.isEmpty())
        prefix += u'\\';
    const auto first =
        std::lower_bound(m_entries.begin(), m_entries.end(), prefix,
                         [](const Entry& e, const QString& p) { return e.name < p; });
    protocol::FileListWriter list;
    for (auto it = first; it != m_entries.end() && it->name.startsWith(prefix); ++it) {
        const QStringView relative = QStringView(it->name).sliced(prefix.size());
        if (!recursive && relative.contains(u'\\'))
            continue;
        if (!maskMatches(mask, it->name.sliced(it->fileNameAt)))
            continue;
        // Only what the server can vouch for is offered: a file without a digest
        // (being written, emptied, unreadable) waits for a later listing, so that
        // no workstation takes half a copy for the current file.
        const auto v = m_versions.find(it->version);
        if (v == m_versions.end() || v->second.state != DigestState::Known)
            continue;
        list.append(protocol::TFileInfoDTO(relative.toString(), it->age, it->version.size,
                                           v->second.digest));
    }
    auto answer = std::make_shared<Listing>();
    answer->body = list.finish();
    answer->etag = etagOf(answer->body);
    // Odd masks must not grow the kept answers without end.
    if (m_answers.size() >= 64)
        m_answers.clear();
    m_answers.emplace(key, answer);
    return answer;
}

std::vector<FileCatalogue::File> FileCatalogue::everyFile() {
    const std::lock_guard lock(m_mutex);
    refresh();
    return filesRead();
}

std::optional<std::vector<FileCatalogue::File>> FileCatalogue::settledFiles() {
    const std::lock_guard lock(m_mutex);
    if (!m_scanned || m_stale || m_owed != 0)
        return std::nullopt;
    return filesRead();
}

std::vector<FileCatalogue::File> FileCatalogue::filesRead() {
    std::vector<File> files;
    files.reserve(m_entries.size());
    for (const Entry& e : m_entries) {
        File file;
        file.onDisk = e.onDisk;
        file.version = e.version;
        const VersionState& v = m_versions[e.version];
        file.state = v.state == DigestState::Known        ? File::Digest::Known
                     : v.state == DigestState::Unreadable ? File::Digest::Unreadable
                     : v.changedWhileRead                 ? File::Digest::Changed
                                                          : File::Digest::Unsettled;
        file.digest = v.digest;
        files.push_back(std::move(file));
    }
    return files;
}

QByteArray folderListBody(const QString& folderPath, const QString& mask, bool recursive) {
    const ServedRoot root(folderPath);
    FileCatalogue catalogue(folderPath, root.fd());
    return catalogue.listing(QString(), mask, recursive)->body;
}

} // namespace catalogue
