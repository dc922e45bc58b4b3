#pragma once
// Reads a movie's metadata and poster frame (request type 8) into the message's metadata
// dictionary (keys kMediaMetadata...). The movie work runs on the main thread, one such job at
// a time, while the job's thread waits.

#include "OperationImplementationBase.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

class MovieDocument;

class MetadataImplementation : public OperationImplementationBase {
public:
    // The first video track's codec name: the sample description's compressor name, else the
    // installed decoder's name, else the four-character code; empty without video.
    static QString videoCodecStrings(MovieDocument* movie);
    // The frame at half the duration as PNG data; empty when there is none.
    static QByteArray getPosterFrameForMovie(MovieDocument* movie);
    static QString getDurationForMovie(MovieDocument* movie);
    // "No Audio", or the format of the last sound track.
    static QString getAudioInfoForMovie(MovieDocument* movie);
    // "{w, h}"; empty when the movie has no natural size.
    static QString getSizeFromMovie(MovieDocument* movie);
    void getMetadata();

protected:
    void perform() override;
};
