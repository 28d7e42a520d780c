// Linked into every program of the ThreadSanitizer build, and only there.
//
// Qt starts a process with clone(CLONE_VM | CLONE_VFORK): the child borrows the
// parent's memory and thread until it calls exec. Clang 14's runtime treats every
// clone as a fork, rebuilds its thread state inside that shared memory and stops
// on its own check. A vfork-style child only runs Qt's start-up code and exec, on
// the suspended parent's behalf, so it is handed straight to the C library; any
// other clone keeps going through the runtime.
#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdarg>

extern "C" int __interceptor_clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
    va_list rest;
    va_start(rest, arg);
    auto* parentTid = va_arg(rest, pid_t*);
    void* tls = va_arg(rest, void*);
    auto* childTid = va_arg(rest, pid_t*);
    va_end(rest);
    if ((flags & CLONE_VM) != 0 && (flags & CLONE_VFORK) != 0) {
        using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);
        static const auto libraryClone = reinterpret_cast<CloneFunction>(dlsym(RTLD_NEXT, "clone"));
        return libraryClone(fn, stack, flags, arg, parentTid, tls, childTid);
    }
    return __interceptor_clone(fn, stack, flags, arg, parentTid, tls, childTid);
}
