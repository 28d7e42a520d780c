#pragma once

#include "update/files_updater.h"
#include "update/update_run.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <variant>

// What the launcher and quorvia-update say to the update service of a
// service-owned installation, and what it answers: one JSON object a line over
// a Unix stream socket. The client sends one request; the service answers with
// events, the last of them "finished", "notPrepared" or "refused". A client
// that started a module after its run says so in a request of its own, answered
// "recorded" or "refused", so that the run's report to the fleet names it.
namespace update::service {

// The service's socket: QUORVIA_UPDATE_SOCKET when set, else the one systemd
// makes for it.
QString socketPath();
inline constexpr char DefaultSocketPath[] = "/run/quorvia/update.sock";
inline constexpr char SocketVariable[] = "QUORVIA_UPDATE_SOCKET";

// Whether runs of folder are asked of the service: its socket is there and this
// account does not own the folder (the owner, the service itself among them,
// runs in-process).
bool answersFor(const QString& folder);

// The most a request line may hold, its newline included.
inline constexpr qsizetype MaxRequestBytes = 4096;

struct Request {
    QString folder; // the installation folder the client means
    QString module; // relative to it, or empty
    bool sharedFiles = false;
    TVerification::Mode mode = TVerification::Mode::Install;
    bool launched = false; // module was started after its run: nothing to run
    // The client will start the module after the run and say so ("launched"):
    // the run's report waits for it. Otherwise it goes when the run ends.
    bool startFollows = false;
};

QByteArray requestLine(const Request& request);
// The request of one line (without its newline), or why it is not one.
std::variant<Request, QString> parseRequest(const QByteArray& line);

struct Event {
    enum class Kind {
        Refused,     // the service will not make this run: text says why
        Waiting,     // another run holds the installation
        Started,     // the run is being prepared
        Queued,      // checked, stale
        Bytes,       // bytesDone of bytesQueued received so far
        File,        // file, succeeded, text (the error)
        Finished,    // summary
        NotPrepared, // the run could not be prepared: text says why
        Recorded,    // the start of a module is in its run's report
    };
    Kind kind = Kind::Refused;
    QString text;
    QString file;
    bool succeeded = false;
    int checked = 0;
    int stale = 0;
    qint64 bytesDone = 0;
    qint64 bytesQueued = 0;
    RunSummary summary;
    bool notAllowed = false; // Refused: the account may not ask at all
};

QByteArray refusedLine(const QString& reason);
// The refusal of an account that may not ask: the service sends it without
// reading the request, and the client tells the same when the socket itself
// turns it away (permission denied).
QByteArray notAllowedLine(const QString& reason);
QString notAllowedText(const QString& account, const QString& group, const QString& folder);
QByteArray waitingLine();
QByteArray startedLine();
QByteArray queuedLine(int checked, int stale);
QByteArray bytesLine(qint64 done, qint64 queued);
QByteArray fileLine(const QString& file, bool succeeded, const QString& error);
QByteArray finishedLine(const RunSummary& summary);
QByteArray notPreparedLine(const QString& error);
QByteArray recordedLine();
// The event of one line (without its newline); nothing when it is not one.
std::optional<Event> parseEvent(const QByteArray& line);

} // namespace update::service
