#include "update/files_updater.h"
#include "platform/datetime.h"

#include "platform/errors.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "platform/trace.h"
#include "protocol/shared_file_names.h"
#include "update/folder_source.h"
#include "update/installation_record.h"
#include "update/kept_listing.h"
#include "update/manifest_shared_files.h"
#include "update/piece_fetch.h"
#include "update/server_source.h"
#include "update/shared_files.h"
#include "update/staged_replace.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSet>
#include <QThread>

#include <algorithm>

#include <exception>

namespace update {

namespace {

QString messageOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return platform::errorReport(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

// The lists, the observer's main-thread calls and the completion belong to the
// application's thread.
bool inApplicationThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

} // namespace

TFilesUpdater::TFilesUpdater(const QString& ALocalPath, const QString& ARemotePath,
                             const QString& AURL, TThreadMethod AOnTerminate,
                             TUpdateObserver AObserver, std::unique_ptr<TInstallationLock> ALock,
                             TVerification AVerification)
    : FURL(AURL), FLocalPath(ALocalPath), FRemotePath(ARemotePath),
      FOnTerminate(std::move(AOnTerminate)), FObserver(std::move(AObserver)),
      FLock(std::move(ALock)), FVerification(std::move(AVerification)) {
    // The test is on the untrimmed URL: blanks select the server, which then fails
    // loudly instead of silently using a share.
    if (FURL.isEmpty()) {
        FillRemoteList = [this] {
            FillRemoteListFromFolder();
        };
        UpdateFile = [this](const QString& localName, const protocol::TFileInfoDTO& central,
                            bool executable, const TExpectedContent& expected) {
            return UpdateFileFromFolder(localName, central, executable, expected);
        };
        FetchManifest = [this](const TPublisherKeys& keys, const TAccepted& accepted) {
            return acceptManifest(keys, fetchManifestFromFolder(FRemotePath), accepted);
        };
    } else {
        FillRemoteList = [this] {
            FillRemoteListFromServer();
        };
        UpdateFile = [this](const QString& localName, const protocol::TFileInfoDTO& central,
                            bool executable, const TExpectedContent& expected) {
            return UpdateFileFromServer(localName, central, executable, expected);
        };
        FetchManifest = [this](const TPublisherKeys& keys, const TAccepted& accepted) {
            return fetchManifestFromServer(FURL, keys, accepted, FLocalPath,
                                           KeptManifestTags::pathFor(FLocalPath));
        };
    }
}

std::shared_ptr<IFilesUpdater>
TFilesUpdater::New(const QString& ALocalPath, const QString& ARemotePath, const QString& AURL,
                   TThreadMethod AOnTerminate, TUpdateObserver AObserver,
                   std::unique_ptr<TInstallationLock> ALock, TVerification AVerification) {
    return std::shared_ptr<TFilesUpdater>(
        new TFilesUpdater(ALocalPath, ARemotePath, AURL, std::move(AOnTerminate),
                          std::move(AObserver), std::move(ALock), std::move(AVerification)));
}

TFilesUpdater::~TFilesUpdater() {
    // Tasks reach this object by plain pointer: the task list goes first, and with
    // it waits for any task still running, before the fields go.
    FTasks.reset();
}

void TFilesUpdater::Execute(const QString& AModuleName, bool AAdditionalFiles) {
    Q_ASSERT(inApplicationThread());
    // The keep-alive reference, shared by every copy of the completion closure and
    // given up by the first call of it.
    auto keepAlive = std::make_shared<std::shared_ptr<TFilesUpdater>>(shared_from_this());
    TProc completion = [keepAlive] {
        const std::shared_ptr<TFilesUpdater> self = std::move(*keepAlive);
        if (!self)
            return;
        // Every task has ended: the renames are made durable, then the next run,
        // of this process or another, may go.
        self->SyncFolders();
        self->CheckAfterRun();
        self->FLock.reset();
        self->DoTerminate();
        // With no other reference left the updater ends here, after its creator's
        // method has returned.
    };

    try {
        // A key that cannot be read stops the run: it must not turn the checks off.
        if (!FVerification.publicKey.isEmpty())
            FKey = publisherKeys(FVerification.publicKey);
        FTasks = TTasksList::New();
        RemoveStagedLeftovers();
        FModuleKey = AModuleName.isEmpty() ? QString() : platform::fileKey(AModuleName);
        FillLocalList(AModuleName, AAdditionalFiles);
        ListCentralCopy();
        TComparison comparison = CompareLists(AModuleName);
        if (FKey) {
            CheckAgainstManifest(comparison, AAdditionalFiles);
            // Only the publisher's signature widens the list: an unsigned
            // manifest is anyone's who can write the share or answer for it.
            if (AAdditionalFiles)
                AddManifestSharedFiles(comparison);
            if (FVerification.followRelease)
                AddInstalledFiles(comparison);
        }
        ScheduleUpdates(comparison);
    } catch (...) {
        FLock.reset();
        keepAlive->reset();
        throw;
    }
    FTasks->AWait(std::move(completion));
}

void TFilesUpdater::ListCentralCopy() {
    // Fail open: a central copy that cannot be listed leaves what is installed
    // to be used, and the run says why.
    FRemoteList.clear();
    FUnreachable.clear();
    FListingAnswered = false;
    try {
        FillRemoteList();
        FListingAnswered = true;
        if (FUnreachable.isEmpty() && FRemoteList.isEmpty())
            FUnreachable =
                FURL.isEmpty()
                    ? QStringLiteral("the share folder %1 holds no files (is it mounted?)")
                          .arg(FRemotePath)
                    : QStringLiteral("the file server %1 listed no files").arg(FURL);
    } catch (const std::exception& error) {
        FUnreachable = platform::errorReport(error);
    }
    if (FUnreachable.isEmpty())
        return;
    FRemoteList.clear();
    platform::traceLine(QStringLiteral("the central copy could not be listed: ") + FUnreachable);
    if (FObserver.listingFailed)
        FObserver.listingFailed(FUnreachable, FListingAnswered);
}

void TFilesUpdater::DoTerminate() {
    Q_ASSERT(inApplicationThread());
    if (FOnTerminate)
        FOnTerminate();
}

void TFilesUpdater::RemoveStagedLeftovers() {
    // Whatever an interrupted run left, stale file or not: with the lock held no
    // other run can be writing one of them now.
    if (!FLock || !FLock->isLocked())
        return;
    removeStagedTemporaries(FLocalPath);
    removeStagedTemporaries(reportFolderOf(FLocalPath));
}

void TFilesUpdater::SyncFolders() {
    // Once per run rather than once per file: a rename is durable once its folder is.
    if (!FReplaced.exchange(false))
        return;
    platform::syncFolder(FLocalPath);
    platform::syncFolder(reportFolderOf(FLocalPath));
}

void TFilesUpdater::FillLocalList(const QString& AModuleName, bool AAdditionalFiles) {
    FLocalList.clear();
    if (!AModuleName.isEmpty())
        AddLocalFile(AModuleName);
    if (AAdditionalFiles)
        for (const QString& name : AdditionalFiles)
            AddLocalFile(name);
}

void TFilesUpdater::AddLocalFile(const QString& AFileName) {
    const QString fullName = platform::joinPath(FLocalPath, AFileName);
    platform::TDateTime age = -1.0;
    if (platform::fileExists(fullName))
        platform::tryReadFileAge(fullName, age);
    FLocalList.append(protocol::TFileInfoDTO(AFileName, age));
}

TFilesUpdater::TComparison TFilesUpdater::CompareLists(const QString& AModuleName) const {
    const QString moduleKey = AModuleName.isEmpty() ? QString() : platform::fileKey(AModuleName);
    TComparison comparison;
    // One entry per file: two tasks never write one file.
    ForEachLocalFile([&](const protocol::TFileInfoDTO& local, const QString& key) {
        ++comparison.checked;
        const protocol::TFileInfoDTO* central = FRemoteList.find(local.FileName());
        const bool exists = platform::fileExists(platform::joinPath(FLocalPath, local.FileName()));
        if (!central)
            return;
        // One name, one file: a module asked in another letter case than the
        // central copy's, and not installed under that name, would be a second
        // copy of it, started by a name nobody checks. Nothing of the run is
        // installed. The one file installed under the asked name is updated in
        // place, as on a file system that ignores letter case.
        if (key == moduleKey && !exists &&
            platform::toLogicalSeparators(central->FileName()) !=
                platform::toLogicalSeparators(local.FileName()))
            throw platform::EFileNotFoundException(
                QStringLiteral("the central copy names the module %1, not %2: ask for it as %1")
                    .arg(central->FileName(), local.FileName()));
        TCandidate candidate{local.FileName(), *central, key == moduleKey,
                             TExpectedContent{central->Size(), central->Sha256()}, QString()};
        // Any difference counts, newer local files included: exact comparison.
        if (!exists || local.Age() != central->Age())
            comparison.stale.append(std::move(candidate));
        else
            comparison.current.append(std::move(candidate));
    });
    return comparison;
}

void TFilesUpdater::ForEachLocalFile(const std::function<void(const protocol::TFileInfoDTO& ALocal,
                                                              const QString& AKey)>& AVisit) const {
    QSet<QString> seen;
    for (const protocol::TFileInfoDTO& local : FLocalList) {
        const QString key = platform::fileKey(local.FileName());
        if (seen.contains(key))
            continue;
        seen.insert(key);
        AVisit(local, key);
    }
}

void TFilesUpdater::CheckAgainstManifest(TComparison& AComparison, bool AAdditionalFiles) {
    const bool repair = FVerification.mode != TVerification::Mode::Install;
    FRecord = std::make_unique<TInstallationRecord>(FLocalPath, !repair);
    std::optional<TSignedManifest> kept;
    if (!repair)
        kept = readKeptManifest(FLocalPath, *FKey, FRecord->accepted());
    // A file whose time was put back after a change is current by time only.
    if (kept) {
        FRecord->accept(*kept);
        MarkChanged(AComparison, kept->manifest);
    }
    // The kept copy serves a run with nothing to fetch; anything fetched is held
    // to the central copy's own manifest.
    QString refusal;
    bool expiredRefusal = false;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const auto expiredAt = [now](const std::optional<TSignedManifest>& manifest) {
        const std::optional<qint64> expires =
            manifest ? manifest->manifest.expires() : std::nullopt;
        return expires && *expires <= now ? expires : std::nullopt;
    };
    // An expired copy sends for the central one, which may have been renewed.
    const bool needed = repair || !kept || expiredAt(kept) || !AComparison.stale.isEmpty();
    // So does a newer one when the shared files are asked for, as it may name
    // more; but the kept copy serves this run well enough when it cannot be had.
    const bool wanted =
        FUnreachable.isEmpty() && !needed && AAdditionalFiles && CentralManifestIsNew(*kept);
    if (!FUnreachable.isEmpty()) {
        // Nothing can be fetched: what this installation accepted is all there is.
        FManifestProblem = FUnreachable;
        FManifest = std::move(kept);
    } else if (needed || wanted) {
        try {
            TSignedManifest central = FetchManifest(*FKey, FRecord->accepted());
            if (!kept || central.files.manifest != kept->files.manifest)
                MarkChanged(AComparison, central.manifest);
            FRecord->accept(central);
            FManifest = std::move(central);
            if (FVerification.mode != TVerification::Mode::Check)
                keepManifest(FLocalPath, *FManifest);
        } catch (const std::exception& error) {
            if (wanted) {
                platform::traceLine(
                    QStringLiteral("the central manifest is newer than the kept one but cannot "
                                   "be used (%1): the kept one serves")
                        .arg(platform::errorReport(error)));
                FManifest = std::move(kept);
                return;
            }
            FManifestProblem = platform::errorReport(error);
            refusal = QStringLiteral("not installed: no signed manifest could be used (%1)")
                          .arg(FManifestProblem);
            if (FObserver.manifestRefused)
                FObserver.manifestRefused(platform::errorReport(error),
                                          dynamic_cast<const EOlderRelease*>(&error) != nullptr);
            FManifest = std::move(kept);
        }
    } else {
        FManifest = std::move(kept);
    }
    // Nobody renewed it: a central copy frozen at an old release installs nothing.
    if (const std::optional<qint64> expired = expiredAt(FManifest)) {
        if (FObserver.manifestExpired)
            FObserver.manifestExpired(*expired);
        if (refusal.isEmpty())
            expiredRefusal = true;
        if (refusal.isEmpty())
            refusal = QStringLiteral("not installed: the signed manifest (release %1) expired on "
                                     "%2; the publisher renews it with quorvia-publish --renew")
                          .arg(FManifest->manifest.release())
                          .arg(platform::utcText(*expired));
    }
    FRefusal = refusal;
    for (TCandidate& file : AComparison.stale) {
        const protocol::ManifestFile* signedFile =
            refusal.isEmpty() ? FManifest->manifest.find(file.localName) : nullptr;
        file.refusalNotSigned = !expiredRefusal;
        if (!refusal.isEmpty())
            file.refusal = refusal;
        else if (!signedFile)
            file.refusal = QStringLiteral("not installed: it is not in the signed manifest");
        else
            file.expected = TExpectedContent{signedFile->size, signedFile->sha256, true};
    }
}

bool TFilesUpdater::CentralManifestIsNew(const TSignedManifest& AKept) const {
    const protocol::TFileInfoDTO* listed = FRemoteList.find(protocol::manifestFileName());
    if (!listed)
        return false;
    // A file server lists its digest; a share is read again, which costs a local read.
    if (listed->Sha256().isEmpty())
        return true;
    platform::Sha256 sha;
    sha.update(AKept.files.manifest.constData(), std::size_t(AKept.files.manifest.size()));
    return listed->Sha256() != sha.finish();
}

// The shared support files the signed manifest names join the run as data
// files, held to it as every other file is; with no manifest that may be used
// (none, refused, expired) the built-in list stands alone.
void TFilesUpdater::AddManifestSharedFiles(TComparison& AComparison) {
    if (FManifest && FRefusal.isEmpty())
        AddSignedFiles(AComparison, manifestSharedFiles(FManifest->manifest));
}

// Every file of the accepted release that is installed here joins the run:
// modules never installed stay absent.
void TFilesUpdater::AddInstalledFiles(TComparison& AComparison) {
    if (!FManifest || !FRefusal.isEmpty())
        return;
    QStringList installed;
    for (const protocol::ManifestFile& file : FManifest->manifest.files())
        if (!protocol::isManifestItself(file.name) && !protocol::isKeptByInstallation(file.name) &&
            platform::fileExists(platform::joinPath(FLocalPath, file.name)))
            installed << file.name;
    AddSignedFiles(AComparison, installed);
}

// Only with a manifest that may be used.
void TFilesUpdater::AddSignedFiles(TComparison& AComparison, const QStringList& ANames) {
    QSet<QString> listed;
    ForEachLocalFile(
        [&listed](const protocol::TFileInfoDTO&, const QString& key) { listed.insert(key); });
    for (const QString& name : ANames) {
        if (listed.contains(platform::fileKey(name)))
            continue;
        listed.insert(platform::fileKey(name));
        AddLocalFile(name);
        ++AComparison.checked;
        const protocol::TFileInfoDTO* central = FRemoteList.find(name);
        const protocol::ManifestFile* signedFile = FManifest->manifest.find(name);
        if (!central || !signedFile)
            continue;
        const QString path = platform::joinPath(FLocalPath, name);
        TCandidate candidate{name, *central, false,
                             TExpectedContent{signedFile->size, signedFile->sha256, true},
                             QString()};
        const bool current = platform::fileExists(path) &&
                             FLocalList.constLast().Age() == central->Age() &&
                             FRecord->digestOf(name, path) == signedFile->sha256;
        (current ? AComparison.current : AComparison.stale).append(std::move(candidate));
    }
}

void TFilesUpdater::MarkChanged(TComparison& AComparison, const protocol::Manifest& AManifest) {
    for (auto it = AComparison.current.begin(); it != AComparison.current.end();) {
        const protocol::ManifestFile* signedFile = AManifest.find(it->localName);
        // Files the manifest does not list are not checked.
        if (!signedFile ||
            FRecord->digestOf(it->localName, platform::joinPath(FLocalPath, it->localName)) ==
                signedFile->sha256) {
            ++it;
            continue;
        }
        platform::traceLine(QStringLiteral("%1 differs from the signed manifest: fetched again")
                                .arg(it->localName));
        AComparison.stale.append(std::move(*it));
        it = AComparison.current.erase(it);
    }
}

void TFilesUpdater::ScheduleUpdates(const TComparison& AComparison) {
    const bool fetch = FVerification.mode != TVerification::Mode::Check;
    if (fetch && FKey && FManifest && !FURL.isEmpty())
        FPieces = std::make_shared<PieceSource>(FURL, *FKey, FManifest->files.manifest);
    if (FObserver.bytesQueued) {
        qint64 bytes = 0;
        if (fetch)
            for (const TCandidate& file : AComparison.stale)
                bytes += std::max<qint64>(file.expected.size, 0);
        FObserver.bytesQueued(bytes);
    }
    if (FObserver.centralCounted)
        FObserver.centralCounted(static_cast<int>(FRemoteList.size()));
    // Told before the first task starts, so an observer knows the total.
    if (FObserver.filesQueued)
        FObserver.filesQueued(AComparison.checked,
                              fetch ? static_cast<int>(AComparison.stale.size()) : 0);
    if (fetch)
        for (const TCandidate& file : AComparison.stale)
            AddTask(file);
}

void TFilesUpdater::AddTask(const TCandidate& AFile) {
    const auto fail = [this](const QString& name, const QString& message, bool notSigned) {
        if (notSigned && FObserver.fileNotSigned)
            FObserver.fileNotSigned(name);
        if (FObserver.fileFailed)
            FObserver.fileFailed(name, message);
    };
    // Runs on a pool thread with its own copy of the candidate; this object is
    // kept alive by the run's keep-alive reference until every task has ended.
    FTasks->Run([this, AFile, fail] {
        if (FObserver.fileStarted)
            FObserver.fileStarted(AFile.localName);
        TStagedBytesScope bytes(FObserver.bytesDone);
        // Whatever its end, a file dealt with counts whole: the bytes add up.
        const auto countRest = [&bytes, &AFile] {
            bytes.add(std::max<qint64>(AFile.expected.size, 0) - bytes.counted());
        };
        try {
            if (!AFile.refusal.isEmpty())
                throw EManifestRefused(AFile.refusal);
            const TInstalled installed =
                UpdateFile(AFile.localName, AFile.central, AFile.executable, AFile.expected);
            countRest();
            if (FKey && !installed.sha256.isEmpty()) {
                const std::lock_guard<std::mutex> hold(FInstalledLock);
                FInstalled.append({AFile.localName, installed});
            }
        } catch (const EManifestRefused& error) {
            countRest();
            fail(AFile.localName, platform::errorReport(error), AFile.refusalNotSigned);
            throw;
        } catch (const EContentMismatch& error) {
            countRest();
            fail(AFile.localName, platform::errorReport(error), AFile.expected.signedByPublisher);
            throw;
        } catch (...) {
            countRest();
            if (FObserver.fileFailed)
                FObserver.fileFailed(AFile.localName, messageOf(std::current_exception()));
            throw; // the task ends as failed
        }
        FReplaced = true;
        if (FObserver.fileSucceeded)
            FObserver.fileSucceeded(AFile.localName);
    });
}

void TFilesUpdater::CheckAfterRun() {
    if (!FRecord)
        return;
    {
        // Every task has ended: what they installed was checked as it was written.
        const std::lock_guard<std::mutex> hold(FInstalledLock);
        for (const auto& [name, installed] : std::as_const(FInstalled))
            FRecord->remember(name, installed.version, installed.sha256);
    }
    const QList<TUnverifiedFile> unverified = UnverifiedFiles();
    if (FManifest && FObserver.releaseChecked)
        FObserver.releaseChecked(TReleaseState{FManifest->manifest.release(),
                                               FManifest->manifest.expires(), InstalledState()});
    if (FObserver.filesChecked)
        FObserver.filesChecked(unverified);
    FRecord->save();
}

// Only what the publisher signed may start: a file the manifest does not list is
// named, and keeps its module from starting unless it is a shared support file;
// without any manifest, only a file verified before may.
QList<TUnverifiedFile> TFilesUpdater::UnverifiedFiles() {
    QList<TUnverifiedFile> unverified;
    const bool check = FVerification.mode == TVerification::Mode::Check;
    ForEachLocalFile([&](const protocol::TFileInfoDTO& local, const QString& key) {
        const QString& name = local.FileName();
        const QString path = platform::joinPath(FLocalPath, name);
        if (!platform::fileExists(path)) {
            // Not there at all is told as a missing module, not as a change.
            if (check && FManifest && FManifest->manifest.find(name))
                unverified.append(
                    {name, QStringLiteral("missing"), TUnverifiedFile::Kind::Missing});
            return;
        }
        const bool blocking = key == FModuleKey;
        if (!FManifest) {
            if (!FRecord->wasVerified(name, FRecord->digestOf(name, path)))
                unverified.append({name,
                                   QStringLiteral("cannot be checked: no signed manifest has been "
                                                  "accepted here and none could be had (%1)")
                                       .arg(FManifestProblem),
                                   TUnverifiedFile::Kind::Unchecked});
            return;
        }
        const protocol::ManifestFile* signedFile = FManifest->manifest.find(name);
        if (!signedFile) {
            unverified.append({name, QStringLiteral("not in the signed manifest"),
                               TUnverifiedFile::Kind::Unlisted, blocking});
            return;
        }
        const QByteArray digest = FRecord->digestOf(name, path);
        // Only the bytes of the release accepted start, whatever release a file
        // once belonged to: a build withdrawn since must not start in an outage.
        if (digest == signedFile->sha256)
            FRecord->markVerified(name, digest);
        else
            unverified.append({name, QStringLiteral("differs from the signed manifest")});
    });
    return unverified;
}

// Every installed file the manifest lists, against it: what the fleet is told.
protocol::InstalledState TFilesUpdater::InstalledState() {
    protocol::InstalledState state;
    platform::Sha256 matching;
    for (const protocol::ManifestFile& file : FManifest->manifest.files()) {
        if (protocol::isManifestItself(file.name) || protocol::isKeptByInstallation(file.name))
            continue;
        const QString path = platform::joinPath(FLocalPath, file.name);
        if (!platform::fileExists(path))
            continue;
        if (FRecord->digestOf(file.name, path) == file.sha256) {
            ++state.matching;
            // In the manifest's own order, by name: the same files give the same digest.
            const QByteArray line = file.name.toUtf8() + '\0' + file.sha256.toHex() + '\n';
            matching.update(line.constData(), static_cast<std::size_t>(line.size()));
        } else {
            ++state.differing;
            if (state.differingFiles.size() < protocol::MaxReportFailures)
                state.differingFiles.push_back(file.name.toStdString());
        }
    }
    state.matchingDigest = matching.finish().toHex().toStdString();
    return state;
}

void TFilesUpdater::FillRemoteListFromFolder() {
    fillRemoteListFromFolder(FRemotePath, FRemoteList);
}

void TFilesUpdater::FillRemoteListFromServer() {
    // A repair reads everything afresh, the listing too.
    const bool keep = FVerification.mode != TVerification::Mode::Repair;
    fillRemoteListFromServer(
        FURL, FRemoteList,
        [this](const protocol::TFileInfoErrorDTO& record) {
            FUnreachable =
                QStringLiteral("the file server %1 refused the listing: status %2, %3 (%4)")
                    .arg(FURL)
                    .arg(record.Status())
                    .arg(record.Error(), record.Detail());
            if (FObserver.listingRefused)
                FObserver.listingRefused(record);
        },
        keep ? KeptListing::pathFor(FLocalPath) : QString());
}

TInstalled TFilesUpdater::UpdateFileFromFolder(const QString& ALocalName,
                                               const protocol::TFileInfoDTO& ACentral,
                                               bool AExecutable,
                                               const TExpectedContent& AExpected) {
    return updateFileFromFolder(FRemotePath, FLocalPath, ALocalName, ACentral.FileName(),
                                ACentral.Age(), AExecutable, ACentral.Size(), AExpected);
}

TInstalled TFilesUpdater::UpdateFileFromServer(const QString& ALocalName,
                                               const protocol::TFileInfoDTO& ACentral,
                                               bool AExecutable,
                                               const TExpectedContent& AExpected) {
    if (FPieces)
        return updateFileFromPieces(*FPieces, FLocalPath, ALocalName, ACentral, AExecutable,
                                    AExpected);
    return updateFileFromServer(FURL, FLocalPath, ALocalName, ACentral, AExecutable, AExpected);
}

} // namespace update
