/*
 * Shared command-line handling for the tools. parse adds the standard options, reads the arguments
 * without exiting, and handles help, version and stray positional arguments itself. Its optional
 * tells the caller whether to stop and with which code. Messages go through write, which flushes
 * so they appear in order with other output.
 */
#include "command_line/command_line.h"

#include <QCoreApplication>

#include <cstdio>

namespace command_line {

namespace {

void write(FILE* stream, const QString& text) {
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

QString version() {
    return QStringLiteral(QUORVIA_VERSION);
}

int usageError(const QString& message) {
    const QString name = QCoreApplication::applicationName();
    // With the name "lister" and the message "unexpected argument 'x'", this prints "lister:
    // unexpected argument 'x'" and then "Try 'lister --help' for more information.".
    write(stderr,
          QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n").arg(name, message));
    return exitUsage;
}

std::optional<int> parse(QCommandLineParser& parser, const QStringList& arguments,
                         bool allowPositional, QString* problem) {
    const auto wrongUsage = [problem](const QString& message) {
        if (problem)
            *problem = message;
        return usageError(message);
    };
    QCoreApplication::setApplicationVersion(version());
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    if (!parser.parse(arguments))
        return wrongUsage(parser.errorText());
    // --help and --version win over anything else given with them. The tools
    // have no toolkit options, so --help-all shows what --help does.
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        // The usage line names the program as typed, often a long build path.
        QString text = parser.helpText();
        const QString typed = QStringLiteral("Usage: ") + arguments.value(0);
        // When the help begins with "Usage: /build/bin/lister", that prefix is replaced by "Usage:
        // " followed by the application name.
        if (text.startsWith(typed))
            text.replace(0, typed.size(),
                         QStringLiteral("Usage: ") + QCoreApplication::applicationName());
        write(stdout, text);
        return 0;
    }
    if (parser.isSet(versionOption)) {
        write(stdout, QCoreApplication::applicationName() + u' ' + version() + u'\n');
        return 0;
    }
    // Only the first stray argument is named.
    if (!allowPositional && !parser.positionalArguments().isEmpty())
        return wrongUsage(
            QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));
    return std::nullopt;
}

QString trimmedValue(const QCommandLineParser& parser, const QString& name) {
    return parser.value(name).trimmed();
}

} // namespace command_line
