#include "platform/errors.h"

#include <QTest>

#include <cerrno>
#include <system_error>

class tst_Errors : public QObject {
    Q_OBJECT
private slots:
    void systemText_data();
    void systemText();
    void messageWording_data();
    void messageWording();
};

void tst_Errors::systemText_data() {
    QTest::addColumn<int>("errorNumber");
    QTest::newRow("missing") << ENOENT;
    QTest::newRow("denied") << EACCES;
    QTest::newRow("exists") << EEXIST;
    // The text is made in the caller's buffer only for numbers the system does not know.
    QTest::newRow("unknown") << 123456;
    QTest::newRow("negative") << -7;
}

// The library's own error category words errno values independently of ours.
void tst_Errors::systemText() {
    QFETCH(int, errorNumber);
    const QString expected =
        QString::fromLocal8Bit(std::generic_category().message(errorNumber).c_str());
    QCOMPARE(platform::systemErrorText(errorNumber), expected);
    QCOMPARE(platform::pathDetail(QStringLiteral("/srv/a b"), errorNumber),
             QStringLiteral("/srv/a b: ") + expected);
}

void tst_Errors::messageWording_data() {
    QTest::addColumn<int>("errorNumber");
    QTest::addColumn<QString>("message"); // empty: the system's own text, however worded
    // On Linux the reason is strerror's, never another system's wording of it.
    QTest::newRow("missing") << ENOENT << QStringLiteral("No such file or directory");
    QTest::newRow("denied") << EACCES << QStringLiteral("Permission denied");
    QTest::newRow("read-only") << EROFS << QStringLiteral("Read-only file system");
    QTest::newRow("busy") << ETXTBSY << QStringLiteral("Text file busy");
    QTest::newRow("full") << ENOSPC << QStringLiteral("No space left on device");
    QTest::newRow("other") << ELOOP << QString();
    QTest::newRow("unknown") << 123456 << QString();
}

void tst_Errors::messageWording() {
    QFETCH(int, errorNumber);
    QFETCH(QString, message);
    if (message.isEmpty())
        message = platform::systemErrorText(errorNumber);
    QCOMPARE(platform::systemErrorMessage(errorNumber), message);
}

QTEST_GUILESS_MAIN(tst_Errors)
#include "tst_errors.moc"
