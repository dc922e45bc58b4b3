#pragma once
// Notices of the capture session that other parts of the application (panes, main window) follow.

#include <QString>

// Posted (object: the session) on the main thread whenever the session's audio recorder is
// replaced or removed.
inline const QString kVMRAudioRecorderChanged = QStringLiteral("VMRAudioRecorderChanged");
