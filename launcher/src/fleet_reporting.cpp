#include "launcher/fleet_reporting.h"

#include "update/update_service_protocol.h"

namespace launcher {

void FleetReporting::runEnded(const update::ServerSettings& settings,
                              const update::RunSummary& summary) {
    m_pending.reset();
    if (update::service::answersFor(settings.localPath))
        return;
    m_pending = Pending{settings, summary, {}};
}

void FleetReporting::moduleStarted(const QString& module, const QString& file) {
    if (m_pending)
        m_pending->facts.launch = update::LaunchRecord{module, {}, file};
}

void FleetReporting::send() {
    if (!m_pending)
        return;
    m_sender.send(m_pending->settings, m_pending->summary, m_pending->facts);
    m_pending.reset();
}

} // namespace launcher
