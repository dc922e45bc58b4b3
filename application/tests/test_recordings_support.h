/*
 * Gives each test a recordings store in a temporary folder of its own, together with helpers to
 * put plain files and real movies beside it. SetUp registers the model's classes and opens the
 * store into context_, where the tests create their recordings; TearDown drops that context. A
 * save() followed by open() lets a test read back what was stored.
 */
#pragma once
// A recordings store of the real model in a fresh folder, and movies made for its recordings.

#include "MovieFile.h"
#include "ObjectContext.h"
#include "support/StoreContext.h"
#include "ObjectModel.h"
#include "Recording.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace recordings_test {

class RecordingsStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes before open(), so that the store's objects can be made as Recording.
        Recording::registerClasses();
        open();
    }
    void TearDown() override { context_.reset(); }

    QString storePath() const { return dir_.path() + QStringLiteral("/GlimtraRecordings.xml"); }
    QString path(const QString& name) const { return dir_.path() + u'/' + name; }

    // (Re)opens the store file in a new context.
    void open() { store_test::open(QStringLiteral("Recordings.momd"), storePath(), context_); }
    void save() { store_test::save(*context_); }
    QList<Recording*> recordings() { return store_test::fetchAll<Recording>(*context_, QStringLiteral("Recording"), QStringLiteral("finalName")); }
    static void writeFile(const QString& p, const QByteArray& bytes)
    {
        // The path needs a slash: without one, left(-1) is the whole string and a folder would be
        // made under the file's name. path() supplies it.
        QDir().mkpath(p.left(p.lastIndexOf(u'/')));
        QFile f(p);
        // Ends this helper only; the calling test runs on with the failure noted.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    // A movie of silent 16-bit sound tracks, one per entry of channels, each lasting the seconds,
    // and with videoSeconds a raw video track of small grey frames at 10 frames a second.
    static void makeSoundMovie(const QString& p, const QList<int>& channels, double seconds = 1.0, double videoSeconds = 0)
    {
        // Serves as sample rate and time scale, so one sound sample lasts one unit and one video
        // frame 800.
        constexpr int kRate = 8000;
        auto movie = MovieFile::create(p, kRate, true);
        if (videoSeconds > 0) {
            constexpr int kFrameDuration = kRate / 10;
            Track* v = movie->newTrack(MediaType::Video, kRate, QSizeF(16, 16));
            const int desc = v->media()->addSampleDescription(SampleDescription::video(fourCC("2vuy"), 16, 16));
            // Two bytes a pixel, 512 in all; 0x80 in each gives mid grey.
            const QByteArray frame(16 * 16 * 2, '\x80');
            const auto frames = int64_t(videoSeconds * 10);
            ASSERT_TRUE(movie->beginEdits(v->media()).ok());
            for (int64_t i = 0; i < frames; ++i)
                ASSERT_TRUE(movie->addMediaSample(v->media(), frame.constData(), frame.size(), kFrameDuration, 0, desc, 1, 0).ok());
            ASSERT_TRUE(movie->endEdits(v->media()).ok());
            ASSERT_TRUE(movie->insertMediaIntoTrack(v, 0, 0, frames * kFrameDuration, 1.0).ok());
        }
        for (int c : channels) {
            Track* t = movie->newTrack(MediaType::Sound, kRate, {}, 1.0);
            const int desc = t->media()->addSampleDescription(SampleDescription::linearPCM(kRate, c, 16, false, false));
            const auto frames = int64_t(seconds * kRate);
            // One second of stereo is 8000 * 2 channels * 2 bytes = 32000 bytes, added as 8000
            // samples in one call.
            const QByteArray silence(int(frames * c * 2), '\0');
            ASSERT_TRUE(movie->beginEdits(t->media()).ok());
            ASSERT_TRUE(movie->addMediaSample(t->media(), silence.constData(), silence.size(), 1, 0, desc, frames, 0).ok());
            ASSERT_TRUE(movie->endEdits(t->media()).ok());
            ASSERT_TRUE(movie->insertMediaIntoTrack(t, 0, 0, frames, 1.0).ok());
        }
        ASSERT_TRUE(movie->updateMovieInStorage().ok());
        ASSERT_TRUE(movie->close().ok());
    }

    // Declared before the context, so it is destroyed after it and the store's folder outlives its
    // user.
    QTemporaryDir dir_;
    std::unique_ptr<ObjectContext> context_;
};

} // namespace recordings_test
