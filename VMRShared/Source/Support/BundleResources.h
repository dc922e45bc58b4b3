#pragma once
// Where the application's shipped files are: the resource folder (model folders, mapping files,
// helper programs under it) and the folder of its auxiliary programs. The resource folder is
// $GLIMTRA_RESOURCES when set, else <folder of the executable>/../share/glimtra-hd; auxiliary
// programs sit beside the executable. Both can be set by the application (and by tests).
// Thread-safe.

#include <QString>

namespace BundleResources {

QString mainBundleResourcePath();
// An empty path restores the default.
void setMainBundleResourcePath(const QString& path);
// The shared framework's resources: the "VMRShared" folder inside the resource folder.
QString sharedFrameworkResourcePath();
// <auxiliary folder>/<name>.
QString auxiliaryExecutablePath(const QString& name);
void setAuxiliaryExecutableFolder(const QString& path);
// The icon theme folder beside the resource folder (<resource folder>/../icons/hicolor), where
// the desktop's icons of the program are installed, in the build tree too.
QString iconThemePath();

} // namespace BundleResources
