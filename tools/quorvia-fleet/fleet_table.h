#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <stdexcept>

namespace fleet_command {

// An answer of /fleet.json that is not the array of workstations it should be.
class EFleetAnswer : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The workstations of a /fleet.json answer as a table for a terminal: one line
// each (host, release, status, last seen, last problem or the installed files
// that differ; for one waiting to be let back in, its last refused report and
// how many), then the counts per status. Control characters a workstation sent are shown as '?', so
// that no report can move the cursor or recolour the terminal. Throws EFleetAnswer.
QString fleetTable(const QByteArray& fleetJson);

// The identities a reset's answer names; empty when it names none.
QStringList resetWorkstations(const QByteArray& resetJson);

} // namespace fleet_command
