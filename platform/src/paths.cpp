#include "platform/paths.h"

#include "platform/errors.h"

#include <QDir>
#include <QHashFunctions>
#include <QRegularExpression>

#include <array>

namespace platform {

QChar nativeSeparator() {
    return QDir::separator();
}

bool hasInvalidPathChars(const QString& name) {
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == u'"' || u == u'<' || u == u'>' || u == u'|' || u == u'*' || u == u'?')
            return true;
    }
    return false;
}

bool isRootedPath(const QString& name) {
    if (name.isEmpty())
        return false;
    const QChar first = name.front();
    if (first == u'\\' || first == u'/')
        return true; // also covers the network prefix "\\"
    return name.size() >= 2 && name.at(1) == u':' && first.isLetter();
}

bool staysInside(const QString& relativeName) {
    if (relativeName.isEmpty() || isRootedPath(relativeName))
        return false;
    static const QRegularExpression separators(QStringLiteral("[\\\\/]"));
    return !relativeName.split(separators).contains(QStringLiteral(".."));
}

QString toNativeSeparators(const QString& name) {
    if (nativeSeparator() == u'\\')
        return QString(name).replace(u'/', u'\\');
    return QString(name).replace(u'\\', u'/');
}

QString toLogicalSeparators(const QString& name) {
    return QString(name).replace(u'/', u'\\');
}

QString joinPath(const QString& folder, const QString& name) {
    if (folder.isEmpty())
        return toNativeSeparators(name);
    if (name.isEmpty())
        return toNativeSeparators(folder);
    if (hasInvalidPathChars(folder) || hasInvalidPathChars(name))
        throw EArgumentException(
            messages::invalidPathChars(),
            QStringLiteral("\"%1\"").arg(hasInvalidPathChars(name) ? name : folder));
    if (isRootedPath(name))
        return toNativeSeparators(name);
    const QChar last = folder.back();
    const bool hasSeparator = last == u'\\' || last == u'/' || last == u':';
    return toNativeSeparators(hasSeparator ? folder + name : folder + u'\\' + name);
}

QString childPath(const QString& folder, const QString& name) {
    if (folder.isEmpty())
        return name;
    if (name.isEmpty())
        return folder;
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

QByteArray childPath(const QByteArray& folder, const char* name) {
    if (folder.isEmpty())
        return QByteArray(name);
    if (*name == '\0')
        return folder;
    return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

QString withTrailingSeparator(const QString& path) {
    if (path.endsWith(u'/') || path.endsWith(u'\\'))
        return path;
    return path + nativeSeparator();
}

namespace {

// The file key's character at at, moved past it: a surrogate pair is one
// character, and upper-casing keeps it in its plane (still two units).
char32_t foldedAt(QStringView name, qsizetype& at) {
    const QChar c = name[at++];
    if (c.isHighSurrogate() && at < name.size() && name[at].isLowSurrogate())
        return QChar::toUpper(QChar::surrogateToUcs4(c, name[at++]));
    return c.toUpper().unicode();
}

} // namespace

QString fileKey(const QString& relativeName) {
    // Not the user's locale: under a Turkish one "i" becomes "İ", so a central
    // COMMON.INI would never match the local common.ini, and a full mapping makes
    // "ß" two letters, so straße.dll and STRASSE.dll would claim one key. File
    // systems fold letter case one character at a time whatever the language, and
    // so does this key; for ASCII and the Portuguese letters it is what it was.
    QString key(relativeName.size(), Qt::Uninitialized);
    QChar* out = key.data();
    for (qsizetype at = 0; at < relativeName.size();) {
        const char32_t folded = foldedAt(relativeName, at);
        if (QChar::requiresSurrogates(folded)) {
            *out++ = QChar(QChar::highSurrogate(folded));
            *out++ = QChar(QChar::lowSurrogate(folded));
        } else {
            *out++ = QChar(char16_t(folded));
        }
    }
    return key;
}

bool sameFileKey(QStringView a, QStringView b) {
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0, j = 0; i < a.size();) {
        if (foldedAt(a, i) != foldedAt(b, j) || i != j)
            return false;
    }
    return true;
}

size_t fileKeyHash(QStringView relativeName, size_t salt) {
    // Hashed a piece at a time as it is folded; equal keys fold into the same
    // pieces.
    std::array<char32_t, 64> piece{};
    std::size_t filled = 0;
    size_t hash = salt;
    for (qsizetype at = 0; at < relativeName.size();) {
        piece[filled++] = foldedAt(relativeName, at);
        if (filled == piece.size()) {
            hash = qHashBits(piece.data(), sizeof piece, hash);
            filled = 0;
        }
    }
    return qHashBits(piece.data(), filled * sizeof(char32_t), hash);
}

} // namespace platform
