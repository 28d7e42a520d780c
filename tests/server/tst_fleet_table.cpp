// quorvia-fleet's table of a /fleet.json answer: one line per workstation,
// counts at the end, nothing a workstation sent that a terminal would obey.

#include "fleet_table.h"

#include <QTest>

using namespace Qt::StringLiterals;

class TestFleetTable : public QObject {
    Q_OBJECT

private slots:
    void table();
    void refusedAnswers_data();
    void refusedAnswers();
};

void TestFleetTable::table() {
    const QByteArray answer =
        R"([{"hostname":"desk-1","workstation":"a","release":7,"status":"current",
             "lastSeen":"2026-12-13T10:00:00Z","lastProblem":null},
            {"hostname":"desk\u001b[31m-2","workstation":"b","release":null,"status":"failing",
             "lastSeen":"2026-12-13T11:00:00Z","lastProblem":"Estoque.exe: not as signed"}])";
    const QStringList lines = fleet_command::fleetTable(answer).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines[0].startsWith(u"HOST"_s));
    QVERIFY(lines[0].contains(u"LAST PROBLEM"_s));
    QCOMPARE(lines[1].simplified(), u"desk-1 7 current 2026-12-13T10:00:00Z -"_s);
    // The escape is shown, not obeyed.
    QCOMPARE(lines[2].simplified(),
             u"desk?[31m-2 - failing 2026-12-13T11:00:00Z Estoque.exe: not as signed"_s);
    // Columns line up: the release starts at the same place on every line.
    QCOMPARE(lines[1].indexOf(u" 7 "_s) + 1, lines[0].indexOf(u"RELEASE"_s));
    QCOMPARE(lines[3], u"2 workstations: current 1, failing 1"_s);
    QCOMPARE(fleet_command::fleetTable("[]").split(u'\n', Qt::SkipEmptyParts).last(),
             u"0 workstations"_s);
}

void TestFleetTable::refusedAnswers_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("not JSON") << QByteArray("<html>");
    QTest::newRow("an object") << QByteArray(R"({"hostname":"a"})");
    QTest::newRow("an element not an object") << QByteArray("[1]");
    QTest::newRow("host name an object") << QByteArray(R"([{"hostname":{}}])");
}

void TestFleetTable::refusedAnswers() {
    QFETCH(QByteArray, answer);
    QVERIFY_THROWS_EXCEPTION(fleet_command::EFleetAnswer, fleet_command::fleetTable(answer));
}

QTEST_GUILESS_MAIN(TestFleetTable)
#include "tst_fleet_table.moc"
