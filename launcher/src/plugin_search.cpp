#include "launcher/plugin_search.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QStringList>

#include <algorithm>

namespace launcher {

namespace {

constexpr char PluginPathVariable[] = "QT_PLUGIN_PATH";

// The folder of the running program, as Qt finds it for its plugin search.
QString programFolder() {
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).path();
}

} // namespace

QString qtPluginFolder() {
    return QLibraryInfo::path(QLibraryInfo::PluginsPath);
}

// Qt adds the program's folder to the plugin search when the application object
// is made, then takes out of it only the folders that a search set up before
// dropped. So the search is first worked out with that folder in it (and with
// whatever QT_PLUGIN_PATH named), through QT_PLUGIN_PATH, which Qt reads only
// then, and set to Qt's folder alone; the variable is put back as it was for
// the modules the launcher starts.
void confinePluginSearch() {
    const bool wasSet = qEnvironmentVariableIsSet(PluginPathVariable);
    const QByteArray previous = qgetenv(PluginPathVariable);
    QByteArray searched = QFile::encodeName(programFolder());
    if (!previous.isEmpty())
        searched += QDir::listSeparator().toLatin1() + previous;
    qputenv(PluginPathVariable, searched);
    QCoreApplication::libraryPaths(); // worked out now, with those folders
    QCoreApplication::setLibraryPaths({qtPluginFolder()});
    if (wasSet)
        qputenv(PluginPathVariable, previous);
    else
        qunsetenv(PluginPathVariable);
}

bool keepPluginSearchConfined() {
    const QString own = QDir(qtPluginFolder()).canonicalPath();
    const QStringList searched = QCoreApplication::libraryPaths();
    QCoreApplication::setLibraryPaths({qtPluginFolder()});
    return std::all_of(searched.begin(), searched.end(),
                       [&own](const QString& folder) { return folder == own; });
}

} // namespace launcher
