/*
 * Tests a file server that lists and serves one root folder over HTTP, at three levels: the
 * catalogue functions that match masks and resolve request names, the server driven through
 * RunningFileServer and ServerProgram, and the program binary started with QProcess. Each test
 * builds its own tree in a temporary folder through CentralCopy and starts a server on it. It then
 * changes the tree on disk with rewrites, renames, hard links and symbolic links, and checks
 * listings, downloads, digests, validators and log lines against the bytes written. Names that
 * lead out of the root, dot names and the publisher's folder must stay unlisted and unserved.
 * Where the server learns of changes later, tests wait with pollUntil.
 */
#include "client/rest_clients.h"
#include "client_calls.h"
#include "http_client.h"
#include "nginx_site.h"
#include "platform/file_descriptor.h"
#include "platform/file_ops.h"
#include "protocol/iso_date_time.h"
#include "running_file_server.h"
#include "server/file_server.h"
#include "server_program.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace Qt::Literals::StringLiterals;
using catalogue::NameKind;
using namespace test_http;
using catalogue::ResolvedName;
using platform::encodeDateTime;
using platform::TDateTime;

// Registers the two catalogue enums with the meta-type system, which QTest::addColumn and QFETCH
// need for the columns of resolveName_data.
Q_DECLARE_METATYPE(catalogue::NameKind)
Q_DECLARE_METATYPE(catalogue::ResolvedName::Outcome)

namespace {

// The central copy of the tests, below <temp>/central; <temp>/secret.txt lies
// outside it.
struct CentralCopy {
    // Owns the temporary folder, which is removed together with the object, so every path below
    // exists only as long as this CentralCopy.
    QTemporaryDir dir;
    // Initialised from dir, so dir must stay declared first: members are built in declaration
    // order, and otherwise this line would read a QTemporaryDir that is not built yet.
    QString root = dir.filePath(u"central"_s);

    // One file of the tree: its relative name, its bytes and the age stamped on it. Listings and
    // downloads are compared against these values.
    struct File {
        QString name; // "/" separators
        QByteArray content;
        // TDateTime counts days: 1.0 is one day and 1.0 / 86'400'000.0 is one millisecond. The
        // last argument of encodeDateTime is milliseconds into the day, as 29'700'000 printing as
        // 08:15:00.000 in listingBodyShape shows.
        TDateTime age;
    };
    // Six files across three folder levels. Big.dll holds 5 * 1024 * 1024 + 17 = 5,242,897 bytes,
    // while the others hold only a few bytes. Tests that count listed files expect exactly these
    // six.
    QList<File> files = {
        {u"Appointments.exe"_s, "MZ appointments", encodeDateTime(2022, 6, 23, 75'025'123)},
        {u"common.ini"_s, "[Servidor]\r\n", encodeDateTime(2021, 1, 2, 3'000)},
        {u"noext"_s, "n", encodeDateTime(2020, 5, 5, 0)},
        {u"Relatorio/RelAppointments.rav"_s, "report", encodeDateTime(2022, 6, 20, 29'700'000)},
        {u"Relatorio/Sub/Deep.rav"_s, "deep", encodeDateTime(2019, 9, 9, 999)},
        {u"Big.dll"_s, QByteArray(5 * 1024 * 1024 + 17, 'b'), encodeDateTime(2023, 3, 3, 1)},
    };

    // Writes every listed file below root, then secret.txt one level up beside root. This gives
    // tests a real file outside the root to try to reach.
    CentralCopy() {
        for (const File& f : files)
            write(root + u'/' + f.name, f.content, f.age);
        write(dir.filePath(u"secret.txt"_s), "secret", 0.5);
    }

    // Creates missing parent folders, writes the bytes and only then stamps the age, because the
    // write itself moves the modification time. QFile's WriteOnly truncates an existing file in
    // place. A failed open ends the whole run through qFatal.
    static void write(const QString& path, const QByteArray& content, TDateTime age) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write %s", qPrintable(path));
        file.write(content);
        file.close();
        platform::stampFileAge(path, age);
    }

    // Linear search on the "/"-separated name. The pointer points into files and stays good while
    // that list is unchanged; it is nullptr when no file has the name.
    const File* find(const QString& name) const {
        for (const File& f : files)
            if (f.name == name)
                return &f;
        return nullptr;
    }
};

using client_calls::fetch;
using client_calls::Fetched;
using client_calls::list;
using client_calls::namesOf;
using Files = std::vector<protocol::TFileInfoDTO>;

// The whole file, or an empty array when it cannot be opened, so a missing file reads the same as
// an empty one.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Lowercase hexadecimal SHA-256, the form that the listing's "sha256" field is compared with.
QByteArray sha256Hex(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// The expected repr-digest header: "sha-256=:", then the Base64 SHA-256 of the bytes, then ":".
// Full downloads, HEAD answers and one-byte ranges are all compared with the digest of the whole
// content.
QByteArray reprDigestOf(const QByteArray& bytes) {
    return "sha-256=:" + QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toBase64() +
           ':';
}

// The whole tree's listing, its elements by name ("\" separators); empty when
// the server did not answer with one.
QMap<QString, QJsonObject> listingByName(int port, QByteArray* etag = nullptr) {
    // %5C is a backslash, so the folder is the root and the mask takes every name, with recursive
    // present but empty.
    const HttpAnswer a = exchange(port, "GET", "/folderlist?folder=%5C&mask=*.*&recursive=");
    QMap<QString, QJsonObject> listed;
    // Any status other than 200 gives an empty map and leaves etag untouched. Callers therefore
    // check the size or a known key before reading a missing key as a hidden file.
    if (a.status != 200)
        return listed;
    if (etag)
        *etag = a.header("etag");
    // Keys are the server's backslash-separated names, so lookups of files in subfolders must
    // first replace "/", as listingCarriesSizesAndDigests does.
    for (const QJsonValue& v : QJsonDocument::fromJson(a.body).array())
        listed.insert(v[u"fileName"_s].toString(), v.toObject());
    return listed;
}

// Writes content over path (same inode), then puts its access and modification
// times back as `touch -r` does: only the change time tells.
void rewriteKeepingTimes(const QString& path, const QByteArray& content) {
    // Encoded with the file system encoding, so non-ASCII paths reach the system calls unchanged.
    const QByteArray name = QFile::encodeName(path);
    // The old access and modification times, read before the write changes them.
    struct stat before {};
    if (::stat(name.constData(), &before) != 0)
        qFatal("cannot read the times of %s", name.constData());
    // No O_CREAT, so the file must already exist. O_TRUNC keeps the same inode, so every hard link
    // to it sees the new bytes too.
    const int fd = ::open(name.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0 || platform::writeAll(fd, content.constData(), std::size_t(content.size())) != 0)
        qFatal("cannot rewrite %s", name.constData());
    // futimens takes the access time first, then the modification time. The change time cannot be
    // set and moves with the write, so it is the only trace left for the server to catch.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    if (::futimens(fd, times) != 0 || ::close(fd) != 0)
        qFatal("cannot put back the times of %s", name.constData());
}

// Asks until ready() holds or timeoutMs pass; the time it took, or -1.
template <typename Ready> qint64 pollUntil(Ready ready, int timeoutMs) {
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::milliseconds(timeoutMs);
    // Checks once on entry when timeoutMs is positive, then every 50 ms. A success on the first
    // check returns 0, so callers test >= 0. Example: ready on the third check returns about 100
    // ms plus the time the checks themselves take.
    while (std::chrono::steady_clock::now() < end) {
        if (ready())
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                .count();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Reached only once the deadline has passed without ready() holding.
    return -1;
}

} // namespace

// Each slot builds its own tree and server, so rows run independently. Each _data slot feeds rows
// to the slot of the same name.
class TestFileServer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // Each download writes a trace line; they would drown the test output.
        QLoggingCategory::setFilterRules(u"quorvia.trace.debug=false"_s);
    }

    // The rows fix the matcher's rules. Case is ignored, beyond ASCII too. ? is exactly one
    // character and * is any run, even an empty one. The whole name must match. An empty mask
    // takes every name, and *.* also takes a name with no dot.
    void maskMatches_data() {
        QTest::addColumn<QString>("mask");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("matches");
        QTest::newRow("*.* takes names without a dot") << u"*.*"_s << u"noext"_s << true;
        QTest::newRow("empty takes all") << QString() << u"a.b"_s << true;
        QTest::newRow("* takes an empty name") << u"*"_s << QString() << true;
        QTest::newRow("extension, other case") << u"*.exe"_s << u"A.EXE"_s << true;
        QTest::newRow("extension must end the name") << u"*.exe"_s << u"a.exe.bak"_s << false;
        QTest::newRow("? is one character") << u"?.txt"_s << u"a.txt"_s << true;
        QTest::newRow("? is not two") << u"?.txt"_s << u"ab.txt"_s << false;
        QTest::newRow("? is not none") << u"a?"_s << u"a"_s << false;
        QTest::newRow("several stars") << u"a*b*c"_s << u"aXXbYYbc"_s << true;
        QTest::newRow("several stars, no end") << u"a*b*c"_s << u"aXXbYY"_s << false;
        QTest::newRow("prefix without regard to case") << u"REL*"_s << u"relatorio.rav"_s << true;
        QTest::newRow("literal name") << u"common.ini"_s << u"Common.INI"_s << true;
        QTest::newRow("literal name differs") << u"common.ini"_s << u"common.in"_s << false;
        // Ó and ó lie outside ASCII, so this row fails if letter case is folded for ASCII letters
        // only.
        QTest::newRow("non-ASCII case") << u"relatório*"_s << u"RELATÓRIO.rav"_s << true;
    }
    void maskMatches() {
        QFETCH(QString, mask);
        QFETCH(QString, name);
        QFETCH(bool, matches);
        QCOMPARE(catalogue::maskMatches(mask, name), matches);
    }

    // found is empty for every outcome other than Found, and for the root itself. Found covers
    // names inside the root in any case and with either separator. NotFound covers missing names
    // and names where a part, or what a link reaches, starts with a dot. Forbidden covers any ..
    // part, absolute, rooted, drive and network forms, colons, control characters and links out of
    // the root.
    void resolveName_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<NameKind>("kind");
        QTest::addColumn<ResolvedName::Outcome>("outcome");
        QTest::addColumn<QString>("found"); // relative to the root, "/" separators
        using O = ResolvedName::Outcome;
        QTest::newRow("exact") << u"Appointments.exe"_s << NameKind::File << O::Found
                               << u"Appointments.exe"_s;
        QTest::newRow("other case")
            << u"APPOINTMENTS.EXE"_s << NameKind::File << O::Found << u"Appointments.exe"_s;
        QTest::newRow("subfolder, backslash")
            << u"relatorio\\relappointments.RAV"_s << NameKind::File << O::Found
            << u"Relatorio/RelAppointments.rav"_s;
        QTest::newRow("subfolder, slash") << u"Relatorio/Sub/deep.rav"_s << NameKind::File
                                          << O::Found << u"Relatorio/Sub/Deep.rav"_s;
        // The root asked for as a folder has an empty found, which resolveName compares as root +
        // "/", the root itself.
        QTest::newRow("root folder") << u"\\"_s << NameKind::Folder << O::Found << QString();
        QTest::newRow("folder from the root")
            << u"\\RELATORIO"_s << NameKind::Folder << O::Found << u"Relatorio"_s;
        QTest::newRow("missing file")
            << u"Nope.exe"_s << NameKind::File << O::NotFound << QString();
        QTest::newRow("folder is not a file")
            << u"Relatorio"_s << NameKind::File << O::NotFound << QString();
        QTest::newRow("file is not a folder")
            << u"common.ini"_s << NameKind::Folder << O::NotFound << QString();
        QTest::newRow("through a file")
            << u"common.ini\\x"_s << NameKind::File << O::NotFound << QString();
        QTest::newRow("parent") << u"..\\secret.txt"_s << NameKind::File << O::Forbidden
                                << QString();
        QTest::newRow("parent inside")
            << u"Relatorio\\..\\..\\secret.txt"_s << NameKind::File << O::Forbidden << QString();
        // Forbidden although it would land inside the root: any .. part is refused, not only one
        // that escapes.
        QTest::newRow("parent that stays inside")
            << u"Relatorio\\..\\common.ini"_s << NameKind::File << O::Forbidden << QString();
        QTest::newRow("parent folder") << u".."_s << NameKind::Folder << O::Forbidden << QString();
        QTest::newRow("absolute file")
            << u"/etc/passwd"_s << NameKind::File << O::Forbidden << QString();
        // A leading backslash is refused for a file, although "\\RELATORIO" above is accepted as a
        // folder.
        QTest::newRow("rooted file")
            << u"\\common.ini"_s << NameKind::File << O::Forbidden << QString();
        QTest::newRow("drive") << u"C:\\Windows\\win.ini"_s << NameKind::File << O::Forbidden
                               << QString();
        QTest::newRow("drive-relative")
            << u"c:common.ini"_s << NameKind::File << O::Forbidden << QString();
        QTest::newRow("network path")
            << u"\\\\server\\share\\a"_s << NameKind::Folder << O::Forbidden << QString();
        QTest::newRow("control character")
            << u"common.ini\n"_s << NameKind::File << O::Forbidden << QString();
        QTest::newRow("link out of the root")
            << u"outside.txt"_s << NameKind::File << O::Forbidden << QString();
        // Single dots and empty parts are skipped, so this name reaches Relatorio/Sub/Deep.rav.
        QTest::newRow("dot parts and empty parts")
            << u"Relatorio\\.\\Sub//./Deep.rav"_s << NameKind::File << O::Found
            << u"Relatorio/Sub/Deep.rav"_s;
        QTest::newRow("only a dot") << u"."_s << NameKind::File << O::NotFound << QString();
        QTest::newRow("dot name") << u"Relatorio\\.hidden"_s << NameKind::File << O::NotFound
                                  << QString();
        // The first offending part decides the outcome. Here .git comes before the .. and gives
        // NotFound; in the next row the .. comes first and gives Forbidden.
        QTest::newRow("dot name before a parent")
            << u".git\\..\\common.ini"_s << NameKind::File << O::NotFound << QString();
        QTest::newRow("parent before a dot name")
            << u"..\\.git"_s << NameKind::File << O::Forbidden << QString();
        // A colon anywhere in a part is refused, not only after a drive letter.
        QTest::newRow("colon inside")
            << u"Relatorio\\a:b"_s << NameKind::File << O::Forbidden << QString();
        QTest::newRow("delete character")
            << u"common.ini\x7f"_s << NameKind::File << O::Forbidden << QString();
        // Case is folded beyond ASCII in both the folder and the file name. resolveName writes the
        // tree this row needs.
        QTest::newRow("not ASCII, other case")
            << u"RELATÓRIO\\Ação.rav"_s << NameKind::File << O::Found << u"Relatório/ação.rav"_s;
        // What a link reaches counts, not only the name: gitdir -> .git,
        // senha -> Relatorio/.hidden, absoluto -> <root>/.git/config,
        // atalho.ini -> common.ini.
        QTest::newRow("through a link to a dot folder")
            << u"gitdir\\config"_s << NameKind::File << O::NotFound << QString();
        QTest::newRow("a link to a dot folder")
            << u"gitdir"_s << NameKind::Folder << O::NotFound << QString();
        QTest::newRow("a link to a dot name")
            << u"senha"_s << NameKind::File << O::NotFound << QString();
        QTest::newRow("an absolute link into a dot folder")
            << u"absoluto"_s << NameKind::File << O::NotFound << QString();
        QTest::newRow("a link to a plain name")
            << u"atalho.ini"_s << NameKind::File << O::Found << u"common.ini"_s;
    }
    // Adds to the tree everything a row may need: a link to secret.txt outside the root, non-ASCII
    // names, a dot file, a dot folder and links into them. resolveName and ServedRoot::resolveFile
    // must agree on the outcome. For Found, the path must canonicalise to the expected file and
    // the descriptor's inode must match that file.
    void resolveName() {
        QFETCH(QString, name);
        QFETCH(NameKind, kind);
        QFETCH(ResolvedName::Outcome, outcome);
        QFETCH(QString, found);
        CentralCopy central;
        QVERIFY(
            QFile::link(central.dir.filePath(u"secret.txt"_s), central.root + u"/outside.txt"_s));
        CentralCopy::write(central.root + u"/Relatório/ação.rav"_s, "acao", 1.0);
        CentralCopy::write(central.root + u"/Relatorio/.hidden"_s, "hidden", 1.0);
        CentralCopy::write(central.root + u"/.git/config"_s, "[core]", 1.0);
        // A relative link target is read from the link's own folder, here the root. absoluto's
        // target is absolute but still lies inside the root.
        QVERIFY(QFile::link(u".git"_s, central.root + u"/gitdir"_s));
        QVERIFY(QFile::link(u"Relatorio/.hidden"_s, central.root + u"/senha"_s));
        QVERIFY(QFile::link(central.root + u"/.git/config"_s, central.root + u"/absoluto"_s));
        QVERIFY(QFile::link(u"common.ini"_s, central.root + u"/atalho.ini"_s));
        const ResolvedName r = catalogue::resolveName(central.root, name, kind);
        QCOMPARE(r.outcome, outcome);
        // Canonical paths are compared, so a found link and its target count as the same file, as
        // for atalho.ini.
        if (outcome == ResolvedName::Outcome::Found)
            QCOMPARE(QFileInfo(r.path).canonicalFilePath(),
                     QFileInfo(central.root + u'/' + found).canonicalFilePath());
        // Only file rows go on to the check of the served form.
        if (kind != NameKind::File)
            return;
        // The request's bytes, resolved for serving: the same outcome and file.
        const catalogue::ServedRoot root(central.root);
        // UTF-8 bytes as they arrive in a request, so the non-ASCII row also tests the byte path.
        const QByteArray bytes = name.toUtf8();
        const ResolvedName served =
            root.resolveFile(std::string_view(bytes.constData(), std::size_t(bytes.size())));
        QCOMPARE(served.outcome, outcome);
        // A descriptor is held exactly when the name was found; refused and missing names leave
        // none open.
        QCOMPARE(served.fd.valid(), outcome == ResolvedName::Outcome::Found);
        if (outcome == ResolvedName::Outcome::Found) {
            struct stat expected {};
            QCOMPARE(::stat(QFile::encodeName(central.root + u'/' + found).constData(), &expected),
                     0);
            // The same inode proves that the descriptor opened the expected file itself, not just
            // something at a matching path.
            QCOMPARE(served.info.st_ino, expected.st_ino);
        }
    }

    // Without /proc to name the path it resolved, only a name that reaches the
    // object without following a link is vouched for.
    void reachedWithoutLinks_data() {
        QTest::addColumn<QByteArray>("name");   // as opened, below the root
        QTest::addColumn<QByteArray>("opened"); // what the descriptor holds, below the root
        QTest::addColumn<bool>("reached");
        // A row is true only when name, walked from the root without following a link, reaches the
        // very object the descriptor holds. A link to that object, a path through a linked folder,
        // another file and a missing name all give false.
        QTest::newRow("a file") << "common.ini"_ba
                                << "common.ini"_ba << true;
        QTest::newRow("in a folder") << "Relatorio/Sub/Deep.rav"_ba
                                     << "Relatorio/Sub/Deep.rav"_ba << true;
        QTest::newRow("a link to it") << "atalho.ini"_ba
                                      << "common.ini"_ba << false;
        QTest::newRow("through a linked folder") << "pasta/Sub/Deep.rav"_ba
                                                 << "Relatorio/Sub/Deep.rav"_ba << false;
        QTest::newRow("another file") << "noext"_ba
                                      << "common.ini"_ba << false;
        QTest::newRow("missing") << "nope"_ba
                                 << "common.ini"_ba << false;
    }
    // atalho.ini is a link to common.ini and pasta a link to Relatorio. opened is opened with
    // openat relative to the root's descriptor, and the check is then made for name against that
    // descriptor.
    void reachedWithoutLinks() {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, opened);
        QFETCH(bool, reached);
        CentralCopy central;
        QVERIFY(QFile::link(u"common.ini"_s, central.root + u"/atalho.ini"_s));
        QVERIFY(QFile::link(u"Relatorio"_s, central.root + u"/pasta"_s));
        const catalogue::ServedRoot root(central.root);
        const platform::FileDescriptor fd(
            ::openat(root.fd(), opened.constData(), O_RDONLY | O_CLOEXEC));
        QVERIFY(fd.valid());
        QCOMPARE(catalogue::reachedWithoutLinks(root.fd(), name, fd.get()), reached);
    }

    // Only the names beneath the root count: a root that lies in a dot folder
    // is served, links inside it included.
    void rootInsideADotFolder() {
        // The tree is renamed into a dot folder, so central.root no longer exists and root is used
        // from here on. The QTemporaryDir still removes everything.
        CentralCopy central;
        const QString root = central.dir.filePath(u".quorvia/central"_s);
        QVERIFY(QDir().mkpath(central.dir.filePath(u".quorvia"_s)));
        QVERIFY(QDir().rename(central.root, root));
        QVERIFY(QFile::link(u"common.ini"_s, root + u"/atalho.ini"_s));
        RunningFileServer server(root);
        TRESTClientFileList client(server.url());
        Files files;
        QVERIFY(list(client, files));
        const QStringList names = namesOf(files);
        // Both a link and a nested file must be listed; on failure the message prints every listed
        // name.
        QVERIFY2(names.contains(u"atalho.ini"_s) && names.contains(u"Relatorio\\Sub\\Deep.rav"_s),
                 qPrintable(names.join(u' ')));
        // The link's download gives the bytes of common.ini.
        QCOMPARE(exchange(server.port(), "GET", "/download?file=atalho.ini").body,
                 "[Servidor]\r\n"_ba);
        QCOMPARE(exchange(server.port(), "GET", "/download?file=Relatorio%5CSub%5CDeep.rav").body,
                 "deep"_ba);
    }

    // quorvia-publish's own folder at the top of the root is neither listed nor
    // served, even when dot names are, under no spelling and through no link;
    // a folder of that name lower down is an ordinary dot name.
    void publisherFolderNeverServed_data() {
        // Seven rows each with dot names off and on, fourteen in all. The first five are false
        // under both settings; the last two follow the setting.
        QTest::addColumn<bool>("serveDotfiles");
        QTest::addColumn<QString>("name"); // as asked for, "\" separators
        QTest::addColumn<bool>("served");
        for (const bool dots : {false, true}) {
            const char* const with = dots ? ", dot names served" : ", dot names not served";
            // Starts a row named after what and the setting, with serveDotfiles filled in; each
            // caller then adds name and served.
            const auto row = [&](const char* what) -> QTestData& {
                return QTest::newRow(qPrintable(QString::fromLatin1(what) + QLatin1String(with)))
                       << dots;
            };
            row("its history") << u".quorvia-publish\\releases.json"_s << false;
            row("in another letter case") << u".QUORVIA-PUBLISH\\RELEASES.JSON"_s << false;
            row("a link to it") << u"historico.json"_s << false;
            row("through a link to its folder") << u"publicado\\releases.json"_s << false;
            // Relatorio\atalho links to publicado, which links to the folder, so this path goes
            // through two links before reaching it.
            row("a link to its folder through a link")
                << u"Relatorio\\atalho\\releases.json"_s << false;
            row("a dotfile") << u".htpasswd"_s << dots;
            // The same folder name one level down is only a dot folder, so it follows the dot-name
            // setting.
            row("its name lower down") << u"Relatorio\\.quorvia-publish\\x.rav"_s << dots;
        }
    }
    // Every file written holds "history", so a served row can check the body without knowing which
    // file it reached.
    void publisherFolderNeverServed() {
        QFETCH(bool, serveDotfiles);
        QFETCH(QString, name);
        QFETCH(bool, served);
        CentralCopy central;
        CentralCopy::write(central.root + u"/.quorvia-publish/releases.json"_s, "history", 1.0);
        CentralCopy::write(central.root + u"/.htpasswd"_s, "history", 1.0);
        CentralCopy::write(central.root + u"/Relatorio/.quorvia-publish/x.rav"_s, "history", 1.0);
        QVERIFY(
            QFile::link(u".quorvia-publish/releases.json"_s, central.root + u"/historico.json"_s));
        QVERIFY(QFile::link(u".quorvia-publish"_s, central.root + u"/publicado"_s));
        // Read from Relatorio, ../publicado leads back to the link at the top of the root.
        QVERIFY(QFile::link(u"../publicado"_s, central.root + u"/Relatorio/atalho"_s));
        server::ServerLimits limits;
        // serveDotfiles decides only the two dot-name rows; the publisher folder rows must stay
        // hidden under both settings.
        limits.threads = 2;
        limits.serveDotfiles = serveDotfiles;
        RunningFileServer server(central.root, limits);

        const QMap<QString, QJsonObject> listed = listingByName(server.port());
        // Proves that the listing answered, so a missing name below means the server left it out,
        // not that the request failed and the map is empty.
        QVERIFY(listed.contains(u"common.ini"_s)); // the listing itself works
        QCOMPARE(listed.contains(name), served);
        // No name in the whole listing may start with the folder's name or contain releases.json,
        // in any letter case, whatever route leads there.
        for (const QString& listedName : listed.keys())
            QVERIFY2(!listedName.startsWith(u".quorvia-publish"_s, Qt::CaseInsensitive) &&
                         !listedName.contains(u"releases.json"_s, Qt::CaseInsensitive),
                     qPrintable(listedName));
        const HttpAnswer download =
            exchange(server.port(), "GET", "/download?file=" + QUrl::toPercentEncoding(name));
        QCOMPARE(download.status, served ? 200 : 404);
        if (served)
            QCOMPARE(download.body, "history"_ba);
    }

    // names are relative to the root, and prefix is cut from each to get what the client sees; a
    // listing of relatorio shows RelAppointments.rav and Sub\Deep.rav. Order matters: each list is
    // in the order the server returns, with capitals before small letters.
    void listing_data() {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("mask");
        QTest::addColumn<bool>("recursive");
        QTest::addColumn<QStringList>("names"); // relative to the root, "/" separators
        QTest::addColumn<QString>("prefix");    // the listed folder's part of those names
        const QStringList all = {
            u"Appointments.exe"_s,       u"Big.dll"_s,    u"Relatorio/RelAppointments.rav"_s,
            u"Relatorio/Sub/Deep.rav"_s, u"common.ini"_s, u"noext"_s};
        QTest::newRow("the whole tree") << u"\\"_s << u"*.*"_s << true << all << QString();
        QTest::newRow("top level only")
            << u"\\"_s << u"*.*"_s << false
            << QStringList{u"Appointments.exe"_s, u"Big.dll"_s, u"common.ini"_s, u"noext"_s}
            << QString();
        // No folder and no mask behave like the root with every name, without recursion.
        QTest::newRow("no parameters")
            << QString() << QString() << false
            << QStringList{u"Appointments.exe"_s, u"Big.dll"_s, u"common.ini"_s, u"noext"_s}
            << QString();
        QTest::newRow("mask on names in every folder")
            << u"\\"_s << u"*.RAV"_s << true
            << QStringList{u"Relatorio/RelAppointments.rav"_s, u"Relatorio/Sub/Deep.rav"_s}
            << QString();
        // The folder is asked for in another case, and the names come back relative to it.
        QTest::newRow("subfolder, names relative to it")
            << u"relatorio"_s << u"*.*"_s << true
            << QStringList{u"Relatorio/RelAppointments.rav"_s, u"Relatorio/Sub/Deep.rav"_s}
            << u"Relatorio/"_s;
        QTest::newRow("question mark") << u"\\"_s << u"?ppointments.*"_s << true
                                       << QStringList{u"Appointments.exe"_s} << QString();
        QTest::newRow("nothing matches")
            << u"\\"_s << u"*.pdf"_s << true << QStringList{} << QString();
    }
    // Expected names lose the prefix and take backslashes. Ages are then compared pair by pair,
    // which relies on files being in the same order as names, as the name comparison has already
    // checked.
    void listing() {
        QFETCH(QString, folder);
        QFETCH(QString, mask);
        QFETCH(bool, recursive);
        QFETCH(QStringList, names);
        QFETCH(QString, prefix);
        CentralCopy central;
        RunningFileServer server(central.root);
        TRESTClientFileList client(server.url());
        Files files;
        QVERIFY(list(client, files, folder, mask, recursive));
        QStringList expected;
        for (const QString& n : names)
            expected << QString(n).remove(0, prefix.size()).replace(u'/', u'\\');
        QCOMPARE(namesOf(files), expected);
        for (std::size_t i = 0; i < files.size(); ++i) {
            const auto* file = central.find(names[qsizetype(i)]);
            QVERIFY(file);
            QCOMPARE(files[i].Age(), file->age);
        }
    }

    // Calls folderListBody directly, without a server, on Relatorio without recursion, so
    // Sub/Deep.rav is left out. 29,700,000 ms into the day prints as 08:15:00.000, since
    // 29,700,000 / 3,600,000 = 8.25 hours. Size 6 is the length of "report".
    void listingBodyShape() {
        CentralCopy central;
        const QByteArray body =
            catalogue::folderListBody(central.root + u"/Relatorio"_s, u"*.*"_s, false);
        // The fields of old in their order, then the size and the SHA-256 of "report".
        QCOMPARE(
            body,
            QByteArray(
                R"([{"fileName":"RelAppointments.rav","age":"2022-06-20T08:15:00.000",)"
                R"("size":6,"sha256":"845e91831319e89c4d656bdb80c278ac09a7230d61e5dfd2e1b1fbb436ac8917"}])"));
    }

    // 404 for names that do not exist and 403 for any name that would leave the root, for files
    // and folders alike.
    void refusedRequests_data() {
        QTest::addColumn<bool>("download"); // else a listing of the folder
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("status");
        QTest::newRow("unknown file") << true << u"Nope.exe"_s << 404;
        QTest::newRow("unknown folder") << false << u"Nope"_s << 404;
        QTest::newRow("parent file") << true << u"..\\secret.txt"_s << 403;
        QTest::newRow("parent through a folder") << true << u"Relatorio/../../secret.txt"_s << 403;
        QTest::newRow("absolute path") << true << u"/etc/passwd"_s << 403;
        QTest::newRow("drive") << true << u"C:\\secret.txt"_s << 403;
        QTest::newRow("parent folder") << false << u"..\\"_s << 403;
        QTest::newRow("network folder") << false << u"\\\\server\\share"_s << 403;
    }
    // A download's failure puts the error body in fetched.error, which must parse into a record
    // with the status, an error and a detail. A listing's failure shows only through
    // client.Error().
    void refusedRequests() {
        QFETCH(bool, download);
        QFETCH(QString, name);
        QFETCH(int, status);
        CentralCopy central;
        RunningFileServer server(central.root);
        if (download) {
            TRESTClientDownload client(server.url());
            const Fetched fetched = fetch(client, name);
            QVERIFY(!fetched.ok);
            QVERIFY(fetched.body.isEmpty());
            // The message is the error body.
            const auto record = protocol::fileInfoErrorFromJSONObject(fetched.error);
            QCOMPARE(record->Status(), status);
            QVERIFY(!record->Error().isEmpty());
            QVERIFY(!record->Detail().isEmpty());
        } else {
            TRESTClientFileList client(server.url());
            Files files;
            QVERIFY(!list(client, files, name));
            QCOMPARE(client.Error().Status(), status);
            // A refused listing leaves no file in files.
            QCOMPARE(files.size(), std::size_t(0));
        }
    }

    // Folder and file are spelled in other cases than on disk, and the request still gets the
    // file's bytes.
    void downloadsByAnyLetterCase() {
        CentralCopy central;
        RunningFileServer server(central.root);
        TRESTClientDownload client(server.url());
        const Fetched fetched = fetch(client, u"RELATORIO\\relappointments.rav"_s);
        QVERIFY2(fetched.ok, qPrintable(fetched.error));
        QCOMPARE(fetched.body, QByteArray("report"));
    }

    // Twelve threads, each with one client, fetch all six files three times and count every
    // failure or wrong body. The log must then hold exactly one line per request, 12 * 3 * 6 =
    // 216, and its first line must read: UTC timestamp, address, quoted request, status, bytes,
    // milliseconds.
    void concurrentClientsAndOneLogLinePerRequest() {
        CentralCopy central;
        RunningFileServer server(central.root, 8);
        constexpr int clients = 12;
        constexpr int rounds = 3;
        std::atomic<int> failures = 0;
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&] {
                // One client object per thread, reused: keep-alive between requests.
                TRESTClientDownload client(server.url());
                for (int r = 0; r < rounds; ++r) {
                    for (const auto& file : central.files) {
                        const Fetched fetched =
                            fetch(client, QString(file.name).replace(u'/', u'\\'));
                        if (!fetched.ok || fetched.body != file.content)
                            ++failures;
                    }
                }
            });
        }
        for (auto& t : threads)
            t.join();
        QCOMPARE(failures.load(), 0);
        // The log is read only after the server is stopped.
        server.stop();
        const QStringList log = server.log();
        QCOMPARE(log.size(), clients * rounds * int(central.files.size()));
        // The pattern is anchored at both ends, so the line holds nothing beyond these fields.
        QVERIFY2(
            log.first().contains(QRegularExpression(
                uR"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z 127\.0\.0\.1 "GET /download\?file=\S+" 200 \d+ \d+\.\d{3}ms$)"_s)),
            qPrintable(log.first()));
    }

    // --- what a file is: sizes, digests, versions -------------------------

    void listingCarriesSizesAndDigests() {
        // First, each file's size must be a JSON number equal to its length, and its sha256 the
        // hex digest of its bytes.
        CentralCopy central;
        RunningFileServer server(central.root);
        QByteArray listingEtag;
        QMap<QString, QJsonObject> listed = listingByName(server.port(), &listingEtag);
        QCOMPARE(listed.size(), central.files.size());
        for (const CentralCopy::File& f : central.files) {
            const QJsonObject item = listed.value(QString(f.name).replace(u'/', u'\\'));
            QVERIFY2(item.value(u"size"_s).isDouble(), qPrintable(f.name));
            QCOMPARE(item.value(u"size"_s).toInteger(), f.content.size());
            QCOMPARE(item.value(u"sha256"_s).toString().toLatin1(), sha256Hex(f.content));
        }

        // Same size, the modification time put back: only the change time
        // and the bytes tell. The next listing has the new digest, the
        // download a new tag.
        const QByteArray target = "/download?file=common.ini";
        // Fetched before the change, so its etag can later be compared and sent back.
        const HttpAnswer before = exchange(server.port(), "GET", target);
        QCOMPARE(before.status, 200);
        const QByteArray changed = "[SERVIDOR]\r\n";
        // The same 12 bytes in other letters, so neither size nor modification time gives the
        // change away.
        QCOMPARE(changed.size(), central.find(u"common.ini"_s)->content.size());
        rewriteKeepingTimes(central.root + u"/common.ini"_s, changed);
        QByteArray newEtag;
        const QMap<QString, QJsonObject> again = listingByName(server.port(), &newEtag);
        const QJsonObject item = again.value(u"common.ini"_s);
        // The age is unchanged because rewriteKeepingTimes put the modification time back.
        QCOMPARE(item.value(u"age"_s), listed.value(u"common.ini"_s).value(u"age"_s));
        QCOMPARE(item.value(u"size"_s).toInteger(), changed.size());
        QCOMPARE(item.value(u"sha256"_s).toString().toLatin1(), sha256Hex(changed));
        // The listing's own etag changes when one file's digest does.
        QVERIFY(newEtag != listingEtag);
        const HttpAnswer after = exchange(server.port(), "GET", target);
        QCOMPARE(after.status, 200);
        QCOMPARE(after.body, changed);
        QVERIFY2(after.header("etag") != before.header("etag"), after.header("etag").constData());
        QCOMPARE(after.header("repr-digest"), reprDigestOf(changed));
        // The old tag no longer confirms a cached copy.
        QCOMPARE(exchange(server.port(), "GET", target,
                          "If-None-Match: " + before.header("etag") + "\r\n")
                     .status,
                 200);
    }

    // Every download, HEAD answer and one-byte range must carry the digest of the whole file. Then
    // a file changed behind the catalogue's back must go out with no digest, while the listing
    // keeps the old one.
    void downloadsCarryTheDigestOfTheirBytes() {
        CentralCopy central;
        server::ServerLimits limits;
        limits.threads = 4;
        limits.recheckInterval = 0; // nothing but inotify tells the catalogue of changes
        RunningFileServer server(central.root, limits);
        QCOMPARE(listingByName(server.port()).size(), central.files.size());
        for (const QByteArray& name :
             {"common.ini"_ba, "Big.dll"_ba, "Relatorio%5CSub%5CDeep.rav"_ba}) {
            const QByteArray target = "/download?file=" + name;
            // Big.dll is over 5 MiB, so this exchange is given 10000 ms.
            const HttpAnswer get = exchange(server.port(), "GET", target, {}, 10000);
            QCOMPARE(get.status, 200);
            QVERIFY(!get.body.isEmpty());
            QCOMPARE(get.header("repr-digest"), reprDigestOf(get.body));
            const HttpAnswer head = exchange(server.port(), "HEAD", target);
            QCOMPARE(head.status, 200);
            QCOMPARE(head.header("repr-digest"), reprDigestOf(get.body));
            // A part: the digest still of the whole representation.
            const HttpAnswer part = exchange(server.port(), "GET", target, "Range: bytes=0-0\r\n");
            QCOMPARE(part.status, 206);
            QCOMPARE(part.header("repr-digest"), reprDigestOf(get.body));
        }

        // Written through a hard link from outside the root: inotify does not
        // tell, the catalogue still knows only the old version. The new bytes
        // go out without a digest, never with the old one.
        const QString outside = central.dir.filePath(u"outside-link"_s);
        // ::link gives noext's inode a second name outside the root; writing through that name
        // changes noext's bytes in place.
        QVERIFY(::link(QFile::encodeName(central.root + u"/noext"_s).constData(),
                       QFile::encodeName(outside).constData()) == 0);
        rewriteKeepingTimes(outside, "m");
        const HttpAnswer edited = exchange(server.port(), "GET", "/download?file=noext");
        QCOMPARE(edited.status, 200);
        QCOMPARE(edited.body, QByteArray("m"));
        // The bytes are new but the catalogue knows only the old digest, so the header must be
        // absent rather than wrong. The listing still shows the digest of "n".
        QVERIFY2(!edited.headers.contains("repr-digest"), edited.header("repr-digest").constData());
        QCOMPARE(
            listingByName(server.port()).value(u"noext"_s).value(u"sha256"_s).toString().toLatin1(),
            sha256Hex("n"));
    }

    // Small files are answered from memory once they have settled; any change
    // on disk is answered with the new bytes and validators at once, never the
    // kept ones, and the new version is kept in its turn.
    void keptSmallFileChangedOnDisk_data() {
        // change picks how common.ini is altered once it is kept. 0 writes longer content in
        // place, 1 the same 12 bytes in other letters, 2 renames a new file with the old age over
        // it. 3 truncates it to nothing, and 4 moves only its modification time one day on.
        QTest::addColumn<int>("change");
        QTest::newRow("rewritten in place, times put back") << 0;
        QTest::newRow("same size, times put back") << 1;
        QTest::newRow("replaced by a rename") << 2;
        QTest::newRow("emptied") << 3;
        QTest::newRow("only its modification time changed") << 4;
    }
    // Fetches the file three times first, so later answers may come from the kept copy; etag and
    // last-modified must not change across these repeats.
    void keptSmallFileChangedOnDisk() {
        QFETCH(int, change);
        CentralCopy central;
        server::ServerLimits limits;
        limits.threads = 2;
        RunningFileServer server(central.root, limits);
        const QString path = central.root + u"/common.ini"_s;
        const QByteArray target = "/download?file=COMMON.INI";
        // Past the second after which a version is kept.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        const HttpAnswer first = exchange(server.port(), "GET", target);
        QCOMPARE(first.status, 200);
        QCOMPARE(first.body, QByteArray("[Servidor]\r\n"));
        for (int round = 0; round < 2; ++round) {
            const HttpAnswer again = exchange(server.port(), "GET", target);
            QCOMPARE(again.body, first.body);
            QCOMPARE(again.header("etag"), first.header("etag"));
            QCOMPARE(again.header("last-modified"), first.header("last-modified"));
        }

        // content ends as the bytes the server must send from now on; it stays empty for case 3.
        QByteArray content;
        switch (change) {
        case 0:
            content = "[Servidor]\r\nPorta=8080\r\n";
            rewriteKeepingTimes(path, content);
            break;
        case 1:
            content = "[SERVIDOR]\r\n";
            rewriteKeepingTimes(path, content);
            break;
        case 2: {
            content = "[Outro]\r\n";
            const QString fresh = central.root + u"/common.ini.new"_s;
            // Written beside common.ini with the old age, then renamed over it: a new inode under
            // the same name and modification time.
            CentralCopy::write(fresh, content, central.find(u"common.ini"_s)->age);
            QVERIFY(::rename(QFile::encodeName(fresh).constData(),
                             QFile::encodeName(path).constData()) == 0);
            break;
        }
        case 3:
            // content is still empty here, so the rewrite truncates the file to zero bytes.
            rewriteKeepingTimes(path, content);
            break;
        default:
            // The bytes stay the same. Adding 1.0 moves the age by one whole day, so only the
            // modification time differs.
            content = first.body;
            platform::stampFileAge(path, central.find(u"common.ini"_s)->age + 1.0);
        }
        // At once, and again once the new version has settled and is kept.
        for (int wait : {0, 1100, 0}) {
            // Waits 0, 1100 and 0 ms: right after the change, after the new version has settled,
            // and once more when it should come from the kept copy.
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            const HttpAnswer now = exchange(server.port(), "GET", target);
            QCOMPARE(now.status, 200);
            QCOMPARE(now.body, content);
            // The old etag must never come back, whatever the change.
            QVERIFY(now.header("etag") != first.header("etag"));
            // The digest may not be known yet; when it is present, it must be that of the new
            // bytes.
            if (now.headers.contains("repr-digest"))
                QCOMPARE(now.header("repr-digest"), reprDigestOf(content));
            const HttpAnswer head = exchange(server.port(), "HEAD", target);
            QCOMPARE(head.status, 200);
            QCOMPARE(head.header("etag"), now.header("etag"));
            // HEAD must describe the same version, including length 0 for case 3.
            QCOMPARE(head.header("content-length"), QByteArray::number(content.size()));
            // A part comes from the same version.
            if (!content.isEmpty()) {
                // Skipped for the emptied file, where a range from byte 1 points at nothing;
                // otherwise bytes=1- is everything after the first byte.
                const HttpAnswer part =
                    exchange(server.port(), "GET", target, "Range: bytes=1-\r\n");
                QCOMPARE(part.status, 206);
                QCOMPARE(part.body, content.mid(1));
            }
        }
        // Once the catalogue knows the new version's digest, the answer carries
        // it, and still the new version's validators.
        QVERIFY(
            pollUntil(
                [&] {
                    return exchange(server.port(), "GET", target).headers.contains("repr-digest");
                },
                10000) >= 0);
        const HttpAnswer hashed = exchange(server.port(), "GET", target);
        QCOMPARE(hashed.body, content);
        QCOMPARE(hashed.header("repr-digest"), reprDigestOf(content));
        QVERIFY(hashed.header("etag") != first.header("etag"));
        // In case 4 the bytes are unchanged, so only last-modified and etag show the new version.
        if (change == 4)
            QVERIFY(hashed.header("last-modified") != first.header("last-modified"));
    }

    // A small file kept in memory before the catalogue knew its digest gains
    // the digest once the catalogue learns it.
    void keptAnswerGainsItsDigest() {
        // The rewrite through the hard link goes unheard, so the kept answer is built with no
        // digest; three downloads show it stays without one.
        CentralCopy central;
        server::ServerLimits limits;
        limits.threads = 2;
        limits.recheckInterval = 0; // nothing but inotify tells the catalogue of changes
        RunningFileServer server(central.root, limits);
        QCOMPARE(listingByName(server.port()).size(), central.files.size());
        // Written through a hard link from outside the root: the catalogue
        // does not hear of it and knows no digest for the new version.
        const QString outside = central.dir.filePath(u"outside-link"_s);
        QVERIFY(::link(QFile::encodeName(central.root + u"/noext"_s).constData(),
                       QFile::encodeName(outside).constData()) == 0);
        rewriteKeepingTimes(outside, "kept");
        std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // settled: kept
        for (int i = 0; i < 3; ++i) {
            const HttpAnswer a = exchange(server.port(), "GET", "/download?file=noext");
            QCOMPARE(a.status, 200);
            QCOMPARE(a.body, QByteArray("kept"));
            QVERIFY2(!a.headers.contains("repr-digest"), a.header("repr-digest").constData());
        }
        // A change the catalogue hears of makes it read the tree again, and it
        // finds and hashes the new version.
        CentralCopy::write(central.root + u"/another.txt"_s, "another", 1.0);
        // Writing another.txt sets the catalogue reading the tree. noext is not touched again, yet
        // its kept answer must gain the digest of "kept".
        QVERIFY(pollUntil(
                    [&] {
                        return exchange(server.port(), "GET", "/download?file=noext")
                                   .header("repr-digest") == reprDigestOf("kept");
                    },
                    10000) >= 0);
    }

    // A file rewritten while it is being hashed gets no digest for what was
    // read: the listing has none, or the digest of one whole content.
    void fileWrittenWhileHashedGetsNoMixedDigest() {
        // Two contents of 16 << 20 = 16,777,216 bytes, each one letter repeated. A digest of
        // anything else means the hash read part of one content and part of the other.
        CentralCopy central;
        const QByteArray first(16 << 20, 'a');
        const QByteArray second(16 << 20, 'b');
        const QString path = central.root + u"/Busy.dll"_s;
        CentralCopy::write(path, first, 1.0);
        server::ServerLimits limits;
        limits.threads = 4;
        limits.recheckInterval = 0;
        RunningFileServer server(central.root, limits);
        // Opened without O_TRUNC, so each pwrite overwrites in place from offset 0 and the size
        // never changes.
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        std::atomic<bool> stop = false;
        std::atomic<int> shortWrites = 0;
        std::thread writer([&] {
            const auto write = [&](const QByteArray& content) {
                // A short write would leave a real mix on disk and make a mixed digest correct;
                // the count checked at the end rules that out.
                if (::pwrite(fd, content.constData(), std::size_t(content.size()), 0) !=
                    content.size())
                    ++shortWrites;
            };
            // In place, same size, one content after the other; the second last.
            for (int i = 0; !stop; ++i)
                write(i % 2 == 0 ? first : second);
            // The final write is always second, so the file settles on the digest held in
            // whole.last().
            write(second);
        });
        const QList<QString> whole = {QString::fromLatin1(sha256Hex(first)),
                                      QString::fromLatin1(sha256Hex(second))};
        QStringList mixed;
        // Fifteen listings while the writer runs. An item without sha256 is allowed; one whose
        // digest is neither whole digest is recorded.
        for (int i = 0; i < 15; ++i) {
            const QJsonObject item = listingByName(server.port()).value(u"Busy.dll"_s);
            if (item.contains(u"sha256"_s) && !whole.contains(item.value(u"sha256"_s).toString()))
                mixed << item.value(u"sha256"_s).toString();
        }
        stop = true;
        writer.join();
        ::close(fd);
        QCOMPARE(shortWrites.load(), 0);
        QVERIFY2(mixed.isEmpty(), qPrintable(mixed.join(u' ')));
        // Left alone, it is listed with the digest of its last content.
        QVERIFY(pollUntil(
                    [&] {
                        return listingByName(server.port())
                                   .value(u"Busy.dll"_s)
                                   .value(u"sha256"_s)
                                   .toString() == whole.last();
                    },
                    10000) >= 0);
    }

    // The re-check finds what inotify cannot see: a file written through a
    // hard link from outside the root, its modification time put back.
    void recheckFindsChangesThroughAnOutsideLink() {
        // The hard link outside the root shares the file's inode. recheckInterval 1 leaves the
        // periodic re-check to find writes made through it.
        CentralCopy central;
        const QString outside = central.dir.filePath(u"outside-link"_s);
        QVERIFY(
            ::link(
                QFile::encodeName(central.root + u"/Relatorio/RelAppointments.rav"_s).constData(),
                QFile::encodeName(outside).constData()) == 0);
        server::ServerLimits limits;
        limits.threads = 4;
        limits.recheckInterval = 1;
        RunningFileServer server(central.root, limits);
        const QString name = u"Relatorio\\RelAppointments.rav"_s;
        QCOMPARE(listingByName(server.port()).value(name).value(u"sha256"_s).toString().toLatin1(),
                 sha256Hex("report"));
        rewriteKeepingTimes(outside, "REPORT");
        // tookMs is printed, so slow re-checks show in the output; the wait is bounded at 10 s.
        const qint64 tookMs = pollUntil(
            [&] {
                return listingByName(server.port())
                           .value(name)
                           .value(u"sha256"_s)
                           .toString()
                           .toLatin1() == sha256Hex("REPORT");
            },
            10000);
        QVERIFY2(tookMs >= 0, "the change through the outside link was never listed");
        qInfo("listed after %lld ms", static_cast<long long>(tookMs));
        const HttpAnswer a =
            exchange(server.port(), "GET", "/download?file=" + QUrl::toPercentEncoding(name));
        QCOMPARE(a.body, QByteArray("REPORT"));
        QCOMPARE(a.header("repr-digest"), reprDigestOf("REPORT"));

        // Another age and size through the link as well.
        const TDateTime newAge = encodeDateTime(2025, 5, 6, 7'008);
        // Through the link the size becomes 15, the length of "a longer report", and the age
        // moves; the listing must show both.
        CentralCopy::write(outside, "a longer report", newAge);
        QVERIFY(pollUntil(
                    [&] {
                        const QJsonObject item = listingByName(server.port()).value(name);
                        return item.value(u"size"_s).toInteger() == 15 &&
                               protocol::isoToDateTime(item.value(u"age"_s).toString()) == newAge;
                    },
                    10000) >= 0);
    }

    // A listing costs no hashing, nor does a re-check that finds the tree as
    // it was: only a new version is read.
    void unchangedTreeIsNotHashedAgain() {
        // The first listing hashes each of the six files once; nine more listings with other
        // folders and masks must not add to hashedFiles.
        CentralCopy central;
        RunningFileServer server(central.root);
        QByteArray etag;
        QCOMPARE(listingByName(server.port(), &etag).size(), central.files.size());
        const quint64 hashed = server.server().hashedFiles();
        QCOMPARE(hashed, quint64(central.files.size()));
        for (const QByteArray& query :
             {"folder=%5C&mask=*.*&recursive="_ba, "folder=Relatorio&mask=*.rav"_ba,
              "folder=%5C&mask=*.exe"_ba})
            for (int i = 0; i < 3; ++i)
                QCOMPARE(exchange(server.port(), "GET", "/folderlist?" + query).status, 200);
        QCOMPARE(server.server().hashedFiles(), hashed);
        // One file changed: that one is read again.
        CentralCopy::write(central.root + u"/noext"_s, "N", encodeDateTime(2020, 5, 5, 1));
        // Only noext was rewritten, with a new age, so the count rises by exactly one.
        QCOMPARE(
            listingByName(server.port()).value(u"noext"_s).value(u"sha256"_s).toString().toLatin1(),
            sha256Hex("N"));
        QCOMPARE(server.server().hashedFiles(), hashed + 1);

        // The catalogue re-checked by hand: the same tree keeps its digests
        // and its answers; a change only a re-check can see reads that file alone.
        const catalogue::ServedRoot root(central.root);
        // A second, separate catalogue on the same root with its own hashedFiles count, driven by
        // hand through listing and maintain(true).
        catalogue::FileCatalogue catalogue(central.root, root.fd());
        const auto first = catalogue.listing(QString(), u"*.*"_s, true);
        const quint64 read = catalogue.hashedFiles();
        QCOMPARE(read, quint64(central.files.size()));
        // Three re-checks of an unchanged tree: no new hashing and the same listing etag.
        for (int i = 0; i < 3; ++i)
            catalogue.maintain(true);
        QCOMPARE(catalogue.hashedFiles(), read);
        QCOMPARE(catalogue.listing(QString(), u"*.*"_s, true)->etag, first->etag);
        const QString outside = central.dir.filePath(u"outside-link"_s);
        QVERIFY(::link(QFile::encodeName(central.root + u"/common.ini"_s).constData(),
                       QFile::encodeName(outside).constData()) == 0);
        rewriteKeepingTimes(outside, "[SERVIDOR]\r\n");
        // The change went through the outside link, so until maintain runs the catalogue still
        // gives the old etag.
        QCOMPARE(catalogue.listing(QString(), u"*.*"_s, true)->etag, first->etag); // unseen yet
        catalogue.maintain(true);
        const auto after = catalogue.listing(QString(), u"*.*"_s, true);
        QVERIFY(after->etag != first->etag);
        QVERIFY2(after->body.contains(sha256Hex("[SERVIDOR]\r\n")), after->body.constData());
        // Only common.ini is read again.
        QCOMPARE(catalogue.hashedFiles(), read + 1);
    }

    // --- the root followed -------------------------------------------------

    void followsTheRootToAnotherFolder_data() {
        // true swaps the link that the root names; false moves the old folder aside and renames
        // another into its place.
        QTest::addColumn<bool>("linkFlip"); // else a folder renamed into place
        QTest::newRow("link switched: ln -sfn + mv -T") << true;
        QTest::newRow("folder renamed into place") << false;
    }
    // v1 and v2 differ in the bytes of Appointments.exe and in their other file, so the listing's
    // keys alone show which folder is served.
    void followsTheRootToAnotherFolder() {
        QFETCH(bool, linkFlip);
        QTemporaryDir dir;
        const QString v1 = dir.filePath(u"releases/v1"_s);
        const QString v2 = dir.filePath(u"releases/v2"_s);
        CentralCopy::write(v1 + u"/Appointments.exe"_s, "v1", 1.0);
        CentralCopy::write(v1 + u"/common.ini"_s, "one", 1.0);
        CentralCopy::write(v2 + u"/Appointments.exe"_s, "second release", 2.0);
        CentralCopy::write(v2 + u"/New.exe"_s, "new", 2.0);
        const QByteArray root = QFile::encodeName(dir.filePath(linkFlip ? u"cur"_s : u"central"_s));
        // cur is a relative link to releases/v1; in the other case v1 itself is renamed to
        // central.
        if (linkFlip)
            QVERIFY(::symlink("releases/v1", root.constData()) == 0);
        else
            QVERIFY(::rename(QFile::encodeName(v1).constData(), root.constData()) == 0);
        ServerProgram server(QFile::decodeName(root));
        QVERIFY(server.port() > 0);
        QCOMPARE(listingByName(server.port()).keys(),
                 (QList<QString>{u"Appointments.exe"_s, u"common.ini"_s}));

        if (linkFlip) {
            // A new link made under a temporary name and renamed over the old one points the
            // root's path at v2 in one step, never leaving it missing.
            const QByteArray tmp = root + ".tmp";
            QVERIFY(::symlink("releases/v2", tmp.constData()) == 0);
            QVERIFY(::rename(tmp.constData(), root.constData()) == 0);
        } else {
            // Two renames, so for a moment the root's path does not exist before it names v2.
            QVERIFY(::rename(root.constData(), (root + ".old").constData()) == 0);
            QVERIFY(::rename(QFile::encodeName(v2).constData(), root.constData()) == 0);
        }
        const qint64 tookMs = pollUntil(
            [&] {
                // QMap keys come sorted, so a plain list comparison works.
                return listingByName(server.port()).keys() ==
                       QList<QString>{u"Appointments.exe"_s, u"New.exe"_s};
            },
            10000);
        // On timeout the message is the program's output so far.
        QVERIFY2(tookMs >= 0, server.output().constData());
        qInfo("the new folder was served after %lld ms", static_cast<long long>(tookMs));
        const QMap<QString, QJsonObject> listed = listingByName(server.port());
        QCOMPARE(listed.value(u"Appointments.exe"_s).value(u"sha256"_s).toString().toLatin1(),
                 sha256Hex("second release"));
        const HttpAnswer a = exchange(server.port(), "GET", "/download?file=Appointments.exe");
        QCOMPARE(a.body, QByteArray("second release"));
        QCOMPARE(a.header("repr-digest"), reprDigestOf("second release"));
        // common.ini exists only in v1, so it must be gone now.
        QCOMPARE(exchange(server.port(), "GET", "/download?file=common.ini").status, 404);
        const QByteArray log = server.stop();
        // stop returns the program's output, which must report the switch.
        QVERIFY2(log.contains("names another folder now"), log.constData());
    }

    // --- the program itself ------------------------------------------------

    void programServesAndStopsOnSignal() {
        // Starts the binary on port 0 and reads its error output until the line with the chosen
        // port appears.
        CentralCopy central;
        QProcess server;
        server.start(QStringLiteral(QUORVIA_FILESERVER_BINARY),
                     {u"--root"_s, central.root, u"--listen"_s, u"127.0.0.1:0"_s});
        QVERIFY(server.waitForStarted());
        server.setReadChannel(QProcess::StandardError);
        QByteArray output;
        static const QRegularExpression serving(uR"(on http://127\.0\.0\.1:(\d+))"_s);
        QRegularExpressionMatch match;
        // Each round reads more error output; if waitForReadyRead fails, the test ends and shows
        // what was read.
        while (!(match = serving.match(QString::fromLocal8Bit(output))).hasMatch()) {
            QVERIFY2(server.waitForReadyRead(), output.constData());
            output += server.readAllStandardError();
        }
        // captured(1) holds the port digits from that line.
        const QString url = u"http://127.0.0.1:"_s + match.captured(1);

        {
            // Clients closed before the stop: idle keep-alive connections would
            // hold the stop back until their keep-alive time ends.
            TRESTClientFileList listing(url);
            Files files;
            QVERIFY(list(listing, files));
            QCOMPARE(files.size(), central.files.size());
            TRESTClientDownload download(url);
            // Asked for in lower case; the file on disk is Appointments.exe.
            QVERIFY(fetch(download, u"appointments.exe"_s).ok);
        }
        server.terminate(); // SIGTERM
        // A normal exit with code 0 shows the signal led to an orderly stop.
        QVERIFY(server.waitForFinished());
        QCOMPARE(server.exitStatus(), QProcess::NormalExit);
        QCOMPARE(server.exitCode(), 0);
        output += server.readAllStandardError();
        QVERIFY2(output.contains(R"("GET /folderlist?folder=%5C&mask=*.*&recursive=" 200)"),
                 output.constData());
        // 15 is the length of "MZ appointments", the bytes of Appointments.exe.
        QVERIFY2(output.contains(R"("GET /download?file=appointments.exe" 200 15)"),
                 output.constData());
    }

    // Each malformed or missing argument gives 64; a root that does not exist gives 66.
    void programUsage_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("nothing") << QStringList{} << 64;
        QTest::newRow("root without value") << QStringList{u"--root"_s} << 64;
        QTest::newRow("unknown option") << QStringList{u"--root"_s, u"."_s, u"--bogus"_s} << 64;
        QTest::newRow("listen without port")
            << QStringList{u"--root"_s, u"."_s, u"--listen"_s, u"localhost"_s} << 64;
        QTest::newRow("port out of range")
            << QStringList{u"--root"_s, u"."_s, u"--listen"_s, u"127.0.0.1:70000"_s} << 64;
        QTest::newRow("no threads")
            << QStringList{u"--root"_s, u"."_s, u"--threads"_s, u"0"_s} << 64;
        QTest::newRow("re-check not a number")
            << QStringList{u"--root"_s, u"."_s, u"--recheck"_s, u"often"_s} << 64;
        QTest::newRow("negative re-check")
            << QStringList{u"--root"_s, u"."_s, u"--recheck=-1"_s} << 64;
        QTest::newRow("missing root") << QStringList{u"--root"_s, u"/no/such/folder"_s} << 66;
    }
    void programUsage() {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QProcess server;
        server.start(QStringLiteral(QUORVIA_FILESERVER_BINARY), arguments);
        QVERIFY(server.waitForFinished());
        QCOMPARE(server.exitCode(), exitCode);
        // Each refusal must also explain itself on standard error.
        QVERIFY(!server.readAllStandardError().isEmpty());
    }

    // After the first listing, one file is added, one rewritten with a new age and one removed; a
    // second listing must show all three changes.
    void listingFollowsChangesOfTheTree() {
        CentralCopy central;
        RunningFileServer server(central.root);
        TRESTClientFileList client(server.url());
        Files files;
        QVERIFY(list(client, files));
        QCOMPARE(files.size(), central.files.size());

        const TDateTime newAge = encodeDateTime(2024, 1, 2, 3'004);
        CentralCopy::write(central.root + u"/Relatorio/Sub/New.rav"_s, "new", newAge);
        const TDateTime changedAge = encodeDateTime(2024, 2, 3, 4'005);
        CentralCopy::write(central.root + u"/common.ini"_s, "[Servidor]\r\nurl=x\r\n", changedAge);
        QVERIFY(QFile::remove(central.root + u"/noext"_s));

        TRESTClientFileList again(server.url());
        QVERIFY(list(again, files));
        const QStringList names = namesOf(files);
        QVERIFY2(names.contains(u"Relatorio\\Sub\\New.rav"_s), qPrintable(names.join(u' ')));
        QVERIFY(!names.contains(u"noext"_s));
        for (const protocol::TFileInfoDTO& file : files) {
            if (file.FileName() == u"common.ini"_s)
                QCOMPARE(file.Age(), changedAge);
            if (file.FileName() == u"Relatorio\\Sub\\New.rav"_s)
                QCOMPARE(file.Age(), newAge);
        }
    }

    // --- the program on loopback, under normal use and abuse ---------------

    void listingShowsOnlyWhatIsServed() {
        // Adds five special entries: a link to secret.txt outside the root, a link to a folder
        // outside, an absolute link inside, a relative link inside from Relatorio, and a FIFO.
        // Only the two inside links are listed, hence six files plus two.
        CentralCopy central;
        const QString outsideFolder = central.dir.filePath(u"outside"_s);
        QVERIFY(QDir().mkpath(outsideFolder));
        CentralCopy::write(outsideFolder + u"/leak.txt"_s, "leak", 1.0);
        QVERIFY(QFile::link(central.dir.filePath(u"secret.txt"_s), central.root + u"/out.txt"_s));
        QVERIFY(QFile::link(outsideFolder, central.root + u"/OutFolder"_s));
        QVERIFY(QFile::link(central.root + u"/common.ini"_s, central.root + u"/Inside.ini"_s));
        // Read from Relatorio, ../common.ini is the root's common.ini.
        QVERIFY(QFile::link(u"../common.ini"_s, central.root + u"/Relatorio/Relative.ini"_s));
        QVERIFY(::mkfifo(QFile::encodeName(central.root + u"/pipe"_s).constData(), 0644) == 0);

        ServerProgram server(central.root);
        QVERIFY(server.port() > 0);
        TRESTClientFileList client(server.url());
        Files files;
        QVERIFY(list(client, files));
        const QStringList names = namesOf(files);
        QVERIFY2(names.contains(u"Inside.ini"_s), qPrintable(names.join(u' ')));
        QVERIFY(names.contains(u"Relatorio\\Relative.ini"_s));
        QVERIFY(!names.contains(u"out.txt"_s));
        QVERIFY(!names.contains(u"pipe"_s));
        QVERIFY(!names.contains(u"OutFolder\\leak.txt"_s));
        QCOMPARE(names.size(), int(central.files.size()) + 2);

        // Each listed file downloads; each left out is refused, without waiting
        // on the FIFO.
        for (const QString& name : names)
            QVERIFY2(
                exchange(server.port(), "GET", "/download?file=" + QUrl::toPercentEncoding(name))
                        .status == 200,
                qPrintable(name));
        QCOMPARE(exchange(server.port(), "GET", "/download?file=out.txt").status, 403);
        QCOMPARE(exchange(server.port(), "GET", "/download?file=OutFolder%5Cleak.txt").status, 403);
        // Unlike the outside links, the FIFO is refused with 404.
        QCOMPARE(exchange(server.port(), "GET", "/download?file=pipe").status, 404);
        QCOMPARE(exchange(server.port(), "GET", "/folderlist?folder=OutFolder").status, 403);
    }

    // A link swapped in for a file or a folder between the check of a name
    // and the read must never lead outside: a bounded race, many rounds.
    void linkSwapRaceNeverLeaks() {
        // secret holds the bytes of secret.txt, and outside/x.txt gets them too, so any answer
        // other than "inside" from either target counts as a leak.
        CentralCopy central;
        const QByteArray secret = readFile(central.dir.filePath(u"secret.txt"_s));
        const QString outsideFolder = central.dir.filePath(u"outside"_s);
        QVERIFY(QDir().mkpath(outsideFolder));
        CentralCopy::write(outsideFolder + u"/x.txt"_s, secret, 1.0);
        QVERIFY(QDir().mkpath(central.root + u"/Swap"_s));
        CentralCopy::write(central.root + u"/Swap/x.txt"_s, "inside", 1.0);
        CentralCopy::write(central.root + u"/swap.txt"_s, "inside", 1.0);
        ServerProgram server(central.root);
        QVERIFY(server.port() > 0);

        std::atomic<bool> stop = false;
        std::atomic<int> failedLinks = 0;
        // Renames Swap to SwapInside once, then alternates. Even rounds make swap.txt a link to
        // secret.txt and Swap a link to the outside folder. Odd rounds make swap.txt a plain file
        // again and Swap a link to SwapInside.
        std::thread swapper([&] {
            const QByteArray root = QFile::encodeName(central.root);
            const QByteArray secretPath = QFile::encodeName(central.dir.filePath(u"secret.txt"_s));
            const QByteArray outsidePath = QFile::encodeName(outsideFolder);
            const QByteArray insideFolder = root + "/SwapInside";
            ::rename((root + "/Swap").constData(), insideFolder.constData());
            const auto link = [&](const char* target, const QByteArray& name) {
                // Each link is made at .tmp and renamed away, which frees the name for the next
                // one; any failure means the swap sequence broke.
                if (::symlink(target, name.constData()) != 0)
                    ++failedLinks;
            };
            for (int i = 0; !stop; ++i) {
                const QByteArray tmp = root + "/.tmp";
                const QByteArray tmpFile = root + "/.tmpfile";
                if (i % 2 == 0) {
                    link(secretPath.constData(), tmp);
                    ::rename(tmp.constData(), (root + "/swap.txt").constData());
                    link(outsidePath.constData(), tmp);
                    ::rename(tmp.constData(), (root + "/Swap").constData());
                } else {
                    QFile f(QFile::decodeName(tmpFile));
                    if (f.open(QIODevice::WriteOnly))
                        f.write("inside");
                    f.close();
                    ::rename(tmpFile.constData(), (root + "/swap.txt").constData());
                    link("SwapInside", tmp);
                    ::rename(tmp.constData(), (root + "/Swap").constData());
                }
            }
        });
        int served = 0;
        int leaked = 0;
        // 600 rounds of two requests, 1200 in all. Only 200 answers are checked, since refusals
        // are expected while a link is in place.
        for (int i = 0; i < 600; ++i) {
            for (const QByteArray& target : {QByteArray("/download?file=swap.txt"),
                                             QByteArray("/download?file=Swap%5Cx.txt")}) {
                const HttpAnswer a = exchange(server.port(), "GET", target);
                if (a.status == 200) {
                    ++served;
                    if (a.body != "inside")
                        ++leaked;
                }
            }
        }
        stop = true;
        swapper.join();
        QCOMPARE(failedLinks.load(), 0);
        QCOMPARE(leaked, 0);
        QVERIFY2(served > 0, "the race never let an inside file through: it tested nothing");
    }

    // Extra leading slashes are accepted for both routes. A route below another path, an unknown
    // route and the bare root give 404, a download without a name gives 400, and "+" in the query
    // reads as a space.
    void pathForms_data() {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body"); // a file's bytes, or a part of the listing
        QTest::newRow("download") << "/download?file=common.ini"_ba << 200 << "[Servidor]\r\n"_ba;
        QTest::newRow("download, base URL with a trailing slash")
            << "//download?file=common.ini"_ba << 200 << "[Servidor]\r\n"_ba;
        QTest::newRow("download, three slashes")
            << "///download?file=Relatorio%5CSub%5CDeep.rav"_ba << 200 << "deep"_ba;
        // A piece of the listing's JSON in which each backslash is escaped.
        QTest::newRow("listing, base URL with a trailing slash")
            << "//folderlist?folder=%5C&mask=*.*&recursive="_ba << 200
            << QByteArray(R"("fileName":"Relatorio\\Sub\\Deep.rav")");
        QTest::newRow("listing below a path")
            << "/central//folderlist?folder=%5C"_ba << 404 << QByteArray();
        QTest::newRow("unknown route") << "/upload?file=x"_ba << 404 << QByteArray();
        QTest::newRow("root") << "/"_ba << 404 << QByteArray();
        QTest::newRow("download without a name") << "/download"_ba << 400 << QByteArray();
        QTest::newRow("space as plus") << "/download?file=With+Space.txt"_ba << 200 << "spaced"_ba;
    }
    void pathForms() {
        QFETCH(QByteArray, target);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        CentralCopy central;
        // With Space.txt exists for the "+" row.
        CentralCopy::write(central.root + u"/With Space.txt"_s, "spaced", 1.0);
        ServerProgram server(central.root);
        QVERIFY(server.port() > 0);
        const HttpAnswer a = exchange(server.port(), "GET", target);
        QCOMPARE(a.status, status);
        if (status == 200) {
            // A contains check, since the listing row gives only a piece of the body.
            QVERIFY2(a.body.contains(body), a.body.constData());
        } else {
            // Every refusal carries the error record.
            const auto record = protocol::fileInfoErrorFromJSONObject(QString::fromUtf8(a.body));
            QCOMPARE(record->Status(), status);
            QVERIFY(!record->Detail().isEmpty());
        }
    }

    // For common.ini's 12 bytes, a range is answered 206 with the bytes and a content-range, 416
    // when nothing is left to send, or 200 with the whole file when the range is not taken.
    void ranges_data() {
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentRange");
        QTest::addColumn<QByteArray>("body");
        // common.ini holds "[Servidor]\r\n", 12 bytes.
        QTest::newRow("first bytes") << "Range: bytes=0-3\r\n"_ba << 206 << "bytes 0-3/12"_ba
                                     << "[Ser"_ba;
        // Bytes 8 to 11 of "[Servidor]\r\n" are "r]\r\n".
        QTest::newRow("from an offset") << "Range: bytes=8-\r\n"_ba << 206 << "bytes 8-11/12"_ba
                                        << "r]\r\n"_ba;
        // A suffix range: the last 2 of 12 bytes are 10 and 11.
        QTest::newRow("last bytes") << "Range: bytes=-2\r\n"_ba << 206 << "bytes 10-11/12"_ba
                                    << "\r\n"_ba;
        // The end is clamped to byte 11.
        QTest::newRow("end past the size")
            << "Range: bytes=10-99\r\n"_ba << 206 << "bytes 10-11/12"_ba
            << "\r\n"_ba;
        // A suffix longer than the file gives the whole file, still as 206.
        QTest::newRow("more than the file from the end")
            << "Range: bytes=-99\r\n"_ba << 206 << "bytes 0-11/12"_ba
            << "[Servidor]\r\n"_ba;
        QTest::newRow("start past the end")
            << "Range: bytes=99999999-\r\n"_ba << 416 << "bytes */12"_ba << QByteArray();
        QTest::newRow("start at the end")
            << "Range: bytes=12-\r\n"_ba << 416 << "bytes */12"_ba << QByteArray();
        QTest::newRow("nothing from the end")
            << "Range: bytes=-0\r\n"_ba << 416 << "bytes */12"_ba << QByteArray();
        // Reversed, multiple, other-unit and oversized ranges, and an If-Range that does not match
        // the current tag, all fall back to a plain 200 with the whole file and no content-range.
        QTest::newRow("reversed: ignored")
            << "Range: bytes=5-2\r\n"_ba << 200 << QByteArray() << "[Servidor]\r\n"_ba;
        QTest::newRow("several: whole file")
            << "Range: bytes=0-1,4-5\r\n"_ba << 200 << QByteArray() << "[Servidor]\r\n"_ba;
        QTest::newRow("other unit")
            << "Range: lines=0-1\r\n"_ba << 200 << QByteArray() << "[Servidor]\r\n"_ba;
        QTest::newRow("huge number") << "Range: bytes=0-99999999999999999999999\r\n"_ba << 200
                                     << QByteArray() << "[Servidor]\r\n"_ba;
        QTest::newRow("If-Range of another version")
            << "Range: bytes=0-3\r\nIf-Range: \"old\"\r\n"_ba << 200 << QByteArray()
            << "[Servidor]\r\n"_ba;
    }
    void ranges() {
        QFETCH(QByteArray, headers);
        QFETCH(int, status);
        QFETCH(QByteArray, contentRange);
        QFETCH(QByteArray, body);
        CentralCopy central;
        ServerProgram server(central.root);
        QVERIFY(server.port() > 0);
        const HttpAnswer a = exchange(server.port(), "GET", "/download?file=common.ini", headers);
        QCOMPARE(a.status, status);
        QCOMPARE(a.header("content-range"), contentRange);
        // A 416 answer's body is not checked; every other answer must send exactly body, with a
        // matching content-length.
        if (status != 416) {
            QCOMPARE(a.body, body);
            QCOMPARE(a.header("content-length"), QByteArray::number(body.size()));
        }
    }

    // hugeBody announces 150,000,000 bytes but sends 64 KiB, so an answer can only come if the
    // server does not wait for the rest.
    void requestsNotServed_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        const QByteArray hugeBody =
            "Content-Length: 150000000\r\n\r\n" + QByteArray(64 * 1024, 'x');
        // POST, PUT and DELETE get 405 whatever body they announce.
        QTest::newRow("POST with a large body")
            << "POST /download?file=common.ini HTTP/1.1\r\nHost: h\r\n"_ba + hugeBody << 405;
        QTest::newRow("PUT")
            << "PUT /download?file=common.ini HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"_ba
            << 405;
        QTest::newRow("DELETE") << "DELETE /download?file=common.ini HTTP/1.1\r\nHost: h\r\n\r\n"_ba
                                << 405;
        // A GET that announces a body, by length or by chunked coding, gets 413.
        QTest::newRow("GET with a large body")
            << "GET /download?file=common.ini HTTP/1.1\r\nHost: h\r\n"_ba + hugeBody << 413;
        QTest::newRow("GET with a chunked body")
            << "GET /download?file=common.ini HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"_ba
            << 413;
        // A single header field of 64 KiB gets 431.
        QTest::newRow("headers beyond the limit")
            << "GET /download?file=common.ini HTTP/1.1\r\nHost: h\r\nX-Big: "_ba +
                   QByteArray(64 * 1024, 'b') + "\r\n\r\n"
            << 431;
    }
    void requestsNotServed() {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        CentralCopy central;
        ServerProgram server(central.root);
        QVERIFY(server.port() > 0);
        // connectTo, sendAll and readAnswer work on a raw socket, so the request goes out byte for
        // byte as written.
        const int fd = connectTo(server.port());
        sendAll(fd, request);
        const HttpAnswer a = readAnswer(fd);
        QCOMPARE(a.status, status);
        // A 431 answer's body is not checked as an error record.
        if (status != 431) {
            const auto record = protocol::fileInfoErrorFromJSONObject(QString::fromUtf8(a.body));
            QCOMPARE(record->Status(), status);
        }
        // The body is not read: the connection ends after the answer.
        QVERIFY(closedByPeer(fd, 5000));
        ::close(fd);
        // And the server goes on serving.
        QCOMPARE(exchange(server.port(), "GET", "/download?file=common.ini").status, 200);
    }

    // Bytes that the server and a proxy in front of it could read as different
    // requests, and names cut short by a NUL, are refused with 400, and the
    // connection ends there: a second request behind them is never answered.
    static QByteArray requestBehind() {
        // A complete GET for noext. If it were ever answered, the connection would have gone on
        // after the refused bytes.
        return "GET /download?file=noext HTTP/1.1\r\nHost: h\r\n\r\n";
    }
    // head has no closing blank line; the test adds it and then places requestBehind right after
    // it.
    void requestsReadTwoWaysAreRefused_data() {
        QTest::addColumn<QByteArray>("head"); // request line and fields, without the blank line
        const QByteArray get = "GET /download?file=common.ini HTTP/1.1\r\nHost: h\r\n";
        // The second length makes the request behind a body.
        QTest::newRow("two lengths") << get + "Content-Length: 0\r\nContent-Length: " +
                                            QByteArray::number(requestBehind().size());
        // Equal lengths written in two spellings are refused too, not only lengths that conflict.
        QTest::newRow("two equal lengths") << get + "Content-Length: 0\r\ncontent-length: 0";
        // A length together with chunked coding is refused, in either order.
        QTest::newRow("a length, then a coding")
            << get + "Content-Length: 0\r\nTransfer-Encoding: chunked";
        QTest::newRow("a coding, then a length")
            << get + "Transfer-Encoding: chunked\r\nContent-Length: 0";
        // %00 and %0A decode to NUL and line feed; they are refused in a file name, a folder and a
        // mask.
        QTest::newRow("a NUL in the name")
            << "GET /download?file=common.ini%00.txt HTTP/1.1\r\nHost: h"_ba;
        QTest::newRow("a line break in the name")
            << "GET /download?file=common.ini%0A HTTP/1.1\r\nHost: h"_ba;
        QTest::newRow("a NUL in the folder")
            << "GET /folderlist?folder=Relatorio%00..&mask=*.*&recursive= HTTP/1.1\r\nHost: h"_ba;
        QTest::newRow("a NUL in the mask")
            << "GET /folderlist?folder=%5C&mask=*.ini%00* HTTP/1.1\r\nHost: h"_ba;
    }
    void requestsReadTwoWaysAreRefused() {
        QFETCH(QByteArray, head);
        CentralCopy central;
        ServerProgram server(central.root);
        QVERIFY(server.port() > 0);
        const int fd = connectTo(server.port());
        // Closes the socket however the test ends.
        const auto closeFd = qScopeGuard([fd] { ::close(fd); });
        sendAll(fd, head + "\r\n\r\n" + requestBehind());
        // A null result means the peer did not close within 5 s.
        const QByteArray sent = readUntilClosed(fd, 5000);
        QVERIFY2(!sent.isNull(), "the connection stayed open");
        QVERIFY2(sent.startsWith("HTTP/1.1 400 "), sent.constData());
        // Exactly one status line, so the request behind was never answered.
        QCOMPARE(sent.count("HTTP/1.1 "), 1);
        // The body starts after the first blank line and must be the 400 error record.
        const QByteArray body = sent.mid(sent.indexOf("\r\n\r\n") + 4);
        QCOMPARE(protocol::fileInfoErrorFromJSONObject(QString::fromUtf8(body))->Status(), 400);
        // And the server goes on serving.
        QCOMPARE(exchange(server.port(), "GET", "/download?file=common.ini").status, 200);
    }

    // The first answer carries an etag, cache-control with must-revalidate, and last-modified. A
    // matching If-None-Match gives 304 with no body and the same tag, and HEAD shows the same tag.
    void validators() {
        CentralCopy central;
        ServerProgram server(central.root);
        QVERIFY(server.port() > 0);
        const QByteArray target = "/download?file=common.ini";
        const HttpAnswer first = exchange(server.port(), "GET", target);
        QCOMPARE(first.status, 200);
        const QByteArray etag = first.header("etag");
        QVERIFY(!etag.isEmpty());
        QVERIFY(first.header("cache-control").contains("must-revalidate"));
        QVERIFY(!first.header("last-modified").isEmpty());

        const HttpAnswer same =
            exchange(server.port(), "GET", target, "If-None-Match: " + etag + "\r\n");
        QCOMPARE(same.status, 304);
        QVERIFY(same.body.isEmpty());
        QCOMPARE(same.header("etag"), etag);
        const HttpAnswer head = exchange(server.port(), "HEAD", target);
        QCOMPARE(head.status, 200);
        QCOMPARE(head.header("etag"), etag);

        // Same size, a time 1 ms later: in the same second, so Last-Modified
        // cannot tell the versions apart; the tag must.
        const TDateTime age = central.find(u"common.ini"_s)->age;
        // 1.0 / 86'400'000.0 of a day is 1 ms, and the size stays 12 bytes. If-Modified-Since
        // still matches at HTTP's one-second precision, so only the changed etag makes the answer
        // a 200.
        CentralCopy::write(central.root + u"/common.ini"_s, "[SERVIDOR]\r\n",
                           age + 1.0 / 86'400'000.0);
        const HttpAnswer changed = exchange(server.port(), "GET", target,
                                            "If-None-Match: " + etag + "\r\nIf-Modified-Since: " +
                                                first.header("last-modified") + "\r\n");
        QCOMPARE(changed.status, 200);
        QCOMPARE(changed.body, QByteArray("[SERVIDOR]\r\n"));
        QVERIFY(changed.header("etag") != etag);

        // The listing has its own tag: 304 while the tree is unchanged, 200 once another.txt is
        // added.
        const QByteArray listing = "/folderlist?folder=%5C&mask=*.*&recursive=";
        const HttpAnswer listed = exchange(server.port(), "GET", listing);
        QCOMPARE(listed.status, 200);
        QCOMPARE(exchange(server.port(), "GET", listing,
                          "If-None-Match: " + listed.header("etag") + "\r\n")
                     .status,
                 304);
        CentralCopy::write(central.root + u"/another.txt"_s, "a", 2.0);
        QCOMPARE(exchange(server.port(), "GET", listing,
                          "If-None-Match: " + listed.header("etag") + "\r\n")
                     .status,
                 200);
    }

    // Idle and slow clients hold connections; a normal client is still answered.
    void idleAndSlowClients() {
        // Request deadline 1 s, idle deadline 5 s, two threads. 300 connections send nothing, and
        // 100 send only a request line.
        CentralCopy central;
        ServerProgram server(central.root,
                             {u"--request-timeout"_s, u"1"_s, u"--idle-timeout"_s, u"5"_s,
                              u"--max-per-address"_s, u"0"_s, u"--threads"_s, u"2"_s});
        QVERIFY(server.port() > 0);
        std::vector<int> idle, slow;
        for (int i = 0; i < 300; ++i)
            idle.push_back(connectTo(server.port()));
        for (int i = 0; i < 100; ++i) {
            slow.push_back(connectTo(server.port()));
            sendAll(slow.back(), "GET /download?file=common.ini HTTP/1.1\r\n");
        }
        // The slow ones trickle a header byte every 200 ms: never silent for
        // long, never done.
        std::atomic<bool> stop = false;
        std::thread trickle([&] {
            while (!stop) {
                // MSG_NOSIGNAL turns a write to a closed socket into an error instead of SIGPIPE,
                // and MSG_DONTWAIT keeps a full buffer from blocking the loop.
                for (const int fd : slow)
                    ::send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
        // A large download and a listing must still be answered while the 400 connections are
        // held.
        const HttpAnswer normal =
            exchange(server.port(), "GET", "/download?file=Big.dll", {}, 10000);
        QCOMPARE(normal.status, 200);
        QCOMPARE(normal.body.size(), central.find(u"Big.dll"_s)->content.size());
        TRESTClientFileList client(server.url());
        Files files;
        QVERIFY(list(client, files));

        // A client that never completes its request is dropped after the
        // deadline although it never falls silent.
        QVERIFY(closedByPeer(slow.front(), 10000));
        // The trickle stops only after the check, so the first slow client was never silent for
        // more than 200 ms when it was dropped.
        stop = true;
        trickle.join();
        for (const int fd : idle)
            ::close(fd);
        for (const int fd : slow)
            ::close(fd);
    }

    void connectionsPerAddressLimited() {
        CentralCopy central;
        ServerProgram server(central.root, {u"--max-per-address"_s, u"3"_s});
        QVERIFY(server.port() > 0);
        std::vector<int> held;
        for (int i = 0; i < 3; ++i) {
            held.push_back(connectTo(server.port()));
            sendAll(held.back(), "GET /download?file=noext HTTP/1.1\r\nHost: h\r\n\r\n");
            QCOMPARE(readAnswer(held.back()).status, 200); // kept alive afterwards
        }
        const int extra = connectTo(server.port());
        QVERIFY(closedByPeer(extra, 5000));
        ::close(extra);
        ::close(held.front());
        held.erase(held.begin());
        // A place is free again once one leaves.
        HttpAnswer again;
        // The freed place may not be seen at once, so up to 50 tries 20 ms apart, about one second
        // in all.
        for (int attempt = 0; attempt < 50 && again.status != 200; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            again = exchange(server.port(), "GET", "/download?file=noext");
        }
        QCOMPARE(again.status, 200);
        for (const int fd : held)
            ::close(fd);
    }

    // The name carries the bytes 0x1B and 0x07, which the log must write as the text \x1B and
    // \x07, with status 400. A one-byte range of noext must be logged as 206 with 1 byte.
    void logLinesAreSafeForAConsole() {
        CentralCopy central;
        ServerProgram server(central.root);
        QVERIFY(server.port() > 0);
        exchange(server.port(), "GET", "/download?file=\x1b[31mred\x07");
        exchange(server.port(), "GET", "/download?file=noext", "Range: bytes=0-0\r\n");
        const QByteArray output = server.stop();
        QVERIFY2(!output.contains('\x1b') && !output.contains('\x07'), output.constData());
        QVERIFY2(output.contains("\"GET /download?file=\\x1B[31mred\\x07\" 400 "),
                 output.constData());
        // Newlines on both sides make the match a whole line.
        static const QRegularExpression line(
            uR"(\n\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z 127\.0\.0\.1 "GET /download\?file=noext" 206 1 \d+\.\d{3}ms\n)"_s);
        QVERIFY2(line.match(QString::fromLocal8Bit(output)).hasMatch(), output.constData());
    }

    // Listen failures exit with 69 and print the system's reason; a root that is a plain file
    // exits with 66.
    void programStartFailures_data() {
        QTest::addColumn<QString>("root"); // "<file>": a plain file instead of a folder
        QTest::addColumn<QString>("listen");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("reason");
        QTest::newRow("port in use")
            << QString() << u"<taken>"_s << 69 << u"Address already in use"_s;
        QTest::newRow("unknown address") << QString() << u"no-such-host.invalid:8080"_s << 69
                                         << u"unknown address \"no-such-host.invalid\""_s;
        QTest::newRow("address of another machine")
            << QString() << u"192.0.2.1:8080"_s << 69 << u"Cannot assign requested address"_s;
        QTest::newRow("root is a file")
            << u"<file>"_s << u"127.0.0.1:0"_s << 66 << u"Not a directory"_s;
    }
    void programStartFailures() {
        QFETCH(QString, root);
        QFETCH(QString, listen);
        QFETCH(int, exitCode);
        QFETCH(QString, reason);
        CentralCopy central;
        std::optional<ServerProgram> first;
        // <taken> starts a first server and reuses its port, so the second program finds the port
        // in use.
        if (listen == u"<taken>"_s) {
            first.emplace(central.root);
            QVERIFY(first->port() > 0);
            listen = u"127.0.0.1:%1"_s.arg(first->port());
        }
        if (root == u"<file>"_s)
            root = central.root + u"/common.ini"_s;
        else
            root = central.root;
        QProcess server;
        server.start(QStringLiteral(QUORVIA_FILESERVER_BINARY),
                     {u"--root"_s, root, u"--listen"_s, listen});
        QVERIFY(server.waitForFinished());
        const QString output = QString::fromLocal8Bit(server.readAllStandardError());
        QCOMPARE(server.exitCode(), exitCode);
        // The reason must appear in the program's error output.
        QVERIFY2(output.contains(reason), qPrintable(output));
    }

    // A shared cache in front of the server stores each file and asks the
    // server before every use: a second client gets its bytes from the cache,
    // and once a file changes the next client gets the new bytes, never the
    // old ones under the new age of the listing.
    void nginxCacheServesOnlyCurrentBytes() {
        // Skipped when the cache program is not installed.
        if (ShippedNginxSite::program().isEmpty())
            QSKIP(ShippedNginxSite::missing);
        CentralCopy central;
        ServerProgram server(central.root);
        QVERIFY(server.port() > 0);
        // The cache listens on its own port and forwards to the server; every request below goes
        // through it.
        ShippedNginxSite cache(server.port());
        QVERIFY2(cache.up(), cache.output().constData());
        const int cachePort = cache.port();

        const QByteArray target = "/download?file=Big.dll";
        const CentralCopy::File* big = central.find(u"Big.dll"_s);
        QVERIFY(big != nullptr);
        const QByteArray original = big->content;
        const HttpAnswer first = exchange(cachePort, "GET", target);
        QCOMPARE(first.status, 200);
        QCOMPARE(first.body, original);
        // x-cache-status comes from the cache: MISS on the first fill, REVALIDATED when it asked
        // the server and kept its copy.
        QCOMPARE(first.header("x-cache-status"), QByteArray("MISS"));
        const HttpAnswer second = exchange(cachePort, "GET", target);
        QCOMPARE(second.status, 200);
        QCOMPARE(second.body, original);
        QCOMPARE(second.header("x-cache-status"), QByteArray("REVALIDATED"));

        // Changed within the same second, same size: only the tag tells.
        QByteArray changed = original;
        // One byte changes while size and second stay the same: encodeDateTime(2023, 3, 3, 2) is 1
        // ms after the old value of 1.
        changed[0] = 'C';
        const TDateTime newAge = encodeDateTime(2023, 3, 3, 2); // Big.dll was 1 ms earlier
        CentralCopy::write(central.root + u"/Big.dll"_s, changed, newAge);
        // The listing also goes through the cache and must already show the new age.
        TRESTClientFileList client(u"http://127.0.0.1:%1/"_s.arg(cachePort));
        Files files;
        QVERIFY2(list(client, files), qPrintable(client.Error().Detail()));
        QVERIFY(!files.empty());
        bool announced = false;
        for (const protocol::TFileInfoDTO& file : files)
            announced = announced || (file.FileName() == u"Big.dll"_s && file.Age() == newAge);
        QVERIFY(announced);
        const HttpAnswer third = exchange(cachePort, "GET", target);
        QCOMPARE(third.status, 200);
        QVERIFY(third.body == changed);
        const HttpAnswer fourth = exchange(cachePort, "GET", target);
        QVERIFY(fourth.body == changed);
        QCOMPARE(fourth.header("x-cache-status"), QByteArray("REVALIDATED"));

        // The server sent the bytes twice (first fill, change) and confirmed the rest.
        const QByteArray log = server.stop();
        // The first fill and the request after the change send all 5,242,897 bytes with 200; the
        // second and fourth requests get 304 with 0 bytes.
        QCOMPARE(
            log.count("\"GET /download?file=Big.dll\" 200 " + QByteArray::number(original.size())),
            2);
        QCOMPARE(log.count("\"GET /download?file=Big.dll\" 304 0 "), 2);
    }
};

QTEST_GUILESS_MAIN(TestFileServer)
#include "tst_file_server.moc"
