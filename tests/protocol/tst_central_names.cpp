// The one rule for central names: which are valid, in either form, and which
// are one file to a workstation.

#include "protocol/central_names.h"

#include <QTest>

using namespace Qt::StringLiterals;

class tst_CentralNames : public QObject {
    Q_OBJECT
private slots:
    void problem_data();
    void problem();
    void bytes_data();
    void bytes();
    void key_data();
    void key();
    void dotNames_data();
    void dotNames();
    void shown_data();
    void shown();
};

void tst_CentralNames::problem_data() {
    QTest::addColumn<QString>("name");
    // The separator gives the form a name is written in: backslash for the listed form and slash
    // for the walked form, as the rows below use them.
    QTest::addColumn<QChar>("separator");
    QTest::addColumn<QString>("problem"); // start of it; empty: the name is valid

    const QChar listed = u'\\';
    const QChar walked = u'/';
    QTest::newRow("plain") << u"SysAdmin.exe"_s << listed << QString();
    QTest::newRow("listed folder") << u"Relatorio\\RelSysAdmin.rav"_s << listed << QString();
    QTest::newRow("walked folder") << u"Relatorio/RelSysAdmin.rav"_s << walked << QString();
    QTest::newRow("blanks and accents") << u"Manuais\\relatório final.pdf"_s << listed << QString();
    QTest::newRow("dots inside") << u"a..b\\..c"_s << listed << QString();
    QTest::newRow("dot name") << u".hidden.dll"_s << listed << QString();
    // These odd-looking rows must pass. A dotless i, a Kelvin sign and the replacement character
    // are ordinary characters here.
    QTest::newRow("dotless i and Kelvin sign") << u"ı\\K.dll"_s << listed << QString();
    QTest::newRow("replacement character itself") << u"\uFFFD.dll"_s << walked << QString();

    QTest::newRow("empty") << QString() << listed << u"the name is empty"_s;
    QTest::newRow("leading separator") << u"\\a.dll"_s << listed << u"the name is absolute"_s;
    QTest::newRow("leading slash walked")
        << u"/etc/passwd"_s << walked << u"the name is absolute"_s;
    // A letter followed by a colon at the start counts as absolute, even with no separator after
    // it.
    QTest::newRow("drive") << u"C:Windows"_s << listed << u"the name is absolute"_s;
    QTest::newRow("backslash in a walked part")
        << u"a\\b.dll"_s << walked << u"the name has a backslash"_s;
    QTest::newRow("slash in a listed part") << u"a/b.dll"_s << listed << u"the name has a slash"_s;
    QTest::newRow("colon") << u"file.txt:stream"_s << listed << u"the name has a colon"_s;
    QTest::newRow("control character")
        << u"a\nb.dll"_s << listed << u"the name has a character no file name may have"_s;
    QTest::newRow("delete character")
        << u"a\x7f.dll"_s << listed << u"the name has a character no file name may have"_s;
    // Looping over the string literal also visits its terminating NUL. The check skips it, so one
    // row is added for each of the six characters.
    for (const char16_t c : u"*?\"<>|")
        if (c != 0)
            QTest::addRow("reserved %c", char(c))
                << (u"a"_s + QChar(c) + u".dll"_s) << listed
                << u"the name has a character no file name may have"_s;
    QTest::newRow("parent") << u"..\\outside"_s << listed << u"the name has a \"..\" part"_s;
    QTest::newRow("parent inside") << u"a/../../b"_s << walked << u"the name has a \"..\" part"_s;
    QTest::newRow("dot part") << u".\\a"_s << listed << u"the name has a \".\" part"_s;
    QTest::newRow("double separator") << u"a\\\\b"_s << listed << u"the name has an empty part"_s;
    QTest::newRow("trailing separator") << u"a/"_s << walked << u"the name has an empty part"_s;
    QTest::newRow("trailing blank")
        << u"x.dll "_s << listed << u"the name has a part that ends in a blank or a dot"_s;
    QTest::newRow("trailing dot") << u"x.dll."_s << listed
                                  << u"the name has a part that ends in a blank or a dot"_s;
    // The expected text only has to be a prefix of the message. This shorter text therefore
    // matches the same "ends in a blank or a dot" message as the rows above.
    QTest::newRow("folder with a trailing blank")
        << u"Relatorio \\x.rav"_s << listed << u"the name has a part that ends in a blank"_s;
}

void tst_CentralNames::problem() {
    QFETCH(QString, name);
    QFETCH(QChar, separator);
    QFETCH(QString, problem);
    const QString found = protocol::centralNameProblem(QStringView(name), separator);
    // An empty expected text demands no problem at all. Otherwise the message only has to begin
    // with it, and the message is printed when it does not.
    if (problem.isEmpty())
        QCOMPARE(found, QString());
    else
        QVERIFY2(found.startsWith(problem), qPrintable(found));
    // The bytes of a valid text get the same verdict as the text.
    QCOMPARE(protocol::centralNameProblem(QByteArrayView(name.toUtf8()), separator), found);
}

void tst_CentralNames::bytes_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("valid");
    QTest::newRow("ascii") << QByteArray("a.dll") << true;
    QTest::newRow("utf-8") << QByteArray("relat\xc3\xb3rio.pdf") << true;
    // Every row after the first two is a byte string that is not valid UTF-8, as its row name
    // says. Each of them must give the one fixed message.
    QTest::newRow("stray byte") << QByteArray("\xff.dll") << false;
    QTest::newRow("latin-1 letter") << QByteArray("relat\xf3rio.pdf") << false;
    QTest::newRow("truncated sequence") << QByteArray("a\xc3") << false;
    // The literal is split so that the b is not read as one more hex digit of the escape before
    // it.
    QTest::newRow("overlong slash") << QByteArray("a\xc0\xaf"
                                                  "b")
                                    << false;
    QTest::newRow("encoded surrogate") << QByteArray("\xed\xa0\x80.dll") << false;
}

void tst_CentralNames::bytes() {
    QFETCH(QByteArray, name);
    QFETCH(bool, valid);
    // None of these rows contains a slash byte, so only the encoding decides the verdict.
    const QString found = protocol::centralNameProblem(QByteArrayView(name), u'/');
    QCOMPARE(found.isEmpty(), valid);
    if (!valid)
        QCOMPARE(found, u"the name is not valid UTF-8"_s);
}

void tst_CentralNames::key_data() {
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("same");
    // Equal keys mean that two names are one file to a workstation. Letter case and the choice of
    // separator do not count.
    QTest::newRow("letter case") << u"A.dll"_s << u"a.dll"_s << true;
    QTest::newRow("folders in case") << u"Relatorio\\X.rav"_s << u"RELATORIO\\x.RAV"_s << true;
    QTest::newRow("either separator") << u"Relatorio/X.rav"_s << u"relatorio\\x.rav"_s << true;
    QTest::newRow("accents") << u"Relatório.pdf"_s << u"RELATÓRIO.PDF"_s << true;
    // One character in, one out, whatever the locale: the dotless i upper-cases
    // to I, the Kelvin sign stays itself, sharp s is not SS.
    QTest::newRow("dotless i") << u"ı.dll"_s << u"I.dll"_s << true;
    QTest::newRow("dotted capital I") << u"İ.dll"_s << u"i.dll"_s << false;
    QTest::newRow("Kelvin sign") << u"\u212A.dll"_s << u"k.dll"_s << false;
    QTest::newRow("sharp s") << u"straße.dll"_s << u"STRASSE.dll"_s << false;
    QTest::newRow("different names") << u"a.dll"_s << u"b.dll"_s << false;
}

void tst_CentralNames::key() {
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, same);
    QCOMPARE(protocol::centralNameKey(a) == protocol::centralNameKey(b), same);
    // A key is its own key: applying centralNameKey to a key returns it unchanged.
    QCOMPARE(protocol::centralNameKey(a), protocol::centralNameKey(protocol::centralNameKey(a)));
}

void tst_CentralNames::dotNames_data() {
    QTest::addColumn<QString>("part");
    QTest::addColumn<bool>("dot");
    // A dot name starts with a dot and has more after it. "." and ".." are not dot names, and a
    // dot later in the part does not count.
    QTest::newRow("hidden") << u".hidden.dll"_s << true;
    QTest::newRow("git") << u".git"_s << true;
    QTest::newRow("plain") << u"a.dll"_s << false;
    QTest::newRow("dot alone") << u"."_s << false;
    QTest::newRow("parent") << u".."_s << false;
    QTest::newRow("dot inside") << u"a.b"_s << false;
}

void tst_CentralNames::dotNames() {
    QFETCH(QString, part);
    QFETCH(bool, dot);
    // The UTF-16 view and the UTF-8 bytes of the same part must give the same answer.
    QCOMPARE(protocol::isDotName(QStringView(part)), dot);
    const QByteArray bytes = part.toUtf8();
    QCOMPARE(protocol::isDotName(std::string_view(bytes.constData(), std::size_t(bytes.size()))),
             dot);
}

void tst_CentralNames::shown_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << QByteArray("a.dll") << u"a.dll"_s;
    QTest::newRow("utf-8") << QByteArray("\xc4\xb1.dll") << u"ı.dll"_s;
    // Bytes that are not valid UTF-8, and control characters, are shown as a backslash, x and two
    // lower-case hex digits, such as \x0a for a line feed. Valid sequences are decoded.
    QTest::newRow("stray byte") << QByteArray("dir\xe9/a\xff.dll") << u"dir\\xe9/a\\xff.dll"_s;
    QTest::newRow("control character") << QByteArray("a\nb") << u"a\\x0ab"_s;
}

void tst_CentralNames::shown() {
    QFETCH(QByteArray, name);
    QFETCH(QString, shown);
    QCOMPARE(protocol::shownCentralName(name), shown);
}

QTEST_APPLESS_MAIN(tst_CentralNames)
#include "tst_central_names.moc"
