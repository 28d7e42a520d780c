#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <csignal>

// Running a shipped program as a real process, shared by the test programs.
namespace test_process {

struct Outcome {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs program to its end. A crash gives exit code -1 with what it wrote; a
// program still running after timeoutMs is killed and gives -1 and no output.
inline Outcome
run(const QString& program, const QStringList& arguments, int timeoutMs,
    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

// Sends a signal to process while it runs; false when it does not. Never to
// pid 0, which a process that is not running reports: that would signal the
// test's own process group, ctest included.
inline bool signal(const QProcess& process, int number) {
    const qint64 pid = process.processId();
    return pid > 0 && ::kill(static_cast<pid_t>(pid), number) == 0;
}

} // namespace test_process
