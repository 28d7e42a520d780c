/*
 * Turns one run's summary into a verdict: whether the module may start, whether any failure was an
 * unsigned file, and which outcome to report. In Check mode every unverified shared file counts as
 * blocking, and the module is never started. The outcome branches are tried in order and the first
 * that holds wins, so an unreachable source outranks a missing module. outcomeName gives each
 * outcome the word used in reports.
 */
#include "update/run_verdict.h"

#include <algorithm>

namespace update {

RunVerdict runVerdict(const RunSummary& summary, TVerification::Mode mode) {
    // Example: in Check mode one unverified file with blocking false still sets blocked; in any
    // other mode only a file with blocking true does.
    const bool check = mode == TVerification::Mode::Check;
    // A shared file the manifest does not list is named, but stops only a check.
    const bool blocked =
        std::any_of(summary.unverified.cbegin(), summary.unverified.cend(),
                    [check](const TUnverifiedFile& file) { return file.blocking || check; });
    RunVerdict verdict;
    verdict.notSigned = std::any_of(summary.failures.cbegin(), summary.failures.cend(),
                                    [](const FileFailure& failure) { return failure.notSigned; });
    verdict.moduleStarts = !summary.module.isEmpty() && summary.moduleInPlace && !blocked && !check;
    if (!summary.unreachable.isEmpty() || summary.refused)
        verdict.outcome = RunOutcome::Unreachable;
    else if (summary.centralHoldsNone)
        verdict.outcome = RunOutcome::NoneCentrally;
    // In neither copy, whatever else the run was asked for.
    else if (!summary.missingModule.isEmpty())
        verdict.outcome = RunOutcome::NotInstalled;
    else if (check && !summary.manifestProblem.isEmpty())
        verdict.outcome = RunOutcome::CannotCheck;
    else if (blocked || (!summary.module.isEmpty() && !summary.moduleInPlace))
        verdict.outcome = RunOutcome::NotStarted;
    else if (summary.failed != 0 || !summary.manifestProblem.isEmpty() || summary.manifestExpired)
        verdict.outcome = RunOutcome::OlderVersion;
    // When no branch holds, outcome keeps the value RunVerdict is built with.
    return verdict;
}

const char* outcomeName(RunOutcome outcome) {
    switch (outcome) {
    case RunOutcome::Current:
        return "current";
    case RunOutcome::Unreachable:
        return "offline";
    case RunOutcome::NoneCentrally:
        return "none-centrally";
    case RunOutcome::CannotCheck:
        return "cannot-check";
    case RunOutcome::NotInstalled:
        return "not-installed";
    case RunOutcome::NotStarted:
        return "not-started";
    case RunOutcome::OlderVersion:
        return "older-version";
    }
    // Reached only for a value outside the listed outcomes.
    return "current";
}

} // namespace update
