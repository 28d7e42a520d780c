/*
 * Remembers how the latest update run ended and reports it. runEnded must come first. For a run
 * the update service made, it keeps only the local path, so moduleStarted can tell the service
 * which module started. For a local run, it keeps settings and summary as a pending report.
 * moduleStarted adds the launch record to it, and send hands it over once.
 */
#include "launcher/fleet_reporting.h"

#include "platform/trace.h"
#include "update/remote_run.h"
#include "update/update_service_protocol.h"

namespace launcher {

FleetReporting::FleetReporting() = default;
FleetReporting::~FleetReporting() = default;

void FleetReporting::runEnded(const update::ServerSettings& settings,
                              const update::RunSummary& summary, bool byService) {
    // Both are cleared so that only the run that just ended is ever reported or announced.
    m_pending.reset();
    m_serviceRun.reset();
    if (byService) {
        m_serviceRun = settings.localPath;
        return;
    }
    m_pending = Pending{settings, summary, {}};
}

void FleetReporting::moduleStarted(const QString& module, const QString& file) {
    if (m_pending)
        m_pending->facts.launch = update::LaunchRecord{module, {}, file};
    if (!m_serviceRun)
        return;
    // The service hashes what it installed; told without waiting, the start
    // goes on whatever it answers.
    m_startNotice = std::make_unique<update::RemoteRun>(update::service::socketPath());
    QObject::connect(m_startNotice.get(), &update::RemoteRun::failed, [](const QString& message) {
        platform::traceLine(QStringLiteral("the start was not recorded: ") + message);
    });
    update::service::Request told{*m_serviceRun, module, false,
                                  update::TVerification::Mode::Install};
    told.launched = true;
    m_startNotice->start(told);
    // Cleared so a second start after the same run sends no further notice.
    m_serviceRun.reset();
}

void FleetReporting::send() {
    if (!m_pending)
        return;
    m_sender.send(m_pending->settings, m_pending->summary, m_pending->facts);
    // Cleared so each run's report goes out at most once.
    m_pending.reset();
}

} // namespace launcher
