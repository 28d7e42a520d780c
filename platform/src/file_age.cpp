#include "platform/file_ops.h"

#include "file_ops_internal.h"

#include "platform/errors.h"
#include "platform/file_descriptor.h"

#include <QDateTime>

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>

namespace platform {

namespace {

// Reading and stamping use the machine's current offset, so a stamped age always
// reads back unchanged.
TDateTime ageFromStat(const struct stat& st) {
    return ageOfFileTime(st.st_mtim, currentUtcOffsetMs());
}

// The last-write time for age, as futimens takes it; the access time is left alone.
void timesFor(TDateTime age, struct timespec (&times)[2]) {
    QDate date;
    qint64 msecOfDay = 0;
    if (!decodeDateTime(age, date, msecOfDay))
        throw EConvertError(QStringLiteral("Invalid argument to date encode"));
    const QDateTime clock(date, QTime::fromMSecsSinceStartOfDay(static_cast<int>(msecOfDay)),
                          Qt::UTC);
    const qint64 utcMs = clock.toMSecsSinceEpoch() - currentUtcOffsetMs();
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT; // last access untouched
    lldiv_t parts = std::lldiv(utcMs, 1000);
    if (parts.rem < 0) {
        parts.rem += 1000;
        parts.quot -= 1;
    }
    times[1].tv_sec = static_cast<time_t>(parts.quot);
    times[1].tv_nsec = static_cast<long>(parts.rem) * 1'000'000;
}

} // namespace

bool tryReadFileAge(const QString& path, TDateTime& age) {
    struct stat st {};
    if (!detail::statFollowingLinks(path, st) || S_ISDIR(st.st_mode))
        return false;
    age = ageFromStat(st);
    return true;
}

bool tryReadFileAge(int descriptor, TDateTime& age) {
    struct stat st {};
    if (::fstat(descriptor, &st) != 0 || S_ISDIR(st.st_mode))
        return false;
    age = ageFromStat(st);
    return true;
}

void stampFileAge(const QString& path, TDateTime age) {
    if (!fileExists(path))
        throw EFileNotFoundException(messages::fileNotFound());
    struct timespec times[2];
    timesFor(age, times);
    FileDescriptor fd(::open(detail::encoded(path).constData(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid())
        return; // a file that cannot be opened for writing keeps its time
    if (::futimens(fd.get(), times) != 0)
        detail::throwSystemError(errno, path);
}

void stampFileAge(int descriptor, TDateTime age) {
    struct timespec times[2];
    timesFor(age, times);
    if (::futimens(descriptor, times) != 0)
        throw EInOutError(systemErrorMessage(errno));
}

QString describeAge(TDateTime age) {
    QString raw = QString::number(age, 'g', 17);
    QDate date;
    qint64 msecOfDay = 0;
    if (!decodeDateTime(age, date, msecOfDay))
        return raw;
    const QTime time = QTime::fromMSecsSinceStartOfDay(static_cast<int>(msecOfDay));
    // Years below 1000 still get four digits, so 0001 does not read as 1.
    return QStringLiteral("%1-%2-%3 %4 (%5)")
        .arg(date.year(), 4, 10, QLatin1Char('0'))
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'))
        .arg(time.toString(QStringLiteral("HH:mm:ss.zzz")), raw);
}

} // namespace platform
