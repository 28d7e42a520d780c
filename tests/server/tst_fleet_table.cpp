// quorvia-fleet's table of a /fleet.json answer: one line per workstation,
// counts at the end, nothing a workstation sent that a terminal would obey.

#include "fleet_table.h"

#include "protocol/fleet_entry.h"

#include <QTest>

using namespace Qt::StringLiterals;

// Checks how fleet_command reads a fleet answer. fleetTable turns a JSON array of workstation
// entries into a header line, one padded row per entry and a closing count line, and it replaces
// control characters so that none reach the terminal. Rows are compared after simplified(), so the
// padding is checked in one place only, by lining the release column up with its heading. One case
// writes entries with fleetEntriesJson, reads them back with parseFleetEntries and then tabulates
// that same text. resetWorkstations is checked on its own, and a data-driven case lists answers
// that fleetTable must refuse by throwing EFleetAnswer.
class TestFleetTable : public QObject {
    Q_OBJECT

private slots:
    void table();
    void waitingAndDiffering();
    void resetAnswer();
    void refusedAnswers_data();
    void refusedAnswers();
};

void TestFleetTable::table() {
    // The second entry's host name holds an ESC control character and its release is null, so its
    // row checks both the replacement of control characters and the placeholder for a missing
    // value.
    const QByteArray answer =
        R"([{"hostname":"desk-1","workstation":"a","release":7,"status":"current",
             "lastSeen":"2026-12-13T10:00:00Z","lastProblem":null},
            {"hostname":"desk\u001b[31m-2","workstation":"b","release":null,"status":"failing",
             "lastSeen":"2026-12-13T11:00:00Z","lastProblem":"Estoque.exe: not as signed"}])";
    // SkipEmptyParts drops any empty piece, such as one after a trailing newline, so the list
    // holds only the printed lines.
    const QStringList lines = fleet_command::fleetTable(answer).split(u'\n', Qt::SkipEmptyParts);
    // The table has a header, one row per entry and a count line, so 2 entries give 4 lines.
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines[0].startsWith(u"HOST"_s));
    QVERIFY(lines[0].contains(u"LAST PROBLEM"_s));
    // simplified() collapses the column padding to single blanks; a null lastProblem is printed as
    // a dash.
    QCOMPARE(lines[1].simplified(), u"desk-1 7 current 2026-12-13T10:00:00Z -"_s);
    // The escape is shown, not obeyed.
    QCOMPARE(lines[2].simplified(),
             u"desk?[31m-2 - failing 2026-12-13T11:00:00Z Estoque.exe: not as signed"_s);
    // Columns line up: the release starts at the same place on every line.
    QCOMPARE(lines[1].indexOf(u" 7 "_s) + 1, lines[0].indexOf(u"RELEASE"_s));
    // The count line gives each status that occurs with how many entries have it, here one current
    // and one failing.
    QCOMPARE(lines[3], u"2 workstations: current 1, failing 1"_s);
    // An empty array still yields a count line, and with no entries the status breakdown after the
    // colon is left out.
    QCOMPARE(fleet_command::fleetTable("[]").split(u'\n', Qt::SkipEmptyParts).last(),
             u"0 workstations"_s);
}

// Entries as the server writes them (protocol::FleetEntry): a workstation
// behind for its installed files, and one waiting to be let back in.
void TestFleetTable::waitingAndDiffering() {
    // This entry is filled the way the server fills it, including the differing-files and refusal
    // fields that the raw JSON above never sets.
    protocol::FleetEntry behind;
    behind.hostname = "desk-3";
    behind.workstation = "c";
    behind.release = 7;
    behind.status = "behind";
    behind.lastSeen = "2026-12-13T09:00:00Z";
    behind.differing = 2;
    behind.differingFiles = {"Estoque.exe", "Caixa.dll"};
    protocol::FleetEntry waiting;
    waiting.hostname = "desk-4";
    waiting.workstation = "d";
    waiting.status = protocol::WaitingStatus;
    waiting.lastSeen = "2026-12-01T09:00:00Z";
    waiting.refused = 3;
    waiting.firstRefusedAt = "2026-12-12T08:00:00Z";
    waiting.lastRefusedAt = "2026-12-13T08:00:00Z";
    // The text comes from the protocol's own writer, so the table is tested on exactly what the
    // server produces.
    const std::string json = protocol::fleetEntriesJson({behind, waiting});
    // Read back, the same entries.
    const std::vector<protocol::FleetEntry> back = protocol::parseFleetEntries(json);
    // The round trip must keep the file list and the 64-bit refusal count, or the table below
    // would be built from lost fields.
    QCOMPARE(back.size(), std::size_t{2});
    QCOMPARE(back[0].differingFiles, behind.differingFiles);
    QCOMPARE(back[1].refused, std::uint64_t{3});
    QCOMPARE(back[1].lastRefusedAt, waiting.lastRefusedAt);
    const QStringList lines =
        fleet_command::fleetTable(QByteArray::fromStdString(json)).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 4);
    // For a behind entry, the problem column gives the count of differing files, names only the
    // first one and then shows an ellipsis.
    QCOMPARE(lines[1].simplified(),
             u"desk-3 7 behind 2026-12-13T09:00:00Z 2 installed files differ: Estoque.exe, ..."_s);
    // For a waiting entry, the time column shows lastRefusedAt instead of lastSeen. The problem
    // column gives the refusal count, the time of the first refusal and a pointer to --reset.
    QCOMPARE(lines[2].simplified(),
             u"desk-4 - waiting 2026-12-13T08:00:00Z 3 reports refused since 2026-12-12T08:00:00Z: "
             "--reset lets it back in"_s);
    QCOMPARE(lines[3], u"2 workstations: behind 1, waiting 1"_s);
}

void TestFleetTable::resetAnswer() {
    // The ESC in a returned name becomes a question mark, as it does in the table.
    QCOMPARE(fleet_command::resetWorkstations(R"({"reset":true,"workstations":["a","b\u001b"]})"),
             (QStringList{u"a"_s, u"b?"_s}));
    // An answer without a workstations list, and even one that is not JSON, gives an empty list
    // instead of an exception.
    QCOMPARE(fleet_command::resetWorkstations(R"({"reset":true})"), QStringList());
    QCOMPARE(fleet_command::resetWorkstations("<html>"), QStringList());
}

// Each row is an answer that must make fleetTable throw. The top level must be an array of objects
// and each field must have its expected JSON type, so a release sent as text is refused rather
// than converted.
void TestFleetTable::refusedAnswers_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("not JSON") << QByteArray("<html>");
    QTest::newRow("an object") << QByteArray(R"({"hostname":"a"})");
    QTest::newRow("an element not an object") << QByteArray("[1]");
    QTest::newRow("host name an object") << QByteArray(R"([{"hostname":{}}])");
    QTest::newRow("release a text") << QByteArray(R"([{"hostname":"a","release":"7"}])");
    QTest::newRow("differing files not a list")
        << QByteArray(R"([{"hostname":"a","differingFiles":"x"}])");
}

void TestFleetTable::refusedAnswers() {
    QFETCH(QByteArray, answer);
    // Only EFleetAnswer passes a row; another exception, or none at all, fails it.
    QVERIFY_THROWS_EXCEPTION(fleet_command::EFleetAnswer, fleet_command::fleetTable(answer));
}

QTEST_GUILESS_MAIN(TestFleetTable)
#include "tst_fleet_table.moc"
