#pragma once

#include "protocol/shared_file_names.h"

#include <QString>

namespace update {

// A file server that sends a listing or a file slower than this many bytes a
// second, averaged over DefaultMinRateSeconds, ends the run: one that drips a
// byte now and then would otherwise hold it, and the installation's lock, for
// ever.
inline constexpr qint64 DefaultMinRate = 1024;
inline constexpr int DefaultMinRateSeconds = 30;

// The two sources of the central copy, as read from Quorvia.ini in the
// installation folder.
struct ServerSettings {
    QString localPath;  // the installation folder, ending in the native separator
    QString remotePath; // share folder ending in a separator, or empty
    QString url;        // file-server address exactly as read, or empty
    QString publicKey;  // "Chave Publica": the publisher's minisign key, or empty
    // "Velocidade Minima": bytes a second a file server must at least send, 0
    // for no minimum; "Tempo Velocidade Minima": the seconds it is averaged over.
    qint64 minRate = DefaultMinRate;
    int minRateSeconds = DefaultMinRateSeconds;
};

inline const QString SettingsFileName = protocol::settingsFileName();

// Reads section "Servidor", keys "Local Exe", "url", "Chave Publica",
// "Velocidade Minima" and "Tempo Velocidade Minima", of localPath/Quorvia.ini.
// A missing file, section or key gives empty values, and the defaults above
// for the rate; so does a rate that is not a whole number (at least 0 bytes,
// at least 1 second).
ServerSettings readServerSettings(const QString& localPath);

// True when neither a share nor a server address is configured (blanks-only URL
// counts as none).
bool hasNoSource(const ServerSettings& settings);

// "share folder ..." or "file server ...": where the central copy is read.
QString sourceDescription(const ServerSettings& settings);

} // namespace update
