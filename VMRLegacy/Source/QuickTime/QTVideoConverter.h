#pragma once
// Writes a movie file as a new movie for publishing: a QuickTime movie with the library's stored
// H.264 video and AAC stereo settings (type 0, "h264"), or just a flattened copy of it (type 0
// with flattenOnly), an iPod movie (type 1, "ipod") or an iPad movie (type 2, "ipad", the
// default).
//
// convertMovie() runs on the calling thread (the movie is opened on the main thread, whose event
// loop must be running when the caller is elsewhere); progress goes to the delegate from the
// writing thread. A converter is used once.

#include "VideoConversion.h"
#include "QTConverterBase.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

class QTVideoConverter : public QTConverterBase {
public:
    // Conversion types.
    static constexpr int kTypeH264 = VideoConversion::kTypeH264;
    static constexpr int kTypeIPod = VideoConversion::kTypeIPod;
    static constexpr int kTypeIPad = VideoConversion::kTypeIPad;

    QTVideoConverter(const QString& path, MuxProgressDelegate* progressDelegate);

    // The exporter: 1 'M4VP', 2 'M4VH', any other 'MooV'.
    FourCC exportType() const;
    // Type 0: the exporter container of the stored "AAC-Stereo44" and "H264" settings; null
    // bytes for the other types.
    QByteArray customSettings() const;
    // The write attributes of this type: an export of exportType() (with customSettings() for
    // type 0), or for type 0 with flattenOnly a flatten alone.
    QVariantMap exportAttributes() const;

    // Converts the source to `destination` (its folder is created when missing; a symlink there
    // is replaced, never followed). "CantOpenMovie" when the source cannot be opened;
    // "CouldNotConvertMovie" (an ErrorException, the error also under kErrorUnderlyingErrorKey)
    // when the write fails or the delegate cancels it, and no file is left at the destination
    // then. The source file name is released at the end, whatever the outcome.
    void convertMovie(const QString& destination);
    // The write step of convertMovie() on an open movie.
    void convertMovieUsingSpecificComponent(MovieDocument* movie, const QString& finalFileName);
    // The write again, on the main thread: sets lastWriteToFileResult() and, on failure,
    // lastConversionError().
    void tryConversionOnMainThread(const QString& destination, const QVariantMap& attributes, MovieDocument* movie);

    // 1 "ipod", 2 "ipad", any other "h264".
    static QString nameForType(int type) { return VideoConversion::nameForType(type); }
    // "ipod" 1, "ipad" 2, anything else (compared exactly) 0.
    static int typeForName(const QString& name) { return VideoConversion::typeForName(name); }

    int conversionType() const { return conversionType_; }
    void setConversionType(int type) { conversionType_ = type; }
    bool flattenOnly() const { return flattenOnly_; }
    void setFlattenOnly(bool flattenOnly) { flattenOnly_ = flattenOnly; }
    bool lastWriteToFileResult() const { return lastWriteToFileResult_; }
    VMRError lastConversionError() const { return lastConversionError_; }
    void setLastConversionError(const VMRError& error) { lastConversionError_ = error; }

private:
    int conversionType_ = kTypeIPad;
    bool flattenOnly_ = false;
    bool lastWriteToFileResult_ = false;
    VMRError lastConversionError_;
};
