/*
 * Reads the publish options, turns a problem in them into a usage error, and otherwise runs the
 * command on standard output and error, flushing both before its exit code is returned.
 */
#include "command_line/command_line.h"
#include "publish_command.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvia-publish"));

    QCommandLineParser parser;
    addPublishOptions(parser);
    if (const std::optional<int> exitCode = command_line::parse(parser, app.arguments()))
        return *exitCode;
    const auto options = publishOptionsFrom(parser);
    if (const auto* problem = std::get_if<QString>(&options))
        return command_line::usageError(*problem);

    QTextStream out(stdout);
    QTextStream err(stderr);
    const int exitCode = runPublishCommand(std::get<PublishOptions>(options), out, err);
    out.flush();
    err.flush();
    return exitCode;
}
