/*
 * Holds the launcher's error box in a platform::Hook built once on first use, defaulting to a
 * critical QMessageBox with a single OK button; showStandardErrorBox calls whatever the hook
 * holds.
 */
#include "launcher/error_box.h"

#include <QMessageBox>

namespace launcher {

platform::Hook<ErrorBox>& standardErrorBox() {
    static platform::Hook<ErrorBox> box(
        [](QWidget* parent, const QString& title, const QString& text) {
            QMessageBox::critical(parent, title, text, QMessageBox::Ok);
        });
    return box;
}

void showStandardErrorBox(QWidget* parent, const QString& title, const QString& text) {
    standardErrorBox()(parent, title, text);
}

} // namespace launcher
