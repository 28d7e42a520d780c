#pragma once

#include <QCommandLineParser>
#include <QString>

#include <csignal>
#include <variant>

// What the command line of quorvia-updated asks for.
struct ServiceCommandOptions {
    QString folder;   // the installation folder, as given
    QString stateDir; // --state-dir, or systemd's $STATE_DIRECTORY
    QString groupName;
    unsigned askingGroup = 0;
    int idleSeconds = 0;
    QString socketPath; // empty: the socket systemd passes
};

// Adds the service's options (--dir, --socket, --state-dir, --group, --idle-exit).
void addServiceOptions(QCommandLineParser& parser);

// The options of a parsed command line, or the message of the first wrong one.
std::variant<ServiceCommandOptions, QString> serviceOptionsFrom(const QCommandLineParser& parser);

// Runs the service until it is stopped or idle; stopping are the signals that
// stop it, already blocked in every thread. Returns the exit code.
int runService(const ServiceCommandOptions& options, const sigset_t& stopping);
