// quorvia-fileserver: serves a central copy of the installation to the launchers
// of a hospital that has no file server of its own.

#include "command_line/command_line.h"
#include "server_command.h"
#include "server_options.h"

#include <QCommandLineParser>
#include <QCoreApplication>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvia-fileserver"));

    QCommandLineParser parser;
    server_command::addServerOptions(parser);
    if (const auto exit = command_line::parse(parser, QCoreApplication::arguments()))
        return *exit;
    server_command::CheckedOptions checked = server_command::checkServerOptions(parser);
    if (!checked.error.isEmpty())
        return command_line::usageError(checked.error);
    return runFileServer(std::move(checked.options));
}
