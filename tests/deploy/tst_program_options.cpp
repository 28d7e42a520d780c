// The command lines of the shipped programs, run as real processes: one
// behaviour for --help, --version, --opt=value and wrong usage.

#include "test_process.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

using test_process::Outcome;

constexpr int ProcessTimeoutMs = 60000;

// Rows every shipped program must pass; {name} is the program's name. A
// command line that would start work needs a real folder: {dir}.
void genericRows(const QString& name, const QStringList& valueOption) {
    // Every usage error in these rows ends with this line on standard error, after the program's
    // own message.
    const QString tryHelp = u"Try '"_s + name + u" --help' for more information.\n"_s;
    // The name is escaped only for the standard output patterns. The error rows compare standard
    // error literally, so they use the plain name.
    const QString n = QRegularExpression::escape(name);
    // The pattern must cover the whole output. It starts at the usage line and needs --version
    // somewhere after it. (.|\n)* is used because "." alone does not cross line ends.
    QTest::addRow("%s --help", qPrintable(name))
        << QStringList{u"--help"_s} << 0
        << u"Usage: "_s + n + u" \\[options\\]\n(.|\n)*--version(.|\n)*"_s << QString();
    // --help offers it, so it must work.
    QTest::addRow("%s --help-all", qPrintable(name))
        << QStringList{u"--help-all"_s} << 0
        << u"Usage: "_s + n + u" \\[options\\]\n(.|\n)*--version(.|\n)*"_s << QString();
    // An unknown option is reported, with exit code 64 and nothing on standard output, even though
    // --help follows it on the same command line.
    QTest::addRow("%s wrong usage wins over --help", qPrintable(name))
        << QStringList{u"--no-such-option"_s, u"--help"_s} << 64 << QString()
        << name + u": Unknown option 'no-such-option'.\n"_s + tryHelp;
    // Standard output must be exactly "name VERSION" and a line end. The version is escaped so its
    // dots match only dots.
    QTest::addRow("%s --version", qPrintable(name))
        << QStringList{u"--version"_s} << 0
        << n + u" "_s + QRegularExpression::escape(QStringLiteral(QUORVIA_VERSION)) + u"\n"_s
        << QString();
    QTest::addRow("%s -v", qPrintable(name))
        << QStringList{u"-v"_s} << 0
        << n + u" "_s + QRegularExpression::escape(QStringLiteral(QUORVIA_VERSION)) + u"\n"_s
        << QString();
    // The message names the option without its dashes and without the "=1" value.
    QTest::addRow("%s unknown option", qPrintable(name))
        << QStringList{u"--bogus=1"_s} << 64 << QString()
        << name + u": Unknown option 'bogus'.\n"_s + tryHelp;
    // valueOption ends with an option that needs a value and gets none. Any options before it keep
    // the rest of the line valid. Example: {"--shared-files", "--dir"} gives "Missing value after
    // '--dir'.".
    QTest::addRow("%s missing value", qPrintable(name))
        << valueOption << 64 << QString()
        << name + u": Missing value after '"_s + valueOption.constLast() + u"'.\n"_s + tryHelp;
}

// Every row's << values must follow the order and types of these four columns.
void addColumns() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out"); // a pattern for the whole standard output
    QTest::addColumn<QString>("err"); // the whole standard error, {dir} expanded
}

// Runs one row: the program with the row's arguments, then the exit code, the whole standard
// output and the whole standard error are checked.
void check(const QString& program) {
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);

    // Each row gets a new, empty folder, removed when dir leaves scope. This is how "{dir}/none"
    // never exists.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // arguments is the local copy made by QFETCH, so the replacement does not touch the row.
    for (QString& argument : arguments)
        argument.replace(u"{dir}"_s, dir.path());
    const Outcome outcome = test_process::run(program, arguments, ProcessTimeoutMs);
    QCOMPARE(outcome.exitCode, exitCode);
    // The anchored pattern must match all of standard output, not just part of it. On failure the
    // actual output is printed.
    QVERIFY2(
        QRegularExpression(QRegularExpression::anchoredPattern(out)).match(outcome.out).hasMatch(),
        qPrintable(outcome.out));
    // err is copied before replace, since replace changes the string it is called on.
    QCOMPARE(outcome.err, QString(err).replace(u"{dir}"_s, dir.path()));
}

} // namespace

// One _data/test pair per program. Each test runs check() on the binary path given by a
// string-literal macro.
class ProgramOptionsTest : public QObject {
    Q_OBJECT

private slots:
    void update_data();
    void update();
    void fileserver_data();
    void fileserver();
    void publish_data();
    void publish();
    void fleet_data();
    void fleet();
};

void ProgramOptionsTest::update_data() {
    addColumns();
    const QString name = u"quorvia-update"_s;
    // --shared-files comes first so the command line is valid except for the value missing after
    // --dir.
    genericRows(name, {u"--shared-files"_s, u"--dir"_s});
    const QString tryHelp = u"Try 'quorvia-update --help' for more information.\n"_s;
    // Expected on exit code 2: the options were accepted, and the run then failed on the folder.
    const QString missingFolder =
        u"quorvia-update: installation folder {dir}/none: No such file or directory\n"_s;

    // Both spellings of a value reach the run: the missing folder is named.
    QTest::newRow("--opt value") << QStringList{u"--dir"_s, u"{dir}/none"_s, u"--shared-files"_s}
                                 << 2 << QString() << missingFolder;
    QTest::newRow("--opt=value") << QStringList{u"--dir={dir}/none"_s, u"--shared-files"_s} << 2
                                 << QString() << missingFolder;
    // Blanks around a value are trimmed: " {dir}/none " is reported as {dir}/none. Here --module
    // gives the work instead of --shared-files.
    QTest::newRow("value with blanks") << QStringList{u"--dir= {dir}/none "_s, u"--module= X.exe"_s}
                                       << 2 << QString() << missingFolder;
    // A flag that takes no value is a usage error when given one with "=".
    QTest::newRow("a value for a flag")
        << QStringList{u"--shared-files=yes"_s} << 64 << QString()
        << u"quorvia-update: Unexpected value after '--shared-files'.\n"_s + tryHelp;
    // Plain arguments are not accepted; the first one is named in the message.
    QTest::newRow("a stray argument")
        << QStringList{u"--shared-files"_s, u"SysAdmin.exe"_s} << 64 << QString()
        << u"quorvia-update: unexpected argument 'SysAdmin.exe'\n"_s + tryHelp;
    // {dir} exists, so the only fault is that neither --module nor --shared-files was given.
    QTest::newRow("nothing to do")
        << QStringList{u"--dir"_s, u"{dir}"_s} << 64 << QString()
        << u"quorvia-update: nothing to do: give --module NAME, --shared-files or both\n"_s +
               tryHelp;
}

void ProgramOptionsTest::update() {
    // QStringLiteral requires QUORVIA_UPDATE_BINARY to expand to a string literal.
    check(QStringLiteral(QUORVIA_UPDATE_BINARY));
}

void ProgramOptionsTest::fileserver_data() {
    addColumns();
    // Only the options every program has: the server's own are changing.
    genericRows(u"quorvia-fileserver"_s, {u"--root"_s});
}

void ProgramOptionsTest::fileserver() {
    check(QStringLiteral(QUORVIA_FILESERVER_BINARY));
}

void ProgramOptionsTest::publish_data() {
    addColumns();
    const QString name = u"quorvia-publish"_s;
    genericRows(name, {u"--check"_s, u"--root"_s});
    const QString tryHelp = u"Try 'quorvia-publish --help' for more information.\n"_s;
    const QString missingFolder =
        u"quorvia-publish: cannot read the folder {dir}/none: No such file or directory\n"_s;
    // The blanks are trimmed, so the folder that cannot be read is named without them.
    QTest::newRow("publish --opt=value")
        << QStringList{u"--root= {dir}/none "_s, u"--check"_s} << 2 << QString() << missingFolder;
    QTest::newRow("publish without a folder")
        << QStringList{u"--check"_s} << 64 << QString()
        << u"quorvia-publish: give the central copy's folder with --root DIR\n"_s + tryHelp;
    // A --root value that is blank after trimming gets the same message as no --root at all.
    QTest::newRow("publish blank folder")
        << QStringList{u"--root= "_s} << 64 << QString()
        << u"quorvia-publish: give the central copy's folder with --root DIR\n"_s + tryHelp;
    // {dir} exists, so the empty --sign value is the only fault.
    QTest::newRow("publish blank key")
        << QStringList{u"--root={dir}"_s, u"--sign="_s} << 64 << QString()
        << u"quorvia-publish: --sign needs a value that is not blank\n"_s + tryHelp;
    // The folder and the key are both valid; only combining --check with --sign is refused.
    QTest::newRow("publish check and sign")
        << QStringList{u"--root={dir}"_s, u"--check"_s, u"--sign=k"_s} << 64 << QString()
        << u"quorvia-publish: --check writes nothing and signs nothing: leave out --sign\n"_s +
               tryHelp;
}

void ProgramOptionsTest::publish() {
    check(QStringLiteral(QUORVIA_PUBLISH_BINARY));
}

void ProgramOptionsTest::fleet_data() {
    addColumns();
    const QString name = u"quorvia-fleet"_s;
    const QString tryHelp = u"Try 'quorvia-fleet --help' for more information.\n"_s;
    // Its usage names the server's URL, so not every generic row applies.
    QTest::newRow("quorvia-fleet --help")
        << QStringList{u"--help"_s} << 0
        << u"Usage: quorvia-fleet \\[options\\] URL\n(.|\n)*--reset(.|\n)*"_s << QString();
    QTest::newRow("quorvia-fleet --version")
        << QStringList{u"--version"_s} << 0
        << u"quorvia-fleet "_s + QRegularExpression::escape(QStringLiteral(QUORVIA_VERSION)) +
               u"\n"_s
        << QString();
    QTest::newRow("quorvia-fleet unknown option")
        << QStringList{u"--bogus=1"_s} << 64 << QString()
        << name + u": Unknown option 'bogus'.\n"_s + tryHelp;
    // An empty argument list is a usage error, not a run.
    QTest::newRow("quorvia-fleet no URL") << QStringList{} << 64 << QString()
                                          << name + u": give the server's URL, once\n"_s + tryHelp;
    // The scheme is checked before anything else is done. The quoted URL in the message drops the
    // trailing slash that was given.
    QTest::newRow("quorvia-fleet not HTTP")
        << QStringList{u"ftp://central/"_s} << 64 << QString()
        << name + u": the URL must be http:// or https://, not \"ftp://central\"\n"_s + tryHelp;
    // The URL here is valid, so the --status value is the only error.
    QTest::newRow("quorvia-fleet unknown status")
        << QStringList{u"--status=lost"_s, u"http://127.0.0.1:1"_s} << 64 << QString()
        << name + u": --status is current, behind, failing, offline or waiting\n"_s + tryHelp;
}

void ProgramOptionsTest::fleet() {
    check(QStringLiteral(QUORVIA_FLEET_BINARY));
}

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(ProgramOptionsTest)
#include "tst_program_options.moc"
