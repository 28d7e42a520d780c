#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <cstddef>

namespace platform {

// The native separator of this file system.
QChar nativeSeparator();

// True when name holds characters not allowed in a path (control characters,
// " < > | * ?).
bool hasInvalidPathChars(const QString& name);

// True when name is rooted: a drive ("C:"), a leading separator or a network prefix.
bool isRootedPath(const QString& name);

// True when a relative name names something inside the folder it is relative
// to: not empty, not rooted, and no ".." part between either separator.
bool staysInside(const QString& relativeName);

// Joins a folder and a relative name. Either empty gives the other; otherwise both
// are checked for invalid characters (EArgumentException "Invalid characters in
// path"), a rooted name is returned unchanged, and else the folder, one separator
// unless it already ends in "\", "/" or ":", and the name.
// Backslashes of relative names are their logical separators: on a file system
// whose separator is "/" they become "/" in the result.
QString joinPath(const QString& folder, const QString& name);

// A name as the file system spells it inside a folder, "/" between them: an
// empty folder (the root a walk starts from) gives the name, an empty name the
// folder, and a folder that ends in "/" takes no second one. Nothing is
// converted or checked: for names read from disk or built from them.
QString childPath(const QString& folder, const QString& name);
QByteArray childPath(const QByteArray& folder, const char* name);

// A relative name with backslashes (the logical form) in native form, and back.
QString toNativeSeparators(const QString& name);
QString toLogicalSeparators(const QString& name);

// Appends the native separator unless the path already ends in one.
QString withTrailingSeparator(const QString& path);

// The key under which a relative name is matched: every character upper-cased on
// its own (one character in, one out), the same under every locale, so that names
// match without regard to letter case.
QString fileKey(const QString& relativeName);

// Whether two names have one file key, and the hash of a name's file key, both
// without making the key: a dictionary of many names keyed so keeps each name
// once.
bool sameFileKey(QStringView a, QStringView b);
size_t fileKeyHash(QStringView relativeName, size_t salt = 0);

} // namespace platform
