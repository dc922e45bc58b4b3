/*
 * Runs each bar test against a private environment: setup points XDG_CACHE_HOME into the test's
 * own folder, clears the captured log lines and turns on debug logging, and teardown removes the
 * installed services and puts the cache variable back. A test or derived fixture installs its
 * thumbnail cache, saves recordings of short movies in the store and then builds what it wants to
 * look at. Results that arrive through the event loop are awaited by polling.
 */
#pragma once
// The recordings bar's tests: a recordings store with movies, a private caches folder, and a
// thumbnail cache installed for the recordings.

#include "test_recordings_support.h"

#include "LoggingGlobals.h"
#include "RecordingImageCache.h"
#include "RecordingServices.h"
#include "support/PipelineTestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace bartest {

class BarStoreTest : public recordings_test::RecordingsStoreTest {
protected:
    void SetUp() override
    {
        RecordingsStoreTest::SetUp();
        oldCache_ = qgetenv("XDG_CACHE_HOME");
        qputenv("XDG_CACHE_HOME", path(QStringLiteral("cache")).toUtf8());
        pipelinetest::clearCapturedLogLines();
        additionalApplicationLogLevel |= kLoggingDebug;
    }
    void TearDown() override
    {
        // Comes before the store is torn down, so the test's cache is no longer installed while
        // the recordings go away.
        RecordingServices::install(nullptr);
        RecordingsStoreTest::TearDown();
        qputenv("XDG_CACHE_HOME", oldCache_);
    }
    // Movies with a short video track, each in a saved recording.
    Recording* recordingOfMovie(const QString& name, double seconds = 2.0)
    {
        QDir().mkpath(path(QStringLiteral("Movies")));
        const QString movie = path(QStringLiteral("Movies/") + name);
        makeSoundMovie(movie, {1}, seconds, seconds);
        Recording* r = Recording::createWithMovie(movie, context_.get());
        save();
        return r;
    }
    void installCache(std::shared_ptr<RecordingImageCacheService> cache)
    {
        RecordingServices services = RecordingServices::system();
        services.playSound = {};
        services.imageCache = std::move(cache);
        RecordingServices::install(std::make_shared<const RecordingServices>(services));
    }
    static bool waitFor(const std::function<bool()>& done, int ms = 20000)
    {
        QElapsedTimer t;
        t.start();
        // The condition is tested before the clock, so one that already holds returns without
        // running any events.
        while (!done() && t.elapsed() < ms) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(5);
        }
        return done();
    }
    static bool logged(const QStringList& lines, const QString& text)
    {
        for (const QString& l : lines)
            if (l.contains(text))
                return true;
        return false;
    }

    QByteArray oldCache_;
};

} // namespace bartest
