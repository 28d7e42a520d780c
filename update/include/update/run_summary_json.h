#pragma once

#include "update/update_run.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace update {

// A run's summary as one JSON object, the form scripts read from
// `quorvia-update --json` and the update service sends its clients. error, when
// not empty, is its "error" field.
QByteArray runSummaryJson(const RunSummary& summary, const QString& error);

// The summary of such an object; nothing when it is not one (a field of the
// wrong type, counts that are not numbers).
std::optional<RunSummary> runSummaryFromJson(const QByteArray& json);

} // namespace update
