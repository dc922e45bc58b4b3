/*
 * Runs the movie services one after another on a finished recording: two exports, a sound mixdown
 * and three still pictures. Each movie goes to a path cleared beforehand, is added to the list
 * once its service returns, and is then shown through showMovie(). An exception ends the remaining
 * steps, while the files listed so far are still returned.
 */
#include "DemoServices.h"

#include "DemoMovie.h"
#include "QTAudioMuxer.h"
#include "QTVideoConverter.h"
#include "SingleFrame.h"

#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QUrl>

#include <cstdio>

namespace {

// Prints the progress in tenths, as the worker's clients see it.
class PrintedProgress : public MuxProgressDelegate {
public:
    explicit PrintedProgress(const QString& what) : what_(what.toUtf8()) {}
    bool muxProcessingPercentage(double fraction) override
    {
        // Cut down to whole tenths, so 0.57 prints 50%. Calls that stay within the same tenth or
        // fall back print nothing; starting from -1 lets 0% appear.
        const int tenth = int(fraction * 10.0);
        if (tenth > shown_) {
            shown_ = tenth;
            std::printf("%s: %d%%\n", what_.constData(), tenth * 10);
        }
        return true;
    }

private:
    QByteArray what_;
    int shown_ = -1;
};

void convert(const QString& recording, const QString& path, const QString& type, QStringList& written)
{
    QFile::remove(path);
    // The converter gets a pointer to this object, so it is declared first and outlives it.
    PrintedProgress progress(type);
    QTVideoConverter converter(recording, &progress);
    converter.setConversionType(QTVideoConverter::typeForName(type));
    QElapsedTimer clock;
    clock.start();
    converter.convertMovie(path);
    std::printf("Converted to \"%s\" in %.1f s\n", qPrintable(type), clock.elapsed() / 1000.0);
    written << path;
    showMovie(QStringLiteral("\"%1\" export").arg(type), path, written);
}

} // namespace

QStringList demoServices(const QString& out, const QString& recording)
{
    QStringList written;
    try {
        convert(recording, out + QStringLiteral("/glimtra-demo-h264.mov"), QStringLiteral("h264"), written);
        convert(recording, out + QStringLiteral("/glimtra-demo-ipad.m4v"), QStringLiteral("ipad"), written);

        const QString mixdown = out + QStringLiteral("/glimtra-demo-mixdown.mov");
        QFile::remove(mixdown);
        PrintedProgress progress(QStringLiteral("mixdown"));
        QTAudioMuxer muxer(recording, &progress);
        muxer.muxMovieTo(mixdown);
        written << mixdown;
        showMovie(QStringLiteral("sound mixed down to AAC stereo"), mixdown, written);

        SingleFrame frames(QUrl::fromLocalFile(recording), 200.0f);
        // Duration divided by time scale gives seconds. Without a movie it is 0, and all three
        // pictures are then asked for at time 0.
        const double duration = frames.movie() ? double(frames.movie()->duration()) / frames.movie()->timeScale() : 0.0;
        for (int quarter = 1; quarter <= 3; ++quarter) {
            // A recording of 4 s gives 1, 2 and 3 s.
            const double t = duration * quarter / 4.0;
            const QImage image = frames.imageAtTime(t);
            const QString path = out + QStringLiteral("/glimtra-demo-thumbnail-%1.png").arg(quarter);
            // A picture that cannot be read or saved is reported and left out of the list; the
            // others are still tried.
            if (image.isNull() || !image.save(path)) {
                std::fprintf(stderr, "No thumbnail at %.2f s\n", t);
                continue;
            }
            std::printf("Thumbnail at %.2f s: %dx%d\n", t, image.width(), image.height());
            written << path;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "The movie services stopped: %s\n", e.what());
    }
    return written;
}
