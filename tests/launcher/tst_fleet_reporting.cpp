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

#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

constexpr uid_t ServiceUid = 4301;

} // namespace

class FleetReportingTest : public QObject {
    Q_OBJECT

private slots:
    void startToldToTheServiceOnly_data();
    void startToldToTheServiceOnly();
};

void FleetReportingTest::startToldToTheServiceOnly_data() {
    QTest::addColumn<bool>("serviceOwns"); // the update service's account owns the folder
    QTest::newRow("the service's folder") << true;
    QTest::newRow("a folder of the launcher's account") << false;
}

void FleetReportingTest::startToldToTheServiceOnly() {
    QFETCH(bool, serviceOwns);
    if (::geteuid() != 0)
        QSKIP("needs root to give the folder to another account");
    QTemporaryDir root;
    const QString install = root.filePath(u"install"_s);
    QVERIFY(QDir().mkpath(install));
    if (serviceOwns)
        QVERIFY(::chown(QFile::encodeName(install).constData(), ServiceUid, ServiceUid) == 0);
    QLocalServer service;
    QVERIFY(service.listen(root.filePath(u"update.sock"_s)));
    qputenv(update::service::SocketVariable, QFile::encodeName(service.fullServerName()));

    launcher::FleetReporting reporting;
    update::ServerSettings settings;
    settings.localPath = install;
    reporting.runEnded(settings, update::RunSummary{});
    reporting.moduleStarted(u"SysAdmin.exe"_s, install + u"/SysAdmin.exe"_s);
    reporting.send();

    if (!serviceOwns) {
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
