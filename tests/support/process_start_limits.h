#pragma once

#include "platform/thread_sanitizer.h"

#include <QTest>

// Clang 14's ThreadSanitizer cannot follow the way Qt starts a process (clone
// sharing the address space, as vfork does): its runtime stops on a failed internal
// check (GCC's goes blind on the starting thread instead). In that build the cases
// that start a process are skipped; the ordinary and the AddressSanitizer runs
// still have them.
#ifdef QUORVIA_UNDER_TSAN
#define QUORVIA_STARTS_A_PROCESS()                                                                 \
    QSKIP("starts a process, which ThreadSanitizer cannot follow in this build")
#else
#define QUORVIA_STARTS_A_PROCESS()                                                                 \
    do {                                                                                           \
    } while (false)
#endif
