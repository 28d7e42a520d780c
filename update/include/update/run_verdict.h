#pragma once

#include "update/files_updater.h"
#include "update/update_run.h"

namespace update {

// What a finished run means to whoever asked for it. The launcher's choice (start
// the module or not, and what to tell) and quorvia-update's exit code both come
// from here, so the two never disagree about the same files.
enum class RunOutcome {
    Current,       // everything asked for is current (and, with a key, verified)
    Unreachable,   // the central copy could not be listed: what is installed is used
    NoneCentrally, // the central copy lists files, but none of those asked for
    CannotCheck,   // a check with no signed manifest to check against
    NotInstalled,  // the module asked for is in neither copy
    // Files in place are not what the publisher signed, or nothing is in place
    // of the module after its fetch failed: the module is not started.
    NotStarted,
    // A newer version could not be installed (a failed fetch, a signed manifest
    // that could not be used or expired): what was in place, verified with a
    // key, is used, and may be of an older release than the rest.
    OlderVersion,
};

struct RunVerdict {
    RunOutcome outcome = RunOutcome::Current;
    // The module asked for may be started: it is in place and no file of the
    // run that keeps a module from starting is left.
    bool moduleStarts = false;
    // Some file failed because its central bytes were not what the publisher
    // signed.
    bool notSigned = false;
};

RunVerdict runVerdict(const RunSummary& summary,
                      TVerification::Mode mode = TVerification::Mode::Install);

// The outcome's name for records and scripts: "current", "offline", ...
const char* outcomeName(RunOutcome outcome);

} // namespace update
