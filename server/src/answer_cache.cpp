#include "server/answer_cache.h"

namespace server {

// True once at least a second has passed since the file's status change time: ctime 10.5 s with
// now 11.4 s gives false.
bool settledForKeeping(const struct stat& info, const timespec& now) {
    constexpr long long second = 1'000'000'000;
    const long long since =
        (static_cast<long long>(now.tv_sec) - static_cast<long long>(info.st_ctim.tv_sec)) *
            second +
        (now.tv_nsec - info.st_ctim.tv_nsec);
    return since >= second;
}

} // namespace server
