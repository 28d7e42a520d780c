#pragma once

#include "update/server_settings.h"
#include "update/signed_manifest.h"
#include "update/update_run.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

// The report a workstation sends its server after every run, so that the
// administrator sees which release each desk took, what failed there and
// what it started. Sending never holds up a start: it has a short time limit,
// and what cannot be sent waits in the state folder for the next run.
namespace update {

// A module started: its name and the SHA-256 (32 raw bytes) of the bytes started.
struct LaunchRecord {
    QString module;
    QByteArray sha256;
    // The file started, hashed when the report is made if sha256 is empty (off
    // the thread that started it).
    QString file;
};

// What the report says beside the run's summary.
struct RunReportFacts {
    std::optional<LaunchRecord> launch;
    QString problem; // why the run could not be made at all, or empty
};

// The workstation's identity for its server: a random value made at its first
// report and kept in the state folder, readable by its owner alone, so that
// nobody can work it out and register in its place. Two installations of one
// machine are two workstations.
QString workstationIdentity(const QString& installFolder);

// Where reports go: the file server the installation updates from, else "url
// relatorios" of section "Servidor" of its Quorvia.ini; empty for nowhere.
QString reportUrl(const ServerSettings& settings);

// The report of a run as JSON, without its secret.
QByteArray fleetReportJson(const ServerSettings& settings, const RunSummary& summary,
                           const RunReportFacts& facts, const TAccepted& accepted,
                           const QString& identity, qint64 now);

// Reports kept for later at most; the oldest goes first.
inline constexpr int MaxQueuedReports = 20;

// Sends the report of a run, and those queued before it, within timeLimit;
// queues it when the server cannot be reached. The secret the server issues is
// kept beside the queue in the state folder (TInstallationRecord's). Does
// nothing without a report URL. Never throws.
void sendFleetReport(const ServerSettings& settings, const RunSummary& summary,
                     const RunReportFacts& facts,
                     std::chrono::milliseconds timeLimit = std::chrono::seconds(3));

// Sends reports one after the other on a thread of its own, for callers with
// an event loop (the launcher, the update service). The destructor waits for
// the report under way (at most its time limit) and queues the others.
class BackgroundFleetReports {
public:
    BackgroundFleetReports();
    ~BackgroundFleetReports();
    BackgroundFleetReports(const BackgroundFleetReports&) = delete;
    BackgroundFleetReports& operator=(const BackgroundFleetReports&) = delete;

    void send(const ServerSettings& settings, const RunSummary& summary,
              const RunReportFacts& facts);

private:
    struct Job {
        ServerSettings settings;
        RunSummary summary;
        RunReportFacts facts;
    };
    void work();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace update
