#include "protocol/central_names.h"

#include "platform/paths.h"

namespace protocol {

namespace {

QString partProblem(QStringView part, QChar separator) {
    if (part.isEmpty())
        return QStringLiteral("the name has an empty part");
    if (part == u"." || part == u"..")
        return QStringLiteral("the name has a \"%1\" part").arg(part);
    for (const QChar c : part) {
        const char16_t u = c.unicode();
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
    const QChar last = part.back();
    if (last == u' ' || last == u'.')
        return QStringLiteral("the name has a part that ends in a blank or a dot");
    return {};
}

} // namespace

QString centralNameProblem(QStringView name, QChar separator) {
    if (name.isEmpty())
        return QStringLiteral("the name is empty");
    const bool drive = name.size() >= 2 && name[1] == u':' && name[0].isLetter();
    if (name[0] == u'\\' || name[0] == u'/' || drive)
        return QStringLiteral("the name is absolute");
    qsizetype begin = 0;
    for (;;) {
        const qsizetype end = name.indexOf(separator, begin);
        const QStringView part = name.sliced(begin, (end < 0 ? name.size() : end) - begin);
        if (QString problem = partProblem(part, separator); !problem.isEmpty())
            return problem;
        if (end < 0)
            return {};
        begin = end + 1;
    }
}

QString centralNameProblem(QByteArrayView name, QChar separator) {
    const QString text = QString::fromUtf8(name);
    // Strict: overlong forms, surrogates and stray bytes all come back otherwise.
    if (text.toUtf8() != name)
        return QStringLiteral("the name is not valid UTF-8");
    return centralNameProblem(QStringView(text), separator);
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
