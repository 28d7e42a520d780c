/*
 * Builds the REST clients' addresses. Base URLs are normalised, then listing and download values
 * are percent-encoded from their UTF-8 bytes, each with its own reserved set. percentEncode
 * escapes control bytes, space, non-ASCII bytes and the reserved set; the listing form writes
 * spaces as "+" instead.
 */
#include "client/rest_url.h"

#include "protocol/routes.h"

#include <QRegularExpression>

namespace client {

namespace {

QByteArray percentEncode(const QString& value, bool spaceAsPlus, QByteArrayView reserved,
                         bool encodeSpaceAndBelow) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const QByteArray utf8 = value.toUtf8();
    QByteArray out;
    out.reserve(utf8.size() * 3);
    for (const char ch : utf8) {
        const auto b = static_cast<unsigned char>(ch);
        if (b == ' ' && spaceAsPlus) {
            out.append('+');
        } else if ((encodeSpaceAndBelow && b <= 0x20) || b < 0x20 || b >= 0x80 ||
                   reserved.contains(ch)) {
            out.append('%');
            // The high nibble is written first, then the low one. "/" (0x2F) becomes "%2F", and
            // "é" (UTF-8 C3 A9) becomes "%C3%A9".
            out.append(hex[b >> 4]);
            out.append(hex[b & 0x0F]);
        } else {
            out.append(ch);
        }
    }
    return out;
}

constexpr char listingReserved[] = "!#$&'()+,/:;<=>?@[\\]^{}~\"|` ";
constexpr char downloadReserved[] = "*<>%{}\\^[]'\"|`";
constexpr char fileNameReserved[] = "*<>%{}\\^[]'\"|`#&+=";

} // namespace

QString normaliseBaseUrl(const QString& url) {
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    QString result = url.trimmed();
    if (!scheme.match(result).hasMatch())
        result.prepend(QStringLiteral("http://"));
    while (result.endsWith(u'/'))
        result.chop(1);
    const qsizetype query = result.indexOf(u'?');
    const qsizetype end = query < 0 ? result.size() : query;
    for (qsizetype i = 0; i < end; ++i)
        if (result[i] == u'\\')
            result[i] = u'/';
    return result;
}

QByteArray encodeListingValue(const QString& value) {
    return percentEncode(value, true, QByteArrayView(listingReserved), true);
}

QByteArray encodeDownloadQuery(const QString& query) {
    return percentEncode(query, false, QByteArrayView(downloadReserved), true);
}

QByteArray encodeDownloadFileName(const QString& name) {
    return percentEncode(name, false, QByteArrayView(fileNameReserved), true);
}

QByteArray folderListUrl(const QString& baseUrl, const QString& folder, const QString& mask,
                         bool recursive) {
    QByteArray url = normaliseBaseUrl(baseUrl).toUtf8() + protocol::FolderListPath;
    const auto add = [&url](const char* name, const QByteArray& value) {
        // The first argument opens the query with "?", and each later one joins with "&".
        url += url.contains('?') ? '&' : '?';
        url += name;
        url += '=';
        url += value;
    };
    // A text counts as empty only when its length is 0: blanks are sent.
    if (!folder.isEmpty())
        add(protocol::FolderArgument, encodeListingValue(folder));
    if (!mask.isEmpty())
        add(protocol::MaskArgument, encodeListingValue(mask));
    // The flag is sent as its name and "=" with no value.
    if (recursive)
        add(protocol::RecursiveArgument, QByteArray());
    return url;
}

QByteArray downloadUrl(const QString& baseUrl, const QString& remoteName) {
    static const QString fileArgument = QLatin1StringView(protocol::FileArgument) + u'=';
    static const QString marker = QLatin1StringView(protocol::DownloadPath) + u'?' + fileArgument;
    // Normalising runs over the whole composed text, so blanks around the name and any "/" at its
    // end are removed too.
    const QString composed = normaliseBaseUrl(baseUrl + marker + remoteName);
    const qsizetype query = composed.indexOf(u'?');
    if (query < 0)
        return composed.toUtf8();
    const QByteArray head = composed.first(query + 1).toUtf8();
    const QString rest = composed.sliced(query + 1);
    // With a plain base URL the query is our own "file=" and the name.
    if (rest.startsWith(fileArgument))
        return head + fileArgument.toLatin1() +
               encodeDownloadFileName(rest.sliced(fileArgument.size()));
    return head + encodeDownloadQuery(rest);
}

} // namespace client
