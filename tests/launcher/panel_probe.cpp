// Opens the panel on an installation folder as whoever runs it and prints every
// message dialog its start-up shows, one per line ("caption|text", line breaks
// as "\n"), answering each with OK. Run as another user by tst_read_only_installation.

#include "launcher/frm_menu.h"

#include "dialogs/message_dialogs.h"
#include "dialogs/message_form.h"
#include "dialogs/transparent_memo.h"

#include <QApplication>
#include <QTextStream>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Quorvia Arvento"));
    if (argc != 2)
        return 64;
    QTextStream out(stdout);
    const dialogs::ScopedModalHook hook([&out](dialogs::TMessageForm& form) {
        QString text = form.Message->toPlainText();
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\\n"));
        text.replace(u'\n', QStringLiteral("\\n"));
        out << form.windowTitle() << '|' << text << Qt::endl;
        return 1;
    });
    const TFrmMenu panel(QString::fromLocal8Bit(argv[1]));
    out << "opened" << Qt::endl;
    return 0;
}
