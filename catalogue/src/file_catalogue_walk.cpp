// The walk of a served tree: every name and kind it meets, the watches it
// sets, and the entries a reading lists.

#include "catalogue/file_catalogue.h"

#include "catalogue/served_root.h"
#include "platform/datetime.h"
#include "platform/paths.h"
#include "protocol/central_names.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

namespace catalogue {

namespace {

// IN_DONT_FOLLOW only for watches set by name: a watch set through the
// descriptor's /proc link must follow that link to the folder that was read.
constexpr uint32_t watchedEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                   IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF |
                                   IN_ONLYDIR;

// Adds a watch on the folder open as dirFd. Returns false when it could not be
// watched (mostly: the system has no watch to spare).
bool addWatch(int inotify, int dirFd, const QByteArray& path) {
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(dirFd);
    if (::inotify_add_watch(inotify, link.constData(), watchedEvents) >= 0)
        return true;
    if (errno == ENOSPC || errno == ENOMEM)
        return false;
    // Without /proc: by name, which names the same folder unless it was just
    // swapped (the swap is an event of the parent's watch).
    return ::inotify_add_watch(inotify, path.constData(), watchedEvents | IN_DONT_FOLLOW) >= 0;
}

} // namespace

void FileCatalogue::WalkTrace::met(const char* name, unsigned char kind) {
    for (const char* c = name; *c; ++c) {
        names ^= static_cast<unsigned char>(*c);
        names *= 1099511628211ULL;
    }
    names ^= 0x100U + kind; // ends the name, and tells a folder from a file
    names *= 1099511628211ULL;
}

// With entries, collects the listed files of the folder dirFd and sets
// watches; without, only traces the walk (a re-check: no names are made).
void FileCatalogue::walkFolder(FileDescriptor dirFd, const QByteArray& relative,
                               const QString& name, std::vector<Entry>* entries, WalkTrace& trace) {
    if (entries && m_watching) {
        const QByteArray path =
            QFile::encodeName(m_rootPath) + (relative.isEmpty() ? QByteArray() : "/" + relative);
        if (!addWatch(m_inotify.get(), dirFd.get(), path))
            m_watching = false; // out of watches: read the tree for every listing
    }
    const Directory dir = listDirectory(std::move(dirFd));
    if (!dir) {
        trace.met("", 0xff); // an unreadable folder
        return;
    }
    struct Folder {
        QByteArray entry;
        QString name;
    };
    std::vector<Folder> folders;
    const auto relativeOf = [&](const char* entry) {
        return platform::childPath(relative, entry);
    };
    while (const dirent* e = ::readdir(dir.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        if (isHiddenPart(std::string_view(e->d_name), relative.isEmpty(), m_serveDotfiles))
            continue;
        unsigned char type = e->d_type;
        struct stat st {};
        if (type == DT_UNKNOWN) {
            if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                trace.met(e->d_name, DT_UNKNOWN);
                continue;
            }
            type = S_ISDIR(st.st_mode)   ? DT_DIR
                   : S_ISLNK(st.st_mode) ? DT_LNK
                   : S_ISREG(st.st_mode) ? DT_REG
                                         : DT_UNKNOWN;
        }
        trace.met(e->d_name, type);
        // A folder's name is looked at on every walk, so that a re-check walks
        // what the reading walked; a file's only when it is read for a listing.
        const auto skipped = [&] {
            const QString problem = protocol::centralNameProblem(QByteArrayView(e->d_name), u'/');
            if (!problem.isEmpty() && entries) {
                const QByteArray full = relativeOf(e->d_name);
                m_skipping.append(u'"' + protocol::shownCentralName(full).replace(u'/', u'\\') +
                                  QStringLiteral("\": ") + problem);
            }
            return !problem.isEmpty();
        };
        const auto add = [&](const QByteArray& entryRelative) {
            trace.versions.push_back(FileVersion::of(st));
            if (!entries || skipped())
                return;
            const QString fileName = QFile::decodeName(e->d_name);
            const QString entryName = name.isEmpty() ? fileName : name + u'\\' + fileName;
            entries->push_back({entryName, entryName.size() - fileName.size(),
                                platform::ageOfFileTime(st.st_mtim, m_utcOffsetMs), entryRelative,
                                FileVersion::of(st)});
        };
        if (type == DT_DIR) {
            if (skipped())
                continue;
            folders.push_back({QByteArray(e->d_name),
                               entries
                                   ? (name.isEmpty() ? QFile::decodeName(e->d_name)
                                                     : name + u'\\' + QFile::decodeName(e->d_name))
                                   : QString()});
        } else if (type == DT_REG) {
            if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode))
                add(entries ? relativeOf(e->d_name) : QByteArray());
            else
                trace.versions.push_back(FileVersion());
        } else if (type == DT_LNK) {
            // Listed only when a download would serve it: it must end at a
            // regular file beneath the root, and not at a dot name.
            const QByteArray entryRelative = relativeOf(e->d_name);
            FileDescriptor target(openBeneath(m_rootFd, entryRelative, O_PATH | O_CLOEXEC));
            if (target.valid() && ::fstat(target.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                !reachesHiddenName(m_rootFd, target.get(), entryRelative, m_serveDotfiles))
                add(entryRelative);
            else
                trace.versions.push_back(FileVersion());
        }
    }
    const int parentFd = ::dirfd(dir.get());
    for (const Folder& f : folders) {
        FileDescriptor fd(::openat(parentFd, f.entry.constData(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        trace.met(f.entry.constData(), fd.valid() ? 0xfe : 0xfd); // into the folder
        if (fd.valid())
            walkFolder(std::move(fd), relativeOf(f.entry.constData()), f.name, entries, trace);
        trace.met("", 0xfc); // out of it
    }
}

bool FileCatalogue::treeMatches() {
    FileDescriptor fd(::openat(m_rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return false; // the reading that follows says why
    WalkTrace trace;
    trace.versions.reserve(m_trace.versions.size());
    walkFolder(std::move(fd), QByteArray(), QString(), nullptr, trace);
    return trace.names == m_trace.names && trace.versions == m_trace.versions;
}

} // namespace catalogue
