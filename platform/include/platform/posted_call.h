#pragma once

#include <QThread>

#include <functional>

namespace platform {

// Runs call in thread's event loop, from any thread. The hand-over is announced
// to ThreadSanitizer, which cannot see the locks of Qt's event queue: whatever
// the caller did before posting (building call included) counts as seen when
// call runs. A call whose thread's event loop never runs again is never run.
void postCall(QThread* thread, std::function<void()> call);

} // namespace platform
