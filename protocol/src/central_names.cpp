#include "protocol/central_names.h"

#include "platform/paths.h"

#include <algorithm>

namespace protocol {

namespace {

char16_t unit(QChar c) {
    return c.unicode();
}
char16_t unit(char c) {
    return static_cast<unsigned char>(c);
}

// The rules over a name's characters, for text (QStringView) and for plain
// ASCII bytes (QLatin1StringView), which need no decoding: one rule for both.
template <typename View> QString partProblem(View part, QChar separator) {
    if (part.isEmpty())
        return QStringLiteral("the name has an empty part");
    if (part == QLatin1StringView(".") || part == QLatin1StringView(".."))
        return QStringLiteral("the name has a \"%1\" part").arg(part);
    for (const auto c : part) {
        const char16_t u = unit(c);
        // The other separator inside a part would read as a separator
        // elsewhere: a\b.dll on disk is folder a, file b.dll to a workstation.
        if (u == u'\\' && u != separator)
            return QStringLiteral("the name has a backslash");
        if (u == u'/' && u != separator)
            return QStringLiteral("the name has a slash");
        // A stream or a drive on Windows.
        if (u == u':')
            return QStringLiteral("the name has a colon");
        if (u < 0x20 || u == 0x7f || u == u'*' || u == u'?' || u == u'"' || u == u'<' ||
            u == u'>' || u == u'|')
            return QStringLiteral("the name has a character no file name may have");
    }
    // Windows drops it, so the file would land under another name.
    const QChar last(part.back());
    if (last == u' ' || last == u'.')
        return QStringLiteral("the name has a part that ends in a blank or a dot");
    return {};
}

template <typename View> QString nameProblem(View name, QChar separator) {
    if (name.isEmpty())
        return QStringLiteral("the name is empty");
    const QChar first(name.front());
    const bool drive = name.size() >= 2 && QChar(name.at(1)) == u':' && first.isLetter();
    if (first == u'\\' || first == u'/' || drive)
        return QStringLiteral("the name is absolute");
    // Split by hand: the views' indexOf costs more than the rest of the
    // verdict, and every download pays for it.
    const auto isSeparator = [separator](auto c) {
        return unit(c) == separator.unicode();
    };
    for (auto begin = name.begin();;) {
        const auto end = std::find_if(begin, name.end(), isSeparator);
        if (QString problem = partProblem(View(begin, end), separator); !problem.isEmpty())
            return problem;
        if (end == name.end())
            return {};
        begin = end + 1;
    }
}

} // namespace

QString centralNameProblem(QStringView name, QChar separator) {
    return nameProblem(name, separator);
}

QString centralNameProblem(QByteArrayView name, QChar separator) {
    // Every download asks this of its name: plain ASCII, the usual name, is
    // judged as it is, without decoding it.
    if (std::all_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return nameProblem(QLatin1StringView(name), separator);
    const QString text = QString::fromUtf8(name);
    // Strict: overlong forms, surrogates and stray bytes all come back otherwise.
    if (text.toUtf8() != name)
        return QStringLiteral("the name is not valid UTF-8");
    return nameProblem(QStringView(text), separator);
}

QString centralNameKey(QStringView name) {
    QString logical = name.toString();
    logical.replace(u'/', u'\\');
    return platform::fileKey(logical);
}

QString shownCentralName(QByteArrayView name) {
    const QString text = QString::fromUtf8(name);
    const bool decodes = text.toUtf8() == name;
    QString shown;
    const auto escaped = [](unsigned value) {
        return QStringLiteral("\\x%1").arg(value, 2, 16, QLatin1Char('0'));
    };
    if (decodes) {
        for (const QChar c : text)
            shown += c.unicode() < 0x20 || c.unicode() == 0x7f ? escaped(c.unicode()) : QString(c);
        return shown;
    }
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        shown += byte >= 0x20 && byte < 0x7f ? QString(QChar(char16_t(byte))) : escaped(byte);
    }
    return shown;
}

} // namespace protocol
