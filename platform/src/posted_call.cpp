#include "platform/posted_call.h"

#include "platform/thread_sanitizer.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

namespace platform {

namespace {

// Built before it is posted, not copied inside the post as a queued functor
// is, so that the hand-over can be announced once it is whole.
class PostedCall final : public QObject {
public:
    explicit PostedCall(std::function<void()> call) : m_call(std::move(call)) {}

    bool event(QEvent* event) override {
        if (event->type() != QEvent::User)
            return QObject::event(event);
        handOffReceived(this);
        const std::function<void()> call = std::move(m_call);
        deleteLater();
        call();
        return true;
    }

private:
    std::function<void()> m_call;
};

} // namespace

void postCall(QThread* thread, std::function<void()> call) {
    auto* posted = new PostedCall(std::move(call));
    posted->moveToThread(thread);
    handOffSent(posted);
    // The receiving thread owns it from here and deletes it once it has run.
    QCoreApplication::postEvent(posted, new QEvent(QEvent::User));
}

} // namespace platform
