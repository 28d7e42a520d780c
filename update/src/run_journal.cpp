/*
 * Writes the outcome of an update run to the systemd journal as structured records: one summary
 * record with result, reason and release, then a warning for each failed file and each file that
 * differs from the signed manifest. runJournalEntries builds the field lists and journalRun sends
 * them; journalNotice and journalNotPrepared send single records. Each field is a NAME=value byte
 * string handed to sd_journal_sendv as it stands.
 */
#include "update/run_journal.h"

#include "update/run_verdict.h"

#include <systemd/sd-journal.h>

#include <sys/uio.h>
#include <syslog.h>

#include <cerrno>
#include <vector>

namespace update {

namespace {

QByteArray field(const char* name, const QString& value) {
    return QByteArray(name) + '=' + value.toUtf8();
}

QByteArray programField() {
    // program_invocation_short_name is the glibc global holding the program's name without its
    // path.
    return QByteArray("SYSLOG_IDENTIFIER=") + program_invocation_short_name;
}

QByteArray priorityField(int priority) {
    return "PRIORITY=" + QByteArray::number(priority);
}

QString releaseText(const RunSummary& summary) {
    // Release 0 means none: the field is then sent with an empty value.
    return summary.release == 0 ? QString() : QString::number(summary.release);
}

QString moduleText(const RunSummary& summary) {
    return summary.module.isEmpty() ? QStringLiteral("the shared files") : summary.module;
}

QString kindText(TUnverifiedFile::Kind kind) {
    switch (kind) {
    case TUnverifiedFile::Kind::Changed:
        return QStringLiteral("changed");
    case TUnverifiedFile::Kind::Unlisted:
        return QStringLiteral("unlisted");
    case TUnverifiedFile::Kind::Unchecked:
        return QStringLiteral("unchecked");
    case TUnverifiedFile::Kind::Missing:
        return QStringLiteral("missing");
    }
    return {};
}

// Only the first reason that applies, in this order, is given: an unreachable central copy hides
// any failed files.
QString runReason(const RunSummary& summary) {
    if (!summary.unreachable.isEmpty())
        return QStringLiteral("the central copy could not be listed: ") + summary.unreachable;
    if (!summary.missingModule.isEmpty())
        return QStringLiteral("%1 is in neither copy").arg(summary.missingModule);
    if (!summary.manifestProblem.isEmpty())
        return QStringLiteral("the signed manifest could not be used: ") + summary.manifestProblem;
    if (summary.manifestExpired)
        return QStringLiteral("the signed manifest has expired");
    // Failures count against stale, the files that needed fetching: 2 failed of 7 stale reads "2
    // of 7 files failed".
    if (summary.failed != 0)
        return QStringLiteral("%1 of %2 files failed").arg(summary.failed).arg(summary.stale);
    if (!summary.unverified.isEmpty())
        return QStringLiteral("%1 files differ from the signed manifest")
            .arg(summary.unverified.size());
    return {};
}

// Each iovec points into a QByteArray in fields, which outlives the call; the const_cast is needed
// only because iovec takes a non-const pointer.
void send(const QList<QByteArray>& fields) {
    std::vector<iovec> parts;
    parts.reserve(std::size_t(fields.size()));
    for (const QByteArray& f : fields)
        parts.push_back({const_cast<char*>(f.constData()), std::size_t(f.size())});
    // No journal (a container, a test machine): the record is not the user's concern.
    (void)sd_journal_sendv(parts.data(), int(parts.size()));
}

} // namespace

QList<QList<QByteArray>> runJournalEntries(const RunSummary& summary, TVerification::Mode mode) {
    const RunVerdict verdict = runVerdict(summary, mode);
    const QString result = QString::fromLatin1(outcomeName(verdict.outcome));
    const QString reason = runReason(summary);
    QList<QList<QByteArray>> entries;
    QString message = QStringLiteral("update run of %1: %2 (checked %3, stale %4, fetched %5, "
                                     "failed %6)")
                          .arg(moduleText(summary), result)
                          .arg(summary.checked)
                          .arg(summary.stale)
                          .arg(summary.fetched)
                          .arg(summary.failed);
    if (!reason.isEmpty())
        message += QStringLiteral(": ") + reason;
    // Info only for a current outcome, a warning for any other.
    entries.append({field("MESSAGE", message),
                    priorityField(verdict.outcome == RunOutcome::Current ? LOG_INFO : LOG_WARNING),
                    programField(), field("QUORVIA_MODULE", summary.module),
                    field("QUORVIA_RESULT", result), field("QUORVIA_REASON", reason),
                    field("QUORVIA_RELEASE", releaseText(summary))});
    // Each file record carries the module and release too, so it can be matched with its run's
    // summary record.
    const auto fileEntry = [&](const QString& file, const QString& why) {
        entries.append({field("MESSAGE", QStringLiteral("%1 not installed: %2").arg(file, why)),
                        priorityField(LOG_WARNING), programField(),
                        field("QUORVIA_MODULE", summary.module), field("QUORVIA_FILE", file),
                        field("QUORVIA_REASON", why),
                        field("QUORVIA_RELEASE", releaseText(summary))});
    };
    for (const FileFailure& failure : summary.failures)
        fileEntry(failure.file, failure.error);
    for (const TUnverifiedFile& file : summary.unverified)
        fileEntry(file.fileName, kindText(file.kind) + QStringLiteral(": ") + file.problem);
    return entries;
}

void journalRun(const RunSummary& summary, TVerification::Mode mode) {
    for (const QList<QByteArray>& entry : runJournalEntries(summary, mode))
        send(entry);
}

void journalNotice(const QString& message) {
    send({field("MESSAGE", message), priorityField(LOG_WARNING), programField()});
}

void journalNotPrepared(const QString& module, const QString& reason) {
    send({field("MESSAGE",
                QStringLiteral("update run of %1: not prepared: %2")
                    .arg(module.isEmpty() ? QStringLiteral("the shared files") : module, reason)),
          priorityField(LOG_ERR), programField(), field("QUORVIA_MODULE", module),
          field("QUORVIA_RESULT", QStringLiteral("not-prepared")),
          field("QUORVIA_REASON", reason)});
}

} // namespace update
