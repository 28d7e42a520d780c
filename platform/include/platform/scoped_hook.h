#pragma once

#include "platform/errors.h"

#include <functional>
#include <utility>

namespace platform {

template <typename Signature> class ScopedHook;

// A test seam: production code calls through it, and it calls the function it
// holds, the real one unless a ScopedHook has put another in its place. Main
// thread only; one object per seam, never copied.
template <typename Signature> class Hook {
public:
    using Function = std::function<Signature>;

    explicit Hook(Function real) : m_current(std::move(real)) {}
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

    // Called on a copy, so that a function which installs or removes a
    // replacement while it runs is not destroyed under its own feet.
    template <typename... Args> decltype(auto) operator()(Args&&... args) const {
        const Function current = m_current;
        return current(std::forward<Args>(args)...);
    }

private:
    friend class ScopedHook<Signature>;
    Function m_current;
};

// Puts replacement in the hook for the guard's lifetime, then the function that
// was there before. Guards nest; they end in the reverse order of their start.
template <typename Signature> class ScopedHook {
public:
    using Function = typename Hook<Signature>::Function;

    ScopedHook(Hook<Signature>& hook, Function replacement) : m_hook(hook) {
        if (!replacement)
            throw EArgumentException(QStringLiteral("A hook needs a function to call"));
        m_previous = std::exchange(hook.m_current, std::move(replacement));
    }
    ~ScopedHook() { m_hook.m_current = std::move(m_previous); }
    ScopedHook(const ScopedHook&) = delete;
    ScopedHook& operator=(const ScopedHook&) = delete;

    // What the hook held before, for a replacement that records and passes on.
    const Function& previous() const { return m_previous; }

private:
    Hook<Signature>& m_hook;
    Function m_previous;
};

} // namespace platform
