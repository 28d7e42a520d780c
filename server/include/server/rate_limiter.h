#pragma once

#include <QtGlobal>

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace server {

// A bucket of tokens per key (a client address, a workstation): each take
// spends one, they come back at perMinute a minute up to burst. Safe from any
// thread. Full buckets are forgotten once there are more than maxKeys, so a
// flood of new keys costs bounded memory.
class RateLimiter {
public:
    RateLimiter(double perMinute, double burst, std::size_t maxKeys = 100'000);

    // Whether key may go on now (milliseconds of any steady clock).
    bool take(const std::string& key, qint64 nowMs);

private:
    struct Bucket {
        double tokens = 0;
        qint64 atMs = 0;
    };
    double refill(Bucket& bucket, qint64 nowMs) const;
    void forgetFull(qint64 nowMs);

    const double m_perMs;
    const double m_burst;
    const std::size_t m_maxKeys;
    std::mutex m_mutex;
    std::unordered_map<std::string, Bucket> m_buckets;
};

} // namespace server
