#pragma once

// QUORVIA_UNDER_TSAN is defined in a ThreadSanitizer build (GCC or Clang).
#if defined(__SANITIZE_THREAD__)
#define QUORVIA_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUORVIA_UNDER_TSAN 1
#endif
#endif

#ifdef QUORVIA_UNDER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace platform {

// A hand-over between threads through a library not built with ThreadSanitizer
// (Qt's thread pool, say), whose locks it cannot see: what one thread did before
// handOffSent(key) counts as seen by the thread after its handOffReceived(key).
// Nothing in other builds.
inline void handOffSent([[maybe_unused]] const void* key) {
#ifdef QUORVIA_UNDER_TSAN
    __tsan_release(const_cast<void*>(key));
#endif
}
inline void handOffReceived([[maybe_unused]] const void* key) {
#ifdef QUORVIA_UNDER_TSAN
    __tsan_acquire(const_cast<void*>(key));
#endif
}

} // namespace platform
