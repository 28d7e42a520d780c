#pragma once

#include "dialogs/message_form.h"
#include "dialogs/message_types.h"

#include "platform/scoped_hook.h"

#include <QList>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <utility>

namespace dialogs {

// Places a built form (X >= 0 sets its left edge, Y >= 0 its top edge, both
// negative centre it on the screen as it is shown), stores the help context and
// file on it, shows it modally and returns the pressed button's modal result
// (2 when the window system closed it). The form is freed in every case, also
// when showing it throws.
int ShowMessageForm(std::unique_ptr<TMessageForm> Form, int HelpContext, int X, int Y,
                    const QString& HelpFile);

// Builds and shows a dialog; see BuildMessageForm for the buttons and default.
int ShowMessageDialog(const QString& Msg, TMsgDlgType DlgType, TMsgDlgButtons Buttons,
                      int HelpContext, int X, int Y, const QString& HelpFile);

// Formats Msg with Args (see Format) and shows the text centred, without help file.
// A format that does not match its arguments throws platform::EConvertError before
// any dialog is built.
int ShowMessageDialogFmt(const QString& Msg, const QList<QVariant>& Args, TMsgDlgType DlgType,
                         TMsgDlgButtons Buttons, int HelpContext);

// Test seam. ShowMessageForm hands the fully built and placed (but hidden) form
// to this hook and returns what it returns; the real one runs the modal loop.
// A replacement may inspect the form (windowTitle(), Message, Buttons(),
// FindButton(), CancelButton(), pos()), answer with a number, run form.exec()
// itself after arranging key events, or throw (the form is still freed).
using ModalRun = int(TMessageForm& form);
using ModalHook = std::function<ModalRun>;
platform::Hook<ModalRun>& modalHook();

// Installs a hook for the lifetime of the guard and puts back the previous one.
class ScopedModalHook : public platform::ScopedHook<ModalRun> {
public:
    explicit ScopedModalHook(ModalHook hook) : ScopedHook(modalHook(), std::move(hook)) {}
};

} // namespace dialogs
