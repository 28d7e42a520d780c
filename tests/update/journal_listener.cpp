// Stands in for journald in a private mount namespace: binds the journal's
// datagram socket, runs the program given, and prints every entry that arrived
// meanwhile as one JSON object a line (field name to value).
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Copied into the socket address below, leaving its last byte zero. Any socket file already at the
// path is unlinked first, because bind refuses a path that exists.
constexpr char SocketPath[] = "/run/systemd/journal/socket";

// journald's native protocol: "NAME=value\n", or "NAME\n", a 64-bit
// little-endian length and the value, then "\n", for values holding newlines.
QJsonObject parseEntry(const QByteArray& datagram) {
    // Fields go in as they come, so a name seen twice keeps its last value.
    QJsonObject entry;
    qsizetype at = 0;
    while (at < datagram.size()) {
        const qsizetype end = datagram.indexOf('\n', at);
        // A line with no closing newline ends the parse, and its bytes are dropped.
        if (end < 0)
            break;
        const QByteArray line = datagram.mid(at, end - at);
        if (const qsizetype equals = line.indexOf('='); equals >= 0) {
            entry.insert(QString::fromUtf8(line.left(equals)),
                         QString::fromUtf8(line.mid(equals + 1)));
            at = end + 1;
            continue;
        }
        // Binary form: the line is only the name. The value's length follows it, then the value
        // and one closing newline. For "MSG\n", length 3 and "a\nb\n", at moves by 4 + 8 + 3 + 1 =
        // 16.
        quint64 length = 0;
        // Fewer than eight bytes after the name leave no room for a length, so parsing stops
        // there.
        if (end + 1 + 8 > datagram.size())
            break;
        for (int i = 0; i < 8; ++i)
            length |= quint64(quint8(datagram[end + 1 + i])) << (8 * i);
        const QByteArray value = datagram.mid(end + 1 + 8, qsizetype(length));
        entry.insert(QString::fromUtf8(line), QString::fromUtf8(value));
        at = end + 1 + 8 + qsizetype(length) + 1;
    }
    return entry;
}

// A large entry comes as a sealed memory file instead of the datagram's bytes.
QByteArray readPassedFile(int fd) {
    // The size comes from fstat and the bytes are read from offset 0. An empty file, a failed
    // fstat or a short read all give empty bytes, and the descriptor is closed in every case.
    QByteArray bytes;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        bytes.resize(st.st_size);
        if (::pread(fd, bytes.data(), std::size_t(st.st_size), 0) != st.st_size)
            bytes.clear();
    }
    ::close(fd);
    return bytes;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: journal_listener PROGRAM [ARGUMENT...]\n");
        // Exit codes follow sysexits: 64 for usage, 69 for an unavailable service.
        return 64;
    }
    const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, SocketPath, sizeof(address.sun_path) - 1);
    ::unlink(SocketPath);
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        std::fprintf(stderr, "journal_listener: cannot bind %s: %s\n", SocketPath,
                     std::strerror(errno));
        return 69;
    }
    // Nothing reads the socket until the child has ended, so every entry must wait in the receive
    // queue. The result is not checked.
    const int buffer = 8 * 1024 * 1024;
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer));

    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(STDERR_FILENO, STDOUT_FILENO); // our standard output is for the entries
        ::execv(argv[1], argv + 1);
        // 127 tells the caller that the program could not be executed.
        std::_Exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);

    // The child has ended before this loop starts. With MSG_DONTWAIT, recvmsg fails as soon as the
    // queue is empty, and that ends the drain.
    for (;;) {
        // A fresh 256 KiB buffer each round, because truncate below shrinks the previous one.
        QByteArray datagram(256 * 1024, '\0');
        iovec part{datagram.data(), std::size_t(datagram.size())};
        // Room for exactly one passed descriptor.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const ssize_t got = ::recvmsg(listener, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got < 0)
            break;
        datagram.truncate(got);
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(c), sizeof(fd));
                // A passed memory file replaces the datagram's own bytes as the entry to parse.
                datagram = readPassedFile(fd);
            }
        const QByteArray line = QJsonDocument(parseEntry(datagram)).toJson(QJsonDocument::Compact);
        std::fwrite(line.constData(), 1, std::size_t(line.size()), stdout);
        std::fputc('\n', stdout);
    }
    std::fflush(stdout);
    // The child's exit code is passed on. 128 stands for a child that did not exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}
