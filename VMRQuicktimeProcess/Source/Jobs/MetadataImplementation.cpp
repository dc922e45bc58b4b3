/*
 * Gathers one movie's metadata and hands it to the job's message. perform() moves getMetadata() to
 * the main thread, which opens the source once and passes the same document to the static helpers,
 * each giving one value. The values collect in a local map that reaches the message in a single
 * call at the end, so a run that stops early with an exception leaves no half-filled metadata
 * behind.
 */
#include "MetadataImplementation.h"

#include "AudioSettings_Leopard.h"
#include "Log.h"
#include "MovieDocument.h"
#include "NSString+Pascal.h"
#include "QTMovie+TimeAdditions.h"
#include "QTMovie+VMR_Additions.h"
#include "QTMovieCreator.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFileInfo>
#include <QImage>
#include <QLocale>

QString MetadataImplementation::videoCodecStrings(MovieDocument* movie)
{
    const QList<DocumentTrack*> video = movie->tracksOfMediaType(MediaType::Video);
    if (video.isEmpty())
        return QString();
    const SampleDescription desc = video.first()->sampleDescription();
    if (!desc.compressorName.isEmpty())
        return desc.compressorName;
    // Asked only when the file itself names no codec; the four-character code below still labels a
    // format for which no decoder name is found.
    const QString installed = QTMovieVMRAdditions::getComponentName(QTMovieVMRAdditions::kDecompressorComponentType, desc.format, 0);
    if (!installed.isEmpty())
        return installed;
    return NSStringPascal::osTypeToString(desc.format);
}

QByteArray MetadataImplementation::getPosterFrameForMovie(MovieDocument* movie)
{
    VMRError error;
    // Duration and position are both in the movie's own time units, so no conversion to seconds is
    // needed; 3000 units give position 1500.
    const QImage image = movie->frameImageAtTime(movie->duration() / 2, {}, &error);
    if (image.isNull())
        return {};
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // A failed encoding returns the same empty array as a missing frame, which makes getMetadata()
    // leave the poster key out.
    if (!image.save(&buffer, "PNG"))
        return {};
    return png;
}

QString MetadataImplementation::getDurationForMovie(MovieDocument* movie)
{
    // The duration is a count of time-scale units: 1500 units at scale 600 are 2.5 seconds.
    return QTMovieTimeAdditions::stringFromTime(QTTime{movie->duration(), long(movie->timeScale()), 0});
}

QString MetadataImplementation::getAudioInfoForMovie(MovieDocument* movie)
{
    QString text = QCoreApplication::translate("MetadataImplementation", "No Audio");
    for (DocumentTrack* track : movie->tracksOfMediaType(MediaType::Sound)) {
        const SampleDescription d = track->sampleDescription();
        // A track without a sound description is skipped, and the text keeps what an earlier track
        // gave it or stays at "No Audio".
        if (d.kind != SampleDescription::Kind::Sound) {
            VMR_LOG_ERROR(QtClient, "Unable to access audio stream basic description, %d", -50);
            continue;
        }
        AudioStreamBasicDescription asbd;
        asbd.mSampleRate = d.sampleRate;
        // These six codes are all uncompressed samples, which the audio description knows under
        // one format identifier; bit depth and flags carry the differences. Any other code passes
        // through unchanged.
        asbd.mFormatID = d.format == fourCC("sowt") || d.format == fourCC("twos") || d.format == fourCC("in24")
                                 || d.format == fourCC("in32") || d.format == fourCC("fl32") || d.format == fourCC("fl64")
                             ? kAudioFormatLinearPCM
                             : d.format;
        asbd.mChannelsPerFrame = d.channels;
        asbd.mBitsPerChannel = d.bitsPerChannel;
        asbd.mFramesPerPacket = d.samplesPerPacket;
        asbd.mBytesPerPacket = d.bytesPerPacket;
        asbd.mBytesPerFrame = d.bytesPerFrame;
        asbd.mFormatFlags = d.formatFlags;
        text = AudioSettings_Leopard::audioDescriptionFromASBD(&asbd);
    }
    return text;
}

QString MetadataImplementation::getSizeFromMovie(MovieDocument* movie)
{
    const QSizeF size = movie->naturalSize();
    // QSizeF counts as empty when either side is zero or less, so 640 x 0 gives empty text too.
    if (size.isEmpty())
        return QString(QLatin1String(""));
    return VMROperationBase::stringFromSize(size);
}

void MetadataImplementation::getMetadata()
{
    const VMROperationPtr op = operation();
    const QString source = op->encodingInfo().sourceFilename;
    QTMovieCreator creator(source);
    // This shared pointer keeps the document alive while the helpers below work with the raw
    // pointer.
    const std::shared_ptr<MovieDocument> movie = creator.open(false);
    if (!movie)
        return; // no movie: completed, without metadata and without an error

    QVariantMap metadata;
    const QByteArray poster = getPosterFrameForMovie(movie.get());
    if (!poster.isEmpty())
        metadata.insert(kMediaMetadataPoster, poster);
    metadata.insert(kMediaMetadataDuration, getDurationForMovie(movie.get()));
    metadata.insert(kMediaMetadataDimensions, getSizeFromMovie(movie.get()));
    metadata.insert(kMediaMetadataAudio, getAudioInfoForMovie(movie.get()));
    metadata.insert(kMediaMetadataCodec, videoCodecStrings(movie.get()));
    metadata.insert(kMediaMetadataPath, source);
    const std::shared_ptr<MovieFile> file = movie->file();
    metadata.insert(kMediaMetadataFrameRate, double(file ? QTMovieVMRAdditions::frameRate(file.get()) : 0.0f));

    const QFileInfo info(source);
    // A source that does not exist as a local file is recorded with size 0 instead of losing the
    // key.
    metadata.insert(kMediaMetadataSize, qlonglong(info.exists() ? info.size() : 0));
    const QLocale locale;
    auto dateText = [&](const QDateTime& when) {
        return locale.toString(when.date(), QLocale::LongFormat) + QLatin1Char(' ') + locale.toString(when.time(), QStringLiteral("h:mm:ss AP"));
    };
    // Not every file system records a creation time; the key is then left out, so readers must
    // cope without it.
    if (const QDateTime born = info.birthTime(); born.isValid())
        metadata.insert(kMediaMetadataCreation, dateText(born));
    if (const QDateTime modified = info.lastModified(); modified.isValid())
        metadata.insert(kMediaMetadataModified, dateText(modified));
    op->setMetadata(metadata);
}

void MetadataImplementation::perform()
{
    // Capturing this is fine because the call returns only after the work is done; an exception
    // from it surfaces here and goes on to main().
    performOnMainThreadAndWait([this] { getMetadata(); });
}
