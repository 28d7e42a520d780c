#pragma once

#include "platform/sha256.h"
#include "protocol/manifest.h"
#include "test_files.h"
#include "test_process.h"

#include <QDir>
#include <QDirIterator>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <optional>
#include <vector>

// An administrator who publishes a central copy: a key pair made by the real
// minisign (without a password), a manifest of a folder's files, and its
// signature made by minisign.
class Publisher {
public:
    Publisher() : m_tool(QStandardPaths::findExecutable(QStringLiteral("minisign"))) {
        if (m_tool.isEmpty() || !m_keys.isValid())
            return;
        const test_process::Outcome made =
            test_process::run(m_tool,
                              {QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-p"),
                               publicFile(), QStringLiteral("-s"), secretFile()},
                              30000);
        m_ready = made.exitCode == 0;
    }

    // False when minisign is missing or could not make the keys.
    bool ready() const { return m_ready; }

    QString publicFile() const { return m_keys.filePath(QStringLiteral("minisign.pub")); }
    QString secretFile() const { return m_keys.filePath(QStringLiteral("minisign.key")); }

    // The "RW..." line of the public key, as Quorvia.ini takes it.
    QByteArray publicKeyLine() const {
        return test_files::readFile(publicFile()).split('\n').value(1).trimmed();
    }

    // The manifest of every file below root (the manifest and its signature
    // left out), as quorvia-publish writes it.
    static QByteArray manifestOf(const QString& root, std::uint64_t release = 0,
                                 std::optional<qint64> expires = std::nullopt) {
        std::vector<protocol::ManifestFile> files;
        QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString name = QDir(root).relativeFilePath(path);
            if (name == protocol::manifestFileName() ||
                name == protocol::manifestSignatureFileName())
                continue;
            const QByteArray content = test_files::readFile(path);
            files.push_back({name, content.size(), test_files::sha256Of(content)});
        }
        return protocol::Manifest(std::move(files), release, expires).toJson();
    }

    // Writes root's manifest (with release, when not 0) and signs it;
    // minisignOptions go to minisign -S
    // ("-l" for a legacy signature, "-t" with a trusted comment of one's own).
    // Returns minisign's complaint, or empty.
    QString publish(const QString& root, const QStringList& minisignOptions = {},
                    std::uint64_t release = 0, std::optional<qint64> expires = std::nullopt) const {
        test_files::writeFile(QDir(root).filePath(protocol::manifestFileName()),
                              manifestOf(root, release, expires));
        return sign(QDir(root).filePath(protocol::manifestFileName()), minisignOptions);
    }

    // Signs file into file.minisig. Returns minisign's complaint, or empty.
    QString sign(const QString& file, const QStringList& minisignOptions = {}) const {
        const test_process::Outcome signedIt =
            test_process::run(m_tool,
                              QStringList{QStringLiteral("-S"), QStringLiteral("-s"), secretFile(),
                                          QStringLiteral("-m"), file} +
                                  minisignOptions,
                              30000);
        return signedIt.exitCode == 0 ? QString() : signedIt.err + signedIt.out;
    }

    // A trusted comment with the given signing time, as minisign would write it.
    static QString commentAt(qint64 unixSeconds) {
        return QStringLiteral("timestamp:%1\tfile:quorvia-manifest.json\thashed").arg(unixSeconds);
    }

private:
    QString m_tool;
    QTemporaryDir m_keys;
    bool m_ready = false;
};
