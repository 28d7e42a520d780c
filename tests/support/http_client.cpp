/*
 * Test helpers that speak raw HTTP/1.1 to a server on the IPv4 loopback address through plain
 * sockets. exchange chains the others: connectTo opens the connection, sendAll writes a request
 * that asks for Connection: close, readAnswer parses one response, and the socket is closed. The
 * reading helpers poll in 50 ms slices until a steady-clock deadline, so a silent server costs at
 * most about the timeout. A failed connect aborts the test run instead of returning an error.
 */
#include "http_client.h"

#include <QList>
#include <QtGlobal>

#include <chrono>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_http {

// When source is given, the socket is first bound to that address with port 0, so the kernel picks
// the port and the server sees the connection coming from source; the caller owns and closes the
// returned descriptor.
int connectTo(int port, const char* source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && source) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
            qFatal("cannot connect from %s", source);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<quint16>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        qFatal("cannot connect to port %d", port);
    return fd;
}

// Probe only: true when a connect to the loopback port succeeds, and the socket is closed either
// way.
bool accepting(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<quint16>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return connected;
}

// Loops over partial sends, e.g. 10 bytes going out as 6 then 4; MSG_NOSIGNAL makes a write to a
// closed peer return false instead of raising SIGPIPE.
bool sendAll(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Reads and discards incoming data; a zero or failed recv means the peer closed, while reaching
// the deadline with the socket still open gives false.
bool closedByPeer(int fd, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return true;
        }
    }
    return false;
}

QByteArray readUntilClosed(int fd, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Starts non-null, so an empty reply that ends with a close differs from the null array
    // returned on timeout.
    QByteArray data("");
    char buffer[65536];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return data;
        data.append(buffer, n);
    }
    return {};
}

// Header lines are split on '\n' and trimmed, which drops the '\r'; names are lowercased and the
// value is what follows the first colon. HEAD and 304 replies expect no body.
HttpAnswer readAnswer(int fd, bool head, int timeoutMs) {
    HttpAnswer answer;
    QByteArray data;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    qsizetype headEnd = -1;
    qint64 wanted = -1;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < end) {
        if (headEnd < 0 && (headEnd = data.indexOf("\r\n\r\n")) >= 0) {
            const QList<QByteArray> lines = data.left(headEnd).split('\n');
            answer.status = lines.first().split(' ').value(1).toInt();
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                answer.headers[lines[i].left(colon).trimmed().toLower()] =
                    lines[i].mid(colon + 1).trimmed();
            }
            wanted =
                head || answer.status == 304 ? 0 : answer.header("content-length").toLongLong();
        }
        // The body is complete once the bytes after the four-byte blank line reach wanted, e.g.
        // headEnd 100 with 114 bytes read and wanted 10 gives the 10 bytes from offset 104; extra
        // bytes are dropped.
        if (headEnd >= 0 && data.size() - headEnd - 4 >= wanted) {
            answer.body = data.mid(headEnd + 4, wanted);
            return answer;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        data.append(buffer, n);
    }
    // Status 0 marks a timeout or a close before the full answer, even when the head was parsed.
    answer.status = 0;
    return answer;
}

// extraHeaders is inserted as is, so each of its lines must end with CRLF.
HttpAnswer exchange(int port, const QByteArray& method, const QByteArray& target,
                    const QByteArray& extraHeaders, int timeoutMs) {
    const int fd = connectTo(port);
    sendAll(fd, method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders +
                    "Connection: close\r\n\r\n");
    const HttpAnswer answer = readAnswer(fd, method == "HEAD", timeoutMs);
    ::close(fd);
    return answer;
}

} // namespace test_http
