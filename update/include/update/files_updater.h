#pragma once

#include "platform/datetime.h"
#include "protocol/file_info_dto.h"
#include "protocol/file_info_error_dto.h"
#include "protocol/fleet_report.h"
#include "update/installation_lock.h"
#include "update/remote_list.h"
#include "update/signed_manifest.h"
#include "update/staged_replace.h"
#include "update/tasks_list.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace update {

class TInstallationRecord;
class PieceSource;

// How a run holds what it installs to the publisher's signature.
struct TVerification {
    // "Chave Publica" of Quorvia.ini, as read; empty: no manifest is asked for
    // and files are installed as the listing has them.
    QString publicKey;
    enum class Mode {
        Install, // files whose content differs from the manifest are fetched too
        Repair,  // the same, every file hashed again and the manifest fetched again
        Check    // nothing is fetched: the files that differ are only reported
    };
    Mode mode = Mode::Install;
    // The run also brings every installed file the signed manifest lists to
    // it: after a release was accepted, the modules nobody clicked follow.
    bool followRelease = false;
};

// A file of the run that does not match the signed manifest after it.
struct TUnverifiedFile {
    enum class Kind {
        Changed,   // its bytes are not the signed ones
        Unlisted,  // the signed manifest does not list it
        Unchecked, // no signed manifest to check it against, and not verified before
        Missing    // listed, not there (a check only)
    };
    QString fileName;
    QString problem;
    Kind kind = Kind::Changed;
    // A shared support file the manifest does not list: named, but no reason
    // not to start a module. Anything else keeps the module from starting.
    bool blocking = true;
};

// The creator's completion method: called at most once per run, in the main
// thread, after every task of the run has ended.
using TThreadMethod = std::function<void()>;

// How an installation stands against the signed manifest a run was held to.
struct TReleaseState {
    std::uint64_t release = 0;
    std::optional<qint64> expires;
    // Every installed file the manifest lists, matching or not.
    protocol::InstalledState installed;
};

// Optional progress of a run. Every member may be left empty.
struct TUpdateObserver {
    // Main thread, at the end of Execute, just before the first task is queued:
    // distinct local files compared and files to fetch (each file at most once).
    std::function<void(int checked, int queued)> filesQueued;
    // Main thread, just before filesQueued: how many files the central copy
    // lists in all, whether the run asked for them or not (none: a share that
    // failed to mount, an empty listing).
    std::function<void(int central)> centralCounted;
    // Pool threads, concurrently (the receiver must be thread-safe): one file's
    // task started, succeeded or failed. Every call of a run comes before its
    // completion method.
    std::function<void(const QString& fileName)> fileStarted;
    std::function<void(const QString& fileName)> fileSucceeded;
    std::function<void(const QString& fileName, const QString& message)> fileFailed;
    // Pool threads, just before that file's fileFailed: its central bytes were
    // not what the publisher signed, or the signed manifest refused it.
    std::function<void(const QString& fileName)> fileNotSigned;
    // Main thread, just before filesQueued: the bytes of the files to fetch, as
    // the listing or the signed manifest gives their sizes.
    std::function<void(qint64 bytes)> bytesQueued;
    // Pool threads, concurrently: bytes of the run's files received, and the
    // rest of a file once it is dealt with; they add up to bytesQueued.
    std::function<void(qint64 bytes)> bytesDone;
    // Main thread, during Execute: the central copy could not be listed (no
    // answer, an error answer, a share missing or holding no file), why. The
    // run goes on with nothing to fetch: what is installed stays, held, with a
    // publisher's key, to the signed manifest this installation kept. answered:
    // an answer came (an empty listing, an error record), not nothing at all.
    std::function<void(const QString& reason, bool answered)> listingFailed;
    // Main thread, during Execute: the file server answered the listing with an
    // error record instead of files; the run goes on with an empty central list.
    std::function<void(const protocol::TFileInfoErrorDTO& record)> listingRefused;
    // Main thread, during Execute: the central copy's signed manifest cannot be
    // used (why); every stale file then fails with that reason.
    std::function<void(const QString& problem, bool olderRelease)> manifestRefused;
    // Main thread, during Execute: the newest signed manifest expired at that
    // time (unix seconds); nothing is installed, files verified before stay.
    std::function<void(qint64 expiredAt)> manifestExpired;
    // Main thread, just before the completion, in a run with a publisher's key:
    // the files of the run that do not match the newest signed manifest, or that
    // it does not list (empty when all match). Without any signed manifest, every
    // file of the run not verified before.
    std::function<void(const QList<TUnverifiedFile>& files)> filesChecked;
    // Main thread, just before filesChecked, when the run was held to a signed
    // manifest: its release and how the installation stands against it.
    std::function<void(const TReleaseState& state)> releaseChecked;
};

class IFilesUpdater {
public:
    virtual ~IFilesUpdater() = default;
    // Starts one run: builds both lists in the caller's thread, queues one task per
    // stale file and returns. Throws when the run cannot be prepared; then no
    // completion follows.
    virtual void Execute(const QString& AModuleName, bool AAdditionalFiles) = 0;
};

// Makes a set of local files equal to the central copy (a share folder, or the
// file server when a URL is given), each stale file fetched by its own task.
class TFilesUpdater final : public IFilesUpdater,
                            public std::enable_shared_from_this<TFilesUpdater> {
public:
    // ALock, when given, is the installation's lock, already held: the run keeps it
    // until every task has ended (released just before the completion method, or
    // when Execute fails), and, holding it, first removes the staged leftovers of
    // interrupted runs from the installation folder and its report folder.
    static std::shared_ptr<IFilesUpdater> New(const QString& ALocalPath, const QString& ARemotePath,
                                              const QString& AURL, TThreadMethod AOnTerminate,
                                              TUpdateObserver AObserver = {},
                                              std::unique_ptr<TInstallationLock> ALock = {},
                                              TVerification AVerification = {});
    ~TFilesUpdater() override;

    TFilesUpdater(const TFilesUpdater&) = delete;
    TFilesUpdater& operator=(const TFilesUpdater&) = delete;

    void Execute(const QString& AModuleName, bool AAdditionalFiles) override;

    // The local descriptors of the last run, in the order they were added.
    const QList<protocol::TFileInfoDTO>& LocalList() const { return FLocalList; }

private:
    TFilesUpdater(const QString& ALocalPath, const QString& ARemotePath, const QString& AURL,
                  TThreadMethod AOnTerminate, TUpdateObserver AObserver,
                  std::unique_ptr<TInstallationLock> ALock, TVerification AVerification);

    // The three operations of a source, bound once in the constructor.
    using TFillRemoteList = std::function<void()>;
    using TUpdateFile =
        std::function<TInstalled(const QString& ALocalName, const protocol::TFileInfoDTO& ACentral,
                                 bool AExecutable, const TExpectedContent& AExpected)>;
    // The central manifest, accepted by the publisher's keys after what was accepted before.
    using TFetchManifest =
        std::function<TSignedManifest(const TPublisherKeys& AKeys, const TAccepted& AAccepted)>;

    // One local file the central copy lists, and what a fetch of it must bring.
    struct TCandidate {
        QString localName;
        protocol::TFileInfoDTO central;
        bool executable = false;
        TExpectedContent expected;    // the listing's, or the signed manifest's
        QString refusal;              // why it is not fetched but fails, when it is not
        bool refusalNotSigned = true; // the refusal is about the signature, not the date
    };
    struct TComparison {
        QList<TCandidate> stale;   // to fetch
        QList<TCandidate> current; // listed centrally and current by time
        int checked = 0;           // distinct local files
    };

    void DoTerminate();
    void RemoveStagedLeftovers();
    void FillLocalList(const QString& AModuleName, bool AAdditionalFiles);
    void AddLocalFile(const QString& AFileName);
    // Each local file once, with its key, in list order (the list may name one
    // file more than once).
    void ForEachLocalFile(const std::function<void(const protocol::TFileInfoDTO& ALocal,
                                                   const QString& AKey)>& AVisit) const;
    TComparison CompareLists(const QString& AModuleName) const;
    void CheckAgainstManifest(TComparison& AComparison, bool AAdditionalFiles);
    bool CentralManifestIsNew(const TSignedManifest& AKept) const;
    void AddManifestSharedFiles(TComparison& AComparison);
    void AddInstalledFiles(TComparison& AComparison);
    void AddSignedFiles(TComparison& AComparison, const QStringList& ANames);
    protocol::InstalledState InstalledState();
    void MarkChanged(TComparison& AComparison, const protocol::Manifest& AManifest);
    void ScheduleUpdates(const TComparison& AComparison);
    void AddTask(const TCandidate& AFile);
    void CheckAfterRun();
    QList<TUnverifiedFile> UnverifiedFiles();
    void SyncFolders();

    void FillRemoteListFromFolder();
    void FillRemoteListFromServer();
    void ListCentralCopy();
    TInstalled UpdateFileFromFolder(const QString& ALocalName,
                                    const protocol::TFileInfoDTO& ACentral, bool AExecutable,
                                    const TExpectedContent& AExpected);
    TInstalled UpdateFileFromServer(const QString& ALocalName,
                                    const protocol::TFileInfoDTO& ACentral, bool AExecutable,
                                    const TExpectedContent& AExpected);

    const QString FURL;
    const QString FLocalPath;
    const QString FRemotePath;
    QString FModuleKey; // the run's module, by file key; empty for none
    QList<protocol::TFileInfoDTO> FLocalList;
    TRemoteList FRemoteList;
    TUpdateFile UpdateFile;
    TFillRemoteList FillRemoteList;
    TFetchManifest FetchManifest;
    const TThreadMethod FOnTerminate;
    const TUpdateObserver FObserver;
    std::shared_ptr<ITasks> FTasks;
    std::unique_ptr<TInstallationLock> FLock;
    std::atomic<bool> FReplaced{false}; // some task of this run renamed a file into place

    // With a publisher's key: the key, this user's record of the installation,
    // the newest signed manifest, and what the tasks installed (pool threads add
    // to it under its lock; the completion reads it).
    const TVerification FVerification;
    std::optional<TPublisherKeys> FKey;
    std::unique_ptr<TInstallationRecord> FRecord;
    std::optional<TSignedManifest> FManifest;
    QString FManifestProblem;      // why no signed manifest was to be had, when none was
    QString FRefusal;              // why nothing stale is installed in this run, when nothing is
    QString FUnreachable;          // why the central copy could not be listed, when it could not
    bool FListingAnswered = false; // and whether any answer came
    // The release's pieces, when files come from a file server held to a
    // signed manifest: each stale file may then come in part or compressed.
    std::shared_ptr<PieceSource> FPieces;
    std::mutex FInstalledLock;
    QList<QPair<QString, TInstalled>> FInstalled;
};

} // namespace update
