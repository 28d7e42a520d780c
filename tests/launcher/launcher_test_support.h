#pragma once

#include "launcher/error_box.h"
#include "test_files.h"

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

using test_files::writeFile;

} // namespace launcher_test
