#pragma once

#include <QString>

namespace catalogue {

// Windows-style file mask: "*" any run of characters, "?" exactly one, compared
// without regard to case. An empty mask, "*" and "*.*" take every name.
bool maskMatches(const QString& mask, const QString& name);

} // namespace catalogue
