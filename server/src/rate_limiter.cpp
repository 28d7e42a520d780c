/*
 * Limits requests per key with a token bucket. Each key's bucket refills at a steady rate up to
 * the burst, and a request spends one token. The key count is capped: full buckets are dropped to
 * make room, and a newcomer is refused when none can be dropped. One mutex guards the map.
 */
#include "server/rate_limiter.h"

#include <algorithm>

namespace server {

RateLimiter::RateLimiter(double perMinute, double burst, std::size_t maxKeys)
    : m_perMs(perMinute / 60'000.0), m_burst(std::max(1.0, burst)), m_maxKeys(maxKeys) {}

double RateLimiter::refill(Bucket& bucket, qint64 nowMs) const {
    // Clamped at zero, so a clock that steps back adds no tokens and takes none away.
    const auto elapsed = static_cast<double>(std::max<qint64>(0, nowMs - bucket.atMs));
    bucket.tokens = std::min(m_burst, bucket.tokens + elapsed * m_perMs);
    bucket.atMs = nowMs;
    return bucket.tokens;
}

void RateLimiter::forgetFull(qint64 nowMs) {
    // A bucket that is full again is the same as a new one, so dropping it changes no later
    // decision.
    for (auto it = m_buckets.begin(); it != m_buckets.end();)
        it = refill(it->second, nowMs) >= m_burst ? m_buckets.erase(it) : std::next(it);
}

bool RateLimiter::take(const std::string& key, qint64 nowMs) {
    const std::lock_guard lock(m_mutex);
    auto it = m_buckets.find(key);
    if (it == m_buckets.end()) {
        if (m_buckets.size() >= m_maxKeys) {
            forgetFull(nowMs);
            // Every key is still spending: refuse the newcomer rather than grow.
            if (m_buckets.size() >= m_maxKeys)
                return false;
        }
        // A new key starts with a full burst.
        it = m_buckets.emplace(key, Bucket{m_burst, nowMs}).first;
    }
    if (refill(it->second, nowMs) < 1.0)
        return false;
    it->second.tokens -= 1.0;
    return true;
}

} // namespace server
