#pragma once

#include "dialogs/message_dialogs.h"
#include "dialogs/transparent_memo.h"
#include "launcher/error_box.h"
#include "launcher/module_starter.h"
#include "test_files.h"

#include <QFileInfo>

#include <QFile>
#include <QList>
#include <QString>
#include <QTest>

namespace launcher_test {

struct ErrorBoxCall {
    QString title;
    QString text;
};

// Records error boxes instead of showing them, for the life of one test.
class ErrorBoxRecorder {
public:
    ErrorBoxRecorder()
        : m_box(launcher::standardErrorBox(),
                [this](QWidget*, const QString& title, const QString& text) {
                    calls.push_back({title, text});
                }) {}
    QList<ErrorBoxCall> calls;

private:
    platform::ScopedHook<launcher::ErrorBox> m_box;
};

// Records which modules the panel starts, in order, and still starts them.
class StartRecorder {
public:
    StartRecorder()
        : m_starter(moduleStarter(), [this](const QString& executable) {
              started.append(QFileInfo(executable).fileName());
              return m_starter.previous()(executable);
          }) {}
    QStringList started;

private:
    platform::ScopedHook<ModuleStart> m_starter;
};

struct ShownDialog {
    QString caption;
    QString text;
};

// Answers every message dialog with OK and keeps what it showed.
class DialogRecorder {
public:
    DialogRecorder()
        : m_hook([this](dialogs::TMessageForm& form) {
              shown.append({form.windowTitle(), form.Message->toPlainText()});
              return 1;
          }) {}
    QList<ShownDialog> shown;

private:
    dialogs::ScopedModalHook m_hook;
};

using test_files::writeFile;

} // namespace launcher_test
