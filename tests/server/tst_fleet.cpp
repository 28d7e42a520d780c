// The fleet on the server: reports taken, checked and refused, kept across a
// restart, shown to the administrator alone, and rendered so that what a
// workstation sends can never become markup.

#include "http_client.h"
#include "running_file_server.h"
#include "server/fleet.h"
#include "server/fleet_pages.h"
#include "server/fleet_report.h"
#include "server/fleet_view.h"

#include "protocol/fleet_entry.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <ctime>
#include <optional>

#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace test_http;

namespace {

// Pads the number to 30 digits after the two-letter start, so every identity is 32 characters long
// and string order matches numeric order; workstationId(7) is "ws" followed by 29 zeros and a 7.
// Identities this long are accepted, unlike the three-letter "abc" that badReports expects to be
// refused.
QString workstationId(int n) {
    return u"ws%1"_s.arg(n, 30, 10, QChar(u'0'));
}

// A complete report that the server accepts. Tests copy it and change single fields to make
// failing, behind or malformed variants. Release 7 with no failures, no problem and offline false
// is what the status rules count as current wherever 7 is the release compared against.
QJsonObject report(const QString& workstation, const QString& hostname = u"desk-1"_s) {
    return QJsonObject{{u"workstation"_s, workstation},
                       {u"hostname"_s, hostname},
                       {u"folder"_s, u"/opt/quorvia"_s},
                       {u"version"_s, u"2022.1.0"_s},
                       {u"release"_s, 7},
                       {u"checked"_s, 12},
                       {u"stale"_s, 1},
                       {u"fetched"_s, 1},
                       {u"failed"_s, 0},
                       {u"offline"_s, false}};
}

// Compact JSON, so the bytes sent are exactly the object's fields with no extra whitespace.
QByteArray json(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Sends one HTTP/1.1 request over a fresh connection and reads the whole answer. source picks the
// local address the connection comes from, which is how tests act as different clients
// (administrator or not, flooding or not). extraHeaders must already end each header with CRLF.
// headOnly sends the headers, including the declared Content-Length, but not the body.
HttpAnswer request(int port, const QByteArray& method, const QByteArray& target,
                   const QByteArray& body, const char* source = nullptr,
                   const QByteArray& extraHeaders = {}, bool headOnly = false) {
    const int fd = connectTo(port, source);
    // Connection: close makes the server end the connection after its answer, so reading until it
    // closes yields exactly one answer.
    QByteArray text = method + ' ' + target + " HTTP/1.1\r\nHost: fleet\r\nConnection: close\r\n";
    // Any POST declares a length even with an empty body, so an empty report is sent as
    // Content-Length 0 rather than as a request without a body.
    if (!body.isEmpty() || method == "POST")
        text +=
            "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
            "\r\n";
    // The bare CRLF after the extra headers ends the head; the body, if any, follows it directly.
    text += extraHeaders + "\r\n";
    // An oversized body is not sent: the server answers the head alone.
    if (!headOnly)
        text += body;
    sendAll(fd, text);
    // A HEAD answer carries headers but no body, so the reader is told not to wait for one.
    HttpAnswer answer = readAnswer(fd, method == "HEAD");
    ::close(fd);
    return answer;
}

HttpAnswer post(int port, const QByteArray& body, const char* source = nullptr) {
    return request(port, "POST", "/report", body, source);
}

// Returns an empty string when the answer has no "secret" field or is not JSON. Tests use this to
// check that a secret is issued only on registration.
QString secretOf(const HttpAnswer& answer) {
    return QJsonDocument::fromJson(answer.body).object().value(u"secret"_s).toString();
}

// The query is appended as given and must start with "?". A non-200 answer is only logged; its
// body then parses to an empty array, so the caller's size checks fail instead of crashing.
QJsonArray fleetJson(int port, const QByteArray& query = {}) {
    const HttpAnswer answer = request(port, "GET", "/fleet.json" + query, {});
    if (answer.status != 200)
        qWarning() << "fleet.json:" << answer.status << answer.body;
    return QJsonDocument::fromJson(answer.body).array();
}

// Naming a state folder is what turns the fleet on: noStateFolderNoReports shows that without one
// /report and /fleet answer 404.
server::ServerLimits fleetLimits(const QString& stateDir) {
    server::ServerLimits limits;
    limits.threads = 2;
    limits.fleet.stateDir = stateDir;
    return limits;
}

// A central copy of one file and a state folder beside it.
struct ServerFolders {
    // Both folders live inside this temporary directory and are removed with it when the struct
    // goes out of scope.
    QTemporaryDir dir;
    QString root = dir.filePath(u"central"_s);
    QString state = dir.filePath(u"state"_s);
    // Creates the central folder and writes one six-byte file into it. A short write stops the
    // test run at once, because noStateFolderNoReports downloads this file.
    ServerFolders() {
        QDir().mkpath(root);
        QFile file(root + u"/Modulo.exe"_s);
        if (!file.open(QIODevice::WriteOnly) || file.write("module") != 6)
            qFatal("cannot write the central copy");
    }
};

// The fleet.json answer read back as the administrator's tool reads it.
std::vector<protocol::FleetEntry> fleetEntries(int port) {
    // Parses the body whatever the status is, so a refused request shows up as an empty or short
    // vector.
    const HttpAnswer answer = request(port, "GET", "/fleet.json", {});
    return protocol::parseFleetEntries(answer.body.toStdString());
}

// Returns a pointer into the given vector, valid only while that vector lives, or nullptr when no
// entry has the identity. The QString is converted to std::string for the comparison because
// FleetEntry holds std::string.
const protocol::FleetEntry* entryOf(const std::vector<protocol::FleetEntry>& entries,
                                    const QString& id) {
    for (const protocol::FleetEntry& e : entries)
        if (e.workstation == id.toStdString())
            return &e;
    return nullptr;
}

// A report's answer and the secret it issued, if any, for a Fleet driven directly.
QString issuedSecret(const server::ReportAnswer& answer) {
    // Same as secretOf, but for the std::string body that Fleet::accept returns when a test drives
    // the fleet without HTTP.
    return QJsonDocument::fromJson(QByteArray::fromStdString(answer.body))
        .object()
        .value(u"secret"_s)
        .toString();
}

// Takes the report by value, so adding the secret never changes the caller's object. An empty
// secret means none is sent, which is how a first report registers.
std::string body(QJsonObject r, const QString& secret = {}) {
    if (!secret.isEmpty())
        r[u"secret"_s] = secret;
    return json(r).toStdString();
}

// What badReports does before the request under test: nothing, register workstation 1 from another
// address, or use up the sending address's allowance.
enum class Setup { None, Registered, Flood };

// The pages speak Portuguese unless asked otherwise.
const QByteArray inEnglish = "Accept-Language: en\r\n";

} // namespace

// Registers Setup with Qt's metatype system, which QTest::addColumn<Setup> and QFETCH need.
Q_DECLARE_METATYPE(Setup)

class TestFleet : public QObject {
    Q_OBJECT

private slots:
    void statusRules_data();
    void statusRules();
    void runTime_data();
    void runTime();
    void lateReportIsHistory();
    void waitingAndReset();
    void boundedFleet();
    void trickledBodyTimesOut();
    void badReports_data();
    void badReports();
    void registrationAndReset();
    void adminAddressesOnly();
    void adminBehindTrustedProxy();
    void pagesShowReportsAsText();
    void keptAcrossRestart();
    void retentionKeepsNewest();
    void fullQueueRefusesReport();
    void noStateFolderNoReports();
    void pageInBrowser();

    void relativeTime_data();
    void relativeTime();
    void preferredLanguage_data();
    void preferredLanguage();
    void csvField_data();
    void csvField();
    void cutText_data();
    void cutText();
    void fleetQuery_data();
    void fleetQuery();
    void searchSortAndGroups();
    void releaseProgressAndChart();
    void languageCsvAndEscaping();
    void bigFleetInBrowser_data();
    void bigFleetInBrowser();

private:
    // Filled on the first data row of bigFleetInBrowser and reused by the second, because storing
    // 5,000 reports once is the slow part.
    QTemporaryDir m_bigFleet; // 5,000 workstations' state folder, made once
    bool m_bigFleetMade = false;
    // The wall-clock second the big fleet was stored at. The last-seen times are fixed relative to
    // it, so their order stays the same for later rows.
    qint64 m_bigFleetNow = 0;
};

// Each row is a report and a served release, plus the expected status. The rows fix the
// precedence: offline, from the flag or from silence beyond the 24 hours passed in, beats failing;
// failing, from failed files or a run problem, beats behind; behind means a release other than the
// served one, or installed files that differ. Only what is left is current.
void TestFleet::statusRules_data() {
    QTest::addColumn<bool>("offline");
    QTest::addColumn<int>("failed");
    QTest::addColumn<QString>("problem");
    QTest::addColumn<int>("release"); // -1: none
    QTest::addColumn<int>("served");  // -1: no manifest
    QTest::addColumn<int>("hoursAgo");
    QTest::addColumn<int>("differing"); // -1: the report says nothing of its installed files
    QTest::addColumn<QString>("status");
    QTest::newRow("served release") << false << 0 << QString() << 7 << 7 << 0 << -1 << u"current"_s;
    QTest::newRow("served release, all installed as released")
        << false << 0 << QString() << 7 << 7 << 0 << 0 << u"current"_s;
    // Not the served one is not current, whichever way it differs.
    QTest::newRow("later than served")
        << false << 0 << QString() << 8 << 7 << 0 << -1 << u"behind"_s;
    // With no manifest served there is nothing to be behind, so even a report naming no release
    // counts as current.
    QTest::newRow("no manifest served")
        << false << 0 << QString() << -1 << -1 << 0 << -1 << u"current"_s;
    QTest::newRow("older release") << false << 0 << QString() << 6 << 7 << 0 << -1 << u"behind"_s;
    // Once a release is served, a report that names none counts as behind.
    QTest::newRow("no release accepted")
        << false << 0 << QString() << -1 << 7 << 0 << -1 << u"behind"_s;
    QTest::newRow("served release, files differ")
        << false << 0 << QString() << 7 << 7 << 0 << 2 << u"behind"_s;
    // Differing installed files make a workstation behind even when no manifest is served.
    QTest::newRow("no manifest served, files differ")
        << false << 0 << QString() << 7 << -1 << 0 << 1 << u"behind"_s;
    QTest::newRow("failed files") << false << 2 << QString() << 7 << 7 << 0 << -1 << u"failing"_s;
    QTest::newRow("failed files, files differ")
        << false << 2 << QString() << 7 << 7 << 0 << 3 << u"failing"_s;
    // A run problem makes the report failing even though its release 6 would only be behind.
    QTest::newRow("run failed") << false << 0 << u"listing refused"_s << 6 << 7 << 0 << -1
                                << u"failing"_s;
    QTest::newRow("offline start") << true << 0 << QString() << 7 << 7 << 0 << -1 << u"offline"_s;
    // 25 hours of silence exceeds the 24-hour limit, so offline wins over the three failed files.
    QTest::newRow("silent too long")
        << false << 3 << QString() << 7 << 7 << 25 << -1 << u"offline"_s;
}

// Fills only the report fields the status depends on. installed is left unset when differing is
// -1, so that row tests a report saying nothing of its files. The last-seen time is now minus
// hoursAgo hours; for 25 that is 90,000 s, past the 86,400 s limit.
void TestFleet::statusRules() {
    QFETCH(bool, offline);
    QFETCH(int, failed);
    QFETCH(QString, problem);
    QFETCH(int, release);
    QFETCH(int, served);
    QFETCH(int, hoursAgo);
    QFETCH(int, differing);
    QFETCH(QString, status);
    server::FleetReport r;
    if (differing >= 0)
        r.installed = protocol::InstalledState{5, {}, static_cast<std::uint64_t>(differing), {}};
    r.offline = offline;
    r.failed = failed;
    r.problem = problem.toStdString();
    if (release >= 0)
        r.release = static_cast<quint64>(release);
    const std::optional<quint64> servedRelease =
        served >= 0 ? std::optional(static_cast<quint64>(served)) : std::nullopt;
    const qint64 now = 1'800'000'000;
    QCOMPARE(server::statusName(server::fleetStatus(r, now - qint64{hoursAgo} * 3600, now,
                                                    servedRelease, 24 * 3600)),
             status.toStdString());
}

// The run time is the report's "ranAt" when it can be read and is not later than receipt;
// otherwise it is the receipt time. With a zone, 07:30 at +01:00 is 06:30Z, which is 5,400 s
// before the 08:00Z receipt.
void TestFleet::runTime_data() {
    QTest::addColumn<QString>("ranAt");
    QTest::addColumn<qint64>("expected");  // received at 1'800'000'000
    const qint64 received = 1'800'000'000; // 2027-01-15T08:00:00Z
    QTest::newRow("none") << QString() << received;
    QTest::newRow("unreadable") << u"yesterday"_s << received;
    QTest::newRow("out of the calendar") << u"2027-13-45T99:00:00Z"_s << received;
    QTest::newRow("earlier run") << u"2027-01-15T06:30:00Z"_s << received - 5400;
    QTest::newRow("zone given") << u"2027-01-15T07:30:00+01:00"_s << received - 5400;
    QTest::newRow("same second") << u"2027-01-15T08:00:00Z"_s << received;
    // An hour ahead of receipt is clamped to receipt, so a workstation whose clock runs fast
    // cannot look seen in the future.
    QTest::newRow("clock ahead is clamped") << u"2027-01-15T09:00:00Z"_s << received;
}

void TestFleet::runTime() {
    QFETCH(QString, ranAt);
    QFETCH(qint64, expected);
    server::FleetReport r;
    r.ranAt = ranAt.toStdString();
    QCOMPARE(server::runTime(r, 1'800'000'000), expected);
}

// A queued report of an older run, delivered after a newer one, is stored as
// a run but does not become the workstation's state; a restart agrees.
void TestFleet::lateReportIsHistory() {
    // The newer run is received first, at now - 60; the older one, with a problem, arrives at now.
    // Both carry their own ranAt, an hour and a day plus an hour before now.
    QTemporaryDir dir;
    server::FleetOptions options;
    options.stateDir = dir.path();
    const QString id = workstationId(1);
    const qint64 now = 1'800'000'000;
    QJsonObject newer = report(id);
    newer[u"release"_s] = 8;
    newer[u"ranAt"_s] = u"2027-01-15T07:00:00Z"_s; // now - 3600
    QJsonObject older = report(id);
    older[u"release"_s] = 7;
    older[u"ranAt"_s] = u"2027-01-14T07:00:00Z"_s;
    older[u"problem"_s] = u"listing refused"_s;
    {
        server::Fleet fleet(options, {});
        // The third argument of accept rises from call to call in these tests; this call registers
        // the workstation and issues the secret the older report then carries.
        const server::ReportAnswer first = fleet.accept(body(newer), now - 60, 0);
        QCOMPARE(first.status, 200);
        QCOMPARE(fleet.accept(body(older, issuedSecret(first)), now, 1000).status, 200);
        const std::optional<server::WorkstationView> w =
            fleet.workstation(id.toStdString(), now, 8);
        QVERIFY(w);
        QCOMPARE(w->last.release, std::optional<std::uint64_t>(8));
        QCOMPARE(w->lastSeen, now - 3600);
        QCOMPARE(w->lastReceived, now);
        QCOMPARE(server::statusName(w->status), "current");
        // Its problem is still the newest one named.
        QCOMPARE(w->lastProblem, std::string("listing refused"));
        // Runs are written by the store's writer beside the requests, so flush before reading them
        // back, or the second run may not be there yet.
        fleet.store().flush();
        const std::vector<server::StoredRun> runs = fleet.recentRuns(id.toStdString(), 10);
        QCOMPARE(runs.size(), std::size_t{2});
        // Runs come newest first by their own ranAt, not by arrival, so the late report is second
        // although it was received last.
        QCOMPARE(runs[0].ranAt, now - 3600); // by the runs' own times
        QCOMPARE(runs[0].received, now - 60);
        QCOMPARE(runs[1].ranAt, now - 3600 - 86400);
        QCOMPARE(runs[1].received, now);
    }
    // A new Fleet over the same folder must rebuild the same view from disk: still release 8, the
    // same last-seen and last-received times.
    server::Fleet again(options, {});
    const std::optional<server::WorkstationView> w = again.workstation(id.toStdString(), now, 8);
    QVERIFY(w);
    QCOMPARE(w->last.release, std::optional<std::uint64_t>(8));
    QCOMPARE(w->lastSeen, now - 3600);
    QCOMPARE(w->lastReceived, now);
    const QByteArray page = server::workstationPage(*w, again.recentRuns(id.toStdString(), 10), now,
                                                    server::Language::English);
    // On the workstation page a run's time is shown with its receipt time beside it when the two
    // differ; here the older run was made a day before it arrived.
    QVERIFY(page.contains("2027-01-14T07:00:00Z<br>(received 2027-01-15T08:00:00Z)"));
}

// Reinstalled workstations (their secret lost) wait, across a restart, until
// the administrator lets them in by host, identity or the start of one.
void TestFleet::waitingAndReset() {
    // Three workstations register under one host name. Then reports without their secrets are
    // refused and recorded as waiting: a twice, b and c once each under a new shared host. An
    // unregistered identity is simply taken.
    ServerFolders folders;
    const QString a = u"alpha-0000000000000001"_s;
    const QString b = u"alpha-0000000000000002"_s;
    const QString c = u"bravo-0000000000000003"_s;
    {
        RunningFileServer running(folders.root, fleetLimits(folders.state));
        for (const QString& id : {a, b, c})
            QCOMPARE(post(running.port(), json(report(id, u"old-name"_s))).status, 200);
        QCOMPARE(post(running.port(), json(report(a, u"desk-a"_s))).status, 403);
        QCOMPARE(post(running.port(), json(report(a, u"desk-a"_s))).status, 403);
        QCOMPARE(post(running.port(), json(report(b, u"desk-b"_s))).status, 403);
        QCOMPARE(post(running.port(), json(report(c, u"desk-b"_s))).status, 403);
        // Not registered: nothing to wait for.
        QCOMPARE(post(running.port(), json(report(workstationId(9), u"desk-c"_s))).status, 200);
    }
    // The waiting entries must survive a restart together with the refused report's host name,
    // folder, refusal count and times. The release still comes from the last accepted report, 7.
    RunningFileServer running(folders.root, fleetLimits(folders.state));
    const std::vector<protocol::FleetEntry> entries = fleetEntries(running.port());
    QCOMPARE(entries.size(), std::size_t{4});
    const protocol::FleetEntry* waitingA = entryOf(entries, a);
    QVERIFY(waitingA);
    QCOMPARE(waitingA->status, std::string("waiting"));
    QCOMPARE(waitingA->hostname, std::string("desk-a"));
    QCOMPARE(waitingA->folder, std::string("/opt/quorvia"));
    QCOMPARE(waitingA->refused, std::uint64_t{2});
    QVERIFY(!waitingA->firstRefusedAt.empty() && !waitingA->lastRefusedAt.empty());
    QCOMPARE(waitingA->release, std::optional<std::uint64_t>(7)); // its last accepted report
    QCOMPARE(entryOf(entries, c)->status, std::string("waiting"));
    QCOMPARE(entryOf(entries, workstationId(9))->status, std::string("current"));
    // The English page lists the waiting ones by the host name their refused report carried.
    const HttpAnswer page = request(running.port(), "GET", "/fleet", {}, nullptr, inEnglish);
    QVERIFY(page.body.contains("Waiting to be let back in"));
    QVERIFY(page.body.contains("<tr><td>desk-b</td>"));
    QVERIFY(page.body.contains("waiting 3"));
    QVERIFY(request(running.port(), "GET", "/metrics", {})
                .body.contains("quorvia_fleet_workstations{status=\"waiting\"} 3\n"));

    // The start of two identities names neither; too short a start names none.
    const HttpAnswer ambiguous = request(running.port(), "DELETE", "/fleet/alpha-00", {});
    QCOMPARE(ambiguous.status, 409);
    QVERIFY(ambiguous.body.contains(a.toLatin1()) && ambiguous.body.contains(b.toLatin1()));
    QCOMPARE(request(running.port(), "DELETE", "/fleet/bravo-0", {}).status, 404);
    QCOMPARE(request(running.port(), "DELETE", "/fleet/desk-z", {}).status, 404);
    // A host's waiting workstations, all of them.
    const HttpAnswer byHost = request(running.port(), "DELETE", "/fleet/desk-b", {});
    QCOMPARE(byHost.status, 200);
    QCOMPARE(QJsonDocument::fromJson(byHost.body).object().value(u"workstations"_s).toArray(),
             (QJsonArray{b, c}));
    // Now the start is one identity's.
    const HttpAnswer byPrefix = request(running.port(), "DELETE", "/fleet/alpha-00", {});
    QCOMPARE(byPrefix.status, 200);
    QCOMPARE(QJsonDocument::fromJson(byPrefix.body).object().value(u"workstations"_s).toArray(),
             (QJsonArray{a}));
    QCOMPARE(fleetJson(running.port(), "?status=waiting").size(), 0);
    // Each one's next report registers it again.
    for (const QString& id : {a, b, c}) {
        // Each let-in workstation registers anew on its next report, without a secret, and gets a
        // fresh 64-character one.
        const HttpAnswer back = post(running.port(), json(report(id, u"desk-new"_s)));
        QCOMPARE(back.status, 200);
        QCOMPARE(secretOf(back).size(), 64);
    }
    for (const protocol::FleetEntry& e : fleetEntries(running.port()))
        QCOMPARE(e.status, std::string("current"));
}

// New workstations beyond --max-workstations wait; known ones go on; a silent
// one goes, its runs and its waiting entry with it.
void TestFleet::boundedFleet() {
    // Room for two workstations; any workstation silent for more than a day is dropped along with
    // its runs.
    QTemporaryDir dir;
    server::FleetOptions options;
    options.stateDir = dir.path();
    options.maxWorkstations = 2;
    options.retention.maxAgeSeconds = 86400;
    const qint64 t0 = 1'800'000'000;
    const QString one = workstationId(1), two = workstationId(2), three = workstationId(3);
    QString secret;
    {
        server::Fleet fleet(options, {});
        const server::ReportAnswer first = fleet.accept(body(report(one)), t0, 0);
        QCOMPARE(first.status, 200);
        secret = issuedSecret(first);
        QCOMPARE(fleet.accept(body(report(two)), t0, 1000).status, 200);
        // A third new identity does not fit. It is refused with 503, the detail names the option,
        // and the over-capacity counter goes to 1.
        const server::ReportAnswer full = fleet.accept(body(report(three)), t0, 2000);
        QCOMPARE(full.status, 503);
        QVERIFY(full.detail.contains(u"--max-workstations"_s));
        QVERIFY(fleet.metricsText(t0, std::nullopt)
                    .contains("quorvia_fleet_reports_over_capacity_total 1\n"));
        // Two, reinstalled, waits.
        QCOMPARE(fleet.accept(body(report(two)), t0 + 20, 3000).status, 403);
        QVERIFY(fleet.workstation(two.toStdString(), t0 + 20, std::nullopt)->waiting);
        QCOMPARE(fleet.accept(body(report(one), secret), t0 + 50'000, 50'000'000).status, 200);

        // A day and more after its last refusal two has been silent: it goes.
        const qint64 later = t0 + 86400 + 100;
        // At later = t0 + 86,500, two's last refusal (t0 + 20) is 86,480 s old, past the 86,400 s
        // limit, so this accept drops it. One reported at t0 + 50,000 and stays.
        QCOMPARE(fleet.accept(body(report(one), secret), later, 90'000'000).status, 200);
        QVERIFY(!fleet.workstation(two.toStdString(), later, std::nullopt));
        // Two's place is free, so three is now taken.
        QCOMPARE(fleet.accept(body(report(three)), later, 90'001'000).status, 200);
        fleet.store().flush();
        QVERIFY(fleet.recentRuns(two.toStdString(), 10).empty());
        // One has three runs: t0, t0 + 50,000 and later. Two's runs were deleted along with it.
        QCOMPARE(fleet.recentRuns(one.toStdString(), 10).size(), std::size_t{3});
    }
    server::Fleet again(options, {});
    // After a restart only one and three are left, listed in identity order.
    const std::vector<server::WorkstationView> all = again.workstations(t0 + 86400, std::nullopt);
    QCOMPARE(all.size(), std::size_t{2});
    QCOMPARE(all[0].workstation, one.toStdString());
    QCOMPARE(all[1].workstation, three.toStdString());
    // Forgotten, two is a new workstation again: no room for it now.
    QCOMPARE(again.accept(body(report(two)), t0 + 86400 + 200, 0).status, 503);
}

// A report whose body trickles in is cut at --request-timeout, not held open.
void TestFleet::trickledBodyTimesOut() {
    ServerFolders folders;
    server::ServerLimits limits = fleetLimits(folders.state);
    // One second for the whole request. The loop below checks that this is not renewed by each
    // byte that arrives.
    limits.requestTimeout = 1;
    RunningFileServer running(folders.root, limits);
    const int fd = connectTo(running.port());
    // Declares 1,000 bytes but sends only "{", so the server keeps waiting for the rest of the
    // body.
    QVERIFY(sendAll(fd, "POST /report HTTP/1.1\r\nHost: fleet\r\nContent-Type: "
                        "application/json\r\nContent-Length: 1000\r\n\r\n{"));
    const auto start = std::chrono::steady_clock::now();
    QByteArray last;
    bool closed = false;
    // A byte each time the server has not closed within 200 ms, for 8 s at most.
    for (int i = 0; i < 40 && !closed; ++i) {
        // MSG_NOSIGNAL makes a send to a closed connection fail instead of raising SIGPIPE, which
        // would kill the test process. A failed send means the server has closed.
        if (::send(fd, " ", 1, MSG_NOSIGNAL) != 1) {
            closed = true;
            break;
        }
        // Waits 200 ms for the server to close. A null result means it is still open, so another
        // byte is sent; at most 40 rounds, about 8 s.
        last = readUntilClosed(fd, 200);
        closed = !last.isNull();
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    ::close(fd);
    QVERIFY2(closed, "the trickled body was still taken after 8 s");
    // Closing within 4 s shows the one-second limit held although a byte kept arriving every 200
    // ms.
    QVERIFY2(took.count() < 4000, QByteArray::number(took.count()).constData());
    // The server may close silently or answer 408 first; anything else is printed.
    QVERIFY2(last.isEmpty() || last.startsWith("HTTP/1.1 408"), last.constData());
    // The server goes on serving.
    QCOMPARE(post(running.port(), json(report(workstationId(1)))).status, 200);
}

void TestFleet::badReports_data() {
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("detail"); // part of the error record's detail

    // Every malformed report uses identity 2, so the check afterwards can tell that none of them
    // was stored.
    const QString known = workstationId(1);
    QJsonObject wrongRelease = report(workstationId(2));
    wrongRelease[u"release"_s] = u"7"_s;
    QJsonObject wrongCount = report(workstationId(2));
    wrongCount[u"failed"_s] = -1;
    QJsonObject wrongFailures = report(workstationId(2));
    wrongFailures[u"failures"_s] = QJsonArray{QJsonObject{{u"file"_s, 3}, {u"reason"_s, u"x"_s}}};
    QJsonObject wrongLaunch = report(workstationId(2));
    wrongLaunch[u"launch"_s] = QJsonObject{{u"module"_s, u"Modulo.exe"_s}, {u"sha256"_s, u"zz"_s}};
    QJsonObject noHost = report(workstationId(2));
    noHost.remove(u"hostname"_s);
    QJsonObject shortId = report(u"abc"_s);
    QJsonObject otherSecret = report(known);
    // A secret of the right length that was not issued for this workstation, to tell a wrong
    // secret from a missing one.
    otherSecret[u"secret"_s] = QString(64, u'0');

    // 70 KiB of spaces, over the body limit. It is sent with headOnly, so only the declared length
    // is seen and the server answers from the head.
    QTest::newRow("oversized") << Setup::None << QByteArray(70 * 1024, ' ') << 413 << u"at most"_s;
    QTest::newRow("malformed JSON")
        << Setup::None << QByteArray("{\"workstation\":") << 400 << u"not JSON"_s;
    QTest::newRow("not an object") << Setup::None << QByteArray("[1,2]") << 400 << u"JSON object"_s;
    QTest::newRow("release a string")
        << Setup::None << json(wrongRelease) << 400 << u"\"release\""_s;
    QTest::newRow("negative count") << Setup::None << json(wrongCount) << 400 << u"\"failed\""_s;
    QTest::newRow("file a number") << Setup::None << json(wrongFailures) << 400 << u"\"file\""_s;
    QTest::newRow("digest not hex") << Setup::None << json(wrongLaunch) << 400 << u"sha256"_s;
    QTest::newRow("no host name") << Setup::None << json(noHost) << 400 << u"\"hostname\""_s;
    QTest::newRow("identity too short")
        << Setup::None << json(shortId) << 400 << u"\"workstation\""_s;
    QTest::newRow("known, without its secret")
        << Setup::Registered << json(report(known)) << 403 << u"must carry its secret"_s;
    QTest::newRow("known, another secret")
        << Setup::Registered << json(otherSecret) << 403 << u"not this workstation's"_s;
    // The five reports made before this row use up the allowance of five per minute set in
    // badReports, so this sixth from the same address is refused.
    QTest::newRow("flood from one client")
        << Setup::Flood << json(report(workstationId(3))) << 429 << u"this address"_s;
}

void TestFleet::badReports() {
    QFETCH(Setup, setup);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, detail);
    ServerFolders folders;
    server::ServerLimits limits = fleetLimits(folders.state);
    // Five per minute lets the Flood setup reach the limit in a few requests.
    limits.fleet.reportsPerMinutePerAddress = 5;
    RunningFileServer running(folders.root, limits);
    const char* source = "127.0.0.3";
    if (setup == Setup::Registered)
        QCOMPARE(post(running.port(), json(report(workstationId(1))), "127.0.0.4").status, 200);
    if (setup == Setup::Flood)
        for (int i = 0; i < 5; ++i)
            QCOMPARE(post(running.port(), json(report(workstationId(100 + i))), source).status,
                     200);
    // The oversized body is never sent, and the server answers from the declared length alone.
    const HttpAnswer answer =
        status == 413 ? request(running.port(), "POST", "/report", body, source, {}, true)
                      : post(running.port(), body, source);
    QCOMPARE(answer.status, status);
    // The error body is a JSON record whose "status" repeats the HTTP status and whose "detail"
    // explains the refusal.
    const QJsonObject record = QJsonDocument::fromJson(answer.body).object();
    QCOMPARE(record.value(u"status"_s).toInt(), status);
    QVERIFY2(record.value(u"detail"_s).toString().contains(detail), answer.body.constData());
    // Another client is not held back by the flood, and nothing refused was kept.
    const QJsonArray fleet = fleetJson(running.port());
    for (const QJsonValue& w : fleet)
        QVERIFY(w.toObject().value(u"workstation"_s).toString() != workstationId(2));
    QVERIFY(!fleet.isEmpty() || setup == Setup::None);
    const HttpAnswer metrics = request(running.port(), "GET", "/metrics", {});
    // The refusal counter must exist and be above zero.
    QVERIFY(metrics.body.contains("quorvia_fleet_reports_refused_total "));
    QVERIFY(!metrics.body.contains("quorvia_fleet_reports_refused_total 0\n"));
}

void TestFleet::registrationAndReset() {
    ServerFolders folders;
    RunningFileServer running(folders.root, fleetLimits(folders.state));
    const QString id = workstationId(7);
    const HttpAnswer first = post(running.port(), json(report(id)));
    QCOMPARE(first.status, 200);
    const QString secret = secretOf(first);
    // The secret is 64 characters. Its answer must not be cached, so the secret stays out of
    // shared caches.
    QCOMPARE(secret.size(), 64);
    QCOMPARE(first.header("cache-control"), QByteArray("no-store"));

    QJsonObject again = report(id);
    again[u"secret"_s] = secret;
    const HttpAnswer second = post(running.port(), json(again));
    QCOMPARE(second.status, 200);
    // A report that carries the secret is accepted without being given a secret again.
    QVERIFY(secretOf(second).isEmpty()); // issued once

    // Only an administrator's address may reset, only a known workstation.
    QCOMPARE(request(running.port(), "DELETE", "/fleet/" + id.toLatin1(), {}, "127.0.0.9").status,
             403);
    QCOMPARE(request(running.port(), "DELETE", "/fleet/" + workstationId(8).toLatin1(), {}).status,
             404);
    // DELETE on /fleet itself, with no identity, is not a method that address takes: 405.
    QCOMPARE(request(running.port(), "DELETE", "/fleet", {}).status, 405);
    QCOMPARE(request(running.port(), "DELETE", "/fleet/" + id.toLatin1(), {}).status, 200);
    // The reinstalled workstation, which lost its secret, registers again.
    const HttpAnswer reinstalled = post(running.port(), json(report(id)));
    QCOMPARE(reinstalled.status, 200);
    QCOMPARE(secretOf(reinstalled).size(), 64);
    QVERIFY(secretOf(reinstalled) != secret);
    // Once reset, the secret issued before no longer opens the workstation; only the new one does.
    QCOMPARE(post(running.port(), json(again)).status, 403);

    // Each route answers only its own method: /report takes POST, and /folderlist refuses POST.
    QCOMPARE(request(running.port(), "GET", "/report", {}).status, 405);
    QCOMPARE(request(running.port(), "POST", "/folderlist", "{}").status, 405);
}

void TestFleet::adminAddressesOnly() {
    ServerFolders folders;
    server::ServerLimits limits = fleetLimits(folders.state);
    limits.fleet.adminAllow = {QByteArrayLiteral("127.0.0.6")};
    RunningFileServer running(folders.root, limits);
    QCOMPARE(post(running.port(), json(report(workstationId(1))), "127.0.0.1").status, 200);
    const QByteArray id = workstationId(1).toLatin1();
    // The page, the JSON and a workstation's page are all administrator-only.
    for (const QByteArray& target :
         {QByteArray("/fleet"), QByteArray("/fleet.json"), QByteArray("/fleet/") + id}) {
        QCOMPARE(request(running.port(), "GET", target, {}, "127.0.0.1").status, 403);
        QCOMPARE(request(running.port(), "GET", target, {}, "127.0.0.6").status, 200);
    }
    QCOMPARE(request(running.port(), "DELETE", "/fleet/" + id, {}, "127.0.0.1").status, 403);
    QCOMPARE(
        request(running.port(), "GET", "/fleet/" + workstationId(2).toLatin1(), {}, "127.0.0.6")
            .status,
        404);
    // An unknown status filter is a 400, checked after the address is let in.
    QCOMPARE(request(running.port(), "GET", "/fleet?status=lost", {}, "127.0.0.6").status, 400);
}

void TestFleet::adminBehindTrustedProxy() {
    ServerFolders folders;
    server::ServerLimits limits = fleetLimits(folders.state);
    limits.trustedProxies = {QByteArrayLiteral("127.0.0.1")};
    limits.fleet.adminAllow = {QByteArrayLiteral("10.0.0.5")};
    limits.fleet.reportsPerMinutePerAddress = 2;
    RunningFileServer running(folders.root, limits);
    const auto forwarded = [](const char* client) {
        return QByteArray("X-Forwarded-For: ") + client + "\r\n";
    };
    QCOMPARE(
        request(running.port(), "GET", "/fleet", {}, "127.0.0.1", forwarded("10.0.0.5")).status,
        200);
    QCOMPARE(
        request(running.port(), "GET", "/fleet", {}, "127.0.0.1", forwarded("10.0.0.6")).status,
        403);
    // The proxy itself is no administrator, and a client that is not the
    // proxy cannot name one.
    QCOMPARE(request(running.port(), "GET", "/fleet", {}, "127.0.0.1").status, 403);
    QCOMPARE(
        request(running.port(), "GET", "/fleet", {}, "127.0.0.2", forwarded("10.0.0.5")).status,
        403);
    // Reports are counted per forwarded client, not per proxy.
    int next = 10;
    // Two reports per minute per client: each forwarded client gets two 200s and then 429. The
    // second client starts fresh although both come through the same proxy. next grows with each
    // request, so every report is a new identity.
    for (const char* client : {"10.0.1.1", "10.0.1.2"}) {
        for (int i = 0; i < 2; ++i)
            QCOMPARE(request(running.port(), "POST", "/report", json(report(workstationId(next++))),
                             "127.0.0.1", forwarded(client))
                         .status,
                     200);
        QCOMPARE(request(running.port(), "POST", "/report", json(report(workstationId(next++))),
                         "127.0.0.1", forwarded(client))
                     .status,
                 429);
    }
}

void TestFleet::pagesShowReportsAsText() {
    ServerFolders folders;
    RunningFileServer running(folders.root, fleetLimits(folders.state));
    // Markup plus every character HTML escaping must handle: less-than, greater-than, single and
    // double quotes, and the ampersand.
    const QString hostile = u"<script>alert('x')</script>&\"desk\""_s;
    QJsonObject failing = report(workstationId(1), hostile);
    failing[u"failed"_s] = 1;
    failing[u"failures"_s] = QJsonArray{QJsonObject{{u"file"_s, u"<b>Modulo.exe</b>"_s},
                                                    {u"reason"_s, u"signature <i>refused</i>"_s}}};
    // A valid 64-hex-digit digest of the launched module, which the workstation page must show.
    failing[u"launch"_s] =
        QJsonObject{{u"module"_s, u"Modulo.exe"_s}, {u"sha256"_s, QString(64, u'a')}};
    QCOMPARE(post(running.port(), json(failing)).status, 200);
    QCOMPARE(post(running.port(), json(report(workstationId(2), u"desk-2"_s))).status, 200);

    const HttpAnswer page = request(running.port(), "GET", "/fleet", {}, nullptr, inEnglish);
    QCOMPARE(page.status, 200);
    QVERIFY(page.header("content-type").startsWith("text/html"));
    // Besides escaping, the page forbids every script source through its Content-Security-Policy.
    QVERIFY(page.header("content-security-policy").contains("default-src 'none'"));
    QVERIFY(!page.body.contains("<script"));
    QVERIFY(!page.body.contains("<b>"));
    // Each special character is escaped to an entity, the quote as &#39; and the double quote as
    // &quot;.
    QVERIFY(page.body.contains("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;desk"));
    QVERIFY(page.body.contains("desk-2"));
    QVERIFY(page.body.contains("failing 1"));
    QVERIFY(page.body.contains("current 1"));
    // Both workstations report release 7, so the release summary counts two.
    QVERIFY(page.body.contains("release 7: 2"));

    const HttpAnswer onlyFailing = request(running.port(), "GET", "/fleet?status=failing", {});
    QVERIFY(onlyFailing.body.contains("&lt;script&gt;"));
    // The status filter drops desk-2's row. The angle brackets in the check keep the text from
    // matching anything other than a cell.
    QVERIFY(!onlyFailing.body.contains(">desk-2<"));

    const QJsonArray all = fleetJson(running.port());
    QCOMPARE(all.size(), 2);
    const QJsonObject first = all.at(0).toObject();
    // The JSON keeps the host name exactly as sent. Escaping is the page's job, not the data's.
    QCOMPARE(first.value(u"hostname"_s).toString(), hostile); // as sent, for scripts
    QCOMPARE(first.value(u"status"_s).toString(), u"failing"_s);
    QCOMPARE(first.value(u"release"_s).toInt(), 7);
    // The last problem joins the failing file and its reason with ": ", also unescaped in JSON.
    QCOMPARE(first.value(u"lastProblem"_s).toString(),
             u"<b>Modulo.exe</b>: signature <i>refused</i>"_s);
    QVERIFY(first.value(u"lastSeen"_s).toString().endsWith(u'Z'));
    QCOMPARE(fleetJson(running.port(), "?status=current").size(), 1);

    // The runs come from the database, which one writer fills beside the requests.
    const QByteArray stored = "quorvia_fleet_reports_stored_total 2\n";
    // The stored counter reaches 2 only after the writer has saved both runs. QTRY_VERIFY polls
    // until it does, and only then is the run-reading page checked.
    QTRY_VERIFY(request(running.port(), "GET", "/metrics", {}).body.contains(stored));
    const HttpAnswer own =
        request(running.port(), "GET", "/fleet/" + workstationId(1).toLatin1(), {});
    QCOMPARE(own.status, 200);
    QVERIFY(!own.body.contains("<script"));
    QVERIFY(own.body.contains("&lt;b&gt;Modulo.exe&lt;/b&gt;: signature &lt;i&gt;refused"));
    QVERIFY(own.body.contains(QByteArray(64, 'a')));

    const HttpAnswer metrics = request(running.port(), "GET", "/metrics", {});
    QVERIFY(metrics.body.contains("quorvia_fleet_workstations{status=\"failing\"} 1\n"));
    QVERIFY(metrics.body.contains("quorvia_fleet_workstations{status=\"current\"} 1\n"));
    QVERIFY(metrics.body.contains("quorvia_fleet_workstations{status=\"offline\"} 0\n"));
    QVERIFY(metrics.body.contains("quorvia_fleet_workstations_by_release{release=\"7\"} 2\n"));
    QVERIFY(metrics.body.contains("quorvia_fleet_reports_received_total 2\n"));
}

void TestFleet::keptAcrossRestart() {
    ServerFolders folders;
    QString secret;
    {
        RunningFileServer running(folders.root, fleetLimits(folders.state));
        // Three runs for one workstation: registration, a run with a problem, then a clean run on
        // release 8. A second workstation is added so the restart has two to restore.
        const HttpAnswer first = post(running.port(), json(report(workstationId(1), u"a"_s)));
        secret = secretOf(first);
        QJsonObject failing = report(workstationId(1), u"a"_s);
        failing[u"secret"_s] = secret;
        failing[u"problem"_s] = u"listing refused"_s;
        QCOMPARE(post(running.port(), json(failing)).status, 200);
        QJsonObject fine = report(workstationId(1), u"a"_s);
        fine[u"secret"_s] = secret;
        fine[u"release"_s] = 8;
        QCOMPARE(post(running.port(), json(fine)).status, 200);
        QCOMPARE(post(running.port(), json(report(workstationId(2), u"b"_s))).status, 200);
    }
    // The state folder holds an SQLite database, and it must exist after the server stops.
    QVERIFY(QFile::exists(folders.state + u"/fleet.sqlite"_s));
    RunningFileServer again(folders.root, fleetLimits(folders.state));
    const QJsonArray all = fleetJson(again.port());
    QCOMPARE(all.size(), 2);
    QCOMPARE(all.at(0).toObject().value(u"hostname"_s).toString(), u"a"_s);
    QCOMPARE(all.at(0).toObject().value(u"release"_s).toInt(), 8);
    QCOMPARE(all.at(0).toObject().value(u"status"_s).toString(), u"current"_s);
    // The problem named by the middle run is still kept as the last one after restart, although
    // the newest run had none and the status is current.
    QCOMPARE(all.at(0).toObject().value(u"lastProblem"_s).toString(), u"listing refused"_s);
    // The registration was kept too.
    QCOMPARE(post(again.port(), json(report(workstationId(1), u"a"_s))).status, 403);
    QJsonObject withSecret = report(workstationId(1), u"a"_s);
    withSecret[u"secret"_s] = secret;
    QCOMPARE(post(again.port(), json(withSecret)).status, 200);
}

void TestFleet::retentionKeepsNewest() {
    QTemporaryDir dir;
    server::FleetOptions options;
    options.stateDir = dir.path();
    // Only the newest three runs of each workstation are kept.
    options.retention.perWorkstation = 3;
    server::Fleet fleet(options, {});
    const std::string id = workstationId(1).toStdString();
    QJsonObject r = report(workstationId(1));
    for (int i = 0; i < 5; ++i) {
        r[u"checked"_s] = i;
        // Five runs one second apart, each with "checked" set to its index, so the kept runs can
        // be told apart by their bodies.
        const server::ReportAnswer answer =
            fleet.accept(json(r).toStdString(), 1'800'000'000 + i, i * 1000);
        QCOMPARE(answer.status, 200);
        // The first answer carries the secret; every later report sends it.
        if (i == 0)
            r[u"secret"_s] = QString::fromStdString(
                QJsonDocument::fromJson(QByteArray::fromStdString(answer.body))
                    .object()
                    .value(u"secret"_s)
                    .toString()
                    .toStdString());
    }
    fleet.store().flush();
    const std::vector<server::StoredRun> runs = fleet.recentRuns(id, 10);
    QCOMPARE(runs.size(), std::size_t{3});
    // Runs 4, 3 and 2 remain, newest first, while stored() still counts all five writes.
    QVERIFY(runs.front().body.find("\"checked\":4") != std::string::npos);
    QVERIFY(runs.back().body.find("\"checked\":2") != std::string::npos);
    QCOMPARE(fleet.store().stored(), quint64{5});
}

void TestFleet::fullQueueRefusesReport() {
    QTemporaryDir dir;
    server::FleetOptions options;
    options.stateDir = dir.path();
    // No room at all in the queue, so every report is turned away before it is stored.
    options.queueCapacity = 0; // the disk never keeps up
    server::Fleet fleet(options, {});
    const server::ReportAnswer answer =
        fleet.accept(json(report(workstationId(1))).toStdString(), 1'800'000'000, 0);
    QCOMPARE(answer.status, 503);
    QCOMPARE(fleet.store().dropped(), quint64{1});
    // Not registered either: the workstation sends it again without a secret.
    QVERIFY(fleet.workstations(1'800'000'000, std::nullopt).empty());
    QVERIFY(fleet.metricsText(1'800'000'000, std::nullopt)
                .contains("quorvia_fleet_reports_dropped_total 1\n"));
}

void TestFleet::noStateFolderNoReports() {
    ServerFolders folders;
    // No state folder, so the server has no fleet at all.
    server::ServerLimits limits;
    limits.threads = 2;
    RunningFileServer running(folders.root, limits);
    QCOMPARE(post(running.port(), json(report(workstationId(1)))).status, 404);
    QCOMPARE(request(running.port(), "GET", "/fleet", {}).status, 404);
    // Serving files is unaffected.
    QCOMPARE(request(running.port(), "GET", "/download?file=Modulo.exe", {}).status, 200);
}

// What a browser makes of the page: the rows are there, and a hostile host
// name is text, not an element.
void TestFleet::pageInBrowser() {
    const QString chromium = QStandardPaths::findExecutable(u"chromium"_s);
    if (chromium.isEmpty())
        QSKIP("chromium is not installed (scripts/install-deps.sh installs it)");
    ServerFolders folders;
    RunningFileServer running(folders.root, fleetLimits(folders.state));
    // A host name that would both run a script and add an element if it were inserted as markup.
    const QString hostile = u"<script>document.title='owned'</script><img src=x>"_s;
    QCOMPARE(post(running.port(), json(report(workstationId(1), hostile))).status, 200);
    QCOMPARE(post(running.port(), json(report(workstationId(2), u"desk-2"_s))).status, 200);
    QTemporaryDir profile;
    QProcess browser;
    // Headless, with a throwaway profile so no user settings or earlier state take part.
    // --dump-dom prints the page's DOM after it has loaded.
    browser.start(chromium, {u"--headless"_s, u"--no-sandbox"_s, u"--disable-gpu"_s,
                             u"--disable-background-networking"_s, u"--no-first-run"_s,
                             u"--disable-component-update"_s, u"--disable-sync"_s,
                             u"--user-data-dir="_s + profile.path(), u"--dump-dom"_s,
                             running.url() + u"/fleet"_s});
    QVERIFY(browser.waitForFinished(60'000));
    const QByteArray dom = browser.readAllStandardOutput();
    QVERIFY2(dom.contains("<tbody>"), browser.readAllStandardError().constData());
    // Three rows: the heading row and two workstations. A row made out of the host name's markup
    // would change this count.
    QCOMPARE(dom.count("<tr>"), 3); // the head and two workstations
    QVERIFY(dom.contains(">desk-2</a>"));
    // As text: escaped again in the dumped DOM, no element made of it.
    QVERIFY(dom.contains("&lt;script&gt;document.title='owned'&lt;/script&gt;&lt;img src=x&gt;"));
    QVERIFY(!dom.contains("<img"));
    // The script would have set the title had it run.
    QVERIFY(!dom.contains("<title>owned</title>"));
}

void TestFleet::relativeTime_data() {
    // -1 stands for no time at all and is passed as 0, which renders as "-".
    QTest::addColumn<qint64>("ago"); // -1: no time
    QTest::addColumn<bool>("english");
    QTest::addColumn<QString>("text");
    // Under a minute, or a time in the future, reads as now. Minutes and hours are rounded down,
    // so 779 s is 12 min and 3,599 s is 59 min; hours go on at least through 47; from 2 days on,
    // days are shown.
    QTest::newRow("never") << qint64{-1} << false << u"-"_s;
    QTest::newRow("seconds") << qint64{30} << false << u"agora"_s;
    QTest::newRow("seconds, en") << qint64{30} << true << u"just now"_s;
    QTest::newRow("clock ahead") << qint64{-100} << false << u"agora"_s;
    QTest::newRow("a minute") << qint64{60} << false << u"há 1 min"_s;
    QTest::newRow("minutes") << qint64{12 * 60 + 59} << false << u"há 12 min"_s;
    QTest::newRow("minutes, en") << qint64{12 * 60} << true << u"12 min ago"_s;
    QTest::newRow("under an hour") << qint64{3599} << false << u"há 59 min"_s;
    QTest::newRow("hours") << qint64{3 * 3600 + 10} << false << u"há 3 h"_s;
    QTest::newRow("under two days") << qint64{47 * 3600} << false << u"há 47 h"_s;
    QTest::newRow("days") << qint64{3 * 86400 + 5} << false << u"há 3 dias"_s;
    QTest::newRow("days, en") << qint64{2 * 86400} << true << u"2 days ago"_s;
}

void TestFleet::relativeTime() {
    QFETCH(qint64, ago);
    QFETCH(bool, english);
    QFETCH(QString, text);
    const qint64 now = 1'800'000'000;
    // Portuguese is chosen whenever english is false, matching the page's default language.
    QCOMPARE(QString::fromStdString(server::relativeTime(ago == -1 ? 0 : now - ago, now,
                                                         english ? server::Language::English
                                                                 : server::Language::Portuguese)),
             text);
}

// Ranges are weighed by q, not by their order; Portuguese wins ties and is the default. A range
// with q=0 refuses its language. A weight above 1, one that cannot be read, or one with four
// decimals drops that range. A wildcard gives its weight to a language not named. A language gets
// the highest weight among its ranges, and case does not matter.
void TestFleet::preferredLanguage_data() {
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<bool>("english");
    QTest::newRow("none") << QByteArray() << false;
    QTest::newRow("en") << QByteArray("en") << true;
    QTest::newRow("browser in English") << QByteArray("en-US,en;q=0.9") << true;
    QTest::newRow("browser in Portuguese")
        << QByteArray("pt-BR,pt;q=0.9,en-US;q=0.8,en;q=0.7") << false;
    QTest::newRow("en first, pt weighed less") << QByteArray("en-US,pt;q=0.9") << true;
    QTest::newRow("weights, not order") << QByteArray("pt;q=0.5, en;q=0.8") << true;
    QTest::newRow("weights, not order, pt") << QByteArray("en;q=0.5, pt") << false;
    QTest::newRow("other language, then en") << QByteArray("de-DE, en;q=0.3") << true;
    QTest::newRow("neither") << QByteArray("de-DE,fr") << false;
    // The wildcard's 0.5 goes to Portuguese, which is not named, and beats English's 0.3.
    QTest::newRow("wildcard above en") << QByteArray("*;q=0.5, en;q=0.3") << false;
    // The wildcard's weight of 1 goes to English, which is not named, and beats Portuguese's 0.1.
    QTest::newRow("wildcard above pt") << QByteArray("*, pt;q=0.1") << true;
    QTest::newRow("en refused") << QByteArray("en;q=0") << false;
    QTest::newRow("any case") << QByteArray("EN-gb") << true;
    QTest::newRow("weight above 1 ignored") << QByteArray("en;q=2") << false;
    QTest::newRow("weight unreadable ignored") << QByteArray("en;q=0.8x") << false;
    // en;q=0.0001 is dropped and pt;q=0 refuses Portuguese, so nothing is left and the default
    // applies.
    QTest::newRow("four decimals ignored") << QByteArray("en;q=0.0001, pt;q=0") << false;
    QTest::newRow("blanks") << QByteArray(" en ; q=0.9 , pt ; q=0.8 ") << true;
    QTest::newRow("a tie is Portuguese") << QByteArray("pt;q=1.000, en;q=1") << false;
    QTest::newRow("the highest range of a language")
        << QByteArray("en-US;q=0.1, en;q=0.9, pt;q=0.5") << true;
    // A small positive weight still beats a language not asked for.
    QTest::newRow("en faintly, pt absent") << QByteArray("en;q=0.001") << true;
    QTest::newRow("garbage") << QByteArray(";;,,=q") << false;
}

void TestFleet::preferredLanguage() {
    QFETCH(QByteArray, header);
    QFETCH(bool, english);
    QCOMPARE(server::preferredLanguage(header.toStdString()) == server::Language::English, english);
}

// Fields containing a comma, quote, CR or LF are quoted, with quotes doubled. A field starting
// with = + - @ or a tab gets a leading apostrophe, so spreadsheets show it as text, not a formula.
// When both apply, the apostrophe goes inside the quotes.
void TestFleet::csvField_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("field");
    QTest::newRow("plain") << u"desk-1"_s << u"desk-1"_s;
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("comma") << u"a,b"_s << u"\"a,b\""_s;
    QTest::newRow("quote") << u"say \"hi\""_s << u"\"say \"\"hi\"\"\""_s;
    QTest::newRow("line feed") << u"a\nb"_s << u"\"a\nb\""_s;
    QTest::newRow("carriage return") << u"a\rb"_s << u"\"a\rb\""_s;
    QTest::newRow("formula") << u"=SUM(A1)"_s << u"'=SUM(A1)"_s;
    QTest::newRow("plus") << u"+1"_s << u"'+1"_s;
    QTest::newRow("minus") << u"-1"_s << u"'-1"_s;
    QTest::newRow("at") << u"@cmd"_s << u"'@cmd"_s;
    QTest::newRow("tab") << u"\tx"_s << u"'\tx"_s;
    QTest::newRow("formula quoted")
        << u"=HYPERLINK(\"x\",\"y\")"_s << u"\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""_s;
    // Only the first character decides, so "=" later in the text is left alone.
    QTest::newRow("equals inside") << u"a=b"_s << u"a=b"_s;
}

void TestFleet::csvField() {
    QFETCH(QString, text);
    QFETCH(QString, field);
    QCOMPARE(QString::fromStdString(server::csvField(text.toStdString())), field);
}

// The limit counts UTF-8 bytes, and the ellipsis is added beyond it. "ação" cut at 2 keeps only
// "a", because "ç" takes two bytes and is never split.
void TestFleet::cutText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<QString>("cut");
    QTest::newRow("short") << u"abc"_s << 5 << u"abc"_s;
    QTest::newRow("exact") << u"abcde"_s << 5 << u"abcde"_s;
    QTest::newRow("cut") << u"abcdef"_s << 3 << u"abc…"_s;
    QTest::newRow("never half a character") << u"ação"_s << 2 << u"a…"_s;
}

void TestFleet::cutText() {
    QFETCH(QString, text);
    QFETCH(int, bytes);
    QFETCH(QString, cut);
    QCOMPARE(QString::fromStdString(
                 server::cutText(text.toStdString(), static_cast<std::size_t>(bytes))),
             cut);
}

// The written-back URL orders the parameters as q, status, sort, order, page and leaves defaults
// out (host, ascending, page 1, any status). The search is trimmed and percent-encoded. An empty
// expected URL means the query must be refused.
void TestFleet::fleetQuery_data() {
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QString>("url"); // as written back; empty: refused
    QTest::newRow("nothing") << QByteArray() << u"/fleet"_s;
    QTest::newRow("search and status")
        << QByteArray("q=desk&status=failing") << u"/fleet?q=desk&status=failing"_s;
    QTest::newRow("sort, order, page")
        << QByteArray("page=2&order=desc&sort=seen") << u"/fleet?sort=seen&order=desc&page=2"_s;
    QTest::newRow("defaults left out")
        << QByteArray("sort=host&order=asc&page=1&status=") << u"/fleet"_s;
    // The search " a&b " loses its blanks, and its ampersand is encoded so it cannot start a
    // parameter.
    QTest::newRow("search trimmed and encoded")
        << QByteArray("q=%20a%26b%20") << u"/fleet?q=a%26b"_s;
    QTest::newRow("search in UTF-8")
        << QByteArray("q=a%C3%A7%C3%A3o") << u"/fleet?q=a%C3%A7%C3%A3o"_s;
    QTest::newRow("sort by status") << QByteArray("sort=status") << u"/fleet?sort=status"_s;
    QTest::newRow("sort by release")
        << QByteArray("sort=release&order=desc") << u"/fleet?sort=release&order=desc"_s;
    QTest::newRow("unknown sort") << QByteArray("sort=name") << QString();
    QTest::newRow("unknown order") << QByteArray("order=up") << QString();
    QTest::newRow("page 0") << QByteArray("page=0") << QString();
    QTest::newRow("page not a number") << QByteArray("page=2x") << QString();
    QTest::newRow("unknown status") << QByteArray("status=lost") << QString();
}

void TestFleet::fleetQuery() {
    QFETCH(QByteArray, query);
    QFETCH(QString, url);
    // Splits on "&" and on the first "=", skipping pairs with no name, and percent-decodes only
    // the values. The lookup lambda answers nullopt for a name that is not there, which
    // parseFleetQuery treats as not given.
    std::map<std::string, std::string> params;
    for (const QByteArray& pair : query.split('&'))
        if (const qsizetype eq = pair.indexOf('='); eq > 0)
            params[pair.left(eq).toStdString()] =
                QByteArray::fromPercentEncoding(pair.mid(eq + 1)).toStdString();
    const auto param = [&params](const char* name) -> std::optional<std::string> {
        const auto it = params.find(name);
        return it == params.end() ? std::nullopt : std::optional(it->second);
    };
    if (url.isEmpty()) {
        // Every refused row must throw EBadFleetQuery, not fall back to defaults.
        QVERIFY_THROWS_EXCEPTION(server::EBadFleetQuery, server::parseFleetQuery(param));
        return;
    }
    QCOMPARE(QString::fromStdString(server::fleetUrl(server::parseFleetQuery(param))), url);
}

namespace {

// Twelve workstations: four failing for one file, one of them for another
// too, one for its run, one whose problem a later run cleared.
struct SmallFleet {
    // The fleet must not outlive its state folder. It is destroyed first because members are
    // destroyed in reverse order.
    QTemporaryDir dir;
    std::unique_ptr<server::Fleet> fleet;
    qint64 now = 1'800'000'000;
    SmallFleet() {
        server::FleetOptions options;
        options.stateDir = dir.path();
        // The reports carry no ranAt, so each run time is its receipt time.
        fleet = std::make_unique<server::Fleet>(options, server::Fleet::LogLine{});
        qint64 ms = 0;
        // Workstation 4 is on release 6, 12 has another folder, and 3, 5, 7 and 9 fail
        // Estoque.exe, 9 also Caixa.dll. 11 has a run problem. 2 first reports "disk full", and a
        // clean run a little later clears it.
        for (int i = 1; i <= 12; ++i) {
            QJsonObject r = report(workstationId(i), u"desk-%1"_s.arg(i, 2, 10, QChar(u'0')));
            if (i == 4)
                r[u"release"_s] = 6;
            if (i == 12)
                r[u"folder"_s] = u"/opt/Farmacia"_s;
            QJsonArray failures;
            if (i == 3 || i == 5 || i == 7 || i == 9)
                failures.append(
                    QJsonObject{{u"file"_s, u"Estoque.exe"_s}, {u"reason"_s, u"not as signed"_s}});
            if (i == 9)
                failures.append(
                    QJsonObject{{u"file"_s, u"Caixa.dll"_s}, {u"reason"_s, u"refused"_s}});
            if (!failures.isEmpty()) {
                r[u"failures"_s] = failures;
                r[u"failed"_s] = failures.size();
            }
            if (i == 11)
                r[u"problem"_s] = u"listing refused"_s;
            QJsonObject broken = r;
            broken[u"problem"_s] = u"disk full"_s;
            // Each is received 30 s before its whole minute: desk-3 at now - 210, which is
            // 07:56:30Z. Only desk-2's clean second run lands on the minute.
            const qint64 at = now - i * 60;
            // A refused report here would leave every test on this fixture meaningless, so the run
            // stops.
            const server::ReportAnswer first =
                fleet->accept(body(i == 2 ? broken : r), at - 30, ms += 1000);
            if (first.status != 200)
                qFatal("report refused");
            if (i == 2) // a later good run clears the problem
                fleet->accept(body(r, issuedSecret(first)), at, ms += 1000);
        }
    }
};

// Host names in the order the selection returned them, which is what the ordering checks compare.
QStringList hostsOf(const std::vector<const server::WorkstationView*>& selected) {
    QStringList hosts;
    for (const server::WorkstationView* w : selected)
        hosts.append(QString::fromStdString(w->last.hostname));
    return hosts;
}

} // namespace

// Search, both ways of every order, the failing reasons counted, a cleared problem shown as past.
void TestFleet::searchSortAndGroups() {
    SmallFleet small;
    // Seven is the served release, so desk-4 on release 6 is behind. The default order is by
    // identity, which puts desk-02 at index 1.
    const std::vector<server::WorkstationView> all = small.fleet->workstations(small.now, 7);
    QCOMPARE(all.size(), std::size_t{12});

    // Groups of failure reasons, largest first: the Estoque.exe reason shared by four, then two
    // groups of one each.
    const std::vector<server::ProblemGroup> groups = server::problemGroups(all);
    QCOMPARE(groups.size(), std::size_t{3});
    QCOMPARE(groups[0].file, std::string("Estoque.exe"));
    QCOMPARE(groups[0].workstations, std::size_t{4});
    QCOMPARE(groups[1].workstations, std::size_t{1});
    QCOMPARE(groups[2].workstations, std::size_t{1});

    server::FleetQuery q;
    q.status = server::FleetStatus::Failing;
    // The group's search text is "file: reason", and combined with the failing filter it finds
    // exactly the four.
    q.search = groups[0].search();
    QCOMPARE(hostsOf(server::selectWorkstations(all, q)),
             (QStringList{u"desk-03"_s, u"desk-05"_s, u"desk-07"_s, u"desk-09"_s}));
    q = {};
    // The search ignores case and also looks in the folder, the identity and the problem text.
    q.search = "FARMACIA";
    QCOMPARE(hostsOf(server::selectWorkstations(all, q)), QStringList{u"desk-12"_s});
    q.search = workstationId(6).toStdString();
    QCOMPARE(hostsOf(server::selectWorkstations(all, q)), QStringList{u"desk-06"_s});
    q.search = "listing";
    QCOMPARE(hostsOf(server::selectWorkstations(all, q)), QStringList{u"desk-11"_s});
    q.search = "no such thing";
    QVERIFY(server::selectWorkstations(all, q).empty());

    q = {};
    q.sort = server::FleetSort::Host;
    QCOMPARE(hostsOf(server::selectWorkstations(all, q)).first(), u"desk-01"_s);
    q.descending = true;
    QCOMPARE(hostsOf(server::selectWorkstations(all, q)).first(), u"desk-12"_s);
    // Descending means most recently seen first, so desk-01, seen about a minute ago, leads, and
    // ascending starts with desk-12.
    q.sort = server::FleetSort::LastSeen; // desk-i last seen i minutes ago
    QCOMPARE(hostsOf(server::selectWorkstations(all, q)).first(), u"desk-01"_s);
    q.descending = false;
    QCOMPARE(hostsOf(server::selectWorkstations(all, q)).first(), u"desk-12"_s);
    q.sort = server::FleetSort::Release;
    // Release 6 is the lowest, so desk-04 is first ascending and last descending.
    QCOMPARE(hostsOf(server::selectWorkstations(all, q)).first(), u"desk-04"_s);
    q.descending = true;
    QCOMPARE(hostsOf(server::selectWorkstations(all, q)).last(), u"desk-04"_s);
    q.sort = server::FleetSort::Status; // worst first
    q.descending = false;
    // Failing comes first, and these rows keep ties in ascending host order. Descending moves the
    // failing group to the end, with desk-11 still last.
    QCOMPARE(hostsOf(server::selectWorkstations(all, q)).mid(0, 5),
             (QStringList{u"desk-03"_s, u"desk-05"_s, u"desk-07"_s, u"desk-09"_s, u"desk-11"_s}));
    q.descending = true;
    QCOMPARE(hostsOf(server::selectWorkstations(all, q)).last(), u"desk-11"_s);

    const server::WorkstationView& cleared = all[1];
    QCOMPARE(cleared.last.hostname, std::string("desk-02"));
    QCOMPARE(cleared.lastProblem, std::string("disk full"));
    // desk-02 keeps "disk full" as its last problem, but a later clean run means it is no longer
    // current. desk-03's failure is.
    QVERIFY(!server::problemIsCurrent(cleared));
    QVERIFY(server::problemIsCurrent(all[2]));

    server::FleetPageInput input;
    input.servedRelease = 7;
    input.now = small.now;
    const QByteArray page = server::fleetPage(all, input);
    QVERIFY(page.contains("<h2>O que está falhando</h2>"));
    server::FleetQuery them;
    them.status = server::FleetStatus::Failing;
    them.search = "Estoque.exe: not as signed";
    // The group's count links to the failing filter with the group's search. In the attribute the
    // URL is HTML-escaped, so its "&" becomes "&amp;".
    QVERIFY(page.contains(QByteArray::fromStdString(
        "<a href=\"" + server::htmlEscaped(server::fleetUrl(them)) + "\">4</a>")));
    QVERIFY(page.contains("<span class=\"past\"><em>resolvido <span class=\"t\""));
    QVERIFY(page.contains("disk full"));
    // desk-03 was received 210 s before now: the title carries the exact UTC time, and the text
    // rounds down to 3 minutes.
    QVERIFY(page.contains("title=\"2027-01-15T07:56:30Z\">há 3 min</span>"));
}

// The served release's progress, since when it is served, and the days' uptake
// kept across a restart and drawn.
void TestFleet::releaseProgressAndChart() {
    QTemporaryDir dir;
    server::FleetOptions options;
    options.stateDir = dir.path();
    const qint64 t0 = 1'800'000'000; // 08:00 UTC
    const qint64 day0 = t0 / 86400;
    // Indexed by workstation number, so each later report sends the secret its registration
    // issued.
    std::vector<QString> secrets(10);
    {
        server::Fleet fleet(options, {});
        // Release 6 is first served a day before t0.
        fleet.servedReleaseSeen(6, t0 - 86400);
        qint64 ms = 0;
        for (int i = 0; i < 10; ++i) {
            QJsonObject r = report(workstationId(i));
            r[u"release"_s] = 6;
            secrets[static_cast<std::size_t>(i)] =
                issuedSecret(fleet.accept(body(r), t0 + i, ms += 1000));
        }
        fleet.servedReleaseSeen(7, t0 + 3600);
        // Seeing 7 again does not move its first-served time; only the first call counts.
        fleet.servedReleaseSeen(7, t0 + 7200); // the first time counts
        // The next day half of them take release 7, the day after all but one
        // (which reports, still on 6).
        for (int day = 1; day <= 2; ++day)
            for (int i = 0; i < (day == 1 ? 5 : 10); ++i) {
                QJsonObject r = report(workstationId(i));
                r[u"release"_s] = i < 9 ? 7 : 6;
                QCOMPARE(fleet
                             .accept(body(r, secrets[static_cast<std::size_t>(i)]),
                                     t0 + day * 86400 + i, ms += 100'000)
                             .status,
                         200);
            }
        // A time one tally interval after the last reports, so the day totals are written for
        // every day seen.
        fleet.tallyDay(t0 + 2 * 86400 + server::Fleet::TallyEverySeconds);
        fleet.store().flush();
    }
    // All that follows is read back from disk by a new Fleet.
    server::Fleet fleet(options, {});
    QCOMPARE(fleet.releaseFirstSeen(7), std::optional<qint64>(t0 + 3600));
    QCOMPARE(fleet.releaseFirstSeen(6), std::optional<qint64>(t0 - 86400));
    const std::vector<server::DayTally> tallies = fleet.dayTallies(day0);
    QStringList text;
    for (const server::DayTally& t : tallies)
        text.append(u"%1:%2=%3"_s.arg(t.day - day0).arg(t.release).arg(t.workstations));
    // Day 0 has all ten on 6. Day 1 has five moved to 7. Day 2 has nine on 7, and the one that
    // stayed on 6 still reported, so it is counted.
    QCOMPARE(text, (QStringList{u"0:6=10"_s, u"1:6=5"_s, u"1:7=5"_s, u"2:6=1"_s, u"2:7=9"_s}));

    // Exactly two days after release 7 was first served (t0 + 3600), which the page renders as "há
    // 2 dias".
    const qint64 now = t0 + 2 * 86400 + 3600;
    const std::vector<server::WorkstationView> all = fleet.workstations(now, 7);
    const server::ReleaseProgress p = server::releaseProgress(all, 7, fleet.releaseFirstSeen(7));
    QCOMPARE(p.total, std::size_t{10});
    QCOMPARE(p.onRelease, std::size_t{9});
    QCOMPARE(p.byStatus.at(server::FleetStatus::Current), std::size_t{9});
    // The one still on release 6 counts as behind; the nine are current.
    QCOMPARE(p.byStatus.at(server::FleetStatus::Behind), std::size_t{1});

    server::FleetPageInput input;
    input.servedRelease = 7;
    input.releaseFirstSeen = fleet.releaseFirstSeen(7);
    input.tallies = tallies;
    input.now = now;
    const QByteArray page = server::fleetPage(all, input);
    QVERIFY(page.contains("<strong>9 de 10</strong> estações já estão nela; publicada "
                          "<span class=\"t\" title=\"2027-01-15T09:00:00Z\">há 2 dias</span>"));
    QVERIFY(page.contains("atrasada 1"));
    // One line per release in the tallies, 6 and 7, each labelled with its version.
    QCOMPARE(page.count("<polyline"), 2);
    QVERIFY(page.contains(">versão 7</text>"));
    QVERIFY(page.contains(">versão 6</text>"));
    QVERIFY(!page.contains("<script"));
    // With no tallies there is nothing to draw and no markup at all.
    QVERIFY(server::uptakeChart({}, now, server::Language::Portuguese).empty());
}

namespace {

// Rows of a CSV text as python3's csv module reads them.
QList<QStringList> csvRows(const QByteArray& csv) {
    // The CSV is read back by a separate program so the test checks the format as others read it,
    // not as the server writes it.
    QTemporaryDir dir;
    const QString path = dir.filePath(u"fleet.csv"_s);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(csv) != csv.size())
        qFatal("cannot write the CSV");
    file.close();
    QProcess python;
    // utf-8-sig drops a leading byte-order mark if there is one, and strict=True makes malformed
    // quoting an error. The rows come back as a JSON list of lists of strings.
    python.start(u"python3"_s, {u"-c"_s,
                                u"import csv, json, sys\n"
                                "with open(sys.argv[1], encoding='utf-8-sig', newline='') as f:\n"
                                "    print(json.dumps(list(csv.reader(f, strict=True))))"_s,
                                path});
    // On failure only the error output is logged; the parse below then gives no rows, and the
    // caller's counts fail.
    if (!python.waitForFinished(30'000) || python.exitCode() != 0)
        qWarning() << python.readAllStandardError();
    QList<QStringList> rows;
    for (const QJsonValue& row : QJsonDocument::fromJson(python.readAllStandardOutput()).array()) {
        QStringList fields;
        for (const QJsonValue& f : row.toArray())
            fields.append(f.toString());
        rows.append(fields);
    }
    return rows;
}

} // namespace

// The page in the browser's language, the CSV as a spreadsheet or a script
// reads it, hostile text inert in both.
void TestFleet::languageCsvAndEscaping() {
    if (QStandardPaths::findExecutable(u"python3"_s).isEmpty())
        QSKIP("python3 reads the CSV back");
    ServerFolders folders;
    RunningFileServer running(folders.root, fleetLimits(folders.state));
    // A formula start, a comma, a quote, a line feed and markup in one host name, to test both the
    // CSV and the HTML escaping.
    const QString hostile = u"=cmd|' /C calc'!A0,\"x\"\n<b>desk</b>"_s;
    QJsonObject failing = report(workstationId(1), hostile);
    failing[u"failed"_s] = 1;
    failing[u"failures"_s] = QJsonArray{
        QJsonObject{{u"file"_s, u"@Estoque.exe"_s}, {u"reason"_s, u"<i>not</i>, \"as\" signed"_s}}};
    QCOMPARE(post(running.port(), json(failing)).status, 200);
    QCOMPARE(post(running.port(), json(report(workstationId(2), u"desk-2"_s))).status, 200);
    QCOMPARE(post(running.port(), json(report(workstationId(3), u"desk-3"_s))).status, 200);

    // Without Accept-Language the page is in Brazilian Portuguese. Vary tells caches the answer
    // depends on that header.
    const HttpAnswer pt = request(running.port(), "GET", "/fleet", {});
    QCOMPARE(pt.status, 200);
    QVERIFY(pt.header("vary").contains("Accept-Language"));
    QVERIFY(pt.body.contains("<html lang=\"pt-BR\">"));
    QVERIFY(pt.body.contains("com falha 1"));
    QVERIFY(pt.body.contains("em dia 2"));
    QVERIFY(!pt.body.contains("<b>") && !pt.body.contains("<i>"));
    // The line feed stays a line feed in HTML. Only the markup and the quotes become entities.
    QVERIFY(pt.body.contains("=cmd|&#39; /C calc&#39;!A0,&quot;x&quot;\n&lt;b&gt;desk&lt;/b&gt;"));
    QVERIFY(pt.body.contains("&lt;i&gt;not&lt;/i&gt;, &quot;as&quot; signed"));
    const HttpAnswer en = request(running.port(), "GET", "/fleet", {}, nullptr,
                                  "Accept-Language: en-US,en;q=0.9\r\n");
    QVERIFY(en.body.contains("<html lang=\"en\">"));
    QVERIFY(en.body.contains("failing 1"));
    QVERIFY(en.header("vary").contains("Accept-Language"));
    const HttpAnswer own = request(running.port(), "GET", "/fleet/" + workstationId(1).toLatin1(),
                                   {}, nullptr, "Accept-Language: pt-BR\r\n");
    QVERIFY(own.body.contains("Último problema"));
    // An unknown sort is refused with 400, and the CSV is administrator-only like the page.
    QCOMPARE(request(running.port(), "GET", "/fleet?sort=name", {}).status, 400);
    QCOMPARE(request(running.port(), "GET", "/fleet.csv", {}, "127.0.0.9").status, 403);

    const HttpAnswer csv = request(running.port(), "GET", "/fleet.csv", {});
    QCOMPARE(csv.status, 200);
    QVERIFY(csv.header("content-type").startsWith("text/csv"));
    QVERIFY(csv.header("content-security-policy").contains("default-src 'none'"));
    const QList<QStringList> rows = csvRows(csv.body);
    // One heading row plus one row per workstation.
    QCOMPARE(rows.size(), 4);
    QStringList columns;
    for (const std::string& c : server::fleetCsvColumns())
        columns.append(QString::fromStdString(c));
    QCOMPARE(rows[0], columns);
    // Every field of /fleet.json is a column.
    for (const QJsonValue& entry : fleetJson(running.port()))
        for (const QString& key : entry.toObject().keys())
            QVERIFY2(columns.contains(key), qPrintable(key));
    const QStringList first = rows[1];
    // The leading "=" is neutralized by the apostrophe, and the comma, quote and line feed survive
    // the round trip through Python's reader.
    QCOMPARE(first[columns.indexOf(u"hostname"_s)], u"'"_s + hostile);
    // The failures column joins file and reason with ": ". The leading "@" of the file name gets
    // the apostrophe.
    QCOMPARE(first[columns.indexOf(u"failures"_s)], u"'@Estoque.exe: <i>not</i>, \"as\" signed"_s);
    QCOMPARE(first[columns.indexOf(u"status"_s)], u"failing"_s);
    QCOMPARE(first[columns.indexOf(u"release"_s)], u"7"_s);
    QVERIFY(first[columns.indexOf(u"lastSeen"_s)].endsWith(u'Z'));
    // The page's parameters choose and order the lines.
    const QList<QStringList> chosen = csvRows(
        request(running.port(), "GET", "/fleet.csv?status=current&sort=host&order=desc", {}).body);
    QCOMPARE(chosen.size(), 3);
    QCOMPARE(chosen[1][0], u"desk-3"_s);
    QCOMPARE(chosen[2][0], u"desk-2"_s);
    // The search ignores case here too: one heading row and desk-2.
    QCOMPARE(csvRows(request(running.port(), "GET", "/fleet.csv?q=DESK-2", {}).body).size(), 2);
}

namespace {

// 5,000 workstations: 20 pages of 250 rows.
constexpr int bigFleetSize = 5000;

// Every 500th workstation, ten in all from 500 to 5000, gets a long name, to test that rows
// neither wrap nor cut. Numbers are padded to four digits, so name order matches number order.
QString bigHost(int i) {
    // A few long names, as hospitals' naming schemes make them.
    return i % 500 == 0 ? u"desk-%1-centro-cirurgico-sala-03-estacao"_s.arg(i, 4, 10, QChar(u'0'))
                        : u"desk-%1"_s.arg(i, 4, 10, QChar(u'0'));
}

// The layout of the page as headless Chromium makes it (measure_page.py).
QJsonObject measured(const QString& chromium, const QString& url, int width, int height,
                     const QString& language) {
    // A fresh profile for each measurement. The helper script's path is set at build time through
    // QUORVIA_MEASURE_PAGE.
    QTemporaryDir profile;
    QProcess python;
    python.start(u"python3"_s,
                 {QStringLiteral(QUORVIA_MEASURE_PAGE), chromium, url, QString::number(width),
                  QString::number(height), profile.path(), language});
    // A failed run is only logged and yields an empty object, whose missing values then fail the
    // caller's checks.
    if (!python.waitForFinished(90'000))
        qWarning() << "measure_page.py did not finish";
    const QByteArray out = python.readAllStandardOutput();
    if (python.exitCode() != 0 || out.isEmpty())
        qWarning() << python.readAllStandardError();
    return QJsonDocument::fromJson(out).object();
}

QStringList strings(const QJsonValue& array) {
    QStringList out;
    for (const QJsonValue& v : array.toArray())
        out.append(v.toString());
    return out;
}

} // namespace

// A wide desktop window in Portuguese and a narrow phone window in English.
void TestFleet::bigFleetInBrowser_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<QString>("language");
    QTest::newRow("desktop") << 1400 << 900 << u"pt-BR"_s;
    QTest::newRow("phone") << 390 << 844 << u"en-US"_s;
}

// 5,000 workstations put into the store through the fleet's own API, then the
// real server's page in headless Chromium: found, ordered both ways, paged,
// nothing wrapped or cut, the failing reasons counted.
void TestFleet::bigFleetInBrowser() {
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(QString, language);
    const QString chromium = QStandardPaths::findExecutable(u"chromium"_s);
    if (chromium.isEmpty())
        QSKIP("chromium is not installed (scripts/install-deps.sh installs it)");
    if (QStandardPaths::findExecutable(u"python3"_s).isEmpty())
        QSKIP("python3 drives the browser");
    const QString state = m_bigFleet.filePath(u"state"_s);
    // Every 40th workstation fails on Estoque.exe: 125 of 5,000.
    int estoque = 0;
    for (int i = 1; i <= bigFleetSize; ++i)
        estoque += i % 40 == 0 ? 1 : 0;
    // Only the first data row stores the fleet; the second reuses the state folder.
    if (!m_bigFleetMade) {
        server::FleetOptions options;
        options.stateDir = state;
        server::Fleet fleet(options, {});
        m_bigFleetNow = static_cast<qint64>(std::time(nullptr));
        for (int i = 1; i <= bigFleetSize; ++i) {
            QJsonObject r = report(workstationId(i), bigHost(i));
            // Every 7th workstation stays on release 6.
            r[u"release"_s] = i % 7 == 0 ? 6 : 7;
            QJsonArray failures;
            if (i % 40 == 0)
                failures.append(
                    QJsonObject{{u"file"_s, u"Estoque.exe"_s}, {u"reason"_s, u"not as signed"_s}});
            // Every 97th also fails on a report with a script tag and 600 letters in its reason,
            // which must be neither run nor allowed to widen the page.
            if (i % 97 == 0)
                failures.append(QJsonObject{
                    {u"file"_s, u"Relatorio/Faturamento.rav"_s},
                    {u"reason"_s, u"<script>x</script> "_s + QString(600, u'w') + u" end"_s}});
            if (!failures.isEmpty()) {
                r[u"failures"_s] = failures;
                r[u"failed"_s] = failures.size();
            }
            // Seen at times that follow neither the names nor their reverse.
            const qint64 at = m_bigFleetNow - (i * 37 % bigFleetSize) * 5;
            // Last seen (i × 37 mod 5000) × 5 s before fill time. 37 and 5,000 share no factor, so
            // the 5,000 times differ and are 5 s apart: i = 1 is 185 s ago, i = 2 is 370 s ago, i
            // = 5000 is now.
            QCOMPARE(fleet.accept(body(r), at, i * 1000).status, 200);
        }
        fleet.store().flush();
        m_bigFleetMade = true;
    }
    // The central folder is empty; the page needs no files.
    const QString root = m_bigFleet.filePath(u"root"_s);
    QDir().mkpath(root);
    RunningFileServer running(root, fleetLimits(state));
    const auto page = [&](const QByteArray& query) {
        return measured(chromium, running.url() + u"/fleet"_s + QString::fromLatin1(query), width,
                        height, language);
    };

    // The first page holds a full 250 rows. No row wraps, the page is no wider than the window,
    // and the window has the asked width.
    const QJsonObject first = page({});
    QCOMPARE(first.value(u"rows"_s).toInt(), static_cast<int>(server::FleetPageRows));
    QCOMPARE(strings(first.value(u"wrapped"_s)), QStringList());
    QVERIFY(!first.value(u"pageWider"_s).toBool());
    QCOMPARE(first.value(u"innerWidth"_s).toInt(), width);
    const QStringList hosts = strings(first.value(u"hosts"_s));
    QCOMPARE(hosts.first(), bigHost(1));
    // Wide windows must fit at least 25 one-line rows on a screen. On a phone, a problem may wrap
    // below its row but nothing may be cut.
    if (width > 700) {
        // One line per row: a screen holds many more than the 15 of old.
        QVERIFY2(first.value(u"perScreen"_s).toInt() >= 25,
                 qPrintable(QString::number(first.value(u"perScreen"_s).toInt())));
    } else {
        // On a phone the problem wraps under its row, never cut.
        QCOMPARE(strings(first.value(u"cut"_s)), QStringList());
    }

    // The search ignores case and matches the host name.
    QCOMPARE(strings(page("?q=DESK-0421").value(u"hosts"_s)), QStringList{bigHost(421)});
    // Only the ten long names contain this text, and descending host order lists them from 5000
    // down.
    QCOMPARE(
        strings(page("?q=centro-cirurgico&sort=host&order=desc").value(u"hosts"_s)),
        (QStringList{bigHost(5000), bigHost(4500), bigHost(4000), bigHost(3500), bigHost(3000),
                     bigHost(2500), bigHost(2000), bigHost(1500), bigHost(1000), bigHost(500)}));
    const QStringList descending = strings(page("?order=desc").value(u"hosts"_s));
    QCOMPARE(descending.first(), bigHost(5000));
    // Page 2 starts at the 251st host name, so a page is 250 rows.
    QCOMPARE(strings(page("?page=2").value(u"hosts"_s)).first(), bigHost(251));
    // Page 20, the last, holds 5,000 - 19 × 250 = 250 rows.
    QCOMPARE(page("?page=20").value(u"rows"_s).toInt(), bigFleetSize - 19 * 250);
    // Both ways by last seen: the page's order is the JSON's, which follows the times.
    for (const QByteArray& query :
         {QByteArray("?sort=seen"), QByteArray("?sort=seen&order=desc")}) {
        // The JSON with the same query gives the expected order. Its first 250 host names must
        // match the page, and its times must run the asked way.
        const std::vector<protocol::FleetEntry> entries = protocol::parseFleetEntries(
            request(running.port(), "GET", "/fleet.json" + query, {}).body.toStdString());
        QCOMPARE(entries.size(), std::size_t{bigFleetSize});
        QStringList expected;
        for (std::size_t i = 0; i < server::FleetPageRows; ++i) {
            expected.append(QString::fromStdString(entries[i].hostname));
            if (i > 0)
                QVERIFY(query.contains("desc") ? entries[i - 1].lastSeen >= entries[i].lastSeen
                                               : entries[i - 1].lastSeen <= entries[i].lastSeen);
        }
        QCOMPARE(strings(page(query).value(u"hosts"_s)), expected);
    }
    // The reason shared by every 40th, counted and found through its link.
    const QByteArray link = "?status=failing&q=Estoque.exe%3A%20not%20as%20signed";
    // The failing filter and the group's search find exactly the 125.
    QCOMPARE(page(link).value(u"rows"_s).toInt(), estoque);
    const HttpAnswer html = request(running.port(), "GET", "/fleet", {});
    // The group link in the page puts q before status, percent-encodes the colon and blanks, and
    // HTML-escapes the "&".
    QVERIFY(html.body.contains("<a href=\"/fleet?q=Estoque.exe%3A%20not%20as%20signed&amp;status="
                               "failing\">" +
                               QByteArray::number(estoque) + "</a>"));
    // The script text of the every-97th reason appears only escaped.
    QVERIFY(!html.body.contains("<script>x"));
}

QTEST_GUILESS_MAIN(TestFleet)
#include "tst_fleet.moc"
