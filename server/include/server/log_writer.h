#pragma once

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace server {

// Writes bytes of the log at once, to standard error or the log file. A log
// line that cannot be written is dropped: the server goes on serving.
void writeLog(std::string_view bytes);

// Sends the log to the file at path (appended; made 0640 when missing) in place
// of standard error. Returns the system's reason when it cannot be opened.
QString openLogFile(const QString& path);
// Opens the log file again by its name, as after a rotation moved it away:
// later lines go to the new file. Returns the reason when that fails (the old
// file is then kept); nothing to do without a log file.
QString reopenLogFile();

// The log on standard error. Lines are gathered and written together at least
// every 50 ms (a write per request would cost the event loops a system call
// each); flush() writes what is pending at once.
class LogWriter {
public:
    LogWriter();
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // A line in the log's bytes, without its line break.
    void add(std::string_view line);
    void flush();

private:
    void run();

    std::mutex m_mutex;
    std::mutex m_writeMutex;
    std::condition_variable m_wake;
    std::string m_pending; // under m_mutex
    std::string m_writing; // under m_writeMutex; swapped with m_pending, keeping both capacities
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace server
