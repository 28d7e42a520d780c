/*
 * Fills the caller's buffer from the kernel's getrandom, looping until all size bytes have
 * arrived.
 */
#include "platform/random_bytes.h"

#include "platform/errors.h"

#include <cerrno>

#include <sys/random.h>

namespace platform {

void randomBytes(char* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::getrandom(data + got, size - got, 0);
        if (n < 0) {
            // An interrupted call is retried; any other failure throws EInOutError with the
            // system's error text.
            if (errno == EINTR)
                continue;
            throw EInOutError(QStringLiteral("no random bytes: ") + systemErrorText(errno));
        }
        got += static_cast<std::size_t>(n);
    }
}

} // namespace platform
