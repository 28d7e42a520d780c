#pragma once

#include "platform/scoped_hook.h"

#include <QString>

class QWidget;

namespace launcher {

// The standard error box: modal, error icon, one OK button. Errors that nothing
// else handles in a window event end up here.
void showStandardErrorBox(QWidget* parent, const QString& title, const QString& text);

// What showStandardErrorBox calls: the real box, unless a platform::ScopedHook
// has put another function in its place (tests record the call instead of
// blocking on a modal box).
using ErrorBox = void(QWidget* parent, const QString& title, const QString& text);
platform::Hook<ErrorBox>& standardErrorBox();

} // namespace launcher
