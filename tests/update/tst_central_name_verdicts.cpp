// One verdict on every central name: a real tree with odd names beside a normal
// file, read by the share's walk, listed and served by the real file server,
// published by the real quorvia-publish and installed by real quorvia-update
// runs from the share and over HTTP. Each must list, serve, publish and install
// the same names, and none may refuse the tree for one name.

#include "http_client.h"
#include "server_program.h"
#include "test_files.h"
#include "test_process.h"

#include "protocol/central_names.h"
#include "protocol/manifest.h"
#include "update/folder_source.h"
#include "update/remote_list.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

constexpr int TimeoutMs = 60000;
// A file of the shared-files table, so that every run has one file the
// central copy holds.
const QString Normal = u"gds32.dll"_s;

// Creates root/name (name as bytes, "/" separators) and its folders, with
// content that tells every file apart.
QByteArray plant(const QString& root, const QByteArray& name) {
    const QByteArray base = QFile::encodeName(root) + '/';
    const qsizetype slash = name.lastIndexOf('/');
    if (slash > 0)
        QDir().mkpath(QFile::decodeName(base + name.left(slash)));
    const QByteArray content = "content of " + name.toHex();
    const int fd = ::open((base + name).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, content.constData(), size_t(content.size())) != content.size())
        qFatal("cannot plant %s", name.toHex().constData());
    ::close(fd);
    return content;
}

QStringList sorted(QStringList names) {
    names.sort();
    return names;
}

QStringList listingNames(const QByteArray& body) {
    QStringList names;
    for (const QJsonValue& item : QJsonDocument::fromJson(body).array())
        names << item.toObject().value(u"fileName"_s).toString();
    return sorted(names);
}

QByteArray downloadTarget(const QByteArray& name) {
    return QByteArrayLiteral("/download?file=") + name.toPercentEncoding();
}

QString describe(const test_process::Outcome& outcome) {
    return u"exit %1\nout: %2\nerr: %3"_s.arg(outcome.exitCode).arg(outcome.out, outcome.err);
}

} // namespace

class tst_CentralNameVerdicts : public QObject {
    Q_OBJECT
private slots:
    void sameVerdictEverywhere_data();
    void sameVerdictEverywhere();
};

void tst_CentralNameVerdicts::sameVerdictEverywhere_data() {
    QTest::addColumn<QList<QByteArray>>("odd"); // names planted beside the normal file, as bytes
    QTest::addColumn<QStringList>("listed");    // of them, what everyone lists ("\" separators)
    QTest::addColumn<QStringList>("asked");     // module names a workstation runs for
    QTest::addColumn<bool>("said");             // a line names what was skipped

    const auto utf8 = [](const QString& text) {
        return text.toUtf8();
    };
    QTest::newRow("backslash in a name")
        << QList<QByteArray>{"a\\b.dll"} << QStringList{} << QStringList{u"a\\b.dll"_s} << true;
    QTest::newRow("not UTF-8") << QList<QByteArray>{"\xff.dll"} << QStringList{}
                               << QStringList{u"\uFFFD.dll"_s} << true;
    QTest::newRow("dotless i beside I")
        << QList<QByteArray>{utf8(u"ı.dll"_s), "I.dll"} << QStringList{}
        << QStringList{u"ı.dll"_s, u"I.dll"_s, u"i.dll"_s} << true;
    QTest::newRow("Kelvin sign beside k") << QList<QByteArray>{utf8(u"\u212A.dll"_s), "k.dll"}
                                          << QStringList{u"\u212A.dll"_s, u"k.dll"_s}
                                          << QStringList{u"\u212A.dll"_s, u"k.dll"_s} << false;
    QTest::newRow("case twins") << QList<QByteArray>{"A.dll", "a.dll"} << QStringList{}
                                << QStringList{u"a.dll"_s, u"A.DLL"_s} << true;
    QTest::newRow("folders that are case twins")
        << QList<QByteArray>{"Sub/x.dll", "SUB/x.dll", "Sub/y.dll"} << QStringList{u"Sub\\y.dll"_s}
        << QStringList{u"Sub\\x.dll"_s, u"sub\\Y.dll"_s} << true;
    QTest::newRow("leading dot") << QList<QByteArray>{".hidden.dll"} << QStringList{}
                                 << QStringList{u".hidden.dll"_s} << false;
    QTest::newRow("trailing blank")
        << QList<QByteArray>{"x.dll "} << QStringList{} << QStringList{u"x.dll"_s} << true;
    QTest::newRow("folder with a trailing dot") << QList<QByteArray>{"Old./y.dll"} << QStringList{}
                                                << QStringList{u"Old.\\y.dll"_s} << true;
    QTest::newRow("a character Windows cannot hold")
        << QList<QByteArray>{"a*.dll"} << QStringList{} << QStringList{u"a*.dll"_s} << true;
    QTest::newRow("accents are ordinary") << QList<QByteArray>{utf8(u"Relatório/relatório.dll"_s)}
                                          << QStringList{u"Relatório\\relatório.dll"_s}
                                          << QStringList{u"RELATÓRIO\\Relatório.DLL"_s} << false;
}

void tst_CentralNameVerdicts::sameVerdictEverywhere() {
    QFETCH(QList<QByteArray>, odd);
    QFETCH(QStringList, listed);
    QFETCH(QStringList, asked);
    QFETCH(bool, said);

    QTemporaryDir central;
    // A name that is not UTF-8 cannot be removed by its text: rm takes bytes.
    const auto removed = qScopeGuard([&central] {
        test_process::run(u"rm"_s, {u"-rf"_s, u"--"_s, central.path()}, TimeoutMs);
    });
    QHash<QByteArray, QByteArray> contents; // by name as planted
    contents.insert(Normal.toUtf8(), plant(central.path(), Normal.toUtf8()));
    for (const QByteArray& name : odd)
        contents.insert(name, plant(central.path(), name));
    const QStringList expected = sorted(listed + QStringList{Normal});
    const auto contentOf = [&](const QString& listedName) {
        return contents.value(listedName.toUtf8().replace('\\', '/'));
    };

    // The share's walk.
    update::TRemoteList shareList;
    update::fillRemoteListFromFolder(central.path(), shareList);
    QStringList shared;
    for (const protocol::TFileInfoDTO& file : shareList)
        shared << file.FileName();
    QCOMPARE(sorted(shared), expected);

    // The server's listing, once the files are settled enough to be hashed.
    ServerProgram server(central.path());
    QVERIFY2(server.port() > 0, server.output().constData());
    QStringList served;
    for (int i = 0; i < 100; ++i) {
        const test_http::HttpAnswer answer =
            test_http::exchange(server.port(), "GET", "/folderlist?folder=%5C&recursive=");
        QCOMPARE(answer.status, 200);
        served = listingNames(answer.body);
        if (served == expected)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    QCOMPARE(served, expected);

    // It serves exactly what it lists: each listed name with its bytes...
    for (const QString& name : expected) {
        const test_http::HttpAnswer answer =
            test_http::exchange(server.port(), "GET", downloadTarget(name.toUtf8()));
        QCOMPARE(answer.status, 200);
        QCOMPARE(answer.body, contentOf(name));
    }
    // ...and no name it leaves out, under its own spelling, the listing's
    // spelling of it, or another letter case.
    for (const QByteArray& name : odd) {
        QByteArray logical = name;
        logical.replace('/', '\\');
        if (listed.contains(QString::fromUtf8(logical)))
            continue;
        for (const QByteArray& spelling :
             {name, logical, QString::fromUtf8(logical).toUtf8(), logical.toUpper()}) {
            const test_http::HttpAnswer answer =
                test_http::exchange(server.port(), "GET", downloadTarget(spelling));
            QVERIFY2(
                answer.status == 404,
                qPrintable(
                    u"%1: %2"_s.arg(QString::fromLatin1(spelling.toHex())).arg(answer.status)));
        }
    }
    QCOMPARE(server.output().contains("quorvia-fileserver: neither listed nor served: "), said);

    // Installs: a run from the share and one over HTTP fetch the same files with
    // the same bytes, and the normal file every time.
    for (const QString& module : asked) {
        QTemporaryDir fromShare;
        QTemporaryDir overHttp;
        const QStringList common{u"--module"_s, module, u"--shared-files"_s, u"--json"_s};
        const test_process::Outcome shareRun = test_process::run(
            QStringLiteral(QUORVIA_UPDATE_BINARY),
            QStringList{u"--dir"_s, fromShare.path(), u"--share"_s, central.path()} + common,
            TimeoutMs);
        const test_process::Outcome httpRun = test_process::run(
            QStringLiteral(QUORVIA_UPDATE_BINARY),
            QStringList{u"--dir"_s, overHttp.path(), u"--url"_s, server.url()} + common, TimeoutMs);
        const bool found = std::any_of(listed.begin(), listed.end(), [&](const QString& name) {
            return protocol::centralNameKey(name) == protocol::centralNameKey(module.trimmed());
        });
        // Asked in another letter case than the central copy's: refused (2),
        // nothing installed. Not found: missing (1), or a name the workstation
        // cannot hold.
        const bool spelledAlike = listed.contains(module.trimmed());
        if (found)
            QVERIFY2(shareRun.exitCode == (spelledAlike ? 0 : 2), qPrintable(describe(shareRun)));
        else
            QVERIFY2(shareRun.exitCode > 0, qPrintable(describe(shareRun)));
        QVERIFY2(httpRun.exitCode == shareRun.exitCode, qPrintable(describe(httpRun)));
        // A module name no workstation can hold stops the run before it starts
        // (exit 2, both ways); any other run installs the normal file.
        if (shareRun.exitCode != 2) {
            QCOMPARE(test_files::readFile(overHttp.filePath(Normal)),
                     contents.value(Normal.toUtf8()));
            QCOMPARE(test_files::readFile(fromShare.filePath(Normal)),
                     contents.value(Normal.toUtf8()));
        }
        QString local = module.trimmed();
        local.replace(u'\\', u'/');
        const QByteArray shareBytes = test_files::readFile(fromShare.filePath(local));
        QCOMPARE(test_files::readFile(overHttp.filePath(local)), shareBytes);
        if (found && spelledAlike) {
            const auto spelled = std::find_if(listed.begin(), listed.end(), [&](const QString& n) {
                return protocol::centralNameKey(n) == protocol::centralNameKey(module);
            });
            QCOMPARE(shareBytes, contentOf(*spelled));
        } else {
            QCOMPARE(shareBytes, QByteArray("<missing>"));
        }
    }

    // quorvia-publish lists what the server lists, and refuses nothing.
    server.stop();
    const test_process::Outcome published = test_process::run(
        QStringLiteral(QUORVIA_PUBLISH_BINARY), {u"--root"_s, central.path()}, TimeoutMs);
    QVERIFY2(published.exitCode == 0, qPrintable(describe(published)));
    QCOMPARE(published.err.contains(u"quorvia-publish: skipped "_s), said);
    const protocol::Manifest manifest = protocol::Manifest::fromJson(
        test_files::readFile(central.filePath(protocol::manifestFileName())));
    QStringList inManifest;
    for (const protocol::ManifestFile& file : manifest.files()) {
        inManifest << QString(file.name).replace(u'/', u'\\');
        QCOMPARE(file.sha256, test_files::sha256Of(contentOf(file.name)));
    }
    QCOMPARE(sorted(inManifest), expected);
}

QTEST_GUILESS_MAIN(tst_CentralNameVerdicts)
#include "tst_central_name_verdicts.moc"
