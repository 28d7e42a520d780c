/*
 * Shows a message form modally and returns the form's exec() result. The text is formatted, the
 * form built, given its help context, help file and position, then run through a replaceable hook.
 * The default hook ties the form to the active window before running it.
 */
#include "dialogs/message_dialogs.h"

#include "dialogs/format_text.h"
#include "dialogs/message_builder.h"

#include <platform/errors.h>

#include <QApplication>
#include <QThread>
#include <QWindow>

namespace dialogs {

namespace {

// The dialog stays above the window that is active when it opens.
void keepAboveActiveWindow(TMessageForm& form) {
    QWidget* active = QApplication::activeWindow();
    // With no active window, or the form already active, there is no other window to stay above.
    if (active == nullptr || active == &form)
        return;
    // Creates the native window so windowHandle() is not null.
    form.winId();
    if (QWindow* own = form.windowHandle(); own != nullptr)
        own->setTransientParent(active->windowHandle());
}

} // namespace

platform::Hook<ModalRun>& modalHook() {
    static platform::Hook<ModalRun> hook([](TMessageForm& form) {
        keepAboveActiveWindow(form);
        return form.exec();
    });
    return hook;
}

int ShowMessageForm(std::unique_ptr<TMessageForm> Form, int HelpContext, int X, int Y,
                    const QString& HelpFile) {
    // Widgets, and the hook tests install, belong to the application's thread.
    Q_ASSERT(QThread::currentThread() == QApplication::instance()->thread());
    if (!Form)
        throw platform::EArgumentException(QStringLiteral("No message form to show"));
    Form->SetHelpContext(HelpContext);
    Form->SetHelpFile(HelpFile);
    // A negative coordinate keeps that axis; X=100, Y=-1 moves only x and leaves the form
    // uncentred.
    if (X >= 0)
        Form->move(X, Form->y());
    if (Y >= 0)
        Form->move(Form->x(), Y);
    Form->SetCentredOnShow(X < 0 && Y < 0);

    // The form is destroyed on return, after its result is read.
    return modalHook()(*Form);
}

int ShowMessageDialog(const QString& Msg, TMsgDlgType DlgType, TMsgDlgButtons Buttons,
                      int HelpContext, int X, int Y, const QString& HelpFile) {
    return ShowMessageForm(BuildMessageForm(Msg, DlgType, Buttons), HelpContext, X, Y, HelpFile);
}

int ShowMessageDialogFmt(const QString& Msg, const QList<QVariant>& Args, TMsgDlgType DlgType,
                         TMsgDlgButtons Buttons, int HelpContext) {
    const QString text = Format(Msg, Args);
    return ShowMessageDialog(text, DlgType, Buttons, HelpContext, -1, -1, QString());
}

} // namespace dialogs
