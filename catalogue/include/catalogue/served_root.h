#pragma once

#include "platform/directory.h"
#include "platform/file_descriptor.h"
#include "platform/file_ops.h"
#include "protocol/central_names.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <string_view>

#include <dirent.h>
#include <sys/stat.h>

namespace catalogue {

using platform::FileDescriptor;

using platform::Directory;
using platform::listDirectory;

enum class NameKind { File, Folder };

struct ResolvedName {
    enum class Outcome { Found, NotFound, Forbidden };
    Outcome outcome = Outcome::NotFound;
    QString path;      // the full local path when found
    QString relative;  // below the root as spelled on disk, "/" separators, empty for the root
    QByteArray onDisk; // the same as bytes, also when path and relative are left empty
    FileDescriptor fd; // the checked object, open for reading; serve from this, never from path
    struct stat info {};
    int error = 0; // errno of a failure that is neither "missing" nor "outside"
};

// Names that begin with a dot are neither listed nor served unless asked for.
using protocol::isDotName;

// Whether a part of a name beneath the root keeps the name from being listed
// or served: a dot name unless serveDotfiles, and at the top the publisher's
// own folder whatever the server is told (protocol::isPublisherFolder).
inline bool isHiddenPart(std::string_view part, bool atTop, bool serveDotfiles) {
    return (!serveDotfiles && isDotName(part)) || (atTop && protocol::isPublisherFolder(part));
}

// The same for a whole name beneath the root ("/" or "\" separators).
bool isHiddenName(std::string_view name, bool serveDotfiles);

// Whether a name holds a character no name may: a control character, NUL
// among them (a NUL would end the name early wherever it is taken as a C
// string, so that "a.exe\0.txt" would name "a.exe").
inline bool hasControlCharacters(std::string_view name) {
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            return true;
    }
    return false;
}

// Whether the object open as fd, opened beneath the folder open as rootFd by
// the name onDisk ("/" separators), lies at a path beneath it that is hidden
// (isHiddenName): through a link, a name that is not can still reach one
// ("gitdir" -> ".git", then "gitdir/config"). The kernel names the path it
// resolved (/proc/self/fd); where it cannot, only a name that reaches fd
// without following any link is vouched for.
bool reachesHiddenName(int rootFd, int fd, const QByteArray& onDisk, bool serveDotfiles);

// Whether onDisk, opened part by part beneath rootFd without following links,
// is the object open as fd.
bool reachedWithoutLinks(int rootFd, const QByteArray& onDisk, int fd);

// Names are opened beneath the root by the kernel (see platform::openBeneath).
using platform::BeneathLinks;
using platform::openBeneath;

// The served folder, opened once. Names from clients are resolved beneath it
// without regard to letter case (protocol::centralNameKey), as a share on a
// Windows server would resolve them; a name that cannot be a central name
// (protocol::centralNameProblem) is not found; what is found is opened and checked there, so a link
// swapped in between a check and a read can never lead outside.
class ServedRoot {
public:
    // Throws std::runtime_error with the reason when the folder cannot be opened.
    // Dot names are served only with serveDotfiles.
    explicit ServedRoot(const QString& path, bool serveDotfiles = false);

    const QString& path() const { return m_path; }
    int fd() const { return m_fd.get(); }

    // Names use backslash or slash separators. Names that leave the root (a ".."
    // part, an absolute path, a drive, a network path, a link that points
    // outside) are Forbidden. A folder name may start with one separator, meaning
    // the root itself ("\" is the whole tree).
    ResolvedName resolve(const QString& name, NameKind kind) const;
    // The same for the name of a file to serve, as the request's bytes
    // (UTF-8), with the same outcome, descriptor and status; path and relative
    // are left empty. A printable ASCII name is settled without a conversion
    // to text (the case of nearly every request).
    ResolvedName resolveFile(std::string_view name) const;

private:
    // What resolve() does, on the name's UTF-8 bytes; path and relative only
    // withNames.
    ResolvedName resolveBytes(std::string_view name, NameKind kind, bool withNames) const;
    // The parts of name spelled as on disk ("/" separators); null when a part
    // is missing (result tells when it leads outside).
    QByteArray spellAsOnDisk(std::string_view name, ResolvedName& result) const;
    // throughLink: the open may have passed a link, so where it ended is looked at.
    ResolvedName checked(ResolvedName result, const QByteArray& onDisk, NameKind kind,
                         bool withNames, bool throughLink) const;

    QString m_path;
    FileDescriptor m_fd;
    bool m_serveDotfiles = false;
};

// One-off resolution below root (opens the root each time).
ResolvedName resolveName(const QString& root, const QString& name, NameKind kind);

} // namespace catalogue
