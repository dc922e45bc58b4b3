#pragma once
// What scripts drive: the recording of the main window, as its record flow runs it.
// Main thread.

#include <QString>

#include <functional>

class ScriptingTarget {
public:
    virtual ~ScriptingTarget() = default;
    // A recording session runs (from the record command until its stop has been handled).
    virtual bool recording() const = 0;
    // A start is under way: named, the preview stopping, the session not made yet.
    virtual bool starting() const { return false; }
    // A stop asked for while a start is under way: done once the recording session exists.
    // False when no start is under way.
    virtual bool stopOnceStarted() { return false; }
    // The running recording keeps frames: its countdown and preroll are over.
    virtual bool recordingHasBegun() const { return recording(); }
    // How the last take ended when it ended before it recorded or was stopped by the program
    // itself (low space, a failure), as a sentence; empty while a take runs or starts, before
    // the first, and after one stopped by a command once it had recorded.
    virtual QString lastTakeEnding() const { return {}; }
    // The record command: stops a running recording, else starts one with the usual naming.
    virtual void record() = 0;
    // Starts a recording into the given absolute movie path, with no naming or prompting.
    // Answers why it did not start (empty when it started): a recording runs, the folder is
    // missing, or something other than an empty file is at the path.
    virtual QString recordDirectlyToFile(const QString& path) = 0;
    // Right after a start command (record() or recordDirectlyToFile()): done is told once the
    // start has settled, with an empty text when its recording session runs, else with why it
    // did not start (cancelled, the movie or the capture could not be made). A target whose
    // start settles at once tells at once.
    virtual void whenStartSettles(std::function<void(const QString& why)> done) { done({}); }
};
