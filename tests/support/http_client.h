#pragma once

// Plain HTTP on a socket for the tests: requests exactly as written, answers
// as they come.

#include <QByteArray>
#include <QMap>

namespace test_http {

// A connection to a loopback port, from source (a loopback address such as
// "127.0.0.2") when given. Ends the test program when it cannot be made.
int connectTo(int port, const char* source = nullptr);

// Whether something on loopback accepts connections on port.
bool accepting(int port);

bool sendAll(int fd, const QByteArray& bytes);

// Waits up to timeoutMs for the peer to close the connection (reading and
// dropping whatever arrives meanwhile).
bool closedByPeer(int fd, int timeoutMs);

// Everything the peer sends until it closes the connection; null when it has
// not closed it within timeoutMs.
QByteArray readUntilClosed(int fd, int timeoutMs);

struct HttpAnswer {
    int status = 0;                       // 0: no complete answer within the time allowed
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
    QByteArray header(const char* name) const { return headers.value(name); }
};

// Reads one answer from fd: the head, then Content-Length bytes (none for HEAD and 304).
HttpAnswer readAnswer(int fd, bool head = false, int timeoutMs = 5000);

// One request on a connection of its own.
HttpAnswer exchange(int port, const QByteArray& method, const QByteArray& target,
                    const QByteArray& extraHeaders = QByteArray(), int timeoutMs = 5000);

} // namespace test_http
