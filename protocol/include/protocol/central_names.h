#pragma once

#include <QByteArrayView>
#include <QChar>
#include <QString>
#include <QStringView>

#include <string_view>

namespace protocol {

// The one verdict on a central name, whoever meets it: the share's walk, the
// server's catalogue and downloads, the manifest, quorvia-publish and the
// workstation's list of the central copy. A name that cannot be valid is
// passed over (its caller says so in a trace or log line); it never stops the
// rest of the tree.
//
// A name is relative, its folders apart by separator: "\" as the listing
// carries it, "/" as the tree is walked and as the manifest names files. It is
// valid when it is not empty nor absolute (a leading separator, a drive) and
// every part is: not empty, not "." or "..", no control character, none of
// \ / : * ? " < > |  (one would read as a separator or a stream, the rest no
// Windows workstation can hold, and the workstation's own path joining refuses
// them), and no blank or dot at the end (Windows drops it, so the file would
// land under another name). Returns why not ("the name has a backslash"), or
// an empty string.
QString centralNameProblem(QStringView name, QChar separator = u'\\');

// The same for a name as the file system gives it: its bytes must be UTF-8
// (anything else would be shown, listed and asked for as replacement
// characters, that is as another name).
QString centralNameProblem(QByteArrayView name, QChar separator = u'/');

// The key under which two central names are one file: platform::fileKey (each
// character upper-cased on its own, the same under every locale), with either
// separator read as "\". Names with one key are case twins: a workstation can
// hold only one of them, so none of them is listed, served, published or
// installed.
QString centralNameKey(QStringView name);

// Names that begin with a dot (".htpasswd", ".git") are the server's or its
// administrator's, not the central copy's: the server neither lists nor serves
// them unless told to, and the share and quorvia-publish pass over them alike.
inline bool isDotName(std::string_view part) {
    return part.size() > 1 && part[0] == '.' && part != "..";
}
inline bool isDotName(QStringView part) {
    return part.size() > 1 && part[0] == u'.' && part != u"..";
}

// The folder at the top of a central copy where quorvia-publish keeps the
// releases it published. It is the publisher's own record, for no workstation
// to read, so it is neither listed nor served even where dot names are
// (--serve-dotfiles); being a dot name, the share's walk and the manifest
// pass over it too. Matched as spelled on disk: a folder in another letter
// case is not the one quorvia-publish writes.
inline constexpr std::string_view PublisherFolderName = ".quorvia-publish";
// Where quorvia-publish puts the pieces of each release: served by their own
// route alone, never as files of the central copy.
inline constexpr std::string_view PiecesFolderName = ".quorvia-pieces";
inline bool isPublisherFolder(std::string_view topPart) {
    return topPart == PublisherFolderName || topPart == PiecesFolderName;
}

// A name for a log line: printable ASCII as it is, other bytes that are not
// UTF-8 and control characters as \xHH.
QString shownCentralName(QByteArrayView name);

} // namespace protocol
