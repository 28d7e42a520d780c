/*
 * Writes log lines to standard error or to a log file that can be reopened after rotation.
 * LogWriter collects lines under a lock and lets one background thread write them in batches,
 * every 50 ms or when stopped. reopenLogFile places a newly opened file onto the descriptor number
 * already in use, so writers keep writing to the same number.
 */
#include "server/log_writer.h"

#include "platform/errors.h"
#include "platform/file_descriptor.h"
#include "platform/file_ops.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <unistd.h>

namespace server {

namespace {

// Standard error, or the log file once opened: the descriptor number never
// changes, a reopened file takes its place (dup2), so writers need no lock.
std::atomic<int> logDescriptor{STDERR_FILENO};
std::mutex logFileMutex;
QByteArray logFilePath; // under logFileMutex

// Append mode keeps concurrent writes from overwriting each other; a missing file is created with
// mode 0640.
int openForLog(const QByteArray& path) {
    return ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
}

} // namespace

void writeLog(std::string_view bytes) {
    platform::writeAll(logDescriptor, bytes.data(), bytes.size());
}

QString openLogFile(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    const int fd = openForLog(native);
    // On failure the descriptor in use stays as it was and the error text is returned; an empty
    // string means success.
    if (fd < 0)
        return platform::systemErrorMessage(errno);
    const std::lock_guard lock(logFileMutex);
    logFilePath = native;
    logDescriptor = fd;
    return QString();
}

QString reopenLogFile() {
    const std::lock_guard lock(logFileMutex);
    // No log file was ever opened: logging still goes to standard error and there is nothing to
    // reopen.
    if (logFilePath.isEmpty())
        return QString();
    const platform::FileDescriptor fresh(openForLog(logFilePath));
    if (!fresh.valid())
        return platform::systemErrorMessage(errno);
    // The descriptor number in use stays valid throughout; fresh is closed when it goes out of
    // scope, leaving only the copy.
    if (::dup3(fresh.get(), logDescriptor, O_CLOEXEC) < 0)
        return platform::systemErrorMessage(errno);
    return QString();
}

// The thread starts here and at once uses the mutex, the condition and the buffers, so they must
// be constructed before m_thread.
LogWriter::LogWriter() : m_thread([this] { run(); }) {}

LogWriter::~LogWriter() {
    {
        const std::lock_guard lock(m_mutex);
        // Set under the mutex so that run cannot check m_stop between this store and the
        // notification and then miss the wakeup.
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void LogWriter::add(std::string_view line) {
    const std::lock_guard lock(m_mutex);
    m_pending.append(line);
    m_pending += '\n';
}

// m_writeMutex lets only one flush write at a time, so batches swapped out in order also reach the
// log in order. The swap keeps m_mutex held only for an exchange of buffers, and m_writing keeps
// its capacity for later batches.
void LogWriter::flush() {
    const std::lock_guard writing(m_writeMutex);
    {
        const std::lock_guard lock(m_mutex);
        m_writing.swap(m_pending);
    }
    if (!m_writing.empty())
        writeLog(m_writing);
    m_writing.clear();
}

void LogWriter::run() {
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        m_wake.wait_for(lock, std::chrono::milliseconds(50));
        lock.unlock();
        flush();
        lock.lock();
    }
    // A last flush after stopping writes lines added before the destructor ran.
    lock.unlock();
    flush();
}

} // namespace server
