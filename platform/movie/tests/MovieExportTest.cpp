// Exports of movies to the QuickTime H.264 movie and the iPod and iPad MPEG-4 forms, checked
// with ffprobe.

#include "MovieExport.h"
#include "MovieExportJob.h"

#include "support/MovieTestSupport.h"

#include <QDir>
#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

using namespace movietest;

namespace {

// A synthetic source: BGRA pictures and a planar float sine.
struct Synthetic {
    QSize size{320, 180};
    int frames = 60;
    int32_t timeScale = 600;
    int frameDuration = 20;
    double soundRate = 48000;

    ImageBuffer picture;
    int nextFrame = 0;
    codec::PCMFormat format;
    int64_t soundDone = 0;

    MovieExportSources sources()
    {
        picture = ImageBuffer(codec::PixelFormat::BGRA, size.width(), size.height());
        MovieExportSources s;
        s.timeScale = timeScale;
        s.duration = int64_t(frames) * frameDuration;
        s.videoSize = size;
        s.videoTimeScale = timeScale;
        s.videoFrameRate = double(timeScale) / frameDuration;
        s.nextFrame = [this](VideoFrameReader::Frame* f) {
            if (nextFrame >= frames)
                return false;
            std::fill(picture.data(), picture.data() + picture.byteCount(), uint8_t(nextFrame * 4));
            f->time = int64_t(nextFrame) * frameDuration;
            f->duration = frameDuration;
            f->image = &picture;
            ++nextFrame;
            return true;
        };
        s.soundSampleRate = soundRate;
        s.setSoundFormat = [this](const codec::PCMFormat& f) {
            format = f;
            return 0;
        };
        s.fillSound = [this](int64_t* n, uint8_t* const* buffers, int count, bool* complete) {
            const int64_t total = int64_t(std::llround(double(frames) * frameDuration / timeScale * format.sampleRate));
            const int64_t take = std::min(*n, total - soundDone);
            for (int c = 0; c < count; ++c)
                for (int64_t i = 0; i < take; ++i)
                    reinterpret_cast<float*>(buffers[c])[i] =
                        float(0.3 * std::sin(2 * M_PI * 440 * double(soundDone + i) / format.sampleRate));
            soundDone += take;
            *n = take;
            *complete = soundDone >= total;
            return 0;
        };
        return s;
    }
};

double number(const QJsonObject& o, const char* key)
{
    return o.value(QLatin1String(key)).toString().toDouble();
}

TEST(MovieExport, SyntheticSourceToEachType)
{
    QTemporaryDir dir;
    for (FourCC type : {MovieExport::kQuickTimeMovie, MovieExport::kIPodMovie, MovieExport::kIPadMovie}) {
        SCOPED_TRACE(fourCCString(type).toStdString());
        Synthetic src;
        const QString out = dir.filePath(fourCCString(type) + QStringLiteral(".mov"));
        QList<double> seen;
        const MovieStatus st = MovieExportJob::run(src.sources(), out, type, {}, [&](double f) {
            seen.append(f);
            return true;
        });
        ASSERT_TRUE(st.ok()) << st.description().toStdString();
        QString error;
        const QJsonObject p = probe(out, &error);
        ASSERT_FALSE(p.isEmpty()) << error.toStdString();
        const QJsonObject v = stream(p, 0), a = stream(p, 1);
        EXPECT_EQ(v.value("codec_name").toString(), "h264");
        EXPECT_EQ(v.value("pix_fmt").toString(), "yuv420p");
        EXPECT_EQ(v.value("width").toInt(), 320);
        EXPECT_EQ(a.value("codec_name").toString(), "aac");
        EXPECT_EQ(a.value("channels").toInt(), 2);
        EXPECT_EQ(v.value("nb_read_frames").toString(), "60");
        EXPECT_NEAR(number(v, "duration"), 2.0, 1.0 / 30);
        EXPECT_NEAR(number(a, "duration"), 2.0, 1.0 / 30);
        EXPECT_TRUE(decodesCleanly(out, &error)) << error.toStdString();
        ASSERT_FALSE(seen.isEmpty());
        EXPECT_EQ(seen.first(), 0.0);
        EXPECT_EQ(seen.last(), 1.0);
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    }
}

} // namespace
