/*
 * Tells who is at the other end of a connected socket and whether that account belongs to a group,
 * from the kernel's peer credentials and the system account and group databases. The lookups use
 * the reentrant libc calls, each with its own buffer, and membership is read anew on every call.
 */
#include "updated/peer_access.h"

#include <QFile>

#include <algorithm>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace updated {

namespace {

// Scratch space for getpwuid_r and getgrnam_r; an entry that does not fit makes the call fail,
// which reads as not found.
constexpr std::size_t EntryBufferBytes = std::size_t{64} * 1024;

} // namespace

std::optional<Peer> peerOf(int socket) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    // SO_PEERCRED gives the credentials of the process that connected; a reply of another length
    // counts as failure.
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials)
        return std::nullopt;
    return Peer{credentials.uid, credentials.gid, credentials.pid};
}

QString accountName(uid_t uid) {
    std::vector<char> buffer(EntryBufferBytes);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return QFile::decodeName(found->pw_name);
    // For example, uid 1234 with no entry in the database gives "1234".
    return QString::number(uid);
}

std::optional<gid_t> groupId(const QString& name) {
    std::vector<char> buffer(EntryBufferBytes);
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrnam_r(QFile::encodeName(name).constData(), &entry, buffer.data(), buffer.size(),
                     &found) == 0 &&
        found)
        return found->gr_gid;
    return std::nullopt;
}

bool accountInGroup(uid_t uid, gid_t group) {
    std::vector<char> buffer(EntryBufferBytes);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // An account the database does not know is in no group.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    if (found->pw_gid == group)
        return true;
    // Starts with room for 64. When the array is too small, getgrouplist returns -1 and sets count
    // to the number it needs, and the loop grows to that and tries again.
    std::vector<gid_t> groups(64);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            return std::find(groups.begin(), groups.end(), group) != groups.end();
        }
        // Too small: count now says how many there are.
        if (static_cast<std::size_t>(count) <= groups.size())
            return false;
        groups.resize(static_cast<std::size_t>(count));
    }
}

} // namespace updated
