#pragma once

#include "update/fleet_report.h"

#include <QString>

#include <optional>

namespace launcher {

// The launcher's report of each run to the fleet, with the module the run
// started, sent beside the window. Runs the update service makes are the
// service's to report.
class FleetReporting {
public:
    // A run ended; its report waits for send(), which knows what it started.
    void runEnded(const update::ServerSettings& settings, const update::RunSummary& summary);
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
    update::BackgroundFleetReports m_sender;
};

} // namespace launcher
