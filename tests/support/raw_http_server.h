#pragma once

#include <QByteArray>
#include <QList>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A listener on 127.0.0.1 with a thread that accepts connections and hands each
// to onClient until stopped. Stopping makes stopFd() readable for good, so that
// whatever waits on a client can wait on it too.
class LoopbackAcceptor {
public:
    explicit LoopbackAcceptor(std::function<void(int client)> onClient);
    ~LoopbackAcceptor();
    LoopbackAcceptor(const LoopbackAcceptor&) = delete;
    LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

    // Ends the accepting thread (once; later calls do nothing).
    void stop();
    int stopFd() const { return m_stop[0]; }
    quint16 port() const { return m_port; }
    QByteArray baseUrl() const;

private:
    std::function<void(int client)> m_onClient;
    int m_listener = -1;
    int m_stop[2] = {-1, -1};
    quint16 m_port = 0;
    std::thread m_thread;
};

// A loopback HTTP server for client tests that sees requests exactly as they
// arrive on the wire and answers with whatever bytes the test chooses, including
// broken answers. One connection at a time; each is closed after its answer.
class RawHttpServer {
public:
    struct Request {
        QByteArray requestLine;    // "GET /folderlist?folder=%5C HTTP/1.1"
        QList<QByteArray> headers; // "Name: value" lines, in order
        QByteArray target() const { return requestLine.split(' ').value(1); }
        QByteArray header(const QByteArray& name) const;
    };

    struct Reply {
        enum class Mode {
            Complete,     // head and body, then close
            CutMidBody,   // head and half the body, then close
            StallMidBody, // head and half the body, then wait until the client gives up
            Endless,      // the body again and again until the client closes (16 MiB at most)
            Drip          // the body dripBytes at a time, one piece every dripEvery
        };
        QByteArray head; // status line and headers, without the blank line
        QByteArray body;
        Mode mode = Mode::Complete;
        bool addContentLength = true;
        qsizetype dripBytes = 1;
        std::chrono::milliseconds dripEvery{0};
    };

    using Responder = std::function<Reply(const Request&)>;

    explicit RawHttpServer(Responder responder);

    quint16 port() const { return m_acceptor.port(); }
    QByteArray baseUrl() const { return m_acceptor.baseUrl(); }
    QList<Request> requests() const;

    static Reply reply(const QByteArray& statusLine, const QByteArray& body,
                       const QByteArray& contentType = QByteArray());

private:
    void handle(int client);

    Responder m_responder;
    mutable std::mutex m_mutex;
    QList<Request> m_requests;
    LoopbackAcceptor m_acceptor; // last: its thread uses the members above
};

// A loopback HTTP/1.1 server that keeps its connections alive and counts them:
// every request is answered, after delay, with 200 and body(target). Each
// connection has a thread of its own, so clients may hold many at once.
class KeepAliveHttpServer {
public:
    using Body = std::function<QByteArray(const QByteArray& target)>;

    KeepAliveHttpServer(Body body, std::chrono::milliseconds delay);
    ~KeepAliveHttpServer();
    KeepAliveHttpServer(const KeepAliveHttpServer&) = delete;
    KeepAliveHttpServer& operator=(const KeepAliveHttpServer&) = delete;

    QByteArray baseUrl() const { return m_acceptor.baseUrl(); }
    int connections() const;   // accepted so far
    int requests() const;      // read so far, each counted before its answer is sent
    int peakExchanges() const; // the most requests being answered at one time

private:
    void converse(int client);

    Body m_body;
    std::chrono::milliseconds m_delay;
    mutable std::mutex m_mutex;
    int m_connections = 0;
    int m_requests = 0;
    int m_inExchange = 0;
    int m_peakExchanges = 0;
    std::vector<std::thread> m_conversations; // the accepting thread's own
    LoopbackAcceptor m_acceptor;              // last: its thread uses the members above
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
quint16 unusedLoopbackPort();

// bytes as a gzip stream (for answers with "Content-Encoding: gzip").
QByteArray gzipped(const QByteArray& bytes);
