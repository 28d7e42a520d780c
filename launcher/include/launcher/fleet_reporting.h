#pragma once

#include "update/fleet_report.h"

#include <QString>

#include <memory>
#include <optional>

namespace update {
class RemoteRun;
}

namespace launcher {

// The launcher's report of each run to the fleet, with the module the run
// started, sent beside the window. Runs the update service makes are the
// service's to report: it is told which module was started, for its report.
class FleetReporting {
public:
    FleetReporting();
    ~FleetReporting();
    FleetReporting(const FleetReporting&) = delete;
    FleetReporting& operator=(const FleetReporting&) = delete;

    // A run ended; its report waits for send(), which knows what it started.
    // A run the update service made (byService) is the service's to report.
    void runEnded(const update::ServerSettings& settings, const update::RunSummary& summary,
                  bool byService);
    // The run's module was started from file (its name in the folder: module).
    void moduleStarted(const QString& module, const QString& file);
    // Sends the report of the run that ended, if there is one.
    void send();

private:
    struct Pending {
        update::ServerSettings settings;
        update::RunSummary summary;
        update::RunReportFacts facts;
    };
    std::optional<Pending> m_pending;
    // The folder of a run the update service made, until its module starts.
    std::optional<QString> m_serviceRun;
    std::unique_ptr<update::RemoteRun> m_startNotice;
    update::BackgroundFleetReports m_sender;
};

} // namespace launcher
