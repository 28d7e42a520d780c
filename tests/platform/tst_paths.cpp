/*
 * Tests the path helpers. joinPath turns backslashes into slashes, lets rooted names replace the
 * folder and rejects certain characters. childPath joins names read from disk without changing
 * them. isRootedPath and staysInside classify names. fileKey upper-cases letter by letter whatever
 * the locale, and sameFileKey and fileKeyHash must agree with fileKey. The executable is also its
 * own child process: main answers --file-key before any test runs, and fileKeyIgnoresTheLocale
 * starts it under a chosen locale environment.
 */
#include "platform/errors.h"
#include "platform/paths.h"

#include <QCoreApplication>
#include <QLocale>
#include <QProcess>
#include <QTest>

#include <cstring>

using namespace Qt::StringLiterals;

class TestPaths : public QObject {
    Q_OBJECT
private slots:
    void join_data();
    void join();
    void joinRejectsInvalidCharacters_data();
    void joinRejectsInvalidCharacters();
    void childPath_data();
    void childPath();
    void rooted_data();
    void rooted();
    void fileKeyIgnoresCase();
    void fileKeyIgnoresTheLocale_data();
    void fileKeyIgnoresTheLocale();
    void sameFileKeyAgreesWithTheKey_data();
    void sameFileKeyAgreesWithTheKey();
    void trailingSeparator();
};

void TestPaths::join_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    // With no folder, the name is returned alone, with its backslashes already turned into
    // slashes.
    QTest::newRow("empty folder") << QString() << u"a\\b.txt"_s << u"a/b.txt"_s;
    QTest::newRow("empty name") << u"/opt/q/"_s << QString() << u"/opt/q/"_s;
    QTest::newRow("both empty") << QString() << QString() << QString();
    QTest::newRow("folder with slash")
        << u"/opt/q/"_s << u"SysAdmin.exe"_s << u"/opt/q/SysAdmin.exe"_s;
    QTest::newRow("folder without separator")
        << u"/opt/q"_s << u"SysAdmin.exe"_s << u"/opt/q/SysAdmin.exe"_s;
    QTest::newRow("folder with backslash") << u"/opt/q\\"_s << u"x.dll"_s << u"/opt/q/x.dll"_s;
    // A folder ending in ':' gets no separator added, so "C:" and "x.dll" give "C:x.dll".
    QTest::newRow("folder ending in colon") << u"C:"_s << u"x.dll"_s << u"C:x.dll"_s;
    QTest::newRow("backslash is a folder boundary")
        << u"/opt/q/"_s << u"Relatorio\\RelSysAdmin.rav"_s << u"/opt/q/Relatorio/RelSysAdmin.rav"_s;
    QTest::newRow("rooted name wins") << u"/opt/q/"_s << u"/etc/x"_s << u"/etc/x"_s;
    // A leading backslash makes the name rooted: the folder is dropped and "\x.dll" becomes
    // "/x.dll".
    QTest::newRow("leading backslash is rooted") << u"/opt/q/"_s << u"\\x.dll"_s << u"/x.dll"_s;
    QTest::newRow("drive name is rooted") << u"/opt/q/"_s << u"D:\\x.dll"_s << u"D:/x.dll"_s;
    QTest::newRow("blanks kept") << u"/opt/my q"_s << u"a b.exe"_s << u"/opt/my q/a b.exe"_s;
}

void TestPaths::join() {
    QFETCH(QString, folder);
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(platform::joinPath(folder, name), expected);
}

// Each row puts one rejected character, such as |, ", <, a control character or *, into either the
// folder or the name.
void TestPaths::joinRejectsInvalidCharacters_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("name");
    QTest::newRow("pipe in name") << u"/opt"_s << u"a|b"_s;
    QTest::newRow("quote in folder") << u"/op\"t"_s << u"a"_s;
    QTest::newRow("less-than") << u"/opt"_s << u"<a"_s;
    QTest::newRow("control character") << u"/opt"_s << u"a\tb"_s;
    QTest::newRow("wildcard") << u"/opt"_s << u"*.exe"_s;
}

void TestPaths::joinRejectsInvalidCharacters() {
    QFETCH(QString, folder);
    QFETCH(QString, name);
    try {
        // The result is ignored. Returning at all fails the row.
        platform::joinPath(folder, name);
        QFAIL("no error raised");
    } catch (const platform::EArgumentException& e) {
        QCOMPARE(e.message(), u"Invalid characters in path"_s);
    }
}

void TestPaths::childPath_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    QTest::newRow("the walk's root") << QString() << u"a.dll"_s << u"a.dll"_s;
    QTest::newRow("no name") << u"/srv/q"_s << QString() << u"/srv/q"_s;
    QTest::newRow("both empty") << QString() << QString() << QString();
    QTest::newRow("a folder") << u"Relatorio"_s << u"a.rav"_s << u"Relatorio/a.rav"_s;
    QTest::newRow("a folder ending in /") << u"/srv/q/"_s << u"a.dll"_s << u"/srv/q/a.dll"_s;
    // Names as read from disk: nothing is converted, checked or taken as rooted.
    QTest::newRow("a backslash stays") << u"/srv/q"_s << u"a\\b.dll"_s << u"/srv/q/a\\b.dll"_s;
    QTest::newRow("a pipe stays") << u"/srv/q"_s << u"a|b"_s << u"/srv/q/a|b"_s;
    // Exactly one '/' is added and the name is not treated as rooted, so "/srv/q" and "/etc" give
    // "/srv/q//etc".
    QTest::newRow("a leading / stays") << u"/srv/q"_s << u"/etc"_s << u"/srv/q//etc"_s;
}

void TestPaths::childPath() {
    QFETCH(QString, folder);
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(platform::childPath(folder, name), expected);
    // The same for the raw bytes of names.
    QCOMPARE(platform::childPath(folder.toUtf8(), name.toUtf8().constData()), expected.toUtf8());
}

void TestPaths::rooted_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("rooted");
    QTest::addColumn<bool>("inside"); // names something inside the folder it is relative to
    QTest::newRow("plain") << u"a.exe"_s << false << true;
    QTest::newRow("relative folder") << u"Relatorio\\a.rav"_s << false << true;
    QTest::newRow("unc") << u"\\\\server\\share"_s << true << false;
    QTest::newRow("slash") << u"/x"_s << true << false;
    QTest::newRow("drive") << u"c:\\x"_s << true << false;
    // A digit before the colon is not a drive, so "1:x" counts as relative and inside.
    QTest::newRow("digit colon") << u"1:x"_s << false << true;
    // An empty name is neither rooted nor inside.
    QTest::newRow("empty") << QString() << false << false;
    QTest::newRow("up and out") << u"../../etc/passwd"_s << false << false;
    QTest::newRow("up in the middle") << u"Relatorio/../../x.exe"_s << false << false;
    // ".." segments that climb above the start count as leaving the folder with either separator.
    // Dots that are merely part of a name do not count.
    QTest::newRow("up with backslashes") << u"a\\..\\..\\x"_s << false << false;
    QTest::newRow("dots in a name") << u"..a..exe"_s << false << true;
    QTest::newRow("current folder") << u"./a.exe"_s << false << true;
}

void TestPaths::rooted() {
    QFETCH(QString, name);
    QFETCH(bool, rooted);
    QFETCH(bool, inside);
    QCOMPARE(platform::isRootedPath(name), rooted);
    QCOMPARE(platform::staysInside(name), inside);
}

void TestPaths::fileKeyIgnoresCase() {
    // Upper-casing covers letters only. The backslash and the dots stay as they are.
    QCOMPARE(platform::fileKey(u"Relatorio\\RelSysAdmin.rav"_s), u"RELATORIO\\RELSYSADMIN.RAV"_s);
    QCOMPARE(platform::fileKey(u"sysadmin.exe"_s), platform::fileKey(u"SysAdmin.EXE"_s));
    QCOMPARE(platform::fileKey(u"relatório"_s), u"RELATÓRIO"_s);
}

void TestPaths::trailingSeparator() {
    QCOMPARE(platform::withTrailingSeparator(u"/a"_s), u"/a/"_s);
    QCOMPARE(platform::withTrailingSeparator(u"/a/"_s), u"/a/"_s);
    // A trailing backslash already counts as a separator, so nothing is added.
    QCOMPARE(platform::withTrailingSeparator(u"\\\\srv\\share\\"_s), u"\\\\srv\\share\\"_s);
}

void TestPaths::fileKeyIgnoresTheLocale_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("key");
    const QList<std::pair<QString, QString>> names = {
        {u"COMMON.INI"_s, u"COMMON.INI"_s},
        {u"finance.exe"_s, u"FINANCE.EXE"_s},
        {u"Relatorio\\RelSysAdmin.rav"_s, u"RELATORIO\\RELSYSADMIN.RAV"_s},
        {u"Relatório\\Ação Cirúrgica.rav"_s, u"RELATÓRIO\\AÇÃO CIRÚRGICA.RAV"_s},
        {u"straße.dll"_s, u"STRAßE.DLL"_s}, // one letter stays one letter
        {u"STRASSE.dll"_s, u"STRASSE.DLL"_s},
        {u"ıi.dll"_s, u"II.DLL"_s},
    };
    // Seven names in three locales make 21 rows. tr_TR matters because its own case rules would
    // map 'i' to a dotted capital, while the key must be "II".
    for (const QString& locale : {u"C"_s, u"pt_BR.UTF-8"_s, u"tr_TR.UTF-8"_s})
        for (const auto& [name, key] : names)
            QTest::addRow("%s: %s", qPrintable(locale), qPrintable(name)) << locale << name << key;
}

// The key is computed in a child started under the locale, as the launcher starts
// under the user's, and in this process under the same default locale.
void TestPaths::fileKeyIgnoresTheLocale() {
    QFETCH(QString, locale);
    QFETCH(QString, name);
    QFETCH(QString, key);
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& variable : {u"LANG"_s, u"LC_ALL"_s, u"LC_CTYPE"_s})
        environment.insert(variable, locale);
    environment.remove(u"LANGUAGE"_s);
    child.setProcessEnvironment(environment);
    // Runs this same executable. main treats --file-key before QTest sees any argument.
    child.start(QCoreApplication::applicationFilePath(), {u"--file-key"_s, name});
    QVERIFY(child.waitForFinished());
    QCOMPARE(child.exitCode(), 0);
    // The child writes the key with no newline, so the output is compared exactly.
    QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()), key);

    const QLocale previous;
    // The part before '.' gives "C", "pt_BR" or "tr_TR". The default is restored before QCOMPARE,
    // because a failing QCOMPARE returns and would leave the locale set for later rows.
    QLocale::setDefault(QLocale(locale.section(u'.', 0, 0)));
    const QString here = platform::fileKey(name);
    QLocale::setDefault(previous);
    QCOMPARE(here, key);
}

void TestPaths::sameFileKeyAgreesWithTheKey_data() {
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::newRow("one name") << u"SysAdmin.exe"_s << u"SysAdmin.exe"_s;
    QTest::newRow("letter case") << u"Relatorio\\RelSysAdmin.rav"_s
                                 << u"RELATORIO\\relsysadmin.RAV"_s;
    QTest::newRow("accents") << u"Relatório\\Ação.rav"_s << u"RELATÓRIO\\AÇÃO.RAV"_s;
    // fileKey keeps ß as one letter, so "STRAßE" and "STRASSE" give different keys and sameFileKey
    // must return false.
    QTest::newRow("one letter stays one") << u"straße.dll"_s << u"STRASSE.dll"_s;
    QTest::newRow("dotless i") << u"ıi.dll"_s << u"II.DLL"_s;
    QTest::newRow("other names") << u"a.dll"_s << u"b.dll"_s;
    // The trailing blank gives keys of different lengths.
    QTest::newRow("one longer") << u"a.dll"_s << u"a.dll "_s;
    QTest::newRow("empty") << QString() << QString();
    // U+10428 is the lower-case letter of U+10400: one character, two units.
    QTest::newRow("outside the first plane") << u"\U00010428.dll"_s << u"\U00010400.DLL"_s;
    QTest::newRow("a pair against two single units")
        << u"\U00010428"_s << QString(QChar(0xD801)) + QChar(0xDC00);
    QTest::newRow("a lone surrogate")
        << QString(QChar(0xD801)) + u"a"_s << QString(QChar(0xD801)) + u"A"_s;
}

// Comparing and hashing without the key must say what comparing the keys says.
void TestPaths::sameFileKeyAgreesWithTheKey() {
    QFETCH(QString, a);
    QFETCH(QString, b);
    const bool sameKey = platform::fileKey(a) == platform::fileKey(b);
    QCOMPARE(platform::sameFileKey(a, b), sameKey);
    // Checking both argument orders requires sameFileKey to give the same answer whichever name
    // comes first.
    QCOMPARE(platform::sameFileKey(b, a), sameKey);
    if (sameKey)
        QCOMPARE(platform::fileKeyHash(a, 7), platform::fileKeyHash(b, 7));
    const QString longName = QString(300, u'x') + a;
    // A 300-character prefix that differs only in case must not change the answer.
    QCOMPARE(platform::sameFileKey(longName, QString(300, u'X') + b), sameKey);
}

int main(int argc, char* argv[]) {
    // Child mode of fileKeyIgnoresTheLocale: print one name's key.
    if (argc == 3 && std::strcmp(argv[1], "--file-key") == 0) {
        QCoreApplication app(argc, argv);
        const QByteArray key = platform::fileKey(QString::fromUtf8(argv[2])).toUtf8();
        // The child exits with 1 if stdout takes fewer bytes than the key, which fails the
        // parent's exit-code check.
        return std::fwrite(key.constData(), 1, size_t(key.size()), stdout) == size_t(key.size())
                   ? 0
                   : 1;
    }
    QCoreApplication app(argc, argv);
    TestPaths test;
    // qExec runs every private slot, applying each _data function to its test.
    return QTest::qExec(&test, argc, argv);
}
#include "tst_paths.moc"
