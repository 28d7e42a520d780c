/*
 * Matches names against masks, ignoring case: "?" takes one character and "*" any run; an empty
 * mask, "*" or "*.*" match every name.
 */
#include "catalogue/file_mask.h"

namespace catalogue {

namespace {

bool wildcardMatch(QStringView mask, QStringView name) {
    // Iterative match with one backtrack point per "*": linear in practice.
    qsizetype m = 0, n = 0, starAt = -1, resumeAt = 0;
    while (n < name.size()) {
        if (m < mask.size() &&
            (mask[m] == u'?' ||
             (mask[m] != u'*' && mask[m].toCaseFolded() == name[n].toCaseFolded()))) {
            ++m;
            ++n;
        } else if (m < mask.size() && mask[m] == u'*') {
            // Remembers the star and where the name stood, so a later mismatch can backtrack.
            starAt = m++;
            resumeAt = n;
        } else if (starAt >= 0) {
            // On a mismatch the last star swallows one more character and matching resumes after
            // it.
            m = starAt + 1;
            n = ++resumeAt;
        } else {
            return false;
        }
    }
    // Trailing stars match the empty rest of the name.
    while (m < mask.size() && mask[m] == u'*')
        ++m;
    return m == mask.size();
}

} // namespace

bool maskMatches(const QString& mask, const QString& name) {
    if (mask.isEmpty() || mask == QLatin1StringView("*") || mask == QLatin1StringView("*.*"))
        return true;
    return wildcardMatch(mask, name);
}

} // namespace catalogue
