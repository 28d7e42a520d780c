#pragma once

#include <QString>

// Qt plugins come only from the Qt installation's own plugin folder. The
// launcher's folder is writable by every member of the installation's group, so
// nothing found there (a qt.conf, a platforms/ or imageformats/ folder) may make
// the launcher load a library. The qt.conf that names Qt's folders is built into
// the program (":/qt/etc/qt.conf", read before any file on disk).
namespace launcher {

// The plugin folder of the Qt installation, as the built-in qt.conf names it.
QString qtPluginFolder();

// Before the application object is made: the plugin search it sets up holds
// Qt's plugin folder alone, without the program's own folder that Qt would add.
void confinePluginSearch();

// Once the application object is made: keeps the search to Qt's plugin folder
// from here on and tells whether it was so while the object was being made.
bool keepPluginSearchConfined();

} // namespace launcher
