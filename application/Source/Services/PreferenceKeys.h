#pragma once
// The user defaults keys that parts of the application other than the preferences read by name.

#include <QString>

inline const QString kMovieDestination = QStringLiteral("movieDestination");
inline const QString kTemporaryStoragePath = QStringLiteral("temporaryStoragePath");
inline const QString kRecordingPrefix = QStringLiteral("recordingPrefix");
inline const QString kRecordingNamingMethod = QStringLiteral("recordingNamingMethod");
inline const QString kLoggingEnabledDefault = QStringLiteral("loggingEnabled");
inline const QString kCaptureGuideColor = QStringLiteral("captureGuideColor");
inline const QString kPresetSortDescriptors = QStringLiteral("presetSortDescriptors");
