// The launcher's part in the fleet's reports: a run the update service made is
// the service's to report, so the launcher tells the service which module it
// started; a run made in the launcher's own process is never told to it.

#include "launcher/fleet_reporting.h"
#include "update/update_service_protocol.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;

class FleetReportingTest : public QObject {
    Q_OBJECT

private slots:
    void startToldToTheServiceOnly_data();
    void startToldToTheServiceOnly();
};

void FleetReportingTest::startToldToTheServiceOnly_data() {
    QTest::addColumn<bool>("byService"); // the update service made the run
    QTest::newRow("a run of the update service") << true;
    QTest::newRow("a run of the launcher's own") << false;
}

void FleetReportingTest::startToldToTheServiceOnly() {
    QFETCH(bool, byService);
    QTemporaryDir root;
    const QString install = root.filePath(u"install"_s);
    QVERIFY(QDir().mkpath(install));
    QLocalServer service;
    QVERIFY(service.listen(root.filePath(u"update.sock"_s)));
    qputenv(update::service::SocketVariable, QFile::encodeName(service.fullServerName()));

    launcher::FleetReporting reporting;
    update::ServerSettings settings;
    settings.localPath = install;
    reporting.runEnded(settings, update::RunSummary{}, byService);
    reporting.moduleStarted(u"SysAdmin.exe"_s, install + u"/SysAdmin.exe"_s);
    reporting.send();

    if (!byService) {
        // Given the time a told start takes to arrive.
        QTest::qWait(500);
        QVERIFY(!service.hasPendingConnections());
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(service.hasPendingConnections(), 10000);
    std::unique_ptr<QLocalSocket> client(service.nextPendingConnection());
    QTRY_VERIFY_WITH_TIMEOUT(client->canReadLine(), 10000);
    const QByteArray line = client->readLine().chopped(1);
    const auto told = update::service::parseRequest(line);
    QVERIFY2(std::holds_alternative<update::service::Request>(told), line.constData());
    const auto& request = std::get<update::service::Request>(told);
    QVERIFY(request.launched);
    QCOMPARE(request.module, u"SysAdmin.exe"_s);
    QCOMPARE(request.folder, install);
    client->write(update::service::recordedLine());
    QVERIFY(client->waitForBytesWritten(5000));
}

QTEST_GUILESS_MAIN(FleetReportingTest)
#include "tst_fleet_reporting.moc"
