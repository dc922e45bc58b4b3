/*
 * Converts one movie file by opening it, attaching itself as the movie's delegate and asking the
 * movie to write itself with attributes chosen by the conversion type. convertMovie() owns the
 * sequence and the clean-up, and convertMovieUsingSpecificComponent() does the write, with one
 * possible second attempt on the main thread. That attempt passes its outcome back through
 * lastWriteToFileResult_ and lastConversionError_. Type and flattenOnly must be set before
 * converting, since the attributes are built from them just before the write.
 */
#include "QTVideoConverter.h"

#include "ErrorException.h"
#include "Log.h"
#include "MovieExport.h"
#include "NSFileManager+NameForTempFile.h"
#include "QTMovieCreator.h"
#include "Threads.h"

#include <QFileInfo>

namespace {

// QuickTime's answer when a movie may only be written on the main thread. Our movie layer writes
// on any thread and never gives it; the retry stays for callers of other movie layers.
constexpr long kWrongThreadErr = -2061;

const FourCC kAppleManufacturer = fourCC("appl");

} // namespace

QTVideoConverter::QTVideoConverter(const QString& path, MuxProgressDelegate* progressDelegate)
    : QTConverterBase(path, progressDelegate)
{
}

FourCC QTVideoConverter::exportType() const
{
    switch (conversionType_) {
    case kTypeIPod:
        return MovieExport::kIPodMovie;
    case kTypeIPad:
        return MovieExport::kIPadMovie;
    default:
        return MovieExport::kQuickTimeMovie;
    }
}

// Null bytes mean "no custom settings", which exportAttributes() tests with isNull() before it
// adds the settings entry.
QByteArray QTVideoConverter::customSettings() const
{
    if (conversionType_ != kTypeH264)
        return {};
    const QString resources = SavedSettings::libraryResourcePath();
    const auto audio = SavedSettings::loadFromBundle(resources, QStringLiteral("AAC-Stereo44"), false);
    const auto video = SavedSettings::loadFromBundle(resources, QStringLiteral("H264"), true);
    return constructFullQTAtomContainer(audio.get(), video.get()).data();
}

QVariantMap QTVideoConverter::exportAttributes() const
{
    // flattenOnly_ counts only for type 0; an iPod or iPad conversion with the flag set is still a
    // full export.
    if (conversionType_ == kTypeH264 && flattenOnly_)
        return {{MovieAttribute::Flatten, true}};
    QVariantMap attributes{{MovieAttribute::Export, true},
                           {MovieAttribute::ExportType, qlonglong(exportType())},
                           {MovieAttribute::ExportManufacturer, qlonglong(kAppleManufacturer)}};
    if (conversionType_ == kTypeH264) {
        const QByteArray settings = customSettings();
        if (!settings.isNull())
            attributes.insert(MovieAttribute::ExportSettings, settings);
    }
    return attributes;
}

// Success and failure release things in the same order: delegate, local movie reference, opener,
// file name. The local reference must go before the opener, so that the opener's own reference can
// be the last one and the movie is freed on the main thread.
void QTVideoConverter::convertMovie(const QString& destination)
{
    std::unique_ptr<QTMovieCreator> creator;
    std::shared_ptr<MovieDocument> movie;
    try {
        creator = newMovieCreatorForFile(filename(), true);
        movie = creator->movie();
        const VMRError error = creator->error();
        if (!error.isNull() || !movie)
            throw VMRException(QStringLiteral("CantOpenMovie"), error.description());
    } catch (...) {
        creator.reset();
        cleanUp();
        throw;
    }

    try {
        movie->setDelegate(this);
        setConversionPercentage(0.0);
        // Reports the starting fraction 0.0. The answer is ignored here, so a delegate can cancel
        // only once the write itself asks.
        sendProgressUpdate();
        convertMovieUsingSpecificComponent(movie.get(), destination);
        processingCompleted();
    } catch (...) {
        movie->setDelegate(nullptr);
        movie.reset();
        creator.reset();
        cleanUp();
        throw;
    }
    movie->setDelegate(nullptr);
    movie.reset();
    creator.reset();
    cleanUp();
}

void QTVideoConverter::convertMovieUsingSpecificComponent(MovieDocument* movie, const QString& finalFileName)
{
    // The attributes come first, so if loading or packing the settings throws, no destination
    // folder has been created.
    const QVariantMap attributes = exportAttributes();
    NSFileManagerNameForTempFile::ensureDirectoryExists(QFileInfo(finalFileName).absolutePath());

    VMRError error;
    if (movie->writeToFile(finalFileName, attributes, &error))
        return;
    if (error.code == kWrongThreadErr) {
        VMR_LOG_INFO(Legacy, "Failed to convert on thread - switching to main");
        // The call waits for the main thread, which is what makes capturing these locals by
        // reference valid.
        performOnMainThread([&] { tryConversionOnMainThread(finalFileName, attributes, movie); }, true);
        if (lastWriteToFileResult_)
            return;
        error = lastConversionError_;
    }
    const QString reason = stringWithFormat(
        localizedString("Conversion error", "The movie %@ couldn't be converted to iPad/iPhone format: %@"),
        filename(), error);
    throw ErrorException(QStringLiteral("CouldNotConvertMovie"), reason, error,
                         {{kErrorUnderlyingErrorKey, QVariant::fromValue(error)}});
}

// Returns nothing because it runs as a queued call; the caller reads the two members afterwards.
// lastConversionError_ is written only on failure, so it describes this attempt only while
// lastWriteToFileResult_ is false.
void QTVideoConverter::tryConversionOnMainThread(const QString& destination, const QVariantMap& attributes,
                                                 MovieDocument* movie)
{
    setLastOpenError(QString());
    VMRError error;
    lastWriteToFileResult_ = movie->writeToFile(destination, attributes, &error);
    if (!lastWriteToFileResult_)
        lastConversionError_ = error;
}
