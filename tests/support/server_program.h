#pragma once

// quorvia-fileserver itself, for the suites that run the real program. The
// including target defines QUORVIA_FILESERVER_BINARY.

#include "test_process.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <thread>

// The real program on a free loopback port; stopped with SIGTERM when dropped.
// Its log goes to a file: a pipe nobody reads while a test is busy would fill
// up and hold the server back.
class ServerProgram {
public:
    // extra: more options; with "--log FILE" the banner and the log are read from FILE.
    // environment: the program's, when not the test's own. runAs: a command the
    // program is started under, such as setpriv and its options.
    explicit ServerProgram(
        const QString& root, const QStringList& extra = {},
        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
        const QStringList& runAs = {}) {
        m_logPath = m_logDir.filePath(QStringLiteral("log"));
        if (const qsizetype at = extra.indexOf(QStringLiteral("--log")); at >= 0)
            m_logPath = extra.value(at + 1);
        m_process.setProcessEnvironment(environment);
        m_process.setStandardErrorFile(m_logDir.filePath(QStringLiteral("log")));
        const QStringList arguments =
            QStringList{QStringLiteral("--root"), root, QStringLiteral("--listen"),
                        QStringLiteral("127.0.0.1:0")} +
            extra;
        if (runAs.isEmpty())
            m_process.start(QStringLiteral(QUORVIA_FILESERVER_BINARY), arguments);
        else
            m_process.start(runAs.first(),
                            runAs.mid(1) + QStringList{QStringLiteral(QUORVIA_FILESERVER_BINARY)} +
                                arguments);
        static const QRegularExpression serving(QStringLiteral(R"(on http://127\.0\.0\.1:(\d+))"));
        for (int i = 0; i < 500 && m_process.state() != QProcess::NotRunning; ++i) {
            const QRegularExpressionMatch match = serving.match(QString::fromLocal8Bit(output()));
            if (match.hasMatch()) {
                m_port = match.captured(1).toInt();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~ServerProgram() { stop(); }

    int port() const { return m_port; }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    QByteArray output() const {
        QFile f(m_logPath);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // What the program wrote on standard error (all of its output without --log).
    QByteArray standardError() const {
        QFile f(m_logDir.filePath(QStringLiteral("log")));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    qint64 pid() const { return m_process.processId(); }
    // Sends a signal to the program while it runs (see test_process::signal).
    bool signal(int number) const { return test_process::signal(m_process, number); }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    // The exit code once the program has ended within timeoutMs, else -1.
    int waitForExit(int timeoutMs) {
        if (!m_process.waitForFinished(timeoutMs) || m_process.exitStatus() != QProcess::NormalExit)
            return -1;
        return m_process.exitCode();
    }
    // Stops the program; its whole output is then at hand.
    QByteArray stop() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(10000))
                m_process.kill();
            m_process.waitForFinished();
        }
        return output();
    }

private:
    QTemporaryDir m_logDir;
    QString m_logPath;
    QProcess m_process;
    int m_port = 0;
};
