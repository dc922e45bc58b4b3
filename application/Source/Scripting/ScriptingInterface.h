#pragma once
// The application's scripting interface on the user's D-Bus session bus, as the application
// offers it and glimtra-ctl (or any D-Bus client) calls it. Header only: the client shares the
// names without linking the application.
//
//   service and interface  com.velmarook.GlimtraHD, object /com/velmarook/GlimtraHD
//   StartRecording(a{sv} arguments)  the optional argument "File" (a string: an absolute path or
//                                    a file URL) names the movie to record into
//   StopRecording()
//   properties (org.freedesktop.DBus.Properties):
//     movieDestination      s  read-write  a file URL of the movies folder
//     temporaryStoragePath  s  read-write  a file URL of the folder of half-written recordings
//     countdownTimerEnabled b  read-write
//     isMovieBeingRecorded  b  read
//     recordingHasBegun     b  read   the recording keeps frames (its countdown is over)
//     lastTakeEnding        s  read   how the last take ended, when it ended before it recorded
//                                     or the recorder stopped it of itself; else empty
//
// A refused command answers the error kScriptErrorName, whose message is the reason; its number
// for scripts is kScriptErrorNumber. A refused property change answers kScriptExceptionName with
// "<exception name>: <reason>".

#include <QString>

namespace ScriptingInterface {

inline const QString kService = QStringLiteral("com.velmarook.GlimtraHD");
inline const QString kPath = QStringLiteral("/com/velmarook/GlimtraHD");
inline const QString kInterface = QStringLiteral("com.velmarook.GlimtraHD");
inline const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

inline const QString kStartRecording = QStringLiteral("StartRecording");
inline const QString kStopRecording = QStringLiteral("StopRecording");
inline const QString kFileArgument = QStringLiteral("File");

inline const QString kMovieDestination = QStringLiteral("movieDestination");
inline const QString kTemporaryStoragePath = QStringLiteral("temporaryStoragePath");
inline const QString kCountdownTimerEnabled = QStringLiteral("countdownTimerEnabled");
inline const QString kIsMovieBeingRecorded = QStringLiteral("isMovieBeingRecorded");
inline const QString kRecordingHasBegun = QStringLiteral("recordingHasBegun");
inline const QString kLastTakeEnding = QStringLiteral("lastTakeEnding");

inline const QString kScriptErrorName = QStringLiteral("com.velmarook.GlimtraHD.ScriptError");
inline const QString kScriptExceptionName = QStringLiteral("com.velmarook.GlimtraHD.Exception");
inline constexpr int kScriptErrorNumber = 1024;

} // namespace ScriptingInterface
