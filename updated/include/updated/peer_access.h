#pragma once

#include <QString>

#include <optional>

#include <sys/types.h>

namespace updated {

// Who is at the other end of a connected Unix socket, as the kernel says.
struct Peer {
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t pid = 0;
};
std::optional<Peer> peerOf(int socket);

// The account's name, or its number when the account database has none.
QString accountName(uid_t uid);
// The group's number by name, as the account database says now.
std::optional<gid_t> groupId(const QString& name);
// Whether the account uid is in the group, as its primary group or listed
// member, read from the account database now (a person added to the group
// may ask at once, without logging in again).
bool accountInGroup(uid_t uid, gid_t group);

} // namespace updated
