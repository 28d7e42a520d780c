/*
 * Entry point of quorvia-update. It parses the command line into update options, then passes them
 * to runUpdateCommand together with both standard streams and whether standard error is a
 * terminal. The exit code of runUpdateCommand becomes the exit code of the process.
 */
#include "command_line/command_line.h"
#include "update_command.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <unistd.h>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvia-update"));

    QTextStream out(stdout);
    QTextStream err(stderr);
    // Scripts that ask for JSON get one object even when the line is wrong.
    const bool json = app.arguments().mid(1).contains(QStringLiteral("--json"));
    // Wrong usage always exits with command_line::exitUsage. Under --json it also prints errorJson
    // on standard output, so a script still reads one object.
    const auto wrongUsage = [&](const QString& problem) {
        if (json)
            out << errorJson(problem) << Qt::endl;
        return command_line::exitUsage;
    };

    QCommandLineParser parser;
    addUpdateOptions(parser);
    QString problem;
    // parse returns a code only when the program should end here. Any code other than exitUsage is
    // passed through untouched, and no JSON is written for it.
    if (const std::optional<int> exitCode =
            command_line::parse(parser, app.arguments(), false, &problem))
        return *exitCode == command_line::exitUsage ? wrongUsage(problem) : *exitCode;
    const auto options = updateOptionsFrom(parser);
    // A QString in the variant is the first usage problem found. It goes both to usageError and to
    // the JSON output.
    if (const auto* found = std::get_if<QString>(&options)) {
        command_line::usageError(*found);
        return wrongUsage(*found);
    }

    // The progress line is shown only when standard error is a terminal, so a redirected log gets
    // no escape sequences.
    return runUpdateCommand(std::get<UpdateCommandOptions>(options), out, err,
                            ::isatty(STDERR_FILENO) == 1);
}
