#pragma once
// What recordings ask of the rest of the system: the thumbnail cache, the hosting library's media
// items, the worker's audio mixdown, the browser and the sound server. One set per process,
// replaceable as a whole (tests put in their own); any thread reads it.

#include "VMRException.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class HostedMediaService;
class OperationProgress;
class Recording;
class RecordingImageCacheService;

struct RecordingServices {
    // None: no thumbnails are made or shown.
    std::shared_ptr<RecordingImageCacheService> imageCache;
    // The hosting library's media item of a recording; none when it has none (or there is no
    // hosting library).
    std::function<std::shared_ptr<HostedMediaService>(Recording*)> mediaForRecording;
    // Writes a copy of the source whose audio is mixed down to two-channel AAC; blocks the calling
    // thread. Errors come back in *error; may raise when the worker cannot be reached.
    std::function<void(const QString& source, const QString& destination, std::shared_ptr<OperationProgress> progress,
                       VMRError* error)>
        muxMovie;
    // Called on the main thread before a mixdown's thread starts: the worker's client is made
    // there, since no other thread may make it.
    std::function<void()> muxerWillStart;
    // Hands a web address to the default browser.
    std::function<bool(const QUrl&)> openURL;
    // Plays a named event sound ("Glass": a piece of work is done).
    std::function<void(const QString& name)> playSound;
    // The address of the hosting service's media server: links under it were published there
    // (the user default "mediaServerURL"; empty: none is known).
    QString mediaServerBaseURL;

    // The worker client, the desktop's browser and event sounds, no thumbnails and no hosting.
    static RecordingServices system();
    static std::shared_ptr<const RecordingServices> current();
    // None restores system().
    static void install(std::shared_ptr<const RecordingServices> services);
};
