/*
 * Implements the loopback test servers on top of one accepting thread that polls a listening
 * socket together with a stop pipe and hands each accepted socket to a callback. RawHttpServer
 * handles each connection on that accepting thread: it records the request head under its mutex,
 * then writes the responder's reply in the chosen delivery mode before the socket is closed.
 * KeepAliveHttpServer instead starts a thread per connection that answers requests in a loop,
 * counting connections, requests and overlapping exchanges under its mutex. Its destructor stops
 * the acceptor, whose stop pipe also ends those threads, and then joins them.
 */
#include "raw_http_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

namespace {

// Binding port 0 lets the kernel choose a free port, which getsockname then reads back into port;
// a failing socket, bind or listen throws.
int loopbackListener(quint16& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
        throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// False once the client has gone.
bool sendAll(int fd, QByteArrayView bytes) {
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, so the loop resumes at sent; MSG_NOSIGNAL turns a
        // closed peer into an error return instead of a SIGPIPE that would end the test program.
        const ssize_t n =
            ::send(fd, bytes.data() + sent, std::size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

} // namespace

QByteArray RawHttpServer::Request::header(const QByteArray& name) const {
    for (const QByteArray& line : headers) {
        const qsizetype colon = line.indexOf(':');
        // colon > 0 skips lines without a colon or with an empty name; the first matching line
        // wins, and an absent header gives an empty array.
        if (colon > 0 && line.first(colon).compare(name, Qt::CaseInsensitive) == 0)
            return line.sliced(colon + 1).trimmed();
    }
    return {};
}

LoopbackAcceptor::LoopbackAcceptor(std::function<void(int client)> onClient)
    : m_onClient(std::move(onClient)) {
    m_listener = loopbackListener(m_port);
    // The read end is polled next to the listener; the byte stop() writes is never read, so the
    // end stays readable and every waiter on stopFd() wakes.
    if (::pipe(m_stop) != 0)
        throw std::runtime_error("pipe");
    m_thread = std::thread([this] {
        for (;;) {
            pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            // A failed poll, such as one interrupted by a signal, is simply retried.
            if (::poll(fds, 2, -1) < 0)
                continue;
            // Stop is checked before accept, so a pending connection is not accepted once stop has
            // been signalled.
            if (fds[1].revents != 0)
                return;
            if (const int client = ::accept(m_listener, nullptr, nullptr); client >= 0)
                m_onClient(client);
        }
    });
}

LoopbackAcceptor::~LoopbackAcceptor() {
    // Joining first means the thread never polls descriptors that are being closed.
    stop();
    ::close(m_listener);
    ::close(m_stop[0]);
    ::close(m_stop[1]);
}

void LoopbackAcceptor::stop() {
    if (!m_thread.joinable())
        return;
    const char byte = 'x';
    [[maybe_unused]] const ssize_t n = ::write(m_stop[1], &byte, 1);
    m_thread.join();
}

QByteArray LoopbackAcceptor::baseUrl() const {
    return "http://127.0.0.1:" + QByteArray::number(m_port);
}

RawHttpServer::RawHttpServer(Responder responder)
    : m_responder(std::move(responder)), m_acceptor([this](int client) {
          handle(client);
          ::close(client);
      }) {}

QList<RawHttpServer::Request> RawHttpServer::requests() const {
    const std::lock_guard lock(m_mutex);
    return m_requests;
}

RawHttpServer::Reply RawHttpServer::reply(const QByteArray& statusLine, const QByteArray& body,
                                          const QByteArray& contentType) {
    Reply r;
    r.head = statusLine;
    if (!contentType.isEmpty())
        r.head += "\r\nContent-Type: " + contentType;
    r.body = body;
    return r;
}

void RawHttpServer::handle(int client) {
    QByteArray received;
    char buffer[4096];
    // Only the head is awaited; any body bytes after the blank line are ignored, and a client that
    // closes first gets no answer and is not recorded.
    while (!received.contains("\r\n\r\n")) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        received.append(buffer, n);
    }
    Request request;
    // Splitting on '\n' and trimming drops the '\r': "GET /a HTTP/1.1\r\nHost: x" gives
    // requestLine "GET /a HTTP/1.1" and headers ["Host: x"].
    const QList<QByteArray> lines = received.first(received.indexOf("\r\n\r\n")).split('\n');
    request.requestLine = lines.value(0).trimmed();
    for (qsizetype i = 1; i < lines.size(); ++i)
        request.headers.append(lines[i].trimmed());
    {
        // Recorded before the responder runs, so the request is listed even when the answer is
        // broken or never finishes.
        const std::lock_guard lock(m_mutex);
        m_requests.append(request);
    }

    const Reply r = m_responder(request);
    QByteArray head = r.head;
    // Content-Length always states the full body, so in the cut and stall modes the client still
    // expects the missing half.
    if (r.addContentLength)
        head += "\r\nContent-Length: " + QByteArray::number(r.body.size());
    head += "\r\nConnection: close\r\n\r\n";
    sendAll(client, head);
    if (r.mode == Reply::Mode::Complete) {
        sendAll(client, r.body);
        return;
    }
    if (r.mode == Reply::Mode::Endless) {
        // 16 MiB bound: a 1000-byte body is repeated until at least 16777216 bytes are sent; an
        // empty body sends nothing rather than looping forever.
        constexpr qint64 Bound = qint64(16) << 20;
        for (qint64 sent = 0; sent < Bound && !r.body.isEmpty(); sent += r.body.size())
            if (!sendAll(client, r.body))
                return;
        return;
    }
    if (r.mode == Reply::Mode::Drip) {
        for (qsizetype at = 0; at < r.body.size(); at += r.dripBytes) {
            // The wait ends early when the client closes or the test ends.
            pollfd fds[2] = {{client, POLLIN, 0}, {m_acceptor.stopFd(), POLLIN, 0}};
            // poll returns 0 only when dripEvery passes quietly; client data, its close, the stop
            // signal or an error end the drip. With dripBytes 3 a 10-byte body goes as 3, 3, 3 and
            // 1 bytes.
            if (::poll(fds, 2, int(r.dripEvery.count())) != 0)
                return;
            if (!sendAll(client, QByteArrayView(r.body).sliced(at).first(
                                     std::min(r.dripBytes, r.body.size() - at))))
                return;
        }
        return;
    }
    // CutMidBody and StallMidBody send the first half, rounded down: 11 bytes send 5.
    sendAll(client, QByteArrayView(r.body).first(r.body.size() / 2));
    if (r.mode == Reply::Mode::StallMidBody) {
        // Nothing more is sent: wait for the client to give up (or the test to end).
        pollfd fds[2] = {{client, POLLIN, 0}, {m_acceptor.stopFd(), POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0) {
        }
    }
}

KeepAliveHttpServer::KeepAliveHttpServer(Body body, std::chrono::milliseconds delay)
    : m_body(std::move(body)), m_delay(delay), m_acceptor([this](int client) {
          {
              const std::lock_guard lock(m_mutex);
              ++m_connections;
          }
          // The thread is kept in a vector only the accepting thread appends to; the destructor
          // joins it after stop.
          m_conversations.emplace_back([this, client] {
              converse(client);
              ::close(client);
          });
      }) {}

KeepAliveHttpServer::~KeepAliveHttpServer() {
    // The conversations end on the same signal as the accepting thread.
    m_acceptor.stop();
    for (std::thread& conversation : m_conversations)
        conversation.join();
}

int KeepAliveHttpServer::connections() const {
    const std::lock_guard lock(m_mutex);
    return m_connections;
}

int KeepAliveHttpServer::requests() const {
    const std::lock_guard lock(m_mutex);
    return m_requests;
}

int KeepAliveHttpServer::peakExchanges() const {
    const std::lock_guard lock(m_mutex);
    return m_peakExchanges;
}

void KeepAliveHttpServer::converse(int client) {
    QByteArray received;
    char buffer[4096];
    for (;;) {
        // received may already hold the next request when the client sent several at once.
        qsizetype headEnd = received.indexOf("\r\n\r\n");
        while (headEnd < 0) {
            pollfd fds[2] = {{client, POLLIN, 0}, {m_acceptor.stopFd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0)
                continue;
            if (fds[1].revents != 0)
                return;
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                return; // the client closed the connection
            received.append(buffer, n);
            headEnd = received.indexOf("\r\n\r\n");
        }
        // The target is the second space-separated word of the first line; only the head is
        // removed, so a request body would be read as the next head.
        const QByteArray target = received.first(received.indexOf('\n')).split(' ').value(1);
        received.remove(0, headEnd + 4);
        {
            // Counted before the answer leaves: a client that has its answer
            // always finds its request counted.
            const std::lock_guard lock(m_mutex);
            ++m_requests;
            m_peakExchanges = std::max(m_peakExchanges, ++m_inExchange);
        }
        // The delay runs outside the lock, so exchanges on different connections overlap and
        // peakExchanges can exceed one.
        std::this_thread::sleep_for(m_delay);
        const QByteArray body = m_body(target);
        const bool sent = sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: " +
                                              QByteArray::number(body.size()) + "\r\n\r\n" + body);
        {
            const std::lock_guard lock(m_mutex);
            --m_inExchange;
        }
        // A failed send means the client has gone, so the conversation ends.
        if (!sent)
            return;
    }
}

// The port was free when released, but anything may bind it afterwards.
quint16 unusedLoopbackPort() {
    quint16 port = 0;
    const int fd = loopbackListener(port);
    ::close(fd);
    return port;
}

QByteArray gzipped(const QByteArray& bytes) {
    z_stream stream{};
    // 15 + 16: the gzip wrapper around a deflate stream with the largest window.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound plus 32 spare bytes lets one Z_FINISH call finish; a shorter buffer would not
    // reach Z_STREAM_END and would throw.
    QByteArray out(qsizetype(deflateBound(&stream, uLong(bytes.size())) + 32), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
    stream.avail_in = uInt(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, Z_FINISH);
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        throw std::runtime_error("deflate");
    // Shrinks the buffer to the bytes deflate actually produced.
    out.truncate(qsizetype(stream.total_out));
    return out;
}
