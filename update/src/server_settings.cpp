/*
 * Reads the update source settings from SettingsFileName in the installation folder: the share
 * folder, the server url, the publisher key, and the minimum transfer rate with its time window.
 * hasNoSource and sourceDescription then judge a settings value read this way.
 */
#include "update/server_settings.h"

#include "platform/ini_file.h"
#include "platform/paths.h"

#include <QFile>
#include <QStringDecoder>

namespace update {

namespace {

// A whole number of at least least from the settings, or fallback when the key
// is missing or holds anything else.
qint64 readWholeNumber(const QString& iniPath, const QString& section, const QString& key,
                       qint64 least, qint64 fallback) {
    // Surrounding blanks are ignored. A value below least, such as -5 with least 0, or text such
    // as "fast", gives fallback.
    bool ok = false;
    const qint64 value = platform::readIniString(iniPath, section, key).trimmed().toLongLong(&ok);
    return ok && value >= least ? value : fallback;
}

} // namespace

ServerSettings readServerSettings(const QString& localPath) {
    ServerSettings settings;
    // It ends in a separator, so the file name can be appended directly on the next line.
    settings.localPath = platform::withTrailingSeparator(localPath);
    const QString iniPath = settings.localPath + SettingsFileName;
    const QString section = QStringLiteral("Servidor");
    const QString share = platform::readIniString(iniPath, section, QStringLiteral("Local Exe"));
    // An empty key leaves remotePath as ServerSettings sets it.
    if (!share.isEmpty())
        settings.remotePath = platform::withTrailingSeparator(share);
    settings.url = platform::readIniString(iniPath, section, QStringLiteral("url"));
    settings.publicKey = platform::readIniString(iniPath, section, QStringLiteral("Chave Publica"));
    settings.minRate =
        readWholeNumber(iniPath, section, QStringLiteral("Velocidade Minima"), 0, DefaultMinRate);
    // At least 1, so the rate window is never zero seconds.
    settings.minRateSeconds = int(readWholeNumber(
        iniPath, section, QStringLiteral("Tempo Velocidade Minima"), 1, DefaultMinRateSeconds));
    return settings;
}

bool hasNoSource(const ServerSettings& settings) {
    return settings.remotePath.isEmpty() && settings.url.trimmed().isEmpty();
}

QString sourceDescription(const ServerSettings& settings) {
    return settings.url.isEmpty() ? QStringLiteral("share folder ") + settings.remotePath
                                  : QStringLiteral("file server ") + settings.url;
}

} // namespace update
