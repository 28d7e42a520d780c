#pragma once

// nginx running the site file the server package ships, pointed at a test's
// server on loopback, with its cache and temporary folders in a folder of the
// test's. The including target defines QUORVIA_NGINX_SITE.

#include "http_client.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

class ShippedNginxSite {
public:
    // nginx's path, or empty when it is not installed.
    static QString program() {
        return QStandardPaths::findExecutable(
            QStringLiteral("nginx"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    }
    static constexpr const char* missing =
        "nginx is not installed (scripts/install-deps.sh installs nginx-light)";

    // A free loopback port.
    static int freePort() {
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(probe);
        return ntohs(a.sin_port);
    }

    // Starts nginx in front of the server on originPort; up() tells whether it listens.
    explicit ShippedNginxSite(int originPort) : m_port(freePort()) {
        QFile siteFile(QStringLiteral(QUORVIA_NGINX_SITE));
        if (!siteFile.open(QIODevice::ReadOnly))
            return;
        QString site = QString::fromUtf8(siteFile.readAll());
        const QString w = m_work.path();
        site.replace(QStringLiteral("/var/cache/nginx/quorvia"), w + QStringLiteral("/cache"))
            .replace(QStringLiteral("127.0.0.1:8080"),
                     QStringLiteral("127.0.0.1:%1").arg(originPort))
            .replace(QStringLiteral("listen 80;"),
                     QStringLiteral("listen 127.0.0.1:%1;").arg(m_port));
        const QString conf =
            QStringLiteral("daemon off; master_process off; worker_processes 1;\n"
                           "error_log %1/error.log; pid %1/nginx.pid;\n"
                           "events { worker_connections 256; }\n"
                           "http {\n"
                           "log_format answers '\"$request\" $status $body_bytes_sent';\n"
                           "access_log %1/access.log answers;\n"
                           "client_body_temp_path %1/body; proxy_temp_path %1/proxy;\n"
                           "fastcgi_temp_path %1/fastcgi; uwsgi_temp_path %1/uwsgi;\n"
                           "scgi_temp_path %1/scgi;\n"
                           "%2\n}\n")
                .arg(w, site);
        QFile confFile(w + QStringLiteral("/nginx.conf"));
        if (!confFile.open(QIODevice::WriteOnly) || confFile.write(conf.toUtf8()) < 0)
            return;
        confFile.close();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(program(),
                        {QStringLiteral("-p"), w, QStringLiteral("-c"), confFile.fileName()});
        if (!m_process.waitForStarted())
            return;
        for (int i = 0; i < 100 && !m_up && m_process.state() == QProcess::Running; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            m_up = test_http::accepting(m_port);
        }
    }
    ~ShippedNginxSite() {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
    }
    ShippedNginxSite(const ShippedNginxSite&) = delete;
    ShippedNginxSite& operator=(const ShippedNginxSite&) = delete;

    bool up() const { return m_up; }
    int port() const { return m_port; }
    // Every request nginx answered: '"GET TARGET HTTP/1.1" STATUS BODY-BYTES' lines.
    QByteArray accessLog() const {
        QFile log(m_work.filePath(QStringLiteral("access.log")));
        return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    }
    // What nginx said, for a failure message.
    QByteArray output() { return m_process.readAll(); }

private:
    QTemporaryDir m_work;
    QProcess m_process;
    int m_port = 0;
    bool m_up = false;
};
