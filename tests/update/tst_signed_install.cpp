// The real quorvia-update with a publisher's key: only bytes the publisher
// signed (minisign, made by the real tool) are installed, from a share and from
// a server that answers as a machine in the middle would; old manifests are not
// taken again; files changed in place are found and put back.
#include "update_fixtures.h"

#include "platform/sha256.h"
#include "protocol/file_list_json.h"
#include "publisher.h"
#include "raw_http_server.h"
#include "server_program.h"
#include "test_process.h"
#include "update/staged_replace.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using fixtures::centralAge;
using fixtures::readFile;
using fixtures::writeFile;
using Reply = RawHttpServer::Reply;

namespace {

constexpr int TimeoutMs = 60000;
const platform::TDateTime OldAge = platform::encodeDateTime(2020, 1, 2, 3'000);
const QByteArray Signed = "MZ the build the publisher signed";

// One workstation: an installation folder whose Quorvia.ini names the central
// copy and the publisher's key, and a state folder of its own user.
struct Workstation {
    QTemporaryDir dir;
    QTemporaryDir state;

    void configure(const QByteArray& sourceLine, const QByteArray& key) const {
        writeFile(dir.path(), u"Quorvia.ini"_s,
                  "[Servidor]\n" + sourceLine + "\nChave Publica=" + key + "\n");
    }
    QString file(const QString& name) const { return dir.filePath(name); }

    test_process::Outcome update(const QStringList& arguments) const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"XDG_STATE_HOME"_s, state.path());
        return test_process::run(QStringLiteral(QUORVIA_UPDATE_BINARY),
                                 QStringList{u"--dir"_s, dir.path(), u"--json"_s} + arguments,
                                 TimeoutMs, environment);
    }
};

QJsonObject jsonOf(const test_process::Outcome& outcome) {
    return QJsonDocument::fromJson(outcome.out.toUtf8()).object();
}

QStringList differing(const test_process::Outcome& outcome) {
    QStringList names;
    for (const QJsonValue& file : jsonOf(outcome).value(u"differ"_s).toArray())
        names << file.toObject().value(u"file"_s).toString();
    return names;
}

// What a machine in the middle serves: a listing that agrees with the bytes it
// sends, and whatever manifest and signature it has.
struct Answers {
    QByteArray module = Signed;
    Reply::Mode moduleMode = Reply::Mode::Complete;
    std::optional<QByteArray> manifest;
    std::optional<QByteArray> signature;
};

Reply answer(const RawHttpServer::Request& request, const Answers& answers) {
    const QByteArray target = request.target();
    const auto file = [](const std::optional<QByteArray>& body) {
        return body ? RawHttpServer::reply("HTTP/1.1 200 OK", *body)
                    : RawHttpServer::reply("HTTP/1.1 404 Not Found", "no such file");
    };
    if (target.startsWith("/folderlist")) {
        protocol::FileListWriter listing;
        listing.append(protocol::TFileInfoDTO(u"SysAdmin.exe"_s, centralAge(),
                                              answers.module.size(),
                                              test_files::sha256Of(answers.module)));
        listing.append(
            protocol::TFileInfoDTO(u"Evil.exe"_s, centralAge(), 4, test_files::sha256Of("evil")));
        return RawHttpServer::reply("HTTP/1.1 200 OK", listing.finish(), "application/json");
    }
    if (target.endsWith("file=quorvia-manifest.json"))
        return file(answers.manifest);
    if (target.endsWith("file=quorvia-manifest.json.minisig"))
        return file(answers.signature);
    if (target.endsWith("file=Evil.exe"))
        return RawHttpServer::reply("HTTP/1.1 200 OK", "evil");
    Reply reply = RawHttpServer::reply("HTTP/1.1 200 OK", answers.module);
    reply.mode = answers.moduleMode;
    reply.addContentLength = answers.moduleMode != Reply::Mode::Endless;
    return reply;
}

int manifestRequests(const RawHttpServer& server) {
    int count = 0;
    for (const RawHttpServer::Request& request : server.requests())
        count += request.target().contains("quorvia-manifest.json") ? 1 : 0;
    return count;
}

} // namespace

Q_DECLARE_METATYPE(Answers)

class SignedInstallTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void shareInstallsWhatWasSigned();
    void shareRefusesAFileChangedAfterPublishing();
    void machineInTheMiddle_data();
    void machineInTheMiddle();
    void nothingStaleFetchesNoManifest();
    void olderManifestRefusedRollbackPublishedAgainTaken();
    void changeThatKeptItsTimeIsFoundAndRepaired();
    void keyThatIsNotAKeyStopsTheRun();
    void expiredInstallsNothingUntilRenewed();
    void releaseDecides_data();
    void releaseDecides();
    void unlistedFiles_data();
    void unlistedFiles();
    void severalKeys_data();
    void severalKeys();
    void othersCanChangeTheInstallation_data();
    void othersCanChangeTheInstallation();
    void sharedFilesNamedByThePublisher_data();
    void sharedFilesNamedByThePublisher();

private:
    Publisher m_publisher;
    Publisher m_stranger; // another key, not the one the workstations trust
    QByteArray m_signedManifest;
    QByteArray m_signature;
    QByteArray m_legacySignature;
    QByteArray m_untimedSignature;
    QByteArray m_strangersSignature;
};

void SignedInstallTest::initTestCase() {
    QVERIFY2(m_publisher.ready() && m_stranger.ready(),
             "minisign (Debian package minisign) must be installed to make keys");
    // One published copy, signed in every way a row below needs.
    QTemporaryDir central;
    writeFile(central.path(), u"SysAdmin.exe"_s, Signed, centralAge());
    QCOMPARE(m_publisher.publish(central.path()), QString());
    m_signedManifest = readFile(central.filePath(u"quorvia-manifest.json"_s));
    const QString signature = central.filePath(u"quorvia-manifest.json.minisig"_s);
    m_signature = readFile(signature);
    const QString manifest = central.filePath(u"quorvia-manifest.json"_s);
    QCOMPARE(m_publisher.sign(manifest, {u"-l"_s}), QString());
    m_legacySignature = readFile(signature);
    QCOMPARE(m_publisher.sign(manifest, {u"-t"_s, u"signed without a time"_s}), QString());
    m_untimedSignature = readFile(signature);
    QCOMPARE(m_stranger.sign(manifest), QString());
    m_strangersSignature = readFile(signature);
}

// From a share: the signed files are installed and a copy of the manifest is
// kept; a run with nothing stale then needs nothing more from the share, not
// even its manifest.
void SignedInstallTest::shareInstallsWhatWasSigned() {
    QTemporaryDir share;
    writeFile(share.path(), u"SysAdmin.exe"_s, Signed, centralAge());
    writeFile(share.path(), u"common.ini"_s, "[shared]", centralAge());
    writeFile(share.path(), u"Relatorio/RelSysAdmin.rav"_s, "report", centralAge());
    QCOMPARE(m_publisher.publish(share.path()), QString());
    Workstation station;
    station.configure("Local Exe=" + share.path().toUtf8(), m_publisher.publicKeyLine());

    const test_process::Outcome first =
        station.update({u"--module"_s, u"SysAdmin.exe"_s, u"--shared-files"_s});
    QVERIFY2(first.exitCode == 0, qPrintable(first.err + first.out));
    QCOMPARE(readFile(station.file(u"SysAdmin.exe"_s)), Signed);
    QCOMPARE(readFile(station.file(u"Relatorio/RelSysAdmin.rav"_s)), QByteArray("report"));
    QCOMPARE(readFile(station.file(u"quorvia-manifest.json"_s)),
             readFile(share.filePath(u"quorvia-manifest.json"_s)));
    QCOMPARE(jsonOf(first).value(u"fetched"_s).toInt(), 3);
    // What this user trusts is this user's alone.
    const QFileInfoList records =
        QDir(station.state.filePath(u"quorvia/installations"_s)).entryInfoList(QDir::Files);
    QCOMPARE(records.size(), qsizetype(1));
    QCOMPARE(records.front().permissions() & ~(QFile::ReadUser | QFile::WriteUser),
             QFile::ReadOwner | QFile::WriteOwner);
    QCOMPARE(QFileInfo(records.front().path()).permissions(),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser |
                 QFile::WriteUser | QFile::ExeUser);

    QVERIFY(QFile::remove(share.filePath(u"quorvia-manifest.json"_s)));
    const test_process::Outcome again =
        station.update({u"--module"_s, u"SysAdmin.exe"_s, u"--shared-files"_s});
    QVERIFY2(again.exitCode == 0, qPrintable(again.err + again.out));
    QCOMPARE(jsonOf(again).value(u"stale"_s).toInt(), 0);
}

// A central file an administrator changed without publishing again: its bytes
// are not the signed ones, so the old file stays and the run says why.
void SignedInstallTest::shareRefusesAFileChangedAfterPublishing() {
    QTemporaryDir share;
    writeFile(share.path(), u"SysAdmin.exe"_s, Signed, centralAge());
    QCOMPARE(m_publisher.publish(share.path()), QString());
    writeFile(share.path(), u"SysAdmin.exe"_s, "MZ rebuilt after publishing", centralAge());
    Workstation station;
    station.configure("Local Exe=" + share.path().toUtf8(), m_publisher.publicKeyLine());
    writeFile(station.dir.path(), u"SysAdmin.exe"_s, "old", OldAge);

    const test_process::Outcome outcome = station.update({u"--module"_s, u"SysAdmin.exe"_s});
    QCOMPARE(outcome.exitCode, 1);
    QVERIFY2(outcome.err.contains(station.file(u"SysAdmin.exe"_s) +
                                  u": Received 27 bytes, the signed manifest has 33"_s),
             qPrintable(outcome.err));
    QCOMPARE(readFile(station.file(u"SysAdmin.exe"_s)), QByteArray("old"));
}

void SignedInstallTest::machineInTheMiddle_data() {
    QTest::addColumn<Answers>("answers");
    QTest::addColumn<QString>("module");
    QTest::addColumn<QByteArray>("installed"); // "old": nothing was installed
    QTest::addColumn<QString>("reason");       // in the file's failure

    const auto with = [](QByteArray module, std::optional<QByteArray> manifest,
                         std::optional<QByteArray> signature,
                         Reply::Mode mode = Reply::Mode::Complete) {
        Answers answers;
        answers.module = std::move(module);
        answers.moduleMode = mode;
        answers.manifest = std::move(manifest);
        answers.signature = std::move(signature);
        return answers;
    };
    const QString exe = u"SysAdmin.exe"_s;
    QByteArray oneByteOff = m_signedManifest;
    oneByteOff[oneByteOff.indexOf("\"size\":") + 7] = '9';
    QByteArray sameLength = Signed;
    sameLength[3] = 'X';
    const QString noManifest = u"not installed: no signed manifest could be used"_s;

    QTest::newRow("signed bytes") << with(Signed, m_signedManifest, m_signature) << exe << Signed
                                  << QString();
    QTest::newRow("legacy signature")
        << with(Signed, m_signedManifest, m_legacySignature) << exe << Signed << QString();
    QTest::newRow("other bytes of the signed size")
        << with(sameLength, m_signedManifest, m_signature) << exe << QByteArray("old")
        << u"Received SHA-256 %1, the signed manifest has %2"_s.arg(
               QString::fromLatin1(test_files::sha256Of(sameLength).toHex()),
               QString::fromLatin1(test_files::sha256Of(Signed).toHex()));
    QTest::newRow("a longer program")
        << with(Signed + "#!/bin/sh\nrm -rf ~\n", m_signedManifest, m_signature) << exe
        << QByteArray("old")
        << u"Received more than the %1 bytes the signed manifest has"_s.arg(Signed.size());
    QTest::newRow("an endless body")
        << with(Signed, m_signedManifest, m_signature, Reply::Mode::Endless) << exe
        << QByteArray("old") << u"Received more than"_s;
    QTest::newRow("manifest changed by one byte")
        << with(sameLength, oneByteOff, m_signature) << exe << QByteArray("old")
        << noManifest + u" (the manifest's signature is not valid"_s;
    QTest::newRow("signed by another key")
        << with(Signed, m_signedManifest, m_strangersSignature) << exe << QByteArray("old")
        << noManifest + u" (the manifest's signature is not valid"_s;
    QTest::newRow("no signature") << with(Signed, m_signedManifest, std::nullopt) << exe
                                  << QByteArray("old") << noManifest;
    QTest::newRow("no manifest") << with(Signed, std::nullopt, m_signature) << exe
                                 << QByteArray("old") << noManifest;
    QTest::newRow("signature without a timestamp")
        << with(Signed, m_signedManifest, m_untimedSignature) << exe << QByteArray("old")
        << noManifest + u" (the manifest's signature carries no timestamp"_s;
    QTest::newRow("a program the manifest does not list")
        << with(Signed, m_signedManifest, m_signature) << u"Evil.exe"_s << QByteArray("old")
        << u"not installed: it is not in the signed manifest"_s;
}

// Whoever answers the listing and the downloads, nothing but the signed bytes
// is installed; every refusal names the file and the reason, exit 1.
void SignedInstallTest::machineInTheMiddle() {
    QFETCH(Answers, answers);
    QFETCH(QString, module);
    QFETCH(QByteArray, installed);
    QFETCH(QString, reason);

    RawHttpServer server(
        [&answers](const RawHttpServer::Request& request) { return answer(request, answers); });
    Workstation station;
    station.configure("url=" + server.baseUrl(), m_publisher.publicKeyLine());
    writeFile(station.dir.path(), module, "old", OldAge);

    const test_process::Outcome outcome = station.update({u"--module"_s, module});
    const QString path = station.file(module);
    QCOMPARE(readFile(path), installed);
    if (reason.isEmpty()) {
        QVERIFY2(outcome.exitCode == 0, qPrintable(outcome.err));
        return;
    }
    QCOMPARE(outcome.exitCode, 1);
    QVERIFY2(outcome.err.contains(path + u": "_s + reason), qPrintable(outcome.err));
    const QJsonObject failure = jsonOf(outcome).value(u"failures"_s).toArray().at(0).toObject();
    QCOMPARE(failure.value(u"file"_s).toString(), module);
    QVERIFY2(failure.value(u"error"_s).toString().startsWith(reason),
             qPrintable(failure.value(u"error"_s).toString()));
    QVERIFY(update::stagedTemporariesOf(path).isEmpty());
}

// Over HTTP: the manifest comes with the ordinary download request when
// something is stale, and not at all when nothing is.
void SignedInstallTest::nothingStaleFetchesNoManifest() {
    Answers answers;
    answers.manifest = m_signedManifest;
    answers.signature = m_signature;
    RawHttpServer server(
        [&answers](const RawHttpServer::Request& request) { return answer(request, answers); });
    Workstation station;
    station.configure("url=" + server.baseUrl(), m_publisher.publicKeyLine());

    const test_process::Outcome first = station.update({u"--module"_s, u"SysAdmin.exe"_s});
    QVERIFY2(first.exitCode == 0, qPrintable(first.err));
    QCOMPARE(manifestRequests(server), 2);
    bool plainDownload = false;
    for (const RawHttpServer::Request& request : server.requests())
        plainDownload |= request.target() == "/download?file=quorvia-manifest.json";
    QVERIFY(plainDownload);

    const test_process::Outcome again = station.update({u"--module"_s, u"SysAdmin.exe"_s});
    QVERIFY2(again.exitCode == 0, qPrintable(again.err));
    QCOMPARE(jsonOf(again).value(u"stale"_s).toInt(), 0);
    QCOMPARE(manifestRequests(server), 2);
}

// A manifest signed before the newest one this user accepted is refused, even
// properly signed; an administrator who rolls back publishes the old files again
// under a new signature, and that is taken.
void SignedInstallTest::olderManifestRefusedRollbackPublishedAgainTaken() {
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const platform::TDateTime newAge = fixtures::plusMs(centralAge(), 60'000);
    QTemporaryDir share;
    Workstation station;
    station.configure("Local Exe=" + share.path().toUtf8(), m_publisher.publicKeyLine());
    const auto publish = [&](const QByteArray& build, platform::TDateTime age, qint64 signedAt) {
        writeFile(share.path(), u"SysAdmin.exe"_s, build, age);
        QCOMPARE(m_publisher.publish(share.path(), {u"-t"_s, Publisher::commentAt(signedAt)}),
                 QString());
    };

    publish("MZ release 2", newAge, now - 100);
    QCOMPARE(station.update({u"--module"_s, u"SysAdmin.exe"_s}).exitCode, 0);
    QCOMPARE(readFile(station.file(u"SysAdmin.exe"_s)), QByteArray("MZ release 2"));

    // Release 1 and the manifest it was signed with, shown again.
    publish("MZ release 1", centralAge(), now - 1000);
    const test_process::Outcome replayed = station.update({u"--module"_s, u"SysAdmin.exe"_s});
    QCOMPARE(replayed.exitCode, 1);
    QVERIFY2(replayed.err.contains(u"an older manifest than the one already accepted"_s),
             qPrintable(replayed.err));
    QCOMPARE(readFile(station.file(u"SysAdmin.exe"_s)), QByteArray("MZ release 2"));

    publish("MZ release 1", centralAge(), now);
    const test_process::Outcome rolledBack = station.update({u"--module"_s, u"SysAdmin.exe"_s});
    QVERIFY2(rolledBack.exitCode == 0, qPrintable(rolledBack.err));
    QCOMPARE(readFile(station.file(u"SysAdmin.exe"_s)), QByteArray("MZ release 1"));
}

// Someone who can write the installation changes a module and puts its time
// back (touch -r): --verify lists it and fetches nothing, --repair puts the
// signed bytes back, and so does the next ordinary run after another change.
void SignedInstallTest::changeThatKeptItsTimeIsFoundAndRepaired() {
    QTemporaryDir share;
    writeFile(share.path(), u"SysAdmin.exe"_s, Signed, centralAge());
    writeFile(share.path(), u"common.ini"_s, "[shared]", centralAge());
    QCOMPARE(m_publisher.publish(share.path()), QString());
    Workstation station;
    station.configure("Local Exe=" + share.path().toUtf8(), m_publisher.publicKeyLine());
    const QStringList run = {u"--module"_s, u"SysAdmin.exe"_s, u"--shared-files"_s};
    QCOMPARE(station.update(run).exitCode, 0);
    const QString module = station.file(u"SysAdmin.exe"_s);
    const auto plant = [&] {
        writeFile(station.dir.path(), u"SysAdmin.exe"_s, "#!/bin/sh\n", centralAge());
    };

    plant();
    const test_process::Outcome verified = station.update(run + QStringList{u"--verify"_s});
    QCOMPARE(verified.exitCode, 1);
    QCOMPARE(differing(verified), QStringList{u"SysAdmin.exe"_s});
    QVERIFY2(verified.err.contains(module + u": differs from the signed manifest"_s),
             qPrintable(verified.err));
    QCOMPARE(readFile(module), QByteArray("#!/bin/sh\n"));

    const test_process::Outcome repaired = station.update(run + QStringList{u"--repair"_s});
    QVERIFY2(repaired.exitCode == 0, qPrintable(repaired.err + repaired.out));
    QCOMPARE(readFile(module), Signed);

    plant();
    const test_process::Outcome ordinary = station.update(run);
    QVERIFY2(ordinary.exitCode == 0, qPrintable(ordinary.err + ordinary.out));
    QCOMPARE(jsonOf(ordinary).value(u"fetched"_s).toInt(), 1);
    QCOMPARE(readFile(module), Signed);

    const test_process::Outcome clean = station.update(run + QStringList{u"--verify"_s});
    QVERIFY2(clean.exitCode == 0, qPrintable(clean.err + clean.out));
    QCOMPARE(differing(clean), QStringList());
}

// A key that is not a key must not pass for "no key": the run does not start.
void SignedInstallTest::keyThatIsNotAKeyStopsTheRun() {
    QTemporaryDir share;
    writeFile(share.path(), u"SysAdmin.exe"_s, Signed, centralAge());
    Workstation station;
    station.configure("Local Exe=" + share.path().toUtf8(), "RWnot-a-key");
    const test_process::Outcome outcome = station.update({u"--module"_s, u"SysAdmin.exe"_s});
    QCOMPARE(outcome.exitCode, 2);
    QVERIFY2(
        outcome.err.contains(u"\"Chave Publica\" in Quorvia.ini is not a minisign public key"_s),
        qPrintable(outcome.err));
    QVERIFY(!QFile::exists(station.file(u"SysAdmin.exe"_s)));
}

// A central copy nobody renews is frozen at its release: once its manifest
// expires nothing more is installed, and the run says so; renewed (the same
// release, the same files, a later expiry), it installs again.
void SignedInstallTest::expiredInstallsNothingUntilRenewed() {
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QTemporaryDir share;
    Workstation station;
    station.configure("Local Exe=" + share.path().toUtf8(), m_publisher.publicKeyLine());
    const QStringList run{u"--module"_s, u"SysAdmin.exe"_s};
    writeFile(share.path(), u"SysAdmin.exe"_s, "MZ 1", centralAge());
    QCOMPARE(m_publisher.publish(share.path(), {}, 1, now + 86400), QString());
    QCOMPARE(station.update(run).exitCode, 0);

    writeFile(share.path(), u"SysAdmin.exe"_s, "MZ 2", fixtures::plusMs(centralAge(), 60'000));
    QCOMPARE(m_publisher.publish(share.path(), {}, 2, now - 3600), QString());
    const test_process::Outcome expired = station.update(run);
    QCOMPARE(expired.exitCode, 1);
    QVERIFY(jsonOf(expired).value(u"expired"_s).toBool());
    QVERIFY2(expired.err.contains(u"expired on"_s), qPrintable(expired.err));
    QCOMPARE(readFile(station.file(u"SysAdmin.exe"_s)), "MZ 1"_ba);

    QTest::qWait(1100); // signed a second later
    QCOMPARE(m_publisher.publish(share.path(), {}, 2, now + 90 * 86400), QString());
    const test_process::Outcome renewed = station.update(run);
    QVERIFY2(renewed.exitCode == 0, qPrintable(renewed.err));
    QVERIFY(!jsonOf(renewed).contains(u"expired"_s));
    QCOMPARE(readFile(station.file(u"SysAdmin.exe"_s)), "MZ 2"_ba);
}

void SignedInstallTest::releaseDecides_data() {
    // Two publishes in turn: the build, its release and when it was signed
    // (seconds from now); then whether the second is taken.
    QTest::addColumn<QByteArray>("firstBuild");
    QTest::addColumn<qulonglong>("firstRelease");
    QTest::addColumn<qint64>("firstSigned");
    QTest::addColumn<QByteArray>("secondBuild");
    QTest::addColumn<qulonglong>("secondRelease");
    QTest::addColumn<qint64>("secondSigned");
    QTest::addColumn<QString>("refusal"); // empty: the second is taken
    const qint64 in2100 = 4102444800 - QDateTime::currentSecsSinceEpoch();
    QTest::newRow("an older release signed again today")
        << "MZ 2"_ba << 2ull << qint64(-100) << "MZ 1"_ba << 1ull << qint64(0)
        << u"an older release (1) than the one already accepted (2)"_s;
    QTest::newRow("signed in 2100, then the next release signed today")
        << "MZ 1"_ba << 1ull << in2100 << "MZ 2"_ba << 2ull << qint64(0) << QString();
    QTest::newRow("the same release with other files")
        << "MZ 3"_ba << 3ull << qint64(-100) << "MZ 3 changed"_ba << 3ull << qint64(0)
        << u"release 3 signed again with other files"_s;
    QTest::newRow("the same release signed again, the same files")
        << "MZ 3"_ba << 3ull << qint64(-100) << "MZ 3"_ba << 3ull << qint64(0) << QString();
    QTest::newRow("numbered after unnumbered, whenever signed")
        << "MZ 0"_ba << 0ull << qint64(-100) << "MZ 1"_ba << 1ull << qint64(-1000) << QString();
}

// The publisher's release number orders manifests, not the clock of whoever
// signed them: no going back to a lower release, and a release is signed again
// only with the files it had.
void SignedInstallTest::releaseDecides() {
    QFETCH(QByteArray, firstBuild);
    QFETCH(qulonglong, firstRelease);
    QFETCH(qint64, firstSigned);
    QFETCH(QByteArray, secondBuild);
    QFETCH(qulonglong, secondRelease);
    QFETCH(qint64, secondSigned);
    QFETCH(QString, refusal);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QTemporaryDir share;
    Workstation station;
    station.configure("Local Exe=" + share.path().toUtf8(), m_publisher.publicKeyLine());
    const auto publish = [&](const QByteArray& build, qulonglong release, qint64 signedAt,
                             platform::TDateTime age) {
        writeFile(share.path(), u"SysAdmin.exe"_s, build, age);
        return m_publisher.publish(share.path(), {u"-t"_s, Publisher::commentAt(now + signedAt)},
                                   release);
    };
    QCOMPARE(publish(firstBuild, firstRelease, firstSigned, centralAge()), QString());
    QCOMPARE(station.update({u"--module"_s, u"SysAdmin.exe"_s}).exitCode, 0);
    QCOMPARE(
        publish(secondBuild, secondRelease, secondSigned, fixtures::plusMs(centralAge(), 60'000)),
        QString());
    const test_process::Outcome second = station.update({u"--module"_s, u"SysAdmin.exe"_s});
    if (refusal.isEmpty()) {
        QVERIFY2(second.exitCode == 0, qPrintable(second.err));
        QCOMPARE(readFile(station.file(u"SysAdmin.exe"_s)), secondBuild);
        return;
    }
    QCOMPARE(second.exitCode, 1);
    QVERIFY2(second.err.contains(refusal), qPrintable(second.err));
    QCOMPARE(readFile(station.file(u"SysAdmin.exe"_s)), firstBuild);
}

void SignedInstallTest::unlistedFiles_data() {
    QTest::addColumn<QString>("planted");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("blocking");
    // The shared files too: the central copy holds some of what is asked for.
    const QStringList shared{u"--shared-files"_s};
    const QStringList module = QStringList{u"--module"_s, u"Costs.exe"_s} + shared;
    QTest::newRow("a module") << u"Costs.exe"_s << module << 1 << true;
    QTest::newRow("a module, checked")
        << u"Costs.exe"_s << (module + QStringList{u"--verify"_s}) << 1 << true;
    QTest::newRow("a shared file") << u"gds32.dll"_s << shared << 0 << false;
    QTest::newRow("a shared file, checked")
        << u"gds32.dll"_s << (shared + QStringList{u"--verify"_s}) << 1 << false;
}

// A file someone put in the installation that the publisher never listed: a
// module is refused, a shared support file is named; both stay where they are.
void SignedInstallTest::unlistedFiles() {
    QFETCH(QString, planted);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(bool, blocking);
    QTemporaryDir share;
    writeFile(share.path(), u"SysAdmin.exe"_s, Signed, centralAge());
    writeFile(share.path(), u"common.ini"_s, "[shared]", centralAge());
    QCOMPARE(m_publisher.publish(share.path()), QString());
    Workstation station;
    station.configure("Local Exe=" + share.path().toUtf8(), m_publisher.publicKeyLine());
    // A run that accepts the manifest first.
    QCOMPARE(station.update({u"--module"_s, u"SysAdmin.exe"_s, u"--shared-files"_s}).exitCode, 0);
    writeFile(station.dir.path(), planted, "planted", centralAge());

    const test_process::Outcome outcome = station.update(arguments);
    QVERIFY2(outcome.exitCode == exitCode, qPrintable(outcome.err + outcome.out));
    QVERIFY2(outcome.err.contains(planted + u": not in the signed manifest"_s),
             qPrintable(outcome.err));
    const QJsonArray differ = jsonOf(outcome).value(u"differ"_s).toArray();
    QCOMPARE(differ.size(), 1);
    QCOMPARE(differ.first().toObject().value(u"file"_s).toString(), planted);
    QCOMPARE(differ.first().toObject().value(u"kind"_s).toString(), u"unlisted"_s);
    QCOMPARE(differ.first().toObject().value(u"blocking"_s).toBool(), blocking);
    QCOMPARE(readFile(station.file(planted)), QByteArray("planted"));
}

void SignedInstallTest::severalKeys_data() {
    QTest::addColumn<QString>("keys"); // {P} the publisher's, {S} a stranger's, {X} not a key
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said");
    QTest::newRow("the new key first, with a comma") << u"{S},{P}"_s << 0 << QString();
    QTest::newRow("apart by blanks") << u"{P}  {S}"_s << 0 << QString();
    QTest::newRow("comma and blank") << u"{S}, {P}"_s << 0 << QString();
    QTest::newRow("neither key signed it") << u"{S},{S}"_s << 1 << u"none of"_s;
    QTest::newRow("one of them is no key")
        << u"{P},{X}"_s << 2 << u"is not a minisign public key (key 2"_s;
}

// "Chave Publica" may trust several keys at once, so that the publisher can
// move to a new key without a day on which every workstation must change.
void SignedInstallTest::severalKeys() {
    QFETCH(QString, keys);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    QTemporaryDir share;
    writeFile(share.path(), u"SysAdmin.exe"_s, Signed, centralAge());
    QCOMPARE(m_publisher.publish(share.path()), QString());
    QByteArray setting = keys.toUtf8();
    setting.replace("{P}", m_publisher.publicKeyLine())
        .replace("{S}", m_stranger.publicKeyLine())
        .replace("{X}", "RWnot-a-key");
    Workstation station;
    station.configure("Local Exe=" + share.path().toUtf8(), setting);
    const test_process::Outcome outcome = station.update({u"--module"_s, u"SysAdmin.exe"_s});
    QVERIFY2(outcome.exitCode == exitCode, qPrintable(outcome.err + outcome.out));
    QVERIFY2(outcome.err.contains(said), qPrintable(outcome.err));
    QCOMPARE(QFile::exists(station.file(u"SysAdmin.exe"_s)), exitCode == 0);
}

void SignedInstallTest::othersCanChangeTheInstallation_data() {
    QTest::addColumn<QString>("path"); // relative to a scratch root holding the folder
    QTest::addColumn<int>("mode");
    QTest::addColumn<uint>("owner");
    QTest::addColumn<bool>("refused");
    QTest::newRow("the folder, group-writable as shared folders were")
        << u"install"_s << 02775 << 0u << true;
    QTest::newRow("the settings, writable by all")
        << u"install/Quorvia.ini"_s << 0666 << 0u << true;
    QTest::newRow("the settings, another account's")
        << u"install/Quorvia.ini"_s << 0644 << 4243u << true;
    QTest::newRow("the folder above, writable by all") << u"."_s << 0777 << 0u << true;
    QTest::newRow("the folder above, writable by all but sticky") << u"."_s << 01777 << 0u << false;
    QTest::newRow("the folder, the owner's alone") << u"install"_s << 0755 << 0u << false;
}

// With the publisher's key, an installation that another account could change
// (plant a module in, point elsewhere, rename away) is refused whole: the run
// names where, installs nothing and exits 2.
void SignedInstallTest::othersCanChangeTheInstallation() {
    QFETCH(QString, path);
    QFETCH(int, mode);
    QFETCH(uint, owner);
    QFETCH(bool, refused);
    QTemporaryDir share;
    writeFile(share.path(), u"SysAdmin.exe"_s, Signed, centralAge());
    QCOMPARE(m_publisher.publish(share.path()), QString());
    QTemporaryDir root;
    const QString install = root.filePath(u"install"_s);
    QVERIFY(::chmod(QFile::encodeName(root.path()).constData(), 0755) == 0 &&
            QDir().mkpath(install));
    writeFile(install, u"Quorvia.ini"_s,
              "[Servidor]\nLocal Exe=" + share.path().toUtf8() +
                  "\nChave Publica=" + m_publisher.publicKeyLine() + "\n");
    const QByteArray target = QFile::encodeName(QDir(root.path()).filePath(path));
    QVERIFY(::chmod(target.constData(), mode_t(mode)) == 0 &&
            ::chown(target.constData(), owner, static_cast<gid_t>(-1)) == 0);
    QTemporaryDir state;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"XDG_STATE_HOME"_s, state.path());
    const test_process::Outcome outcome =
        test_process::run(QStringLiteral(QUORVIA_UPDATE_BINARY),
                          {u"--dir"_s, install, u"--json"_s, u"--module"_s, u"SysAdmin.exe"_s},
                          TimeoutMs, environment);
    const QString installed = QDir(install).filePath(u"SysAdmin.exe"_s);
    if (!refused) {
        QVERIFY2(outcome.exitCode == 0, qPrintable(outcome.err));
        QCOMPARE(readFile(installed), Signed);
        return;
    }
    QVERIFY2(outcome.exitCode == 2, qPrintable(outcome.err + outcome.out));
    const QString error = jsonOf(outcome).value(u"error"_s).toString();
    QVERIFY2(error.contains(u"other accounts can change"_s) &&
                 error.contains(QDir::cleanPath(QDir(root.path()).filePath(path))),
             qPrintable(error));
    QVERIFY(!QFile::exists(installed));
}

void SignedInstallTest::sharedFilesNamedByThePublisher_data() {
    QTest::addColumn<bool>("overHttp");
    QTest::newRow("from a share") << false;
    QTest::newRow("from the file server") << true;
}

// Files the publisher marks shared (quorvia-publish --shared) reach every
// workstation with the shared files, as data files held to the signature; a
// file marked later is found once the new manifest is listed; a workstation
// without the key keeps to the built-in list.
void SignedInstallTest::sharedFilesNamedByThePublisher() {
    QFETCH(bool, overHttp);
    QTemporaryDir share;
    writeFile(share.path(), u"SysAdmin.exe"_s, Signed, centralAge());
    writeFile(share.path(), u"common.ini"_s, "[shared]", centralAge());
    writeFile(share.path(), u"libextra.so"_s,
              "\x7f"
              "ELF a library",
              centralAge());
    writeFile(share.path(), u"Relatorio/RelExtra.rav"_s, "extra report", centralAge());
    writeFile(share.path(), u"notes.txt"_s, "not shared", centralAge());
    const auto publish = [&](const QStringList& options) {
        const test_process::Outcome published =
            test_process::run(QStringLiteral(QUORVIA_PUBLISH_BINARY),
                              QStringList{u"--root"_s, share.path()} + options, TimeoutMs);
        if (published.exitCode != 0)
            return published.err;
        return m_publisher.sign(share.filePath(u"quorvia-manifest.json"_s));
    };
    QCOMPARE(publish({u"--shared"_s, u"libextra.so"_s, u"--shared"_s, u"Relatorio/RelExtra.rav"_s}),
             QString());
    std::optional<ServerProgram> server;
    QByteArray source = "Local Exe=" + share.path().toUtf8();
    if (overHttp) {
        server.emplace(share.path());
        QVERIFY(server->port() > 0);
        source = "url=" + server->url().toUtf8();
    }
    Workstation station;
    station.configure(source, m_publisher.publicKeyLine());
    const auto modeOf = [&station](const QString& name) {
        struct stat info {};
        return ::stat(QFile::encodeName(station.file(name)).constData(), &info) == 0
                   ? int(info.st_mode & 07777)
                   : -1;
    };

    const test_process::Outcome first = station.update({u"--shared-files"_s});
    QVERIFY2(first.exitCode == 0, qPrintable(first.err + first.out));
    QCOMPARE(jsonOf(first).value(u"checked"_s).toInt(), 57); // the built-in 55, and 2 named
    QCOMPARE(readFile(station.file(u"libextra.so"_s)), QByteArray("\x7f"
                                                                  "ELF a library"));
    QCOMPARE(modeOf(u"libextra.so"_s), 0644);
    QCOMPARE(readFile(station.file(u"Relatorio/RelExtra.rav"_s)), QByteArray("extra report"));
    QCOMPARE(modeOf(u"Relatorio/RelExtra.rav"_s), 0644);
    QVERIFY(!QFile::exists(station.file(u"notes.txt"_s)));

    // Nothing new: nothing fetched, and over HTTP not even the manifest again.
    const qsizetype manifestAsked =
        server ? server->output().count("file=quorvia-manifest.json ") : 0;
    const test_process::Outcome again = station.update({u"--shared-files"_s});
    QVERIFY2(again.exitCode == 0, qPrintable(again.err + again.out));
    QCOMPARE(jsonOf(again).value(u"stale"_s).toInt(), 0);
    if (server)
        QCOMPARE(server->output().count("file=quorvia-manifest.json "), manifestAsked);

    // A file marked in a later release is found by the next run.
    writeFile(share.path(), u"libmore.so"_s,
              "\x7f"
              "ELF more",
              centralAge());
    QCOMPARE(publish({u"--shared"_s, u"libmore.so"_s}), QString());
    const test_process::Outcome marked = station.update({u"--shared-files"_s});
    QVERIFY2(marked.exitCode == 0, qPrintable(marked.err + marked.out));
    QCOMPARE(jsonOf(marked).value(u"fetched"_s).toInt(), 1);
    QCOMPARE(readFile(station.file(u"libmore.so"_s)), QByteArray("\x7f"
                                                                 "ELF more"));
    QCOMPARE(modeOf(u"libmore.so"_s), 0644);

    // Published again, not signed yet: the kept manifest serves in the meantime.
    const test_process::Outcome unsignedYet = test_process::run(
        QStringLiteral(QUORVIA_PUBLISH_BINARY), {u"--root"_s, share.path()}, TimeoutMs);
    QVERIFY2(unsignedYet.exitCode == 0, qPrintable(unsignedYet.err));
    const test_process::Outcome waiting = station.update({u"--shared-files"_s});
    QVERIFY2(waiting.exitCode == 0, qPrintable(waiting.err + waiting.out));
    QCOMPARE(jsonOf(waiting).value(u"stale"_s).toInt(), 0);
    QCOMPARE(m_publisher.sign(share.filePath(u"quorvia-manifest.json"_s)), QString());

    // Changed centrally without a new signature: refused, the old one stays.
    writeFile(share.path(), u"libextra.so"_s,
              "\x7f"
              "ELF planted!!",
              fixtures::plusMs(centralAge(), 60'000));
    const test_process::Outcome planted = station.update({u"--shared-files"_s});
    QCOMPARE(planted.exitCode, 1);
    QVERIFY2(planted.err.contains(station.file(u"libextra.so"_s) + u": Received SHA-256 "_s),
             qPrintable(planted.err));
    QCOMPARE(readFile(station.file(u"libextra.so"_s)), QByteArray("\x7f"
                                                                  "ELF a library"));

    // Without the key nothing vouches for the marks: the built-in list alone.
    Workstation unkeyed;
    unkeyed.configure(source, QByteArray());
    const test_process::Outcome plain = unkeyed.update({u"--shared-files"_s});
    QVERIFY2(plain.exitCode == 0, qPrintable(plain.err + plain.out));
    QCOMPARE(jsonOf(plain).value(u"checked"_s).toInt(), 55);
    QVERIFY(QFile::exists(unkeyed.file(u"common.ini"_s)));
    QVERIFY(!QFile::exists(unkeyed.file(u"libextra.so"_s)));
}

QTEST_GUILESS_MAIN(SignedInstallTest)
#include "tst_signed_install.moc"
