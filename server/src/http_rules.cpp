/*
 * Helpers for the HTTP layer: matching client addresses against trusted proxy lists, recovering
 * the real client from X-Forwarded-For, formatting dates, building and matching entity tags,
 * parsing a single Range header and escaping bytes for the log. Every address comparison goes
 * through addressBytes, which turns IPv4 and IPv6 text into one 16-byte form. Configured proxy
 * entries are parsed again on each comparison, and an entry that does not parse matches nothing.
 * The functions keep no state, so any thread may call them.
 */
#include "server/http_rules.h"

#include <QList>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>

#include <arpa/inet.h>

namespace server {

namespace {

// Indexed by tm_wday and tm_mon from gmtime_r, which are 0-based (Sunday and January are 0).
const char* const weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

using AddressBytes = std::array<unsigned char, 16>;

// An address as IPv6 bytes, IPv4 mapped into them.
std::optional<AddressBytes> addressBytes(const QByteArray& text) {
    AddressBytes bytes{};
    in_addr v4{};
    // inet_pton needs a terminated string, which constData provides; text with surrounding spaces
    // or a port does not parse.
    if (::inet_pton(AF_INET, text.constData(), &v4) == 1) {
        bytes[10] = bytes[11] = 0xff;
        std::memcpy(bytes.data() + 12, &v4, 4);
        return bytes;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.constData(), &v6) == 1) {
        std::memcpy(bytes.data(), &v6, 16);
        return bytes;
    }
    return std::nullopt;
}

// A proxy entry that is not an address gives nullopt, which never equals a value, so a mistyped
// entry trusts nobody.
bool isTrusted(const AddressBytes& address, const QList<QByteArray>& trustedProxies) {
    return std::any_of(trustedProxies.cbegin(), trustedProxies.cend(),
                       [&](const QByteArray& proxy) { return addressBytes(proxy) == address; });
}

} // namespace

bool isAddressIn(const QByteArray& address, const QList<QByteArray>& addresses) {
    const std::optional<AddressBytes> bytes = addressBytes(address);
    return bytes && isTrusted(*bytes, addresses);
}

bool isIpAddress(const QByteArray& text) {
    return addressBytes(text).has_value();
}

// Returns the peer itself unless it is a trusted proxy; then the header's hops are read from the
// right, and the first untrusted address is taken as the client.
QByteArray forwardedClient(const QByteArray& peer, const QByteArray& forwardedFor,
                           const QList<QByteArray>& trustedProxies) {
    if (trustedProxies.isEmpty())
        return peer;
    const std::optional<AddressBytes> from = addressBytes(peer);
    if (!from || !isTrusted(*from, trustedProxies))
        return peer;
    // An absent or empty header gives one empty hop, which is not an address, so the peer is kept.
    const QList<QByteArray> hops = forwardedFor.split(',');
    for (auto hop = hops.crbegin(); hop != hops.crend(); ++hop) {
        QByteArray address = hop->trimmed();
        const std::optional<AddressBytes> bytes = addressBytes(address);
        if (!bytes)
            return peer; // what the nearest proxy wrote is not an address
        if (!isTrusted(*bytes, trustedProxies))
            return address;
    }
    // Every hop was a trusted proxy: no client is named, so the peer stands.
    return peer;
}

QByteArray httpDate(time_t t) {
    struct tm tm {};
    ::gmtime_r(&t, &tm);
    char text[64];
    // 64 bytes hold the 29-character form ("Sun, 06 Nov 1994 08:49:37 GMT") with room for a year
    // beyond four digits.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", weekdays[tm.tm_wday],
                  tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return text;
}

QByteArray fileEtag(const platform::FileVersion& version) {
    // Size, times to the nanosecond and identity: a file rewritten within one
    // tick of a coarse clock, or replaced by another, still gets a new tag; so
    // does one whose modification time was put back, as writing sets the
    // change time and nobody can set that back.
    const auto time = [](qint64 ns) {
        // Worked case: ns = -1 gives nanoseconds ((-1 % 1e9) + 1e9) % 1e9 = 999999999 and seconds
        // (-1 - 999999999) / 1e9 = -1, i.e. one nanosecond before the epoch.
        constexpr qint64 perSecond = 1'000'000'000;
        // Seconds rounded down, so that a time before 1970 keeps its
        // nanoseconds in [0, 1e9) as the file system gives them.
        const qint64 nanoseconds = ((ns % perSecond) + perSecond) % perSecond;
        const qint64 seconds = (ns - nanoseconds) / perSecond;
        return QByteArray::number(seconds, 16) + '.' + QByteArray::number(nanoseconds, 16);
    };
    // The tag reads "SIZE-MSEC.MNS-CSEC.CNS-INODE-DEVICE" in hex between double quotes; gzipEtag
    // inserts its suffix before the closing quote.
    return '"' + QByteArray::number(static_cast<quint64>(version.size), 16) + '-' +
           time(version.modifiedNs) + '-' + time(version.changedNs) + '-' +
           QByteArray::number(version.inode, 16) + '-' + QByteArray::number(version.device, 16) +
           '"';
}

// Base64 between colons, the structured-field byte-sequence form used by Repr-Digest.
QByteArray reprDigest(const QByteArray& sha256) {
    return "sha-256=:" + sha256.toBase64() + ':';
}

// Weak comparison: a client's W/ prefix is dropped before comparing, while the tag passed in is
// compared as given.
bool etagMatches(const QByteArray& ifNoneMatch, const QByteArray& etag) {
    for (QByteArray candidate : ifNoneMatch.split(',')) {
        candidate = candidate.trimmed();
        if (candidate == "*")
            return true;
        if (candidate.startsWith("W/"))
            candidate.remove(0, 2);
        if (candidate == etag)
            return true;
    }
    return false;
}

// Handles one "bytes=" range. Anything it cannot use leaves r as constructed, which the callers
// take as the whole file. Example with size 1000: "bytes=500-" gives offset 500 and length 500,
// "bytes=900-2000" is cut to end 999 and gives length 100, and "bytes=1000-" is unsatisfiable.
ByteRange parseRange(const QByteArray& header, quint64 size) {
    ByteRange r;
    const QByteArray ranges = header.trimmed();
    if (!ranges.startsWith("bytes=") || ranges.contains(','))
        return r; // other units and several ranges: the whole file
    const QByteArray value = ranges.mid(6).trimmed();
    const qsizetype dash = value.indexOf('-');
    if (dash < 0)
        return r;
    const QByteArray first = value.left(dash).trimmed();
    const QByteArray last = value.mid(dash + 1).trimmed();
    // At most 19 decimal digits, so the value always fits in quint64 and toULongLong cannot
    // overflow.
    const auto number = [](const QByteArray& text, quint64& out) {
        if (text.isEmpty() || text.size() > 19 ||
            !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        out = text.toULongLong();
        return true;
    };
    quint64 a = 0, b = 0;
    if (first.isEmpty()) {
        // The last b bytes.
        if (!number(last, b))
            return r;
        if (b == 0 || size == 0) {
            r.kind = ByteRange::Kind::Unsatisfiable;
            return r;
        }
        r.kind = ByteRange::Kind::Part;
        // A suffix longer than the file takes all of it: size 1000 and "bytes=-200" give offset
        // 800 and length 200, while "-5000" gives offset 0 and length 1000.
        r.offset = size - std::min(b, size);
        r.length = size - r.offset;
        return r;
    }
    if (!number(first, a) || (!last.isEmpty() && (!number(last, b) || b < a)))
        return r; // not valid: ignored, as the standard says
    // Also covers an empty file, where any first-byte range is unsatisfiable.
    if (a >= size) {
        r.kind = ByteRange::Kind::Unsatisfiable;
        return r;
    }
    const quint64 end = last.isEmpty() ? size - 1 : std::min(b, size - 1);
    r.kind = ByteRange::Kind::Part;
    r.offset = a;
    r.length = end - a + 1;
    return r;
}

// Bytes outside printable ASCII, plus the quote and the backslash, become \xHH with uppercase hex:
// a newline becomes \x0A and '"' becomes \x22. A log line therefore stays one line and its quoted
// fields cannot be closed early.
void appendLogEscaped(std::string& out, std::string_view text) {
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    const auto plain = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
    };
    // Runs of plain characters, nearly always the whole text, go in at once.
    auto run = text.begin();
    while (run != text.end()) {
        const auto special = std::find_if_not(run, text.end(), plain);
        out.append(run, special);
        if (special == text.end())
            break;
        const auto u = static_cast<unsigned char>(*special);
        const char hex[4] = {'\\', 'x', hexDigits[u >> 4], hexDigits[u & 0xf]};
        out.append(hex, sizeof hex);
        run = special + 1;
    }
}

// The reserve fits text with nothing to escape; each escaped byte grows the output by three more.
QByteArray logEscaped(const QByteArray& text) {
    std::string out;
    out.reserve(static_cast<std::size_t>(text.size()));
    appendLogEscaped(out,
                     std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
    return QByteArray(out.data(), static_cast<qsizetype>(out.size()));
}

} // namespace server
