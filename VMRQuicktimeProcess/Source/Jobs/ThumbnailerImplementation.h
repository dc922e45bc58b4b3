#pragma once
// Renders a movie's scrub thumbnails (request type 7): 21 TIFF files named "0", "5", ... "100"
// (the percentage of the duration, no extension) in the requested folder, created with its
// parents when missing. Height as requested, width = height x the movie's aspect ratio rounded
// down. Each file is written atomically (a temporary file renamed into place), in name order;
// nothing else in the folder is touched.
//
// A frame that does not arrive is asked for once more; when it still does not, or its TIFF data
// or its file cannot be made, that position gets no file and the job goes on. The job fails only
// when no position got a file. Runs on the thumbnail queue; once started it ignores cancellation.

#include "OperationImplementationBase.h"

#include <QString>

class ThumbnailerImplementation : public OperationImplementationBase {
public:
    // Heights outside this range are refused: a thumbnail, not a movie.
    static constexpr double kMaxHeight = 4096;

    ThumbnailerImplementation() = default;

    qint32 numberToCreate() const { return numberToCreate_; }
    long percentFromIndex(long index) const;
    // The file name of the image nearest to a fraction of the duration ("50" for 0.52).
    QString percentToPath(float fraction) const;
    // The folder plus that name; null for a null folder.
    QString cachePathFor(const QString& folder, float fraction) const;

protected:
    void perform() override;

private:
    qint32 numberToCreate_ = 20;
};
