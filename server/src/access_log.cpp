/*
 * Formats one access-log line per answered request into a buffer the caller reuses, and reads how
 * many bytes TCP acknowledged on a socket. Dates and numbers are written digit by digit into small
 * arrays; address, method and target go through appendLogEscaped, so no quote or control byte can
 * break the line's fields.
 */
#include "server/access_log.h"

#include "server/http_rules.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace server {

namespace {

void appendNumber(std::string& out, unsigned long long value) {
    // 24 characters hold the 20 digits of the largest unsigned long long.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

// value as exactly width digits, leading zeros kept.
void putDigits(char* at, unsigned value, int width) {
    // Fills from the last digit back: 7 at width 3 gives "007", while 1234 at width 3 keeps only
    // "234".
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// "YYYY-MM-DDTHH:MM:SS" of the last second asked for on this thread: the
// conversion to a calendar date runs once a second, not once a request.
std::string_view secondText(time_t second) {
    thread_local time_t cachedSecond = 0;
    thread_local char text[20] = {};
    // Thread-local, so event loops share no state and need no lock; filled makes the first call
    // convert even when second is 0.
    thread_local bool filled = false;
    if (!filled || second != cachedSecond) {
        struct tm tm {};
        ::gmtime_r(&second, &tm);
        putDigits(text, static_cast<unsigned>(tm.tm_year + 1900), 4);
        text[4] = '-';
        putDigits(text + 5, static_cast<unsigned>(tm.tm_mon + 1), 2);
        text[7] = '-';
        putDigits(text + 8, static_cast<unsigned>(tm.tm_mday), 2);
        text[10] = 'T';
        putDigits(text + 11, static_cast<unsigned>(tm.tm_hour), 2);
        text[13] = ':';
        putDigits(text + 14, static_cast<unsigned>(tm.tm_min), 2);
        text[16] = ':';
        putDigits(text + 17, static_cast<unsigned>(tm.tm_sec), 2);
        cachedSecond = second;
        filled = true;
    }
    return {text, 19};
}

} // namespace

void appendAccessLine(std::string& out, const AccessRecord& record) {
    out += secondText(record.at.tv_sec);
    // Milliseconds come from nanoseconds: tv_nsec 987654321 writes ".987Z ".
    char millis[6] = {'.', '0', '0', '0', 'Z', ' '};
    putDigits(millis + 1, static_cast<unsigned>(record.at.tv_nsec / 1'000'000 % 1000), 3);
    out.append(millis, sizeof millis);
    appendLogEscaped(out, record.address);
    out += " \"";
    appendLogEscaped(out, record.method);
    out += ' ';
    appendLogEscaped(out, record.target);
    out += "\" ";
    appendNumber(out, static_cast<unsigned long long>(record.status));
    out += ' ';
    appendNumber(out, record.sentBytes);
    out += ' ';
    // The steady clock never goes back: the duration is never negative.
    const auto us = static_cast<unsigned long long>(std::max<long long>(record.took.count(), 0));
    // Microseconds shown as milliseconds with three decimals: 1234567 us is written "1234.567ms".
    appendNumber(out, us / 1000);
    char fraction[4] = {'.'};
    putDigits(fraction + 1, static_cast<unsigned>(us % 1000), 3);
    out.append(fraction, 4);
    out += "ms";
    out += record.note;
}

// Counts every byte the peer acknowledged over the connection's whole life, so a single request's
// share needs an earlier reading subtracted. Returns 0 for a negative socket or when getsockopt
// fails.
quint64 bytesAcked(int socket) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (socket < 0 || ::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return 0;
    return info.tcpi_bytes_acked;
}

} // namespace server
