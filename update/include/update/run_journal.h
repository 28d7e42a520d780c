#pragma once

#include "update/files_updater.h"
#include "update/update_run.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace update {

// The administrator's record of update runs, in the system journal (the same
// from the launcher, quorvia-update and the update service, whichever makes the
// run): one entry per run with its result, one per file that failed or was
// refused with why. SYSLOG_IDENTIFIER is the program's name; the fields are
// QUORVIA_MODULE, QUORVIA_FILE, QUORVIA_REASON, QUORVIA_RELEASE and
// QUORVIA_RESULT. Users never see these.

// The entries of a finished run, each as its fields ("NAME=value").
QList<QList<QByteArray>> runJournalEntries(const RunSummary& summary, TVerification::Mode mode);

// Sends those entries. Nothing is said when no journal takes them.
void journalRun(const RunSummary& summary, TVerification::Mode mode);
// Sends one warning that belongs to no run.
void journalNotice(const QString& message);
// Sends the entry of a run that could not be prepared.
void journalNotPrepared(const QString& module, const QString& reason);

} // namespace update
