#pragma once
// The handlers of the application's script commands and properties: start and stop a
// recording, optionally into a movie file the script names, and read or set the movies folder,
// the temporary folder, the countdown switch, and whether a recording runs. Commands act on the
// main window's record flow through ScriptingTarget; properties on the user defaults.
//
// Threads: main thread.

#include "ScriptCommand.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class ScriptingTarget;
class UserDefaults;

class GlimtraScripting {
public:
    // finder answers the main window's target, or null while there is none (start-up, quit).
    using ControllerFinder = std::function<ScriptingTarget*()>;
    GlimtraScripting(UserDefaults& defaults, ControllerFinder finder);

    // ---- properties
    QUrl movieDestination() const;
    // Raise "Not compatible" for a URL that is not a file URL, "Not absolute" for a relative
    // path, "Not found" when the folder cannot be made and "Not writable" when it takes no new
    // file; the setting is unchanged then.
    void setMovieDestination(const QUrl& url);
    QUrl temporaryStoragePath() const;
    void setTemporaryStoragePath(const QUrl& url);
    bool countdownTimerEnabled() const;
    void setCountdownTimerEnabled(bool enabled);
    // From an accepted start command (the record command still to come included) until the
    // stop has been handled.
    bool isMovieBeingRecorded() const;
    bool recordingHasBegun() const;
    // How the last take ended, when a script waiting for it to record or stopping it must hear
    // it (ScriptingTarget::lastTakeEnding()); empty while a take runs or starts.
    QString lastTakeEnding() const;

    // ---- commands
    // "File" (optional): a path string or a file URL of a movie (absolute, ending in ".mov").
    // Without one the record command follows from the main event loop, after the answer.
    // Refused while a recording runs or another start is under way. A command with answerLater
    // is answered when the start has settled: a start that fails is the script's error.
    void scriptingStartCapture(ScriptCommand& command);
    // A stop while the start is under way stops the recording as soon as it exists.
    void scriptingStopCapture(ScriptCommand& command);

    // The target, or null with the command's script error set.
    ScriptingTarget* userPresetsController(ScriptCommand& command) const;
    // Stores the folder of a file URL (tilde expanded, made when missing) under the key.
    void setPathToDefaultsWithKey(const QUrl& url, const QString& key);

    // The movie path of a "File" argument, or null with the command's script error set.
    static QString moviePathOfArgument(const QVariant& file, ScriptCommand& command);

private:
    // The answer of a start command, with the failure logged.
    static std::function<void(const QString&)> settled(std::function<void(const QString&)> answer);

    UserDefaults& defaults_;
    ControllerFinder finder_;
    bool startPending_ = false; // a start command's record command has not run yet
    bool stopPending_ = false;  // and a stop came meanwhile
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
