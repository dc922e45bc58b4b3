#pragma once
// Who the running application is: the information keys of its main bundle. On this system they
// come from the Qt application object ("CFBundleExecutable": the executable's file name,
// "CFBundleName": the application name, "CFBundleIdentifier": "com.velmarook." + the application
// name, both version keys: the application version) unless the application set its own with
// setMainBundleInfo(). Thread-safe.

#include <QString>
#include <QVariantMap>

#include <cstdint>

namespace NSApplicationIdentification {

// Replaces the given keys of the main bundle information (others keep their defaults).
void setMainBundleInfo(const QVariantMap& info);
QVariantMap mainBundleInfo();

QString applicationVersion();      // "CFBundleVersion"
QString applicationVersionShort(); // "CFBundleShortVersionString"
QString applicationIdentifier();   // "CFBundleIdentifier"
QString applicationName();         // "CFBundleExecutable"
QString appNameByBundle();         // "CFBundleName"
// <application-support folder ($XDG_DATA_HOME), else the temporary folder>/<appNameByBundle>.
QString applicationSupportFolder();

} // namespace NSApplicationIdentification

namespace NSApplicationVersioning {

// The system version as the system's version query packs it (0x1070 for 10.7.0).
int32_t systemVersion();

} // namespace NSApplicationVersioning
